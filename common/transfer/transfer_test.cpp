// Block transfers between two real connection ends: the sender's and the
// receiver's transfer service, each on one end of an RPC connection over a
// Unix socket (and once over TCP with mutual TLS), each with its own task
// service.
#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <limits>
#include <thread>

#include "common/api/testing/pair.h"
#include "common/transfer/sender_impl.h"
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
  std::function<void(Transfer&, Ends&)> arrange;
  std::string senderStatus, senderError;  // error: a text the sender's error contains
  std::string receiverStatus;  // alternatives separated by '|' where the two ends race
  bool senderCode;  // the sender's error carries the receiver's write code
  int senderCleanups;
  std::string receiverError = "";                   // a text the receiver's error contains
  bool senderTold = false, receiverTold = false;  // the last report to the client is the final status
};

TEST(Transfer, FailuresReachBothEnds) {
  const FailCase cases[] = {
      {"receiver write fails", [](Transfer& t, Ends&) { t.dst->writeErr[1] = errs::New("disk full"); }, "failed",
       "error writing transfer data", "failed", true, 1},
      {"batch larger than the chunk size",
       [](Transfer& t, Ends&) {
         t.src->mutate = [](int n, TransferData& b) {
           if (n == 1) b.Ranges.push_back(DataRange(0, std::string(5 * MiB, 'x')));
         };
       },
       "failed", "invalid data returned by client", "canceled", false, 1},
      {"differential range over 8 MiB",
       [](Transfer& t, Ends&) {
         t.s.ChunkSize = 16 * MiB;
         t.src->differential = true;
         t.src->mutate = [](int n, TransferData& b) {
           if (n == 0) b.Ranges = {DataRange(0, std::string(MaxDifferentialRangeSize + 1, 'x'))};
         };
       },
       "failed", "differential range exceeds maximum size", "canceled", false, 1},
      {"read error", [](Transfer& t, Ends&) { t.src->readErr[2] = errs::New("bad sector"); }, "failed",
       "error reading from client", "canceled", false, 1},
      {"prepare read fails", [](Transfer& t, Ends&) { t.src->prepareReadErr = errs::New("no snapshot"); }, "failed",
       "failed to prepare read for sender", "canceled", false, 0},
      // The receiver's cancel may overtake the answer to the sender's end of
      // data, so the sender's error is either; its status is "canceled".
      {"receiver finalize fails", [](Transfer& t, Ends&) { t.dst->finalizeErr = errs::New("flush failed"); }, "canceled", "",
       "failed", false, 1},
      // A client that cannot prepare ends its side "failed" and is told so.
      // The receiver's start-send-data waits for the prepare: its answer
      // usually comes after the sender's cancel ("canceled"), but a handler
      // that only starts once the sender has ended answers "transfer has
      // already completed" ("failed"). Both end the receiver.
      {"sender client prepare fails",
       [](Transfer& t, Ends& e) {
         t.src->prepareErr = errs::New("snapshot gone");
         t.src->onPrepare = [&e] { Eventually([&] { return e.senderWatch->Count("TransferStartSendDataRequest") > 0; }); };
       },
       "failed", "snapshot gone", "canceled|failed", false, 0, "", true},
      {"receiver client prepare fails",
       [](Transfer& t, Ends&) {
         t.senderInitiates = true;
         t.dst->prepareErr = errs::New("no space left");
       },
       "canceled", "", "failed", false, 0, "error preparing client: no space left", false, true},
      // A client that cannot take a report fails the step that made it.
      {"sender's transferring report fails",
       [](Transfer& t, Ends&) {
         t.src->onStatus = [](const SenderStatusInfo& s) -> errs::Err {
           return s.Status == StatusTransferring && s.TransferBytesSent == 0 ? errs::New("log full") : nullptr;
         };
       },
       "failed", "failed to update client status", "canceled", false, 1},
      {"sender's bytes report fails",
       [](Transfer& t, Ends&) {
         t.src->onStatus = [](const SenderStatusInfo& s) -> errs::Err {
           return s.TransferBytesSent > 0 ? errs::New("log full") : nullptr;
         };
       },
       "failed", "failed to update client bytes sent", "canceled", false, 1},
  };
  const Image img{.size = 12 * MiB, .rangeSize = MiB, .holeEvery = 4, .seed = 5};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e;
    ASSERT_TRUE(e.pair);
    Transfer t(img);
    t.s.MaxInFlight = 2;
    t.r.MaxInFlight = 2;
    c.arrange(t, e);
    t.Start(e);
    ASSERT_TRUE(t.Wait());
    auto ss = t.sender->Status();
    EXPECT_EQ(ss.Status.String(), c.senderStatus) << Text(ss.TransferError);
    auto err = t.sender->Error();
    ASSERT_TRUE(err);
    EXPECT_NE(err->Text().find(c.senderError), std::string::npos) << err->Text();
    EXPECT_EQ(errs::HasCode(err, "e_common_transfer_data_write"), c.senderCode);
    const std::string receiverStatus = t.receiver->Status().Status.String();
    EXPECT_NE(("|" + c.receiverStatus + "|").find("|" + receiverStatus + "|"), std::string::npos)
        << receiverStatus << ": " << Text(t.receiver->Status().TransferError);
    EXPECT_EQ(t.src->Failed().size(), 1u);  // the rollback told the client
    EXPECT_EQ(t.src->cleanups.load(), c.senderCleanups);
    EXPECT_EQ(t.dst->cleanups.load(), 1);
    EXPECT_NE(Text(t.receiver->Error()).find(c.receiverError), std::string::npos) << Text(t.receiver->Error());
    if (c.senderTold) {
      EXPECT_EQ(t.src->Statuses().back(), c.senderStatus);
    }
    if (c.receiverTold) {
      EXPECT_EQ(t.dst->Statuses().back(), c.receiverStatus);
    }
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
    auto allow = t.sender->HandleStartTransferData(sync::Context::Background(), 4, true);
    ASSERT_TRUE(allow);
    EXPECT_FALSE(*allow);
    EXPECT_TRUE(t.sender->HandleReceiveComplete(sync::Context::Background()));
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
  auto s = t.sender->HandleStartTransferData(sync::Context::Background(), 1, false);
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
    return Send(req);
  }
  errs::Status Send(pb::TransferDataRequest req) {
    req.set_transfer_id(id);
    pb::TransferDataResponse resp;
    return e.pair->client->Request(req, resp, {api::WithPurpose(api::PurposeBackupData)});
  }
  errs::Result<pb::TransferDataHashResponse> Hashes(pb::TransferDataHashRequest req) {
    req.set_transfer_id(id);
    pb::TransferDataHashResponse resp;
    if (auto st = e.pair->client->Request(req, resp, {api::WithPurpose(api::PurposeBackupData)}); !st) {
      return std::unexpected(st.error());
    }
    return resp;
  }
  errs::Status Complete() {
    pb::TransferCompleteRequest req;
    req.set_transfer_id(id);
    pb::TransferCompleteResponse resp;
    return e.pair->client->Request(req, resp, {api::WithPurpose(api::PurposeBackupData)});
  }
  Ends& e;
  std::string id;
};

