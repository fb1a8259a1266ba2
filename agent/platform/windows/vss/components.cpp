/*
 * Drives a VSS backup session through the platform's components interface and turns raw results
 * into errors and owned objects. NewVSSBackupComponents first takes a reference on the
 * process-wide COM apartment and then has the platform create the object; Close gives both back in
 * the opposite order. Asynchronous calls return Async objects, which CallAsyncFunctionAndWait
 * waits for until a deadline. GUID texts and UTF-8 volume names are converted to the service's
 * forms before they are passed on. Sessions share the apartment's reference count, which keeps one
 * holder thread alive while a session is open.
 */
#include "agent/platform/windows/vss/components.h"

#include "agent/platform/windows/vss/async_wait.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <thread>

#include <fmt/format.h>

namespace kelvo::agent::platform::windows::vss {

using util::Duration;
using util::TimePoint;

namespace {

// Drops dashes wherever they stand; ParseGUID checks their places before and the number of digits
// after.
std::string hexDigits(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '-') s += c;
  }
  return s;
}

// Gives 0 to 15 for a hexadecimal digit of either case and -1 for anything else.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// UTF-8 to UTF-16, as the service takes volume names; a zero character
// cannot travel in a zero-terminated string.
errs::Result<std::u16string> toUTF16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t n;
    // The top bits of the first byte give the length of the sequence, and the rest start the code
    // point. For C3 A9, 0xC3 >> 5 is 6, so n = 2 and cp = 3; the second byte makes it 3 << 6 |
    // 0x29 = 0xE9. A continuation byte in first place matches no case and is refused.
    if (c < 0x80) cp = c, n = 1;
    else if ((c >> 5) == 6) cp = c & 0x1F, n = 2;
    else if ((c >> 4) == 14) cp = c & 0x0F, n = 3;
    else if ((c >> 3) == 30) cp = c & 0x07, n = 4;
    else return std::unexpected(errs::New("invalid UTF-8 in text", "text", std::string(s)));
    // Tested before the following bytes are read; a sequence cut short at the end would otherwise
    // be read past the text.
    if (i + n > s.size()) return std::unexpected(errs::New("invalid UTF-8 in text", "text", std::string(s)));
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return std::unexpected(errs::New("invalid UTF-8 in text", "text", std::string(s)));
      cp = cp << 6 | (cc & 0x3F);
    }
    if (cp == 0) return std::unexpected(errs::New("text contains a zero character", "text", std::string(s)));
    // Code points above 0xFFFF need a surrogate pair. 0x1F600 less 0x10000 is 0xF600: its upper
    // bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

// The process's COM apartment: one thread holds it while references exist.
struct Apartment {
  // Guards the other fields; cv is notified when refs reaches 0, when generation moves on and when
  // entered turns true.
  std::mutex mu;
  std::condition_variable cv;
  int refs = 0;
  // Numbers the holder threads, so that each can tell whether it is still the current one.
  std::uint64_t generation = 0;
  // Set by the holder once EnterApartment has returned; until then no caller may go on to use COM.
  bool entered = false;
  std::thread holder;
};

Apartment& apartment() {
  static auto* a = new Apartment;  // never destroyed: threads may outlive statics
  return *a;
}

// The first reference starts the holder thread, and later ones only wait until that thread has
// entered the apartment. When this returns, the caller holds a reference that it must give back
// with dropCOMReference.
void addCOMReference(const std::shared_ptr<Platform>& platform) {
  Apartment& a = apartment();
  std::thread old;
  std::unique_lock lock(a.mu);
  if (a.refs++ > 0) {
    a.cv.wait(lock, [&] { return a.entered; });
    return;
  }
  std::uint64_t gen = ++a.generation;
  a.entered = false;
  // Taken out under the lock but joined without it: a holder needs mu to wake from its wait, so
  // joining with the lock held would deadlock.
  old = std::move(a.holder);
  a.cv.notify_all();
  lock.unlock();
  // An earlier holder that is still leaving ends first.
  if (old.joinable()) old.join();
  lock.lock();
  // One thread makes both the enter and the leave call because COM ties them to the thread. The
  // lambda keeps its own shared pointer, so the platform outlives the leave call.
  a.holder = std::thread([&a, platform, gen] {
    platform->EnterApartment();
    std::unique_lock l(a.mu);
    a.entered = true;
    a.cv.notify_all();
    // refs alone is not enough. If it falls to 0 and a new caller raises it to 1 before this
    // thread wakes, refs == 0 is false again, but generation has gone from 1 to 2 and the old
    // holder still leaves.
    a.cv.wait(l, [&] { return a.refs == 0 || a.generation != gen; });
    l.unlock();
    platform->LeaveApartment();
  });
  // The creator's calls run in the apartment: wait until it is there.
  a.cv.wait(lock, [&] { return a.entered || a.generation != gen; });
}

