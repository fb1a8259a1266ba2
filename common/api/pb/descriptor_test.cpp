// The inventory of the message packages: every file holds exactly the messages
// of the table, in this order, and nothing else; the schema keeps to plain
// proto3 (no enumerations, one-of groups, presence fields or options beyond
// the one deprecated field); reserved numbers and names are where peers expect
// them.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "agentpb/cli/v1/agent_cli.pb.h"
#include "agentpb/cloud/v1/agent_cloud.pb.h"
#include "agentpb/device/v1/agent_device.pb.h"
#include "agentpb/gui/v1/agent_gui.pb.h"
#include "apipb/v1/api.pb.h"
#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "commonpb/v1/common.pb.h"
#include "commonpb/v1/transfer.pb.h"
#include "devicepb/agent/v1/device_agent.pb.h"
#include "murlopb/any/v1/murlo_any.pb.h"

namespace {

namespace fs = std::filesystem;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// One row of the expected inventory. The path identifies a row, not the package: commonpb.v1 has
// two rows, one for each of its files.
struct File {
  // Relative to the proto directory, with forward slashes. The same text is compared with the
  // files on disk and used as the lookup key in the descriptor pool, so it must match both.
  const char* path;
  const char* package;
  std::vector<std::string> messages;  // top level, in declaration order
  std::set<std::string> nested;       // map entries, as "Parent.Entry"
  // Paths of the files imported directly; what those import in turn does not belong here. A set,
  // so the order of import lines is free.
  std::set<std::string> imports;
};

// The table every test below walks. A change to the schema needs the matching change here: a
// message goes at its place in the declaration order, and a map field adds an entry to nested,
// named after the field in camel case with "Entry" appended, as metadata gives
// "Message.MetadataEntry".
const std::vector<File>& Files() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid and the tests share one copy.
  static const std::vector<File> files = {
      {"apipb/v1/api.proto", "apipb.v1", {"AuthContext", "Message", "Error", "CancelRequest", "Disconnect"},
       {"Message.MetadataEntry"},
       {"google/protobuf/any.proto"}},
      {"commonpb/v1/common.proto",
       "commonpb.v1",
       {"Policy",
        "AgentVolume",
        "AgentVolumeV2WithPolicy",
        "AgentDisk",
        "AgentPartition",
        "AgentVolumeExtent",
        "AgentVolumesAndDisks",
        "AgentVolumesAndDisksV2",
        "BackupStatusVolume",
        "BackupStatusDisk",
        "BackupStatusPartition",
        "BackupStatusResponse",
        "DeviceAgent",
        "VSSWriter",
        "VSSWriterConfig",
        "DefaultRestoreSettings",
        "VerifyFSResult",
        "VerifyFSPartitionResult",
        "VerifyFSVolumeResult",
        "VerifyBootResult",
        "Address",
        "Addr",
        "Addrs",
        "FileIndexResult",
        "FileIndexVolumeResult",
        "FileIndexPath",
        "FileIndexPathVersion",
        "VerifyServiceResult",
        "ServiceVerificationResult",
        "Hypervisor",
        "EFIVariables",
        "EFIVariable",
        "VaultInfo",
        "VaultRequestSummary",
        "VaultRequestAgentSummary"},
       {"BackupStatusResponse.ErrorFieldsEntry"},
       {"google/protobuf/timestamp.proto"}},
      {"commonpb/v1/transfer.proto",
       "commonpb.v1",
       {"Data",
        "DataHash",
        "DataHashResult",
        "TransferSenderStartRequest",
        "TransferSenderStartResponse",
        "TransferReceiverStartRequest",
        "TransferReceiverStartResponse",
        "TransferStartSendDataRequest",
        "TransferStartSendDataResponse",
        "TransferDataRequest",
        "TransferDataResponse",
        "TransferDataHashRequest",
        "TransferDataHashResponse",
        "TransferCompleteRequest",
        "TransferCompleteResponse",
        "TransferReceiveCompleteRequest",
        "TransferReceiveCompleteResponse",
        "TransferCancelRequest",
        "TransferCancelResponse"},
       {},
       {"google/protobuf/any.proto", "google/protobuf/duration.proto"}},
      {"murlopb/any/v1/murlo_any.proto", "murlopb.any.v1", {"LogRequest", "LogResponse"}, {}, {}},
      {"agentpb/device/v1/agent_device.proto",
       "agentpb.device.v1",
       {// backup control
        "StatusRequest", "StatusResponse", "Backup", "BackupListRequest", "BackupListResponse", "BackupStartVolume",
        "BackupStartDiskAndPartitions", "BackupStartRequest", "BackupStartResponse", "BackupStartSendDataRequest",
        "BackupStartSendDataResponse", "VolumeHash", "BackupCompleteRequest", "BackupCompleteResponse",
        "BackupCancelRequest", "BackupCancelResponse", "BackupStatusRequest", "AskCheckinRequest",
        "AskCheckinResponse",
        // file-restore push
        "FileRestorePushInitRequest", "FileRestorePushInitResponse", "FileRestorePushSendChunkRequest",
        "FileRestorePushSendChunkResponse", "FileRestorePushCompleteRequest", "FileRestorePushCompleteResponse",
        "FileRestorePushDeleteRequest", "FileRestorePushCleanupRequest", "FileRestorePushCleanupResponse",
        "FileRestorePushDeleteResponse",
        // Hyper-V and agentless
        "HypervisorCapabilities", "HypervisorInfoRequest", "HypervisorInfoResponse", "GuestInfo", "DiskInfo", "VMInfo",
        "VMListRequest", "VMListResponse", "SnapshotDisk", "SnapshotCreateRequest", "SnapshotCreateResponse",
        "VMConfigFile", "VMConfigRequest", "VMConfigResponse", "DiskLayoutRequest", "DiskLayoutResponse",
        "SnapshotSealRequest", "SnapshotSealResponse", "SnapshotInfo", "SnapshotListRequest", "SnapshotListResponse",
        "SnapshotReleaseRequest", "SnapshotReleaseResponse", "AgentlessTransferDiskInfo", "AgentlessTransferRequest",
        "AgentlessTransferResponse"},
       {"SnapshotSealRequest.PrevCbtIdsEntry", "SnapshotSealResponse.CbtIdsEntry", "AgentlessTransferRequest.DisksEntry",
        "AgentlessTransferResponse.BackupTypesEntry"},
       {"commonpb/v1/common.proto", "google/protobuf/timestamp.proto", "google/protobuf/wrappers.proto"}},
      {"agentpb/cloud/v1/agent_cloud.proto",
       "agentpb.cloud.v1",
       {"AskCheckinRequest", "AskCheckinResponse", "AgentUnpairRequest", "AgentUnpairResponse",
        "AskReconcileServicesRequest", "AskReconcileServicesResponse"},
       {},
       {}},
      {"agentpb/cli/v1/agent_cli.proto",
       "agentpb.cli.v1",
       {"StatusRequest",
        "StatusResponse",
        "InfoRequest",
        "InfoResponse",
        "CheckinRequest",
        "CheckinResponse",
        "Backup",
        "BackupListRequest",
        "BackupListResponse",
        "BackupStartVolume",
        "BackupStartRequest",
        "BackupStartResponse",
        "BackupStartSendDataRequest",
        "BackupStartSendDataResponse",
        "BackupCompleteRequest",
        "BackupCompleteResponse",
        "BackupCancelRequest",
        "BackupCancelResponse",
        "BackupStatusRequest",
        "DisksRequest",
        "DisksResponse",
        "AgentUnpairRequest",
        "AgentUnpairResponse",
        "CBTState",
        "CBTStateListRequest",
        "CBTStateListResponse",
        "CBTTrackingInfo",
        "CBTTrackingInfoListRequest",
        "CBTTrackingInfoListResponse",
        "CBTDeleteTrackingRequest",
        "CBTDeleteTrackingResponse",
        "CBTDisableRequest",
        "CBTDisableResponse",
        "CBTDisableShutdownTrackingRequest",
        "CBTDisableShutdownTrackingResponse",
        "CBTChangeFileStatistics",
        "CBTChangeFileInfo",
        "CBTTChangeFileInfoRequest",
        "CBTTChangeFileInfoResponse",
        "WatchcatRequest",
        "WatchcatResponse",
        "ReconcileServicesRequest",
        "ReconcileServicesResponse",
        "FeatureCacheInvalidateRequest",
        "FeatureCacheInvalidateResponse"},
       {},
       {"commonpb/v1/common.proto"}},
      {"agentpb/gui/v1/agent_gui.proto",
       "agentpb.gui.v1",
       {"MenuUpdateRequest", "MenuUpdateResponse", "ShutdownRequest", "ShutdownResponse", "Action",
        "ToastNotificationRequest", "ToastNotificationResponse"},
       {},
       {}},
      {"devicepb/agent/v1/device_agent.proto",
       "devicepb.agent.v1",
       {"BackupDataRange", "BackupDataRequest", "BackupDataResponse", "BackupDiffMergeDataRange",
        "BackupDiffMergeDataRequest", "BackupDiffMergeDataRangeResult", "BackupDiffMergeDataResponse",
        "BackupTransferCompleteRequest", "BackupTransferCompleteResponse", "BackupAgentCompleteRequest",
        "BackupAgentCompleteResponse", "ServiceVerificationResult", "VerifyStatusRequest", "VerifyStatusResponse",
        "HelloRequest", "HelloResponse"},
       {},
       {}},
      {"cloudpb/agent/v1/cloud_agent.proto",
       "cloudpb.agent.v1",
       {// enrolment and check-in
        "CertificateCreateRequest", "CertificateCreateResponse", "QuiescenceScript", "HyperVInfo",
        "AgentCheckinRequest", "AgentCheckinResponse",
        // pairing, update, services and features
        "CandidateDevicesRequest", "CandidateDevicesResponse", "CandidateDevice", "ReachableDevicesRequest",
        "ReachableDevicesResponse", "AgentShortQRCodeRequest", "AgentShortQRCodeResponse", "ReleaseInfoRequest",
        "ReleaseInfoResponse", "AttemptUpdateRequest", "AttemptUpdateResponse", "UpdateFailureRequest",
        "UpdateFailureResponse", "AgentService", "ReconcileServicesRequest", "ReconcileServicesResponse",
        "FeatureCheckRequest", "FeatureCheckResponse"},
       {},
       {"commonpb/v1/common.proto", "google/protobuf/timestamp.proto"}},
  };
  return files;
}

