/*
 * Stands in for the shadow-copy service by answering each call from a fault table, the machine's
 * saved state and its simulated kernel. One shared machine record passes from the platform to the
 * components object and on to the async objects it starts. An asynchronous operation has no thread
 * of its own: its effect on the components object is a callback that runs inside the status query
 * that first finds it due. Callers must therefore query, not just wait, before relying on gathered
 * writers or created copies. A snapshot goes through initialise, start set, add volumes, prepare
 * and do, in that order.
 */
#include "agent/platform/windows/vss/api_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/simkernel/client.h"
#include "platform/simkernel/storage.h"
#include "platform/winsim/vss.h"

namespace kelvo::agent::platform::windows::vss {

namespace winsim = ::kelvo::platform::winsim;
namespace sk = ::kelvo::platform::simkernel;
namespace util = common::util;
using nlohmann::json;

namespace {

// A snapshot state rather than a result code; it only fills SnapshotProp::status, which has the
// same 32-bit type.
constexpr HR kVSS_SS_CREATED = 12;

std::string narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two-byte UTF-8: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Volume names are ASCII; other text keeps its BMP characters.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters because narrow can yield bytes above 0x7F, and std::tolower
  // is undefined for negative values other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What the simulated machine offers every components object.
struct Machine {
  std::shared_ptr<const winsim::Machine> machine;
  // Not owned: the clock must outlive the platform and every object made from it.
  util::TimeProvider* clock;

