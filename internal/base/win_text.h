// UTF-8 <-> UTF-16 for the Windows API, and its error texts.
#pragma once
#ifdef _WIN32

#include <string>
#include <string_view>

#include <windows.h>

namespace orv::win {

// The UTF-16 form of UTF-8 `s`; invalid sequences become U+FFFD.
std::wstring Wide(std::string_view s);
// The UTF-8 form of UTF-16 `s`; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view s);
// The system's text for a Win32 error code, without its line break.
std::string ErrorText(DWORD code);

// A kernel handle closed when it goes; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace orv::win

#endif
