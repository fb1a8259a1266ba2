// User-mode host of the I/O framework calls (see km_io_user.h).
#include "Src/common/km_io_user.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvo::Src::common {

struct KM_REQUEST {
  KM_REQUEST_PARAMETERS params{};
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> output;
  KM_QUEUE* owner = nullptr;  // the queue that dispatched it and still counts it
  KmCompletionRoutine routine = nullptr;
  void* routineContext = nullptr;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  NTSTATUS status = 0;
  std::uint64_t information = 0;
  void* hostContext = nullptr;
  KM_DEVICE* device = nullptr;  // the device it entered
  void (*onDone)(void*) = nullptr;
  void* onDoneContext = nullptr;
  std::uint32_t process = 0;
};

struct KM_TARGET {
  KmUserLowerDevice* lower = nullptr;
};

struct KM_QUEUE {
  KM_DEVICE* device = nullptr;
  KM_QUEUE_CONFIG config{};
  std::mutex m;
  std::deque<KM_REQUEST*> waiting;
  std::uint32_t inflight = 0;
  bool stopped = false;
  KmQueueStopped onStopped = nullptr;
  void* onStoppedContext = nullptr;
};

// A worker thread that runs a routine each time it is signalled (work items)
// or when its due time passes on the steady clock (timers).
struct Worker {
  KmWorkRoutine routine = nullptr;
  void* context = nullptr;
  std::mutex m;
  std::condition_variable cv;
  bool quit = false;
  std::uint32_t runs = 0;  // work item: pending runs
  bool armed = false;      // timer
  std::uint64_t due = 0;   // timer: clock milliseconds
  bool isTimer = false;
  std::thread thread;
};
struct KM_WORK_ITEM : Worker {};
struct KM_TIMER : Worker {};

struct KM_DEVICE {
  KmUserDeviceConfig config;
  void* context = nullptr;
  KmUserCleanup cleanup = nullptr;
  KM_TARGET target;
  std::vector<std::unique_ptr<KM_QUEUE>> queues;
  KM_QUEUE* defaultQueue = nullptr;
  KM_QUEUE* writeQueue = nullptr;
  KM_QUEUE* controlQueue = nullptr;
  std::vector<std::unique_ptr<KM_WORK_ITEM>> workItems;
  std::vector<std::unique_ptr<KM_TIMER>> timers;
  std::mutex registryMutex;
  std::map<std::string, std::uint32_t> registry;
  std::map<std::string, std::pair<std::uint32_t, std::vector<std::uint8_t>>> registryBytes;
  NTSTATUS registryWriteFailure = 0;
  std::atomic<bool> startupDone{false};
};

namespace {

// ---- clock ----
std::mutex clockMutex;
std::atomic<bool> manualClock{false};
std::uint64_t manualNow = 0;
std::vector<KM_TIMER*> allTimers;  // guarded by clockMutex

std::uint64_t SteadyNow() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}
std::uint64_t Now() {
  if (!manualClock.load()) return SteadyNow();
  std::lock_guard lock(clockMutex);
  return manualNow;
}
// Lock-free: timer threads ask while holding their own mutex.
bool IsManual() { return manualClock.load(); }

void WorkerLoop(Worker* w) {
  std::unique_lock lock(w->m);
  for (;;) {
    if (w->quit) return;
    if (!w->isTimer) {
      if (w->runs > 0) {
        --w->runs;
        lock.unlock();
        w->routine(w->context);
        lock.lock();
        continue;
      }
      w->cv.wait(lock);
      continue;
    }
    // A timer fires here only on the steady clock; on the manual clock
    // KmUserAdvanceClock fires it.
    if (!w->armed || IsManual()) {
      w->cv.wait_for(lock, std::chrono::milliseconds(200));
      continue;
    }
    std::uint64_t now = SteadyNow();
    if (now < w->due) {
      w->cv.wait_for(lock, std::chrono::milliseconds(std::min<std::uint64_t>(w->due - now, 200)));
      continue;
    }
    w->armed = false;
    lock.unlock();
    w->routine(w->context);
    lock.lock();
  }
}