// Looks up a file's descriptor by its path. A new row in the table also needs one of its messages
// in the list below, unless something else links that file: generated code that nothing refers to
// may be dropped by the linker, and the file would then be absent from the pool.
const FileDescriptor* Find(const char* path) {
  // Referencing one message of every file links its generated code.
  static const Descriptor* linked[] = {
      apipb::v1::Message::descriptor(),           commonpb::v1::Policy::descriptor(),
      commonpb::v1::Data::descriptor(),           murlopb::any::v1::LogRequest::descriptor(),
      agentpb::device::v1::Backup::descriptor(),  agentpb::cloud::v1::AskCheckinRequest::descriptor(),
      agentpb::cli::v1::Backup::descriptor(),     agentpb::gui::v1::Action::descriptor(),
      devicepb::agent::v1::HelloRequest::descriptor(), cloudpb::agent::v1::AgentService::descriptor(),
  };
  (void)linked;
  // Null when no linked file was registered under that path, which the callers turn into a test
  // failure.
  return DescriptorPool::generated_pool()->FindFileByName(path);
}

// Adds the nested messages of d to out, at every depth. The prefix must already end in a dot: for
// the envelope it is "Message.", which with the nested name gives "Message.MetadataEntry".
void CollectNested(const Descriptor* d, const std::string& prefix, std::set<std::string>& out) {
  for (int i = 0; i < d->nested_type_count(); ++i) {
    std::string name = prefix + d->nested_type(i)->name();
    out.insert(name);
    // The name found so far, with a dot, becomes the prefix one level down, so a deeper message
    // would be listed with its whole chain of parents.
    CollectNested(d->nested_type(i), name + ".", out);
  }
}

