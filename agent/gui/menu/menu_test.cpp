#include "agent/gui/menu/menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/gui/menu/desktop.h"
#include "common/slog/handler.h"
#include "common/sync/sync.h"

namespace kelvo::agent::gui::menu {
namespace {

using json = nlohmann::json;

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tray-menu-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    out_ = std::make_shared<common::slog::StringWriter>();
    logger_ = common::slog::NewWithLogger(common::slog::NewJSONHandler(out_, {common::slog::LevelDebug}));
  }
  void TearDown() override {
    if (menu_) menu_->Shutdown();
    running_.Wait();
    std::filesystem::remove_all(dir_);
  }
  void start() {
    menu_ = std::make_unique<Menu>(NewDesktopSystray(dir_.string(), clock_), clock_, logger_);
    running_.Go([this] { menu_->Run(); });
  }
  std::string file(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  json tray() { return json::parse(file("tray.json")); }
  void click(const json& path) {
    std::ofstream(dir_ / "clicks.jsonl", std::ios::app) << path.dump() << "\n";
  }
  // Waits (real time, bounded) until pred holds.
  template <typename F>
  bool eventually(F pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<json> records(const std::string& msg) {
    std::vector<json> out;
    std::istringstream in(out_->String());
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }

  std::filesystem::path dir_;
  common::util::ManualClock clock_;
  std::shared_ptr<common::slog::StringWriter> out_;
  common::slog::Logger logger_;
  std::unique_ptr<Menu> menu_;
  common::sync::WaitGroup running_;
};

// What the tray shows for a document: partial decoding, defaults, hostile
// values as text, separators at the top level.
TEST_F(MenuTest, DocumentsDecodeWithDefaults) {
  const json starting = {{{"label", "Kelvo Agent starting ..."}, {"disabled", true}}};
  struct tc {
    std::string name, doc;
    json want;
    bool error;
  };
  std::vector<tc> cases = {
      {"icon only", R"({"icon":"paired"})",
       {{"icon", "paired"}, {"tooltip", "Kelvo Agent"}, {"items", starting}}, false},
      {"empty items", R"({"icon":"default","tooltip":"t","items":[]})",
       {{"icon", "unpaired"}, {"tooltip", "t"}, {"items", json::array()}}, false},
      {"quit without parameters", R"({"icon":"paired","tooltip":"before","items":[{"label":"Quit","action":{"type":"quit"}}]})",
       {{"icon", "paired"}, {"tooltip", "before"}, {"items", starting}}, true},
      {"not JSON", R"({"icon":"paired",)", {{"icon", "unpaired"}, {"tooltip", "Kelvo Agent"}, {"items", starting}}, true},
      {"separator among subitems, label-less item skipped",
       R"({"items":[{"label":"A","items":[{"label":"A1"},{"separator":true,"label":"x"},{"items":[{"label":"gone"}]}]}]})",
       {{"icon", "unpaired"},
        {"tooltip", "Kelvo Agent"},
        {"items", {{{"label", "A"}, {"items", {{{"label", "A1"}}}}}, {{"separator", true}}}}},
       false},
      {"hostile label", R"({"items":[{"label":"x\"},{\"label\":\"y","disabled":true,"action":{"type":"nope","action":{}}}]})",
       {{"icon", "unpaired"}, {"tooltip", "Kelvo Agent"}, {"items", {{{"label", "x\"},{\"label\":\"y"}, {"disabled", true}}}}},
       false},
  };
  start();
  for (const auto& c : cases) {
    size_t errorsBefore = records("Failed to unmarshal menu json").size();
    menu_->Build(c.doc);
    EXPECT_EQ(tray(), c.want) << c.name;
    EXPECT_EQ(records("Failed to unmarshal menu json").size(), errorsBefore + (c.error ? 1 : 0)) << c.name;
  }
  EXPECT_EQ(records("Unrecognized menu item action type").size(), 1u);
}

