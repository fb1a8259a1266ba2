/*
 * Checks the catalogue entry by entry against a separate list of names and values, then checks
 * codes without an entry, signed input, and codes wrapped in other errors. The expected data is
 * spelled out here instead of being read from the catalogue, so a change made on one side alone
 * fails. Adding an entry means extending the expected list at the same position and raising the
 * count of 72 in the size checks. A message that must stay word for word also belongs in the map
 * of fixed messages.
 */
#include "agent/util/hresult.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace kelvo::agent::util {
namespace {

namespace errs = common::errs;

// The published value of every catalogued name, in catalogue order.
const std::vector<std::pair<std::string, std::uint32_t>> kExpectedCodes = {
    {"S_OK", 0x00000000},
    {"S_FALSE", 0x00000001},
    {"E_ACCESSDENIED", 0x80070005},
    {"E_OUTOFMEMORY", 0x8007000E},
    {"E_INVALIDARG", 0x80070057},
    {"LSA_E_INVALID_HANDLE", 0x80070006},
    {"LSA_E_OBJECT_NAME_NOT_FOUND", 0x80070002},
    {"LSA_E_INSUFFICIENT_RESOURCES", 0x800705AA},
    {"VSS_S_ASYNC_PENDING", 0x00042309},
    {"VSS_S_ASYNC_FINISHED", 0x0004230A},
    {"VSS_S_ASYNC_CANCELLED", 0x0004230B},
    {"VSS_E_BAD_STATE", 0x80042301},
    {"VSS_E_UNEXPECTED", 0x80042302},
    {"VSS_E_PROVIDER_ALREADY_REGISTERED", 0x80042303},
    {"VSS_E_PROVIDER_NOT_REGISTERED", 0x80042304},
    {"VSS_E_PROVIDER_VETO", 0x80042306},
    {"VSS_E_PROVIDER_IN_USE", 0x80042307},
    {"VSS_E_OBJECT_NOT_FOUND", 0x80042308},
    {"VSS_E_VOLUME_NOT_SUPPORTED", 0x8004230C},
    {"VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER", 0x8004230E},
    {"VSS_E_OBJECT_ALREADY_EXISTS", 0x8004230D},
    {"VSS_E_UNEXPECTED_PROVIDER_ERROR", 0x8004230F},
    {"VSS_E_CORRUPT_XML_DOCUMENT", 0x80042310},
    {"VSS_E_INVALID_XML_DOCUMENT", 0x80042311},
    {"VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED", 0x80042312},
    {"VSS_E_FLUSH_WRITES_TIMEOUT", 0x80042313},
    {"VSS_E_HOLD_WRITES_TIMEOUT", 0x80042314},
    {"VSS_E_UNEXPECTED_WRITER_ERROR", 0x80042315},
    {"VSS_E_SNAPSHOT_SET_IN_PROGRESS", 0x80042316},
    {"VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED", 0x80042317},
    {"VSS_E_WRITER_INFRASTRUCTURE", 0x80042318},
    {"VSS_E_WRITER_NOT_RESPONDING", 0x80042319},
    {"VSS_E_WRITER_ALREADY_SUBSCRIBED", 0x8004231A},
    {"VSS_E_UNSUPPORTED_CONTEXT", 0x8004231B},
    {"VSS_E_VOLUME_IN_USE", 0x8004231D},
    {"VSS_E_MAXIMUM_DIFFAREA_ASSOCIATIONS_REACHED", 0x8004231E},
    {"VSS_E_INSUFFICIENT_STORAGE", 0x8004231F},
    {"VSS_E_NO_SNAPSHOTS_IMPORTED", 0x80042320},
    {"VSS_E_SOME_SNAPSHOTS_NOT_IMPORTED", 0x80042321},
    {"VSS_E_MAXIMUM_NUMBER_OF_REMOTE_MACHINES_REACHED", 0x80042322},
    {"VSS_E_REMOTE_SERVER_UNAVAILABLE", 0x80042323},
    {"VSS_E_REMOTE_SERVER_UNSUPPORTED", 0x80042324},
    {"VSS_E_REVERT_IN_PROGRESS", 0x80042325},
    {"VSS_E_REVERT_VOLUME_LOST", 0x80042326},
    {"VSS_E_REBOOT_REQUIRED", 0x80042327},
    {"VSS_E_TRANSACTION_FREEZE_TIMEOUT", 0x80042328},
    {"VSS_E_TRANSACTION_THAW_TIMEOUT", 0x80042329},
    {"VSS_E_VOLUME_NOT_LOCAL", 0x8004232D},
    {"VSS_E_CLUSTER_TIMEOUT", 0x8004232E},
    {"VSS_E_WRITERERROR_INCONSISTENTSNAPSHOT", 0x800423F0},
    {"VSS_E_WRITERERROR_OUTOFRESOURCES", 0x800423F1},
    {"VSS_E_WRITERERROR_TIMEOUT", 0x800423F2},
    {"VSS_E_WRITERERROR_RETRYABLE", 0x800423F3},
    {"VSS_E_WRITERERROR_NONRETRYABLE", 0x800423F4},
    {"VSS_E_WRITERERROR_RECOVERY_FAILED", 0x800423F5},
    {"VSS_E_BREAK_REVERT_ID_FAILED", 0x800423F6},
    {"VSS_E_LEGACY_PROVIDER", 0x800423F7},
    {"VSS_E_MISSING_DISK", 0x800423F8},
    {"VSS_E_MISSING_HIDDEN_VOLUME", 0x800423F9},
    {"VSS_E_MISSING_VOLUME", 0x800423FA},
    {"VSS_E_AUTORECOVERY_FAILED", 0x800423FB},
    {"VSS_E_DYNAMIC_DISK_ERROR", 0x800423FC},
    {"VSS_E_NONTRANSPORTABLE_BCD", 0x800423FD},
    {"VSS_E_CANNOT_REVERT_DISKID", 0x800423FE},
    {"VSS_E_RESYNC_IN_PROGRESS", 0x800423FF},
    {"VSS_E_CLUSTER_ERROR", 0x80042400},
    {"VSS_E_UNSELECTED_VOLUME", 0x8004232A},
    {"VSS_E_SNAPSHOT_NOT_IN_SET", 0x8004232B},
    {"VSS_E_NESTED_VOLUME_LIMIT", 0x8004232C},
    {"VSS_E_NOT_SUPPORTED", 0x8004232F},
    {"VSS_E_WRITERERROR_PARTIAL_FAILURE", 0x80042336},
    {"VSS_E_WRITER_STATUS_NOT_AVAILABLE", 0x80042409},
};

// Messages fixed word for word; every other catalogued code must still carry
// a sentence of its own.
const std::map<std::string, std::string> kFixedMessages = {
    {"S_OK", ""},
    {"S_FALSE", ""},
    {"E_ACCESSDENIED", ""},
    {"E_OUTOFMEMORY", ""},
    {"E_INVALIDARG", ""},
    {"LSA_E_INVALID_HANDLE", "The handle is invalid."},
    {"LSA_E_OBJECT_NAME_NOT_FOUND", "The object name was not found."},
    {"LSA_E_INSUFFICIENT_RESOURCES", "The system does not have enough resources to complete the operation."},
    {"VSS_S_ASYNC_PENDING", "The asynchronous operation is pending."},
    {"VSS_S_ASYNC_FINISHED", "The asynchronous operation has completed."},
    {"VSS_S_ASYNC_CANCELLED", "The asynchronous operation has been cancelled."},
    {"VSS_E_BAD_STATE",
     "A function call was made when the object was in an incorrect state. This indicates that Microsoft's VSS "
     "framework and/or perhaps some of the VSS writers are in a bad state."},
    {"VSS_E_UNEXPECTED", "A volume shadow copy service (VSS) component encountered an unexpected error."},
    {"VSS_E_PROVIDER_VETO",
     "The shadow copy provider had an error. The provider was unable to perform the request at this time. This can "
     "be a transient problem. It is recommended to wait ten minutes and try again, up to three times."},
    {"VSS_E_OBJECT_NOT_FOUND",
     "The specified object was not found. This error means that Microsoft VSS failed to take a snapshot of your file "
     "systems and that the backup job will be unable to backup any files that are opened exclusively by other "
     "applications. The most common cause of this error is that VSS has been disabled on one or more of the volumes "
     "that are part of the backup."},
    {"VSS_E_FLUSH_WRITES_TIMEOUT",
     "The shadow copy provider timed out while flushing data to the volume being shadow copied. This is probably due "
     "to excessive activity on the volume. Try again later when the volume is not being used so heavily."},
    {"VSS_E_HOLD_WRITES_TIMEOUT",
     "The shadow copy provider timed out while holding writes to the volume being shadow copied. This is probably "
     "due to excessive activity on the volume by an application or a system service. Try again later when activity "
     "on the volume is reduced."},
    {"VSS_E_SNAPSHOT_SET_IN_PROGRESS",
     "Another shadow copy creation is already in progress. Wait a few moments and try again."},
    {"VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED",
     "The specified volume has already reached its maximum number of shadow copies. The volume has been added to the "
     "maximum number of shadow copy sets. The specified volume was not added to the shadow copy set. Other possible "
     "reasons: There is not enough free disk space on the drive where the locked file is located. Delete temporary "
     "files, empty recycle bin, etc. Fow WinXP, VSS has the limitation that only one shadow volume can be created per "
     "drive at a time. There could be another software that is already using the shadow volume for the drive. "
     "Restart your computer and try again."},
    {"VSS_E_WRITER_NOT_RESPONDING",
     "A writer did not respond to a GatherWriterStatus call. The writer might have terminated, or it might be "
     "stuck."},
    {"VSS_E_INSUFFICIENT_STORAGE",
     "Insufficient storage available to create either the shadow copy storage file or other shadow copy data."},
    {"VSS_E_WRITERERROR_RETRYABLE",
     "The writer experienced a transient error. If the backup process is retried, the error might not reoccur."},
    {"VSS_E_WRITERERROR_NONRETRYABLE",
     "The writer experienced a non-transient error. If the backup process is retried, the error is likely to "
     "reoccur."},
    {"VSS_E_WRITER_STATUS_NOT_AVAILABLE",
     "Writer status is not available for one or more writers. A writer might have reached the limit to the number of "
     "available backup-restore session states."},
};

// Formats with snprintf while the code under test uses fmt, so the expected text does not come
// from the routine being checked. The longest result is two prefix characters, eight digits and
// the terminator, 11 bytes in all, which fits the buffer.
std::string hex8(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// Every named code: its value, its entry, its texts and its fields.
TEST(HRESULTTest, EveryCataloguedCodePrintsItsNameAndMessage) {
  auto catalogue = Catalogue();
  // Both sizes are asserted before the loop because it runs to the catalogue's size but also
  // indexes the expected list. If that list were shorter, the loop would read past its end.
  ASSERT_EQ(catalogue.size(), 72u);
  ASSERT_EQ(kExpectedCodes.size(), 72u);

  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const auto& [name, code] = kExpectedCodes[i];
    // Adds the entry's name to a failure reported in this pass of the loop, which would otherwise
    // show only the line and not which of the 72 entries was at fault.
    SCOPED_TRACE(name);
    // This looks at the entry by position, while the checks below reach it by code. The two routes
    // together cover the table's order and the index built from it.
    EXPECT_EQ(catalogue[i].ErrorCodeString, name) << "catalogue order";

    // Built from the expected value, not from the catalogue entry. A wrong number in the table
    // then shows up as a failed lookup or as another entry's name.
    HRESULT hr(code);
    auto [info, found] = hr.Info();
    // Stops the test, because without an entry the comparisons below would only look at empty
    // texts. Codes later in the list are then not checked in that run.
    ASSERT_TRUE(found);
    EXPECT_EQ(info.ErrorCode, hr) << "an entry is filed under its own code";
    EXPECT_EQ(info.ErrorCodeString, name);

    std::string message(info.ErrorMessage);
    // A name in the fixed map must match to the letter, including the five codes whose message is
    // empty. For other names the wording is free, and only its form is checked.
    if (auto fixed = kFixedMessages.find(name); fixed != kFixedMessages.end()) {
      EXPECT_EQ(message, fixed->second);
    } else {
      // Has to stop the test rather than just record a failure, since calling back() on an empty
      // string is undefined.
      ASSERT_FALSE(message.empty());
      EXPECT_EQ(message.back(), '.');
    }

    // Rebuilds the rule of String for catalogued codes: the name alone when there is no message,
    // as for "S_OK", otherwise name and message joined by " - ". The three text methods must agree
    // on it.
    std::string want = message.empty() ? name : name + " - " + message;
    EXPECT_EQ(hr.String(), want);
    EXPECT_EQ(hr.Error(), want);
    EXPECT_EQ(hr.Text(), want);
    EXPECT_EQ(hr.CodeString(), name);
    // Compares the whole map, so a missing, renamed or additional field fails as well as a wrong
    // value.
    EXPECT_EQ(hr.Fields(), (errs::FieldMap{{"hresult_code", hex8(code)},
                                           {"hresult_error", want},
                                           {"hresult_error_code", name}}));
  }
}

// Groups the names by message and looks for groups of more than one. This catches an entry whose
// message was copied from another and never changed, which the check on free wording above would
// accept.
TEST(HRESULTTest, CataloguedMessagesAreDistinctExceptTheXMLPair) {
  // Views can serve as keys because they refer to the catalogue's texts, which are never freed.
  std::map<std::string_view, std::vector<std::string_view>> byMessage;
  for (const auto& info : Catalogue()) {
    // Codes without a message are left out; otherwise the five of them would form a group under
    // the empty text and fail the check.
    if (!info.ErrorMessage.empty()) byMessage[info.ErrorMessage].push_back(info.ErrorCodeString);
  }
  for (const auto& [message, names] : byMessage) {
    if (names.size() > 1) {
      // The names were collected in catalogue order, so the corrupt-document code has to come
      // first. A third code with the same message would make the list longer and fail too.
      EXPECT_EQ(names, (std::vector<std::string_view>{"VSS_E_CORRUPT_XML_DOCUMENT", "VSS_E_INVALID_XML_DOCUMENT"}))
          << message;
    }
  }
}

TEST(HRESULTTest, CodesOutsideTheCatalogue) {
  struct Case {
    HRESULT hr;
    std::string string;
    std::string code;
  };
  // The expected texts are literals, which pins both number formats: decimal in the sentence and
  // eight padded hexadecimal digits in the code. 223 is 13 * 16 + 15, hence DF. It is also a plain
  // signed int, so that case passes through the constructor's signed branch.
  const Case cases[] = {
      {0x12345678u, "UNKNOWN error with code: 305419896", "0x12345678"},
      {223, "UNKNOWN error with code: 223", "0x000000DF"},
      // A failure code is printed as the unsigned word it is.
      {0x80004005u, "UNKNOWN error with code: 2147500037", "0x80004005"},
      // Neighbour of a catalogued code: lookups are by exact value.
      {0x80042305u, "UNKNOWN error with code: 2147754757", "0x80042305"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto [info, found] = c.hr.Info();
    EXPECT_FALSE(found);
    // On a miss, Info must hand back a blank entry and not one left over from a neighbouring code.
    EXPECT_TRUE(info.ErrorCodeString.empty());
    EXPECT_EQ(c.hr.String(), c.string);
    EXPECT_EQ(c.hr.Error(), c.string);
    EXPECT_EQ(c.hr.CodeString(), c.code);
    // With no name to show, the code string falls back to the hexadecimal form, so the first and
    // third fields are expected to be the same.
    EXPECT_EQ(c.hr.Fields(),
              (errs::FieldMap{{"hresult_code", c.code}, {"hresult_error", c.string}, {"hresult_error_code", c.code}}));
  }
}

TEST(HRESULTTest, SignedCOMResultsAreZeroExtended) {
  // COM declares its results as signed 32-bit; the word must hold the same
  // bit pattern as the catalogue's unsigned value.
  std::int32_t fromCOM = static_cast<std::int32_t>(0x80042316u);
  // The signed value is -2147212522. Converted straight to a 64-bit word it would become
  // 0xFFFFFFFF80042316; the constructor goes through the unsigned 32-bit type first and keeps
  // 0x80042316.
  HRESULT hr(fromCOM);
  EXPECT_EQ(hr.value(), 0x80042316u);
  // Shows that the stored word also works as a lookup key, as a sign-extended one would print as
  // an unknown code.
  EXPECT_EQ(hr.CodeString(), "VSS_E_SNAPSHOT_SET_IN_PROGRESS");
}

// A library's result wrapped twice over is still found by its code, and its
// fields reach errors built from it.
TEST(HRESULTTest, StaysFindableInTheErrorChain) {
  // Two wraps put the code at the third link: outer, then inner, then the HRESULT. A search that
  // looked only at the error itself or its direct cause would miss it.
  errs::Err inner = errs::WrapMessage("failed to prepare volume for snapshot", HRESULT(223).ToErr());
  errs::Err outer = errs::WrapMessage("cbt prepare failed", inner, "volume_path", R"(\\?\Volume{x}\)");

  EXPECT_TRUE(HasHRESULT(outer, 223));
  // The chain does hold an HRESULT, but with another code, so finding the type alone must not
  // count as a match.
  EXPECT_FALSE(HasHRESULT(outer, 5));
  EXPECT_FALSE(HasHRESULT(errs::New("no code here"), 0)) << "no HRESULT at all is not S_OK";
  // An empty chain has no links to visit, so the answer is false even for code 0.
  EXPECT_FALSE(HasHRESULT(nullptr, 0));
  auto hr = errs::As<HRESULT>(outer);
  // Guards the dereference that follows, which would be invalid if no HRESULT had been found in
  // the chain.
  ASSERT_TRUE(hr);
  EXPECT_EQ(hr->value(), 223u);
  // The message joins the links from the outermost to the innermost and ends with the code's own
  // text. The volume path was attached as a field and so does not appear in it.
  EXPECT_EQ(errs::Nearest(outer)->Message(),
            "cbt prepare failed: failed to prepare volume for snapshot: UNKNOWN error with code: 223");

  // Here the code is passed as a source of fields. Its entries must land in the new error next to
  // the "op" pair given in the same call, without either displacing the other.
  auto vssErr = errs::New("VSS error", HRESULT(0x80042316u).ToErr(), "op", "DoSnapshotSet");
  auto fields = vssErr->Fields();
  EXPECT_EQ(fields.at("hresult_code"), errs::Value("0x80042316"));
  EXPECT_EQ(fields.at("hresult_error_code"), errs::Value("VSS_E_SNAPSHOT_SET_IN_PROGRESS"));
  EXPECT_EQ(fields.at("op"), errs::Value("DoSnapshotSet"));
}

}  // namespace
}  // namespace kelvo::agent::util
