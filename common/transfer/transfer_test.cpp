// Block transfers between two real connection ends: the sender's and the
// receiver's transfer service, each on one end of an RPC connection over a
// Unix socket (and once over TCP with mutual TLS), each with its own task
// service.
#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/api/testing/pair.h"
#include "common/transfer/service.h"
#include "common/transfer/testing/clients.h"
#include "common/util/clock.h"

namespace kelvo::common::transfer {
namespace {

using namespace std::chrono_literals;
namespace pb = commonpb::v1;
using testing::Image;
using testing::PatternSender;
using testing::SparseFileReceiver;
using testing::WatchingHandlers;

const id::AgentID kAgent("a_000000000001");
const id::SnapshotID kSnap("s_000000000001");
constexpr std::int64_t MiB = 1 << 20;

bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 30000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

std::string TempPath() {
  static std::atomic<int> n{0};
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/kelvo_transfer_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

std::string Text(const errs::Err& e) { return e ? e->Text() : ""; }

// The two ends. The sender's service sits on the client end, the receiver's
// on the server end; a raw end leaves its side's handlers to the test.
size_t GoThreads() {
  size_t n = 0;
  sync::VisitGoThreads([&](std::span<const sync::GoThread> t) { n = t.size(); });
  return n;
}

struct EndsOptions {
  api::testing::Transport transport = api::testing::Transport::kUnix;
  util::TimeProvider* clock = &util::SystemTime();
  bool rawSender = false, rawReceiver = false;
  std::function<void(api::Router&)> clientRoutes, serverRoutes;
};

struct Ends {
  using Options = EndsOptions;
  Ends() : Ends(Options{}) {}
  explicit Ends(Options o) : clock(*o.clock), baseline(GoThreads()) {
    senderSvc = NewService(senderTasks, clock);
    receiverSvc = NewService(receiverTasks, clock);
    api::testing::PairOptions po;
    po.transport = o.transport;
    po.streams = {api::NewDialOptionStream(api::PurposeBackupData, 1)};
    po.client_routes = [this, o](api::Router& r) {
      RouterHandlers h(r);
      senderWatch = std::make_unique<WatchingHandlers>(h);
      if (!o.rawSender) senderSvc->AddMessageHandlersForSender(*senderWatch, nullptr);
      if (o.clientRoutes) o.clientRoutes(r);
    };
    po.server_routes = [this, o](api::Router& r) {
      RouterHandlers h(r);
      receiverWatch = std::make_unique<WatchingHandlers>(h);
      if (!o.rawReceiver) receiverSvc->AddMessageHandlersForReceiver(*receiverWatch, nullptr);
      if (o.serverRoutes) o.serverRoutes(r);
    };
    auto p = api::testing::NewPair(std::move(po));
    if (!p) ADD_FAILURE() << Text(p.error());
    if (p) pair = std::move(*p);
  }
  ~Ends() {
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 20s);
    EXPECT_TRUE(senderTasks->Stop(ctx));
    EXPECT_TRUE(receiverTasks->Stop(ctx));
    cancel();
    if (pair) pair->Shutdown();
    pair.reset();
    // The transport's threads wind down after the shutdown; the next test
    // (or the process's end) should not meet them half way.
    EXPECT_TRUE(Eventually([&] { return GoThreads() <= baseline; }));
  }

  util::TimeProvider& clock;
  const size_t baseline;
  task::ServicePtr senderTasks = task::NewService({});
  task::ServicePtr receiverTasks = task::NewService({});
  ServicePtr senderSvc, receiverSvc;
  std::unique_ptr<WatchingHandlers> senderWatch, receiverWatch;
  std::unique_ptr<api::testing::Pair> pair;
};

std::shared_ptr<google::protobuf::Any> Params(const std::string& id) {
  auto any = std::make_shared<google::protobuf::Any>();
  pb::TransferCancelResponse m;
  m.set_transfer_id(id);
  any->PackFrom(m);
  return any;
}

// One transfer between the ends: the initiator's side builds its end at
// once, the other side's factory when the start request comes.
struct Transfer {
  std::string id = "tr_000000000001";
  bool senderInitiates = false;
  SenderConfig s;
  ReceiverConfig r;
  std::shared_ptr<PatternSender> src;
  std::shared_ptr<SparseFileReceiver> dst;
  SenderPtr sender;
  ReceiverPtr receiver;
  sync::Event senderDone, receiverDone;
  std::mutex mu;  // sender and receiver, for a test that looks before the end

  SenderPtr Sender() {
    std::lock_guard lock(mu);
    return sender;
  }
  ReceiverPtr Receiver() {
    std::lock_guard lock(mu);
    return receiver;
  }

  Transfer(const Image& img)
      : src(std::make_shared<PatternSender>(img)), dst(std::make_shared<SparseFileReceiver>(TempPath(), img.size)) {}

  void Start(Ends& e) {
    ASSERT_TRUE(dst->Ok());
    s.TransferPurpose = api::PurposeBackupData;
    auto makeSender = [this, &e](const std::string& tid, const std::shared_ptr<api::Conn>& conn,
                                 bool initiator) -> errs::Status {
      (void)e.senderSvc->SetSenderClient(tid, src);
      auto cfg = s;
      cfg.TransferID = tid;
      cfg.TransferType = senderInitiates ? TransferTypeBackup : TransferTypeAgentlessBackup;
      cfg.AgentID = kAgent;
      cfg.SnapshotID = kSnap;
      cfg.Initiator = initiator;
      cfg.Params = Params("from-sender");
      cfg.Receiver = conn;
      auto made = e.senderSvc->NewSender(cfg);
      if (!made) return std::unexpected(made.error());
      {
        std::lock_guard lock(mu);
        sender = *made;
      }
      return (*made)->Send(
          sync::Context::Background(), [this] { senderDone.Fire(); }, false);
    };
    auto makeReceiver = [this, &e](const std::string& tid, const std::shared_ptr<api::Conn>& conn,
                                   bool initiator) -> errs::Status {
      (void)e.receiverSvc->SetReceiverClient(tid, dst);
      auto cfg = r;
      cfg.TransferID = tid;
      cfg.TransferType = senderInitiates ? TransferTypeBackup : TransferTypeAgentlessBackup;
      cfg.AgentID = kAgent;
      cfg.SnapshotID = kSnap;
      cfg.Initiator = initiator;
      cfg.Params = Params("from-receiver");
      cfg.Sender = conn;
      auto made = e.receiverSvc->NewReceiver(cfg);
      if (!made) return std::unexpected(made.error());
      {
        std::lock_guard lock(mu);
        receiver = *made;
      }
      return (*made)->Receive([this] { receiverDone.Fire(); }, false);
    };
    if (senderInitiates) {
      e.receiverSvc->RegisterReceiverClientFactory(
          TransferTypeBackup,
          [makeReceiver](
              const std::string& tid, errs::Duration, const id::AgentID&, const id::SnapshotID&,
              const google::protobuf::Any*,
              const std::shared_ptr<api::Conn>& conn) -> errs::Result<std::shared_ptr<google::protobuf::Any>> {
            if (auto st = makeReceiver(tid, conn, false); !st) return std::unexpected(st.error());
            return Params("receiver-answer");
          });
      ASSERT_TRUE(makeSender(id, e.pair->client, true));
    } else {
      e.senderSvc->RegisterSenderClientFactory(
          TransferTypeAgentlessBackup,
          [makeSender](const std::string& tid, const id::AgentID&, const id::SnapshotID&, const google::protobuf::Any*,
                       const std::shared_ptr<api::Conn>& conn) -> errs::Result<std::shared_ptr<google::protobuf::Any>> {
            if (auto st = makeSender(tid, conn, false); !st) return std::unexpected(st.error());
            return Params("sender-answer");
          });
      ASSERT_TRUE(makeReceiver(id, e.pair->server, true));
    }
  }