// Compares three views of the schema: the files on disk, the table, and the descriptors linked
// into this program. The disk check catches a file that was added but never listed, which the loop
// over the table alone could not notice.
TEST(Descriptors, EveryPackageHoldsExactlyItsMessagesInOrder) {
  std::set<std::string> on_disk, in_table;
  // KELVO_PROTO_DIR must be defined by the build as the root of the proto tree. The walk goes into
  // subdirectories and throws if the root does not exist, which fails the test.
  for (const auto& e : fs::recursive_directory_iterator(KELVO_PROTO_DIR)) {
    // Made relative to the root, so that a file is named as in the table, for example
    // "apipb/v1/api.proto". Files with other extensions are ignored.
    if (e.path().extension() == ".proto") on_disk.insert(fs::relative(e.path(), KELVO_PROTO_DIR).string());
  }
  for (const auto& f : Files()) in_table.insert(f.path);
  // Sets are compared, so the order of the walk, which the file system decides, does not matter. A
  // file missing from either side fails.
  EXPECT_EQ(on_disk, in_table) << "a package file is missing from the tree or from the table";

  for (const auto& f : Files()) {
    SCOPED_TRACE(f.path);
    const FileDescriptor* fd = Find(f.path);
    // Fatal, since everything after it reads through fd; the rows that follow are then not checked
    // in this run.
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->package(), f.package);
    std::vector<std::string> top;
    std::set<std::string> nested;
    for (int i = 0; i < fd->message_type_count(); ++i) {
      // The descriptor's name leaves out the package, as the table does. The index follows the
      // order of declaration in the file.
      top.push_back(fd->message_type(i)->name());
      CollectNested(fd->message_type(i), fd->message_type(i)->name() + ".", nested);
    }
    // A vector comparison: a message that was moved fails just as one that was added, removed or
    // renamed does. The nested names below are a set and may come in another order.
    EXPECT_EQ(top, f.messages);
    EXPECT_EQ(nested, f.nested);
    std::set<std::string> imports;
    for (int i = 0; i < fd->dependency_count(); ++i) imports.insert(fd->dependency(i)->name());
    EXPECT_EQ(imports, f.imports);
    // The file listing shows that the messages exist; this shows that they can be found by full
    // name, such as "apipb.v1.Message", which is how ResponseType finds an answer.
    for (const auto& name : f.messages) {
      EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(f.package) + "." + name),
                nullptr)
          << name;
    }
  }
}

