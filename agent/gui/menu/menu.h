// The tray program's menu: reads the menu document the service sends,
// rebuilds the tray icon, tooltip and items from it, and runs the items'
// actions (quit, open a web address, copy a text).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errs/errors.h"
#include "common/slog/slog.h"
#include "common/sync/event.h"
#include "common/util/clock.h"

namespace kelvo::agent::gui::menu {

namespace errs = common::errs;
namespace slog = common::slog;
namespace sync = common::sync;
namespace util = common::util;

// The desktop's notification area, clipboard, notifications and URL
// handler, as the tray program uses them.
class Systray {
 public:
  virtual ~Systray() = default;
  // Runs the tray's message loop on the calling thread until Quit; onReady
  // runs once on a thread of its own when the tray can take a menu.
  virtual void Run(std::function<void()> onReady) = 0;
  virtual void Quit() = 0;
  virtual void SetIcon(bool paired) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  // Removes every item.
  virtual void ResetMenu() = 0;
  // Adds an item (under parent when not 0) and returns its handle; clicks
  // on it call onClick on a thread of the tray's (never for a disabled item).
  virtual int AddItem(const std::string& label, const std::string& tooltip, int parent, bool disabled,
                      std::function<void()> onClick) = 0;
  virtual void AddSeparator() = 0;
  // The menu is complete: what was built since ResetMenu shows.
  virtual void Show() = 0;
  // A notification with the default sound, then the alert beep. icon is an
  // absolute path or empty.
  virtual errs::Status Notify(const std::string& app, const std::string& title, const std::string& message,
                              const std::string& icon) = 0;
  virtual errs::Status SetClipboard(const std::string& text) = 0;
  // Opens an http: or https: address with the system's URL handler.
  virtual errs::Status OpenURL(const std::string& url) = 0;
};

class Menu;

// What a click on an item does.
class ActionPerformer {
 public:
  virtual ~ActionPerformer() = default;
  virtual void Perform(Menu& m) = 0;
};

struct Action {
  std::string Type;
  std::string Action;  // the raw parameters (JSON), empty when absent
  std::shared_ptr<ActionPerformer> Performer;
};

struct menuItemData {
  std::string Label, Tooltip;
  bool Disabled = false, Separator = false;
  std::optional<menu::Action> Action;
  std::vector<menuItemData> Items;
};

struct MenuData {
  std::string Icon, Tooltip;
  std::optional<std::vector<menuItemData>> Items;  // absent: not in the document
  void SetDefaults();
};

// Decodes a document: keys are taken in document order; a decoding failure
// keeps what was decoded before it (text that is not JSON keeps nothing).
// Defaults are applied in every case.
MenuData DecodeMenuData(std::string_view bytes, const slog::Logger& logger);
// An action object; failures: "failed to unmarshal Action: ...",
// "failed to unmarshal actionQuit: ..." and the like.
errs::Result<Action> DecodeAction(std::string_view json, const slog::Logger& logger);

inline constexpr auto readyTimeout = std::chrono::seconds(15);

class Menu {
 public:
  Menu(std::shared_ptr<Systray> tray, util::TimeProvider& clock, slog::Logger logger = slog::Default());

  // Waits for the tray to be ready (at most 15 s), then rebuilds the menu
  // from the document.
  void Build(std::string_view bytes);
  // Runs the tray on the calling thread until it quits.
  void Run();
  void Shutdown();
  // Raised once by the quit action and by the tray program's shutdown.
  sync::Event& ShutdownChan() { return quit_; }
  void RaiseQuit() { quit_.Fire(); }

  Systray& Tray() { return *tray_; }
  const slog::Logger& Logger() const { return logger_; }

 private:
  void buildDefault();
  void parseMenuData(const MenuData& d);
  void parseMenuItem(const menuItemData& item, int parent);

  std::shared_ptr<Systray> tray_;
  util::TimeProvider& clock_;
  slog::Logger logger_;
  sync::Event ready_;
  sync::Event quit_;
  std::once_flag quitTray_;
  std::mutex buildMu_;
};

}  // namespace kelvo::agent::gui::menu
