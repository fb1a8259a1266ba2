// The shadow-copy service's COM interfaces, called through their published
// method tables. The components object is made by the creation export of
// VssApi.dll, loaded from the system directory only, without any registry
// or class-factory lookup.
#include <windows.h>
// clang-format off
#include <vss.h>
#include <vswriter.h>
#include <vsbackup.h>
// clang-format on

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agent/platform/windows/vss/api.h"

namespace kelvo::agent::platform::windows::vss {

namespace {

// The decorated 64-bit name of CreateVssBackupComponents.
constexpr const char* kCreateExport = "?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z";
// Unlike the creation export, this one goes by a plain, undecorated name.
constexpr const char* kFreePropertiesExport = "VssFreeSnapshotPropertiesInternal";

// Guid keeps its 16 bytes in the memory order of a Windows GUID, so a byte copy converts in either
// direction and no field is swapped here. ParseGUID has already put the first three fields in
// little-endian order.
GUID toGUID(const Guid& g) {
  GUID out;
  std::memcpy(&out, g.bytes.data(), sizeof out);
  return out;
}
Guid fromGUID(const GUID& g) {
  Guid out;
  std::memcpy(out.bytes.data(), &g, sizeof g);
  return out;
}

// A null or empty wide string gives "". The first call only asks for the size, and with a length
// of -1 that size counts the terminating zero: L"abc" answers n = 4 and the string is built with 3
// characters. A failed conversion answers 0 and also gives "".
std::string narrow(const wchar_t* w) {
  if (!w || !*w) return "";
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string s(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// wchar_t is 16 bits wide on Windows, so the UTF-16 units are copied unchanged, surrogate pairs
// included. The copy also supplies the terminating zero and the writable buffer that the service's
// parameters need and a view does not offer.
std::wstring wide(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }

// An export as the function it is (through the generic function type, which
// every function pointer may be cast to and back).
template <typename F>
F as(FARPROC p) {
  // A null pointer stays null through both casts, so callers can test the typed result.
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
}

// A fresh binding of an export of VssApi.dll on every call; the library is
// taken from the system directory only.
FARPROC findVSSProc(const char* name, errs::Err* err) {
  // The module is not freed here, so the address returned below stays callable after this function
  // ends.
  HMODULE lib = ::LoadLibraryExW(L"VssApi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) {
    *err = errs::New("failed to load VssApi.dll", "win32_error", static_cast<std::int64_t>(::GetLastError()));
    return nullptr;
  }
  FARPROC p = ::GetProcAddress(lib, name);
  if (!p) {
    *err = errs::New("failed to find VssApi.dll export", "export", std::string(name), "win32_error",
                     static_cast<std::int64_t>(::GetLastError()));
  }
  return p;
}

// Takes over one reference to the operation without adding one, and gives it back in the
// destructor. The pointer must not be null; started() checks that before it builds the object.
class WinAsync final : public AsyncAPI {
 public:
  explicit WinAsync(IVssAsync* p) : p_(p) {}
  ~WinAsync() override { p_->Release(); }
  HR Cancel() override { return p_->Cancel(); }
  HR Wait(std::uint32_t milliseconds) override { return p_->Wait(milliseconds); }
  HR QueryStatus(HR* state) override {
    HRESULT s = 0;
    // hr tells whether the query itself worked, s how the operation stands. s starts at 0, which
    // the waiting code counts as success, so callers must look at hr first.
    HRESULT hr = p_->QueryStatus(&s, nullptr);
    *state = s;
    return hr;
  }

 private:
  IVssAsync* p_;
};

// An async pointer as IVssAsync: queried, the first pointer released.
Started started(HRESULT hr, IVssAsync* raw) {
  Started s;
  s.hr = hr;
  // Without a pointer the result goes out as it came. The caller decides what a missing operation
  // means: async() hands on an empty pointer, gather() makes it an error.
  if (!raw) return s;
  IVssAsync* queried = nullptr;
  HRESULT q = raw->QueryInterface(IID_IVssAsync, reinterpret_cast<void**>(&queried));
  raw->Release();
  if (q != S_OK || !queried) {
    // The query's code is reported only if the start itself went well, so an earlier failure is
    // not overwritten. With hr = 0 and q = 0x80004002 the caller sees 0x80004002.
    if (hr == S_OK) s.hr = q;
    return s;
  }
  s.async = std::make_unique<WinAsync>(queried);
  return s;
}

class WinExamine final : public ExamineWriterMetadataAPI {
 public:
  explicit WinExamine(IVssExamineWriterMetadata* p) : p_(p) {}
  ~WinExamine() override { p_->Release(); }
  HR GetIdentity(Guid* instance, Guid* writer, std::string* name, std::int32_t* usage,
                 std::int32_t* source) override {
    // The outputs start at zero, so a call that fills nothing in yields zero identifiers instead
    // of stray stack values. A returned BSTR belongs to this method, which copies and frees it;
    // without one, *name keeps its earlier value.
    VSS_ID i{}, w{};
    BSTR n = nullptr;
    VSS_USAGE_TYPE u{};
    VSS_SOURCE_TYPE s{};
    HRESULT hr = p_->GetIdentity(&i, &w, &n, &u, &s);
    if (n) {
      *name = narrow(n);
      ::SysFreeString(n);
    }
    *instance = fromGUID(i);
    *writer = fromGUID(w);
    *usage = static_cast<std::int32_t>(u);
    *source = static_cast<std::int32_t>(s);
    return hr;
  }

 private:
  IVssExamineWriterMetadata* p_;
};

// Adapts the COM object to the plain types of BackupComponentsAPI. Results pass through unjudged,
// and BackupComponents turns them into errors. The destructor releases the reference that Create()
// queried, so it has to run while the COM apartment is still held.
class WinComponents final : public BackupComponentsAPI {
 public:
  explicit WinComponents(IVssBackupComponents* p) : p_(p) {}
  ~WinComponents() override { p_->Release(); }

  // Lent without a further reference: the pointer is good only while this object lives.
  void* RawPointer() override { return p_; }
  HR InitializeForBackup() override { return p_->InitializeForBackup(nullptr); }
  HR SetBackupState(bool select, bool bootable, std::int32_t type, bool partial) override {
    return p_->SetBackupState(select, bootable, static_cast<VSS_BACKUP_TYPE>(type), partial);
  }
  Started GatherWriterMetadata() override {
    // a starts as null so that started() can recognise a call that handed out no operation. The
    // other asynchronous calls below follow the same pattern.
    IVssAsync* a = nullptr;
    HRESULT hr = p_->GatherWriterMetadata(&a);
    return started(hr, a);
  }
  HR GetWriterMetadataCount(std::uint32_t* count) override {
    UINT n = 0;
    HRESULT hr = p_->GetWriterMetadataCount(&n);
    *count = n;
    return hr;
  }
  HR GetWriterMetadata(std::uint32_t index, Guid* instance,
                       std::unique_ptr<ExamineWriterMetadataAPI>* metadata) override {
    VSS_ID i{};
    IVssExamineWriterMetadata* md = nullptr;
    HRESULT hr = p_->GetWriterMetadata(index, &i, &md);
    *instance = fromGUID(i);
    // Wrapped whenever a pointer came back, whatever hr says, so that its reference is released in
    // each case.
    if (md) *metadata = std::make_unique<WinExamine>(md);
    return hr;
  }
  HR FreeWriterMetadata() override { return p_->FreeWriterMetadata(); }
  Started PrepareForBackup() override {
    IVssAsync* a = nullptr;
    HRESULT hr = p_->PrepareForBackup(&a);
    return started(hr, a);
  }
  HR AbortBackup() override { return p_->AbortBackup(); }
  Started GatherWriterStatus() override {
    IVssAsync* a = nullptr;
    HRESULT hr = p_->GatherWriterStatus(&a);
    return started(hr, a);
  }
  HR FreeWriterStatus() override { return p_->FreeWriterStatus(); }
  HR GetWriterStatus(std::uint32_t index, Guid* instance, Guid* writer, std::optional<std::string>* name,
                     std::int32_t* state, HR* failure) override {
    // Two results come back: hr for this call and f for the writer's own failure. The name stays
    // unset when the service gives none, and BackupComponents::GetWriterStatus then shows
    // "Unknown".
    VSS_ID i{}, w{};
    BSTR n = nullptr;
    VSS_WRITER_STATE s{};
    HRESULT f = 0;
    HRESULT hr = p_->GetWriterStatus(index, &i, &w, &n, &s, &f);
    // The service's string is converted and freed at once.
    if (n) {
      *name = narrow(n);
      ::SysFreeString(n);
    }
    *instance = fromGUID(i);
    *writer = fromGUID(w);
    *state = static_cast<std::int32_t>(s);
    *failure = f;
    return hr;
  }
  Started BackupComplete() override {
    IVssAsync* a = nullptr;
    HRESULT hr = p_->BackupComplete(&a);
    return started(hr, a);
  }
  HR SetContext(std::int32_t context) override { return p_->SetContext(context); }
  HR StartSnapshotSet(Guid* setID) override {
    VSS_ID id{};
    HRESULT hr = p_->StartSnapshotSet(&id);
    *setID = fromGUID(id);
    return hr;
  }
  HR AddToSnapshotSet(std::u16string_view volume, const Guid& provider, Guid* snapshotID) override {
    // The service reads the name through v.data(), so the copy has to live until the call returns.
    std::wstring v = wide(volume);
    VSS_ID id{};
    HRESULT hr = p_->AddToSnapshotSet(v.data(), toGUID(provider), &id);
    *snapshotID = fromGUID(id);
    return hr;
  }
  Started DoSnapshotSet() override {
    IVssAsync* a = nullptr;
    HRESULT hr = p_->DoSnapshotSet(&a);
    return started(hr, a);
  }
  HR DeleteSnapshots(const Guid& id, std::int32_t objectType, bool force, std::int32_t* deleted,
                     Guid* nonDeleted) override {
    LONG n = 0;
    VSS_ID nd{};
    HRESULT hr = p_->DeleteSnapshots(toGUID(id), static_cast<VSS_OBJECT_TYPE>(objectType), force, &n, &nd);
    *deleted = n;
    *nonDeleted = fromGUID(nd);
    return hr;
  }
  HR GetSnapshotProperties(const Guid& snapshotID, SnapshotProp* p) override {
    VSS_SNAPSHOT_PROP prop{};
    HRESULT hr = p_->GetSnapshotProperties(toGUID(snapshotID), &prop);
    // A failing call leaves *p untouched; the strings in prop are read only after S_OK.
    if (hr != S_OK) return hr;
    p->snapshotID = fromGUID(prop.m_SnapshotId);
    p->snapshotSetID = fromGUID(prop.m_SnapshotSetId);
    p->snapshotsCount = prop.m_lSnapshotsCount;
    p->snapshotDeviceObject = narrow(prop.m_pwszSnapshotDeviceObject);
    p->originalVolumeName = narrow(prop.m_pwszOriginalVolumeName);
    p->originatingMachine = narrow(prop.m_pwszOriginatingMachine);
    p->serviceMachine = narrow(prop.m_pwszServiceMachine);
    p->exposedName = narrow(prop.m_pwszExposedName);
    p->exposedPath = narrow(prop.m_pwszExposedPath);
    p->providerID = fromGUID(prop.m_ProviderId);
    p->snapshotAttributes = prop.m_lSnapshotAttributes;
    p->creationTimestamp = prop.m_tsCreationTimestamp;
    p->status = static_cast<std::int32_t>(prop.m_eStatus);
    // The texts are ours now; VSS's copies go at once.
    errs::Err err;
    // The lookup's error stays local: the properties have been read by now, so a missing export
    // does not change the result.
    if (auto free = as<void(WINAPI*)(VSS_SNAPSHOT_PROP*)>(findVSSProc(kFreePropertiesExport, &err))) {
      free(&prop);
    }
    return hr;
  }
  HR IsVolumeSupported(const Guid& provider, std::u16string_view volume, bool* supported) override {
    std::wstring v = wide(volume);
    BOOL s = FALSE;
    HRESULT hr = p_->IsVolumeSupported(toGUID(provider), v.data(), &s);
    *supported = s != FALSE;
    return hr;
  }
  HR DisableWriterClasses(std::span<const Guid> classes) override {
    // The service takes one contiguous array of VSS_ID, which needs to live only for the call.
    std::vector<VSS_ID> ids;
    for (const auto& c : classes) ids.push_back(toGUID(c));
    return p_->DisableWriterClasses(ids.data(), static_cast<UINT>(ids.size()));
  }

 private:
  IVssBackupComponents* p_;
};

class WinPlatform final : public Platform {
 public:
  // Only a missing library or export is an error of the method itself. COM's own results travel
  // inside Created, create for the export and query for the interface query, so that
  // NewVSSBackupComponents can word each one differently.
  errs::Result<Created> Create() override {
    errs::Err err;
    auto create = as<HRESULT(WINAPI*)(IVssBackupComponents**)>(findVSSProc(kCreateExport, &err));
    if (!create) return std::unexpected(err);
    Created c;
    IVssBackupComponents* first = nullptr;
    c.create = create(&first);
    if (c.create != S_OK || !first) {
      if (first) first->Release();
      return c;
    }
    IVssBackupComponents* queried = nullptr;
    c.query = first->QueryInterface(IID_IVssBackupComponents, reinterpret_cast<void**>(&queried));
    // A successful query holds its own reference in queried, so after this release the object
    // lives exactly as long as its WinComponents.
    first->Release();
    if (c.query == S_OK && queried) c.object = std::make_unique<WinComponents>(queried);
    return c;
  }
  // COM counts initialization per thread, so entering and leaving must happen on the same thread,
  // as the holder thread in addCOMReference does. Threads that have not initialized COM themselves
  // can use the multithreaded apartment while one thread holds it.
  void EnterApartment() override { ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void LeaveApartment() override { ::CoUninitialize(); }
};

}  // namespace

std::shared_ptr<Platform> DefaultPlatform() {
  static auto p = std::make_shared<WinPlatform>();
  return p;
}

}  // namespace kelvo::agent::platform::windows::vss
