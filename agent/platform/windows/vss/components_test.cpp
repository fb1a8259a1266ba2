// The backup components over the simulated machine's shadow-copy service:
// a real kernel serving its socket, the machine's shadow-copy state and
// fault table, and a manual clock for every wait.
#include "agent/platform/windows/vss/components.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/platform/windows/vss/api_posix.h"
#include "platform/simkernel/protocol.h"
#include "platform/simkernel/server.h"
#include "platform/simkernel/testing.h"
#include "platform/winsim/faults.h"
#include "platform/winsim/vss.h"

namespace kelvo::agent::platform::windows::vss {
namespace {

namespace sk = ::kelvo::platform::simkernel;
namespace winsim = ::kelvo::platform::winsim;
using ::testing::HasSubstr;
using nlohmann::json;
using namespace std::chrono_literals;

std::string text(const errs::Err& e) { return e ? e->Text() : "no error"; }
std::string messageOrText(const errs::Err& e) {
  auto err = errs::As<errs::Error>(e);
  return err ? err->Message() : text(e);
}
std::string field(const errs::Err& e, const std::string& key) {
  auto err = errs::As<errs::Error>(e);
  if (!err) return "";
  auto f = err->Fields();
  auto it = f.find(key);
  return it == f.end() ? "" : it->second.Text();
}

// Moves the manual clock on whenever something sleeps on it.
class ClockDriver {
 public:
  explicit ClockDriver(util::ManualClock& c) : clock_(c), t_([this] {
    while (!stop_) {
      if (clock_.WaitForWaiters(1, 20ms)) clock_.Advance(1s);
    }
  }) {}
  ~ClockDriver() {
    stop_ = true;
    t_.join();
  }

 private:
  util::ManualClock& clock_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// D: (NTFS) and F: (FAT32) on a machine whose kernel serves its socket.
class VSSTest : public sk::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    sk::DiskParams disk;
    disk.size = 64 * sk::testing::MiB;
    ASSERT_TRUE(sk::Storage(m_).AddDisk(disk));
    sk::VolumeParams v;
    v.disk = 0, v.size = 16 * sk::testing::MiB, v.letter = "D";
    d_ = addVolume(v);
    v.letter = "F", v.fileSystem = "FAT32";
    f_ = addVolume(v);
    ASSERT_NO_FATAL_FAILURE(serve());
    options_.platform = NewSimulatedPlatform(m_, &clock_);
    options_.clock = &clock_;
  }
  void TearDown() override {
    stopServing();
    MachineFixture::TearDown();
  }

  std::unique_ptr<BackupComponents> components(const std::string& provider = kMSShadowCopyProvider) {
    auto c = NewVSSBackupComponents(slog::Default(), provider, options_);
    EXPECT_TRUE(c) << text(c.error());
    return c ? std::move(*c) : nullptr;
  }
  void fault(const std::string& op, std::uint32_t code, std::uint64_t call = 0, const std::string& object = "*") {
    winsim::Fault f;
    f.op = op, f.code = code, f.call = call, f.object = object;
    ASSERT_TRUE(m_->Faults().Add(f));
  }
  void outcome(const std::string& op, const std::string& result, std::uint32_t delayMs = 0) {
    ASSERT_TRUE(winsim::UpdateVSSState(*m_, [&](winsim::VSSState& s) -> errs::Status {
      std::erase_if(s.operations, [&](auto& e) { return e.first == op; });
      s.operations.emplace_back(op, *winsim::ParseVSSOutcome(result, delayMs));
      return {};
    }));
  }
  std::vector<json> events() const {
    std::vector<json> out;
    std::ifstream in(m_->File("vss/events.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  errs::Status wait(const std::function<errs::Result<AsyncPtr>()>& start, const char* name,
                    util::Duration timeout = 60s) {
    return CallAsyncFunctionAndWait(start, name, clock_.Now() + timeout, clock_);
  }
  std::string guidPath(const std::string& g) const { return "\\\\?\\Volume{" + g + "}\\"; }

  std::string d_, f_;
  util::ManualClock clock_;
  Options options_;
};

// The road of one set: writers' metadata, the set, its properties, the
// shadow copy's device readable through the kernel, completion and delete.
TEST_F(VSSTest, SnapshotSetFromStartToDelete) {
  auto c = components();
  ASSERT_TRUE(c);
  EXPECT_EQ(COMReferences(), 1);
  ASSERT_TRUE(c->InitializeForBackup());
  ASSERT_TRUE(c->SetContext(9));
  ASSERT_TRUE(c->SetBackupState(false, true, VSSBackup::Full, false));
  ASSERT_TRUE(c->DisableWriterClasses({}));
  ASSERT_TRUE(wait([&] { return c->GatherWriterMetadata(); }, "GatherWriterMetadata"));
  // The always-disabled optimization writer is not gathered.
  auto count = c->GetWriterMetadataCount();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto md = c->GetWriterMetadata(i);
    ASSERT_TRUE(md && *md);
    auto id = (*md)->GetIdentity();
    ASSERT_TRUE(id);
    names.push_back(id->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"System Writer", "Registry Writer"}));
  ASSERT_TRUE(c->FreeWriterMetadata());

