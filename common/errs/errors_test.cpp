#include "common/errs/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace kelvo::errstest {
// Frames of the errs package are left out of stack texts, so the error is made
// from a namespace of its own.
[[gnu::noinline]] common::errs::ErrorPtr MakeDiskError() {
  auto e = common::errs::NewCode("e_a", "disk failed", "disk", "d1", "size", 12);
  asm volatile("" ::: "memory");
  return e;
}
[[gnu::noinline]] common::errs::ErrorPtr WrapAtStartUpCaller(common::errs::Err err) {
  auto e = common::errs::WrapMessage("while starting", std::move(err));
  asm volatile("" ::: "memory");
  return e;
}
[[gnu::noinline]] std::string ReadElsewhere(const common::errs::ErrorPtr& e) {
  std::string s = e->Fields().at("error_stack").Text();
  asm volatile("" ::: "memory");
  return s;
}

// Made while the test program initialises, as a package-level error of the
// agent would be: no stack of its own. Each case wraps its own.
const common::errs::ErrorPtr kStartUpErrors[] = {common::errs::New("made at start-up"),
                                                 common::errs::New("made at start-up")};
}  // namespace kelvo::errstest

namespace kelvo::common::errs {
namespace {

using ::testing::HasSubstr;

// A Fielder of one field, standing for typed identifiers and other records.
struct Thing : Fielder {
  std::string id;
  explicit Thing(std::string i) : id(std::move(i)) {}
  FieldMap Fields() const override { return {{"thing_id", id}}; }
  std::string String() const override { return id; }
};

class ErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetFields(KV{}); }
  void TearDown() override { SetFields(KV{}); }
};

std::string text(const FieldMap& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end()) return "<absent>";
  return it->second.Text();
}

TEST_F(ErrorsTest, NewCarriesMessageStackAndFields) {
  auto e = errstest::MakeDiskError();
  auto f = e->Fields();
  EXPECT_EQ(e->Message(), "disk failed");
  EXPECT_EQ(text(f, "error"), "disk failed");
  EXPECT_EQ(text(f, "error_codes"), "e_a");
  EXPECT_EQ(text(f, "disk"), "d1");
  EXPECT_EQ(text(f, "size"), "12");
  EXPECT_THAT(text(f, "error_stack"), ::testing::StartsWith("kelvo::errstest::MakeDiskError() "));
  EXPECT_EQ(e->Unwrap(), nullptr);
}

TEST_F(ErrorsTest, StackIsThePlaceOfMakingWheneverItIsRead) {
  // The stack is captured when the error is made, its names looked up only
  // when first read: from another function, it still names the maker.
  auto e = errstest::MakeDiskError();
  const std::string first = errstest::ReadElsewhere(e);
  EXPECT_THAT(first, ::testing::StartsWith("kelvo::errstest::MakeDiskError() "));
  EXPECT_THAT(first, ::testing::Not(HasSubstr("ReadElsewhere")));
  EXPECT_EQ(e->Fields().at("error_stack").Text(), first);
  EXPECT_THAT(e->Text(), HasSubstr("error_stack=" + first));
  EXPECT_THAT(e->MarshalJSON(), HasSubstr("\"error_stack\":\"kelvo::errstest::MakeDiskError() "));

  // Many readers at once all see the one text.
  auto shared = errstest::MakeDiskError();
  std::vector<std::string> seen(8);
  std::vector<std::thread> readers;
  for (auto& s : seen) readers.emplace_back([&] { s = shared->Text(); });
  for (auto& t : readers) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  EXPECT_THAT(seen.front(), HasSubstr("kelvo::errstest::MakeDiskError() "));
}

