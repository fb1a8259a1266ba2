/*
 * Exercises agentless backup from planning to sealed snapshots, partly on fake disks and partly on
 * a simulated Hyper-V host. The first tests feed hand-made plans and scripted openers to the
 * sender's parts. The AgentlessHost tests build one machine with two VHDX disks, join an agent and
 * a device by a connected pair, and let the device open each transfer. Data then runs from the
 * attached snapshot disk through the sender and the pair into imagesReceiver's files, which are
 * compared with qemu-img's view of the snapshot. A manual clock shared by the host and the
 * services decides ages and job times, so tests move time themselves.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <google/protobuf/any.pb.h>

#include "agent/agentless/sender.h"
#include "agent/agentless/service.h"
#include "agent/db/db.h"
#include "agent/diskattachments/diskattachments.h"
#include "agent/idmaker/idmaker.h"
#include "agent/platform/windows/hyperv/automation_posix.h"
#include "agent/platform/windows/hyperv/snapshot.h"
#include "agent/platform/windows/hyperv/virtdisk_posix.h"
#include "agentpb/device/v1/agent_device.pb.h"
#include "common/api/testing/pair.h"
#include "common/disk/device/device_posix.h"
#include "common/disk/discovery_posix.h"
#include "common/errs/eof.h"
#include "common/slog/handler.h"
#include "common/slog/slog.h"
#include "common/task/queue.h"
#include "common/transfer/service.h"
#include "platform/simkernel/testing.h"
#include "platform/winsim/cim.h"
#include "platform/winsim/hyperv_role.h"
#include "platform/winsim/rct_journal.h"
#include "platform/winsim/vhdx.h"

namespace kelvo::agent::agentless {
namespace {

using namespace std::chrono_literals;
namespace transfer = common::transfer;
namespace sk = ::kelvo::platform::simkernel;
namespace winsim = ::kelvo::platform::winsim;
namespace pb = agentpb::device::v1;

// Signed 64-bit, because offsets and lengths in ByteRange are signed 64-bit too; products such as
// 1024 * 2 * MiB, which is 2^31, would not fit a 32-bit int.
constexpr std::int64_t MiB = 1 << 20;

// Polls about once a millisecond and gives up after at least 30 seconds, with one last check after
// the final sleep. The predicate can run thousands of times, so it must have no side effects that
// matter.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 30000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Reads in binary mode so that bytes are compared as stored. A path that cannot be opened gives an
// empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------
// Plans and batches

TEST(Plans, DataAndHoles) {
  constexpr std::uint64_t bs = 4096;
  // 1048576 / 4096 = 256 blocks. In the first case the free run covers blocks 10 to 264, which is
  // 255 blocks, so data resumes at block 265 and runs for 735 blocks to the end at 1000.
  constexpr std::uint64_t mib = MiB / bs;
  auto at = [](std::uint64_t block, std::uint64_t blocks) {
    return ByteRange{static_cast<std::int64_t>(block * bs), static_cast<std::int64_t>(blocks * bs)};
  };
  // Free runs are pairs of first block and block count. A free run below the hole size shows up in
  // neither list, like blocks 0 to 4 of the third case: they are not sent as data and not
  // announced as a hole.
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> free;
    std::uint64_t blocks;
    std::vector<ByteRange> data, holes;
  } cases[] = {
      {"a free run of 1 MiB less one block is a gap", {{10, mib - 1}}, 1000, {at(0, 10), at(10 + mib - 1, 1000 - 10 - mib + 1)}, {}},
      {"exactly 1 MiB is a hole", {{10, mib}}, 1000, {at(0, 10), at(10 + mib, 1000 - 10 - mib)}, {at(10, mib)}},
      {"a free end leaves no trailing data", {{0, 5}, {700, 300}}, 1000, {at(5, 695)}, {at(700, 300)}},
      {"mapped to the end", {}, 1000, {at(0, 1000)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [data, holes] = DataAndHoles(c.free, bs, c.blocks);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(holes, c.holes);
  }
}

// A disk whose byte at offset o is (o * 7) mod 251.
class patternReader final : public DiskReader {
 public:
  // Fails on each call, as a disk without change tracking would, so this reader can only serve
  // plans made from full ranges.
  errs::Result<std::vector<ByteRange>> ChangedRanges(const sync::Context&, const VMDiskCBTID&) override {
    ++changedAsked;
    return std::unexpected(errs::New("rct not enabled on disk"));
  }
  // Counts instead of setting a flag, so that a test can tell a second close from the first.
  errs::Status Close() override {
    ++closed;
    return {};
  }
  errs::Result<std::pair<std::vector<ByteRange>, std::vector<ByteRange>>> FullRanges() override {
    return std::pair{data, holes};
  }
  // Fills the whole buffer at any offset, so there are no short reads and no end of disk. The
  // period of 251 does not divide the chunk size, so a piece read from the wrong chunk shows:
  // offset 0 holds 0, while offset 4096 holds 58 (4096 mod 251 is 80, and 560 mod 251 is 58).
  errs::Result<size_t> ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) override {
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>((offset + i) * 7 % 251);
    return buf.size();
  }
  std::vector<ByteRange> data, holes;
  int closed = 0, changedAsked = 0;
};

TEST(Batches, SplitPerDiskWithinTheLimits) {
  auto big = std::make_shared<patternReader>();
  auto holes = std::make_shared<patternReader>();
  auto idle = std::make_shared<patternReader>();
  std::vector<diskPlan> plans;
  // One data range of 10000 bytes at the odd offset 100, so that the split is seen to count from
  // the range's start and not from a multiple of the chunk size.
  plans.push_back({VMDiskID("A"), false, {{{100, 10000}, false}}, big});
  diskPlan h{VMDiskID("B"), true, {}, holes};
  // The holes are 1 MiB long and start 2 MiB apart. No two touch, so they cannot be joined, and
  // the limit on ranges per batch is what splits them.
  for (int i = 0; i < 1500; ++i) h.work.push_back({{static_cast<std::int64_t>(i) * 2 * MiB, MiB}, true});
  plans.push_back(std::move(h));
  plans.push_back({VMDiskID("C"), false, {}, idle});
  // The plans move into the client, but the readers are shared, so the test can still look at
  // their close counts after the client has let go of them.
  auto client = newSenderClient(common::slog::Default(), "tr_000000000001", std::move(plans));

  // The batches in the order the client must give them. For A, 10000 = 4096 + 4096 + 1808. For B,
  // the second batch starts at hole number 1024, whose offset is 1024 * 2 MiB. Holes carry no
  // data, so their byte count stays 0.
  struct Want {
    std::string disk;
    size_t ranges;
    std::int64_t bytes, firstOffset;
    bool eof;
  } wants[] = {
      {"A", 1, 4096, 100, false},        // a long data range split at the chunk size
      {"A", 1, 4096, 100 + 4096, false},  // going on where the last piece ended
      {"A", 1, 1808, 100 + 8192, false},
      {"B", 1024, 0, 0, false},  // 1500 holes: 1024, then 476
      {"B", 476, 0, 1024 * 2 * MiB, false},
      {"C", 0, 0, 0, true},  // a disk without work: one empty batch, with the end of input
  };
  // Each Read moves the client on, so the rows depend on one another: a wrong split early in the
  // table makes the later rows fail as well.
  for (const auto& w : wants) {
    SCOPED_TRACE(w.disk + " at " + std::to_string(w.firstOffset));
    auto r = client->Read(sync::Context::Background(), 4096);
    ASSERT_TRUE(r.batch);
    EXPECT_EQ(r.batch->DiskID, w.disk);
    EXPECT_EQ(r.batch->Differential, w.disk == "B");
    ASSERT_EQ(r.batch->Ranges.size(), w.ranges);
    EXPECT_EQ(r.bytes, w.bytes);
    // The batch of a disk without work has no first range to look at.
    if (w.ranges) {
      EXPECT_EQ(r.batch->Ranges[0].Offset, w.firstOffset);
    }
    if (w.disk == "A") {
      std::string want(static_cast<size_t>(w.bytes), '\0');
      for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>((w.firstOffset + i) * 7 % 251);
      EXPECT_EQ(r.batch->Ranges[0].Bytes, want);
    }
    // The end of input comes together with the last batch, not in a separate read, so a caller
    // must handle the batch before it acts on the error.
    EXPECT_EQ(r.err && errs::Is(r.err, errs::EndOfFile()), w.eof);
  }
  // Reading past the end stays harmless: no batch, and the same end-of-file error again.
  auto after = client->Read(sync::Context::Background(), 4096);
  EXPECT_FALSE(after.batch);
  EXPECT_TRUE(after.err && errs::Is(after.err, errs::EndOfFile()));

  // Cleanup may be called twice. The second call must succeed without closing anything again,
  // which the sum shows: three readers, three closes.
  EXPECT_TRUE(client->Cleanup(sync::Context::Background()));
  EXPECT_TRUE(client->Cleanup(sync::Context::Background()));
  EXPECT_EQ(big->closed + holes->closed + idle->closed, 3);
}

// Opens the disks it is given; the n-th open fails.
class scriptedOpener final : public DiskOpener {
 public:
  errs::Result<std::shared_ptr<DiskReader>> Open(const sync::Context&, const VMSnapshotID&,
                                                 const VMDiskID& id) override {
    // Recorded before the failure check, so the ID whose open fails is in the order list but has
    // no reader in the opened list.
    order.push_back(id.Str());
    if (order.size() == failAt) return std::unexpected(errs::New("disk not found in snapshot"));
    auto r = std::make_shared<patternReader>();
    opened.push_back(r);
    return std::shared_ptr<DiskReader>(r);
  }
  // Counted from 1. The list already holds an entry when the comparison is made, so the default 0
  // never matches and no open fails.
  size_t failAt = 0;
  std::vector<std::string> order;
  std::vector<std::shared_ptr<patternReader>> opened;
};

TEST(Start, AFailedOpenClosesTheDisksOpenedBefore) {
  auto opener = std::make_shared<scriptedOpener>();
  opener->failAt = 3;
  auto transfers = transfer::NewService(common::task::NewService({}));
  TransferSender sender(common::slog::Default(), opener, transfers.get());
  // Filled out of order on purpose. The map sorts by ID, so the opens go A, B, C; the third one
  // fails and D is not tried.
  std::map<VMDiskID, DiskRequest> disks{
      {VMDiskID("C"), {}}, {VMDiskID("A"), {}}, {VMDiskID("D"), {}}, {VMDiskID("B"), {}}};
  // No connection is passed, since the start must fail while the disks are being opened, before
  // there is anything to send.
  auto r = sender.Start(sync::Context::Background(), "tr_000000000001", common::id::AgentID("a_000000000001"),
                        common::id::SnapshotID("s_000000000001"), VMSnapshotID("Microsoft:X"), disks, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error()->Text().find("opening snapshot disk for transfer"), std::string::npos);
  EXPECT_EQ(opener->order, (std::vector<std::string>{"A", "B", "C"}));
  // A and B were opened and must each be closed exactly once by the failed start; C never gave a
  // reader to close.
  ASSERT_EQ(opener->opened.size(), 2u);
  for (const auto& d : opener->opened) EXPECT_EQ(d->closed, 1);
}

// Keeps the agentless sender's records, each as a map of key to text
// (the message under "msg").
class senderLogCapture final : public common::slog::Handler {
 public:
  // Accepts every level, so that the debug records of the sender are captured along with its
  // warnings.
  bool Enabled(const sync::Context&, common::slog::Level) const override { return true; }
  errs::Status Handle(const sync::Context&, common::slog::Record r) const override {
    std::map<std::string, std::string> line{{"msg", r.message}};
    for (const auto& a : r.attrs) line[a.key] = a.value.Text();
    std::lock_guard lock(mu_);
    // Looking up the tag this way adds an empty one to a record that has none, which then fails
    // the comparison and is dropped.
    if (line["tag"] == "agentless_sender") lines_.push_back(std::move(line));
    return {};
  }
  common::slog::HandlerPtr WithAttrs(std::vector<common::slog::Attr>) const override { return nullptr; }
  common::slog::HandlerPtr WithGroup(std::string_view) const override { return nullptr; }
  // Returns a copy made under the lock, so a test can walk the lines while a transfer is still
  // logging.
  std::vector<std::map<std::string, std::string>> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Mutable, because the handler interface makes Handle const although this one stores what it is
  // given.
  mutable std::mutex mu_;
  mutable std::vector<std::map<std::string, std::string>> lines_;
};

// ---------------------------------------------------------------------------
// A Hyper-V host of the simulated machine: a machine "web" with two VHDX
// disks, partly written, with unwritten stretches between.

constexpr const char* kVM = "5A5A0000-0000-4000-8000-0000000000A1";
// The leading letters fix the sort order: A comes before B, and before the CCCCCCCC ID that a
// later test uses for a disk the snapshot lacks. That test needs a good disk to be opened ahead of
// the missing one.
constexpr const char* kDiskA = "AAAAAAAA-0000-4000-8000-0000000000A1";
constexpr const char* kDiskB = "BBBBBBBB-0000-4000-8000-0000000000B2";

// The device's end: one image file per disk, holes punched.
class imagesReceiver final : public transfer::ReceiverClient {
 public:
  // Each file must exist at its full size before a transfer starts: Write opens without creating,
  // and an ID that is not in the map makes at() throw.
  std::map<std::string, std::string> files;  // disk ID -> path
  std::map<std::string, std::int64_t> sizes;
  pb::AgentlessTransferResponse answer;
  // Sums only data bytes, over all transfers of this receiver, so a test that reuses the receiver
  // resets it first. It is atomic because batches may be written from other threads than the
  // test's.
  std::atomic<std::int64_t> dataBytes{0};

  errs::Status Cleanup(const sync::Context&) override { return {}; }
  errs::Status Finalize(const sync::Context&) override { return {}; }
  errs::Status Prepare(const sync::Context&, const common::id::AgentID&, const common::id::SnapshotID&) override {
    return {};
  }
  errs::Status ReadRange(const sync::Context&, const std::string& disk, const std::string&, const transfer::DataType&,
                         std::int64_t offset, std::span<std::byte> buf) override {
    // A failed open is not checked here: pread on the bad descriptor returns -1, which the length
    // comparison below turns into an error.
    int fd = ::open(files.at(disk).c_str(), O_RDONLY);
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    ::close(fd);
    // pread returns less than asked at the end of the file, so a range that reaches past the
    // device's image is an error and not a partial success.
    if (n != static_cast<ssize_t>(buf.size())) return std::unexpected(errs::Plain("short read"));
    return {};
  }
  errs::Status StatusUpdate(const sync::Context&, const transfer::ReceiverStatusInfo&) override { return {}; }
  errs::Result<std::int64_t> TargetSize(const sync::Context&, const std::string& disk, const std::string&,
                                        const transfer::DataType&) override {
    auto it = sizes.find(disk);
    if (it == sizes.end()) return std::unexpected(errs::Plain("unknown disk " + disk));
    return it->second;
  }
  common::task::Type TaskType() override { return "general"; }
  // Keeps the sender's answer, with the backup type of each disk and the total byte count, for the
  // test to check. Without parameters the previous answer stays.
  errs::Status TransferDetails(const sync::Context&, const google::protobuf::Any* params) override {
    if (params) params->UnpackTo(&answer);
    return {};
  }
  // Opens its own descriptor per call and writes at explicit offsets, so batches need no shared
  // file position and may arrive in any order.
  errs::Result<std::int64_t> Write(const sync::Context&, const transfer::TransferData& data) override {
    int fd = ::open(files.at(data.DiskID).c_str(), O_RDWR);
    std::int64_t n = 0;
    for (const auto& r : data.Ranges) {
      // Punching frees the range and makes it read as zeros. Linux accepts this mode only together
      // with the keep-size flag, which also means that a hole at the end does not change the
      // file's length.
      if (r.IsHole()) {
        ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, r.Offset, r.Length);
        continue;
      }
      if (::pwrite(fd, r.Bytes.data(), r.Bytes.size(), r.Offset) != static_cast<ssize_t>(r.Bytes.size())) {
        ::close(fd);
        return std::unexpected(errs::Errno(errno, "write"));
      }
      // Holes skip this line, so the result counts data alone and can be compared with the total
      // that the sender announced.
      n += static_cast<std::int64_t>(r.Bytes.size());
    }
    ::close(fd);
    // Added once the whole batch is written; a batch that fails midway returns earlier and adds
    // nothing.
    dataBytes += n;
    return n;
  }
};

class AgentlessHost : public sk::testing::MachineFixture {
 protected:
  // Builds the host from the bottom up: image files, Hyper-V role, disk declarations, and then the
  // machine that refers to them by path. The services and the connection come after, since they
  // work on that host.
  void SetUp() override {
    MachineFixture::SetUp();
    std::filesystem::create_directories(m_->File("drives/C/VMs"));
    // These sizes are repeated in the disk declarations below and in the receiver's sizes in the
    // tests, so change them together. The 1 MiB block size is what lets a test count each mapped
    // block as 1 MiB.
    for (auto [name, size] : {std::pair{"a", "8M"}, std::pair{"b", "12M"}}) {
      ASSERT_EQ(sk::testing::run(fmt::format("qemu-img create -q -f vhdx -o block_size=1M {} {}", host(name), size)).second,
                0);
    }
    ASSERT_TRUE(winsim::InstallHyperVRole(*m_));
    ASSERT_TRUE(winsim::DeclareDisks(*m_, {{"C:\\VMs\\a.vhdx", kDiskA, 8 * MiB, 512, 4096, "", 3},
                                           {"C:\\VMs\\b.vhdx", kDiskB, 12 * MiB, 512, 4096, "", 3}}));
    ASSERT_TRUE(winsim::AddVM(*m_, {.id = kVM, .name = "web", .enabledState = 2,
                                    .disks = {"C:\\VMs\\a.vhdx", "C:\\VMs\\b.vhdx"}}));
    // The writes touch blocks 1, 4 and 5 of disk a and blocks 0 and 9 of disk b. The one at 5 MiB
    // - 100 puts 100 bytes into block 4 and 200 into block 5. The other blocks stay unwritten and
    // give the transfers something to leave out.
    write("a", MiB + 10, std::string(5000, 'a'));
    write("a", 5 * MiB - 100, std::string(300, 'b'));  // across a block boundary
    write("b", 0, std::string(4096, 'c'));
    write("b", 9 * MiB, std::string(MiB, 'd'));
    serve();
    // A fixed start makes creation times and snapshot ages the same on each run. It is set before
    // the Hyper-V service is made, which shares this clock with the simulated objects.
    clock_.Set(errs::TimePoint(std::chrono::seconds(1'800'000'000)));
    auto hv = hyperv::NewService(common::slog::Default(), {hyperv::SimulatedObjectFactory(m_, clock_), &clock_});
    ASSERT_TRUE(hv);
    hv_ = *hv;

    common::api::testing::PairOptions po;
    po.streams = {common::api::NewDialOptionStream(common::api::PurposeBackupData, 1)};
    // The agent is the client end and handles the sender's messages; the device is the server end
    // and handles the receiver's. Both handlers capture the fixture, so the pair has to be gone
    // before the fixture's members are.
    po.client_routes = [this](common::api::Router& r) {
      transfer::RouterHandlers h(r);
      agentTransfers_->AddMessageHandlersForSender(h, nullptr);
    };
    po.server_routes = [this](common::api::Router& r) {
      transfer::RouterHandlers h(r);
      deviceTransfers_->AddMessageHandlersForReceiver(h, nullptr);
    };
    auto p = common::api::testing::NewPair(std::move(po));
    ASSERT_TRUE(p);
    pair_ = std::move(*p);
    ServiceOptions opts;
    opts.clock = &clock_;
    opts.opener = NewHypervDiskOpener(hv_, common::disk::device::NewOnMachine(m_), hyperv::NewSimulatedVirtDisk(m_));
    // The service gets a plain pointer to the agent's transfers, so the fixture has to keep those
    // alive for as long as the service exists.
    svc_ = NewService(common::slog::NewWithLogger(logs_), hv_, agentTransfers_.get(), opts);
  }
  // Stops the tasks first, so that no transfer is still using the connection when it is shut down,
  // and closes the service before the simulated host stops serving. Failed stops are only noted,
  // so the rest of the teardown still runs.
  void TearDown() override {
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 20s);
    EXPECT_TRUE(agentTasks_->Stop(ctx));
    EXPECT_TRUE(deviceTasks_->Stop(ctx));
    cancel();
    // The pair and the service may be missing here, because a failed assertion in SetUp leaves it
    // early while TearDown still runs.
    if (pair_) pair_->Shutdown();
    pair_.reset();
    if (svc_) (void)svc_->Close();
    stopServing();
    MachineFixture::TearDown();
  }

  // The host's path of the file that the simulated machine knows as C:\VMs\<name>.vhdx.
  std::string host(const std::string& name) { return m_->File("drives/C/VMs/" + name + ".vhdx"); }
  void write(const std::string& disk, std::uint64_t offset, const std::string& bytes) {
    ASSERT_TRUE(winsim::WriteVirtualDisk(
        host(disk), offset, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  }
  // The host path of each disk file of the snapshot, by disk ID.
  std::map<std::string, std::string> snapshotFiles(const VMSnapshotID& id) {
    // The listing has to run inside the Hyper-V service, which hands the function its services
    // object; submit waits for the result.
    auto disks = hv_->submit<std::vector<hyperv::VMDisk>>(
        sync::Context::Background(), [id](hyperv::services& s) { return hyperv::listSnapshotDisks(s, id); });
    std::map<std::string, std::string> out;
    if (!disks) ADD_FAILURE() << disks.error()->Text();
    // After a failed listing the loop runs over an empty list, so the caller gets an empty map
    // along with the recorded failure.
    for (const auto& d : disks ? *disks : std::vector<hyperv::VMDisk>{}) out[d.DiskID.Str()] = *m_->MapPath(d.Path);
    return out;
  }
  // Flattens the image to what the guest would read, with unwritten blocks as zeros, so it can be
  // compared byte for byte with a device file. The temporary file has one fixed name, so calls
  // must not overlap.
  std::string rawOf(const std::string& vhdx) {
    std::string raw = m_->File("raw.img");
    EXPECT_EQ(sk::testing::run("qemu-img convert -O raw " + vhdx + " " + raw).second, 0);
    auto bytes = slurp(raw);
    ::unlink(raw.c_str());
    return bytes;
  }

  // One transfer opened by the device; waits for its end and for the
  // disks to be detached again.
  void runTransfer(imagesReceiver& rx, const pb::AgentlessTransferRequest& req, bool wantSuccess = true) {
    // Static, so that numbering goes on across all tests in the process and no transfer ID is used
    // twice; the first is tr_000000000001.
    static std::atomic<int> n{1};
    std::string tid = fmt::format("tr_{:012d}", n++);
    transferIDs_.push_back(tid);
    auto params = std::make_shared<google::protobuf::Any>();
    params->PackFrom(req);
    // A shared pointer that owns nothing: it points at the caller's receiver but will never delete
    // it. The caller's object must therefore outlive the transfer.
    auto client = std::shared_ptr<imagesReceiver>(std::shared_ptr<void>(), &rx);
    // The configuration below carries only the transfer ID, so the client is registered under that
    // ID before the receiver is made.
    ASSERT_TRUE(deviceTransfers_->SetReceiverClient(tid, client));
    transfer::ReceiverConfig cfg;
    cfg.TransferID = tid;
    cfg.TransferType = transfer::TransferTypeAgentlessBackup;
    cfg.AgentID = common::id::AgentID("a_000000000001");
    cfg.SnapshotID = common::id::SnapshotID("s_000000000001");
    // The device starts the transfer, and the parameters set below carry its request to the agent.
    cfg.Initiator = true;
    cfg.Params = params;
    cfg.Sender = pair_->server;
    // Up to 8 batches may be under way and finish out of order, which the receiver's positional
    // writes allow for.
    cfg.AllowReordering = true;
    cfg.MaxInFlight = 8;
    auto r = deviceTransfers_->NewReceiver(cfg);
    ASSERT_TRUE(r) << r.error()->Text();
    sync::Event done;
    ASSERT_TRUE((*r)->Receive([&] { done.Fire(); }, false));
    ASSERT_TRUE(done.WaitFor(60s));
    EXPECT_EQ((*r)->Error() == nullptr, wantSuccess) << ((*r)->Error() ? (*r)->Error()->Text() : "");
    // The agent may detach its disks a little after the device has seen the end, so this polls
    // instead of checking once.
    EXPECT_TRUE(eventually([&] { return sk::Storage(m_).Load()->disks.empty(); }));
  }

  // The Hyper-V service and the agentless service hold pointers to this clock. It is declared
  // before them so that it is destroyed after them.
  common::util::ManualClock clock_;
  std::shared_ptr<hyperv::Service> hv_;
  // The task services must stay above the transfer services: members are initialized in the order
  // they are declared, and the transfers take the task services as arguments.
  common::task::ServicePtr agentTasks_ =
      common::task::NewService({common::task::NewQueue(std::string(senderTaskType), 2, 16)});
  common::task::ServicePtr deviceTasks_ = common::task::NewService({});
  transfer::ServicePtr agentTransfers_ = transfer::NewService(agentTasks_);
  transfer::ServicePtr deviceTransfers_ = transfer::NewService(deviceTasks_);
  std::unique_ptr<common::api::testing::Pair> pair_;
  std::shared_ptr<senderLogCapture> logs_ = std::make_shared<senderLogCapture>();
  std::vector<std::string> transferIDs_;  // of runTransfer, in order
  std::shared_ptr<Service> svc_;
  const sync::Context bg_ = sync::Context::Background();
};

// The three backups write into the same device files, so each one builds on the state the last one
// left. A wrong byte in an early backup can surface in the comparison of a later one.
TEST_F(AgentlessHost, FullThenIncrementalThenDifferential) {
  // First backup: no base IDs.
  auto snap = svc_->CreateSnapshot(bg_, VMID(kVM), SnapshotConsistency("crash"));
  ASSERT_TRUE(snap) << snap.error()->Text();
  ASSERT_EQ(snap->Disks.size(), 2u);
  auto files = snapshotFiles(snap->ID);
  ASSERT_EQ(files.size(), 2u);
  std::int64_t mapped = 0;
  for (const auto& [id, path] : files) {
    auto img = winsim::VhdxImage::Open(path);
    ASSERT_TRUE(img);
    // An offset of 0 marks a block with no place in the file. Each mapped block counts in full,
    // even if only a few of its bytes were written, because a full backup sends whole mapped
    // blocks.
    for (std::uint64_t b = 0; b < img->BlockCount(); ++b) mapped += img->BlockOffset(b) ? MiB : 0;
  }
  imagesReceiver rx;
  for (const auto& [id, size] : {std::pair{kDiskA, 8 * MiB}, std::pair{kDiskB, 12 * MiB}}) {
    rx.files[id] = m_->File(std::string("device-") + id);
    rx.sizes[id] = size;
    std::ofstream(rx.files[id]).close();
    // Growing an empty file gives a sparse one that reads as zeros, so the blocks the transfer
    // leaves out already match.
    std::filesystem::resize_file(rx.files[id], size);
  }
  pb::AgentlessTransferRequest req;
  // The two entries added below keep their defaults. An entry without a base ID asks for a full
  // backup of that disk.
  req.set_snapshot_id(snap->ID.Str());
  (*req.mutable_disks())[kDiskA];
  (*req.mutable_disks())[kDiskB];
  runTransfer(rx, req);
  EXPECT_EQ(rx.answer.backup_types().at(kDiskA), "full");
  EXPECT_EQ(rx.answer.backup_types().at(kDiskB), "full");
  EXPECT_EQ(rx.answer.total_bytes(), mapped);
  EXPECT_EQ(rx.dataBytes, mapped);
  // Compared inside EXPECT_TRUE so that a mismatch prints the disk's ID and not megabytes of
  // content.
  for (const auto& [id, path] : files) EXPECT_TRUE(slurp(rx.files[id]) == rawOf(path)) << id;
  // Sealing turns the snapshot into a reference point and returns one change-tracking ID per disk,
  // the base for the next backup. The empty map says that there is no earlier baseline to replace.
  auto ids = svc_->SealSnapshot(bg_, snap->ID, {});
  ASSERT_TRUE(ids) << ids.error()->Text();
  ASSERT_EQ(ids->size(), 2u);
  for (const auto& [disk, id] : *ids) EXPECT_TRUE(id.Str().starts_with("rctid:")) << disk.Str();

  // Second backup: changes to both disks, then the base IDs.
  write("a", 3 * MiB, std::string(700, 'e'));
  write("a", MiB + 20, std::string(10, 'f'));
  write("b", 6 * MiB + 1, std::string(2 * MiB, 'g'));
  auto snap2 = svc_->CreateSnapshot(bg_, VMID(kVM), SnapshotConsistency("crash"));
  ASSERT_TRUE(snap2) << snap2.error()->Text();
  auto listed = svc_->ListSnapshots(bg_, VMID(kVM));
  ASSERT_TRUE(listed);
  // Only the second snapshot is left, since sealing the first one used it up.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, snap2->ID);
  auto files2 = snapshotFiles(snap2->ID);
  std::int64_t changed = 0;
  for (const auto& [id, path] : files2) {
    auto j = winsim::LoadJournal(path);
    // Two checks in one: the journal could be read, and the file has one at all.
    ASSERT_TRUE(j && *j);
    // Computes the expected ranges straight from the disk's journal, so the transfer is checked
    // against a source other than the service under test.
    auto since = (*j)->Since(ids->at(VMDiskID(id)).Str(), 512);
    ASSERT_TRUE(since);
    for (auto [o, l] : *since) changed += static_cast<std::int64_t>(l);
  }
  // The 700 bytes at 3 MiB take two sectors (1024), and the 10 bytes at 1 MiB + 20 take one (512).
  // The 2 MiB that start one byte into a sector spill into one more (2 MiB + 512).
  EXPECT_EQ(changed, 1024 + 512 + 2 * MiB + 512);  // whole sectors
  req.set_snapshot_id(snap2->ID.Str());
  for (const auto& [disk, id] : *ids) (*req.mutable_disks())[disk.Str()].set_base_cbt_id(id.Str());
  // The receiver is used again and its count runs on, so without the reset the first backup's
  // bytes would be counted too.
  rx.dataBytes = 0;
  runTransfer(rx, req);
  EXPECT_EQ(rx.answer.backup_types().at(kDiskA), "incremental");
  EXPECT_EQ(rx.answer.backup_types().at(kDiskB), "incremental");
  EXPECT_EQ(rx.answer.total_bytes(), changed);
  EXPECT_EQ(rx.dataBytes, changed);
  // Only the changed sectors were sent, yet the device's files must now equal the second snapshot
  // in full.
  for (const auto& [id, path] : files2) EXPECT_TRUE(slurp(rx.files[id]) == rawOf(path)) << id;
  // Passing the earlier IDs names the baseline that this seal replaces.
  auto ids2 = svc_->SealSnapshot(bg_, snap2->ID, *ids);
  ASSERT_TRUE(ids2) << ids2.error()->Text();
  auto rps = hv_->submit<std::vector<hyperv::ReferencePoint>>(
      bg_, [](hyperv::services& s) { return hyperv::listReferencePoints(s, VMID(kVM)); });
  ASSERT_TRUE(rps);
  ASSERT_EQ(rps->size(), 1u);  // the first reference point is destroyed
  EXPECT_EQ((*rps)[0].ID, snap2->ID.Str());

  // Third: a copy on the device with an unknown base, and a disk without either.
  auto snap3 = svc_->CreateSnapshot(bg_, VMID(kVM), SnapshotConsistency("crash"));
  ASSERT_TRUE(snap3);
  req.set_snapshot_id(snap3->ID.Str());
  (*req.mutable_disks())[kDiskA].set_base_cbt_id("rctid:unknown");
  (*req.mutable_disks())[kDiskA].set_box_has_copy(true);
  (*req.mutable_disks())[kDiskB].set_base_cbt_id("");
  runTransfer(rx, req);
  // A base that cannot be found falls back according to what the device holds: with a copy there
  // the backup is differential. Disk b has an empty base and no copy announced, so it is backed up
  // in full.
  EXPECT_EQ(rx.answer.backup_types().at(kDiskA), "differential");
  EXPECT_EQ(rx.answer.backup_types().at(kDiskB), "full");
  for (const auto& [id, path] : snapshotFiles(snap3->ID)) EXPECT_TRUE(slurp(rx.files[id]) == rawOf(path)) << id;
  EXPECT_TRUE(svc_->ReleaseSnapshot(bg_, snap3->ID));
  // Creating, sealing and releasing snapshots reshapes the disks' files on the host, so their
  // structure is checked once all of it is done.
  for (const char* d : {"a", "b"}) EXPECT_EQ(sk::testing::run("qemu-img check -q " + host(d)).second, 0) << d;

  // The sender's log: every line of a transfer names it (the status records
  // come without the ID; the third's fallback warning is written while
  // planning). A status is logged when it differs from the one before: once
  // for "transferring" although the byte counts were reported again and
  // again under it, and again for one the sender returns to ("waiting"
  // after "finalizing").
  ASSERT_EQ(transferIDs_.size(), 3u);
  // The last status may come after the device saw the end.
  EXPECT_TRUE(eventually([&] {
    size_t n = 0;
    for (const auto& l : logs_->Lines()) n += l.count("sender_status") && l.at("sender_status") == "succeeded";
    return n == transferIDs_.size();
  }));
  std::map<std::string, std::vector<std::string>> statuses;
  std::map<std::string, int> fallbacks;
  for (const auto& l : logs_->Lines()) {
    SCOPED_TRACE(l.at("msg"));
    // Asserted before the lookup below, which would throw on a line without the key.
    ASSERT_TRUE(l.count("transfer_id"));
    const std::string& tid = l.at("transfer_id");
    EXPECT_NE(std::find(transferIDs_.begin(), transferIDs_.end(), tid), transferIDs_.end()) << "transfer_id=" << tid;
    if (l.at("msg") == "Agentless sender status") statuses[tid].push_back(l.at("sender_status"));
    if (l.at("msg").starts_with("Agentless change-tracking baseline unusable")) ++fallbacks[tid];
  }
  // Compares the whole map, so a fallback warning from either of the first two transfers fails the
  // test as well.
  EXPECT_EQ(fallbacks, (std::map<std::string, int>{{transferIDs_[2], 1}}));
  for (const auto& tid : transferIDs_) {
    const auto& seen = statuses[tid];
    SCOPED_TRACE(tid + ": " + fmt::format("{}", fmt::join(seen, ",")));
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "transferring"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "waiting"), 2);
    // The guard is needed because the checks above do not stop the test, and back() on an empty
    // list is undefined.
    EXPECT_EQ(seen.empty() ? "" : seen.back(), "succeeded");
  }
}

TEST_F(AgentlessHost, RequestsNamingNothingOrWhatTheSnapshotLacks) {
  imagesReceiver rx;
  // No parameters' disks: no types and a total of 0, and the data ends at once.
  pb::AgentlessTransferRequest none;
  // This request has no snapshot ID either, and the transfer must still end in success.
  runTransfer(rx, none);
  EXPECT_TRUE(rx.answer.backup_types().empty());
  EXPECT_EQ(rx.answer.total_bytes(), 0);

  auto snap = svc_->CreateSnapshot(bg_, VMID(kVM), SnapshotConsistency("crash"));
  ASSERT_TRUE(snap);
  // A disk the snapshot lacks, after one it has: nothing stays attached;
  // a snapshot ID with quotes and backslashes finds nothing.
  for (std::string id : {snap->ID.Str(), std::string("Microsoft:\"x\\'")}) {
    SCOPED_TRACE(id);
    auto disks = std::map<VMDiskID, DiskRequest>{{VMDiskID(kDiskA), {}}, {VMDiskID("CCCCCCCC-0000-4000-8000-000000000000"), {}}};
    TransferSender sender(common::slog::Default(),
                          NewHypervDiskOpener(hv_, common::disk::device::NewOnMachine(m_), hyperv::NewSimulatedVirtDisk(m_)),
                          agentTransfers_.get());
    auto r = sender.Start(bg_, "tr_000000000099", common::id::AgentID("a_000000000001"),
                          common::id::SnapshotID("s_000000000001"), VMSnapshotID(id), disks, pair_->client);
    ASSERT_FALSE(r);
    // Checked at once, without polling: a start that fails has to detach what it opened before it
    // returns.
    EXPECT_TRUE(sk::Storage(m_).Load()->disks.empty());
    // The register of attached disks has to be emptied along with the machine's storage, or the
    // inventory would go on hiding disk numbers that are free again.
    EXPECT_TRUE(diskattachments::DiskNumbers().empty());
  }
}

TEST_F(AgentlessHost, SnapshotConsistencyPolicies) {
  constexpr const char* failAll = R"({"op":"CreateSnapshot","object":"Msvm_VirtualSystemSnapshotService","return":32775})";
  // Fails the first matching call only, so the fallback policy's second attempt goes through; the
  // fault above fails each attempt.
  constexpr const char* failFirst =
      R"({"op":"CreateSnapshot","object":"Msvm_VirtualSystemSnapshotService","call":1,"return":32775})";
  struct Case {
    const char* name;
    const char* policy;
    const char* fault;
    std::string want;  // the achieved consistency; "" for a failure
    std::string wantError;
    // Tells whether the earlier snapshot was pruned. When creation fails after the prune, none is
    // left; when it succeeds, only the new one is; when the policy text is refused up front, the
    // earlier one is still there.
    size_t left;  // snapshots on the host afterwards
  } cases[] = {
      {"fallback ends at crash", "fallback", failFirst, "crash", "", 1},
      {"fallback failing twice names the policy", "fallback", failAll, "", "consistency=fallback", 0},
      {"application as asked", "application", nullptr, "application", "", 1},
      // Refused before any host work: the earlier snapshot is not pruned.
      {"an unknown text", "best", failAll, "", "invalid snapshot consistency", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tagged snapshot, which a creation's prune removes whatever its age.
    auto before = svc_->CreateSnapshot(bg_, VMID(kVM), SnapshotConsistency("crash"));
    ASSERT_TRUE(before);
    // Added only after the earlier snapshot exists; otherwise that creation would meet the fault
    // instead of the one under test.
    if (c.fault) {
      auto fault = winsim::FaultFromJSON(nlohmann::json::parse(c.fault));
      ASSERT_TRUE(fault) << fault.error()->Text();
      ASSERT_TRUE(m_->Faults().Add(*fault));
    }
    auto s = svc_->CreateSnapshot(bg_, VMID(kVM), SnapshotConsistency(c.policy));
    if (c.want.empty()) {
      ASSERT_FALSE(s);
      std::string text = s.error()->Text();
      // The policy is a field of the error and not part of its text, so the fields are appended
      // before the search.
      for (const auto& [k, v] : errs::Nearest(s.error())->Fields()) text += " " + k + "=" + v.Text();
      EXPECT_NE(text.find(c.wantError), std::string::npos) << text;
    } else {
      ASSERT_TRUE(s) << s.error()->Text();
      EXPECT_EQ(s->Consistency.String(), c.want);
    }
    // Without this, a fault that matches each call would also break the first creation of the next
    // row.
    ASSERT_TRUE(m_->Faults().Clear(""));
    auto listed = svc_->ListSnapshots(bg_, VMID(kVM));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), c.left);
    // Leaves the host without snapshots, so that the count in the next row starts from zero.
    for (const auto& l : *listed) ASSERT_TRUE(svc_->ReleaseSnapshot(bg_, l.ID));
  }
}

TEST_F(AgentlessHost, CleanupByAgeSealAndReleaseOfMissingSnapshots) {
  // A tagged snapshot made now, another tool's, and one with the prefix but no tag note.
  auto tagged = svc_->CreateSnapshot(bg_, VMID(kVM), SnapshotConsistency("crash"));
  ASSERT_TRUE(tagged);
  ASSERT_TRUE(winsim::AddSnapshot(*m_, {.vmID = kVM, .name = "nightly", .notes = std::vector<std::string>{},
                                        .created = clock_.Now() - 24h}));
  ASSERT_TRUE(winsim::AddSnapshot(*m_, {.vmID = kVM, .name = "kelvo-backup: web", .notes = std::vector<std::string>{"x"},
                                        .created = clock_.Now() - 24h}));
  // The limit is 30 minutes and includes the exact value: at 29 minutes all three stay, at 30 the
  // tagged one goes. The other two are a day old and stay in both rows, so age alone does not get
  // a snapshot removed.
  struct Case {
    std::chrono::minutes age;
    size_t left;
  } cases[] = {{29min, 3}, {30min, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    // Set from the creation time and not advanced, so the ages of the rows do not add up.
    clock_.Set(tagged->CreatedAt + c.age);
    auto failed = svc_->CleanupSnapshots(bg_, {});
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->empty());
    auto listed = svc_->ListSnapshots(bg_, VMID(kVM));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), c.left);
    // The level of a snapshot the agent did not make is not known: none is claimed.
    for (const auto& l : *listed) {
      if (l.ID != tagged->ID) {
        EXPECT_EQ(l.Consistency.String(), "");
      }
    }
  }
  auto sealed = svc_->SealSnapshot(bg_, tagged->ID, {});
  ASSERT_FALSE(sealed);
  // The clean-up has removed the snapshot, and the error code lets a caller tell that apart from
  // other failures.
  EXPECT_TRUE(errs::HasCode(sealed.error(), ErrCodeSnapshotInvalid)) << sealed.error()->Text();
  auto config = svc_->VMConfig(bg_, tagged->ID);
  ASSERT_FALSE(config);
  EXPECT_TRUE(errs::HasCode(config.error(), ErrCodeSnapshotInvalid));
  // Releasing a snapshot that is already gone succeeds, so a release can be repeated.
  EXPECT_TRUE(svc_->ReleaseSnapshot(bg_, tagged->ID));
}

TEST_F(AgentlessHost, ASealThatMissesADiskLeavesNoReferencePoint) {
  auto snap = svc_->CreateSnapshot(bg_, VMID(kVM), SnapshotConsistency("crash"));
  ASSERT_TRUE(snap);
  // The second disk's attachment no longer answers to its slot in the
  // reference point that the conversion makes.
  ASSERT_TRUE(winsim::cim::Repository(*m_, clock_).Update([&](nlohmann::json& state) -> errs::Status {
    for (auto& [name, ns] : state["namespaces"].items()) {
      for (auto& inst : ns["instances"]) {
        std::string id = inst["props"].value("InstanceID", "");
        // Picks the one storage setting that belongs to this snapshot and ends in the second
        // disk's slot. Other instances may lack an ID, for which the lookup above gives an empty
        // string.
        if (inst.value("class", "") == "Msvm_StorageAllocationSettingData" && id.starts_with(snap->ID.Str()) &&
            id.ends_with("Disk1\\D")) {
          inst["_source_instance"] = std::string("Microsoft:") + kVM + "\\Elsewhere";
        }
      }
    }
    return errs::Ok();
  }));
  auto sealed = svc_->SealSnapshot(bg_, snap->ID, {});
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error()->Text().find("reference point missing snapshot disk"), std::string::npos);
  auto rps = hv_->submit<std::vector<hyperv::ReferencePoint>>(
      bg_, [](hyperv::services& s) { return hyperv::listReferencePoints(s, VMID(kVM)); });
  ASSERT_TRUE(rps);
  // The missing disk is noticed only after the conversion has made its reference point, so the
  // failed seal has to destroy that again.
  EXPECT_TRUE(rps->empty());
}

// A snapshot request and a seal whose callers stop waiting while the host
// works (a job of 60 s) still make their snapshot and reference point; both
// go again at once, so the device's retry finds the snapshot gone, and the
// next backup's seal leaves exactly one reference point and no snapshot.
TEST_F(AgentlessHost, RequestsWhoseCallerGaveUpLeaveNothingBehind) {
  auto referencePoints = [&] {
    auto rps = hv_->submit<std::vector<hyperv::ReferencePoint>>(
        bg_, [](hyperv::services& s) { return hyperv::listReferencePoints(s, VMID(kVM)); });
    EXPECT_TRUE(rps);
    return rps ? *rps : std::vector<hyperv::ReferencePoint>{};
  };
  // The caller's context is cancelled once the host's job is under way;
  // then the job ends.
  auto giveUp = [&](const std::function<errs::Err(const sync::Context&)>& call) {
    // The order matters. The wait shows that the call has reached the host's job, the cancel and
    // the join show that it returns while the job still runs, and only then does the clock let the
    // job end. The thread's error is read after the join, so it needs no lock.
    auto [ctx, cancel] = sync::WithCancel(bg_);
    errs::Err err;
    std::thread t([&, ctx = ctx] { err = call(ctx); });
    EXPECT_TRUE(clock_.WaitForWaiters(1));
    cancel();
    t.join();
    clock_.Advance(60s);
    return err;
  };
  // Makes the next matching call start a job that takes 60 seconds of the manual clock, the same
  // amount by which giveUp advances it. The doubled braces are how fmt writes a single one.
  auto slow = [&](const char* method, const char* object = "Msvm_VirtualSystemSnapshotService") {
    auto fault = winsim::FaultFromJSON(nlohmann::json::parse(fmt::format(
        R"({{"op": "{}", "object": "{}", "call": 1, "job_state": 7, "job_seconds": 60}})", method, object)));
    ASSERT_TRUE(fault) << fault.error()->Text();
    ASSERT_TRUE(m_->Faults().Add(*fault));
  };

  slow("CreateSnapshot");
  errs::Err created = giveUp([&](const sync::Context& ctx) {
    auto r = svc_->CreateSnapshot(ctx, VMID(kVM), SnapshotConsistency("crash"));
    return r ? nullptr : r.error();
  });
  EXPECT_TRUE(errs::Is(created, sync::Canceled()));
  // Listed without polling: the abandoned snapshot must be gone by the time the next request is
  // answered.
  auto listed = svc_->ListSnapshots(bg_, VMID(kVM));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  auto referencePointIDs = [&] {
    std::vector<std::string> ids;
    for (const auto& rp : referencePoints()) ids.push_back(rp.ID);
    return ids;
  };

  // A first backup's seal, then a second whose caller gives up: while the
  // conversion works, or once it answered, while the first baseline is
  // pruned. The destroy under way when the caller left runs to its end,
  // and the seal's own reference point goes either way.
  struct {
    const char* name;
    const char* method;
    const char* object;
    bool baselineKept;
  } seals[] = {
      {"while converting", "ConvertToReferencePoint", "Msvm_VirtualSystemSnapshotService", true},
      {"while pruning", "DestroyReferencePoint", "Msvm_VirtualSystemReferencePointService", false},
  };
  for (const auto& c : seals) {
    SCOPED_TRACE(c.name);
    auto first = svc_->CreateSnapshot(bg_, VMID(kVM), SnapshotConsistency("crash"));
    ASSERT_TRUE(first);
    auto baseline = svc_->SealSnapshot(bg_, first->ID, {});
    ASSERT_TRUE(baseline);
    auto second = svc_->CreateSnapshot(bg_, VMID(kVM), SnapshotConsistency("crash"));
    ASSERT_TRUE(second);
    // Set only now, so that the slow call is the one in the seal under test and not one made while
    // sealing the first snapshot.
    slow(c.method, c.object);
    errs::Err sealed = giveUp([&](const sync::Context& ctx) {
      auto r = svc_->SealSnapshot(ctx, second->ID, *baseline);
      return r ? nullptr : r.error();
    });
    EXPECT_TRUE(errs::Is(sealed, sync::Canceled())) << (sealed ? sealed->Text() : "no error");
    auto retry = svc_->SealSnapshot(bg_, second->ID, *baseline);
    ASSERT_FALSE(retry);
    EXPECT_TRUE(errs::HasCode(retry.error(), ErrCodeSnapshotInvalid)) << retry.error()->Text();
    // Cancelled while converting, the seal had not yet touched the first baseline, so that one
    // remains. Cancelled while pruning, the destroy already under way still finishes, and nothing
    // is left.
    EXPECT_EQ(referencePointIDs(), c.baselineKept ? std::vector<std::string>{first->ID.Str()}
                                                  : std::vector<std::string>{});

    // The next backup goes on from the first baseline and supersedes it.
    auto third = svc_->CreateSnapshot(bg_, VMID(kVM), SnapshotConsistency("crash"));
    ASSERT_TRUE(third);
    // In the second row the baseline's reference point no longer exists, and the seal must accept
    // that instead of failing to prune it.
    ASSERT_TRUE(svc_->SealSnapshot(bg_, third->ID, *baseline));
    EXPECT_EQ(referencePointIDs(), std::vector<std::string>{third->ID.Str()});
    listed = svc_->ListSnapshots(bg_, VMID(kVM));
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    // Clears the reference points so that the next row's lists start out empty.
    for (const auto& rp : referencePoints()) {
      ASSERT_TRUE(hv_->submitVoid(bg_, [rp](hyperv::services& s) { return hyperv::destroyReferencePoint(s, rp); }));
    }
  }
}

// A cancelled start-up clean-up returns the cancellation before it touches
// the next machine: an old tagged snapshot stays.
TEST_F(AgentlessHost, CleanupWithACancelledContextStopsBeforeTheNextMachine) {
  auto tagged = svc_->CreateSnapshot(bg_, VMID(kVM), SnapshotConsistency("crash"));
  ASSERT_TRUE(tagged);
  // Well past the 30-minute limit, so only the cancelled context can explain why the snapshot
  // stays.
  clock_.Set(tagged->CreatedAt + 1h);
  auto [ctx, cancel] = sync::WithCancel(bg_);
  cancel();
  auto failed = svc_->CleanupSnapshots(ctx, {VMID(kVM), VMID("5A5A0000-0000-4000-8000-0000000000A2")});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errs::Is(failed.error(), sync::Canceled())) << failed.error()->Text();
  auto listed = svc_->ListSnapshots(bg_, VMID(kVM));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(AgentlessHost, AttachedDisksStayOutOfTheHostsInventory) {
  // Disk A gets a partition table, which the machine's discovery needs to
  // report a disk.
  std::string raw = m_->File("table.img");
  // Makes one partition from sector 2048 to 4095, which is 1 MiB, on an image of the same 8 MiB as
  // disk a; the backup table belongs at the very end, so the sizes have to agree.
  ASSERT_EQ(sk::testing::run("truncate -s 8M " + raw + " && sgdisk -n 1:2048:4095 " + raw).second, 0);
  std::string bytes = slurp(raw);
  // Copies only the table. The first 34 sectors hold the protective MBR, the GPT header and 32
  // sectors of entries; the last 33 hold the backup entries and header.
  write("a", 0, bytes.substr(0, 34 * 512));
  write("a", 8 * MiB - 33 * 512, bytes.substr(8 * MiB - 33 * 512));
  auto snap = svc_->CreateSnapshot(bg_, VMID(kVM), SnapshotConsistency("crash"));
  ASSERT_TRUE(snap);
  auto store = db::DB::New(m_->File("agent.db"), nullptr);
  ASSERT_TRUE(store) << store.error()->Text();
  auto discovery = std::make_shared<common::disk::Discovery>(common::disk::MachineOn(m_));
  // The inventory consults the process-wide register of attached disks, the same one that the
  // opener's disks are entered in, and that is how it knows which disks to leave out.
  idmaker::DiskIDMaker maker(**store, common::slog::Default(), discovery, &diskattachments::Default());
  auto opener = NewHypervDiskOpener(hv_, common::disk::device::NewOnMachine(m_), hyperv::NewSimulatedVirtDisk(m_));
  // Opened without a transfer, so the disk stays attached until the test closes the reader.
  auto reader = opener->Open(bg_, snap->ID, VMDiskID(kDiskA));
  ASSERT_TRUE(reader) << reader.error()->Text();
  auto seen = discovery->Disks();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size(), 1u);  // the machine has the attached disk...
  auto inventory = maker.AllHolisticVolumesPartitionsAndDisks();
  ASSERT_TRUE(inventory) << inventory.error()->Text();
  EXPECT_TRUE(inventory->Disks.empty());  // ...which the agent's inventory leaves out
  // Closing has to undo both steps, the attachment on the machine and the entry in the register.
  EXPECT_TRUE((*reader)->Close());
  EXPECT_TRUE(sk::Storage(m_).Load()->disks.empty());
  EXPECT_TRUE(diskattachments::DiskNumbers().empty());
}

}  // namespace
}  // namespace kelvo::agent::agentless
