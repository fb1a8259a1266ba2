// The quiescence service over a real store file: the runner of this
// platform runs nothing, and refreshing the scripts keeps every stored one.
#include "agent/quiescence/quiescence.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "agent/db/db.h"
#include "common/event/event.h"
#include "common/slog/handler.h"

namespace kelvo::agent::quiescence {
namespace {

TEST(QuiescenceTest, RunnerRunsNothingAndScriptsStay) {
  const auto dir = std::filesystem::temp_directory_path() / ("quiescence-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto opened = db::DB::New((dir / "agent.db").string(), common::event::NewBus());
  ASSERT_TRUE(opened);
  auto store = std::move(*opened);
  ASSERT_TRUE(store->AddQuiescenceScript({common::id::QuiescenceScriptID("qs_aaaaaaaaaaa2"), "C:\\q\\b.cmd"}));
  ASSERT_TRUE(store->AddQuiescenceScript({common::id::QuiescenceScriptID("qs_aaaaaaaaaaa1"), "C:\\q\\a.cmd"}));
  auto w = std::make_shared<slog::StringWriter>();
  auto service = NewService(store.get(), slog::NewWithLogger(slog::NewJSONHandler(w, {.level = slog::LevelDebug})));

  auto runner = service->NewRunner();
  ASSERT_TRUE(runner);
  EXPECT_TRUE(runner->RunPre(sync::Context::Background()));
  EXPECT_TRUE(runner->RunPost(sync::Context::Background()));
  auto scripts = service->Scripts();
  ASSERT_TRUE(scripts);
  EXPECT_EQ(scripts->size(), 2u);
  EXPECT_EQ(w->String().find("Failed"), std::string::npos) << w->String();

  // A store that refuses is logged; the runner still comes.
  (void)store->Close();
  EXPECT_TRUE(service->NewRunner());
  EXPECT_NE(w->String().find("Failed to refresh quiescence scripts for runner"), std::string::npos);
  EXPECT_NE(w->String().find("\"tag\":\"quiescence\""), std::string::npos);
  EXPECT_FALSE(service->Scripts());
  store.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvo::agent::quiescence
