// The Windows layer of the desktop front-end: the shell's openers, the
// notification-area icon with its menu, the folder chooser and the status
// window. Compiled on Windows only; everything it decides comes from the
// portable front-end.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
// GDI+ needs min and max of its own when NOMINMAX is set.
#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "desktop/DesktopFacilities.h"

namespace quillon {

namespace {

// Private messages, numbered from WM_APP up to stay clear of the system's own. Other threads post
// the stop and hide messages, so the work itself happens on the loop's thread.
constexpr UINT kTrayCallback = WM_APP + 1;
constexpr UINT kStopLoop = WM_APP + 2;
constexpr UINT kHideIcon = WM_APP + 3;
// Menu entry i gets the command 1000 + i. Starting above 0 matters because TrackPopupMenu returns
// 0 when nothing was chosen.
constexpr UINT kFirstCommand = 1000;

// The first call measures, the second fills a string of exactly that size. Empty text returns
// early because the conversion call treats a length of 0 as an error.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The reverse of wide, with the same measure-then-fill steps and the same early return.
std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

class WindowsShell : public DesktopShell {
 public:
  void open_url(const std::string& address) override {
    ShellExecuteW(nullptr, L"open", wide(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }
  void open_folder(const std::string& path) override {
    auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide(path).c_str(), nullptr, nullptr,
                                                          SW_SHOWNORMAL));
    // ShellExecuteW reports success as a value above 32; anything lower is an error code.
    if (result <= 32) throw std::runtime_error("cannot open the folder " + path);
  }
};

// The icon image: a PNG read by GDI+.
HICON load_png_icon(const std::string& path) {
  Gdiplus::GdiplusStartupInput input;
  ULONG_PTR token = 0;
  if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) throw std::runtime_error("GDI+ is not available");
  HICON icon = nullptr;
  {
    // The inner block destroys the bitmap before GdiplusShutdown, since no GDI+ object may outlive
    // the library session. The icon handle is independent of it and passes to the caller, who must
    // destroy it.
    Gdiplus::Bitmap bitmap(wide(path).c_str());
    if (bitmap.GetLastStatus() != Gdiplus::Ok || bitmap.GetHICON(&icon) != Gdiplus::Ok) icon = nullptr;
  }
  Gdiplus::GdiplusShutdown(token);
  // Thrown only after the shutdown, so a bad image still ends the GDI+ session.
  if (!icon) throw std::runtime_error("cannot read the icon image " + path);
  return icon;
}

// The thread in run_loop owns the window and the icon. Other threads only post messages to
// window_, which is set under the mutex while the loop can take them and null otherwise.
class Win32TrayIcon : public TrayIconFacility {
 public:
  void run_loop(const TrayIconSpec& spec) override {
    // Only the address is kept, so the spec must stay alive and unchanged until run_loop returns;
    // the menu and double-click handlers read it.
    spec_ = &spec;
    HICON icon = load_png_icon(spec.icon_path);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = &Win32TrayIcon::procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"QuillonTrayIcon";
    RegisterClassW(&window_class);
    // HWND_MESSAGE makes a message-only window: it is never visible but receives the icon's events
    // and posted messages. Messages sent during creation arrive before the object pointer is
    // stored and get default handling.
    HWND window = CreateWindowExW(0, window_class.lpszClassName, wide(spec.name).c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, window_class.hInstance, nullptr);
    if (!window) throw std::runtime_error("cannot create the tray icon's window");
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = 1;
    data.uFlags = NIF_ICON | NIF_MESSAGE;
    data.uCallbackMessage = kTrayCallback;
    data.hIcon = icon;
    Shell_NotifyIconW(NIM_ADD, &data);
    {
      std::lock_guard lock(mutex_);
      window_ = window;
    }
    // Closes the race with stop_loop, which sets the flag before it looks at window_, while this
    // side publishes window_ before it reads the flag. Whatever the order, at least one of them
    // posts the stop message.
    if (stop_requested_.load()) PostMessageW(window, kStopLoop, 0, 0);
    MSG message;
    // GetMessageW gives 0 for the quit message and -1 for an error, so the comparison with 0 ends
    // the loop in both cases.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Shell_NotifyIconW(NIM_DELETE, &data);
    {
      // Cleared under the lock before the window is destroyed, so no other thread posts to a dead
      // handle.
      std::lock_guard lock(mutex_);
      window_ = nullptr;
    }
    DestroyWindow(window);
    DestroyIcon(icon);
  }

  void set_visible(bool visible) override {
    std::lock_guard lock(mutex_);
    if (window_ && !visible) PostMessageW(window_, kHideIcon, 0, 0);
  }

