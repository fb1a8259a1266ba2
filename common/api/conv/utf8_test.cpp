/*
 * Checks UTF-8 cleaning on plain texts and on generated messages. The text cases run each input
 * through the validity check and both replacement modes. The message tests put bad bytes into
 * strings at several depths, clean the message in place and then parse it or read it back.
 */
#include "common/api/conv/utf8.h"

#include <string>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "agentpb/gui/v1/agent_gui.pb.h"
#include "cloudpb/agent/v1/cloud_agent.pb.h"
#include "commonpb/v1/common.pb.h"

namespace kelvo::common::api::conv {
namespace {

TEST(UTF8, Texts) {
  struct Case {
    std::string in;
    std::string replaced;  // with U+FFFD
    std::string dropped;   // with an empty replacement
  };
  const std::string r(kReplacementCharacter);
  const Case cases[] = {
      {"C:\\", "C:\\", "C:\\"},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9D\x84\x9E", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9D\x84\x9E",
       "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9D\x84\x9E"},
      {"S3\xFFZ9", "S3" + r + "Z9", "S3Z9"},                   // a byte that starts nothing
      {"a\x80" "b", "a" + r + "b", "ab"},                      // a lone continuation byte
      {"x\xE2\x82", "x" + r + r, "x"},                         // cut short at the end
      {"\xC0\xAF", r + r, ""},                                 // overlong "/"
      {"\xED\xA0\x80", r + r + r, ""},                         // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r, ""},                 // above U+10FFFF
      {"Disk\xE9" "Model", "Disk" + r + "Model", "DiskModel"},  // Latin-1 from the firmware
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // An input is valid exactly when replacing changes nothing, so the replaced column also gives
    // the expected validity: "C:\\" equals its replaced form and must pass, "S3\xFFZ9" does not
    // and must fail.
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.replaced) << c.in;
    EXPECT_EQ(ToValidUTF8(c.in), c.replaced) << c.in;
    EXPECT_EQ(ToValidUTF8(c.in, ""), c.dropped) << c.in;
    EXPECT_TRUE(IsValidUTF8(ToValidUTF8(c.in)));
  }
}

TEST(UTF8, MessageFieldsAreCleanedSoThePeerCanParse) {
  cloudpb::agent::v1::AgentCheckinRequest req;
  req.set_hostname("host\xFF");
  auto* w = req.add_vss_writers();
  w->set_writer_name("Writer\xC0");
  w->set_state(1);
  auto* v = req.mutable_volumes_and_disks()->add_volumes();
  v->add_mount_points("C:\\");
  // A bad second element behind a valid first one, in a repeated string two records deep: the walk
  // has to reach every index, not just the first.
  v->add_mount_points("E:\\\x80");
  req.mutable_volumes_and_disks()->add_disks()->set_product_model("Disk\xE9");
  auto* vol = req.mutable_all_volumes_and_disks()->add_volumes();
  vol->set_name("Label\xFE");

  // Uncleaned, the receiver refuses the whole message.
  cloudpb::agent::v1::AgentCheckinRequest parsed;
  {
    google::protobuf::LogSilencer quiet;  // the library logs each bad field
    // This has to run before the cleaning; without a failure here, the successful parse below
    // would not show that cleaning made the difference.
    EXPECT_FALSE(parsed.ParseFromString(req.SerializeAsString()));
  }

  ToValidUTF8Fields(req, "");
  ASSERT_TRUE(parsed.ParseFromString(req.SerializeAsString()));
  EXPECT_EQ(parsed.hostname(), "host");
  EXPECT_EQ(parsed.vss_writers(0).writer_name(), "Writer");
  EXPECT_EQ(parsed.volumes_and_disks().volumes(0).mount_points(0), "C:\\");
  EXPECT_EQ(parsed.volumes_and_disks().volumes(0).mount_points(1), "E:\\");
  EXPECT_EQ(parsed.volumes_and_disks().disks(0).product_model(), "Disk");
  EXPECT_EQ(parsed.all_volumes_and_disks().volumes(0).name(), "Label");
  // Absent records stay absent.
  EXPECT_FALSE(parsed.has_efi_variables());
  // A record created by the walk would be serialized even when empty, and so would show up in the
  // parsed copy.
  EXPECT_FALSE(parsed.has_hyperv_info());
  EXPECT_FALSE(parsed.has_addrs());
}

TEST(UTF8, MapsAndBytes) {
  commonpb::v1::BackupStatusResponse st;
  (*st.mutable_error_fields())["path"] = "C:\\\xFF";
  ToValidUTF8Fields(st);
  EXPECT_EQ(st.error_fields().at("path"), "C:\\" + std::string(kReplacementCharacter));

  // Bytes carry anything and are not touched.
  agentpb::gui::v1::MenuUpdateRequest menu;
  // The explicit length keeps the NUL byte; built from the literal alone, the string would end
  // after one byte.
  menu.set_data(std::string("\xFF\x00", 2));
  ToValidUTF8Fields(menu);
  EXPECT_EQ(menu.data(), std::string("\xFF\x00", 2));
}

}  // namespace
}  // namespace kelvo::common::api::conv