TEST_F(ErrorsTest, StartUpErrorGetsTheStackOfItsFirstWrap) {
  struct Case {
    const char* name;
    bool readBeforeWrap;  // its empty stack text already looked up
  };
  const Case cases[] = {{"wrapped before its stack was read", false}, {"wrapped after its stack was read", true}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& made = errstest::kStartUpErrors[i];
    if (cases[i].readBeforeWrap) {
      EXPECT_EQ(text(made->Fields(), "error_stack"), "");
    }
    auto wrapped = errstest::WrapAtStartUpCaller(made);
    EXPECT_THAT(text(wrapped->Fields(), "error_stack"),
                ::testing::StartsWith("kelvo::errstest::WrapAtStartUpCaller "))
        << "the wrap's stack";
    EXPECT_EQ(text(made->Fields(), "error_stack"), "") << "the original keeps its empty stack";
    // A second wrap keeps the stack of the first.
    auto again = Wrap(wrapped);
    EXPECT_EQ(text(again->Fields(), "error_stack"), text(wrapped->Fields(), "error_stack"));
  }

  // An error with a stack keeps it through wraps made elsewhere.
  auto e = errstest::MakeDiskError();
  auto wrapped = errstest::WrapAtStartUpCaller(e);
  EXPECT_THAT(text(wrapped->Fields(), "error_stack"), ::testing::StartsWith("kelvo::errstest::MakeDiskError() "));
}

TEST_F(ErrorsTest, WrapMergesTheGlobalFieldsOfItsTime) {
  auto inner = New("m", "app", "caller");
  auto foreign = Plain("boom");
  SetFields("app", "kelvo-agent", "agent_id", "ag_1");
  for (const Err& cause : {Err(inner), foreign}) {
    SCOPED_TRACE(cause->Text());
    auto w = Wrap(cause, "agent_id", "mine");
    EXPECT_EQ(text(w->Fields(), "app"), "kelvo-agent");
    EXPECT_EQ(text(w->Fields(), "agent_id"), "ag_1") << "global fields win over the call's";
  }
  EXPECT_EQ(text(inner->Fields(), "app"), "caller") << "the wrapped error is not changed";
}

TEST_F(ErrorsTest, WrapChainAccumulatesCodesAndPrefixesMessage) {
  auto inner = NewCode("A", "M");
  auto outer = WrapCodeMessage("B", "W", inner);
  EXPECT_EQ(outer->Message(), "W: M");
  EXPECT_EQ(outer->Codes(), (Codes{"A", "B"}));
  EXPECT_EQ(text(outer->Fields(), "error"), "W: M");
  EXPECT_EQ(text(outer->Fields(), "error_codes"), "A,B");
  EXPECT_EQ(outer->Unwrap(), inner);
  EXPECT_TRUE(HasCode(outer, "A"));
  EXPECT_TRUE(HasCode(outer, "B"));
  EXPECT_FALSE(HasCode(inner, "B"));

  // The same code twice is listed twice.
  auto twice = WrapCode("A", inner);
  EXPECT_EQ(text(twice->Fields(), "error_codes"), "A,A");

  std::string full = outer->Text();
  EXPECT_THAT(full, ::testing::StartsWith("W: M ("));
  EXPECT_THAT(full, HasSubstr("error=W: M"));
  EXPECT_THAT(full, HasSubstr("error_codes=A,B"));
}

TEST_F(ErrorsTest, WrapOfNilIsASanityFailure) {
  auto e = WrapCodeMessage("e_x", "ignored", nullptr, "k", "v");
  EXPECT_EQ(e->Message(), "sanity failure: WrapCode called with nil error");
  EXPECT_EQ(e->Codes(), (Codes{"e_x"}));
  EXPECT_EQ(e->Unwrap(), nullptr);
  EXPECT_EQ(text(e->Fields(), "k"), "v");
}

TEST_F(ErrorsTest, ForeignErrorsInTheChain) {
  auto coded = NewCode("e_inner", "inner");
  Err foreign = Annotate(coded, "while reading");  // a foreign error wrapping an Error
  EXPECT_TRUE(HasCode(foreign, "e_inner"));

  auto wrapped = Wrap(foreign);
  EXPECT_EQ(wrapped->Message(), "inner");  // foreign texts do not enter the message
  EXPECT_EQ(wrapped->Codes(), (Codes{"e_inner"}));
  EXPECT_EQ(wrapped->Unwrap(), foreign);

  // A chain without an Error: the foreign text becomes the message.
  Err plain = Plain("boom");
  auto fromPlain = WrapMessage("op", plain);
  EXPECT_EQ(fromPlain->Message(), "op: boom");
  EXPECT_TRUE(fromPlain->Codes().empty());
  EXPECT_TRUE(Is(fromPlain, plain));
  EXPECT_FALSE(HasCode(plain, "x"));
  EXPECT_FALSE(HasCode(nullptr, "x"));
}

