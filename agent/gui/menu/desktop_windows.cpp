// The tray on Windows: a notification-area icon (Shell_NotifyIconW) with a
// popup menu, owned by a hidden top-level window whose loop runs on the
// thread that calls Run; notifications as balloon notifications of that
// icon, the clipboard as Unicode text and addresses through ShellExecuteW.
//
// The shell forgets every icon when it starts again (explorer.exe after a
// crash or a restart) and then broadcasts the registered message
// "TaskbarCreated" to the top-level windows; a message-only window never
// receives broadcasts, so the owner is a top-level window that is never
// shown. While the taskbar is not up yet (a tray started as the user's
// shell starts) NIM_ADD fails, and the icon is tried again every second.
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/gui/menu/desktop.h"
#include "common/fs/win32_windows.h"
#include "common/sync/sync.h"

namespace kelvo::agent::gui::menu {

namespace {

namespace w32 = common::fs::win32;

constexpr UINT trayCallback = WM_APP + 1;
// Posted by a thread that found the icon gone: the window's thread adds it
// again (its timers are its own).
constexpr UINT trayIconLost = WM_APP + 2;
constexpr UINT trayIconID = 1;
constexpr UINT_PTR retryTimerID = 1;
constexpr UINT retryInterval = 1000;  // milliseconds

std::wstring wide(const std::string& s) { return w32::Wide(s).value_or(L""); }

// A 16x16 icon of one colour, made from pixel data kept in the program:
// green for a paired agent, grey otherwise.
HICON makeIcon(COLORREF colour) {
  struct image {
    BITMAPINFOHEADER header;
    DWORD pixels[16 * 16];
    BYTE mask[16 * 4];
  } img{};
  img.header.biSize = sizeof(BITMAPINFOHEADER);
  img.header.biWidth = 16;
  img.header.biHeight = 32;  // colour and mask
  img.header.biPlanes = 1;
  img.header.biBitCount = 32;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const int dx = x - 8, dy = y - 8;
      const bool inside = dx * dx + dy * dy <= 49;
      img.pixels[y * 16 + x] =
          inside ? (0xFF000000u | (GetRValue(colour) << 16) | (GetGValue(colour) << 8) | GetBValue(colour)) : 0;
    }
  }
  return ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(&img), sizeof img, TRUE, 0x00030000, 16, 16,
                                    LR_DEFAULTCOLOR);
}