  auto [supported, err] = c->IsVolumeSupported(guidPath(d_));
  EXPECT_TRUE(supported) << text(err);
  auto set = c->StartSnapshotSet();
  ASSERT_TRUE(set);
  auto shadow = c->AddToSnapshotSet(guidPath(d_));
  ASSERT_TRUE(shadow) << text(shadow.error());
  ASSERT_TRUE(wait([&] { return c->PrepareForBackup(); }, "PrepareForBackup"));
  auto done = wait([&] { return c->DoSnapshotSet(); }, "DoSnapshotSet");
  ASSERT_TRUE(done) << text(done.error());

  auto p = c->SnapshotProperties(*shadow);
  ASSERT_TRUE(p) << text(p.error());
  EXPECT_EQ(p->snapshotSetID, *set);
  EXPECT_EQ(p->snapshotsCount, 1);
  EXPECT_EQ(p->snapshotDeviceObject, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");
  EXPECT_EQ(p->originalVolumeName, guidPath(d_));
  EXPECT_EQ(GUIDString(p->providerID), "{B5946137-7B9F-4925-AF80-51ABD60B20D5}");
  EXPECT_EQ(p->snapshotAttributes, 9);
  std::uint64_t session = kernel_->NewSession();
  EXPECT_EQ(kernel_->Open(session, p->snapshotDeviceObject, sk::kGenericRead, 0).status, 0u);
  kernel_->EndSession(session);

  ASSERT_TRUE(wait([&] { return c->BackupComplete(); }, "BackupComplete"));
  auto deleted = c->DeleteSnapshotSet(*set, true);
  ASSERT_TRUE(deleted) << text(deleted.error());
  EXPECT_EQ(deleted->deleted, 1);
  // Gone: only the caller that does not mind succeeds.
  EXPECT_TRUE(c->DeleteSnapshotSet(*set, false));
  auto again = c->DeleteSnapshotSet(*set, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(field(again.error(), "vss_error"), "DeleteSnapshots() failed");
  EXPECT_EQ(field(again.error(), "vss_error_hresult_code"), "VSS_E_OBJECT_NOT_FOUND");
  auto gone = c->SnapshotProperties(*shadow);
  ASSERT_FALSE(gone);
  EXPECT_THAT(text(gone.error()), HasSubstr("failed to get VSS snapshot properties"));

  // A second close releases nothing more: the other object's hold stays.
  auto other = components();
  EXPECT_EQ(COMReferences(), 2);
  c->Close();
  c->Close();
  EXPECT_EQ(COMReferences(), 1);
  EXPECT_EQ(c->RawPointer(), nullptr);
  other->Close();
  EXPECT_EQ(COMReferences(), 0);
}

// How a waited-for operation ends decides the wait's result; a pending one
// is cancelled, the others are not.
TEST_F(VSSTest, WaitsEndAsTheOperationDoes) {
  ClockDriver driver(clock_);
  struct Case {
    const char* what;
    const char* result;
    std::uint32_t delayMs;
    util::Duration timeout;
    const char* error;  // empty: success
    const char* code;   // vss_error_hresult_code of the failure
    bool cancelled;
  };
  const Case cases[] = {
      {"finished at once", "0", 0, 60s, "", "", false},
      {"finished within the wait", "0", 45'000, 60s, "", "", false},
      {"failed", "0x800423F2", 0, 60s, "VSS error", "VSS_E_WRITERERROR_TIMEOUT", false},
      {"cancelled by the service", "cancelled", 0, 60s, "VSS error: async operation cancelled", "", false},
      {"never ends", "pending", 0, 60s, "VSS error: async operation pending", "", true},
      {"ends after the wait", "0", 90'000, 60s, "VSS error: async operation pending", "", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::filesystem::remove(m_->File("vss/events.jsonl"));
    outcome("GatherWriterStatus", k.result, k.delayMs);
    auto c = components();
    ASSERT_TRUE(c->InitializeForBackup());
    auto st = wait([&] { return c->GatherWriterStatus(); }, "GatherWriterStatus", k.timeout);
    if (!*k.error) {
      EXPECT_TRUE(st) << text(st.error());
      ASSERT_TRUE(c->GetWriterStatus(0));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(messageOrText(st.error()), k.error);
      if (*k.code) {
        EXPECT_EQ(field(st.error(), "vss_error"), "async operation failed");
        EXPECT_EQ(field(st.error(), "vss_error_hresult_code"), k.code);
      }
    }
    bool cancelled = false;
    for (const auto& e : events()) cancelled |= e["event"] == "cancel";
    EXPECT_EQ(cancelled, k.cancelled);
  }
}

// An operation started after its deadline is neither waited for nor
// cancelled; a start that fails names the function.
TEST_F(VSSTest, DeadlinesAndFailedStarts) {
  auto c = components();
  ASSERT_TRUE(c->InitializeForBackup());
  outcome("BackupComplete", "pending");
  auto late = CallAsyncFunctionAndWait([&] { return c->BackupComplete(); }, "BackupComplete", clock_.Now() - 1s, clock_);
  ASSERT_FALSE(late);
  EXPECT_EQ(messageOrText(late.error()), "VSS error: BackupComplete() deadline exceeded");
  EXPECT_EQ(clock_.Waiters(), 0u) << "nothing waited";
  std::vector<std::string> seen;
  for (const auto& e : events()) seen.push_back(e["event"]);
  EXPECT_EQ(seen, std::vector<std::string>{"start"});

  // DoSnapshotSet before a set was prepared: the service refuses the start.
  auto refused = wait([&] { return c->DoSnapshotSet(); }, "DoSnapshotSet");
  ASSERT_FALSE(refused);
  EXPECT_EQ(messageOrText(refused.error()), "async function call failed: VSS error");
  EXPECT_THAT(text(refused.error()), HasSubstr("function=DoSnapshotSet"));
  EXPECT_THAT(text(refused.error()), HasSubstr("VSS_E_BAD_STATE"));
  // A start that gives no async object.
  auto nil = CallAsyncFunctionAndWait([] { return errs::Result<AsyncPtr>(AsyncPtr{}); }, "PrepareForBackup",
                                      clock_.Now() + 1s, clock_);
  EXPECT_EQ(messageOrText(nil.error()), "VSS error: PrepareForBackup() returned nil");
}

// Failures the service answers, from its own rules and the fault table.
TEST_F(VSSTest, FailingCalls) {
  struct Case {
    const char* what;
    std::function<errs::Err(BackupComponents&)> call;
    const char* vssError;  // the failing operation's text
    const char* code;
  };
  auto add = [](std::string volume) {
    return [volume](BackupComponents& c) -> errs::Err {
      auto r = c.AddToSnapshotSet(volume);
      return r ? nullptr : r.error();
    };
  };
  auto started = [](BackupComponents& c) {
    (void)c.InitializeForBackup();
    (void)c.StartSnapshotSet();
  };
  const Case cases[] = {
      {"FAT32 volume", add("\\\\?\\Volume{" + f_ + "}\\"), "AddToSnapshotSet() failed", "VSS_E_VOLUME_NOT_SUPPORTED"},
      {"unknown volume", add("\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\"), "AddToSnapshotSet() failed",
       "VSS_E_OBJECT_NOT_FOUND"},
      {"volume twice in a set",
       [&](BackupComponents& c) -> errs::Err {
         (void)c.AddToSnapshotSet(guidPath(d_));
         auto r = c.AddToSnapshotSet(guidPath(d_));
         return r ? nullptr : r.error();
       },
       "AddToSnapshotSet() failed", "VSS_E_OBJECT_ALREADY_EXISTS"},
      {"second set while one is open",
       [](BackupComponents& c) -> errs::Err {
         auto r = c.StartSnapshotSet();
         return r ? nullptr : r.error();
       },
       "StartSnapshotSet() failed", "VSS_E_SNAPSHOT_SET_IN_PROGRESS"},
      {"metadata count before gathering",
       [](BackupComponents& c) -> errs::Err {
         auto r = c.GetWriterMetadataCount();
         return r ? nullptr : r.error();
       },
       "GetWriterMetadataCount() failed", "VSS_E_BAD_STATE"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = components();
    started(*c);
    errs::Err e = k.call(*c);
    ASSERT_TRUE(e);
    EXPECT_EQ(messageOrText(e), "VSS error");
    EXPECT_EQ(field(e, "vss_error"), k.vssError);
    EXPECT_EQ(field(e, "vss_error_hresult_code"), k.code);
  }

  // A volume name that cannot travel as a zero-terminated string.
  auto c = components();
  started(*c);
  auto zero = c->AddToSnapshotSet(std::string("D:\\\0x", 5));
  ASSERT_FALSE(zero);
  EXPECT_THAT(text(zero.error()), HasSubstr("zero character"));
  // Support: FAT32 is not supported (no error); a provider ID that is no
  // GUID is refused before the service is asked.
  auto [fat, fatErr] = c->IsVolumeSupported(guidPath(f_));
  EXPECT_FALSE(fat);
  EXPECT_FALSE(fatErr) << text(fatErr);
  auto bad = components("not-a-guid");
  EXPECT_THAT(text(bad->IsVolumeSupported(guidPath(d_)).second), HasSubstr("invalid VSS provider ID"));

  // An invalid writer class makes no call: the fault meant for the first
  // call meets the valid list after it.
  fault("DisableWriterClasses", 0x80042302, 1);
  auto invalid = c->DisableWriterClasses({"{not a guid}"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(messageOrText(invalid.error()), "invalid writer class GUID");
  EXPECT_EQ(field(invalid.error(), "guid"), "{not a guid}");
  auto valid = c->DisableWriterClasses({"{11111111-2222-3333-4444-555555555555}"});
  ASSERT_FALSE(valid);
  EXPECT_EQ(field(valid.error(), "vss_error"), "DisableWriterClasses() failed");
}

// Creation failures leave no hold on the COM apartment behind.
TEST_F(VSSTest, CreationFailures) {
  struct Case {
    std::uint32_t code;
    const char* vssError;
  };
  const Case cases[] = {
      {0x80070005, "The caller does not have sufficient backup privileges or is not an administrator"},
      {0x80004005, "Failed to create VSS instance"},
  };
  for (const auto& k : cases) {
    fault("CreateVssBackupComponents", k.code, 1);
    auto c = NewVSSBackupComponents(slog::Default(), kMSShadowCopyProvider, options_);
    ASSERT_FALSE(c);
    EXPECT_EQ(field(c.error(), "vss_error"), k.vssError);
    EXPECT_EQ(COMReferences(), 0);
  }
}

// Only the first of an object's two gathers reports a failing result; a
// gather that leaves no async object is refused as a repeat.
TEST_F(VSSTest, GatherRule) {
  auto c = components();
  ASSERT_TRUE(c->InitializeForBackup());
  fault("GatherWriterStatus", 0x80042302, 1);
  fault("GatherWriterStatus", 0x80042302, 2);
  auto first = c->GatherWriterStatus();
  ASSERT_FALSE(first);
  EXPECT_EQ(field(first.error(), "vss_error"), "GatherWriterStatus() failed");
  auto second = c->GatherWriterStatus();
  EXPECT_TRUE(second) << text(second.error());

  auto fresh = components();
  ASSERT_TRUE(fresh->InitializeForBackup());
  ASSERT_TRUE(fresh->GatherWriterMetadata());
  auto repeat = fresh->GatherWriterMetadata();
  ASSERT_FALSE(repeat);
  EXPECT_EQ(field(repeat.error(), "vss_error"), "GatherWriterMetadata called more than once");
  EXPECT_EQ(field(repeat.error(), "vss_error_hresult_code"), "VSS_E_UNEXPECTED");
}

// Writers and their states are the machine's.
TEST_F(VSSTest, WriterStatesFromMachineState) {
  ASSERT_TRUE(winsim::UpdateVSSState(*m_, [](winsim::VSSState& s) -> errs::Status {
    s.writers = {{"{11111111-2222-3333-4444-555555555555}", "{AAAAAAAA-2222-3333-4444-555555555555}", "Failing Writer", 7,
                  0x800423F2},
                 {"{66666666-2222-3333-4444-555555555555}", "{BBBBBBBB-2222-3333-4444-555555555555}", "", 1, 0}};
    return {};
  }));
  auto c = components();
  ASSERT_TRUE(c->InitializeForBackup());
  ASSERT_TRUE(wait([&] { return c->GatherWriterStatus(); }, "GatherWriterStatus"));
  auto failing = c->GetWriterStatus(0);
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->name, "Failing Writer");
  EXPECT_EQ(GUIDString(failing->writer), "{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(GUIDString(failing->instance), "{AAAAAAAA-2222-3333-4444-555555555555}");
  EXPECT_EQ(failing->state, 7);
  EXPECT_EQ(static_cast<std::uint32_t>(failing->failure), 0x800423F2u);
  auto unnamed = c->GetWriterStatus(1);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->name, "Unknown");
  ASSERT_TRUE(c->FreeWriterStatus());
  EXPECT_FALSE(c->GetWriterStatus(0));
}

// A committed set outlives the object (and the process) that made it:
// a later components object reads its properties and deletes it.
TEST_F(VSSTest, SetOutlivesItsComponentsObject) {
  Guid set, shadow;
  {
    auto c = components();
    ASSERT_TRUE(c->InitializeForBackup());
    ASSERT_TRUE(c->SetContext(11));
    set = *c->StartSnapshotSet();
    shadow = *c->AddToSnapshotSet(guidPath(d_));
    ASSERT_TRUE(wait([&] { return c->PrepareForBackup(); }, "PrepareForBackup"));
    ASSERT_TRUE(wait([&] { return c->DoSnapshotSet(); }, "DoSnapshotSet"));
  }
  EXPECT_EQ(COMReferences(), 0);
  // As a restarted agent: a platform of its own.
  options_.platform = NewSimulatedPlatform(m_, &clock_);
  auto later = components();
  ASSERT_TRUE(later->InitializeForBackup());
  ASSERT_TRUE(later->SetContext(-1));
  auto p = later->SnapshotProperties(shadow);
  ASSERT_TRUE(p) << text(p.error());
  EXPECT_EQ(p->snapshotSetID, set);
  EXPECT_EQ(p->snapshotAttributes, 11);
  auto d = later->DeleteSnapshotSet(set, false);
  ASSERT_TRUE(d) << text(d.error());
  EXPECT_EQ(d->deleted, 1);
  EXPECT_FALSE(later->SnapshotProperties(shadow));
}

TEST(GUIDText, Forms) {
  const char* braced = "{B5946137-7B9F-4925-AF80-51ABD60B20D5}";
  for (const char* t : {"{b5946137-7b9f-4925-af80-51abd60b20d5}", "b5946137-7b9f-4925-af80-51abd60b20d5",
                        "B59461377B9F4925AF8051ABD60B20D5"}) {
    auto g = ParseGUID(t);
    ASSERT_TRUE(g) << t;
    EXPECT_EQ(GUIDString(*g), braced);
  }
  // Windows' memory layout: the first field little-endian.
  EXPECT_EQ(ParseGUID(braced)->bytes[0], 0x37);
  for (const char* t : {"", "{b5946137-7b9f-4925-af80-51abd60b20d5", "b5946137x7b9f-4925-af80-51abd60b20d5",
                        "b5946137-7b9f-4925-af80-51abd60b20dz", "{b5946137-7b9f-4925-af80-51abd60b20d5}}"}) {
    EXPECT_FALSE(ParseGUID(t)) << t;
  }
}

// Components objects made and closed on many threads at once keep the
// apartment's count right.
TEST_F(VSSTest, ApartmentCountUnderConcurrentUse) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto c = NewVSSBackupComponents(slog::Default(), kMSShadowCopyProvider, options_);
        if (c) (*c)->Close();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(COMReferences(), 0);
}

}  // namespace
}  // namespace kelvo::agent::platform::windows::vss