// Checks each file, then each of its messages at every depth, then each of their fields. Most
// checks here are not fatal, so one run reports several departures from the plain style.
TEST(Descriptors, PlainProto3Only) {
  for (const auto& f : Files()) {
    const FileDescriptor* fd = Find(f.path);
    ASSERT_NE(fd, nullptr) << f.path;
    SCOPED_TRACE(f.path);
    EXPECT_EQ(fd->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(fd->enum_type_count(), 0);
    EXPECT_EQ(fd->extension_count(), 0);
    // Options are themselves a message, and one with nothing set takes zero bytes, so this catches
    // whatever option a file might set without naming them one by one.
    EXPECT_EQ(fd->options().ByteSizeLong(), 0u) << "file options";
    std::vector<const Descriptor*> all;
    for (int i = 0; i < fd->message_type_count(); ++i) all.push_back(fd->message_type(i));
    // The list grows while it is walked: each message appends its nested ones, so that they get
    // their turn later. For the envelope file it starts with five messages and MetadataEntry
    // becomes the sixth. The loop goes by index because push_back may move the storage, which
    // would invalidate iterators.
    for (size_t k = 0; k < all.size(); ++k) {
      const Descriptor* d = all[k];
      for (int i = 0; i < d->nested_type_count(); ++i) all.push_back(d->nested_type(i));
      EXPECT_EQ(d->enum_type_count(), 0) << d->full_name();
      // A proto3 field marked optional is represented by a one-of group of its own, so a single
      // count of zero rules out both.
      EXPECT_EQ(d->oneof_decl_count(), 0) << d->full_name() << ": one-of or optional-presence field";
      // Map entries are let through because Protocol Buffers marks the message behind a map field
      // with the map_entry option itself; nobody writes it in the schema.
      EXPECT_TRUE(d->options().ByteSizeLong() == 0 || d->options().map_entry()) << d->full_name();
      for (int i = 0; i < d->field_count(); ++i) {
        const auto* fld = d->field(i);
        // The single exception, by full name. Deprecating another field means widening this
        // condition.
        bool deprecated_ok = fld->full_name() == "commonpb.v1.VerifyFSResult.partition_results";
        // Works in both directions: an ordinary field must have no options, and the excepted one
        // must have some. For partition_results the size is not zero, so the left side is false,
        // and so is !deprecated_ok.
        EXPECT_EQ(fld->options().ByteSizeLong() == 0, !deprecated_ok) << fld->full_name();
        // Completes the check above: the option on the excepted field must be the deprecation, and
        // not merely some other option.
        EXPECT_EQ(fld->options().deprecated(), deprecated_ok) << fld->full_name();
      }
    }
  }
}

// Fixes what a peer needs to open the stream: the method's path, streaming in both directions, and
// the envelope as the message each way. A change to one of these would break peers built from the
// earlier schema.
TEST(Descriptors, StreamService) {
  const FileDescriptor* fd = Find("apipb/v1/api.proto");
  ASSERT_NE(fd, nullptr);
  // Fatal, as is the method count below, because the element at index 0 is read right after and
  // must exist.
  ASSERT_EQ(fd->service_count(), 1);
  const auto* svc = fd->service(0);
  ASSERT_EQ(svc->method_count(), 1);
  const auto* m = svc->method(0);
  // Put together as gRPC forms the path of a call, from the service's full name and the method's
  // name. Renaming the package, the service or the method changes it.
  EXPECT_EQ("/" + svc->full_name() + "/" + m->name(), "/apipb.v1.StreamService/CreateStream");
  EXPECT_TRUE(m->client_streaming());
  EXPECT_TRUE(m->server_streaming());
  EXPECT_EQ(m->input_type()->full_name(), "apipb.v1.Message");
  EXPECT_EQ(m->output_type()->full_name(), "apipb.v1.Message");
  for (const auto& f : Files()) {
    // The path is a C string, so it is wrapped before the comparison; comparing the two pointers
    // would say nothing about the text.
    if (std::string(f.path) != "apipb/v1/api.proto") {
      EXPECT_EQ(Find(f.path)->service_count(), 0) << f.path;
    }
  }
}

// A reserved number or name cannot be given to a new field. Were a reservation dropped and its
// number reused, a peer with the older schema could read the new field as the old one.
TEST(Descriptors, ReservedNumbersAndNames) {
  struct Reserved {
    std::set<int> numbers;
    std::set<std::string> names;
  };
  // Lists only the messages that reserve something. A message not named here must reserve nothing,
  // so a new reservation has to be entered as well.
  const std::map<std::string, Reserved> want = {
      {"apipb.v1.Error", {{1}, {"code"}}},
      {"commonpb.v1.AgentVolume", {{7}, {"serial_number"}}},
      {"commonpb.v1.BackupStatusResponse", {{6, 7}, {"start_time", "end_time"}}},
      {"devicepb.agent.v1.VerifyStatusRequest",
       {{3, 4}, {"check_result_winlogon_event", "check_result_winlogon_event_details"}}},
      {"cloudpb.agent.v1.AgentCheckinRequest", {{5, 14}, {"uptime", "platform_version"}}},
  };
  for (const auto& f : Files()) {
    const FileDescriptor* fd = Find(f.path);
    ASSERT_NE(fd, nullptr) << f.path;
    // Goes through top-level messages only, which is where the names in the map are looked for.
    for (int i = 0; i < fd->message_type_count(); ++i) {
      const Descriptor* d = fd->message_type(i);
      // Fresh for each message, so that nothing gathered from the one before is carried over.
      Reserved got;
      for (int r = 0; r < d->reserved_range_count(); ++r) {
        // The end of a range is exclusive: reserving 6 to 7 gives start 6 and end 8, which adds 6
        // and 7. Spreading ranges into single numbers makes "6, 7" and "6 to 7" compare equal.
        for (int n = d->reserved_range(r)->start; n < d->reserved_range(r)->end; ++n) got.numbers.insert(n);
      }
      for (int r = 0; r < d->reserved_name_count(); ++r) got.names.insert(d->reserved_name(r));
      auto it = want.find(d->full_name());
      // A message missing from the map gets two empty sets, so the same two comparisons serve for
      // both cases.
      Reserved expected = it == want.end() ? Reserved{} : it->second;
      EXPECT_EQ(got.numbers, expected.numbers) << d->full_name();
      EXPECT_EQ(got.names, expected.names) << d->full_name();
    }
  }
}

}  // namespace