class winSystray final : public Systray {
 public:
  void Run(std::function<void()> onReady) override {
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &winSystray::wndProc;
    wc.hInstance = inst;
    wc.lpszClassName = L"KelvoAgentGUI";
    ::RegisterClassExW(&wc);
    taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    // Top-level (no parent, never shown, kept off the taskbar) so that the
    // shell's broadcast reaches it.
    HWND hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, L"KelvoAgentGUI", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, inst, nullptr);
    if (!hwnd) return;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    {
      std::lock_guard lock(mu_);
      hwnd_ = hwnd;
      paired_ = makeIcon(RGB(0x2E, 0x9E, 0x44));
      unpaired_ = makeIcon(RGB(0x88, 0x88, 0x88));
      if (quitRequested_) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    }
    addIcon();
    sync::WaitGroup tasks;
    tasks.Go(std::move(onReady));
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    {
      std::lock_guard lock(mu_);
      NOTIFYICONDATAW nid = iconData();
      if (added_) ::Shell_NotifyIconW(NIM_DELETE, &nid);
      added_ = false;
      hwnd_ = nullptr;
    }
    tasks.Wait();
  }

  void Quit() override {
    std::lock_guard lock(mu_);
    quitRequested_ = true;
    if (hwnd_) ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  }

  // The icon and the tooltip are kept: an icon added again shows them.
  void SetIcon(bool paired) override {
    std::lock_guard lock(mu_);
    showPaired_ = paired;
    modify(NIF_ICON);
  }

  void SetTooltip(const std::string& tooltip) override {
    std::lock_guard lock(mu_);
    tooltip_ = wide(tooltip);
    modify(NIF_TIP);
  }

  void ResetMenu() override {
    std::lock_guard lock(mu_);
    building_ = ::CreatePopupMenu();
    submenus_.clear();
    pendingClicks_.clear();
  }

  int AddItem(const std::string& label, const std::string& tooltip, int parent, bool disabled,
              std::function<void()> onClick) override {
    (void)tooltip;  // popup menus have no item tooltips
    std::lock_guard lock(mu_);
    const int id = nextID_++;
    HMENU into = building_;
    if (auto it = submenus_.find(parent); parent && it != submenus_.end()) {
      into = it->second;
    } else if (parent) {
      // The parent becomes a submenu on its first child.
      HMENU sub = ::CreatePopupMenu();
      submenus_[parent] = sub;
      MENUITEMINFOW mii{};
      mii.cbSize = sizeof mii;
      mii.fMask = MIIM_SUBMENU;
      mii.hSubMenu = sub;
      ::SetMenuItemInfoW(building_, static_cast<UINT>(parent), FALSE, &mii);
      into = sub;
    }
    std::wstring text = wide(label);
    ::AppendMenuW(into, MF_STRING | (disabled ? MF_GRAYED : 0), static_cast<UINT_PTR>(id), text.c_str());
    if (onClick && !disabled) pendingClicks_[id] = std::move(onClick);
    return id;
  }

  void AddSeparator() override {
    std::lock_guard lock(mu_);
    ::AppendMenuW(building_, MF_SEPARATOR, 0, nullptr);
  }

  void Show() override {
    std::lock_guard lock(mu_);
    if (menu_) ::DestroyMenu(menu_);
    menu_ = building_;
    building_ = nullptr;
    clicks_ = std::move(pendingClicks_);
    pendingClicks_.clear();
  }

  errs::Status Notify(const std::string& app, const std::string& title, const std::string& message,
                      const std::string& icon) override {
    std::lock_guard lock(mu_);
    NOTIFYICONDATAW nid = iconData();
    nid.uFlags = NIF_INFO;
    std::wstring heading = wide(title.empty() ? app : title);
    ::lstrcpynW(nid.szInfoTitle, heading.c_str(), static_cast<int>(std::size(nid.szInfoTitle)));
    ::lstrcpynW(nid.szInfo, wide(message).c_str(), static_cast<int>(std::size(nid.szInfo)));
    nid.dwInfoFlags = NIIF_INFO;
    HICON balloon = nullptr;
    if (!icon.empty()) {
      balloon = static_cast<HICON>(::LoadImageW(nullptr, wide(icon).c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE));
      if (balloon) {
        nid.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
        nid.hBalloonIcon = balloon;
      }
    }
    BOOL ok = ::Shell_NotifyIconW(NIM_MODIFY, &nid);
    if (balloon) ::DestroyIcon(balloon);
    if (!ok) return std::unexpected(w32::LastError("Shell_NotifyIcon"));
    ::MessageBeep(MB_OK);
    return {};
  }

  errs::Status SetClipboard(const std::string& text) override {
    std::wstring w = wide(text);
    HWND owner;
    {
      std::lock_guard lock(mu_);
      owner = hwnd_;
    }
    if (!::OpenClipboard(owner)) return std::unexpected(w32::LastError("OpenClipboard"));
    ::EmptyClipboard();
    const size_t bytes = (w.size() + 1) * sizeof(wchar_t);
    HGLOBAL mem = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!mem) {
      ::CloseClipboard();
      return std::unexpected(w32::LastError("GlobalAlloc"));
    }
    std::memcpy(::GlobalLock(mem), w.c_str(), bytes);
    ::GlobalUnlock(mem);
    if (!::SetClipboardData(CF_UNICODETEXT, mem)) {
      auto err = w32::LastError("SetClipboardData");
      ::GlobalFree(mem);
      ::CloseClipboard();
      return std::unexpected(err);
    }
    ::CloseClipboard();
    return {};
  }

  errs::Status OpenURL(const std::string& url) override {
    auto r = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (r <= 32) return std::unexpected(w32::Error(static_cast<std::uint32_t>(r), "ShellExecute"));
    return {};
  }

 private:
  NOTIFYICONDATAW iconData() const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = trayIconID;
    return nid;
  }

  // The icon with its current picture and tooltip. Under mu_.
  NOTIFYICONDATAW fullIconData() const {
    NOTIFYICONDATAW nid = iconData();
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = trayCallback;
    nid.hIcon = showPaired_ ? paired_ : unpaired_;
    ::lstrcpynW(nid.szTip, tooltip_.c_str(), static_cast<int>(std::size(nid.szTip)));
    return nid;
  }

  // Gives the icon to the shell; on the window's thread only (the retry
  // timer is the window's). A shell that already holds it (a broadcast
  // that was not a restart) takes the modification instead.
  void addIcon() {
    std::lock_guard lock(mu_);
    if (!hwnd_) return;
    NOTIFYICONDATAW nid = fullIconData();
    added_ = ::Shell_NotifyIconW(NIM_ADD, &nid) || ::Shell_NotifyIconW(NIM_MODIFY, &nid);
    if (added_) {
      ::KillTimer(hwnd_, retryTimerID);
    } else {
      ::SetTimer(hwnd_, retryTimerID, retryInterval, nullptr);
    }
  }

  // Changes what the shell shows; an icon the shell no longer holds is
  // added again from the window's thread. Under mu_.
  void modify(UINT flags) {
    if (!hwnd_ || !added_) return;
    NOTIFYICONDATAW nid = fullIconData();
    nid.uFlags = flags;
    if (::Shell_NotifyIconW(NIM_MODIFY, &nid)) return;
    added_ = false;
    ::PostMessageW(hwnd_, trayIconLost, 0, 0);
  }

  void popup(HWND hwnd) {
    HMENU m;
    {
      std::lock_guard lock(mu_);
      m = menu_;
    }
    if (!m) return;
    POINT pt;
    ::GetCursorPos(&pt);
    ::SetForegroundWindow(hwnd);
    const UINT id = static_cast<UINT>(
        ::TrackPopupMenu(m, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd, nullptr));
    if (id == 0) return;
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (auto it = clicks_.find(static_cast<int>(id)); it != clicks_.end()) fn = it->second;
    }
    if (fn) sync::Go(std::move(fn));
  }

  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<winSystray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && msg == self->taskbarCreated_ && msg != 0) {
      self->addIcon();
      return 0;
    }
    switch (msg) {
      case trayIconLost:
        if (self) self->addIcon();
        return 0;
      case WM_TIMER:
        if (self && wp == retryTimerID) self->addIcon();
        return 0;
      case trayCallback:
        if (self && (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_LBUTTONUP)) self->popup(hwnd);
        return 0;
      case WM_CLOSE:
        ::DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  std::mutex mu_;
  HWND hwnd_ = nullptr;
  UINT taskbarCreated_ = 0;  // set before the window exists
  // Whether the shell holds the icon; what the icon shows.
  bool added_ = false;
  bool showPaired_ = false;
  std::wstring tooltip_;
  bool quitRequested_ = false;
  HICON paired_ = nullptr, unpaired_ = nullptr;
  HMENU menu_ = nullptr, building_ = nullptr;
  std::map<int, HMENU> submenus_;
  std::map<int, std::function<void()>> clicks_, pendingClicks_;
  int nextID_ = 1;
};

}  // namespace

std::shared_ptr<Systray> NewSystray(util::TimeProvider&) { return std::make_shared<winSystray>(); }

}  // namespace kelvo::agent::gui::menu