  bool Wait() { return senderDone.WaitFor(60s) && receiverDone.WaitFor(60s); }
};

void ExpectByteExact(const Image& img, Transfer& t) {
  EXPECT_EQ(t.dst->Hash(), img.Hash());
  // Holes were never written: the file holds no more than the data ranges.
  EXPECT_LE(t.dst->AllocatedBytes(), img.DataBytes() + 64 * 1024);
}

// ---------------------------------------------------------------------------
// Successful transfers

struct FlowCase {
  std::string name;
  bool senderInitiates;
  int senderMax, receiverMax;
  bool senderReorder, receiverReorder;
  bool eofWithLast;
  bool wantSequenced;
  int wantMaxActive;  // most data requests at once the receiver may see
};

TEST(Transfer, FlowsArriveByteExactInTheNegotiatedOrder) {
  const FlowCase cases[] = {
      {"receiver opens, 4 in flight, sequenced", false, 4, 4, false, false, false, true, 4},
      {"sender opens, one in flight", true, 1, 8, false, false, false, false, 1},
      {"receiver capacity 0", false, 8, 0, false, false, true, false, 1},
      {"reordering on both sides, 8 against 64", false, 8, 64, true, true, false, false, 8},
      {"reordering offered by the sender only", true, 4, 2, true, false, true, true, 2},
  };
  const Image img{.size = 16 * MiB + 12345, .rangeSize = MiB, .holeEvery = 4, .seed = 7};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e;
    ASSERT_TRUE(e.pair);
    Transfer t(img);
    t.senderInitiates = c.senderInitiates;
    t.s.MaxInFlight = c.senderMax;
    t.s.ChunkSize = 2 * MiB;
    t.s.AllowReordering = c.senderReorder;
    t.r.MaxInFlight = c.receiverMax;
    t.r.AllowReordering = c.receiverReorder;
    t.src->eofWithLast = c.eofWithLast;
    t.Start(e);
    ASSERT_TRUE(t.Wait());
    EXPECT_EQ(t.sender->Status().Status, StatusSucceeded) << Text(t.sender->Status().TransferError);
    EXPECT_EQ(t.receiver->Status().Status, StatusSucceeded) << Text(t.receiver->Status().TransferError);
    ExpectByteExact(img, t);
    EXPECT_EQ(t.sender->Status().TransferBytesSent, img.DataBytes());
    EXPECT_EQ(t.receiver->Status().TransferBytesReceived, img.DataBytes());

    auto seqs = e.receiverWatch->Sequences();
    ASSERT_FALSE(seqs.empty());
    for (size_t i = 0; i < seqs.size(); ++i) {
      if (!c.wantSequenced) {
        EXPECT_EQ(seqs[i], 0u);
      }
    }
    if (c.wantSequenced) {
      std::sort(seqs.begin(), seqs.end());
      for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
    }
    EXPECT_LE(e.receiverWatch->MaxActive(), c.wantMaxActive);
    // One batch per request, written in read order whenever sequenced or one at a time.
    auto offs = t.dst->FirstOffsets();
    if (c.wantSequenced || c.wantMaxActive == 1) {
      EXPECT_TRUE(std::is_sorted(offs.begin(), offs.end()));
    }
    EXPECT_EQ(e.receiverWatch->Count("TransferDataHashRequest"), 0);

    std::vector<std::string> wantSender = {"waiting", "proceeding", "transferring"};
    if (c.senderInitiates) wantSender.insert(wantSender.begin(), "started");
    auto got = t.src->Statuses();
    got.erase(std::remove(got.begin(), got.end(), "transferring"), got.end());  // byte reports
    wantSender.pop_back();
    for (auto s : {"finalizing", "waiting", "succeeded"}) wantSender.push_back(s);
    EXPECT_EQ(got, wantSender);
    auto gotR = t.dst->Statuses();
    gotR.erase(std::unique(gotR.begin(), gotR.end()), gotR.end());
    EXPECT_EQ(gotR, (std::vector<std::string>{"started", "transferring", "finalizing", "succeeded"}));
    // The initiator's client got the other side's answer.
    if (c.senderInitiates) {
      EXPECT_NE(t.src->Details().find("TransferCancelResponse"), std::string::npos);
    } else {
      EXPECT_NE(t.dst->Details().find("TransferCancelResponse"), std::string::npos);
    }
    EXPECT_EQ(t.dst->cleanups.load(), 1);
    EXPECT_EQ(t.src->cleanups.load(), 1);

    // The transfer left both services, so its ID can be used again.
    ASSERT_TRUE(Eventually([&] { return !e.senderSvc->Sender(t.id) && !e.receiverSvc->Receiver(t.id); }));
    Transfer again(Image{.size = 3 * MiB, .rangeSize = MiB, .seed = 9});
    again.senderInitiates = c.senderInitiates;
    again.Start(e);
    ASSERT_TRUE(again.Wait());
    EXPECT_EQ(again.receiver->Status().Status, StatusSucceeded);
  }
}

TEST(Transfer, OverTCPWithMutualTLS) {
  Ends e({.transport = api::testing::Transport::kTLS});
  ASSERT_TRUE(e.pair);
  const Image img{.size = 16 * MiB, .rangeSize = MiB, .holeEvery = 3, .seed = 3};
  Transfer t(img);
  t.s.MaxInFlight = 8;
  t.r.MaxInFlight = 8;
  t.Start(e);
  ASSERT_TRUE(t.Wait());
  EXPECT_EQ(t.receiver->Status().Status, StatusSucceeded);
  ExpectByteExact(img, t);
}

// ---------------------------------------------------------------------------
// Differential batches

struct DiffCase {
  std::string name;
  int holeEvery;
  int senderMax;
  // Which ranges the receiver already holds.
  std::function<bool(std::int64_t)> held;
  int wantDataRequests;  // -1: one per batch
  bool wantEmptySequenced;
  bool wantHashRequests;
  // Held ranges whose copy differs in its last byte only (so they are sent).
  std::function<bool(std::int64_t)> lastByteDiffers = [](std::int64_t) { return false; };
};

TEST(Transfer, DifferentialBatchesSendOnlyChangedRanges) {
  const DiffCase cases[] = {
      {"all unchanged, unsequenced", 0, 1, [](std::int64_t) { return true; }, 0, false, true},
      {"all unchanged, sequenced", 0, 4, [](std::int64_t) { return true; }, -1, true, true},
      {"some changed", 5, 4, [](std::int64_t i) { return i % 2 == 0; }, -1, false, true},
      {"holes only", 1, 2, [](std::int64_t) { return false; }, -1, false, false},
      // The receiver hashes its copy in pieces: a difference at the very end
      // of a range must still count.
      {"held copies differing in the last byte", 0, 4, [](std::int64_t) { return true; }, -1, false, true,
       [](std::int64_t i) { return i % 3 == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image img{.size = 12 * MiB, .rangeSize = MiB, .holeEvery = c.holeEvery, .seed = 11};
    Ends e;
    ASSERT_TRUE(e.pair);
    Transfer t(img);
    t.src->differential = true;
    t.s.MaxInFlight = c.senderMax;
    t.r.MaxInFlight = 8;
    std::int64_t wantBytes = 0;
    for (std::int64_t i = 0; i < img.Ranges(); ++i) {
      if (img.IsHole(i)) continue;
      if (c.held(i)) {
        auto b = img.Bytes(i);
        const bool differs = c.lastByteDiffers(i);
        if (differs) b.back() = static_cast<char>(~b.back());
        ASSERT_EQ(::pwrite(t.dst->Fd(), b.data(), b.size(), i * img.rangeSize), static_cast<ssize_t>(b.size()));
        if (differs) wantBytes += img.Len(i);
      } else {
        wantBytes += img.Len(i);
      }
    }
    t.Start(e);
    ASSERT_TRUE(t.Wait());
    ASSERT_EQ(t.sender->Status().Status, StatusSucceeded) << Text(t.sender->Status().TransferError);
    EXPECT_EQ(t.dst->Hash(), img.Hash());
    EXPECT_EQ(t.sender->Status().TransferBytesSent, wantBytes);
    EXPECT_EQ(t.receiver->Status().TransferBytesReceived, wantBytes);
    const int batches = t.src->reads.load() - 1;  // the last read ends the data
    EXPECT_EQ(e.receiverWatch->Count("TransferDataHashRequest"), c.wantHashRequests ? batches : 0);
    EXPECT_EQ(e.receiverWatch->Count("TransferDataRequest"), c.wantDataRequests < 0 ? batches : c.wantDataRequests);
    if (c.wantEmptySequenced) {
      for (int n : e.receiverWatch->RangeCounts()) EXPECT_EQ(n, 0);
      auto seqs = e.receiverWatch->Sequences();
      std::sort(seqs.begin(), seqs.end());
      for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
    }
  }
}

// ---------------------------------------------------------------------------
// Failures and cancels

struct FailCase {
  std::string name;
  std::function<void(Transfer&)> arrange;
  std::string senderStatus, senderError;  // error: a text the sender's error contains
  std::string receiverStatus;
  bool senderCode;  // the sender's error carries the receiver's write code
  int senderCleanups;
};

TEST(Transfer, FailuresReachBothEnds) {
  const FailCase cases[] = {
      {"receiver write fails", [](Transfer& t) { t.dst->writeErr[1] = errs::New("disk full"); }, "failed",
       "error writing transfer data", "failed", true, 1},
      {"batch larger than the chunk size",
       [](Transfer& t) {
         t.src->mutate = [](int n, TransferData& b) {
           if (n == 1) b.Ranges.push_back(DataRange(0, std::string(5 * MiB, 'x')));
         };
       },
       "failed", "invalid data returned by client", "canceled", false, 1},
      {"differential range over 8 MiB",
       [](Transfer& t) {
         t.s.ChunkSize = 16 * MiB;
         t.src->differential = true;
         t.src->mutate = [](int n, TransferData& b) {
           if (n == 0) b.Ranges = {DataRange(0, std::string(MaxDifferentialRangeSize + 1, 'x'))};
         };
       },
       "failed", "differential range exceeds maximum size", "canceled", false, 1},
      {"read error", [](Transfer& t) { t.src->readErr[2] = errs::New("bad sector"); }, "failed",
       "error reading from client", "canceled", false, 1},
      {"prepare read fails", [](Transfer& t) { t.src->prepareReadErr = errs::New("no snapshot"); }, "failed",
       "failed to prepare read for sender", "canceled", false, 0},
      // The receiver's cancel may overtake the answer to the sender's end of
      // data, so the sender's error is either; its status is "canceled".
      {"receiver finalize fails", [](Transfer& t) { t.dst->finalizeErr = errs::New("flush failed"); }, "canceled", "",
       "failed", false, 1},
  };
  const Image img{.size = 12 * MiB, .rangeSize = MiB, .holeEvery = 4, .seed = 5};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e;
    ASSERT_TRUE(e.pair);
    Transfer t(img);
    t.s.MaxInFlight = 2;
    t.r.MaxInFlight = 2;
    c.arrange(t);
    t.Start(e);
    ASSERT_TRUE(t.Wait());
    auto ss = t.sender->Status();
    EXPECT_EQ(ss.Status.String(), c.senderStatus) << Text(ss.TransferError);
    auto err = t.sender->Error();
    ASSERT_TRUE(err);
    EXPECT_NE(err->Text().find(c.senderError), std::string::npos) << err->Text();
    EXPECT_EQ(errs::HasCode(err, "e_common_transfer_data_write"), c.senderCode);
    EXPECT_EQ(t.receiver->Status().Status.String(), c.receiverStatus) << Text(t.receiver->Status().TransferError);
    EXPECT_EQ(t.src->Failed().size(), 1u);  // the rollback told the client
    EXPECT_EQ(t.src->cleanups.load(), c.senderCleanups);
    EXPECT_EQ(t.dst->cleanups.load(), 1);
  }
}

TEST(Transfer, PlainCancelsStopBothEndsWithoutCancelBack) {
  for (bool fromSender : {true, false}) {
    SCOPED_TRACE(fromSender ? "sender cancels" : "receiver cancels");
    Ends e;
    ASSERT_TRUE(e.pair);
    const Image img{.size = 12 * MiB, .rangeSize = MiB, .seed = 2};
    Transfer t(img);
    t.s.ChunkSize = MiB;
    sync::Event gate;
    t.src->onRead = [&](int n) {
      if (n == 2) gate.WaitFor(30s);
    };
    t.Start(e);
    ASSERT_TRUE(Eventually([&] { return t.src->reads.load() >= 3; }));
    if (fromSender) {
      t.sender->Cancel(true);
    } else {
      t.receiver->Cancel(true);
    }
    gate.Fire();
    ASSERT_TRUE(t.Wait());
    EXPECT_EQ(t.sender->Status().Status, StatusCanceled);
    EXPECT_EQ(t.receiver->Status().Status, StatusCanceled);
    // The cancelled side was told once, the cancelling side never.
    EXPECT_EQ(e.senderWatch->Count("TransferCancelRequest"), fromSender ? 0 : 1);
    EXPECT_EQ(e.receiverWatch->Count("TransferCancelRequest"), fromSender ? 1 : 0);
    EXPECT_EQ(t.src->Failed().size(), 1u);
    // Nothing but "canceled" is reported after "canceled".
    auto st = t.src->Statuses();
    auto first = std::find(st.begin(), st.end(), "canceled");
    ASSERT_NE(first, st.end());
    EXPECT_TRUE(std::all_of(first, st.end(), [](const std::string& x) { return x == "canceled"; }));
    // Late requests after the final status.
    EXPECT_TRUE(t.receiver->HandleData(std::make_shared<pb::TransferDataRequest>()));
    auto hashes = t.receiver->HandleDataHash(std::make_shared<pb::TransferDataHashRequest>());
    ASSERT_TRUE(hashes);
    EXPECT_TRUE(hashes->empty());
    auto allow = t.sender->HandleStartTransferData(4, true);
    ASSERT_TRUE(allow);
    EXPECT_FALSE(*allow);
    EXPECT_TRUE(t.sender->HandleReceiveComplete());
    EXPECT_TRUE(t.receiver->HandleComplete());
  }
}

TEST(Transfer, LateRequestsAfterSuccessOrFailure) {
  Ends e;
  ASSERT_TRUE(e.pair);
  Transfer t(Image{.size = 4 * MiB, .rangeSize = MiB, .seed = 4});
  t.dst->writeErr[0] = errs::New("disk full");
  t.Start(e);
  ASSERT_TRUE(t.Wait());
  ASSERT_EQ(t.receiver->Status().Status, StatusFailed);
  auto d = t.receiver->HandleData(std::make_shared<pb::TransferDataRequest>());
  ASSERT_FALSE(d);
  EXPECT_NE(d.error()->Text().find("error writing transfer data"), std::string::npos) << d.error()->Text();
  auto s = t.sender->HandleStartTransferData(1, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(errs::Nearest(s.error())->Message(), "transfer has already completed");

  // Requests for a transfer that left the services (each end leaves its
  // own in its own time).
  ASSERT_TRUE(Eventually([&] { return !e.receiverSvc->Receiver(t.id) && !e.senderSvc->Sender(t.id); }));
  pb::TransferDataRequest late;
  late.set_transfer_id(t.id);
  pb::TransferDataResponse resp;
  auto st = e.pair->client->Request(late, resp);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error()->Text().find("failed to get receiver: receiver not found"), std::string::npos);
  pb::TransferStartSendDataRequest start;
  start.set_transfer_id(t.id);
  pb::TransferStartSendDataResponse sresp;
  st = e.pair->server->Request(start, sresp);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error()->Text().find("failed to get sender"), std::string::npos);
}

TEST(Transfer, ReceiverWriteFailureReportedByCancelFailsTheSender) {
  Ends e;
  ASSERT_TRUE(e.pair);
  Transfer t(Image{.size = 8 * MiB, .rangeSize = MiB, .seed = 12});
  t.s.ChunkSize = MiB;
  sync::Event gate;
  t.src->onRead = [&](int n) {
    if (n == 2) gate.WaitFor(30s);
  };
  t.Start(e);
  ASSERT_TRUE(Eventually([&] { return t.src->reads.load() >= 3; }));
  pb::TransferCancelRequest cancel;
  cancel.set_transfer_id(t.id);
  cancel.add_codes("e_common_transfer_data_write");
  cancel.set_message("error writing transfer data: disk died");
  pb::TransferCancelResponse resp;
  ASSERT_TRUE(e.pair->server->Request(cancel, resp));
  gate.Fire();
  ASSERT_TRUE(t.Wait());
  EXPECT_EQ(t.sender->Status().Status, StatusFailed);
  auto err = t.sender->Error();
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("transfer receiver failed"), std::string::npos) << err->Text();
  EXPECT_NE(err->Text().find("disk died"), std::string::npos);
  EXPECT_TRUE(errs::HasCode(err, "e_common_transfer_data_write"));
  // A failure, not a cancel: the sender tells the receiver.
  EXPECT_EQ(e.receiverWatch->Count("TransferCancelRequest"), 1);
  EXPECT_EQ(t.receiver->Status().Status, StatusCanceled);
}