TEST_F(MenuTest, ActionsRunOnClick) {
  start();
  menu_->Build(R"({"items":[
    {"label":"Copy","action":{"type":"copy-text","action":{"text":"ABC123"}}},
    {"label":"Web","items":[
      {"label":"amp","action":{"type":"open-url","action":{"url":"https://x.example/a?b=1&c=2"}}},
      {"label":"file","action":{"type":"open-url","action":{"url":"file:///etc/passwd"}}},
      {"label":"bare","action":{"type":"open-url","action":{"url":"calc.exe & echo"}}},
      {"label":"http","action":{"type":"open-url","action":{"url":"HTTP://y.example/"}}}]},
    {"label":"Off","disabled":true,"action":{"type":"quit","action":{}}},
    {"label":"Quit","action":{"type":"quit","action":{}}}]})");
  click({"Copy"});
  ASSERT_TRUE(eventually([&] { return file("clipboard.txt") == "ABC123"; }));
  for (const char* l : {"amp", "file", "bare", "http"}) click({"Web", l});
  ASSERT_TRUE(eventually([&] { return records("Failed to perform open URL action").size() == 2; }));
  ASSERT_TRUE(eventually([&] { return file("opened-urls.txt").size() > 40; }));
  std::string opened = file("opened-urls.txt");
  EXPECT_THAT(opened, ::testing::HasSubstr("https://x.example/a?b=1&c=2\n"));
  EXPECT_THAT(opened, ::testing::HasSubstr("HTTP://y.example/\n"));
  EXPECT_THAT(opened, ::testing::Not(::testing::HasSubstr("file:")));
  click({"Off"});
  click({"Quit"});
  ASSERT_TRUE(menu_->ShutdownChan().WaitFor(std::chrono::seconds(5)));
}

// A document that arrives before the tray is ready is applied after the
// default menu and stays.
TEST_F(MenuTest, ADocumentBeforeReadinessWinsOverTheDefault) {
  menu_ = std::make_unique<Menu>(NewDesktopSystray(dir_.string(), clock_), clock_, logger_);
  common::sync::WaitGroup building;
  building.Go([&] { menu_->Build(R"({"icon":"paired","tooltip":"early","items":[]})"); });
  running_.Go([this] { menu_->Run(); });
  building.Wait();
  EXPECT_EQ(tray()["tooltip"], "early");
}

// The shell forgets the icon when it starts again and broadcasts
// TaskbarCreated: the tray hears it and shows its icon again, as it showed
// it last. On a desktop other than the user's no shell takes the icon: the
// tray runs, and neither the icon nor a notification ever shows.
TEST_F(MenuTest, TheIconFollowsTheShellOfItsDesktop) {
  for (bool interactive : {true, false}) {
    SCOPED_TRACE(interactive);
    std::filesystem::remove_all(dir_);
    menu_ = std::make_unique<Menu>(NewDesktopSystray(dir_.string(), clock_, interactive), clock_, logger_);
    running_.Go([this] { menu_->Run(); });
    menu_->Build(R"({"icon":"paired","tooltip":"t1","items":[
      {"label":"A","action":{"type":"copy-text","action":{"text":"a"}}},
      {"label":"B","action":{"type":"copy-text","action":{"text":"b"}}}]})");
    EXPECT_EQ(std::filesystem::exists(dir_ / "tray.json"), interactive);
    // The shell restarts.
    std::filesystem::remove(dir_ / "tray.json");
    std::ofstream(dir_ / "broadcasts.jsonl", std::ios::app) << "\"SomethingElse\"\n\"TaskbarCreated\"\n";
    // Two clicks, each taken whole: the loop has read the broadcast by the
    // time the second is.
    for (const std::string label : {"A", "B"}) {
      click({label});
      ASSERT_TRUE(eventually([&] { return file("clipboard.txt") == (label == "A" ? "a" : "b"); }));
    }
    ASSERT_EQ(std::filesystem::exists(dir_ / "tray.json"), interactive);
    if (interactive) {
      EXPECT_EQ(tray()["tooltip"], "t1");
      EXPECT_EQ(tray()["icon"], "paired");
      EXPECT_EQ(tray()["items"].size(), 2u);
    }
    EXPECT_EQ(menu_->Tray().Notify("app", "title", "message", "").has_value(), interactive);
    EXPECT_EQ(std::filesystem::exists(dir_ / "notifications.jsonl"), interactive);
    menu_->Shutdown();
    running_.Wait();
    menu_.reset();
  }
}

TEST_F(MenuTest, ATrayNeverReadyEndsTheProgram) {
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "ready_delay") << "20";
  start();
  common::sync::WaitGroup building;
  building.Go([&] { menu_->Build(R"({"items":[]})"); });
  // The readiness delay and the build's time limit.
  ASSERT_TRUE(clock_.WaitForWaiters(2));
  clock_.Advance(readyTimeout);
  building.Wait();
  running_.Wait();  // the tray quit by itself
  EXPECT_EQ(records("Timed out waiting for systray to become ready, shutting down").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tray.json"));
}

}  // namespace
}  // namespace kelvo::agent::gui::menu