void dropCOMReference() {
  Apartment& a = apartment();
  std::thread holder;
  {
    std::lock_guard lock(a.mu);
    // A drop without a reference is ignored, so the count does not go below zero. Only the step
    // from 1 to 0 goes further.
    if (a.refs <= 0 || --a.refs > 0) return;
    a.cv.notify_all();
    // The thread is moved out under the lock, so a caller arriving now finds no holder and starts
    // its own, and this one is joined only here.
    holder = std::move(a.holder);
  }
  // The last reference leaves the apartment and waits for its thread.
  if (holder.joinable()) holder.join();
}

}  // namespace

// Accepts 38 characters with braces and dashes, 36 with dashes, or 32 bare digits, in either case
// of letters. Any other form gives nullopt, such as braces around 32 bare digits, which makes 34
// characters.
std::optional<Guid> ParseGUID(std::string_view text) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  if (text.size() == 36) {
    for (size_t at : {8u, 13u, 18u, 23u}) {
      if (text[at] != '-') return std::nullopt;
    }
  } else if (text.size() != 32) {
    return std::nullopt;
  }
  std::string d = hexDigits(text);
  // Catches misplaced dashes: one among the 32 bare digits, or a fifth among the 36 characters,
  // leaves fewer than 32 digits.
  if (d.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> v{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = nibble(d[2 * i]), lo = nibble(d[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    v[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // Text order to memory order: the first three fields are little-endian.
  Guid g;
  g.bytes = v;
  // For 00112233-4455-6677-8899-AABBCCDDEEFF the bytes become 33 22 11 00, 55 44 and 77 66; the
  // last eight keep the order of the text.
  std::reverse(g.bytes.begin(), g.bytes.begin() + 4);
  std::reverse(g.bytes.begin() + 4, g.bytes.begin() + 6);
  std::reverse(g.bytes.begin() + 6, g.bytes.begin() + 8);
  return g;
}

// The inverse of ParseGUID: it picks the first three fields in reverse byte order and writes
// uppercase digits in braces, so its output can be parsed back to the same value.
std::string GUIDString(const Guid& g) {
  const auto& b = g.bytes;
  return fmt::format("{{{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

const std::vector<std::string>& GloballyDisabledWriterClasses() {
  static const std::vector<std::string> classes = {kMSSearchServiceWriter, kShadowCopyOptimizationWriter};
  return classes;
}

errs::Err NewVSSError(std::string_view text, HR result) { return internal::newVSSError(text, result); }

// Only 0 passes. Other success codes, such as 1 (S_FALSE), become errors too.
errs::Err NewVSSErrorIfResultNotOK(std::string_view text, HR result) {
  return result == 0 ? nullptr : NewVSSError(text, result);
}

errs::Err NewVSSErrorIfResultNotAnyOf(std::string_view text, HR result, std::initializer_list<HR> accepted) {
  return std::find(accepted.begin(), accepted.end(), result) != accepted.end() ? nullptr : NewVSSError(text, result);
}

errs::Err NewVSSTextError(std::string_view text) { return internal::newVSSTextError(text); }

int COMReferences() {
  Apartment& a = apartment();
  std::lock_guard lock(a.mu);
  return a.refs;
}

// Async.

HR Async::Cancel() { return api_->Cancel(); }
HR Async::Wait(std::uint32_t milliseconds) { return api_->Wait(milliseconds); }
// The first value tells whether the query worked, the second how the operation stands; the second
// means nothing when the first is not 0.
std::pair<HR, HR> Async::QueryStatus() {
  HR state = 0;
  HR hr = api_->QueryStatus(&state);
  return {hr, state};
}

errs::Status Async::WaitUntilAsyncFinished(Duration timeout) {
  // The view only borrows this object for the length of the call, so the operation stays with its
  // owner and is not closed afterwards.
  return internal::WaitUntilAsyncFinished(*internal::asyncView(*this), timeout);
}

errs::Status CallAsyncFunctionAndWait(const std::function<errs::Result<AsyncPtr>()>& start, std::string_view name,
                                      TimePoint deadline, util::TimeProvider& clock) {
  return internal::callAsyncFunctionAndWait(
      [&]() -> errs::Result<AsyncOpPtr> {
        auto a = start();
        if (!a) return std::unexpected(a.error());
        // An empty pointer is passed on unwrapped. Inside an adapter it would look like a real
        // operation and slip past the check that reports "returned nil".
        if (!*a) return AsyncOpPtr{};
        return internal::asyncOver(std::move(*a));
      },
      name, deadline, clock);
}

// ExamineWriterMetadata.

errs::Result<ExamineWriterMetadata::Identity> ExamineWriterMetadata::GetIdentity() {
  Identity id;
  if (HR hr = api_->GetIdentity(&id.instance, &id.writer, &id.name, &id.usage, &id.source); hr != 0) {
    return std::unexpected(NewVSSError("GetIdentity() failed", hr));
  }
  return id;
}

// BackupComponents.

errs::Result<std::unique_ptr<BackupComponents>> NewVSSBackupComponents(const slog::Logger& logger,
                                                                       std::string vssProviderID, Options options) {
  std::shared_ptr<Platform> platform = options.platform ? options.platform : DefaultPlatform();
  // The clock is kept by pointer in the finished object, so one given in the options must outlive
  // it.
  util::TimeProvider& clock = options.clock ? *options.clock : util::SystemTime();
  bool referenced = false;
  // Errors after addCOMReference leave through here, so the apartment reference is given back
  // exactly once. On success it passes to the new object, whose Close drops it.
  auto fail = [&](errs::Err e) -> errs::Result<std::unique_ptr<BackupComponents>> {
    if (referenced) dropCOMReference();
    return std::unexpected(std::move(e));
  };
  try {
    addCOMReference(platform);
    referenced = true;
    auto created = platform->Create();
    if (!created) return fail(created.error());
    if (created->create == kE_ACCESSDENIED) {
      // created is destroyed only after fail has run, and fail may drop the last reference to the
      // apartment. A COM object still held must therefore be released first.
      created->object.reset();
      return fail(NewVSSError("The caller does not have sufficient backup privileges or is not an administrator",
                              created->create));
    }
    if (created->create != 0) {
      created->object.reset();
      return fail(NewVSSError("Failed to create VSS instance", created->create));
    }
    if (created->query != 0) {
      return fail(errs::New("queryInterface syscall failed", ::kelvo::agent::util::HRESULT(created->query).ToErr()));
    }
    // Creation and query both reported 0 but left no object, so the error carries the result 0.
    if (!created->object) return fail(NewVSSError("Failed to initialize COM interface", 0));
    return std::unique_ptr<BackupComponents>(
        new BackupComponents(std::move(created->object), platform, clock, std::move(vssProviderID), logger));
  } catch (const std::exception& e) {
    // Unwinding has already destroyed created, so its object is gone before fail drops the
    // reference.
    auto err = errs::WrapMessage("panic setting up VSS backup components", errs::Plain(e.what()));
    logger.Error("Panic setting up VSS backup components", "error", err);
    return fail(err);
  } catch (...) {
    auto err = errs::New("panic setting up VSS backup components", "error", "unknown exception");
    logger.Error("Panic setting up VSS backup components", "error", err);
    return fail(err);
  }
}

BackupComponents::BackupComponents(std::unique_ptr<BackupComponentsAPI> api, std::shared_ptr<Platform> platform,
                                   util::TimeProvider& clock, std::string providerID, slog::Logger logger)
    : api_(std::move(api)),
      platform_(std::move(platform)),
      clock_(&clock),
      providerID_(std::move(providerID)),
      logger_(std::move(logger)) {}

BackupComponents::~BackupComponents() { Close(); }

// May be called more than once: the first call empties api_, so a later one, or the destructor,
// does not drop the reference again. The object is released first because COM must still be
// initialized for that. Afterwards RawPointer gives null, and the methods that use api_ unchecked
// must not be called.
void BackupComponents::Close() {
  if (!api_) return;
  api_.reset();
  dropCOMReference();
}

void* BackupComponents::RawPointer() const { return api_ ? api_->RawPointer() : nullptr; }

errs::Result<AsyncPtr> BackupComponents::async(Started started, std::string_view failure) {
  // On a failing result an operation that came along is released with started. Success without an
  // operation is handed on as an empty pointer, which the waiting code reports as "returned nil".
  if (started.hr != 0) return std::unexpected(NewVSSError(failure, started.hr));
  if (!started.async) return AsyncPtr{};
  return std::make_unique<Async>(std::move(started.async), *clock_);
}

// Only the first of the two gathers of an object reports a failing result;
// a gather that leaves no async object is a second one, whatever it says.
errs::Result<AsyncPtr> BackupComponents::gather(Started started, std::string_view name) {
  bool first = false;
  // The flag belongs to the object and is shared by both gathers: once GatherWriterMetadata has
  // run, GatherWriterStatus counts as the second.
  std::call_once(gatherOnce_, [&] { first = true; });
  errs::Err err = first ? NewVSSErrorIfResultNotOK(fmt::format("{}() failed", name), started.hr) : nullptr;
  if (!started.async) return std::unexpected(NewVSSError(fmt::format("{} called more than once", name), kVSS_E_UNEXPECTED));
  if (err) return std::unexpected(err);
  return std::make_unique<Async>(std::move(started.async), *clock_);
}

errs::Status BackupComponents::InitializeForBackup() {
  if (auto e = NewVSSErrorIfResultNotOK("InitializeForBackup() failed", api_->InitializeForBackup())) {
    return std::unexpected(e);
  }
  return {};
}

errs::Status BackupComponents::SetBackupState(bool selectComponents, bool bootableSystemState, VSSBackup type,
                                              bool partialFileSupport) {
  HR hr = api_->SetBackupState(selectComponents, bootableSystemState, static_cast<std::int32_t>(type), partialFileSupport);
  if (auto e = NewVSSErrorIfResultNotOK("SetBackupState() failed", hr)) return std::unexpected(e);
  return {};
}

errs::Result<AsyncPtr> BackupComponents::GatherWriterMetadata() {
  return gather(api_->GatherWriterMetadata(), "GatherWriterMetadata");
}

errs::Result<std::uint32_t> BackupComponents::GetWriterMetadataCount() {
  std::uint32_t n = 0;
  if (auto e = NewVSSErrorIfResultNotOK("GetWriterMetadataCount() failed", api_->GetWriterMetadataCount(&n))) {
    return std::unexpected(e);
  }
  return n;
}

errs::Result<std::unique_ptr<ExamineWriterMetadata>> BackupComponents::GetWriterMetadata(std::uint32_t index) {
  Guid instance;
  std::unique_ptr<ExamineWriterMetadataAPI> md;
  if (auto e = NewVSSErrorIfResultNotOK("GetWriterMetadata () failed", api_->GetWriterMetadata(index, &instance, &md))) {
    return std::unexpected(e);
  }
  // Success without metadata is an empty pointer and not an error, so callers have to test the
  // pointer as well as the result.
  if (!md) return std::unique_ptr<ExamineWriterMetadata>{};
  return std::make_unique<ExamineWriterMetadata>(std::move(md));
}

errs::Status BackupComponents::FreeWriterMetadata() {
  if (auto e = NewVSSErrorIfResultNotOK("FreeWriterMetadata() failed", api_->FreeWriterMetadata())) {
    return std::unexpected(e);
  }
  return {};
}

errs::Result<AsyncPtr> BackupComponents::PrepareForBackup() {
  return async(api_->PrepareForBackup(), "PrepareForBackup() failed");
}

errs::Status BackupComponents::AbortBackup() {
  if (auto e = NewVSSErrorIfResultNotOK("AbortBackup() failed", api_->AbortBackup())) return std::unexpected(e);
  return {};
}

errs::Result<AsyncPtr> BackupComponents::GatherWriterStatus() {
  return gather(api_->GatherWriterStatus(), "GatherWriterStatus");
}

errs::Status BackupComponents::FreeWriterStatus() {
  if (auto e = NewVSSErrorIfResultNotOK("FreeWriterStatus() failed", api_->FreeWriterStatus())) {
    return std::unexpected(e);
  }
  return {};
}

errs::Result<WriterStatus> BackupComponents::GetWriterStatus(std::uint32_t index) {
  WriterStatus s;
  std::optional<std::string> name;
  HR hr = api_->GetWriterStatus(index, &s.instance, &s.writer, &name, &s.state, &s.failure);
  if (auto e = NewVSSErrorIfResultNotOK("GetWriterStatus () failed", hr)) return std::unexpected(e);
  s.name = name ? *name : "Unknown";
  return s;
}

errs::Result<AsyncPtr> BackupComponents::BackupComplete() {
  return async(api_->BackupComplete(), "BackupComplete() failed");
}

errs::Status BackupComponents::SetContext(std::int32_t context) {
  if (auto e = NewVSSErrorIfResultNotOK("SetContext() failed", api_->SetContext(context))) return std::unexpected(e);
  return {};
}

errs::Result<Guid> BackupComponents::StartSnapshotSet() {
  Guid set;
  HR hr = api_->StartSnapshotSet(&set);
  // A failed start logs the zero GUID, whatever the service left in the output.
  if (hr != 0) set = Guid{};
  logger_.Debug("Starting snapshot set", "snapshotSetID", GUIDString(set));
  if (auto e = NewVSSErrorIfResultNotOK("StartSnapshotSet() failed", hr)) return std::unexpected(e);
  return set;
}

errs::Result<Guid> BackupComponents::AddToSnapshotSet(std::string_view volume) {
  logger_.Debug("Adding volume to snapshot set", "volume", std::string(volume));
  auto wide = toUTF16(volume);
  if (!wide) return std::unexpected(wide.error());
  Guid id;
  // The provider is fixed here; providerID_ is used only by IsVolumeSupported. The constant is
  // parsed without a check, so it must stay a valid GUID text.
  HR hr = api_->AddToSnapshotSet(*wide, *ParseGUID(kMSShadowCopyProvider), &id);
  if (auto e = NewVSSErrorIfResultNotOK("AddToSnapshotSet() failed", hr)) return std::unexpected(e);
  return id;
}

errs::Result<AsyncPtr> BackupComponents::DoSnapshotSet() {
  return async(api_->DoSnapshotSet(), "DoSnapshotSet() failed");
}

errs::Result<DeletedSnapshots> BackupComponents::DeleteSnapshotSet(const Guid& setID, bool errorIfNotFound) {
  DeletedSnapshots d;
  HR hr = api_->DeleteSnapshots(setID, kObjectSnapshotSet, true, &d.deleted, &d.nonDeleted);
  // With errorIfNotFound false, a set that no longer exists counts as deleted, so a cleanup can be
  // repeated. Any other nonzero result is an error in both cases.
  errs::Err e = errorIfNotFound ? NewVSSErrorIfResultNotAnyOf("DeleteSnapshots() failed", hr, {kS_OK})
                                : NewVSSErrorIfResultNotAnyOf("DeleteSnapshots() failed", hr, {kS_OK, kVSS_E_OBJECT_NOT_FOUND});
  if (e) return std::unexpected(e);
  return d;
}

errs::Result<SnapshotProp> BackupComponents::SnapshotProperties(const Guid& snapshotID) {
  SnapshotProp p;
  if (HR hr = api_->GetSnapshotProperties(snapshotID, &p); hr != 0) {
    return std::unexpected(errs::New("failed to get VSS snapshot properties", ::kelvo::agent::util::HRESULT(hr).ToErr()));
  }
  return p;
}

// The error has to be read first: the flag is false when the provider or the volume name is
// refused, and otherwise holds what the platform wrote, even if the call failed.
std::pair<bool, errs::Err> BackupComponents::IsVolumeSupported(std::string_view volume) {
  logger_.Debug("Checking if volume is supported", "volume", std::string(volume));
  // The configured provider must be a GUID before the service is asked.
  auto provider = ParseGUID(providerID_);
  if (!provider) return {false, errs::New("invalid VSS provider ID", "vss_provider_id", providerID_)};
  auto wide = toUTF16(volume);
  if (!wide) return {false, wide.error()};
  bool supported = false;
  HR hr = api_->IsVolumeSupported(*provider, *wide, &supported);
  return {supported, NewVSSErrorIfResultNotOK("IsVolumeSupported() failed", hr)};
}

errs::Status BackupComponents::DisableWriterClasses(const std::vector<std::string>& ids) {
  std::vector<Guid> list;
  // The global classes come first and are disabled even when ids is empty. They are parsed
  // unchecked, so each must be a valid GUID text.
  for (const auto& c : GloballyDisabledWriterClasses()) list.push_back(*ParseGUID(c));
  for (const auto& id : ids) {
    auto g = ParseGUID(id);
    // One malformed id refuses the whole list before the service is called, so no class is
    // disabled by this call.
    if (!g) return std::unexpected(errs::New("invalid writer class GUID", "guid", id));
    list.push_back(*g);
  }
  if (auto e = NewVSSErrorIfResultNotOK("DisableWriterClasses() failed", api_->DisableWriterClasses(list))) {
    return std::unexpected(e);
  }
  return {};
}

}  // namespace kelvo::agent::platform::windows::vss