TEST(Transfer, SecondReceiveFailsAndRollsBack) {
  Ends e;
  ASSERT_TRUE(e.pair);
  Transfer t(Image{.size = 2 * MiB, .rangeSize = MiB, .seed = 13});
  t.Start(e);
  ASSERT_TRUE(t.Wait());
  ASSERT_EQ(t.receiver->Status().Status, StatusSucceeded);
  sync::Event again;
  ASSERT_TRUE(t.receiver->Receive([&] { again.Fire(); }, false));
  ASSERT_TRUE(again.WaitFor(30s));
  EXPECT_EQ(t.receiver->Status().Status, StatusFailed);
  EXPECT_NE(Text(t.receiver->Error()).find("receive already in progress"), std::string::npos);
  EXPECT_EQ(t.dst->cleanups.load(), 2);
  EXPECT_EQ(e.senderWatch->Count("TransferCancelRequest"), 1);
}

TEST(Transfer, NegotiatedBatchesInFlight) {
  struct Case {
    int configured;
    std::uint32_t cap, want;
  } cases[] = {{0, 8, 1}, {-3, 8, 1}, {8, 0, 1}, {200, 100, 64}, {8, 64, 8}, {4, 2, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(NegotiateMaxInFlight(c.configured, c.cap), c.want) << c.configured << " " << c.cap;
  }
}

TEST(Transfer, NoThreadOutlivesTheServices) {
  const size_t before = GoThreads();
  {
    Ends e;
    ASSERT_TRUE(e.pair);
    const Image img{.size = 16 * MiB, .rangeSize = MiB, .holeEvery = 3, .seed = 14};
    Transfer t(img);
    t.src->differential = true;
    t.s.MaxInFlight = 8;
    t.r.MaxInFlight = 8;
    t.Start(e);
    ASSERT_TRUE(t.Wait());
    EXPECT_EQ(t.receiver->Status().Status, StatusSucceeded);
  }
  EXPECT_TRUE(Eventually([&] { return GoThreads() <= before; })) << GoThreads() << " > " << before;
}

// ---------------------------------------------------------------------------
// Timeouts on the manual clock (the transport's own limits in real time)

TEST(Transfer, SenderGivesUpWaitingForTheStartSignal) {
  util::ManualClock clock;
  Ends e({.clock = &clock});
  ASSERT_TRUE(e.pair);
  auto src = std::make_shared<PatternSender>(Image{.size = MiB});
  ASSERT_TRUE(e.senderSvc->SetSenderClient("tr_wait", src));
  SenderConfig cfg{.TransferID = "tr_wait",
                   .TransferType = TransferTypeAgentlessBackup,
                   .AgentID = kAgent,
                   .SnapshotID = kSnap,
                   .Receiver = e.pair->client};
  auto s = e.senderSvc->NewSender(cfg);
  ASSERT_TRUE(s);
  sync::Event done;
  ASSERT_TRUE((*s)->Send(
      sync::Context::Background(), [&] { done.Fire(); }, false));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(30s);
  ASSERT_TRUE(done.WaitFor(30s));
  EXPECT_EQ((*s)->Status().Status, StatusFailed);
  EXPECT_NE(Text((*s)->Error()).find("timed out waiting for receiver to send start send data"), std::string::npos);
  // The receiver's side holds no such transfer and answers the cancel anyway.
  EXPECT_EQ(e.receiverWatch->Count("TransferCancelRequest"), 1);
}

TEST(Transfer, PlainCancelWhileWaitingForTheStartSignal) {
  Ends e;
  ASSERT_TRUE(e.pair);
  auto src = std::make_shared<PatternSender>(Image{.size = MiB});
  ASSERT_TRUE(e.senderSvc->SetSenderClient("tr_early", src));
  auto s = e.senderSvc->NewSender({.TransferID = "tr_early",
                                   .TransferType = TransferTypeAgentlessBackup,
                                   .AgentID = kAgent,
                                   .SnapshotID = kSnap,
                                   .Receiver = e.pair->client});
  ASSERT_TRUE(s);
  sync::Event done;
  ASSERT_TRUE((*s)->Send(
      sync::Context::Background(), [&] { done.Fire(); }, false));
  ASSERT_TRUE(Eventually([&] { return (*s)->Status().Status == StatusWaiting; }));
  pb::TransferCancelRequest cancel;
  cancel.set_transfer_id("tr_early");
  pb::TransferCancelResponse resp;
  ASSERT_TRUE(e.pair->server->Request(cancel, resp));
  EXPECT_EQ(resp.transfer_id(), "tr_early");
  ASSERT_TRUE(done.WaitFor(30s));
  EXPECT_EQ((*s)->Status().Status, StatusCanceled);
  EXPECT_EQ(src->Failed().size(), 1u);
  EXPECT_EQ(e.receiverWatch->Count("TransferCancelRequest"), 0);  // no cancel back
  EXPECT_EQ(src->cleanups.load(), 0);                             // the data stage never ran
}

TEST(Transfer, SenderGivesUpWaitingForReceiveComplete) {
  util::ManualClock clock;
  auto answer = [](auto resp) {
    return [resp](const sync::Context&, api::Conn& c, const apipb::v1::Message& m) -> errs::Status {
      auto r = resp;
      r.set_transfer_id("tr_done");
      return c.Respond(m, r);
    };
  };
  Ends e({.clock = &clock, .rawReceiver = true, .serverRoutes = [&](api::Router& r) {
            r.Add(pb::TransferDataRequest(), answer(pb::TransferDataResponse()));
            r.Add(pb::TransferCompleteRequest(), answer(pb::TransferCompleteResponse()));
            r.Add(pb::TransferCancelRequest(), answer(pb::TransferCancelResponse()));
          }});
  ASSERT_TRUE(e.pair);
  auto src = std::make_shared<PatternSender>(Image{.size = 2 * MiB});
  ASSERT_TRUE(e.senderSvc->SetSenderClient("tr_done", src));
  SenderConfig cfg{.TransferID = "tr_done",
                   .TransferType = TransferTypeAgentlessBackup,
                   .AgentID = kAgent,
                   .SnapshotID = kSnap,
                   .Receiver = e.pair->client};
  auto s = e.senderSvc->NewSender(cfg);
  ASSERT_TRUE(s);
  sync::Event done;
  ASSERT_TRUE((*s)->Send(
      sync::Context::Background(), [&] { done.Fire(); }, false));
  pb::TransferStartSendDataRequest start;
  start.set_transfer_id("tr_done");
  pb::TransferStartSendDataResponse sresp;
  ASSERT_TRUE(e.pair->server->Request(start, sresp));
  ASSERT_TRUE(Eventually([&] { return src->Statuses().size() >= 5 && src->Statuses().back() == "waiting"; }));
  // The status turns to waiting just before the wait itself starts, and a
  // finished request's limit may still count as a waiter for a moment: the
  // clock moves on until the sender has given up.
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(120s);
    return done.WaitFor(10ms);
  }));
  EXPECT_EQ((*s)->Status().Status, StatusFailed);
  EXPECT_NE(Text((*s)->Error()).find("timed out waiting for receiver to send completed message"), std::string::npos);
}

