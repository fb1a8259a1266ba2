#include "agent/gui/menu/menu.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/sync/sync.h"

namespace kelvo::agent::gui::menu {

namespace {

using ojson = nlohmann::ordered_json;

class actionQuit final : public ActionPerformer {
 public:
  void Perform(Menu& m) override { m.RaiseQuit(); }
};

class actionOpenURL final : public ActionPerformer {
 public:
  explicit actionOpenURL(std::string url) : URL(std::move(url)) {}
  void Perform(Menu& m) override {
    // Only web addresses, and never through a command interpreter: the
    // address comes from outside the tray.
    std::string scheme = URL.substr(0, URL.find(':'));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    errs::Status st;
    if (URL.find(':') == std::string::npos || (scheme != "http" && scheme != "https")) {
      st = std::unexpected(errs::New("only http and https addresses are opened"));
    } else {
      st = m.Tray().OpenURL(URL);
    }
    if (!st) m.Logger().Error("Failed to perform open URL action", st.error(), "URL", URL);
  }
  std::string URL;
};

class actionCopyText final : public ActionPerformer {
 public:
  explicit actionCopyText(std::string text) : Text(std::move(text)) {}
  void Perform(Menu& m) override {
    if (auto st = m.Tray().SetClipboard(Text); !st) m.Logger().Error("Failed to perform copy text action", st.error());
  }
  std::string Text;
};

errs::Err decodeError(std::string_view what, std::string_view why) {
  return errs::New(fmt::format("failed to unmarshal {}: {}", what, why));
}

// The string at key, or a type error; absent is empty.
errs::Result<std::string> stringField(const ojson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(errs::New(fmt::format("json: cannot unmarshal {} into field {} of type string", it->type_name(), key)));
  return it->get<std::string>();
}

errs::Result<menuItemData> decodeItem(const ojson& j, const slog::Logger& logger);

errs::Result<std::vector<menuItemData>> decodeItems(const ojson& j, const slog::Logger& logger) {
  std::vector<menuItemData> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return std::unexpected(errs::New("json: cannot unmarshal items: not an array"));
  for (const auto& e : j) {
    auto item = decodeItem(e, logger);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

errs::Result<menuItemData> decodeItem(const ojson& j, const slog::Logger& logger) {
  menuItemData d;
  if (!j.is_object()) return d;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const ojson& v = it.value();
    if (k == "label" && v.is_string()) d.Label = v.get<std::string>();
    if (k == "tooltip" && v.is_string()) d.Tooltip = v.get<std::string>();
    if (k == "disabled" && v.is_boolean()) d.Disabled = v.get<bool>();
    if (k == "separator" && v.is_boolean()) d.Separator = v.get<bool>();
    if (k == "action" && !v.is_null()) {
      auto a = DecodeAction(v.dump(), logger);
      if (!a) return std::unexpected(a.error());
      d.Action = std::move(*a);
    }
    if (k == "items") {
      auto items = decodeItems(v, logger);
      if (!items) return std::unexpected(items.error());
      d.Items = std::move(*items);
    }
  }
  return d;
}

}  // namespace

void MenuData::SetDefaults() {
  if (Icon.empty()) Icon = "unpaired";
  if (Tooltip.empty()) Tooltip = "Kelvo Agent";
  if (!Items) Items = std::vector<menuItemData>{{.Label = "Kelvo Agent starting ...", .Disabled = true}};
}

errs::Result<Action> DecodeAction(std::string_view text, const slog::Logger& logger) {
  ojson j = ojson::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(decodeError("Action", "not a JSON object"));
  Action a;
  auto type = stringField(j, "type");
  if (!type) return std::unexpected(errs::WrapMessage("failed to unmarshal Action", type.error()));
  a.Type = *type;
  auto params = j.find("action");
  const bool hasParams = params != j.end() && !params->is_null();
  if (hasParams) a.Action = params->dump();
  if (a.Type == "quit") {
    if (!hasParams) return std::unexpected(decodeError("actionQuit", "unexpected end of JSON input"));
    a.Performer = std::make_shared<actionQuit>();
  } else if (a.Type == "open-url") {
    if (!hasParams || !params->is_object()) return std::unexpected(decodeError("actionOpenURL", "unexpected end of JSON input"));
    auto url = stringField(*params, "url");
    if (!url) return std::unexpected(errs::WrapMessage("failed to unmarshal actionOpenURL", url.error()));
    a.Performer = std::make_shared<actionOpenURL>(*url);
  } else if (a.Type == "copy-text") {
    if (!hasParams || !params->is_object()) return std::unexpected(decodeError("actionCopyText", "unexpected end of JSON input"));
    auto text = stringField(*params, "text");
    if (!text) return std::unexpected(errs::WrapMessage("failed to unmarshal actionCopyText", text.error()));
    a.Performer = std::make_shared<actionCopyText>(*text);
  } else if (!a.Type.empty()) {
    logger.Debug("Unrecognized menu item action type", "action_type", a.Type, "action", a.Action);
  }
  return a;
}

MenuData DecodeMenuData(std::string_view bytes, const slog::Logger& logger) {
  MenuData d;
  if (!bytes.empty()) {
    ojson j = ojson::parse(bytes, nullptr, false);
    errs::Err failure;
    if (j.is_discarded()) {
      failure = errs::New("invalid character in menu document: not JSON");
    } else if (!j.is_object()) {
      failure = errs::New("json: cannot unmarshal menu document: not an object");
    } else {
      // In document order, stopping at the first failure: what came before
      // it stays.
      for (auto it = j.begin(); it != j.end() && !failure; ++it) {
        const std::string& k = it.key();
        const ojson& v = it.value();
        if (k == "icon" && v.is_string()) d.Icon = v.get<std::string>();
        if (k == "tooltip" && v.is_string()) d.Tooltip = v.get<std::string>();
        if (k == "items") {
          auto items = decodeItems(v, logger);
          if (items) {
            d.Items = std::move(*items);
          } else {
            failure = items.error();
          }
        }
      }
    }
    if (failure) logger.Error("Failed to unmarshal menu json", failure);
  }
  d.SetDefaults();
  return d;
}

Menu::Menu(std::shared_ptr<Systray> tray, util::TimeProvider& clock, slog::Logger logger)
    : tray_(std::move(tray)), clock_(clock), logger_(logger.With("tag", "menu")) {}

void Menu::Run() {
  tray_->Run([this] { buildDefault(); });
}

void Menu::Shutdown() {
  std::call_once(quitTray_, [this] { tray_->Quit(); });
}

void Menu::buildDefault() {
  logger_.Debug("Ready to build menu, systray is initialized and ready");
  {
    std::lock_guard lock(buildMu_);
    tray_->ResetMenu();
    parseMenuData(DecodeMenuData({}, logger_));
    tray_->Show();
  }
  ready_.Fire();
}

void Menu::Build(std::string_view bytes) {
  auto timeout = clock_.At(clock_.Now() + readyTimeout);
  const sync::Event* events[] = {&ready_, timeout.get()};
  if (sync::WaitAny(events) != 0u) {
    logger_.Info("Timed out waiting for systray to become ready, shutting down");
    Shutdown();
    return;
  }
  logger_.Debug("Ready to build menu, systray is initialized and ready");
  std::lock_guard lock(buildMu_);
  tray_->ResetMenu();
  parseMenuData(DecodeMenuData(bytes, logger_));
  tray_->Show();
}

void Menu::parseMenuData(const MenuData& d) {
  tray_->SetIcon(d.Icon == "paired");
  tray_->SetTooltip(d.Tooltip);
  for (const auto& item : *d.Items) parseMenuItem(item, 0);
}

void Menu::parseMenuItem(const menuItemData& item, int parent) {
  // A separator always stands at the top level, also among subitems.
  if (item.Separator) {
    tray_->AddSeparator();
    return;
  }
  if (item.Label.empty()) return;
  std::function<void()> onClick;
  if (item.Action && item.Action->Performer) {
    onClick = [this, p = item.Action->Performer] { p->Perform(*this); };
  }
  int id = tray_->AddItem(item.Label, item.Tooltip, parent, item.Disabled, std::move(onClick));
  for (const auto& sub : item.Items) parseMenuItem(sub, id);
}

}  // namespace kelvo::agent::gui::menu
