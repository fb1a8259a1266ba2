/*
 * Keeps a tray menu in memory and exchanges it with the outside through files in one folder.
 * Setters and menu calls change the state under one mutex, and the whole of it is rendered to JSON
 * when a menu is shown or the icon is added. Run blocks its caller, polling two line files for
 * clicks and broadcasts until Quit, while the ready callback runs as a task beside it. A click is
 * resolved from its labels to a stored handler, which then runs as a task of its own. A menu is
 * built by ResetMenu, then the Add calls, then Show.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/gui/menu/desktop.h"
#include "common/sync/sync.h"
#include "platform/winsim/console.h"
#include "platform/winsim/machine.h"

namespace kelvo::agent::gui::menu {

namespace {

using json = nlohmann::json;

class desktopSystray final : public Systray {
 public:
  desktopSystray(std::string dir, util::TimeProvider& clock, bool interactive)
      : dir_(std::move(dir)), clock_(clock), interactive_(interactive) {}

  void Run(std::function<void()> onReady) override {
    // The tray's window is a top-level one, so it hears the shell's
    // broadcasts: those sent from now on.
    std::error_code ec;
    // Measured before the icon is added, so a broadcast arriving in between is still read below
    // and at worst writes the tray again. Without a file, reading starts at 0.
    std::uintmax_t heard = std::filesystem::file_size(dir_ + "/broadcasts.jsonl", ec);
    if (ec) heard = 0;
    addIcon();
    sync::WaitGroup tasks;
    tasks.Go([this, onReady = std::move(onReady)] {
      if (auto d = readyDelay(); d.count() > 0) {
        // Index 0 is the clock's event; any other result means Quit came first, and onReady is
        // then never called.
        auto at = clock_.At(clock_.Now() + d);
        const sync::Event* events[] = {at.get(), &quit_};
        if (sync::WaitAny(events) != 0u) return;
      }
      onReady();
    });
    // The message loop: clicks arrive as lines of clicks.jsonl, broadcasts
    // as lines of broadcasts.jsonl.
    std::uintmax_t offset = 0;
    // The wait doubles as the polling interval: Quit ends it at once, while a click may wait some
    // 50 ms to be seen.
    while (!quit_.WaitFor(std::chrono::milliseconds(50))) {
      offset = readLines("clicks.jsonl", offset, [this](const json& path) {
        if (path.is_array()) click(path);
      });
      heard = readLines("broadcasts.jsonl", heard, [this](const json& msg) {
        // A shell that started again holds none of the icons of the one
        // before.
        if (msg == "TaskbarCreated") addIcon();
      });
    }
    // The task uses this object, so Run returns only once onReady has returned.
    tasks.Wait();
  }

  // Wakes both the loop in Run and a task still waiting out the ready delay.
  void Quit() override { quit_.Fire(); }

  // Only stored here; tray.json takes it up at the next Show or addIcon.
  void SetIcon(bool paired) override {
    std::lock_guard lock(mu_);
    icon_ = paired ? "paired" : "unpaired";
  }
  void SetTooltip(const std::string& tooltip) override {
    std::lock_guard lock(mu_);
    tooltip_ = tooltip;
  }
  void ResetMenu() override {
    std::lock_guard lock(mu_);
    items_.clear();
    top_.clear();
  }
  int AddItem(const std::string& label, const std::string& tooltip, int parent, bool disabled,
              std::function<void()> onClick) override {
    std::lock_guard lock(mu_);
    int id = nextID_++;
    items_[id] = item{label, tooltip, disabled, false, {}, std::move(onClick)};
    // IDs start at 1, so parent 0 means the top level; a parent that ResetMenu has dropped also
    // falls back to it.
    if (parent && items_.contains(parent)) {
      items_[parent].children.push_back(id);
    } else {
      top_.push_back(id);
    }
    return id;
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    int id = nextID_++;
    items_[id] = item{"", "", false, true, {}, nullptr};
    top_.push_back(id);
  }
  void Show() override {
    std::lock_guard lock(mu_);
    shown_ = true;
    // Before Run has added the icon nothing is written; addIcon then sees shown_ and writes this
    // menu.
    if (iconAdded_) writeTray();
  }

  errs::Status Notify(const std::string& app, const std::string& title, const std::string& message,
                      const std::string& icon) override {
    // A notification is the icon's balloon: no shell, no notification.
    if (!interactive_) return std::unexpected(errs::New("no notification area on this desktop"));
    json line = {{"app", app},     {"title", title}, {"message", message},
                 {"icon", icon},   {"sound", "default"}, {"beep", true}};
    // dump() without an indent escapes line breaks inside strings, so each notification stays on
    // one line.
    return append("notifications.jsonl", line.dump() + "\n");
  }
  errs::Status SetClipboard(const std::string& text) override { return replace("clipboard.txt", text); }
  errs::Status OpenURL(const std::string& url) override { return append("opened-urls.txt", url + "\n"); }

 private:
  struct item {
    std::string label, tooltip;
    bool disabled = false, separator = false;
    std::vector<int> children;
    std::function<void()> onClick;
  };

  // The icon given to the shell of the user's desktop. On any other
  // desktop no shell takes it: the tray runs and nothing shows.
  void addIcon() {
    std::lock_guard lock(mu_);
    iconAdded_ = interactive_;
    if (iconAdded_ && shown_) writeTray();
  }

  // The tray as the shell shows it. Under mu_.
  void writeTray() {
    json doc = {{"icon", icon_}, {"tooltip", tooltip_}, {"items", render(top_)}};
    replace("tray.json", doc.dump(2) + "\n");
  }

  // Recurses through the child IDs, so a submenu becomes a nested "items" array. Reads items_,
  // hence under mu_.
  json render(const std::vector<int>& ids) {
    json out = json::array();
    for (int id : ids) {
      const item& it = items_[id];
      if (it.separator) {
        out.push_back({{"separator", true}});
        continue;
      }
      json j = {{"label", it.label}};
      if (!it.tooltip.empty()) j["tooltip"] = it.tooltip;
      if (it.disabled) j["disabled"] = true;
      if (!it.children.empty()) j["items"] = render(it.children);
      out.push_back(j);
    }
    return out;
  }

  std::chrono::seconds readyDelay() {
    std::ifstream in(dir_ + "/ready_delay");
    long s = 0;
    // A missing file, text that is no number, zero or a negative value all mean no delay; "2.5" is
    // read as 2.
    if (in >> s && s > 0) return std::chrono::seconds(s);
    return std::chrono::seconds(0);
  }

  // Hands each whole JSON line of the desktop's file after offset to
  // take; the offset after the last one.
  template <typename F>
  std::uintmax_t readLines(const std::string& name, std::uintmax_t offset, F take) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    if (!in) return offset;
    in.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    while (std::getline(in, line)) {
      // With ["Quit"] and a newline followed by a partial line, the first pass takes 8 characters
      // and moves offset to 9; the partial line is read again from there on the next pass.
      if (in.eof()) break;  // a line still being written
      offset += line.size() + 1;
      // Parsing without exceptions turns a malformed line into a discarded value, which neither
      // caller's test matches, so it is skipped for good.
      take(json::parse(line, nullptr, false));
    }
    return offset;
  }

  // Descends one menu level per label: ["A", "B"] finds A at the top, then B among its children.
  // The first of equal labels wins, and an unknown label or an empty path does nothing.
  void click(const json& path) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      const std::vector<int>* level = &top_;
      const item* found = nullptr;
      for (const auto& label : path) {
        found = nullptr;
        for (int id : *level) {
          const item& it = items_[id];
          if (!it.separator && label.is_string() && it.label == label.get<std::string>()) {
            found = &it;
            break;
          }
        }
        if (!found) return;
        level = &found->children;
      }
      if (!found || found->disabled || !found->onClick) return;
      // Copied so that the handler runs without mu_, which it needs free to rebuild the menu, and
      // survives a ResetMenu meanwhile.
      fn = found->onClick;
    }
    sync::Go(std::move(fn));
  }

  // Writes a temporary file and renames it over the target, so a reader sees the old or the new
  // content, never half of it. The inner block closes the stream, flushing it, before the rename.
  errs::Status replace(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name, tmp = path + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << data;
      if (!out) return std::unexpected(errs::New("writing " + path));
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) return std::unexpected(errs::New("writing " + path + ": " + ec.message()));
    return {};
  }

  errs::Status append(const std::string& name, const std::string& data) {
    // Keeps lines from concurrent callers from mixing, without holding up the menu's lock.
    std::lock_guard lock(fileMu_);
    std::ofstream out(dir_ + "/" + name, std::ios::binary | std::ios::app);
    out << data;
    if (!out) return std::unexpected(errs::New("writing " + dir_ + "/" + name));
    return {};
  }

  std::string dir_;
  util::TimeProvider& clock_;
  const bool interactive_;
  sync::Event quit_;
  // mu_ guards the icon, tooltip, flags and menu below; fileMu_ only the appends.
  std::mutex mu_, fileMu_;
  std::string icon_ = "unpaired", tooltip_;
  // Whether the shell holds the icon, and whether a menu was shown yet.
  bool iconAdded_ = false, shown_ = false;
  std::map<int, item> items_;
  std::vector<int> top_;
  // Not reset with the menu, so an old ID never names a new item.
  int nextID_ = 1;
};

}  // namespace

std::shared_ptr<Systray> NewDesktopSystray(const std::string& dir, util::TimeProvider& clock, bool interactive) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return std::make_shared<desktopSystray>(dir, clock, interactive);
}

std::shared_ptr<Systray> NewSystray(util::TimeProvider& clock) {
  namespace winsim = kelvo::platform::winsim;
  const bool interactive =
      winsim::IsInteractiveDesktop(winsim::ProcessDesktop(*winsim::Machine::Default(), static_cast<int>(::getpid())));
  return NewDesktopSystray(CurrentUserDesktopDir(), clock, interactive);
}

std::string CurrentUserDesktopDir() {
  const uid_t uid = ::geteuid();
  std::string name = std::to_string(uid);
  struct passwd pw{}, *found = nullptr;
  char buf[4096];
  // found stays null when the user has no entry; the name is then the number, such as "1000".
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) name = found->pw_name;
  return kelvo::platform::winsim::Machine::Default()->Root() + "/desktop/" + name;
}

}  // namespace kelvo::agent::gui::menu