// One sequence held in the receiver's window. Seeing its request reach the
// handler is not enough: the request still has to reach the window, and a
// later request can overtake it on the way. So the sequence is sent twice
// at once: the window refuses whichever copy comes second as a duplicate,
// and only while the other is held, so once one copy is answered the other
// is in the window.
class HeldSequence {
 public:
  HeldSequence(RawSender& s, std::uint64_t seq, std::int64_t offset) {
    for (int i = 0; i < 2; ++i) {
      copies_[i] = std::thread([this, &s, seq, offset, i] {
        answers_[i] = s.Data(seq, offset);
        int none = -1;
        first_.compare_exchange_strong(none, i);
      });
    }
    EXPECT_TRUE(Eventually([&] { return first_.load() >= 0; }));
  }
  ~HeldSequence() { join(); }
  HeldSequence(const HeldSequence&) = delete;
  HeldSequence& operator=(const HeldSequence&) = delete;

  // The copy answered first: the one refused as a duplicate.
  errs::Status Duplicate() const { return answers_[std::max(first_.load(), 0)]; }
  // The held copy's answer, once something released it.
  errs::Status Held() {
    join();
    return answers_[first_.load() == 1 ? 0 : 1];
  }

 private:
  void join() {
    for (auto& t : copies_) {
      if (t.joinable()) t.join();
    }
  }
  std::thread copies_[2];
  errs::Status answers_[2];
  std::atomic<int> first_{-1};
};

