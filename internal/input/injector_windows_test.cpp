// The Windows injector against a real (Wine) window: text arrives as the
// characters typed, whatever the layout; clicks land where they were aimed.
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/input/input.h"

namespace orv::input {
namespace {

struct Seen {
  std::wstring chars;
  std::vector<POINT> left_downs;  // client coordinates
  std::vector<UINT> key_scans;    // scan codes of WM_KEYDOWN
};
Seen* g_seen = nullptr;

LRESULT CALLBACK Record(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (g_seen) {
    if (msg == WM_CHAR) g_seen->chars.push_back(static_cast<wchar_t>(w));
    if (msg == WM_LBUTTONDOWN) g_seen->left_downs.push_back(POINT{static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l))});
    if (msg == WM_KEYDOWN) g_seen->key_scans.push_back((static_cast<UINT>(l) >> 16) & 0xFF);
  }
  return ::DefWindowProcW(h, msg, w, l);
}

// A topmost window at (200, 150), 400 x 300, in the foreground.
class TargetWindow {
 public:
  TargetWindow() {
    g_seen = &seen;
    WNDCLASSW wc{};
    wc.lpfnWndProc = Record;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = L"orv-input-test";
    ::RegisterClassW(&wc);
    hwnd = ::CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"input test", WS_POPUP | WS_VISIBLE, 200, 150, 400, 300,
                             nullptr, nullptr, wc.hInstance, nullptr);
    ::SetForegroundWindow(hwnd);
    ::SetFocus(hwnd);
    Pump(std::chrono::milliseconds(300));
  }
  ~TargetWindow() {
    if (hwnd) ::DestroyWindow(hwnd);
    ::UnregisterClassW(L"orv-input-test", ::GetModuleHandleW(nullptr));
    g_seen = nullptr;
  }
  TargetWindow(const TargetWindow&) = delete;
  TargetWindow& operator=(const TargetWindow&) = delete;

  void Pump(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      MSG m;
      while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&m);
        ::DispatchMessageW(&m);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Pumps until `done` holds or two seconds pass.
  template <typename F>
  bool PumpUntil(F done) {
    for (int i = 0; i < 200 && !done(); i++) Pump(std::chrono::milliseconds(10));
    return done();
  }

  Seen seen;
  HWND hwnd = nullptr;
};

TEST(WinInjector, TextArrivesAsTypedWhateverTheLayout) {
  TargetWindow w;
  ASSERT_TRUE(w.hwnd);
  auto inj = New();
  // Latin with an accent, Japanese, and an emoji outside the basic plane.
  inj->Text("h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80");
  const std::wstring want = L"h\u00E9llo \u65E5\u672C\U0001F600";
  EXPECT_TRUE(w.PumpUntil([&] { return w.seen.chars.size() >= want.size(); }));
  EXPECT_EQ(w.seen.chars, want);
}

TEST(WinInjector, KeysGoInByScanCode) {
  TargetWindow w;
  ASSERT_TRUE(w.hwnd);
  auto inj = New();
  inj->Key("KeyA", true);
  inj->Key("KeyA", false);
  EXPECT_TRUE(w.PumpUntil([&] { return !w.seen.key_scans.empty(); }));
  ASSERT_FALSE(w.seen.key_scans.empty());
  EXPECT_EQ(w.seen.key_scans[0], 0x1Eu);
  inj->Key("NoSuchKey", true);  // dropped without a word
}

TEST(WinInjector, ClicksLandWhereAimedAndTheCursorFollows) {
  TargetWindow w;
  ASSERT_TRUE(w.hwnd);
  auto inj = New();
  inj->MouseMove(250, 180);
  auto pos = inj->CursorPos();
  ASSERT_TRUE(pos.OK);
  EXPECT_EQ(pos.X, 250);
  EXPECT_EQ(pos.Y, 180);
  inj->MouseButton(0, true, 321.7, 234.2);
  inj->MouseButton(0, false, 321.7, 234.2);
  EXPECT_TRUE(w.PumpUntil([&] { return !w.seen.left_downs.empty(); }));
  ASSERT_EQ(w.seen.left_downs.size(), 1u);
  EXPECT_EQ(w.seen.left_downs[0].x, 121);  // 321 - 200, truncated
  EXPECT_EQ(w.seen.left_downs[0].y, 84);   // 234 - 150
  inj->MouseButton(3, true, 10, 10);       // no such button: the cursor moves, nothing is pressed
  pos = inj->CursorPos();
  EXPECT_EQ(pos.X, 10);
  w.Pump(std::chrono::milliseconds(100));
  EXPECT_EQ(w.seen.left_downs.size(), 1u);
}

TEST(WinInjector, CursorShapeAndLayout) {
  TargetWindow w;
  ASSERT_TRUE(w.hwnd);
  auto inj = New();
  inj->MouseMove(300, 250);
  w.Pump(std::chrono::milliseconds(200));
  const std::string shape = inj->CursorShape();
  EXPECT_FALSE(shape.empty());
  EXPECT_EQ(KeyboardLayout(), "us");
  EXPECT_FALSE(KeyboardLayoutName().empty());
  EnsureInputDesktop();  // the helper switch is off: nothing happens
}

}  // namespace
}  // namespace orv::input