void StopWorker(Worker* w) {
  {
    std::lock_guard lock(w->m);
    w->quit = true;
  }
  w->cv.notify_all();
  if (w->thread.joinable()) w->thread.join();
}

// ---- queues ----
void Finish(KM_REQUEST* r, NTSTATUS status, std::uint64_t information) {
  // Notified under the lock: the waiter frees the request once it sees done.
  std::lock_guard lock(r->m);
  r->status = status;
  r->information = information;
  r->done = true;
  if (r->onDone != nullptr) r->onDone(r->onDoneContext);
  r->cv.notify_all();
}

void SendToLower(KM_DEVICE* device, KM_REQUEST* r) {
  NTSTATUS s = KmRequestSend(&device->target, r);
  if (!NtSuccess(s)) KmRequestComplete(r, s, 0);
}

void Invoke(KM_QUEUE* q, KM_REQUEST* r) {
  KmRequestCallback cb = nullptr;
  switch (r->params.Kind) {
    case KmRequestRead: cb = q->config.OnRead; break;
    case KmRequestWrite: cb = q->config.OnWrite; break;
    case KmRequestDeviceControl: cb = q->config.OnDeviceControl; break;
  }
  if (cb != nullptr) {
    cb(q, r, q->config.Context);
  } else {
    SendToLower(q->device, r);
  }
}

bool Blocked(const KM_QUEUE* q) {
  return q->stopped || (q->config.Dispatch == KmDispatchSequential && q->inflight > 0);
}

void Pump(KM_QUEUE* q) {
  for (;;) {
    KM_REQUEST* r = nullptr;
    {
      std::lock_guard lock(q->m);
      if (Blocked(q) || q->waiting.empty()) return;
      r = q->waiting.front();
      q->waiting.pop_front();
      ++q->inflight;
      r->owner = q;
    }
    Invoke(q, r);
  }
}

void Deliver(KM_QUEUE* q, KM_REQUEST* r) {
  {
    std::lock_guard lock(q->m);
    q->waiting.push_back(r);
  }
  Pump(q);
}

// The request leaves the queue that dispatched it. Detach first, account
// after the request was handed on: by then it may be freed.
KM_QUEUE* Detach(KM_REQUEST* r) {
  KM_QUEUE* q = r->owner;
  r->owner = nullptr;
  return q;
}
void Account(KM_QUEUE* q) {
  if (q == nullptr) return;
  KmQueueStopped done = nullptr;
  void* ctx = nullptr;
  {
    std::lock_guard lock(q->m);
    --q->inflight;
    if (q->stopped && q->inflight == 0 && q->onStopped != nullptr) {
      done = q->onStopped;
      ctx = q->onStoppedContext;
      q->onStopped = nullptr;
    }
  }
  if (done != nullptr) done(ctx);
  Pump(q);
}

// ---- files and handles ----
struct UserFile {
  KM_DEVICE* device;
  std::vector<KmUserFileRun> runs;
  std::u16string name;
  KmUserFileHost* host = nullptr;  // a file of the device's file host, by its handle there
  std::uint64_t hostHandle = 0;
  NTSTATUS pinFailure = 0;
  bool pinned = false;
  bool deleteDisposition = false;
};
std::mutex handleMutex;
std::map<std::uint64_t, std::shared_ptr<UserFile>> userHandles;    // the requesting process
std::map<std::uint64_t, std::shared_ptr<UserFile>> kernelHandles;  // duplicates
std::uint64_t nextHandle = 0x100;

}  // namespace

// ---- framework calls ----
void KmRequestGetParameters(KM_REQUEST* request, KM_REQUEST_PARAMETERS* out) { *out = request->params; }