// advertised: the capacity of the receiver's last start-send-data request.
Ends::Options RawSenderOptions(bool allowReordering, std::atomic<int>* receiveCompletes,
                               std::atomic<std::uint32_t>* advertised = nullptr) {
  return {.rawSender = true, .clientRoutes = [=](api::Router& r) {
            r.Add(pb::TransferStartSendDataRequest(),
                  [=](const sync::Context&, api::Conn& c, const apipb::v1::Message& m) -> errs::Status {
                    pb::TransferStartSendDataRequest req;
                    m.payload().UnpackTo(&req);
                    if (advertised) *advertised = req.max_in_flight();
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

void StartReceiver(Ends& e, RawReceiverRun& run, ReceiverConfig cfg,
                   const std::function<void(SparseFileReceiver&)>& tune = nullptr) {
  run.dst = std::make_shared<SparseFileReceiver>(TempPath(), 64 * MiB);
  if (tune) tune(*run.dst);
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

TEST(Receiver, WindowOrdersRefusesAndFailsAtTheEndOverAGap) {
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
  HeldSequence six(s, 6, 6 * 4096);
  EXPECT_NE(Message(six.Duplicate()).find("duplicate transfer data sequence"), std::string::npos);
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

  // The end of data while 6 waits for 4 and 5: a gap, so the transfer fails
  // and the sender learns it as the receiver's write failure.
  pb::TransferCompleteRequest c;
  c.set_transfer_id("tr_win");
  pb::TransferCompleteResponse cr;
  auto end = e.pair->client->Request(c, cr);
  ASSERT_FALSE(end);
  EXPECT_NE(end.error()->Text().find("transfer data ended with sequences missing"), std::string::npos)
      << end.error()->Text();
  EXPECT_TRUE(errs::HasCode(end.error(), "e_common_transfer_data_write"));
  EXPECT_NE(Message(six.Held()).find("transfer data ended with sequences missing"), std::string::npos);
  ASSERT_TRUE(run.done.WaitFor(30s));
  EXPECT_EQ(run.r->Status().Status, StatusFailed);
  EXPECT_EQ(completes.load(), 0);
  EXPECT_EQ(run.dst->finalized.load(), 0);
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
// A hostile sender against the receiver: every request that breaks the
// protocol or the target's bounds gets its error, nothing reaches the disk
// outside the target, and the receiver's service goes on serving.

pb::Data* AddRange(pb::TransferDataRequest& req, std::int64_t offset, std::int64_t bytes, std::int64_t length = 0) {
  auto* d = req.add_ranges();
  d->set_offset(offset);
  d->set_data(std::string(static_cast<size_t>(bytes), 'h'));
  d->set_length(length);
  return d;
}

pb::DataHash* AddHash(pb::TransferDataHashRequest& req, std::int64_t offset, std::int64_t length) {
  auto* h = req.add_ranges();
  h->set_offset(offset);
  h->set_length(length);
  h->set_hash(1);
  return h;
}

// The answers that must each carry the row's error.
using Answers = std::vector<errs::Status>;

struct HostileCase {
  std::string name;
  std::function<Answers(RawSender&, RawReceiverRun&, Ends&)> attack;
  std::string want;
  bool failsTransfer;  // otherwise the same receiver goes on to a well-formed end
  int wantWrites = -1;  // the client's writes afterwards (-1: any)
  std::function<void(SparseFileReceiver&)> tune = nullptr;
};

std::string Text(const errs::Status& st) { return st ? "" : st.error()->Text(); }

TEST(Receiver, HostileSenderTable) {
  const std::int64_t kTarget = 64 * MiB;  // StartReceiver's target
  const auto one = [](std::function<void(pb::TransferDataRequest&)> fill) {
    return [fill](RawSender& s, RawReceiverRun&, Ends&) -> Answers {
      pb::TransferDataRequest req;
      fill(req);
      return {s.Send(req)};
    };
  };
  const std::vector<HostileCase> cases = {
      {"range past the end", one([](auto& r) { AddRange(r, std::int64_t{1} << 40, 4096); }),
       "transfer data range outside the target", true, 0},
      {"range across the end", one([&](auto& r) { AddRange(r, kTarget - 100, 4096); }),
       "transfer data range outside the target", true, 0},
      {"negative offset", one([](auto& r) { AddRange(r, -4096, 4096); }), "transfer data range outside the target",
       true, 0},
      {"hole of INT64_MAX bytes",
       one([](auto& r) {
         AddRange(r, 0, 4096);
         AddRange(r, 4096, 0, std::numeric_limits<std::int64_t>::max());
       }),
       "transfer data range outside the target", true, 0},
      {"hole of negative length", one([](auto& r) { AddRange(r, 4096, 0, -1); }),
       "transfer data range outside the target", true, 0},
      {"overlapping ranges",
       one([](auto& r) {
         AddRange(r, 0, 4096);
         AddRange(r, 2048, 4096);
       }),
       "overlapping transfer data ranges", true, 0},
      {"overlapping ranges out of order",
       one([](auto& r) {
         AddRange(r, 8192, 4096);
         AddRange(r, 0, 4096);
         AddRange(r, 4096, 8192);
       }),
       "overlapping transfer data ranges", true, 0},
      {"sequence gap at the end",
       [](RawSender& s, RawReceiverRun&, Ends&) -> Answers {
         EXPECT_TRUE(s.Data(1, 0));
         HeldSequence three(s, 3, 8192);
         EXPECT_NE(Message(three.Duplicate()).find("duplicate transfer data sequence"), std::string::npos);
         auto end = s.Complete();
         return {end, three.Held()};
       },
       "transfer data ended with sequences missing", true, 1},
      {"sequence beyond the window, then the end",
       [](RawSender& s, RawReceiverRun&, Ends&) -> Answers {
         EXPECT_TRUE(s.Data(1, 0));
         EXPECT_NE(Message(s.Data(9, 4096)).find("transfer data sequence exceeds receive window"), std::string::npos);
         return {s.Complete()};
       },
       "transfer data ended with sequences missing", true, 1},
      {"duplicate sequence",
       [](RawSender& s, RawReceiverRun&, Ends&) -> Answers {
         HeldSequence two(s, 2, 4096);
         auto dup = two.Duplicate();
         EXPECT_TRUE(s.Data(1, 0));
         EXPECT_TRUE(two.Held());
         return {dup};
       },
       "duplicate transfer data sequence", false, 2},
      {"sequence already written",
       [](RawSender& s, RawReceiverRun&, Ends&) -> Answers {
         EXPECT_TRUE(s.Data(1, 0));
         return {s.Data(1, 4096)};
       },
       "transfer data sequence already written", false, 1},
      {"hash request over the bound",
       [](RawSender& s, RawReceiverRun& run, Ends&) -> Answers {
         pb::TransferDataHashRequest h;
         for (int i = 0; i < 9; ++i) AddHash(h, i * MaxDifferentialRangeSize, MaxDifferentialRangeSize);
         auto got = s.Hashes(h);
         EXPECT_EQ(run.dst->rangeReads.load(), 0);
         return {got ? errs::Status{} : std::unexpected(got.error())};
       },
       "data hash request exceeds maximum size", false, 0},
      {"hash offers near 2^63 and below 0",
       [](RawSender& s, RawReceiverRun& run, Ends&) -> Answers {
         Answers out;
         for (std::int64_t off : {std::numeric_limits<std::int64_t>::max() - 4095, std::int64_t{-4096}}) {
           pb::TransferDataHashRequest h;
           AddHash(h, 0, 4096);
           AddHash(h, off, 4096);
           auto got = s.Hashes(h);
           out.push_back(got ? errs::Status{} : std::unexpected(got.error()));
         }
         EXPECT_EQ(run.dst->rangeReads.load(), 0);
         return out;
       },
       "transfer data range outside the target", false, 0},
      {"flood of start requests for the live transfer",
       [](RawSender& s, RawReceiverRun&, Ends& e) -> Answers {
         std::atomic<int> built{0};
         e.receiverSvc->RegisterReceiverClientFactory(
             TransferTypeBackup,
             [&](const std::string&, errs::Duration, const id::AgentID&, const id::SnapshotID&,
                 const google::protobuf::Any*,
                 const std::shared_ptr<api::Conn>&) -> errs::Result<std::shared_ptr<google::protobuf::Any>> {
               ++built;
               return nullptr;
             });
         Answers out(16);
         std::vector<std::thread> threads;
         for (auto& a : out) {
           threads.emplace_back([&] {
             pb::TransferSenderStartRequest req;
             req.set_transfer_id(s.id);
             req.set_transfer_type(TransferTypeBackup.String());
             req.set_agent_id(kAgent.Text());
             req.set_snapshot_id(kSnap.Text());
             pb::TransferSenderStartResponse resp;
             a = e.pair->client->Request(req, resp);
           });
         }
         for (auto& t : threads) t.join();
         EXPECT_EQ(built.load(), 0);
         return out;
       },
       "transfer already in progress", false, 0},
      // Not hostile: the receiving client cannot take the report of the
      // bytes written, which counts as a failed write.
      {"the client's bytes report fails", [](RawSender& s, RawReceiverRun&, Ends&) -> Answers { return {s.Data(0, 0)}; },
       "error writing transfer data", true, 1,
       [](SparseFileReceiver& d) {
         d.onStatus = [](const ReceiverStatusInfo& st) -> errs::Err {
           return st.TransferBytesReceived > 0 ? errs::New("journal full") : nullptr;
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e(RawSenderOptions(false, nullptr));
    ASSERT_TRUE(e.pair);
    RawReceiverRun run;
    StartReceiver(e, run, {.TransferID = "tr_hostile", .MaxInFlight = 4}, c.tune);
    RawSender s(e, "tr_hostile");
    for (const auto& a : c.attack(s, run, e)) {
      EXPECT_NE(Text(a).find(c.want), std::string::npos) << Text(a);
    }
    if (c.failsTransfer) {
      if (!run.done.WaitFor(30s)) {
        ADD_FAILURE() << "the receiver goes on";
        run.r->Cancel(false);
        ASSERT_TRUE(run.done.WaitFor(30s));
      }
      EXPECT_EQ(run.r->Status().Status, StatusFailed);
      EXPECT_NE(Text(run.r->Error()).find(c.want), std::string::npos) << Text(run.r->Error());
      EXPECT_EQ(run.dst->cleanups.load(), 1);
    } else {
      // The same receiver takes a well-formed batch and the end of data.
      EXPECT_EQ(run.r->Status().Status, StatusTransferring);
      ASSERT_TRUE(s.Data(0, 32 * MiB));
      ASSERT_TRUE(s.Complete());
      ASSERT_TRUE(run.done.WaitFor(30s));
      EXPECT_EQ(run.r->Status().Status, StatusSucceeded) << Text(run.r->Error());
    }
    if (c.wantWrites >= 0) {
      EXPECT_EQ(run.dst->writes.load(), c.wantWrites + (c.failsTransfer ? 0 : 1));
    }
    EXPECT_EQ(run.dst->FileSize(), kTarget);  // nothing written outside the target

    // The service serves a well-formed transfer on the same connection.
    ASSERT_TRUE(Eventually([&] { return !e.receiverSvc->Receiver("tr_hostile"); }));
    RawReceiverRun next;
    StartReceiver(e, next, {.TransferID = "tr_next", .MaxInFlight = 4});
    RawSender good(e, "tr_next");
    EXPECT_TRUE(good.Data(1, 0));
    EXPECT_TRUE(good.Data(2, 4096));
    ASSERT_TRUE(good.Complete());
    ASSERT_TRUE(next.done.WaitFor(30s));
    EXPECT_EQ(next.r->Status().Status, StatusSucceeded) << Text(next.r->Error());
    EXPECT_EQ(next.dst->writes.load(), 2);
  }
}

// The receiver's limits at their exact values: the 64 batches it accepts in
// flight and a range of 8 MiB to compare (in a request of the most bytes).
TEST(Receiver, BoundsAtTheirExactValues) {
  std::atomic<std::uint32_t> advertised{0};
  Ends e(RawSenderOptions(false, nullptr, &advertised));
  ASSERT_TRUE(e.pair);
  RawReceiverRun run;
  StartReceiver(e, run, {.TransferID = "tr_edge", .MaxInFlight = 100});
  EXPECT_EQ(advertised.load(), 64u);
  RawSender s(e, "tr_edge");
  EXPECT_NE(Message(s.Data(65, 0)).find("transfer data sequence exceeds receive window"), std::string::npos);
  errs::Status held;
  std::thread t([&] { held = s.Data(64, 0); });
  ASSERT_TRUE(Eventually([&] { return e.receiverWatch->Count("TransferDataRequest") == 2; }));
  for (std::uint64_t seq = 1; seq < 64; ++seq) ASSERT_TRUE(s.Data(seq));  // no ranges: keeps the order dense
  t.join();
  EXPECT_TRUE(held) << Text(held);

  std::string range(static_cast<size_t>(MaxDifferentialRangeSize), '\0');
  for (size_t i = 0; i < range.size(); ++i) range[i] = static_cast<char>(i * 7 + 3);
  ASSERT_EQ(::pwrite(run.dst->Fd(), range.data(), range.size(), 0), static_cast<ssize_t>(range.size()));
  pb::TransferDataHashRequest h;
  for (int i = 0; i < 8; ++i) AddHash(h, i * MaxDifferentialRangeSize, MaxDifferentialRangeSize)->set_hash(Hash(range));
  auto got = s.Hashes(h);  // 64 MiB: the most one request may ask for
  ASSERT_TRUE(got) << got.error()->Text();
  ASSERT_EQ(got->ranges_size(), 8);
  EXPECT_FALSE(got->ranges(0).changed());
  EXPECT_TRUE(got->ranges(1).changed());
  EXPECT_GT(run.dst->rangeReads.load(), 0);
  // 65, refused before, is missing until it is sent again.
  EXPECT_NE(Message(s.Complete()).find("transfer data ended with sequences missing"), std::string::npos);
  ASSERT_TRUE(run.done.WaitFor(30s));
  EXPECT_EQ(run.r->Status().Status, StatusFailed);
}

TEST(Receiver, ARefusedSequenceSentAgainClosesTheGap) {
  Ends e(RawSenderOptions(false, nullptr));
  ASSERT_TRUE(e.pair);
  RawReceiverRun run;
  StartReceiver(e, run, {.TransferID = "tr_again", .MaxInFlight = 2});
  RawSender s(e, "tr_again");
  EXPECT_NE(Message(s.Data(3, 0)).find("transfer data sequence exceeds receive window"), std::string::npos);
  ASSERT_TRUE(s.Data(1, 0));
  ASSERT_TRUE(s.Data(2, 4096));
  ASSERT_TRUE(s.Data(3, 8192));
  ASSERT_TRUE(s.Complete());
  ASSERT_TRUE(run.done.WaitFor(30s));
  EXPECT_EQ(run.r->Status().Status, StatusSucceeded) << Text(run.r->Error());
}

// A comparison reads on the transfer's behalf: when the transfer stops, the
// client's read is told, and the receiver does not wait for it to finish.
TEST(Receiver, HashComparisonsStopWithTheTransfer) {
  Ends e(RawSenderOptions(false, nullptr));
  ASSERT_TRUE(e.pair);
  RawReceiverRun run;
  std::atomic<int> readSaw{0};  // 1: its context ended, 2: it waited in vain
  StartReceiver(e, run, {.TransferID = "tr_cmp", .MaxInFlight = 4}, [&](SparseFileReceiver& d) {
    d.onReadRange = [&](const sync::Context& ctx) { readSaw = ctx.WaitFor(30s) ? 1 : 2; };
  });
  RawSender s(e, "tr_cmp");
  std::thread t([&] {
    pb::TransferDataHashRequest h;
    AddHash(h, 0, 4096);
    (void)s.Hashes(h);  // answered either way; what matters is the read's context
  });
  ASSERT_TRUE(Eventually([&] { return run.dst->rangeReads.load() == 1; }));
  run.r->Cancel(false);
  ASSERT_TRUE(run.done.WaitFor(60s));
  t.join();
  EXPECT_EQ(readSaw.load(), 1);
  EXPECT_EQ(run.r->Status().Status, StatusCanceled);
}

// ---------------------------------------------------------------------------
// Cancels that come late, repeated requests and synchronous ends

// Once the receiver has finalized, a cancel is too late: the client is
// cleaned up once and both ends succeed, whoever asked for the cancel.
TEST(Transfer, ACancelDuringTheReceiversCleanupIsTooLate) {
  for (bool fromPeer : {false, true}) {
    SCOPED_TRACE(fromPeer ? "a cancel from the sender's end" : "the receiver's own cancel");
    Ends e;
    ASSERT_TRUE(e.pair);
    Transfer t(Image{.size = 4 * MiB, .rangeSize = MiB, .seed = 31});
    std::once_flag once;
    t.dst->onCleanup = [&] {
      std::call_once(once, [&] {
        if (fromPeer) {
          pb::TransferCancelRequest cancel;
          cancel.set_transfer_id(t.id);
          pb::TransferCancelResponse resp;
          EXPECT_TRUE(e.pair->client->Request(cancel, resp));
        } else {
          t.Receiver()->Cancel(true);
        }
      });
    };
    t.Start(e);
    ASSERT_TRUE(t.Wait());
    EXPECT_EQ(t.dst->cleanups.load(), 1);
    EXPECT_EQ(t.receiver->Status().Status, StatusSucceeded) << Text(t.receiver->Error());
    EXPECT_EQ(t.sender->Status().Status, StatusSucceeded) << Text(t.sender->Error());
    EXPECT_EQ(e.senderWatch->Count("TransferCancelRequest"), 0);
  }
}

// Start-send-data requests repeated during the transfer find no stage to
// take them; each ends when its requester gives up, not when the task ends,
// so that they cannot fill the connection's places for requests.
TEST(Transfer, RepeatedStartSendDataRequestsEndWithTheirRequests) {
  Ends e;
  ASSERT_TRUE(e.pair);
  const Image img{.size = 8 * MiB, .rangeSize = MiB, .seed = 32};
  Transfer t(img);
  t.s.ChunkSize = MiB;
  sync::Event gate;
  t.src->onRead = [&](int n) {
    if (n == 2) gate.WaitFor(120s);  // longer than the wait for the handlers below
  };
  t.Start(e);
  ASSERT_TRUE(Eventually([&] { return t.src->reads.load() >= 3; }));
  constexpr int kRepeats = 40;
  auto [ctx, giveUp] = sync::WithCancel(sync::Context::Background());
  std::vector<std::thread> repeats;
  for (int i = 0; i < kRepeats; ++i) {
    repeats.emplace_back([&, c = ctx] {
      pb::TransferStartSendDataRequest req;
      req.set_transfer_id(t.id);
      req.set_max_in_flight(64);
      pb::TransferStartSendDataResponse resp;
      EXPECT_FALSE(e.pair->server->RequestCtx(c, req, resp));
    });
  }
  const std::string kStart = "TransferStartSendDataRequest";
  ASSERT_TRUE(Eventually([&] { return e.senderWatch->Count(kStart) == kRepeats + 1; }));
  giveUp();
  for (auto& r : repeats) r.join();
  EXPECT_TRUE(Eventually([&] { return e.senderWatch->Running(kStart) == 0; })) << e.senderWatch->Running(kStart);
  gate.Fire();
  ASSERT_TRUE(t.Wait());
  EXPECT_EQ(t.sender->Status().Status, StatusSucceeded);
  EXPECT_EQ(t.receiver->Status().Status, StatusSucceeded);
  ExpectByteExact(img, t);
}

// A sender and a receiver run on the callers' threads: each call returns
// once its end's task has ended and the transfer has left the service.
TEST(Transfer, SynchronousEndsRunOnTheCallersThreads) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "the sender cancels" : "to the end");
    Ends e;
    ASSERT_TRUE(e.pair);
    const Image img{.size = 6 * MiB, .rangeSize = MiB, .seed = 33};
    auto src = std::make_shared<PatternSender>(img);
    auto dst = std::make_shared<SparseFileReceiver>(TempPath(), img.size);
    sync::Event gate;
    src->onRead = [&](int n) {
      if (cancel && n == 2) gate.WaitFor(30s);
    };
    ASSERT_TRUE(e.senderSvc->SetSenderClient("tr_sync", src));
    ASSERT_TRUE(e.receiverSvc->SetReceiverClient("tr_sync", dst));
    auto s = e.senderSvc->NewSender({.TransferID = "tr_sync",
                                     .TransferType = TransferTypeBackup,
                                     .TransferPurpose = api::PurposeBackupData,
                                     .AgentID = kAgent,
                                     .SnapshotID = kSnap,
                                     .Receiver = e.pair->client,
                                     .MaxInFlight = 2,
                                     .ChunkSize = MiB});
    auto r = e.receiverSvc->NewReceiver({.TransferID = "tr_sync",
                                         .TransferType = TransferTypeBackup,
                                         .AgentID = kAgent,
                                         .SnapshotID = kSnap,
                                         .Sender = e.pair->server,
                                         .MaxInFlight = 2});
    ASSERT_TRUE(s && r);
    struct Returned {
      std::thread::id thread;
      TransferStatus status;
      bool left = false;
      bool shutdown = false;
    };
    Returned sent, received;
    std::atomic<bool> sShut{false}, rShut{false};
    std::thread st([&, caller = std::this_thread::get_id()] {
      (void)(*s)->Send(
          sync::Context::Background(), [&] { sShut = true; }, true);
      sent = {std::this_thread::get_id(), (*s)->Status().Status, !e.senderSvc->Sender("tr_sync"), sShut.load()};
      EXPECT_NE(sent.thread, caller);
    });
    std::thread rt([&] {
      (void)(*r)->Receive([&] { rShut = true; }, true);
      received = {std::this_thread::get_id(), (*r)->Status().Status, !e.receiverSvc->Receiver("tr_sync"),
                  rShut.load()};
    });
    if (cancel) {
      ASSERT_TRUE(Eventually([&] { return src->reads.load() >= 3; }));
      EXPECT_FALSE(e.senderTasks->Exists((*s)->TaskID()));  // on no queue
      (*s)->Cancel(true);
      gate.Fire();
    }
    st.join();
    rt.join();
    const TransferStatus want = cancel ? StatusCanceled : StatusSucceeded;
    EXPECT_EQ(sent.status, want);
    EXPECT_EQ(received.status, want);
    EXPECT_TRUE(sent.left && sent.shutdown);
    EXPECT_TRUE(received.left && received.shutdown);
    if (!cancel) {
      EXPECT_EQ(dst->Hash(), img.Hash());
    }
  }
}

// A task that ends without ever reaching its stages (here: its queue does
// not exist) leaves its status as it was; handlers waiting for a stage are
// still let go.
TEST(Transfer, HandlersAreLetGoWhenTheTaskEndsWithoutAFinalStatus) {
  Ends e;
  ASSERT_TRUE(e.pair);
  auto src = std::make_shared<PatternSender>(Image{.size = MiB});
  src->taskType = "no such queue";
  auto dst = std::make_shared<SparseFileReceiver>(TempPath(), MiB);
  dst->taskType = "no such queue";
  ASSERT_TRUE(e.senderSvc->SetSenderClient("tr_lost", src));
  ASSERT_TRUE(e.receiverSvc->SetReceiverClient("tr_lost", dst));
  auto s = e.senderSvc->NewSender({.TransferID = "tr_lost", .AgentID = kAgent, .SnapshotID = kSnap,
                                   .Receiver = e.pair->client});
  auto r = e.receiverSvc->NewReceiver({.TransferID = "tr_lost", .AgentID = kAgent, .SnapshotID = kSnap,
                                       .Sender = e.pair->server});
  ASSERT_TRUE(s && r);
  auto start = std::async(std::launch::async,
                          [&] { return (*s)->HandleStartTransferData(sync::Context::Background(), 4, false); });
  auto complete = std::async(std::launch::async, [&] { return (*s)->HandleReceiveComplete(sync::Context::Background()); });
  auto data = std::async(std::launch::async, [&] { return (*r)->HandleData(std::make_shared<pb::TransferDataRequest>()); });
  EXPECT_TRUE(errs::Is((*s)->Send(sync::Context::Background(), nullptr, false).error(), task::ErrQueueNotFound()));
  EXPECT_TRUE(errs::Is((*r)->Receive(nullptr, false).error(), task::ErrQueueNotFound()));
  ASSERT_EQ(start.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(complete.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(data.wait_for(30s), std::future_status::ready);
  auto st = start.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(errs::Nearest(st.error())->Message(), "transfer has already completed");
  EXPECT_TRUE(complete.get());
  EXPECT_EQ(Message(data.get()), "transfer is no longer receiving data");
  EXPECT_EQ((*s)->Status().Status, StatusCreated);
  EXPECT_EQ((*r)->Status().Status, StatusCreated);
  EXPECT_FALSE(e.senderSvc->Sender("tr_lost"));
  EXPECT_FALSE(e.receiverSvc->Receiver("tr_lost"));
}

// "canceled" is never replaced by what a stage reports afterwards, except
// by "failed" when the data stage ends on the receiver's write failure.
TEST(Transfer, CanceledStaysUnlessTheReceiverFailedToWrite) {
  for (bool writeFailure : {false, true}) {
    SCOPED_TRACE(writeFailure ? "a write failure after a plain cancel" : "a plain cancel during PrepareRead");
    Ends e;
    ASSERT_TRUE(e.pair);
    Transfer t(Image{.size = 8 * MiB, .rangeSize = MiB, .seed = 34});
    t.s.ChunkSize = MiB;
    sync::Event gate;
    if (writeFailure) {
      t.src->onRead = [&](int n) {
        if (n == 2) gate.WaitFor(30s);
      };
    } else {
      t.src->onPrepareRead = [&](const sync::Context& ctx) -> errs::Status {
        gate.Fire();
        if (ctx.WaitFor(30s)) return std::unexpected(ctx.Err());
        return {};
      };
    }
    t.Start(e);
    auto cancel = [&](bool write) {
      pb::TransferCancelRequest req;
      req.set_transfer_id(t.id);
      if (write) {
        req.add_codes("e_common_transfer_data_write");
        req.set_message("error writing transfer data: disk died");
      }
      pb::TransferCancelResponse resp;
      EXPECT_TRUE(e.pair->server->Request(req, resp));
    };
    if (writeFailure) {
      ASSERT_TRUE(Eventually([&] { return t.src->reads.load() >= 3; }));
      cancel(false);
      cancel(true);
      gate.Fire();
    } else {
      ASSERT_TRUE(gate.WaitFor(30s));
      cancel(false);
    }
    ASSERT_TRUE(t.senderDone.WaitFor(60s));
    auto st = t.src->Statuses();
    if (writeFailure) {
      EXPECT_EQ(t.sender->Status().Status, StatusFailed);
      EXPECT_NE(Text(t.sender->Error()).find("transfer receiver failed"), std::string::npos) << Text(t.sender->Error());
      EXPECT_EQ(st.back(), "failed");
    } else {
      EXPECT_EQ(t.sender->Status().Status, StatusCanceled);
      auto first = std::find(st.begin(), st.end(), "canceled");
      ASSERT_NE(first, st.end());
      EXPECT_TRUE(std::all_of(first, st.end(), [](const std::string& x) { return x == "canceled"; }));
      t.Receiver()->Cancel(false);  // the sender, cancelled, does not cancel back
    }
    ASSERT_TRUE(t.receiverDone.WaitFor(60s));
  }
}

// The sender's batch limits at their exact values.
TEST(Sender, BatchLimitsAtTheirExactValues) {
  auto batch = [](bool differential, std::vector<Data> ranges) {
    TransferData b;
    b.Differential = differential;
    b.Ranges = std::move(ranges);
    return b;
  };
  auto bytes = [](std::int64_t n) { return std::string(static_cast<size_t>(n), 'x'); };
  const std::int64_t chunk = 4 * MiB;
  struct Case {
    std::string name;
    TransferData batch;
    std::int64_t maxBytes;
    std::string want;  // empty: valid
  } cases[] = {
      {"exactly the chunk size", batch(false, {DataRange(0, bytes(chunk - 1)), DataRange(chunk, bytes(1))}), chunk, ""},
      {"one byte over", batch(false, {DataRange(0, bytes(chunk)), DataRange(chunk, bytes(1))}), chunk,
       "sender client read exceeds maximum size"},
      {"holes carry no bytes", batch(false, {HoleRange(0, std::int64_t{1} << 40), DataRange(0, bytes(chunk))}), chunk,
       ""},
      {"differential range of exactly 8 MiB", batch(true, {DataRange(0, bytes(MaxDifferentialRangeSize))}), 16 * MiB,
       ""},
      {"differential range one byte over", batch(true, {DataRange(0, bytes(MaxDifferentialRangeSize + 1))}), 16 * MiB,
       "differential range exceeds maximum size"},
      {"plain range over 8 MiB", batch(false, {DataRange(0, bytes(MaxDifferentialRangeSize + 1))}), 16 * MiB, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validateSenderClientRead(&c.batch, c.maxBytes);
    EXPECT_EQ(Message(st), c.want);
  }
  EXPECT_TRUE(validateSenderClientRead(nullptr, chunk));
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
  // A transfer of its own for each case: the one a start began may still be
  // ending when the next start comes, and a start for a transfer in
  // progress is refused.
  int n = 0;
  for (const auto& c : tcases) {
    pb::TransferSenderStartRequest req;
    req.set_transfer_id("tr_y" + std::to_string(n++));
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

  // No connection, no sender or receiver either: refused when made, not
  // when a stage would first use the connection.
  ASSERT_TRUE(e.senderSvc->SetSenderClient("tr_none", std::make_shared<PatternSender>(Image{.size = MiB})));
  s = e.senderSvc->NewSender({.TransferID = "tr_none", .AgentID = kAgent, .SnapshotID = kSnap});
  ASSERT_FALSE(s);
  EXPECT_EQ(errs::Nearest(s.error())->Message(), "sender has no connection to the receiver");
  EXPECT_FALSE(e.senderSvc->Sender("tr_none"));
  ASSERT_TRUE(e.receiverSvc->SetReceiverClient("tr_none", std::make_shared<SparseFileReceiver>(TempPath(), MiB)));
  auto r = e.receiverSvc->NewReceiver({.TransferID = "tr_none", .AgentID = kAgent, .SnapshotID = kSnap});
  ASSERT_FALSE(r);
  EXPECT_EQ(errs::Nearest(r.error())->Message(), "receiver has no connection to the sender");
  EXPECT_FALSE(e.receiverSvc->Receiver("tr_none"));
}

// A start for a transfer ID that is live is refused and never replaces the
// live transfer, whichever side asks and however it asks.
TEST(Service, AStartForALiveTransferIsRefused) {
  Ends e;
  ASSERT_TRUE(e.pair);
  const Image img{.size = 8 * MiB, .rangeSize = MiB, .seed = 35};
  Transfer t(img);
  t.s.ChunkSize = MiB;
  sync::Event gate;
  t.src->onRead = [&](int n) {
    if (n == 2) gate.WaitFor(30s);
  };
  std::atomic<int> receiversBuilt{0};
  t.Start(e);
  ASSERT_TRUE(Eventually([&] { return t.src->reads.load() >= 3; }));
  // The receiving side also builds receivers of the type when a sender asks.
  e.receiverSvc->RegisterReceiverClientFactory(
      TransferTypeAgentlessBackup,
      [&](const std::string&, errs::Duration, const id::AgentID&, const id::SnapshotID&, const google::protobuf::Any*,
          const std::shared_ptr<api::Conn>&) -> errs::Result<std::shared_ptr<google::protobuf::Any>> {
        ++receiversBuilt;
        return nullptr;
      });
  const auto live = t.Sender();

  pb::TransferReceiverStartRequest again;
  again.set_transfer_id(t.id);
  again.set_transfer_type(TransferTypeAgentlessBackup.String());
  again.set_agent_id(kAgent.Text());
  again.set_snapshot_id(kSnap.Text());
  pb::TransferReceiverStartResponse aresp;
  auto st = e.pair->server->Request(again, aresp);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error()->Text().find("transfer already in progress"), std::string::npos) << st.error()->Text();
  EXPECT_EQ(*e.senderSvc->Sender(t.id), live);
  EXPECT_EQ(t.Sender(), live);  // the factory did not run again

  pb::TransferSenderStartRequest toReceiver;
  toReceiver.set_transfer_id(t.id);
  toReceiver.set_transfer_type(TransferTypeAgentlessBackup.String());
  toReceiver.set_agent_id(kAgent.Text());
  toReceiver.set_snapshot_id(kSnap.Text());
  pb::TransferSenderStartResponse sresp;
  st = e.pair->client->Request(toReceiver, sresp);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error()->Text().find("transfer already in progress"), std::string::npos) << st.error()->Text();
  EXPECT_EQ(receiversBuilt.load(), 0);

  // Nor does a local caller replace it.
  auto direct = e.senderSvc->NewSender({.TransferID = t.id, .AgentID = kAgent, .SnapshotID = kSnap,
                                        .Receiver = e.pair->client});
  ASSERT_FALSE(direct);
  EXPECT_EQ(errs::Nearest(direct.error())->Message(), "transfer already in progress");

  gate.Fire();
  ASSERT_TRUE(t.Wait());
  EXPECT_EQ(t.sender->Status().Status, StatusSucceeded) << Text(t.sender->Error());
  EXPECT_EQ(t.receiver->Status().Status, StatusSucceeded) << Text(t.receiver->Error());
  ExpectByteExact(img, t);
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

#if defined(KELVO_TSAN)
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