  void stop_loop() override {
    // Set outside the lock and never reset: a stop that comes before the window exists is still
    // found by run_loop.
    stop_requested_.store(true);
    std::lock_guard lock(mutex_);
    if (window_) PostMessageW(window_, kStopLoop, 0, 0);
  }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Win32TrayIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // No object is attached yet while the window is being created.
    if (!self) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
      case kTrayCallback:
        // The low word of lparam carries the mouse event that happened on the icon.
        if (LOWORD(lparam) == WM_RBUTTONUP) self->show_menu(window);
        if (LOWORD(lparam) == WM_LBUTTONDBLCLK && self->spec_->on_double_click) self->spec_->on_double_click();
        return 0;
      case kHideIcon: {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = window;
        // The window and this number together identify the icon, so both must match the values
        // used when it was added.
        data.uID = 1;
        Shell_NotifyIconW(NIM_DELETE, &data);
        return 0;
      }
      case kStopLoop:
        // PostQuitMessage acts on the calling thread's queue, which is why stop_loop posts a
        // message instead of calling it directly.
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  // Builds the menu afresh from the spec at each right click and runs the chosen action on the
  // loop's thread, so no further icon event is handled until the action returns.
  void show_menu(HWND window) {
    HMENU menu = CreatePopupMenu();
    for (UINT i = 0; i < spec_->menu.size(); ++i) {
      const TrayMenuItem& item = spec_->menu[i];
      if (item.separator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        AppendMenuW(menu, MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED), kFirstCommand + i,
                    wide(item.text).c_str());
      }
    }
    POINT at;
    GetCursorPos(&at);
    // Without the foreground window being ours, the menu would not close when the user clicks
    // elsewhere.
    SetForegroundWindow(window);
    UINT chosen = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr));
    DestroyMenu(menu);
    // Maps the command back to its entry: 1002 is index 2. A dismissed menu returns 0 and fails
    // the first test, which also keeps the unsigned subtraction from wrapping.
    if (chosen >= kFirstCommand && chosen - kFirstCommand < spec_->menu.size()) {
      const TrayMenuItem& item = spec_->menu[chosen - kFirstCommand];
      if (item.enabled && item.action) item.action();
    }
  }

  const TrayIconSpec* spec_ = nullptr;
  std::atomic<bool> stop_requested_{false};
  std::mutex mutex_;  // guards window_
  HWND window_ = nullptr;
};

std::string choose_folder() {
  // The new dialog style needs COM in a single-threaded apartment on this thread.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // A hidden topmost owner puts the dialog in front of every other window.
  HWND owner = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  BROWSEINFOW info{};
  info.hwndOwner = owner;
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  std::string chosen;
  // Cancelling gives a null list and leaves chosen empty, which is how callers recognise it. A
  // returned list belongs to this function and is freed after the path has been read.
  if (PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info)) {
    wchar_t path[MAX_PATH * 4] = {};
    if (SHGetPathFromIDListW(list, path)) chosen = narrow(path);
    CoTaskMemFree(list);
  }
  if (owner) DestroyWindow(owner);
  CoUninitialize();
  return chosen;
}

LRESULT CALLBACK status_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SIZE: {
      HWND text = GetWindow(window, GW_CHILD);
      // Keeps a margin of 10 on each side: a client area of 400 by 300 gives 380 by 280. The lower
      // bound of 0 prevents negative sizes in a tiny window. Before the text area exists there is
      // no child to move.
      if (text) MoveWindow(text, 10, 10, std::max(0, LOWORD(lparam) - 20), std::max(0, HIWORD(lparam) - 20), TRUE);
      return 0;
    }
    case WM_DESTROY:
      // Ends the message loop of the thread that opened this window, so a window shown on a thread
      // of its own leaves other loops running.
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

void show_status_window(const std::string& status_text) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = status_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = L"QuillonStatusWindow";
  // Registering the same class name again fails without harm: the first registration stays in
  // force, so later status windows can still be created.
  RegisterClassW(&window_class);
  HWND window = CreateWindowExW(0, window_class.lpszClassName, L"Quillon status", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 400, 300, nullptr, nullptr, window_class.hInstance, nullptr);
  if (!window) throw std::runtime_error("cannot open the status window");
  std::wstring text;
  for (wchar_t c : wide(status_text)) {
    // The edit control breaks lines only at "\r\n", so "a\nb" must become "a\r\nb".
    if (c == L'\n') text += L'\r';
    text += c;
  }
  HWND area = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", text.c_str(),
                              WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY, 10, 10,
                              360, 240, window, nullptr, window_class.hInstance, nullptr);
  (void)area;
  ShowWindow(window, SW_SHOWNORMAL);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

std::shared_ptr<DesktopShell> windows_shell() { return std::make_shared<WindowsShell>(); }
// Each call gives a new object with its own stop flag, so a stopped facility does not affect the
// next one.
std::shared_ptr<TrayIconFacility> windows_tray_facility() { return std::make_shared<Win32TrayIcon>(); }
FolderChooser windows_folder_chooser() { return choose_folder; }
StatusWindowShower windows_status_window() { return show_status_window; }

}  // namespace quillon

#endif  // _WIN32
