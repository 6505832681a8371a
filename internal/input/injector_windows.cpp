// The Windows injector: SendInput with set-1 scan codes and Unicode units,
// the cursor from user32, Ctrl+Alt+Del through sas.dll. It holds no state
// beyond the cursor table, so every session may call it at once.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/win_text.h"
#include "internal/input/input.h"
#include "internal/input/sendinput.h"

namespace orv::input {
namespace {

void Send(const std::vector<WinInput>& plan) {
  for (const WinInput& w : plan) {
    INPUT in{};
    switch (w.kind) {
      case WinInput::kPause:
        std::this_thread::sleep_for(std::chrono::milliseconds(w.pause_ms));
        continue;
      case WinInput::kKeyboard:
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = w.vk;
        in.ki.wScan = w.scan;
        in.ki.dwFlags = w.flags;
        break;
      case WinInput::kMouse:
        in.type = INPUT_MOUSE;
        in.mi.mouseData = static_cast<DWORD>(w.mouse_data);
        in.mi.dwFlags = w.flags;
        break;
    }
    ::SendInput(1, &in, sizeof(INPUT));
  }
}

void MoveTo(double x, double y) { ::SetCursorPos(TruncToInt32(x), TruncToInt32(y)); }

// Handles of the standard system cursors to the shape names viewers know.
const std::map<HCURSOR, std::string>& CursorTable() {
  static std::once_flag once;
  static std::map<HCURSOR, std::string>* table = nullptr;
  std::call_once(once, [] {
    table = new std::map<HCURSOR, std::string>();
    const std::pair<int, const char*> cursors[] = {
        {32512, "arrow"},  {32514, "busy"},   {32650, "loading"}, {32513, "text"},   {32649, "hand"},
        {32515, "cross"},  {32644, "resize"}, {32645, "resize"},  {32646, "resize"}, {32643, "resize"},
        {32642, "resize"}, {32651, "help"},   {32648, "no"},
    };
    for (const auto& [id, name] : cursors) {
      HCURSOR h = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(id));
      if (h) table->emplace(h, name);  // a handle seen before keeps its first name
    }
  });
  return *table;
}

class WinInjector final : public Injector {
 public:
  Status CtrlAltDel() override {
    using SendSasFn = void(WINAPI*)(BOOL);
    static SendSasFn fn = [] {
      HMODULE m = ::LoadLibraryExW(L"sas.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      return m ? reinterpret_cast<SendSasFn>(reinterpret_cast<void*>(::GetProcAddress(m, "SendSAS"))) : nullptr;
    }();
    if (!fn) return Fail("SendSAS unavailable");
    fn(FALSE);
    return {};
  }
  CursorPoint CursorPos() override {
    POINT p{};
    if (!::GetCursorPos(&p)) return {};
    return CursorPoint{p.x, p.y, true};
  }
  std::string CursorShape() override {
    const auto& table = CursorTable();
    CURSORINFO ci{};
    ci.cbSize = sizeof(ci);
    if (!::GetCursorInfo(&ci)) return "";
    if (ci.flags == 0 || !ci.hCursor) return "hidden";
    auto it = table.find(ci.hCursor);
    return it == table.end() ? "other" : it->second;
  }
  void Key(const std::string& code, bool down) override {
    const bool numlock_on = (::GetKeyState(VK_NUMLOCK) & 1) != 0;
    Send(KeyInputs(code, down, numlock_on));
  }
  void MouseButton(int button, bool down, double x, double y) override {
    MoveTo(x, y);
    Send(ButtonInputs(button, down));
  }
  void MouseMove(double x, double y) override { MoveTo(x, y); }
  void Text(const std::string& text) override { Send(TextInputs(text)); }
  void Wheel(double dx, double dy, double x, double y) override {
    MoveTo(x, y);
    Send(WheelInputs(dx, dy));
  }
};

}  // namespace

std::shared_ptr<Injector> New() {
  static const std::shared_ptr<Injector> one = std::make_shared<WinInjector>();
  return one;
}

void switchToInputDesktop() {
  HDESK d = ::OpenInputDesktop(0, FALSE, 0x1FF);
  if (!d) return;
  // On success the thread uses the desktop from now on and the handle stays open.
  if (!::SetThreadDesktop(d)) ::CloseDesktop(d);
}

std::string KeyboardLayout() {
  DWORD thread = 0;
  if (HWND fg = ::GetForegroundWindow()) thread = ::GetWindowThreadProcessId(fg, nullptr);
  HKL hkl = ::GetKeyboardLayout(thread);
  return (reinterpret_cast<uintptr_t>(hkl) & 0xFFFF) == 0x0411 ? "jis" : "us";
}

std::string KeyboardLayoutName() {
  if (KeyboardLayout() == "jis") return "日本語";
  ULONG count = 0, size = 0;
  if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) return "";
  std::wstring buf(size, L'\0');
  if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buf.data(), &size) || count == 0) return "";
  // A list of names, each ending in a null; the first one counts.
  std::string first = win::Narrow(std::wstring_view(buf.c_str()));
  const auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!first.empty() && blank(first.back())) first.pop_back();
  size_t b = 0;
  while (b < first.size() && blank(first[b])) b++;
  return first.substr(b);
}

}  // namespace orv::input
