#include "agent/platform/windows/hyperv/snapshot.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

namespace kelvo::agent::platform::windows::hyperv {
namespace {

TEST(SnapshotTag, Ownership) {
  using Notes = std::optional<std::vector<std::string>>;
  struct {
    const char* name;
    Notes notes;
    SnapshotOwnership want;
  } cases[] = {
      {"kelvo-backup: web - (12/15/2026 - 10:00:00)", Notes{{"kelvo-backup"}}, SnapshotOwnershipKelvoTagged},
      {"kelvo-backup: web", Notes{{"other", "kelvo-backup"}}, SnapshotOwnershipKelvoTagged},  // among others
      {"kelvo-backup: web", Notes{{"other"}}, SnapshotOwnershipForeign},                      // prefix, no note
      {"kelvo-backup: web", Notes{{"kelvo-backup "}}, SnapshotOwnershipForeign},              // the note exactly
      {"web", Notes{{"kelvo-backup"}}, SnapshotOwnershipForeign},                             // note, no prefix
      {"Kelvo-Backup: web", Notes{{"kelvo-backup"}}, SnapshotOwnershipForeign},               // prefix's case
      {"kelvo-backup:web", Notes{{"kelvo-backup"}}, SnapshotOwnershipForeign},                // the blank
      {"kelvo-backup: web", Notes{std::vector<std::string>{}}, SnapshotOwnershipForeign},     // no notes
      {"kelvo-backup: web", std::nullopt, SnapshotOwnershipUnclassifiable},                   // unreadable notes
      {"web", std::nullopt, SnapshotOwnershipUnclassifiable},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.ElementName = c.name;
    s.Notes = c.notes;
    EXPECT_EQ(Ownership(s), c.want) << c.name;
  }
}

TEST(SnapshotTag, XMLEscapeNeverFails) {
  struct {
    std::string in, want;
  } cases[] = {
      {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"\"it's\"", "&#34;it&#39;s&#34;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // kept
      {std::string("a\x01" "b\x00" "c", 5), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},  // not allowed in XML
      {"x\xFF" "y", "x\xEF\xBF\xBDy"},                 // not UTF-8
      {"\xC3", "\xEF\xBF\xBD"},                        // truncated
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                // U+FFFE
  };
  for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.in), c.want) << c.in;
}

TEST(SnapshotTag, MetadataTextParsesBackToTheGivenValues) {
  std::string name = std::string("kelvo-backup: <web> & 'db' \x01\xFF");
  auto xml = snapshotMetadataXML("Microsoft:1B2C\\'x'", name, "kelvo-backup");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
  auto inst = doc.child("INSTANCE");
  EXPECT_STREQ(inst.attribute("CLASSNAME").value(), "Msvm_VirtualSystemSettingData");
  EXPECT_STREQ(inst.find_child_by_attribute("PROPERTY", "NAME", "InstanceID").child_value("VALUE"),
               "Microsoft:1B2C\\'x'");
  EXPECT_EQ(std::string(inst.find_child_by_attribute("PROPERTY", "NAME", "ElementName").child_value("VALUE")),
            "kelvo-backup: <web> & 'db' \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_STREQ(inst.find_child_by_attribute("PROPERTY.ARRAY", "NAME", "Notes").child("VALUE.ARRAY").child_value("VALUE"),
               "kelvo-backup");
}

}  // namespace
}  // namespace kelvo::agent::platform::windows::hyperv