TEST(Transfer, ReceiverGivesUpWithoutActivity) {
  util::ManualClock clock;
  std::mutex mu;
  std::vector<std::string> cancelMessages;
  Ends e({.clock = &clock, .rawSender = true, .clientRoutes = [&](api::Router& r) {
            r.Add(pb::TransferStartSendDataRequest(),
                  [](const sync::Context&, api::Conn& c, const apipb::v1::Message& m) -> errs::Status {
                    pb::TransferStartSendDataResponse resp;
                    resp.set_transfer_id("tr_idle");
                    return c.Respond(m, resp);
                  });
            r.Add(pb::TransferCancelRequest(),
                  [&](const sync::Context&, api::Conn& c, const apipb::v1::Message& m) -> errs::Status {
                    pb::TransferCancelRequest req;
                    m.payload().UnpackTo(&req);
                    {
                      std::lock_guard lock(mu);
                      cancelMessages.push_back(req.message());
                    }
                    pb::TransferCancelResponse resp;
                    resp.set_transfer_id(req.transfer_id());
                    return c.Respond(m, resp);
                  });
          }});
  ASSERT_TRUE(e.pair);
  auto dst = std::make_shared<SparseFileReceiver>(TempPath(), MiB);
  ASSERT_TRUE(e.receiverSvc->SetReceiverClient("tr_idle", dst));
  auto r = e.receiverSvc->NewReceiver({.TransferID = "tr_idle",
                                       .TransferType = TransferTypeBackup,
                                       .AgentID = kAgent,
                                       .SnapshotID = kSnap,
                                       .Sender = e.pair->server});
  ASSERT_TRUE(r);
  sync::Event done;
  ASSERT_TRUE((*r)->Receive([&] { done.Fire(); }, false));
  // Two timers: the start request's limit (answered, so it fires unheard)
  // and the activity check, which the receiver sets only after it counts as
  // transferring.
  ASSERT_TRUE(Eventually([&] { return (*r)->Status().Status == StatusTransferring && clock.Waiters() >= 2; }));
  clock.Advance(121s);
  ASSERT_TRUE(done.WaitFor(30s));
  EXPECT_EQ((*r)->Status().Status, StatusFailed);
  EXPECT_NE(Text((*r)->Error()).find("transfer receive has timed out"), std::string::npos);
  EXPECT_TRUE(dst->PrepareCtx().Done());  // the client's context was cancelled
  std::lock_guard lock(mu);
  ASSERT_EQ(cancelMessages.size(), 1u);
  EXPECT_NE(cancelMessages[0].find("transfer receive has timed out"), std::string::npos);
}

