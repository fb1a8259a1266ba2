/*
 * Tests typed identifiers: that kinds cannot be mixed at compile time, which texts the parsers,
 * Valid() and MatchKind accept, that made identifiers parse, and how an identifier shows up in the
 * fields of an error. One test ends a child process with a flag set, which makes an exit handler
 * of this file parse while static objects are being destroyed.
 */
#include "common/id/id.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <concepts>
#include <map>
#include <set>
#include <unordered_map>

namespace kelvo::common::id {
namespace {

// Distinct kinds must not mix: no conversion, no comparison.
static_assert(!std::is_convertible_v<DiskID, VolumeID>);
// Equality is a friend of one TypedID<K> and takes that same type on both sides, so two kinds find
// no operator.
static_assert(!std::equality_comparable_with<DiskID, VolumeID>);
// Holds because the constructor from text is explicit.
static_assert(!std::is_convertible_v<std::string, DeviceID>);

// Set in a child process by SentinelsAndPatternsOutliveExit.
bool parseAtExit = false;

// What a thread still parsing while the process exits meets: registered by
// this file's initialiser, which runs before those of the package's own
// files, so it runs after their destructors.
void parseDuringExit() {
  // The handler is registered for the whole test program, so it has to do nothing at an ordinary
  // exit.
  if (!parseAtExit) return;
  for (const errs::Err* e : {&ErrInvalidDeviceID, &ErrInvalidDiskID, &ErrInvalidFileRestorePushID}) {
    // Calling std::exit again from an exit handler is undefined, so a failure leaves through
    // _Exit. The codes 3, 4 and 5 tell which check failed.
    if (!*e || (*e)->Text().find("invalid") != 0) std::_Exit(3);
  }
  // The bare prefix has 5 of the 17 characters needed, so this takes the failure path, which reads
  // the sentinel.
  auto bad = ParseDiskID("disk_");
  if (bad || !errs::Is(bad.error(), ErrInvalidDiskID)) std::_Exit(4);
  // Reaches the regular expression table, which has to be usable during exit whether or not it was
  // built earlier.
  if (!MatchKind("serial_number", "SN42")) std::_Exit(5);
}
// Initialising this constant is what registers the handler before main; std::atexit returns 0 on
// success, which the test below asserts.
const int registered = std::atexit(parseDuringExit);

// The flag is set inside the statement that the child process runs, so the parent's copy stays
// false and its own exit skips the checks.
TEST(IDDeathTest, SentinelsAndPatternsOutliveExit) {
  ASSERT_EQ(registered, 0);
  EXPECT_EXIT(
      {
        parseAtExit = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Field names without their values, for comparing two errors whose values may differ.
std::set<std::string> keys(const errs::FieldMap& f) {
  std::set<std::string> out;
  for (auto& [k, v] : f) out.insert(k);
  return out;
}

// Takes one parser through a well-formed text and four broken ones: a character too many in front,
// one too many behind, one too few, and the empty text. Parse is a template parameter because
// every parser returns a type of its own.
template <typename Parse>
void expectKind(Parse parse, const std::string& prefix, const std::string& key, const errs::Err& sentinel,
                const std::string& sentinelText) {
  SCOPED_TRACE(prefix);
  // Ten letters and two digits make up the 12 characters after the prefix.
  const std::string good = prefix + "abcdefghij09";
  auto ok = parse(good);
  ASSERT_TRUE(ok) << ok.error()->Text();
  EXPECT_EQ(ok->String(), good);
  EXPECT_TRUE(ok->Valid());
  EXPECT_EQ(ok->Fields(), (errs::FieldMap{{key, good}}));

  for (const std::string& bad : {"x" + good, good + "z", prefix + "abcdefghij0", std::string()}) {
    auto r = parse(bad);
    ASSERT_FALSE(r) << bad;
    // The rejected text appears unchanged in the message, so for the empty text the message ends
    // in a colon and a blank.
    EXPECT_EQ(r.error()->Text(), sentinelText + ": " + bad);
    EXPECT_TRUE(errs::Is(r.error(), sentinel));
  }
}

// Spelling out prefix, field name and sentinel for every parser catches a shifted row in the kind
// table as well as a parser paired with another kind's sentinel.
TEST(IDTest, EveryParserHasItsPrefixFieldAndSentinel) {
  expectKind(ParseDeviceID, "d_", "device_id", ErrInvalidDeviceID, "invalid device ID");
  expectKind(ParseAgentID, "a_", "agent_id", ErrInvalidAgentID, "invalid agent ID");
  expectKind(ParseBackupID, "b_", "backup_id", ErrInvalidBackupID, "invalid backup ID");
  expectKind(ParseSnapshotID, "s_", "snapshot_id", ErrInvalidSnapshotID, "invalid snapshot ID");
  expectKind(ParseVolumeID, "v_", "volume_id", ErrInvalidVolumeID, "invalid volume ID");
  expectKind(ParseAccountID, "act_", "account_id", ErrInvalidAccountID, "invalid account ID");
  expectKind(ParsePartitionID, "part_", "partition_id", ErrInvalidPartitionID, "invalid partition ID");
  expectKind(ParseDiskID, "disk_", "disk_id", ErrInvalidDiskID, "invalid disk ID");
  expectKind(ParseExtentID, "ext_", "extent_id", ErrInvalidExtentID, "invalid extent ID");
  expectKind(ParseClientID, "c_", "client_id", ErrInvalidClientID, "invalid client ID");
  expectKind(ParseFileRestorePushID, "frp_", "file_restore_push_id", ErrInvalidFileRestorePushID,
             "invalid file restore push ID");
}

TEST(IDTest, ParseDeviceIDChecksTheWholeTextExactly) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The last row gives its length, 14, so that the NUL stays in the text: the size is right and
  // the character check has to reject it. The literal is split because "\0123" would be read as an
  // octal escape.
  const Case cases[] = {
      {"d_abcdefgh0123", true},
      {"d_000000000000", true},
      {"d_abcdefgh012", false},     // 11
      {"d_abcdefgh01234", false},   // 13
      {"D_abcdefgh0123", false},    // upper-case prefix
      {"d_abcdEfgh0123", false},    // upper-case body
      {" d_abcdefgh0123", false},   // leading blank
      {"d_abcdefgh0123 ", false},   // trailing blank
      {"d_abcdefgh0123\n", false},  // no line-end leniency
      {"d_abcdefgh_123", false},
      {"a_abcdefgh0123", false},  // another kind
      {"d_", false},
      {"", false},
      {std::string("d_abcdefgh\0" "123", 14), false},
  };
  for (const auto& c : cases) {
    auto r = ParseDeviceID(c.text);
    EXPECT_EQ(r.has_value(), c.valid) << c.text;
    if (!r) {
      EXPECT_EQ(r.error()->Text(), "invalid device ID: " + c.text);
      // A wrapped parse error is still recognised, and it is not a coded Error.
      EXPECT_TRUE(errs::Is(errs::WrapMessage("loading", r.error()), ErrInvalidDeviceID));
      EXPECT_FALSE(errs::Is(r.error(), ErrInvalidAgentID));
      EXPECT_EQ(errs::Nearest(r.error()), nullptr);
    }
  }
}

// Generation and quiescence script identifiers have no Parse function, so they are built from text
// and checked with Valid(). Each text is tried as both kinds, which shows that "origin" and
// "verification" count for generations alone.
TEST(IDTest, KindsWithoutParserValidate) {
  struct Case {
    std::string text;
    bool generation;
    bool quiescence;
  };
  const Case cases[] = {
      {"origin", true, false},
      {"verification", true, false},
      {"gen_abcdefgh0123", true, false},
      {"Origin", false, false},
      {"origin ", false, false},
      {"gen_abcdefgh012", false, false},
      {"qs_abcdefgh0123", false, true},
      {"qs_abcdefgh01234", false, false},
      {"qs_ABCDEFGH0123", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GenerationID(c.text).Valid(), c.generation) << c.text;
    EXPECT_EQ(QuiescenceScriptID(c.text).Valid(), c.quiescence) << c.text;
  }
  EXPECT_EQ(GenerationID("origin").Fields(), (errs::FieldMap{{"generation_id", "origin"}}));
  // Fields() does not validate: "qs_x" is too short for its kind and is still reported as it
  // stands.
  EXPECT_EQ(QuiescenceScriptID("qs_x").Fields(), (errs::FieldMap{{"quiescence_script_id", "qs_x"}}));
}

TEST(IDTest, AnIdentifierIsOneFieldAloneAndItsTextAsAValue) {
  VolumeID vol("v_abcdefgh0123");
  auto plain = keys(errs::New("copy failed")->Fields());
  auto withID = keys(errs::New("copy failed", vol)->Fields());
  // The error made without the identifier is the baseline; passing vol alone must add this one
  // name and nothing else.
  plain.insert("volume_id");
  EXPECT_EQ(withID, plain);
  EXPECT_EQ(errs::New("copy failed", vol)->Fields().at("volume_id").Text(), "v_abcdefgh0123");

  // Here the identifier follows a key, so its text is stored under "source" instead of under its
  // own field name.
  auto e = errs::New("copy failed", "source", vol);
  EXPECT_EQ(e->Fields().at("source").Text(), "v_abcdefgh0123");
  EXPECT_NE(e->MarshalJSON().find(R"("source":"v_abcdefgh0123")"), std::string::npos) << e->MarshalJSON();
}

// With 36 to the power of 12 possible texts, a repeat within 50 rounds is so unlikely that a
// smaller set would point to a broken random source.
TEST(IDTest, MadeIdentifiersParseAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto disk = NewDiskID();
    ASSERT_TRUE(ParseDiskID(disk.Text())) << disk.Text();
    ASSERT_TRUE(ParseVolumeID(NewVolumeID().Text()));
    ASSERT_TRUE(ParsePartitionID(NewPartitionID().Text()));
    ASSERT_TRUE(ParseExtentID(NewExtentID().Text()));
    seen.insert(disk.Text());
  }
  EXPECT_EQ(seen.size(), 50u);
}

// The short keys work because the constructor does not validate; hash, order and equality all go
// by the text.
TEST(IDTest, IdentifiersAreMapKeysAndStripPrefix) {
  std::unordered_map<DiskID, int> hashed{{DiskID("disk_a"), 1}, {DiskID("disk_b"), 2}};
  std::map<DiskID, int> ordered{{DiskID("disk_b"), 2}, {DiskID("disk_a"), 1}};
  EXPECT_EQ(hashed.at(DiskID("disk_b")), 2);
  EXPECT_EQ(ordered.begin()->first, DiskID("disk_a"));
  EXPECT_TRUE(DiskID().Empty());

  EXPECT_EQ(DeviceID("d_abcdefgh0123").StripPrefix(), "abcdefgh0123");
  EXPECT_EQ(SnapshotID("s_abcdefgh0123").StripPrefix(), "abcdefgh0123");
  // A text shorter than the prefix gives an empty result, not an exception.
  EXPECT_EQ(SnapshotID("s").StripPrefix(), "");
}

// Several rows are near misses: "ms_" belongs to migration_step, so it fails as a migration, whose
// prefix is "m". Release channels and resource configs share "rc", so a text alone does not tell
// its kind. "nab12cd-anything" passes because that one kind is matched at the start of the text.
TEST(IDTest, FurtherKindsMatchTheirPatterns) {
  struct Case {
    std::string kind;
    std::string text;
    bool match;
  };
  const Case cases[] = {
      {"api_token", "tk_abcdefgh0123", true},
      {"api_token", "tk_abcdefgh012", false},
      {"release_channel", "rc_abcdefgh0123", true},
      {"resource_config", "rc_abcdefgh0123", true},
      {"tenant_passphrase_entry", "tpe_abcdefgh0123", true},
      {"migration", "ms_abcdefgh0123", false},
      {"role", "r_backup_admin", true},
      {"role", "r_", false},
      {"image_export", "ie_abcd_fgh0123", true},
      {"network", "net_abc123", true},
      {"network", "net_abc1234", false},
      {"saas_snapshot", "s_abcdefgh01234", true},
      {"cell", "cell_1234", false},
      {"account_pair_secret", "aps_ABCDefgh01234567", true},
      {"device_pair_secret", "dps_ABCDefgh0123456", false},
      {"network_short_name", "nab12cd-anything", true},
      {"network_short_name", "xnab12cd-", false},
      {"serial_number", "SN00123", true},
      {"serial_number", "sn00123", false},
      {"no_such_kind", "x_abcdefgh0123", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchKind(c.kind, c.text), c.match) << c.kind << " " << c.text;
  // Three characters of "tk_" and 12 random ones make 15.
  EXPECT_EQ(APITokenIDFullLength, std::string("tk_abcdefgh0123").size());
}

}  // namespace
}  // namespace kelvo::common::id
