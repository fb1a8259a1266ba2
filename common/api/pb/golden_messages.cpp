/*
 * Builds protobuf messages with fixed content and hands them out as maps from full type name to a
 * builder. Each public function covers one family of types and returns a new map; its entries are
 * made by Entry, which pairs the name from the type's descriptor with a closure that runs a fill
 * lambda on a new message. Nothing is filled until a builder is called, and no state is shared
 * between builders, so calls may come in any order and repeat with the same result. The fill
 * lambdas read no clock, random source or environment. A changed value, or a changed order of
 * repeated elements, therefore changes what the built message serializes to.
 */
#include "common/api/pb/golden_messages.h"

#include <cstdint>
#include <string>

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

namespace kelvo::common::api::pb::golden {
namespace {

using google::protobuf::Message;

// M has to be named at the call, because it cannot be deduced from a lambda. The
// std::function<void(M&)> parameter then fixes the type that auto& stands for in the generic fill
// lambdas. The key comes from the descriptor, for example "apipb.v1.CancelRequest", so it follows
// the .proto package and not the C++ spelling with colons.
template <typename M>
std::pair<std::string, Builder> Entry(std::function<void(M&)> fill) {
  // The closure keeps its own copy of fill, since the parameter is gone once Entry returns. Each
  // call allocates a new M, so a caller may change or destroy its message without touching a later
  // one. The fill runs before the move, because m is null afterwards. Ownership passes to the
  // caller as the base class Message, whose virtual destructor makes deletion through that type
  // correct.
  return {M::descriptor()->full_name(), [fill] {
            auto m = std::make_unique<M>();
            fill(*m);
            return std::unique_ptr<Message>(std::move(m));
          }};
}

// Writes both parts, so nothing of an earlier value stays behind. Callers pass the result of a
// mutable_ accessor, which by itself marks the Timestamp as present, even for zero seconds.
// Nothing is checked here: a valid Timestamp needs nanos from 0 to 999999999, counted forward in
// time also when the seconds are negative.
void SetTime(google::protobuf::Timestamp* t, std::int64_t seconds, std::int32_t nanos = 0) {
  t->set_seconds(seconds);
  t->set_nanos(nanos);
}

// Midnight UTC on 1 January of year 1, the earliest instant a protobuf Timestamp may hold. It lies
// 719162 days before the Unix epoch, and 719162 * 86400 = 62135596800. A field set to it is
// present on the wire, which differs both from an absent Timestamp and from one with zero seconds,
// meaning 1970.
constexpr std::int64_t kZeroTimeSeconds = -62135596800;

}  // namespace

// Envelope types. apipb::v1::Message is written out in full because plain Message means the
// protobuf base class here. If two entries in such a list had the same key, the map would keep
// just one of them and report no error, so a type can appear only once per function.
std::map<std::string, Builder> ApiMessages() {
  return {
      Entry<apipb::v1::Message>([](auto& m) {
        m.set_message_id("m_abcd1234");
        m.set_request_id("m_wxyz9876");
        m.set_purpose("backup_data");
        // The mutable_ call makes the submessage present before any of its fields is set; the
        // pointer stays owned by m.
        auto* a = m.mutable_auth_context();
        a->set_external_user_id("ext-user");
        a->set_account_id("act_account00001");
        a->set_api_token_secret("token");
        a->set_user_id("user");
        a->set_client_id("c_client000001");
        a->set_role("admin");
        apipb::v1::Error e;
        e.set_message("boom (path=C:\\x)");
        e.add_codes("e_common_api_request_timeout");
        e.add_codes("e_other");
        // PackFrom serializes e at this moment and stores the bytes with a type URL ending in
        // "apipb.v1.Error". The message text and both codes must be in place before it; a later
        // change to e would not reach the payload.
        m.mutable_payload()->PackFrom(e);
        // The explicit length of 3 keeps the zero byte in the middle. Built from the bare literal,
        // the string would end after \xff and hold one byte. The value is also not valid UTF-8, so
        // it has to travel as raw bytes and not as text.
        m.add_data(std::string("\xff\x00\x01", 3));
        m.add_data("second");
        (*m.mutable_metadata())["generation_id"] = "gen_generation01";
        (*m.mutable_metadata())["trace"] = "t-1";
      }),
      Entry<apipb::v1::CancelRequest>([](auto& m) { m.set_request_id("m_abcd1234"); }),
      Entry<apipb::v1::Disconnect>([](auto& m) { m.set_reason("server shutting down"); }),
  };
}

// The using directive stays inside the function body, so the short type names of commonpb::v1 do
// not meet types of the same name that other functions here take from their own packages.
std::map<std::string, Builder> CommonMessages() {
  using namespace commonpb::v1;
  return {
      Entry<DeviceAgent>([](auto& m) {
        // The order of setters for different fields does not matter to the wire form, since the
        // generated code writes fields by number. The order of add_ calls on one repeated field
        // does matter, because it is the order of the elements.
        m.set_agent_id("a_agent0000001");
        m.set_hostname("host-1");
        m.set_os_version("10.0.20348");
        auto* vd = m.mutable_volumes_and_disks();
        auto* v = vd->add_volumes();
        // The ids tie the parts of this message together. The volume names partition
        // part_partition0001 on disk disk_disk00000001, its first extent repeats both, and the
        // disk added further down holds that partition, which points back to v_volume000001.
        // Renaming an id means changing it in all of these places.
        v->set_volume_id("v_volume000001");
        v->set_partition_id("part_partition0001");
        v->set_disk_id("disk_disk00000001");
        v->set_root_path("C:\\");
        v->set_root_path_valid(true);
        v->set_name("System");
        v->set_file_system_recognized(true);
        v->set_file_system("NTFS");
        v->set_bytes_per_sector(512);
        v->set_sectors_per_block(8);
        v->set_block_size(4096);
        // This is above the largest signed 64-bit value, 9223372036854775807, but within the
        // unsigned range. A path that goes through int64 would turn it into -8446744073709551616.
        // The ULL suffix is needed because a plain decimal literal of this size fits no signed
        // standard type.
        v->set_size(10000000000000000000ULL);
        // Needs more than 32 bits: cut to 32 bits it would become 5000000000 - 4294967296 =
        // 705032704.
        v->set_free_size(5000000000);
        // The flags are set together although one real volume could not be removable, fixed,
        // remote, a CD-ROM and a RAM disk at once. A plain proto3 bool goes on the wire only when
        // it is true, so a flag left false would leave no trace in the bytes. Code that expects a
        // consistent drive type should not be fed from this message.
        v->set_invalid_path(true);
        v->set_no_root_dir(true);
        v->set_removable(true);
        v->set_fixed(true);
        v->set_remote(true);
        v->set_cdrom(true);
        v->set_ramdisk(true);
        v->set_guid("6f1b2c3d-0000-1111-2222-333344445555");
        v->add_mount_points("C:\\");
        v->add_mount_points("D:\\mnt\\data\\");
        // The range of physical_disk_number differs between messages. Here it takes a negative
        // value, in the partition below 4000000000 and in the disk 3000000000, both above the
        // signed 32-bit maximum of 2147483647, and in the v2 volume 5000000000, which needs 64
        // bits. Copying the number from one type to another can therefore overflow or lose the
        // sign.
        v->set_physical_disk_number(-1);
        v->set_start_extent(6000000000);
        v->set_volume_device_name("\\Device\\HarddiskVolume3");
        v->set_boot_volume(true);
        v->set_read_only(true);
        v->set_full_volume_path("\\\\?\\Volume{6f1b2c3d-0000-1111-2222-333344445555}\\");
        v->set_include(true);
        v->set_serial_number_string("A1B2C3D4");
        v->set_no_disk(true);
        v->set_not_ready(true);
        v->set_bitlocker_locked(true);
        v->set_encryption_locked(true);
        v->set_clustered_shared_volume(true);
        v->set_present(true);
        auto* x = v->add_extents();
        x->set_extent_id("ext_extent000001");
        x->set_partition_id("part_partition0001");
        x->set_disk_id("disk_disk00000001");
        x->set_backing_kind("partition");
        x->set_volume_offset_bytes(7000000000);
        x->set_backing_offset_bytes(1048576);
        x->set_length_bytes(12000000000000000000ULL);
        x->set_extent_index(-3);
        // x now points to the second extent; the first is complete and stays in the list. This one
        // leaves the partition, disk, offsets and index unset, so a reader gets empty strings and
        // zeros for them.
        x = v->add_extents();
        x->set_extent_id("ext_extent000002");
        x->set_backing_kind("disk");
        v->set_vg_name("vg");
        v->set_lv_name("lv");
        v->set_system_volume(true);
        // A second element with nothing but its id shows a list of more than one entry and an
        // element whose other fields are at their defaults. The pointer v still refers to the
        // first volume.
        vd->add_volumes()->set_volume_id("v_volume000002");
        auto* d = vd->add_disks();
        d->set_disk_id("disk_disk00000001");
        auto* p = d->add_partitions();
        p->set_partition_id("part_partition0001");
        p->set_volume_id("v_volume000001");
        p->set_volume_name("C:\\");
        p->set_physical_disk_number(4000000000U);
        p->set_partition_code(-2);
        p->set_partition_type("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
        p->set_partition_name("Basic data partition");
        p->set_partition_role("primary");
        p->set_start_byte_position(8000000000);
        p->set_partition_data_byte_position(8000001024);
        p->set_length_bytes(9000000000);
        p->set_guid("0c1d2e3f-4a5b-6c7d-8e9f-a0b1c2d3e4f5");
        p->set_bootable(true);
        p->set_disk_id("disk_disk00000001");
        p->mutable_policy()->set_status("force_included");
        p->mutable_policy()->set_reason("always");
        p->set_vg_name("vg");
        d->add_partitions()->set_partition_id("part_partition0002");
        d->set_physical_disk_number(3000000000U);
        d->set_device("\\\\.\\PhysicalDrive0");
        d->set_serial("S3Z9NB0K");
        d->set_partition_layout("GPT");
        d->set_size(500107862016);
        d->set_logical_block_size(512);
        d->set_physical_block_size(4096);
        d->set_gpt_space(17408);
        d->set_valid(true);
        d->set_dynamic(true);
        d->set_removable(true);
        d->set_product_model("Disk Model");
        d->set_product_serial("PS-1");
        d->mutable_policy()->set_status("excluded");
        d->set_vm_disk_id("vmdisk");
        m.set_firmware_type("UEFI");
        m.set_backup_schedule("daily");
        // The field is present and holds the year 1 instant. A reader that only asks whether the
        // field is set will find it set, so it must look at the value to tell this apart from a
        // real pause time.
        SetTime(m.mutable_backup_paused_until(), kZeroTimeSeconds);
        m.set_timezone("Europe/Berlin");
        auto* rs = m.mutable_default_restore_settings();
        rs->set_cpu_count(4000000000U);
        rs->set_memory_in_mb(8192);
        rs->set_network_model("e1000");
        rs->set_disk_bus("sata");
        m.set_bic_id("bic");
        auto* w = m.add_vss_writer_configs();
        w->set_writer_id("{A65FAA63-5EA8-4EBC-9DBD-A0C4DB26912A}");
        w->set_writer_name("SqlServerWriter");
        w->set_excluded(true);
        m.add_vss_writer_configs()->set_writer_id("{E8132975-6F93-4464-A53E-1050253AE220}");
        m.set_file_index_enabled(true);
        m.set_available(true);
        // A separate field from the bool set just before it. Neither setter changes the other, so
        // the two can carry values that do not follow from one another, as true and -7 do here.
        m.set_available_int(-7);
        m.set_not_available_reason("offline");
        auto* v2 = m.mutable_volumes_and_disks_v2()->add_volumes_v2_with_policy();
        v2->set_volume_id("v_volume000001");
        v2->set_guid("6f1b2c3d-0000-1111-2222-333344445555");
        v2->set_serial_number_string("A1B2C3D4");
        v2->set_file_system("NTFS");
        v2->set_sectors_per_block(8);
        v2->set_bytes_per_sector(512);
        // The three sizes do not form a sum: used plus available is 10000000000, while the total
        // is 10000000000000000000. Each is a value for its own field, so a check that relates them
        // would not accept this volume.
        v2->set_size_total(10000000000000000000ULL);
        v2->set_size_used(6000000000);
        v2->set_size_available(4000000000);
        v2->set_removable(true);
        v2->set_fixed(true);
        v2->set_read_only(true);
        v2->set_remote(true);
        v2->set_cdrom(true);
        v2->add_mount_points("C:\\");
        v2->set_physical_disk_number(5000000000);
        v2->set_boot_volume(true);
        v2->set_disk_id("disk_disk00000001");
        v2->set_partition_id("part_partition0001");
        v2->set_no_disk(true);
        v2->set_not_ready(true);
        v2->set_bitlocker_locked(true);
        v2->set_encryption_locked(true);
        v2->set_clustered_shared_volume(true);
        v2->mutable_policy()->set_status("included");
        v2->set_present(true);
        v2->set_vg_name("vg");
        v2->set_lv_name("lv");
        v2->add_extents()->set_extent_id("ext_extent000003");
        v2->set_system_volume(true);
        // mutable_volumes_and_disks_v2 returns the same submessage as the call that added the
        // volume, so the disk joins it and nothing is reset. Its id differs from the disk of the
        // older structure, which makes the two structures distinguishable by content.
        m.mutable_volumes_and_disks_v2()->add_disks()->set_disk_id("disk_disk00000002");
        m.set_volumes_v2_enabled(true);
        m.set_agent_type("windows");
        m.set_nas_unc_path("\\\\nas\\share");
        m.set_nas_smb_username("backup");
        m.set_nas_smb_password("secret");
        m.set_display_name("Host One");
        m.set_has_user_passphrase(true);
        m.set_current_generation_id("gen_generation01");
        m.set_hypervisor_id("hv-1");
        m.set_vm_id("0E3F5B8A-1C2D-4E5F-8091-A2B3C4D5E6F7");
        m.set_snapshot_consistency("application");
        auto* ev = m.mutable_efi_variables()->add_variables();
        ev->set_name("SecureBoot");
        ev->set_guid("8be4df61-93ca-11d2-aa0d-00e098032b8c");
        ev->set_attr(3000000000U);
        ev->set_data("01");
        // ev moves on to the second variable. That one has no attributes and no data, so they read
        // back as zero and empty.
        ev = m.mutable_efi_variables()->add_variables();
        ev->set_name("db");
        ev->set_guid("d719b2cb-3d3a-4596-a3bc-dad00e67656f");
        m.set_backup_offset_minutes(-90);
      }),
      Entry<BackupStatusResponse>([](auto& m) {
        m.set_backup_id("b_backup000001");
        m.set_backup_status("transferring");
        // The space at the end belongs to the value, as it does in the volume and disk error
        // messages below. Trimming it would change the serialized message.
        m.set_error_message("first failure second failure ");
        m.set_error_code(15000);
        SetTime(m.mutable_status_time(), 1700000000, 500);
        auto* v = m.add_volume();
        v->set_volume_id("v_volume000001");
        v->set_volume_state("started");
        v->set_error_message("read failed ");
        v->set_error_code(-1);
        // The eight counters run from 5000000001 to 5000000008, so no two are equal and a mix-up
        // of two fields shows in the value. All exceed 32 bits. The disk below does the same from
        // 6000000001, and its partition from 7000000001, which also tells the levels apart.
        v->set_bytes_sent(5000000001);
        v->set_bytes_processed(5000000002);
        v->set_bytes_total(5000000003);
        v->set_bytes_sent_per_second(5000000004);
        v->set_hole_punch_bytes_sent(5000000005);
        v->set_hole_punch_bytes_total(5000000006);
        v->set_hole_punch_count_sent(5000000007);
        v->set_hole_punch_count_total(5000000008);
        v->set_backup_type("differential");
        v->set_diff_merge_reason("Volume was not tracking incremental change.");
        SetTime(v->mutable_start_time(), 1700000001);
        // The end time is present with the year 1 instant while the state is "started". The second
        // volume below sets no times at all, so both forms, present and absent, occur in one
        // message.
        SetTime(v->mutable_end_time(), kZeroTimeSeconds);
        v->set_valid_for_transfer(true);
        v->set_file_system("NTFS");
        v = m.add_volume();
        v->set_volume_id("v_volume000002");
        v->set_volume_state("missing");
        auto* d = m.add_disk();
        d->set_disk_id("disk_disk00000001");
        d->set_backup_type("full");
        d->set_pre_partition_data_status("succeeded");
        d->set_non_volume_partitions_status("not_selected");
        d->set_backup_gpt_status("started");
        d->set_ebr_status("failed");
        d->set_error_message("ebr failed ");
        d->set_error_code(58000);
        SetTime(d->mutable_start_time(), 1700000002);
        SetTime(d->mutable_end_time(), 1700000003, 1);
        d->set_bytes_sent(6000000001);
        d->set_bytes_processed(6000000002);
        d->set_bytes_total(6000000003);
        d->set_bytes_sent_per_second(6000000004);
        d->set_hole_punch_bytes_sent(6000000005);
        d->set_hole_punch_bytes_total(6000000006);
        d->set_hole_punch_count_sent(6000000007);
        d->set_hole_punch_count_total(6000000008);
        auto* p = d->add_partitions();
        p->set_partition_id("part_partition0001");
        p->set_error_message(
            "An extended partition is a container for logical partitions, it can not be backed up.");
        p->set_error_code(58000);
        SetTime(p->mutable_start_time(), 1700000004);
        SetTime(p->mutable_end_time(), 1700000005);
        p->set_bytes_processed(7000000001);
        p->set_bytes_total(7000000002);
        // This rate belongs to the whole message and is separate from the rates of the volume and
        // the disk. The error_fields entries that follow sit in a protobuf map, whose order on the
        // wire is not fixed unless deterministic serialization is requested, so a comparison of
        // bytes has to ask for it.
        m.set_bytes_sent_per_second(123456789012);
        (*m.mutable_error_fields())["path"] = "C:\\x";
        (*m.mutable_error_fields())["volume_id"] = "v_volume000001";
        m.set_consistency("crash");
      }),
      Entry<TransferSenderStartRequest>([](auto& m) {
        m.set_transfer_id("xfer-1");
        m.set_transfer_type("Backup");
        m.mutable_transfer_timeout()->set_seconds(120);
        m.mutable_transfer_timeout()->set_nanos(5);
        m.set_agent_id("a_agent0000001");
        m.set_snapshot_id("s_snapshot00001");
        DataHash h;
        h.set_offset(4096);
        h.set_length(8388608);
        h.set_hash(18000000000000000000ULL);
        // params can hold any message type; the type URL written by PackFrom tells the reader
        // which. Here it is DataHash, in the two receiver messages below DataHashResult and
        // TransferReceiveCompleteRequest. A reader has to check the type before unpacking. The
        // hash is above the signed 64-bit maximum and must stay unsigned.
        m.mutable_params()->PackFrom(h);
      }),
      Entry<TransferReceiverStartResponse>([](auto& m) {
        m.set_transfer_id("xfer-2");
        DataHashResult r;
        r.set_offset(8192);
        r.set_length(4096);
        r.set_changed(true);
        m.mutable_params()->PackFrom(r);
      }),
      Entry<TransferReceiverStartRequest>([](auto& m) {
        m.set_transfer_id("xfer-2");
        m.set_transfer_type("AgentlessBackup");
        m.set_agent_id("a_agent0000001");
        m.set_snapshot_id("s_snapshot00001");
        TransferReceiveCompleteRequest p;
        // The inner id "x" differs from the outer "xfer-2", so a reader that takes the id from the
        // wrong level gets a visibly different value.
        p.set_transfer_id("x");
        m.mutable_params()->PackFrom(p);
      }),
      Entry<TransferStartSendDataRequest>([](auto& m) {
        m.set_transfer_id("xfer-1");
        m.set_max_in_flight(4000000000U);
        m.set_allow_reordering(true);
      }),
      Entry<TransferDataRequest>([](auto& m) {
        m.set_transfer_id("xfer-1");
        m.set_agent_id("a_agent0000001");
        m.set_snapshot_id("s_snapshot00001");
        m.set_data_type("raw");
        m.set_disk_id("0E3F5B8A-1C2D-4E5F-8091-A2B3C4D5E6F7");
        m.set_volume_id("v_volume000001");
        auto* r = m.add_ranges();
        r->set_offset(5000000000);
        // The literal is split because a hex escape takes in as many hex digits as follow: written
        // together, \x01 would swallow the "b" and "a" of "binary". The length is 3 + 6 = 9 and
        // must be updated with the text; it also carries the string past the zero byte.
        r->set_data(std::string("\xff\x00\x01" "binary", 9));
        r = m.add_ranges();
        // This range has a length and no data, the first one data and no length. A reader cannot
        // rely on both being there, and the size of the first has to come from its data, 9 bytes.
        r->set_offset(6000000000);
        r->set_length(1048576);
        m.set_sequence(10000000000000000000ULL);
      }),
      Entry<TransferDataHashResponse>([](auto& m) {
        m.set_transfer_id("xfer-1");
        auto* r = m.add_ranges();
        // The offset is left unset and reads as 0, so this range covers bytes 0 to 4095 and the
        // next one starts right after it at 4096. In the second range it is changed that is left
        // out, which reads as false.
        r->set_length(4096);
        r->set_changed(true);
        r = m.add_ranges();
        r->set_offset(4096);
        r->set_length(4096);
      }),
      Entry<TransferCancelRequest>([](auto& m) {
        m.set_transfer_id("xfer-1");
        m.set_agent_id("a_agent0000001");
        m.set_snapshot_id("s_snapshot00001");
        m.add_codes("e_common_transfer_data_write");
        m.add_codes("e_other");
        m.set_message("error writing transfer data");
      }),
      Entry<TransferReceiveCompleteResponse>([](auto& m) {
        m.set_transfer_id("xfer-1");
        m.set_success(true);
      }),
  };
}

// Each line is a complete JSON object and includes its own newline, so joining the lines needs no
// separator.
std::map<std::string, Builder> MurloMessages() {
  return {
      Entry<murlopb::any::v1::LogRequest>([](auto& m) {
        m.add_lines("{\"level\":\"info\",\"msg\":\"a\"}\n");
        m.add_lines("{\"level\":\"warn\",\"msg\":\"b\"}\n");
      }),
  };
}

// Some short names here, such as BackupListResponse and BackupStartRequest, exist in the CLI
// package too. The full names used as keys differ, so the maps can be merged without a clash,
// while the C++ names stay apart because each function imports only its own package.
std::map<std::string, Builder> AgentDeviceMessages() {
  using namespace agentpb::device::v1;
  return {
      Entry<StatusResponse>([](auto& m) {
        m.set_cpu_available(1);
        m.set_cpu_used(2);
        m.set_memory(3);
      }),
      Entry<BackupListResponse>([](auto& m) {
        auto* b = m.add_backups();
        b->set_backup_id("b_backup000001");
        b->set_agent_id("a_agent0000001");
      }),
      Entry<BackupStartRequest>([](auto& m) {
        m.set_backup_id("b_backup000001");
        m.set_snapshot_id("s_snapshot00001");
        m.set_include_pre_partition_data(true);
        m.set_include_non_volume_partitions(true);
        auto* v = m.add_volumes();
        v->set_volume_id("v_volume000001");
        v->set_backup_type("incremental");
        // The largest unsigned 64-bit value, 2^64 - 1. Read as a signed number it would be -1. The
        // second volume sets no prefix hash, which gives the other end of the range, 0.
        v->set_prefix_hash(18446744073709551615ULL);
        v->set_diff_merge_reason("re-included");
        v = m.add_volumes();
        v->set_volume_id("v_volume000002");
        v->set_backup_type("full");
        auto* w = m.add_vss_writer_configs();
        w->set_writer_id("{A65FAA63-5EA8-4EBC-9DBD-A0C4DB26912A}");
        w->set_writer_name("SqlServerWriter");
        w->set_excluded(true);
        auto* d = m.add_disks();
        d->set_disk_id("disk_disk00000001");
        d->add_partition_ids("part_partition0001");
        d->add_partition_ids("part_partition0002");
        m.set_backup_request_v2(true);
      }),
      Entry<BackupStartResponse>([](auto& m) {
        m.set_backup_id("b_backup000001");
        // The result is dropped on purpose: the call alone makes the submessage present and empty.
        // Without it the field would be absent, and has_volumes_and_disks() would be false.
        m.mutable_volumes_and_disks();
        // Present and false: Secure Boot is off, not unknown.
        m.mutable_secure_boot()->set_value(false);
      }),
      Entry<BackupStartSendDataRequest>([](auto& m) {
        m.set_backup_id("b_backup000001");
        m.set_non_blocking(true);
      }),
      Entry<BackupCompleteRequest>([](auto& m) {
        m.set_backup_id("b_backup000001");
        m.set_success(true);
        auto* h = m.add_volume_hashes();
        h->set_volume_id("v_volume000001");
        // This is 2^63 + 1. As a signed number it turns negative, and a double cannot hold it
        // exactly: it rounds to 2^63 and loses the final 1. Both kinds of conversion thus change
        // the value.
        h->set_prefix_hash(9223372036854775809ULL);
      }),
      Entry<FileRestorePushInitRequest>([](auto& m) {
        m.set_file_restore_push_id("frp_push00000001");
        m.set_destination_path("C:\\KelvoRestore");
        m.set_total_bytes(5000000000);
      }),
      Entry<FileRestorePushSendChunkRequest>([](auto& m) {
        m.set_file_restore_push_id("frp_push00000001");
        // Exactly 2^32, so the low 32 bits are all zero. Cut to 32 bits, the offset would become 0
        // and the chunk would look like the start of the file.
        m.set_offset(4294967296);
        // Without the length the leading zero byte would make the string empty. The size is 2 + 5
        // = 7, and the split keeps the "c" of "chunk" out of the \xff escape.
        m.set_data(std::string("\x00\xff" "chunk", 7));
      }),
      Entry<FileRestorePushCompleteRequest>([](auto& m) {
        m.set_file_restore_push_id("frp_push00000001");
        m.set_original_path("C:\\Users\\me\\report.docx");
        // The highest nanosecond part a Timestamp allows. Rounding to a coarser unit would carry
        // over into the next second, 1700000001.
        SetTime(m.mutable_snapshot_created(), 1700000000, 999999999);
        m.set_destination_path("C:\\KelvoRestore");
      }),
      Entry<HypervisorInfoResponse>([](auto& m) {
        m.set_platform("Windows Server 2022 Datacenter");
        m.set_platform_version("10.0.20348");
        m.set_hypervisor_version("Hyper-V 10.0.20348");
        m.set_cluster_id("cluster-1");
        m.set_node_count(-1);
        m.set_total_memory_bytes(68719476736);
        m.set_cpu_count(32);
        m.mutable_capabilities()->set_app_consistent(true);
        m.mutable_capabilities()->set_incremental(true);
        m.mutable_capabilities()->set_cluster_scope(true);
      }),
      Entry<VMListResponse>([](auto& m) {
        auto* vm = m.add_vms();
        vm->set_vm_id("0E3F5B8A-1C2D-4E5F-8091-A2B3C4D5E6F7");
        vm->set_display_name("web-01");
        vm->set_power_state("running");
        vm->set_guest_tools_present(true);
        auto* g = vm->mutable_guest_info();
        g->set_os_type("windows");
        g->set_os_name("Windows Server 2019");
        g->set_os_version("10.0.17763");
        g->set_hostname("web-01.corp");
        g->add_ip_addresses("10.0.0.5");
        g->add_ip_addresses("fe80::1");
        g->set_architecture("x86_64");
        auto* d = vm->add_disks();
        d->set_disk_id("7A8B9C0D-1E2F-4A5B-8C9D-0E1F2A3B4C5D");
        d->set_disk_size_bytes(10000000000000000000ULL);
        d->set_cbt_available(true);
        d->set_cbt_id_valid(true);
        d->set_path("D:\\VMs\\web-01.vhdx");
        d->set_logical_block_size(512);
        d->set_physical_block_size(4096);
        vm->set_firmware_type("UEFI");
        vm->set_secure_boot(true);
        vm->set_tpm_present(true);
        vm->set_cpu_count(4);
        vm->set_memory_bytes(8589934592);
        SetTime(vm->mutable_boot_time(), 1700000000);
        vm->add_mac_addresses("00:15:5D:01:02:03");
        // The second machine has no guest info, disks or boot time. Its boot_time is truly absent,
        // unlike the check-in request further down, which sends a present boot time with the year
        // 1 instant.
        vm = m.add_vms();
        vm->set_vm_id("1F3F5B8A-1C2D-4E5F-8091-A2B3C4D5E6F7");
        vm->set_power_state("stopped");
      }),
      Entry<SnapshotCreateResponse>([](auto& m) {
        m.set_snapshot_id("Microsoft:0E3F5B8A-1C2D-4E5F-8091-A2B3C4D5E6F7");
        m.add_disks()->set_disk_id("7A8B9C0D-1E2F-4A5B-8C9D-0E1F2A3B4C5D");
        m.set_consistency("crash");
      }),
      Entry<VMConfigResponse>([](auto& m) {
        auto* f = m.add_files();
        f->set_name("vm_config.vmcx");
        f->set_data(std::string("\x00\x01\xff", 3));
        m.add_files()->set_name("vm_config.vmgs");
      }),
      Entry<SnapshotSealRequest>([](auto& m) {
        m.set_snapshot_id("Microsoft:0E3F5B8A");
        (*m.mutable_prev_cbt_ids())["7A8B9C0D"] = "rct-1";
        (*m.mutable_prev_cbt_ids())["8A8B9C0D"] = "rct-2";
      }),
      Entry<SnapshotListResponse>([](auto& m) {
        auto* s = m.add_snapshots();
        s->set_vm_id("0E3F5B8A-1C2D-4E5F-8091-A2B3C4D5E6F7");
        s->set_snapshot_id("Microsoft:0E3F5B8A");
        SetTime(s->mutable_created_at(), 1700000000);
      }),
      Entry<AgentlessTransferRequest>([](auto& m) {
        m.set_snapshot_id("Microsoft:0E3F5B8A");
        // operator[] creates the map entry, and first refers to the value stored in the map, so
        // the setters change m directly. The statement after them only names a second key: that is
        // enough to add an entry with an empty message as its value, which is different from the
        // key being missing.
        auto& first = (*m.mutable_disks())["7A8B9C0D"];
        first.set_base_cbt_id("rct-1");
        first.set_box_has_copy(true);
        (*m.mutable_disks())["8A8B9C0D"];
      }),
      Entry<AgentlessTransferResponse>([](auto& m) {
        (*m.mutable_backup_types())["7A8B9C0D"] = "incremental";
        (*m.mutable_backup_types())["8A8B9C0D"] = "full";
        m.set_total_bytes(5000000000);
      }),
  };
}

std::map<std::string, Builder> AgentCloudMessages() {
  return {
      Entry<agentpb::cloud::v1::AgentUnpairRequest>([](auto& m) { m.set_agent_id("a_agent0000001"); }),
  };
}

// Keys start with agentpb.cli.v1. The BackupStartRequest here is a type of its own, unrelated in
// C++ to the device one, and fills in fewer fields; an edit to one does not carry over to the
// other.
std::map<std::string, Builder> AgentCLIMessages() {
  using namespace agentpb::cli::v1;
  return {
      Entry<InfoResponse>([](auto& m) {
        m.set_agent_id("a_agent0000001");
        m.set_version("1.34.3");
        m.set_driver_version("1.2.3.4");
        m.set_pairing_code("ABC123");
        m.set_device_id("d_device000001");
        m.set_cloud_connected(true);
        m.set_device_connected(true);
        m.set_generation_id("gen_generation01");
      }),
      Entry<BackupListResponse>([](auto& m) {
        auto* b = m.add_backups();
        b->set_backup_id("b_backup000001");
        b->set_agent_id("a_agent0000001");
      }),
      Entry<BackupStartRequest>([](auto& m) {
        m.set_backup_id("b_backup000001");
        m.set_snapshot_id("s_snapshot00001");
        m.set_include_pre_partition_data(true);
        m.set_include_non_volume_partitions(true);
        auto* v = m.add_volumes();
        v->set_volume_id("v_volume000001");
        v->set_backup_type("full");
      }),
      Entry<DisksResponse>([](auto& m) {
        m.mutable_volumes_and_disks()->add_volumes()->set_volume_id("v_volume000001");
      }),
      Entry<CBTStateListResponse>([](auto& m) {
        auto* s = m.add_states();
        s->set_volume_id("v_volume000001");
        s->set_volume_state("Tracking");
        s->set_root_path("C:\\");
        s->set_driver_version("1.2.3.4");
        s->set_driver_loaded(true);
      }),
      Entry<CBTTrackingInfoListResponse>([](auto& m) {
        auto* t = m.add_tracking_infos();
        t->set_volume_id("v_volume000001");
        t->set_tracking_id("{00112233-4455-6677-8899-AABBCCDDEEFF}");
        t->set_snapshot_set_id("{10112233-4455-6677-8899-AABBCCDDEEFF}");
        t->set_next_tracking_id("{00000000-0000-0000-0000-000000000000}");
        t->set_root_path("C:\\");
      }),
      Entry<CBTDeleteTrackingRequest>([](auto& m) {
        m.set_volume_id("v_volume000001");
        // The same 32 hex digits as the tracking id above, but in lower case and without braces or
        // dashes. Comparing the two as text fails, so code that matches them has to normalize
        // first.
        m.set_tracking_id("00112233445566778899aabbccddeeff");
      }),
      Entry<CBTTChangeFileInfoResponse>([](auto& m) {
        auto* i = m.mutable_change_file_info();
        i->set_tracking_id("{00112233-4455-6677-8899-AABBCCDDEEFF}");
        i->set_snapshot_set_id("{10112233-4455-6677-8899-AABBCCDDEEFF}");
        i->set_next_tracking_id("{20112233-4455-6677-8899-AABBCCDDEEFF}");
        i->set_file_type("Shutdown");
        auto* s = i->mutable_statistics();
        s->set_block_size(4096);
        s->set_block_count(4000000000U);
        s->set_blocks_written(3);
        s->set_l2_tables_allocated(4);
        s->set_l3_bitmaps_allocated(5);
        s->set_bitmap_buffer_size(6);
      }),
      Entry<WatchcatRequest>([](auto& m) {
        m.set_memory_only(true);
        m.set_stack_only(true);
      }),
      Entry<FeatureCacheInvalidateResponse>([](auto& m) {
        m.set_feature_name("quote_hubspot_deal_exempt");
        m.set_resource_type("agent");
        m.set_resource_id("a_agent0000001");
      }),
      Entry<AgentUnpairResponse>([](auto& m) { m.set_agent_id("a_agent0000001"); }),
  };
}

std::map<std::string, Builder> DeviceAgentMessages() {
  using namespace devicepb::agent::v1;
  return {
      Entry<BackupDataRequest>([](auto& m) {
        m.set_data_type("volume");
        m.set_disk_id("disk_disk00000001");
        m.set_volume_id("v_volume000001");
        auto* r = m.add_ranges();
        r->set_offset(5000000000);
        // The length is 2 + 4 = 6. The split matters here too, since "d" and "a" are hex digits
        // and would be read as part of \xff.
        r->set_data(std::string("\x00\xff" "data", 6));
        r = m.add_ranges();
        r->set_offset(6000000000);
        r->set_length(1048576);
        m.set_data_range_type("data");
      }),
      Entry<BackupDataResponse>([](auto& m) { m.set_backup_status("canceling"); }),
      Entry<BackupDiffMergeDataRequest>([](auto& m) {
        m.set_data_type("raw");
        m.set_disk_id("disk_disk00000001");
        m.set_volume_id("v_volume000001");
        auto* r = m.add_ranges();
        r->set_offset(5000000000);
        r->set_length(4194304);
        r->set_hash(17241709254077376921ULL);
      }),
      Entry<BackupDiffMergeDataResponse>([](auto& m) {
        auto* r = m.add_ranges();
        r->set_offset(5000000000);
        r->set_length(4194304);
        r->set_changed(true);
        m.set_backup_status("transferring");
      }),
      Entry<BackupTransferCompleteRequest>([](auto& m) { m.set_success(true); }),
      Entry<BackupAgentCompleteRequest>([](auto& m) { m.set_backup_id("b_backup000001"); }),
      Entry<VerifyStatusRequest>([](auto& m) {
        m.set_status("success");
        m.set_error("never set");
        m.set_check_result_process_idle("success");
        // One string with a line break and an indented second line inside it. A reader that works
        // line by line must not take the second line for a new field or record.
        m.set_check_result_process_idle_details("All tracked processes are idle:\n  svchost.exe 0.1%");
        m.set_check_result_group_policy_completed("probing");
        auto* s = m.add_check_result_services();
        s->set_name("Spooler");
        s->set_display_name("Print Spooler");
        s->set_startup("AutomaticDelayedStart");
        // The state is free text and not an enum, so a reader has to cope with words outside the
        // usual service states. The check-in of services in CloudAgentMessages carries the same
        // form in its status.
        s->set_state("Unknown(8)");
        m.add_check_result_services()->set_name("W32Time");
      }),
      Entry<VerifyStatusResponse>([](auto& m) {
        m.set_keep_probing(true);
        m.set_reason("still booting");
      }),
      Entry<HelloResponse>([](auto& m) { m.set_device_id("d_device000001"); }),
  };
}

std::map<std::string, Builder> CloudAgentMessages() {
  using namespace cloudpb::agent::v1;
  return {
      Entry<CertificateCreateRequest>([](auto& m) {
        m.set_role("agent");
        // The line breaks, including the last one, are part of the PEM text and have to survive
        // transport unchanged.
        m.set_csr("-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n");
        m.set_timezone("UTC");
        m.set_pair_code("pc-123");
      }),
      Entry<CertificateCreateResponse>([](auto& m) {
        m.set_cert("-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n");
        m.set_agent_id("a_agent0000001");
      }),
      Entry<AgentCheckinRequest>([](auto& m) {
        m.set_hostname("host-1");
        m.set_os("windows");
        m.set_os_version("10.0.20348");
        m.set_platform("Microsoft Windows Server 2022 Datacenter");
        m.set_manufacturer("Maker");
        m.set_system_model("Model 7");
        m.set_agent_version("1.34.3");
        m.set_driver_version("1.2.3.4");
        m.set_driver_loaded(true);
        SetTime(m.mutable_boot_time(), kZeroTimeSeconds);
        m.mutable_volumes_and_disks()->add_volumes()->set_volume_id("v_volume000001");
        m.mutable_volumes_and_disks()->add_disks()->set_disk_id("disk_disk00000001");
        // Always present, also when empty.
        m.mutable_all_volumes_and_disks();
        m.set_firmware_type("UEFI");
        m.add_ip_addresses("10.0.0.9");
        auto* a = m.mutable_addrs()->add_addresses();
        a->set_mac("00:15:5d:01:02:03");
        a->add_ips("10.0.0.9");
        a->add_ips("[fe80::1]");
        // This address entry has an IP but no MAC, so a reader cannot use the MAC as a key for all
        // entries. The IPv6 address in the entry before it is in brackets, while the guest
        // addresses in VMListResponse have none, and the letter case of the MACs differs as well.
        m.mutable_addrs()->add_addresses()->add_ips("192.168.1.9");
        m.set_host_id("0b1c2d3e-host");
        m.set_timezone("Europe/Berlin");
        auto* w = m.add_vss_writers();
        w->set_writer_id("{A65FAA63-5EA8-4EBC-9DBD-A0C4DB26912A}");
        w->set_writer_name("SqlServerWriter");
        w->set_state(4000000000U);
        // The number in brackets repeats the state set just before, so the two have to be changed
        // together. The value 4000000000 fits only an unsigned 32-bit or a wider type.
        w->set_state_desc("[4000000000] Unknown");
        w->set_last_error("0x800423f2");
        m.add_capabilities("agent_push_file_restores");
        m.add_capabilities("agent_graceful_disconnect");
        m.set_agent_type("windows");
        auto* q = m.add_quiescence_scripts();
        q->set_quiescence_script_id("qs_script000001");
        q->set_script_path("C:\\scripts\\pre.cmd");
        m.set_hypervisor_capable(true);
        m.mutable_efi_variables()->add_variables()->set_name("PK");
        m.mutable_hyperv_info()->set_cluster_id("cluster-1");
        m.mutable_hyperv_info()->set_node_count(-1);
        m.mutable_hyperv_info()->set_guest_count(12);
      }),
      Entry<AgentCheckinResponse>([](auto& m) {
        m.set_next_checkin_seconds(4000000000U);
        m.set_device_id("d_device000001");
        m.add_device_addresses("10.0.0.2:9443");
        m.add_device_addresses("box.local:9443");
        m.set_should_update(true);
        m.set_skip_empty_disks(true);
        m.set_skip_non_volume_partitions(true);
        m.set_self_delete(true);
        m.set_update_channel("beta");
      }),
      Entry<CandidateDevicesResponse>([](auto& m) {
        auto* c = m.add_candidates();
        c->set_device_id("d_device000001");
        c->add_local_addresses("10.0.0.2:9443");
        c->add_local_addresses("10.0.0.3:9443");
        // A candidate without local addresses: the list is empty, and code that takes the first
        // address has to check for that.
        m.add_candidates()->set_device_id("d_device000002");
      }),
      Entry<ReachableDevicesRequest>([](auto& m) {
        m.add_reachable_device_ids("d_device000001");
        m.add_reachable_device_ids("d_device000002");
      }),
      Entry<AgentShortQRCodeResponse>([](auto& m) {
        m.set_short_code("ABC123");
        m.set_qr_code_data("qr");
      }),
      Entry<ReleaseInfoResponse>([](auto& m) {
        m.set_version("1.35.0");
        m.set_url("https://downloads.example/KelvoAgentUpdate.exe");
        m.set_checksum("0123456789abcdef");
        m.set_file_size(10000000000000000000ULL);
      }),
      Entry<UpdateFailureRequest>([](auto& m) { m.set_reason("installer exited with code 1603"); }),
      Entry<ReconcileServicesRequest>([](auto& m) {
        auto* s = m.add_services();
        s->set_name("Spooler");
        s->set_status("Running");
        s->set_startup("Automatic");
        s->set_description("Loads files to memory for later printing");
        s->set_display_name("Print Spooler");
        s = m.add_services();
        s->set_name("W32Time");
        s->set_status("Unknown(8)");
      }),
      Entry<FeatureCheckRequest>([](auto& m) {
        m.set_feature_name("quote_hubspot_deal_exempt");
        m.set_resource_type("account");
        m.set_resource_id("act_account00001");
      }),
      Entry<FeatureCheckResponse>([](auto& m) { m.set_enabled(true); }),
  };
}

std::map<std::string, Builder> AgentGUIMessages() {
  using namespace agentpb::gui::v1;
  return {
      Entry<MenuUpdateRequest>([](auto& m) {
        // The menu travels as JSON text inside one string field. Protobuf does not look into it,
        // so a broken quote or bracket here would still serialize and would show only when the
        // text is parsed.
        m.set_data("{\"icon\":\"unpaired\",\"tooltip\":\"Kelvo Agent\",\"items\":[]}");
      }),
      Entry<ToastNotificationRequest>([](auto& m) {
        m.set_app_id("Kelvo Agent");
        m.set_title("Pairing");
        m.set_message("Your Kelvo Agent needs to be paired to a Kelvo Box. Your pairing code is ABC123.");
        m.set_icon_file_path("C:\\ProgramData\\kelvo\\agent\\toast_icon.png");
        auto* a = m.add_actions();
        a->set_type("protocol");
        a->set_label("Getting Started");
        a->set_arguments("https://docs.example/getting-started/?code=ABC123");
        // The second action has only a type; its label and arguments read back as empty strings.
        m.add_actions()->set_type("protocol");
      }),
  };
}

}  // namespace kelvo::common::api::pb::golden