// Every request's time limit, on the manual clock: the answering end holds
// one kind of request until the requester gives up.
struct HeldRequest {
  bool atSender;  // held by the sender's end (a request of the receiver)
  std::string name;
  errs::Duration limit;  // the requester's limit
};

struct LimitCase {
  std::string name;
  bool senderInitiates = false, differential = false;
  std::vector<HeldRequest> held;  // in the order in which they arrive
  std::function<void(Transfer&)> tune;
  // Statuses afterwards; none where the side never had the transfer.
  std::optional<TransferStatus> wantSender, wantReceiver;
  std::string wantError;  // of the side that failed
};

TEST(Transfer, EveryRequestLimitOnTheManualClock) {
  const auto noIdleLimit = [](Transfer& t) { t.r.ActivityTimeout = 1h; };
  const auto patientSender = [](Transfer& t) { t.s.WaitForTransferStartTimeout = 1h; };
  const std::vector<LimitCase> cases = {
      {.name = "receiver's start request",
       .held = {{true, "TransferReceiverStartRequest", 30s}},
       .wantReceiver = StatusFailed,
       .wantError = "failed to start the transfer to sender"},
      {.name = "sender's start request",
       .senderInitiates = true,
       .held = {{false, "TransferSenderStartRequest", 30s}},
       .wantSender = StatusFailed,
       .wantError = "failed to start the transfer to receiver"},
      {.name = "start-send-data request",
       .held = {{true, "TransferStartSendDataRequest", 30s}},
       .tune = patientSender,
       .wantSender = StatusCanceled,
       .wantReceiver = StatusFailed,
       .wantError = "error requesting transfer start send data from sender"},
      {.name = "hash request",
       .differential = true,
       .held = {{false, "TransferDataHashRequest", 180s}},
       .tune = noIdleLimit,
       .wantSender = StatusFailed,
       .wantReceiver = StatusCanceled,
       .wantError = "failed to exchange range hashes with receiver"},
      {.name = "data request",
       .held = {{false, "TransferDataRequest", 180s}},
       .tune = noIdleLimit,
       .wantSender = StatusFailed,
       .wantReceiver = StatusCanceled,
       .wantError = "failed to send transfer to receiver"},
      {.name = "chunk limit set by the sender",
       .held = {{false, "TransferDataRequest", 45s}},
       .tune = [](Transfer& t) { t.s.ChunkTimeout = 45s; },
       .wantSender = StatusFailed,
       .wantReceiver = StatusCanceled,
       .wantError = "failed to send transfer to receiver"},
      {.name = "complete request",
       .held = {{false, "TransferCompleteRequest", 30s}},
       .wantSender = StatusFailed,
       .wantReceiver = StatusCanceled,
       .wantError = "failed to send transfer complete message to receiver"},
      // Only logged: the receiver succeeds, the sender keeps waiting.
      {.name = "receive-complete request",
       .held = {{true, "TransferReceiveCompleteRequest", 30s}},
       .wantSender = StatusWaiting,
       .wantReceiver = StatusSucceeded},
      // Only logged: the receiver's failure stays its own.
      {.name = "cancel request",
       .held = {{true, "TransferStartSendDataRequest", 30s}, {true, "TransferCancelRequest", 30s}},
       .tune = patientSender,
       .wantSender = StatusWaiting,
       .wantReceiver = StatusFailed,
       .wantError = "error requesting transfer start send data from sender"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::ManualClock clock;
    Ends e({.clock = &clock});
    ASSERT_TRUE(e.pair);
    Transfer t(Image{.size = 2 * MiB, .rangeSize = MiB, .seed = 21});
    t.senderInitiates = c.senderInitiates;
    t.src->differential = c.differential;
    if (c.tune) c.tune(t);
    for (const auto& h : c.held) (h.atSender ? e.senderWatch : e.receiverWatch)->Hold(h.name);
    t.Start(e);
    for (const auto& h : c.held) {
      auto& watch = h.atSender ? *e.senderWatch : *e.receiverWatch;
      // The requester sets its timer before it sends.
      ASSERT_TRUE(Eventually([&] { return watch.Count(h.name) >= 1; })) << h.name;
      // A sender meant to be left waiting gets there first: moved on before
      // the answer to its own last request arrived, the clock would end that
      // request too.
      if (c.wantSender == StatusWaiting) {
        ASSERT_TRUE(Eventually([&] { return t.Sender() && t.Sender()->Status().Status == StatusWaiting; }));
      }
      // Likewise a receiver whose data phase is held: the answer to its own
      // start-send-data request may still be on its way while the sender's
      // data already arrives, and the clock would end that request too.
      if (!h.atSender && h.name != "TransferSenderStartRequest") {
        ASSERT_TRUE(Eventually([&] { return t.Receiver() && t.Receiver()->Status().Status == StatusTransferring; }));
      }
      clock.Advance(h.limit - 1s);
      clock.Advance(1s);
      // The transport tells the holder that the requester gave up.
      ASSERT_TRUE(Eventually([&] { return watch.Released(h.name) >= 1; })) << h.name;
    }
    auto settled = [](const auto& side, const std::optional<TransferStatus>& want) {
      if (!want) return !side;
      return side && side->Status().Status == *want;
    };
    ASSERT_TRUE(Eventually([&] { return settled(t.Sender(), c.wantSender) && settled(t.Receiver(), c.wantReceiver); }))
        << "sender " << (t.Sender() ? t.Sender()->Status().Status.String() : "gone") << ", receiver "
        << (t.Receiver() ? t.Receiver()->Status().Status.String() + ": " + Text(t.Receiver()->Error()) : "gone");
    if (c.wantSender && c.wantSender->Completed()) {
      ASSERT_TRUE(t.senderDone.WaitFor(30s));
    }
    if (c.wantReceiver && c.wantReceiver->Completed()) {
      ASSERT_TRUE(t.receiverDone.WaitFor(30s));
    }
    if (c.wantSender && !c.wantSender->Completed()) {  // a sender left waiting ends here
      t.Sender()->Cancel(false);
      ASSERT_TRUE(t.senderDone.WaitFor(30s));
    }
    if (c.wantError.empty()) continue;
    const bool senderFailed = c.wantSender == StatusFailed;
    const std::string err = Text(senderFailed ? t.sender->Error() : t.receiver->Error());
    EXPECT_NE(err.find(c.wantError), std::string::npos) << err;
    // The limit that expired is the one of the first held request.
    const std::string limit = "timeout=" + errs::FormatDuration(c.held[0].limit);
    EXPECT_NE(err.find(limit), std::string::npos) << err;
    EXPECT_TRUE(errs::HasCode(senderFailed ? t.sender->Error() : t.receiver->Error(), api::ErrCodeRequestTimeout));
    EXPECT_EQ(err.find("TransferCancelRequest"), std::string::npos) << err;
  }
}

// ---------------------------------------------------------------------------
// The receive window as the protocol's sender meets it

struct RawSender {
  explicit RawSender(Ends& e, const std::string& id) : e(e), id(id) {}
  errs::Status Data(std::uint64_t seq, std::int64_t offset = -1) {
    pb::TransferDataRequest req;
    req.set_transfer_id(id);
    req.set_sequence(seq);
    if (offset >= 0) {
      auto* d = req.add_ranges();
      d->set_offset(offset);
      d->set_data(std::string(4096, static_cast<char>('a' + seq % 26)));
    }
    pb::TransferDataResponse resp;
    return e.pair->client->Request(req, resp, {api::WithPurpose(api::PurposeBackupData)});
  }
  Ends& e;
  std::string id;
};

Ends::Options RawSenderOptions(bool allowReordering, std::atomic<int>* receiveCompletes) {
  return {.rawSender = true, .clientRoutes = [=](api::Router& r) {
            r.Add(pb::TransferStartSendDataRequest(),
                  [=](const sync::Context&, api::Conn& c, const apipb::v1::Message& m) -> errs::Status {
                    pb::TransferStartSendDataRequest req;
                    m.payload().UnpackTo(&req);
                    pb::TransferStartSendDataResponse resp;
                    resp.set_transfer_id(req.transfer_id());
                    resp.set_allow_reordering(allowReordering);
                    return c.Respond(m, resp);
                  });
            auto ok = [=](const sync::Context&, api::Conn& c, const apipb::v1::Message& m) -> errs::Status {
              if (receiveCompletes) ++*receiveCompletes;
              pb::TransferCancelRequest req;  // both requests start with the transfer ID
              m.payload().UnpackTo(&req);
              pb::TransferReceiveCompleteResponse resp;
              resp.set_transfer_id(req.transfer_id());
              return c.Respond(m, resp);
            };
            r.Add(pb::TransferReceiveCompleteRequest(), ok);
            r.Add(pb::TransferCancelRequest(),
                  [](const sync::Context&, api::Conn& c, const apipb::v1::Message& m) -> errs::Status {
                    pb::TransferCancelRequest req;
                    m.payload().UnpackTo(&req);
                    pb::TransferCancelResponse resp;
                    resp.set_transfer_id(req.transfer_id());
                    return c.Respond(m, resp);
                  });
          }};
}

struct RawReceiverRun {
  std::shared_ptr<SparseFileReceiver> dst;
  ReceiverPtr r;
  sync::Event done;
};

void StartReceiver(Ends& e, RawReceiverRun& run, ReceiverConfig cfg) {
  run.dst = std::make_shared<SparseFileReceiver>(TempPath(), 64 * MiB);
  ASSERT_TRUE(e.receiverSvc->SetReceiverClient(cfg.TransferID, run.dst));
  cfg.TransferType = TransferTypeBackup;
  cfg.AgentID = kAgent;
  cfg.SnapshotID = kSnap;
  cfg.Sender = e.pair->server;
  auto r = e.receiverSvc->NewReceiver(cfg);
  ASSERT_TRUE(r);
  run.r = *r;
  ASSERT_TRUE(run.r->Receive([&run] { run.done.Fire(); }, false));
  ASSERT_TRUE(Eventually([&] { return run.r->Status().Status == StatusTransferring; }));
}

std::string Message(const errs::Status& st) { return st ? "" : errs::Nearest(st.error())->Message(); }

TEST(Receiver, WindowOrdersRefusesAndAnswersHeldBatchesAtComplete) {
  std::atomic<int> completes{0};
  Ends e(RawSenderOptions(false, &completes));
  ASSERT_TRUE(e.pair);
  RawReceiverRun run;
  StartReceiver(e, run, {.TransferID = "tr_win", .MaxInFlight = 4});
  RawSender s(e, "tr_win");
  errs::Status held3;
  std::thread t3([&] { held3 = s.Data(3, 3 * 4096); });
  ASSERT_TRUE(Eventually([&] { return e.receiverWatch->Count("TransferDataRequest") == 1; }));
  EXPECT_TRUE(s.Data(1, 1 * 4096));
  EXPECT_EQ(run.dst->writes.load(), 1);
  EXPECT_TRUE(s.Data(2));  // no ranges: keeps the sequence dense without a write
  t3.join();
  EXPECT_TRUE(held3);
  EXPECT_EQ(run.dst->writes.load(), 2);
  EXPECT_EQ(run.dst->FirstOffsets(), (std::vector<std::int64_t>{4096, 3 * 4096}));
  // next is 4, the window 4..7.
  EXPECT_NE(Message(s.Data(8, 0)).find("transfer data sequence exceeds receive window"), std::string::npos);
  EXPECT_NE(Message(s.Data(2, 0)).find("transfer data sequence already written"), std::string::npos);
  errs::Status held6;
  std::thread t6([&] { held6 = s.Data(6, 6 * 4096); });
  ASSERT_TRUE(Eventually([&] { return e.receiverWatch->Count("TransferDataRequest") == 6; }));
  EXPECT_NE(Message(s.Data(6, 0)).find("duplicate transfer data sequence"), std::string::npos);
  EXPECT_TRUE(s.Data(0, 9 * 4096));  // unsequenced: written although 6 is held
  EXPECT_EQ(run.dst->writes.load(), 3);
  // Hash offers outside 1..8 MiB are changed without a read.
  pb::TransferDataHashRequest h;
  h.set_transfer_id("tr_win");
  for (std::int64_t len : {std::int64_t{0}, MaxDifferentialRangeSize + 1, std::int64_t{4096}}) {
    auto* d = h.add_ranges();
    d->set_offset(4096);
    d->set_length(len);
    d->set_hash(Hash(std::string(4096, 'b')));
  }
  pb::TransferDataHashResponse hr;
  ASSERT_TRUE(e.pair->client->Request(h, hr));
  ASSERT_EQ(hr.ranges_size(), 3);
  EXPECT_TRUE(hr.ranges(0).changed());
  EXPECT_TRUE(hr.ranges(1).changed());
  EXPECT_FALSE(hr.ranges(2).changed());  // sequence 1 wrote 4096 'b' at 4096
  EXPECT_EQ(run.dst->rangeReads.load(), 1);

  pb::TransferCompleteRequest c;
  c.set_transfer_id("tr_win");
  pb::TransferCompleteResponse cr;
  ASSERT_TRUE(e.pair->client->Request(c, cr));
  t6.join();
  EXPECT_NE(Message(held6).find("transfer is no longer receiving data"), std::string::npos);
  ASSERT_TRUE(run.done.WaitFor(30s));
  EXPECT_EQ(run.r->Status().Status, StatusSucceeded);
  EXPECT_EQ(completes.load(), 1);
  // After the final status a complete is answered without error.
  EXPECT_TRUE(run.r->HandleComplete());
}

TEST(Receiver, ProtocolViolationsFailTheReceiver) {
  struct Case {
    std::string name;
    bool senderSelectsReordering;
    bool receiverAllows;
    std::string want;
  } cases[] = {
      {"sequenced data after reordering was negotiated", true, true,
       "received sequenced data for a transfer that allows reordering"},
      {"reordering selected without offer", true, false, "sender selected unsupported transfer data reordering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e(RawSenderOptions(c.senderSelectsReordering, nullptr));
    ASSERT_TRUE(e.pair);
    RawReceiverRun run;
    run.dst = std::make_shared<SparseFileReceiver>(TempPath(), MiB);
    ASSERT_TRUE(e.receiverSvc->SetReceiverClient("tr_bad", run.dst));
    auto r = e.receiverSvc->NewReceiver({.TransferID = "tr_bad",
                                         .TransferType = TransferTypeBackup,
                                         .AgentID = kAgent,
                                         .SnapshotID = kSnap,
                                         .Sender = e.pair->server,
                                         .AllowReordering = c.receiverAllows,
                                         .MaxInFlight = 4});
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)->Receive([&] { run.done.Fire(); }, false));
    if (c.receiverAllows) {
      ASSERT_TRUE(Eventually([&] { return (*r)->Status().Status == StatusTransferring; }));
      RawSender s(e, "tr_bad");
      EXPECT_NE(Message(s.Data(1, 0)).find(c.want), std::string::npos);
    }
    ASSERT_TRUE(run.done.WaitFor(30s));
    EXPECT_EQ((*r)->Status().Status, StatusFailed);
    EXPECT_NE(Text((*r)->Error()).find(c.want), std::string::npos) << Text((*r)->Error());
    EXPECT_EQ(run.dst->cleanups.load(), 1);
  }
}