NTSTATUS KmRequestRetrieveInputBuffer(KM_REQUEST* request, std::size_t minLength, void** buffer,
                                      std::size_t* length) {
  if (request->input.size() < minLength || request->input.empty()) return STATUS_BUFFER_TOO_SMALL;
  *buffer = request->input.data();
  if (length != nullptr) *length = request->input.size();
  return STATUS_SUCCESS;
}

NTSTATUS KmRequestRetrieveOutputBuffer(KM_REQUEST* request, std::size_t minLength, void** buffer,
                                       std::size_t* length) {
  if (request->output.size() < minLength || request->output.empty()) return STATUS_BUFFER_TOO_SMALL;
  *buffer = request->output.data();
  if (length != nullptr) *length = request->output.size();
  return STATUS_SUCCESS;
}

void KmRequestComplete(KM_REQUEST* request, NTSTATUS status, std::uint64_t information) {
  if (request->routine != nullptr) {
    KmCompletionRoutine routine = request->routine;
    request->routine = nullptr;
    request->information = information;
    routine(request, status, request->routineContext);
    return;
  }
  KM_QUEUE* q = Detach(request);
  Finish(request, status, information);
  Account(q);
}

NTSTATUS KmRequestSend(KM_TARGET* target, KM_REQUEST* request) {
  if (target == nullptr || target->lower == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  // Passed on once the device below has it.
  KM_QUEUE* q = Detach(request);
  target->lower->Process(request);
  Account(q);
  return STATUS_SUCCESS;
}

void KmRequestSendWithCompletion(KM_TARGET* target, KM_REQUEST* request, KmCompletionRoutine routine,
                                 void* context) {
  if (target == nullptr || target->lower == nullptr) {
    routine(request, STATUS_INVALID_DEVICE_REQUEST, context);
    return;
  }
  request->routine = routine;
  request->routineContext = context;
  target->lower->Process(request);
}

NTSTATUS KmRequestForwardToQueue(KM_REQUEST* request, KM_QUEUE* queue) {
  KM_QUEUE* from = Detach(request);
  Deliver(queue, request);
  Account(from);
  return STATUS_SUCCESS;
}

NTSTATUS KmQueueCreate(KM_DEVICE* device, const KM_QUEUE_CONFIG* config, KM_QUEUE** queue) {
  auto q = std::make_unique<KM_QUEUE>();
  q->device = device;
  q->config = *config;
  *queue = q.get();
  if (config->DefaultQueue) device->defaultQueue = q.get();
  device->queues.push_back(std::move(q));
  return STATUS_SUCCESS;
}

NTSTATUS KmDeviceRouteWrites(KM_DEVICE* device, KM_QUEUE* queue) {
  device->writeQueue = queue;
  return STATUS_SUCCESS;
}

// A process allocates its requests on the heap; there is nothing to reserve.
NTSTATUS KmQueueReserveForPaging(KM_QUEUE*, std::uint32_t) { return STATUS_SUCCESS; }

NTSTATUS KmDeviceRouteControls(KM_DEVICE* device, KM_QUEUE* queue) {
  device->controlQueue = queue;
  return STATUS_SUCCESS;
}

NTSTATUS KmSendControlSynchronously(KM_TARGET* target, std::uint32_t code, const void* input, std::uint32_t inputLength,
                                    void* output, std::uint32_t outputLength, std::uint64_t* information) {
  KM_REQUEST_PARAMETERS p{};
  p.Kind = KmRequestDeviceControl;
  p.IoControlCode = code;
  p.RequestorMode = KmKernelMode;
  const auto* in = static_cast<const std::uint8_t*>(input);
  KM_REQUEST* r = KmUserNewRequest(p, std::vector<std::uint8_t>(in, in + (input ? inputLength : 0)), outputLength);
  NTSTATUS s = KmRequestSend(target, r);
  if (!NtSuccess(s)) {
    delete r;
    return s;
  }
  KmUserResult result = KmUserWait(r);
  if (output != nullptr) std::memcpy(output, result.output.data(), result.output.size());
  if (information != nullptr) *information = result.information;
  return result.status;
}

void KmQueueStop(KM_QUEUE* queue, KmQueueStopped done, void* context) {
  bool now = false;
  {
    std::lock_guard lock(queue->m);
    queue->stopped = true;
    if (queue->inflight == 0) {
      now = true;
    } else {
      queue->onStopped = done;
      queue->onStoppedContext = context;
    }
  }
  if (now) done(context);
}

void KmQueueStart(KM_QUEUE* queue) {
  {
    std::lock_guard lock(queue->m);
    queue->stopped = false;
  }
  Pump(queue);
}

NTSTATUS KmWorkItemCreate(KM_DEVICE* device, KmWorkRoutine routine, void* context, KM_WORK_ITEM** item) {
  auto w = std::make_unique<KM_WORK_ITEM>();
  w->routine = routine;
  w->context = context;
  w->thread = std::thread(WorkerLoop, w.get());
  *item = w.get();
  device->workItems.push_back(std::move(w));
  return STATUS_SUCCESS;
}

void KmWorkItemEnqueue(KM_WORK_ITEM* item) {
  {
    std::lock_guard lock(item->m);
    ++item->runs;
  }
  item->cv.notify_all();
}

NTSTATUS KmTimerCreate(KM_DEVICE* device, KmWorkRoutine routine, void* context, KM_TIMER** timer) {
  auto t = std::make_unique<KM_TIMER>();
  t->routine = routine;
  t->context = context;
  t->isTimer = true;
  t->thread = std::thread(WorkerLoop, t.get());
  {
    std::lock_guard lock(clockMutex);
    allTimers.push_back(t.get());
  }
  *timer = t.get();
  device->timers.push_back(std::move(t));
  return STATUS_SUCCESS;
}

void KmTimerSet(KM_TIMER* timer, std::uint64_t dueInMilliseconds) {
  std::uint64_t now = Now();
  {
    std::lock_guard lock(timer->m);
    timer->armed = true;
    timer->due = now + dueInMilliseconds;
  }
  timer->cv.notify_all();
}

void KmTimerCancel(KM_TIMER* timer) {
  std::lock_guard lock(timer->m);
  timer->armed = false;
}

void* KmDeviceContext(KM_DEVICE* device) { return device->context; }
KM_TARGET* KmDeviceLowerTarget(KM_DEVICE* device) { return &device->target; }

NTSTATUS KmDeviceIsShadowCopy(KM_DEVICE* device, bool* shadowCopy) {
  if (device->config.classQueryFails) return STATUS_UNSUCCESSFUL;
  *shadowCopy = device->config.shadowCopy;
  return STATUS_SUCCESS;
}

NTSTATUS KmDeviceQueryName(KM_DEVICE* device, char16_t** name, std::uint16_t* byteLength) {
  if (device->config.nameQueryFails) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::size_t bytes = device->config.name.size() * sizeof(char16_t);
  if (bytes == 0 || bytes > 0xFFFE) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto* buf = static_cast<char16_t*>(AllocateZeroed(bytes, PoolTag("KvVN")));
  if (buf == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buf, device->config.name.data(), bytes);
  *name = buf;
  *byteLength = static_cast<std::uint16_t>(bytes);
  return STATUS_SUCCESS;
}

NTSTATUS KmRegistryReadU32(KM_DEVICE* device, const char* name, std::uint32_t* value) {
  if (device->config.registry != nullptr) return device->config.registry->ReadU32(name, value);
  std::lock_guard lock(device->registryMutex);
  auto it = device->registry.find(name);
  if (it == device->registry.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  *value = it->second;
  return STATUS_SUCCESS;
}

NTSTATUS KmRegistryWriteU32(KM_DEVICE* device, const char* name, std::uint32_t value) {
  if (device->config.registry != nullptr) return device->config.registry->WriteU32(name, value);
  std::lock_guard lock(device->registryMutex);
  if (device->registryWriteFailure != 0) return device->registryWriteFailure;
  device->registry[name] = value;
  return STATUS_SUCCESS;
}

NTSTATUS KmDuplicateRequestorHandle(KM_REQUEST* request, std::uint64_t handle, KM_HANDLE* kernelHandle) {
  KM_DEVICE* device = request->device;
  if (device != nullptr && device->config.files != nullptr) {
    bool onThisDevice = false;
    std::vector<KmUserFileRun> runs;
    std::u16string name;
    NTSTATUS s = device->config.files->OpenRequestorFile(request->process, handle, &onThisDevice, &runs, &name);
    if (!NtSuccess(s)) return s;
    auto f = std::make_shared<UserFile>(UserFile{onThisDevice ? device : nullptr, std::move(runs), std::move(name)});
    f->host = device->config.files;
    f->hostHandle = handle;
    std::lock_guard lock(handleMutex);
    *kernelHandle = nextHandle += 4;
    kernelHandles[*kernelHandle] = f;
    return STATUS_SUCCESS;
  }
  std::lock_guard lock(handleMutex);
  auto it = userHandles.find(handle);
  if (it == userHandles.end()) return STATUS_INVALID_HANDLE;
  *kernelHandle = nextHandle += 4;
  kernelHandles[*kernelHandle] = it->second;
  return STATUS_SUCCESS;
}

void KmCloseHandle(KM_HANDLE handle) {
  std::shared_ptr<UserFile> f;
  {
    std::lock_guard lock(handleMutex);
    auto it = kernelHandles.find(handle);
    if (it == kernelHandles.end()) return;
    f = std::move(it->second);
    kernelHandles.erase(it);
  }
  // A delete disposition set through the handle takes effect when the
  // driver lets go of the file.
  if (f->host != nullptr && f.use_count() == 1) f->host->CloseFile(f->hostHandle);
}

NTSTATUS KmFileRetrievalRun(KM_DEVICE* volume, KM_HANDLE file, std::uint64_t fileOffset, std::uint64_t* volumeOffset,
                            std::uint64_t* runLength) {
  std::lock_guard lock(handleMutex);
  auto it = kernelHandles.find(file);
  if (it == kernelHandles.end()) return STATUS_INVALID_HANDLE;
  if (it->second->device != volume) return STATUS_NOT_SAME_DEVICE;
  std::uint64_t at = 0;
  for (const KmUserFileRun& run : it->second->runs) {
    if (fileOffset < at + run.length) {
      *volumeOffset = run.volumeOffset + (fileOffset - at);
      *runLength = run.length - (fileOffset - at);
      return STATUS_SUCCESS;
    }
    at += run.length;
  }
  return STATUS_END_OF_FILE;
}

namespace {
std::shared_ptr<UserFile> KernelFile(KM_HANDLE file) {
  std::lock_guard lock(handleMutex);
  auto it = kernelHandles.find(file);
  return it == kernelHandles.end() ? nullptr : it->second;
}
}  // namespace

NTSTATUS KmFileQueryName(KM_HANDLE file, char16_t** name, std::uint16_t* byteLength) {
  auto f = KernelFile(file);
  if (!f) return STATUS_INVALID_HANDLE;
  std::size_t bytes = f->name.size() * sizeof(char16_t);
  if (bytes == 0 || bytes > 0xFFFE) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto* buf = static_cast<char16_t*>(AllocateZeroed(bytes, PoolTag("KvFN")));
  if (buf == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buf, f->name.data(), bytes);
  *name = buf;
  *byteLength = static_cast<std::uint16_t>(bytes);
  return STATUS_SUCCESS;
}

NTSTATUS KmFilePinClusters(KM_HANDLE file) {
  auto f = KernelFile(file);
  if (!f) return STATUS_INVALID_HANDLE;
  if (f->host != nullptr) return f->host->PinClusters(f->hostHandle);
  std::lock_guard lock(handleMutex);
  if (f->pinFailure != 0) return f->pinFailure;
  f->pinned = true;
  return STATUS_SUCCESS;
}

NTSTATUS KmFileSetDeleteDisposition(KM_HANDLE file, bool deleteFile) {
  auto f = KernelFile(file);
  if (!f) return STATUS_INVALID_HANDLE;
  if (f->host != nullptr) return f->host->SetDeleteDisposition(f->hostHandle, deleteFile);
  std::lock_guard lock(handleMutex);
  f->deleteDisposition = deleteFile;
  return STATUS_SUCCESS;
}

namespace {
bool SameNameIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}
}  // namespace

NTSTATUS KmFileOpenByName(KM_DEVICE* device, const char16_t* name, std::uint16_t byteLength, std::uint32_t access,
                          std::uint32_t share, KM_HANDLE* file) {
  std::u16string wanted(name, byteLength / 2);
  if (device->config.files != nullptr) {
    std::uint64_t hostHandle = 0;
    std::vector<KmUserFileRun> runs;
    NTSTATUS s = device->config.files->OpenFileByName(wanted, access, share, &hostHandle, &runs);
    if (!NtSuccess(s)) return s;
    auto f = std::make_shared<UserFile>(UserFile{device, std::move(runs), wanted});
    f->host = device->config.files;
    f->hostHandle = hostHandle;
    std::lock_guard lock(handleMutex);
    *file = nextHandle += 4;
    kernelHandles[*file] = f;
    return STATUS_SUCCESS;
  }
  std::lock_guard lock(handleMutex);
  for (auto& [handle, f] : userHandles) {
    if (f->device != device || !SameNameIgnoringCase(f->name, wanted)) continue;
    if (f->deleteDisposition) return STATUS_ACCESS_DENIED;
    *file = nextHandle += 4;
    kernelHandles[*file] = f;
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

bool KmStartupApplicationsCompleted(KM_DEVICE* device) { return device->startupDone.load(); }
bool KmSafeBootMode(KM_DEVICE* device) { return device->config.safeBoot; }

void KmUserSetStartupApplicationsCompleted(KM_DEVICE* device, bool completed) { device->startupDone = completed; }

NTSTATUS KmTransferPages(KM_DEVICE* device, std::uint64_t volumeOffset, std::uint8_t* const* pages,
                         std::uint32_t pageCount, bool write, std::uint64_t* bytesMoved) {
  *bytesMoved = 0;
  if (device->config.lower == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  return device->config.lower->Transfer(volumeOffset, pages, pageCount, write, bytesMoved);
}

NTSTATUS KmTransferPiece(KM_DEVICE* device, std::uint64_t volumeOffset, std::uint8_t* buffer, std::uint32_t length,
                         bool write, std::uint64_t* bytesMoved) {
  *bytesMoved = 0;
  if (device->config.lower == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  return device->config.lower->TransferPiece(volumeOffset, buffer, length, write, bytesMoved);
}

std::uint64_t KmUserOpenFile(KM_DEVICE* device, std::vector<KmUserFileRun> runs, std::u16string name) {
  std::lock_guard lock(handleMutex);
  std::uint64_t h = nextHandle += 4;
  userHandles[h] = std::make_shared<UserFile>(UserFile{device, std::move(runs), std::move(name)});
  return h;
}

void KmUserFailPinning(std::uint64_t handle, NTSTATUS status) {
  std::lock_guard lock(handleMutex);
  auto it = userHandles.find(handle);
  if (it != userHandles.end()) it->second->pinFailure = status;
}

void KmUserSetFileRuns(std::uint64_t handle, std::vector<KmUserFileRun> runs) {
  std::lock_guard lock(handleMutex);
  auto it = userHandles.find(handle);
  if (it != userHandles.end()) it->second->runs = std::move(runs);
}

void KmUserFileState(std::uint64_t handle, bool* pinned, bool* deleteDisposition) {
  std::lock_guard lock(handleMutex);
  auto it = userHandles.find(handle);
  *pinned = it != userHandles.end() && it->second->pinned;
  *deleteDisposition = it != userHandles.end() && it->second->deleteDisposition;
}

void KmUserCloseFile(std::uint64_t handle) {
  std::lock_guard lock(handleMutex);
  userHandles.erase(handle);
}

std::size_t KmUserOpenKernelHandles() {
  std::lock_guard lock(handleMutex);
  return kernelHandles.size();
}

// ---- host side ----
KM_DEVICE* KmUserCreateDevice(const KmUserDeviceConfig& config, std::size_t contextSize, KmUserCleanup cleanup) {
  auto* d = new KM_DEVICE;
  d->config = config;
  d->context = std::calloc(1, contextSize == 0 ? 1 : contextSize);
  d->cleanup = cleanup;
  d->target.lower = config.lower;
  return d;
}

void KmUserStopDevice(KM_DEVICE* device) {
  for (auto& w : device->workItems) StopWorker(w.get());
  {
    std::lock_guard lock(clockMutex);
    for (auto& t : device->timers) allTimers.erase(std::remove(allTimers.begin(), allTimers.end(), t.get()), allTimers.end());
  }
  for (auto& t : device->timers) StopWorker(t.get());
}

void KmUserDeleteDevice(KM_DEVICE* device) {
  KmUserStopDevice(device);
  if (device->cleanup != nullptr) device->cleanup(device);
  std::free(device->context);
  delete device;
}

KM_REQUEST* KmUserNewRequest(const KM_REQUEST_PARAMETERS& parameters, std::vector<std::uint8_t> input,
                             std::uint32_t outputLength) {
  auto* r = new KM_REQUEST;
  r->params = parameters;
  r->params.InputLength = static_cast<std::uint32_t>(input.size());
  r->params.OutputLength = outputLength;
  r->input = std::move(input);
  r->output.assign(outputLength, 0);
  return r;
}

void KmUserSubmit(KM_DEVICE* device, KM_REQUEST* request) {
  request->device = device;
  KM_QUEUE* q = device->defaultQueue;
  if (request->params.Kind == KmRequestWrite && device->writeQueue != nullptr) q = device->writeQueue;
  if (request->params.Kind == KmRequestDeviceControl && device->controlQueue != nullptr) q = device->controlQueue;
  if (q == nullptr) {
    SendToLower(device, request);
    return;
  }
  Deliver(q, request);
}

KmUserResult KmUserWait(KM_REQUEST* request) {
  KmUserResult result;
  {
    std::unique_lock lock(request->m);
    request->cv.wait(lock, [&] { return request->done; });
    result.status = request->status;
    result.information = request->information;
  }
  std::size_t n = std::min<std::size_t>(request->output.size(), result.information);
  result.output.assign(request->output.begin(), request->output.begin() + static_cast<std::ptrdiff_t>(n));
  delete request;
  return result;
}

KmUserResult KmUserCall(KM_DEVICE* device, const KM_REQUEST_PARAMETERS& parameters, std::vector<std::uint8_t> input,
                        std::uint32_t outputLength) {
  KM_REQUEST* r = KmUserNewRequest(parameters, std::move(input), outputLength);
  KmUserSubmit(device, r);
  return KmUserWait(r);
}

const std::vector<std::uint8_t>& KmUserRequestInput(KM_REQUEST* request) { return request->input; }

void KmUserRequestSetHostContext(KM_REQUEST* request, void* context) { request->hostContext = context; }
void* KmUserRequestHostContext(KM_REQUEST* request) { return request->hostContext; }
void KmUserRequestOnDone(KM_REQUEST* request, void (*done)(void* context), void* context) {
  request->onDone = done;
  request->onDoneContext = context;
}
void KmUserRequestSetProcess(KM_REQUEST* request, std::uint32_t process) { request->process = process; }

void KmUserRegistrySetU32(KM_DEVICE* device, const std::string& name, std::uint32_t value) {
  std::lock_guard lock(device->registryMutex);
  device->registry[name] = value;
}

NTSTATUS KmRegistryWriteBytes(KM_DEVICE* device, const char* name, std::uint32_t type, const void* data,
                              std::uint32_t length) {
  if (device->config.registry != nullptr) return device->config.registry->WriteBytes(name, type, data, length);
  std::lock_guard lock(device->registryMutex);
  if (device->registryWriteFailure != 0) return device->registryWriteFailure;
  const auto* b = static_cast<const std::uint8_t*>(data);
  device->registryBytes[name] = {type, std::vector<std::uint8_t>(b, b + length)};
  return STATUS_SUCCESS;
}

NTSTATUS KmRegistryReadBytes(KM_DEVICE* device, const char* name, std::uint32_t type, void* buffer,
                             std::uint32_t capacity, std::uint32_t* length) {
  std::vector<std::uint8_t> bytes;
  if (device->config.registry != nullptr) {
    NTSTATUS s = device->config.registry->ReadBytes(name, type, &bytes);
    if (!NtSuccess(s)) return s;
  } else {
    std::lock_guard lock(device->registryMutex);
    auto it = device->registryBytes.find(name);
    if (it == device->registryBytes.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (it->second.first != type) return STATUS_INVALID_BUFFER_SIZE;
    bytes = it->second.second;
  }
  *length = static_cast<std::uint32_t>(bytes.size());
  if (bytes.size() > capacity) return STATUS_BUFFER_OVERFLOW;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return STATUS_SUCCESS;
}

NTSTATUS KmSendControlToSelf(KM_DEVICE* device, std::uint32_t code, const void* input, std::uint32_t inputLength,
                             void* output, std::uint32_t outputLength, std::uint64_t* information) {
  KM_REQUEST_PARAMETERS p{};
  p.Kind = KmRequestDeviceControl;
  p.IoControlCode = code;
  p.RequestorMode = KmKernelMode;
  p.GrantedAccess = FILE_READ_DATA | FILE_WRITE_DATA;
  const auto* in = static_cast<const std::uint8_t*>(input);
  KmUserResult r = KmUserCall(device, p, std::vector<std::uint8_t>(in, in + (input ? inputLength : 0)), outputLength);
  if (output != nullptr && !r.output.empty()) std::memcpy(output, r.output.data(), r.output.size());
  if (information != nullptr) *information = r.information;
  return r.status;
}

void KmUserRegistrySetBytes(KM_DEVICE* device, const std::string& name, std::uint32_t type,
                            std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(device->registryMutex);
  device->registryBytes[name] = {type, std::move(bytes)};
}

bool KmUserRegistryGetBytes(KM_DEVICE* device, const std::string& name, std::uint32_t* type,
                            std::vector<std::uint8_t>* bytes) {
  std::lock_guard lock(device->registryMutex);
  auto it = device->registryBytes.find(name);
  if (it == device->registryBytes.end()) return false;
  *type = it->second.first;
  *bytes = it->second.second;
  return true;
}

bool KmUserRegistryGetU32(KM_DEVICE* device, const std::string& name, std::uint32_t* value) {
  std::lock_guard lock(device->registryMutex);
  auto it = device->registry.find(name);
  if (it == device->registry.end()) return false;
  *value = it->second;
  return true;
}

void KmUserRegistryFailWrites(KM_DEVICE* device, NTSTATUS status) {
  std::lock_guard lock(device->registryMutex);
  device->registryWriteFailure = status;
}

void KmUserUseManualClock() {
  std::lock_guard lock(clockMutex);
  if (!manualClock) {
    manualClock = true;
    manualNow = SteadyNow();
  }
}

void KmUserAdvanceClock(std::uint64_t milliseconds) {
  std::vector<KM_TIMER*> due;
  {
    std::lock_guard lock(clockMutex);
    manualNow += milliseconds;
    for (KM_TIMER* t : allTimers) {
      std::lock_guard tl(t->m);
      if (t->armed && t->due <= manualNow) {
        t->armed = false;
        due.push_back(t);
      }
    }
  }
  for (KM_TIMER* t : due) t->routine(t->context);
}

}  // namespace kelvo::Src::common
