// Text typed through the X11 injector into a real X client (testdata/textsink.c)
// on a private Xvfb, compared character for character with what was sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "internal/input/injector_x11.h"
#include "internal/input/input.h"
#include "tests/support/xvfb.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#undef Status
#undef CursorShape

namespace orv::input {
namespace {

using Clock = std::chrono::steady_clock;

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// 200 characters, 100 of them distinct: ASCII in both cases with digits and
// punctuation, Latin-1 letters with and without a case partner, kana,
// kanji and emoji (outside the basic plane). The characters outside the
// layout outnumber the spare keycodes, so spare keys are used many times
// over; repeated characters come back at varying distances.
std::u32string MixedText() {
  const std::u32string distinct =
      U"aZbYcXdW09 18,.;'/[]-=~!@#$%^&*()_+{}|:\"<>?`\\"
      U"éÉñÑüÜßçÇøåÅÿæ¿"
      U"あいうえおかきくけこアイウエオ"
      U"日本語漢字東京"
      U"😀🎉👍🚀";
  std::u32string out;
  for (size_t i = 0; out.size() < 200; ++i) out += distinct[(i * 37 + i / distinct.size()) % distinct.size()];
  return out;
}

std::string ToUtf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) out += utf8(c);
  return out;
}

// The sink as a child process, its standard output read through a pipe.
class Sink {
 public:
  Sink(const std::string& display, long busy_us) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      setenv("DISPLAY", display.c_str(), 1);
      std::string busy = std::to_string(busy_us);
      execl(ORV_TEXTSINK, ORV_TEXTSINK, busy.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    ready_ = ReadUntil("ready\n") && (buf_.erase(0, buf_.find("ready\n") + 6), true);
  }
  ~Sink() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return ready_; }

  // What the client wrote down, once it has `want` (or nothing more came for
  // a long while); what it wrote is taken away.
  std::string Take(const std::string& want) {
    ReadUntil(want, want.size());
    std::string got = buf_;
    buf_.clear();
    return got;
  }

 private:
  bool ReadUntil(const std::string& marker, size_t size = 0) {
    auto quiet_until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < quiet_until) {
      if (size > 0 ? buf_.size() >= size : buf_.find(marker) != std::string::npos) return true;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char tmp[4096];
      ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      quiet_until = Clock::now() + std::chrono::seconds(20);
    }
    return false;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool ready_ = false;
  std::string buf_;
};

// A plain client of the same server: sets the lock modifiers the way the
// keyboard's lock keys would and counts keymap changes.
class Watcher {
 public:
  explicit Watcher(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (d_ == nullptr) return;
    int op = 0, ev = 0, err = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    XkbQueryExtension(d_, &op, &ev, &err, &major, &minor);
  }
  ~Watcher() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  void Lock(bool caps, bool num) {
    unsigned num_mask = XkbKeysymToModifiers(d_, XK_Num_Lock);
    unsigned affect = LockMask | num_mask;
    unsigned values = (caps ? LockMask : 0) | (num ? num_mask : 0);
    XkbLockModifiers(d_, XkbUseCoreKbd, affect, values);
    XSync(d_, False);
  }
  unsigned Locked() {
    XkbStateRec st{};
    XkbGetState(d_, XkbUseCoreKbd, &st);
    return st.locked_mods;
  }
  unsigned NumMask() { return XkbKeysymToModifiers(d_, XK_Num_Lock); }

  // Keymap changes seen since the last call.
  int MappingChanges() {
    XSync(d_, False);
    int n = 0;
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == MappingNotify && e.xmapping.request == MappingKeyboard) ++n;
    }
    return n;
  }

 private:
  Display* d_ = nullptr;
};

struct Case {
  const char* name;
  const char* layout;  // for setxkbmap
  bool caps;
  bool num;
  long busy_us;  // how long the client takes over each key event
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

class TypingTest : public ::testing::TestWithParam<Case> {};

TEST_P(TypingTest, TextArrivesExactly) {
  const Case& c = GetParam();
  testing::Xvfb xvfb(640, 480, false);
  ASSERT_TRUE(xvfb.ok());
  ASSERT_EQ(testing::RunWithDisplay(xvfb.display(), std::string("setxkbmap ") + c.layout), 0);
  Watcher watch(xvfb.display());
  ASSERT_TRUE(watch.ok());
  Sink sink(xvfb.display(), c.busy_us);
  ASSERT_TRUE(sink.ready()) << "the text sink did not come up";
  watch.Lock(c.caps, c.num);
  const unsigned locked = watch.Locked();
  ASSERT_EQ((locked & LockMask) != 0, c.caps);
  ASSERT_EQ((locked & watch.NumMask()) != 0, c.num);
  auto inj = NewX11(xvfb.display());

  // The server gives the core keyboard the keymap of the device that sent
  // the last key (here XTest's), which counts as a keymap change; once.
  inj->Text(".");
  ASSERT_EQ(sink.Take("."), ".");

  // Characters of the layout go on their own keys: the keymap stays as it is.
  const std::string plain = "Hello, World! The quick brown fox: 0123456789 +-*/=?";
  watch.MappingChanges();
  inj->Text(plain);
  EXPECT_EQ(sink.Take(plain), plain);
  EXPECT_EQ(watch.MappingChanges(), 0) << "a character of the layout borrowed a keycode";

  // The mixed text, twice in a row and with line breaks and tabs in it.
  std::u32string mixed = MixedText();
  std::set<char32_t> distinct(mixed.begin(), mixed.end());
  ASSERT_EQ(mixed.size(), 200u);
  ASSERT_GT(distinct.size(), 60u);
  const std::string text = ToUtf8(mixed);
  inj->Text(text);
  inj->Text("\tline one\r\nline two\n" + text);
  const std::string want = text + "\tline one\nline two\n" + text;
  std::string got = sink.Take(want);
  if (got != want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    ADD_FAILURE() << "first difference at byte " << i << ": got \"" << got.substr(i, 24) << "\", want \""
                  << want.substr(i, 24) << "\"";
  }
  // The lock keys are as the user left them.
  EXPECT_EQ(watch.Locked(), locked);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TypingTest,
    ::testing::Values(Case{"us", "us", false, false, 0}, Case{"us_caps_lock", "us", true, false, 0},
                      Case{"us_caps_and_num_lock", "us", true, true, 0}, Case{"de", "de", false, false, 0},
                      Case{"de_caps_and_num_lock", "de", true, true, 0},
                      Case{"us_busy_client", "us", false, false, 300},
                      Case{"de_caps_lock_busy_client", "de", true, false, 300}),
    CaseName);

}  // namespace
}  // namespace orv::input