TEST_F(ErrorsTest, KeyValueRules) {
  struct Case {
    const char* name;
    KV kv;
    std::map<std::string, std::string> want;
  };
  std::vector<Case> cases = {
      {"lone trailing key", {"a", "1", "dangling"}, {{"a", "1"}, {"!BADKEY", "dangling"}}},
      {"number in key position is skipped", {42, "k", "v"}, {{"k", "v"}}},
      {"fielder alone merges its fields", {Thing("t1")}, {{"thing_id", "t1"}}},
      {"fielder as a value is stored unchanged", {"thing", Thing("t2")}, {{"thing", "t2"}}},
      {"later pairs overwrite", {"k", "1", "k", "2"}, {{"k", "2"}}},
  };
  for (const auto& c : cases) {
    auto e = NewCodesKV({}, "m", c.kv);
    auto f = e->Fields();
    for (const auto& [k, v] : c.want) EXPECT_EQ(text(f, k), v) << c.name << " key " << k;
  }
}

TEST_F(ErrorsTest, ErrorAsLoneElementOverwritesErrorFields) {
  auto other = NewCode("e_other", "other message", "x", 1);
  auto e = NewCode("e_mine", "mine", other);
  auto f = e->Fields();
  EXPECT_EQ(text(f, "error"), "other message");
  EXPECT_EQ(text(f, "error_codes"), "e_other");
  EXPECT_EQ(text(f, "x"), "1");
  EXPECT_EQ(e->Message(), "mine");  // only the fields change
}

TEST_F(ErrorsTest, GlobalFieldsWinAndAreCapturedAtCreation) {
  SetFields("app", "agent", "version", "1.0");
  auto e = New("m", "app", "mine");
  EXPECT_EQ(text(e->Fields(), "app"), "agent");
  AddFields("hostname", "h1");
  auto later = New("m");
  EXPECT_EQ(text(later->Fields(), "hostname"), "h1");
  EXPECT_EQ(text(e->Fields(), "hostname"), "<absent>");
  EXPECT_EQ(GlobalFields().size(), 6u);
}

TEST_F(ErrorsTest, JSONForm) {
  auto e = NewCodes({"A", "B"}, "m", "n", 3, "s", "x\"y");
  std::string j = e->MarshalJSON();
  EXPECT_THAT(j, HasSubstr(R"("error_codes":["A","B"])"));
  EXPECT_THAT(j, HasSubstr(R"("n":3)"));
  EXPECT_THAT(j, HasSubstr(R"("s":"x\"y")"));
  // Keys in sorted order.
  EXPECT_LT(j.find("\"error\""), j.find("\"error_codes\""));
  EXPECT_LT(j.find("\"n\""), j.find("\"s\""));

  auto none = NewCodes({}, "m");
  EXPECT_EQ(none->Fields().count("error_codes"), 0u);
  EXPECT_THAT(none->MarshalJSON(), ::testing::Not(HasSubstr("error_codes")));
}

TEST_F(ErrorsTest, SetMessageKeepsErrorField) {
  auto e = New("old");
  e->SetMessage("new");
  EXPECT_EQ(e->Message(), "new");
  EXPECT_EQ(text(e->Fields(), "error"), "old");
}

TEST_F(ErrorsTest, JoinAndErrno) {
  Err a = Plain("a"), b = Plain("b");
  EXPECT_EQ(Join({a, nullptr, b})->Text(), "a\nb");
  EXPECT_EQ(Join({nullptr, nullptr}), nullptr);
  EXPECT_EQ(Join({nullptr, a}), a);
  Err e = Errno(ENOENT, "open /x");
  EXPECT_EQ(e->Text(), "open /x: No such file or directory");
  EXPECT_EQ(As<SysError>(Wrap(e))->code(), ENOENT);
}

}  // namespace
}  // namespace kelvo::common::errs
