// The Windows clipboard's Unicode text. Another program may hold the
// clipboard open for a moment, so opening it is tried a few times.
#include <windows.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "internal/base/win_text.h"
#include "internal/clip/clip.h"

namespace orv::clip {
namespace {

// A message-only window to own what this process puts on the clipboard
// (EmptyClipboard with no owner makes SetClipboardData fail). Made on the
// calling thread and gone when the holder goes: the text stays on the
// clipboard after it.
class OwnerWindow {
 public:
  OwnerWindow() {
    hwnd_ = ::CreateWindowExW(0, L"STATIC", L"orv-clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              ::GetModuleHandleW(nullptr), nullptr);
  }
  ~OwnerWindow() {
    if (hwnd_) ::DestroyWindow(hwnd_);
  }
  OwnerWindow(const OwnerWindow&) = delete;
  OwnerWindow& operator=(const OwnerWindow&) = delete;
  HWND get() const { return hwnd_; }

 private:
  HWND hwnd_ = nullptr;
};

// The clipboard, open for the life of the holder.
class OpenClipboardHold {
 public:
  explicit OpenClipboardHold(HWND owner) {
    for (int i = 0; i < 10 && !open_; i++) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      open_ = ::OpenClipboard(owner) != 0;
    }
  }
  ~OpenClipboardHold() {
    if (open_) ::CloseClipboard();
  }
  OpenClipboardHold(const OpenClipboardHold&) = delete;
  OpenClipboardHold& operator=(const OpenClipboardHold&) = delete;
  bool ok() const { return open_; }

 private:
  bool open_ = false;
};

// Global memory locked for the life of the holder.
class GlobalLockHold {
 public:
  explicit GlobalLockHold(HGLOBAL g) : g_(g), p_(g ? ::GlobalLock(g) : nullptr) {}
  ~GlobalLockHold() {
    if (p_) ::GlobalUnlock(g_);
  }
  GlobalLockHold(const GlobalLockHold&) = delete;
  GlobalLockHold& operator=(const GlobalLockHold&) = delete;
  void* get() const { return p_; }

 private:
  HGLOBAL g_;
  void* p_;
};

class WinClipboard final : public Clipboard {
 public:
  Result<std::string> Get() override {
    OpenClipboardHold open(nullptr);
    if (!open.ok()) return Fail("clipboard: busy");
    HANDLE h = ::GetClipboardData(CF_UNICODETEXT);
    if (!h) return Fail("clipboard: no text");
    GlobalLockHold lock(h);
    if (!lock.get()) return Fail("clipboard: unreadable");
    // The text ends at its first null or at the end of the block, whichever comes first.
    const size_t units = ::GlobalSize(h) / sizeof(wchar_t);
    // Every UTF-16 unit is at most three UTF-8 bytes, and at least one.
    const auto* p = static_cast<const wchar_t*>(lock.get());
    const size_t n = wcsnlen(p, units);
    if (n > kMaxText) return Fail("clipboard: text too long");
    std::string text = win::Narrow(std::wstring_view(p, n));
    if (text.size() > kMaxText) return Fail("clipboard: text too long");
    return text;
  }

  Status SetLocal(std::string_view text) override {
    const std::wstring w = win::Wide(text);
    HGLOBAL g = ::GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
    if (!g) return Fail("clipboard: out of memory");
    {
      GlobalLockHold lock(g);
      if (!lock.get()) {
        ::GlobalFree(g);
        return Fail("clipboard: out of memory");
      }
      std::memcpy(lock.get(), w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    }
    OwnerWindow owner;
    OpenClipboardHold open(owner.get());
    if (!open.ok()) {
      ::GlobalFree(g);
      return Fail("clipboard: busy");
    }
    ::EmptyClipboard();
    // On success the system owns the memory.
    if (!::SetClipboardData(CF_UNICODETEXT, g)) {
      const DWORD err = ::GetLastError();
      ::GlobalFree(g);
      return Fail("clipboard: " + win::ErrorText(err));
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<Clipboard> NewSystemClipboard() { return std::make_shared<WinClipboard>(); }

}  // namespace orv::clip