  // Zero means no fault, which lets callers write "if (HR f = fault(...)) return f". A fault of
  // another kind, or one whose code is 0, also counts as none.
  HR fault(std::string_view op, std::string_view object = "*") const {
    auto f = machine->Faults().Check(op, object);
    return f && f->kind == winsim::Fault::Kind::Error ? static_cast<HR>(f->code) : 0;
  }
  // Appends the event as one JSON line. Logging is best effort: if the file cannot be opened the
  // event is dropped and the operation goes on.
  void record(const json& event) const {
    std::string line = event.dump() + "\n";
    std::string dir = machine->File("vss");
    ::mkdir(dir.c_str(), 0755);
    int fd = ::open(machine->File("vss/events.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  errs::Result<json> administer(const json& req) const { return sk::Administer(machine, req); }
};

// An asynchronous operation of the simulated service.
class SimAsync final : public AsyncAPI {
 public:
  // The outcome is read once, here, so later changes to the saved state do not affect a running
  // operation. Without a loadable state or an entry for this name, the default outcome stands. The
  // delay counts from construction.
  SimAsync(std::shared_ptr<const Machine> m, std::string name, std::function<HR()> finish)
      : m_(std::move(m)), name_(std::move(name)), finish_(std::move(finish)) {
    auto st = winsim::LoadVSSState(*m_->machine);
    if (st) {
      if (auto o = st->Outcome(name_)) outcome_ = *o;
    }
    due_ = m_->clock->Now() + std::chrono::milliseconds(outcome_.delayMs);
    m_->record({{"operation", name_}, {"event", "start"}});
  }

  // An operation counts as done only once QueryStatus has seen it finish, so one that is past its
  // due time but not yet queried can still be cancelled, and its callback then never runs.
  // Repeated cancels succeed but are recorded once.
  HR Cancel() override {
    std::lock_guard lock(mu_);
    if (done_) return kVSS_S_ASYNC_FINISHED;
    if (!cancelled_) m_->record({{"operation", name_}, {"event", "cancel"}});
    cancelled_ = true;
    return kS_OK;
  }

  // Sleeps until the timeout or the due time, whichever is sooner: with 300 ms left, Wait(1000)
  // sleeps 300 ms. It answers kS_OK in either case and completes nothing, so the caller learns the
  // outcome from QueryStatus. A Pending outcome never falls due and takes the full timeout.
  HR Wait(std::uint32_t milliseconds) override {
    util::Duration wait = std::chrono::milliseconds(milliseconds);
    {
      std::lock_guard lock(mu_);
      if (done_ || cancelled_) return kS_OK;
      if (outcome_.kind != winsim::VSSOperationOutcome::Kind::Pending) wait = std::min(wait, due_ - m_->clock->Now());
    }
    // The lock is released before sleeping so that another thread can call Cancel or QueryStatus
    // meanwhile; a cancel does not cut the sleep short.
    if (wait > util::Duration::zero()) m_->clock->Sleep(wait);
    return kS_OK;
  }

  // Completes the operation on the first query at or after its due time, then repeats the stored
  // result. Success is reported as kVSS_S_ASYNC_FINISHED and a failure as its own code in *state;
  // the call itself still returns kS_OK.
  HR QueryStatus(HR* state) override {
    std::lock_guard lock(mu_);
    if (cancelled_) {
      *state = kVSS_S_ASYNC_CANCELLED;
      return kS_OK;
    }
    if (!done_ && outcome_.kind != winsim::VSSOperationOutcome::Kind::Pending && m_->clock->Now() >= due_) {
      done_ = true;
      if (outcome_.kind == winsim::VSSOperationOutcome::Kind::Cancelled) {
        result_ = kVSS_S_ASYNC_CANCELLED;
      } else {
        // A configured result replaces the callback, so the components object keeps its old state
        // in that case. A null callback means plain success.
        result_ = outcome_.result != 0 ? static_cast<HR>(outcome_.result) : finish_ ? finish_() : 0;
      }
      // The cast to unsigned keeps failure codes readable: 0x80042301 would otherwise be formatted
      // as a negative number.
      m_->record({{"operation", name_}, {"event", "finish"}, {"result", fmt::format("0x{:08X}", static_cast<std::uint32_t>(result_))}});
    }
    *state = !done_ ? kVSS_S_ASYNC_PENDING : result_ == 0 ? kVSS_S_ASYNC_FINISHED : result_;
    return kS_OK;
  }

 private:
  std::shared_ptr<const Machine> m_;
  std::string name_;
  // Captures the components object by bare pointer, so that object must still exist when a query
  // may run this.
  std::function<HR()> finish_;
  winsim::VSSOperationOutcome outcome_;
  util::TimePoint due_;
  // Guards done_, cancelled_ and result_, and is held while finish_ runs, so the callback must not
  // call back into this object.
  std::mutex mu_;
  bool done_ = false, cancelled_ = false;
  HR result_ = 0;
};

// Holds its own copy of the writer, so it stays usable after FreeWriterMetadata.
class SimExamine final : public ExamineWriterMetadataAPI {
 public:
  explicit SimExamine(winsim::VSSWriterState w) : w_(std::move(w)) {}
  HR GetIdentity(Guid* instance, Guid* writer, std::string* name, std::int32_t* usage, std::int32_t* source) override {
    auto i = ParseGUID(w_.instance);
    auto c = ParseGUID(w_.id);
    // Both GUIDs are parsed before anything is written, so a failure leaves the caller's outputs
    // untouched.
    if (!i || !c) return kVSS_E_UNEXPECTED;
    *instance = *i, *writer = *c, *name = w_.name;
    *usage = 2;   // VSS_UT_SYSTEMSERVICE
    *source = 1;  // VSS_ST_OTHER
    return kS_OK;
  }

 private:
  winsim::VSSWriterState w_;
};

// Keeps the state of one backup session. Its flags decide which calls are answered with
// kVSS_E_BAD_STATE, and the flags set by asynchronous operations change only when their async
// object is queried to completion.
class SimComponents final : public BackupComponentsAPI {
 public:
  explicit SimComponents(std::shared_ptr<const Machine> m) : m_(std::move(m)) {}

  void* RawPointer() override { return this; }

  HR InitializeForBackup() override {
    if (HR f = m_->fault("InitializeForBackup")) return f;
    if (initialized_) return kVSS_E_BAD_STATE;
    initialized_ = true;
    return kS_OK;
  }
  HR SetBackupState(bool, bool, std::int32_t, bool) override {
    if (HR f = m_->fault("SetBackupState")) return f;
    return initialized_ ? kS_OK : kVSS_E_BAD_STATE;
  }
  Started GatherWriterMetadata() override {
    if (metadataGathered_) return {kVSS_E_BAD_STATE, nullptr};
    // Set before the start is attempted and never cleared, so an object gets one gather, even if
    // that start fails or the metadata is later freed.
    metadataGathered_ = true;
    return start("GatherWriterMetadata", true, [this] {
      auto w = writers();
      if (!w) return kVSS_E_UNEXPECTED;
      metadata_ = std::move(*w);
      return kS_OK;
    });
  }
  HR GetWriterMetadataCount(std::uint32_t* count) override {
    if (HR f = m_->fault("GetWriterMetadataCount")) return f;
    // Still unset after GatherWriterMetadata returns; it is filled when the async object is found
    // finished.
    if (!metadata_) return kVSS_E_BAD_STATE;
    *count = static_cast<std::uint32_t>(metadata_->size());
    return kS_OK;
  }
  HR GetWriterMetadata(std::uint32_t index, Guid* instance,
                       std::unique_ptr<ExamineWriterMetadataAPI>* metadata) override {
    if (HR f = m_->fault("GetWriterMetadata")) return f;
    if (!metadata_) return kVSS_E_BAD_STATE;
    if (index >= metadata_->size()) return kE_INVALIDARG;
    const auto& w = (*metadata_)[index];
    if (auto i = ParseGUID(w.instance)) *instance = *i;
    *metadata = std::make_unique<SimExamine>(w);
    return kS_OK;
  }
  HR FreeWriterMetadata() override {
    if (HR f = m_->fault("FreeWriterMetadata")) return f;
    metadata_.reset();
    return kS_OK;
  }
  Started PrepareForBackup() override {
    return start("PrepareForBackup", false, [this] {
      prepared_ = true;
      return kS_OK;
    });
  }
  // Forgets the set and its volumes, which also lets StartSnapshotSet succeed after an unfinished
  // set. Gathered writers and copies already created stay.
  HR AbortBackup() override {
    if (HR f = m_->fault("AbortBackup")) return f;
    set_.reset();
    volumes_.clear();
    prepared_ = false;
    return kS_OK;
  }
  // Unlike the metadata gather this may be repeated; each completed run replaces the previous
  // status list.
  Started GatherWriterStatus() override {
    return start("GatherWriterStatus", true, [this] {
      auto w = writers();
      if (!w) return kVSS_E_UNEXPECTED;
      status_ = std::move(*w);
      return kS_OK;
    });
  }
  HR FreeWriterStatus() override {
    if (HR f = m_->fault("FreeWriterStatus")) return f;
    status_.reset();
    return kS_OK;
  }
  HR GetWriterStatus(std::uint32_t index, Guid* instance, Guid* writer, std::optional<std::string>* name,
                     std::int32_t* state, HR* failure) override {
    if (HR f = m_->fault("GetWriterStatus")) return f;
    if (!status_) return kVSS_E_BAD_STATE;
    if (index >= status_->size()) return kE_INVALIDARG;
    const auto& w = (*status_)[index];
    if (auto i = ParseGUID(w.instance)) *instance = *i;
    if (auto c = ParseGUID(w.id)) *writer = *c;
    *name = w.name.empty() ? std::nullopt : std::optional<std::string>(w.name);
    *state = static_cast<std::int32_t>(w.state);
    *failure = static_cast<HR>(w.failure);
    return kS_OK;
  }
  Started BackupComplete() override { return start("BackupComplete", false, nullptr); }
  HR SetContext(std::int32_t context) override {
    if (HR f = m_->fault("SetContext")) return f;
    if (!initialized_) return kVSS_E_BAD_STATE;
    // Sent as the copies' attributes when DoSnapshotSet completes, so it must be set before then.
    context_ = context;
    return kS_OK;
  }
  HR StartSnapshotSet(Guid* setID) override {
    if (HR f = m_->fault("StartSnapshotSet")) return f;
    if (!initialized_) return kVSS_E_BAD_STATE;
    // An open set blocks a new one until its copies are made or AbortBackup drops it.
    if (set_ && !made_) return kVSS_E_SNAPSHOT_SET_IN_PROGRESS;
    set_ = *ParseGUID(newGUIDText());
    volumes_.clear();
    // Clearing prepared_ means PrepareForBackup must complete after this call, or DoSnapshotSet
    // refuses the set.
    made_ = prepared_ = false;
    *setID = *set_;
    return kS_OK;
  }
  HR AddToSnapshotSet(std::u16string_view volume, const Guid& provider, Guid* snapshotID) override {
    std::string name = narrow(volume);
    // Checked against the volume's name, so the fault table can fail one volume and let others
    // through.
    if (HR f = m_->fault("AddToSnapshotSet", name)) return f;
    if (!set_ || made_) return kVSS_E_BAD_STATE;
    if (provider != *ParseGUID("{b5946137-7b9f-4925-af80-51abd60b20d5}")) return kVSS_E_PROVIDER_NOT_REGISTERED;
    auto v = volumeOf(name);
    if (!v) return kVSS_E_OBJECT_NOT_FOUND;
    if (!supported(*v)) return kVSS_E_VOLUME_NOT_SUPPORTED;
    for (const auto& [id, guid] : volumes_) {
      if (guid == v->guid) return kVSS_E_OBJECT_ALREADY_EXISTS;
    }
    Guid id = *ParseGUID(newGUIDText());
    volumes_.emplace_back(id, v->guid);
    *snapshotID = id;
    return kS_OK;
  }
  Started DoSnapshotSet() override {
    if (!set_ || volumes_.empty() || !prepared_ || made_) {
      // An injected fault takes precedence over the bad-state answer here; on the normal path
      // start makes the same check.
      if (HR f = m_->fault("DoSnapshotSet")) return {f, nullptr};
      return {kVSS_E_BAD_STATE, nullptr};
    }
    // The copies are created when the async object completes, not when this call returns. If the
    // kernel refuses, made_ stays false and the set stays open, so AbortBackup is needed before
    // another set can start.
    return start("DoSnapshotSet", false, [this] {
      json names = json::array(), ids = json::array();
      for (const auto& [id, guid] : volumes_) {
        names.push_back("\\\\?\\Volume{" + guid + "}\\");
        ids.push_back(GUIDString(id));
      }
      auto a = m_->administer({{"op", "vss_create"},
                               {"volumes", names},
                               {"ids", ids},
                               {"set", GUIDString(*set_)},
                               {"attributes", static_cast<std::uint32_t>(context_)}});
      if (!a) return kVSS_E_UNEXPECTED_PROVIDER_ERROR;
      made_ = true;
      return kS_OK;
    });
  }
  // The object type picks whether the ID names a whole set or a single copy. The force argument
  // has no effect, and nonDeleted is a zero GUID on every path past the fault check.
  HR DeleteSnapshots(const Guid& id, std::int32_t objectType, bool, std::int32_t* deleted, Guid* nonDeleted) override {
    if (HR f = m_->fault("DeleteSnapshots")) return f;
    *deleted = 0;
    *nonDeleted = Guid{};
    json req = {{"op", "vss_delete"}};
    if (objectType == kObjectSnapshotSet) {
      req["set"] = GUIDString(id);
    } else if (objectType == 3) {  // VSS_OBJECT_SNAPSHOT
      req["id"] = GUIDString(id);
    } else {
      return kE_INVALIDARG;
    }
    auto a = m_->administer(req);
    if (!a) return kVSS_E_UNEXPECTED_PROVIDER_ERROR;
    *deleted = a->value("deleted", 0);
    // Deleting nothing is reported as an error, so a second delete of the same ID does not look
    // like success.
    return *deleted == 0 ? kVSS_E_OBJECT_NOT_FOUND : kS_OK;
  }
  HR GetSnapshotProperties(const Guid& snapshotID, SnapshotProp* p) override {
    if (HR f = m_->fault("GetSnapshotProperties")) return f;
    auto a = m_->administer({{"op", "vss_list"}});
    if (!a) return kVSS_E_UNEXPECTED_PROVIDER_ERROR;
    for (const auto& s : (*a)["shadows"]) {
      // An entry whose ID does not parse yields an empty optional, which never equals the wanted
      // GUID, so it is skipped.
      if (ParseGUID(s.value("id", "")) != snapshotID) continue;
      p->snapshotID = snapshotID;
      p->snapshotSetID = ParseGUID(s.value("set", "")).value_or(Guid{});
      p->snapshotsCount = s.value("snapshots_count", 0);
      p->snapshotDeviceObject = s.value("device_object", "");
      p->originalVolumeName = s.value("original_volume_name", "");
      p->originatingMachine = s.value("originating_machine", "");
      p->serviceMachine = s.value("service_machine", "");
      p->providerID = ParseGUID(s.value("provider", "")).value_or(Guid{});
      // Read as unsigned, the way DoSnapshotSet sends it, then cast back to the signed field.
      p->snapshotAttributes = static_cast<std::int32_t>(s.value("attributes", 0u));
      // The 64-bit default sets the type the JSON value is read as; a plain 0 would read it as int
      // and could cut the timestamp.
      p->creationTimestamp = s.value("created", std::int64_t{0});
      p->status = kVSS_SS_CREATED;
      return kS_OK;
    }
    return kVSS_E_OBJECT_NOT_FOUND;
  }
  // A known but unsuitable volume gives kS_OK with *supported false, while an unknown one is an
  // error. The zero GUID is accepted as provider here, though AddToSnapshotSet refuses it.
  HR IsVolumeSupported(const Guid& provider, std::u16string_view volume, bool* supported) override {
    std::string name = narrow(volume);
    *supported = false;
    if (HR f = m_->fault("IsVolumeSupported", name)) return f;
    if (provider != *ParseGUID("{b5946137-7b9f-4925-af80-51abd60b20d5}") && !provider.IsZero()) {
      return kVSS_E_PROVIDER_NOT_REGISTERED;
    }
    auto v = volumeOf(name);
    if (!v) return kVSS_E_OBJECT_NOT_FOUND;
    *supported = this->supported(*v);
    return kS_OK;
  }
  HR DisableWriterClasses(std::span<const Guid> classes) override {
    if (HR f = m_->fault("DisableWriterClasses")) return f;
    if (!initialized_) return kVSS_E_BAD_STATE;
    // Replaces the earlier list. It is applied when a gather completes, so writers already
    // gathered are not filtered again.
    disabled_.assign(classes.begin(), classes.end());
    return kS_OK;
  }

 private:
  static constexpr HR kVSS_E_OBJECT_ALREADY_EXISTS = static_cast<HR>(0x8004230D);

  // Returns 32 digits without dashes, a form ParseGUID accepts, which is why callers dereference
  // its result directly.
  static std::string newGUIDText() {
    // Random GUIDs from the machine's source of randomness.
    std::array<std::uint8_t, 16> b{};
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::read(fd, b.data(), b.size());
      ::close(fd);
    }
    // Marks a random (version 4) GUID: a byte 0xA7 becomes 0x47. The next line sets the variant
    // bits, turning 0xFF into 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string hex;
    for (auto x : b) hex += fmt::format("{:02X}", x);
    return hex;
  }

  // Starts an asynchronous operation unless the fault table fails its call;
  // a failed gather still hands out its async object, as the service's
  // gathers do.
  Started start(const std::string& name, bool asyncOnFault, std::function<HR()> finish) {
    // Checked ahead of the fault table, so an uninitialised object gets kVSS_E_BAD_STATE and no
    // async object even when a fault is set.
    if (!initialized_) return {kVSS_E_BAD_STATE, nullptr};
    if (HR f = m_->fault(name)) {
      return {f, asyncOnFault ? std::make_unique<SimAsync>(m_, name, std::move(finish)) : nullptr};
    }
    return {kS_OK, std::make_unique<SimAsync>(m_, name, std::move(finish))};
  }

  // The machine's writers without the disabled classes.
  std::optional<std::vector<winsim::VSSWriterState>> writers() const {
    auto st = winsim::LoadVSSState(*m_->machine);
    // An unreadable state is kept apart from an empty writer list, so the gathers can fail instead
    // of reporting no writers.
    if (!st) return std::nullopt;
    std::vector<winsim::VSSWriterState> out;
    for (const auto& w : st->writers) {
      auto c = ParseGUID(w.id);
      // A writer whose ID does not parse cannot match a disabled class and is kept.
      if (c && std::find(disabled_.begin(), disabled_.end(), *c) != disabled_.end()) continue;
      out.push_back(w);
    }
    return out;
  }

  // A volume by its GUID path (\\?\Volume{G}\) or its root (D:\).
  std::optional<sk::VolumeRec> volumeOf(const std::string& name) const {
    auto t = sk::Storage(m_->machine).Load();
    if (!t) return std::nullopt;
    std::string n = lower(name);
    for (const auto& v : t->volumes) {
      if (n == lower(v.GUIDPath()) || (!v.letter.empty() && n == lower(v.letter + ":\\"))) return v;
    }
    return std::nullopt;
  }
  bool supported(const sk::VolumeRec& v) const {
    return !v.notReady && !v.extents.empty() && (v.fileSystem == "NTFS" || v.fileSystem == "ReFS");
  }

  std::shared_ptr<const Machine> m_;
  bool initialized_ = false, prepared_ = false, made_ = false, metadataGathered_ = false;
  std::int32_t context_ = 0;
  std::vector<Guid> disabled_;
  // No value means not gathered or already freed; an empty list means gathered with no writers
  // left.
  std::optional<std::vector<winsim::VSSWriterState>> metadata_, status_;
  // Together with made_: set and not made is an open set that takes volumes, set and made is
  // finished.
  std::optional<Guid> set_;
  std::vector<std::pair<Guid, std::string>> volumes_;  // shadow copy ID, volume GUID
};

class SimPlatform final : public Platform {
 public:
  explicit SimPlatform(std::shared_ptr<const Machine> m) : m_(std::move(m)) {}
  errs::Result<Created> Create() override {
    Created c;
    // An injected creation failure is still a successful Result: the code travels in create and
    // object stays null, so callers must check create first.
    if (HR f = m_->fault("CreateVssBackupComponents")) {
      c.create = f;
      return c;
    }
    c.object = std::make_unique<SimComponents>(m_);
    return c;
  }

 private:
  std::shared_ptr<const Machine> m_;
};

}  // namespace

// A null clock selects the system clock. The machine record is built once here and shared by all
// objects that descend from this platform.
std::shared_ptr<Platform> NewSimulatedPlatform(std::shared_ptr<const winsim::Machine> machine,
                                               util::TimeProvider* clock) {
  return std::make_shared<SimPlatform>(
      std::make_shared<const Machine>(Machine{std::move(machine), clock ? clock : &util::SystemTime()}));
}

std::shared_ptr<Platform> DefaultPlatform() { return NewSimulatedPlatform(winsim::Machine::Default()); }

}  // namespace kelvo::agent::platform::windows::vss