// ---------------------------------------------------------------------------
// The service's routing

TEST(Service, StartRequestsAndRouting) {
  Ends e;
  ASSERT_TRUE(e.pair);
  std::vector<errs::Duration> timeouts;
  std::mutex mu;
  auto rfactory = [&](const std::string&, errs::Duration timeout, const id::AgentID&, const id::SnapshotID&,
                      const google::protobuf::Any*,
                      const std::shared_ptr<api::Conn>&) -> errs::Result<std::shared_ptr<google::protobuf::Any>> {
    std::lock_guard lock(mu);
    timeouts.push_back(timeout);
    return nullptr;
  };
  auto sfactory = [](const std::string&, const id::AgentID&, const id::SnapshotID&, const google::protobuf::Any*,
                     const std::shared_ptr<api::Conn>&) -> errs::Result<std::shared_ptr<google::protobuf::Any>> {
    return nullptr;
  };
  // The sender's side builds receivers for "Backup" only: a receiver start
  // for it is refused there.
  e.senderSvc->RegisterReceiverClientFactory(TransferTypeBackup, rfactory);
  // "Replicate" is registered for both roles on the receiver's side.
  e.receiverSvc->RegisterReceiverClientFactory(TransferTypeReplicate, rfactory);
  e.receiverSvc->RegisterSenderClientFactory(TransferTypeReplicate, sfactory);
  e.senderSvc->RegisterSenderClientFactory(TransferTypeReplicate, sfactory);

  auto receiverStart = [&](const std::string& type, const std::string& agent) {
    pb::TransferReceiverStartRequest req;
    req.set_transfer_id("tr_x");
    req.set_transfer_type(type);
    req.set_agent_id(agent);
    req.set_snapshot_id(kSnap.Text());
    pb::TransferReceiverStartResponse resp;
    auto st = e.pair->server->Request(req, resp);
    if (st) {
      EXPECT_EQ(resp.transfer_id(), "tr_x");
    }
    return st ? std::string() : st.error()->Text();
  };
  EXPECT_NE(receiverStart("Backup", kAgent.Text())
                .find("received transfer receiver start request for non-initiator transfer type"),
            std::string::npos);
  EXPECT_NE(receiverStart("Migration", kAgent.Text()).find("non-initiator transfer type"), std::string::npos);
  EXPECT_NE(receiverStart("Replicate", "agent-1").find("invalid agent ID"), std::string::npos);
  EXPECT_EQ(receiverStart("Replicate", kAgent.Text()), "");

  // Sender start requests toward the receiver's side: the timeout the factory gets.
  struct TimeoutCase {
    std::optional<errs::Duration> sent;
    errs::Duration want;
  } tcases[] = {{std::nullopt, 120s}, {0s, 120s}, {-5s, 120s}, {3600s, 3600s}};
  for (const auto& c : tcases) {
    pb::TransferSenderStartRequest req;
    req.set_transfer_id("tr_y");
    req.set_transfer_type("Replicate");
    req.set_agent_id(kAgent.Text());
    req.set_snapshot_id(kSnap.Text());
    if (c.sent)
      req.mutable_transfer_timeout()->set_seconds(std::chrono::duration_cast<std::chrono::seconds>(*c.sent).count());
    pb::TransferSenderStartResponse resp;
    ASSERT_TRUE(e.pair->client->Request(req, resp));
    std::lock_guard lock(mu);
    ASSERT_FALSE(timeouts.empty());
    EXPECT_EQ(timeouts.back(), c.want);
  }

  // The receiver's side, marked for both roles of "Replicate", also takes a
  // receiver's start request once its sender handlers are registered.
  {
    RouterHandlers h(*e.pair->server_router);
    e.receiverSvc->AddMessageHandlersForSender(h, nullptr);
    pb::TransferReceiverStartRequest req;
    req.set_transfer_id("tr_z");
    req.set_transfer_type("Replicate");
    req.set_agent_id(kAgent.Text());
    req.set_snapshot_id(kSnap.Text());
    pb::TransferReceiverStartResponse resp;
    EXPECT_TRUE(e.pair->client->Request(req, resp));
    EXPECT_EQ(resp.transfer_id(), "tr_z");
  }

  // A cancel for an unknown transfer is answered normally.
  pb::TransferCancelRequest cancel;
  cancel.set_transfer_id("tr_unknown");
  pb::TransferCancelResponse cresp;
  ASSERT_TRUE(e.pair->client->Request(cancel, cresp));
  EXPECT_EQ(cresp.transfer_id(), "tr_unknown");

  // No client, no sender.
  auto s = e.senderSvc->NewSender({.TransferID = "tr_none"});
  ASSERT_FALSE(s);
  EXPECT_EQ(errs::Nearest(s.error())->Message(), "sender client not set");
  EXPECT_FALSE(e.senderSvc->Sender("tr_none"));
  EXPECT_TRUE(errs::Is(e.senderSvc->Sender("tr_none").error(), ErrSenderNotFound()));
}

TEST(Service, ATransferIgnoresRequestsFromAnotherConnection) {
  Ends e;
  ASSERT_TRUE(e.pair);
  // A second peer, connected to the same receiving service.
  api::testing::PairOptions po;
  po.streams = {api::NewDialOptionStream(api::PurposeBackupData, 1)};
  po.server_routes = [&](api::Router& r) {
    RouterHandlers h(r);
    e.receiverSvc->AddMessageHandlersForReceiver(h, nullptr);
  };
  po.client_routes = [&](api::Router& r) {
    RouterHandlers h(r);
    e.senderSvc->AddMessageHandlersForSender(h, nullptr);
  };
  auto other = api::testing::NewPair(std::move(po));
  ASSERT_TRUE(other);

  const Image img{.size = 8 * MiB, .rangeSize = MiB, .seed = 6};
  Transfer t(img);
  t.s.ChunkSize = MiB;
  sync::Event gate;
  t.src->onRead = [&](int n) {
    if (n == 2) gate.WaitFor(30s);
  };
  t.Start(e);
  ASSERT_TRUE(Eventually([&] { return t.src->reads.load() >= 3; }));
  pb::TransferDataRequest data;
  data.set_transfer_id(t.id);
  data.add_ranges()->set_data("evil");
  pb::TransferDataResponse dresp;
  auto st = (*other)->client->Request(data, dresp);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error()->Text().find("receiver not found"), std::string::npos);
  pb::TransferCancelRequest cancel;
  cancel.set_transfer_id(t.id);
  pb::TransferCancelResponse cresp;
  ASSERT_TRUE((*other)->client->Request(cancel, cresp));  // answered, without effect
  pb::TransferCompleteRequest complete;
  complete.set_transfer_id(t.id);
  pb::TransferCompleteResponse compResp;
  EXPECT_FALSE((*other)->client->Request(complete, compResp));
  // The sender's side, likewise.
  pb::TransferStartSendDataRequest start;
  start.set_transfer_id(t.id);
  pb::TransferStartSendDataResponse sresp;
  st = (*other)->server->Request(start, sresp);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error()->Text().find("failed to get sender: sender not found"), std::string::npos);
  pb::TransferReceiveCompleteRequest rc;
  rc.set_transfer_id(t.id);
  pb::TransferReceiveCompleteResponse rcresp;
  EXPECT_FALSE((*other)->server->Request(rc, rcresp));
  ASSERT_TRUE((*other)->server->Request(cancel, cresp));
  gate.Fire();
  ASSERT_TRUE(t.Wait());
  EXPECT_EQ(t.receiver->Status().Status, StatusSucceeded);
  ExpectByteExact(img, t);
  (*other)->Shutdown();
}

// ---------------------------------------------------------------------------
// A large image with holes and random data, byte for byte.

#if defined(__SANITIZE_THREAD__)
constexpr std::int64_t kLargeMiB = 16;  // the race checker runs it for its threads, not its size
#else
constexpr std::int64_t kLargeMiB = 256;
#endif

TEST(Transfer, LargeImageArrivesByteExact) {
  const char* env = std::getenv("KELVO_TRANSFER_LARGE_MIB");
  const std::int64_t mib = env ? std::atoll(env) : kLargeMiB;
  const Image img{.size = mib * MiB + 4097, .rangeSize = MiB, .holeEvery = 3, .seed = 42};
  const std::uint64_t want = img.Hash();
  for (int inFlight : {1, 8, 64}) {
    SCOPED_TRACE(inFlight);
    Ends e;
    ASSERT_TRUE(e.pair);
    Transfer t(img);
    t.s.MaxInFlight = inFlight;
    t.r.MaxInFlight = inFlight;
    t.Start(e);
    ASSERT_TRUE(t.Wait());
    ASSERT_EQ(t.receiver->Status().Status, StatusSucceeded) << Text(t.receiver->Status().TransferError);
    EXPECT_EQ(t.dst->Hash(), want);
    EXPECT_LE(t.dst->AllocatedBytes(), img.DataBytes() + 64 * 1024);
  }
}

}  // namespace
}  // namespace kelvo::common::transfer
