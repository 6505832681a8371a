// Fakes of the platform services for tests: a screen of one 64x48 monitor
// whose captures a test can hold or fail, an injector that records what it is
// asked to do (and, per owner, what is held down), and the factory that hands
// them to a session, with a clipboard in memory.
//
// Threads: every method may be called from any thread; the Wait* helpers
// block the test thread until the session's threads have got that far.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "internal/clip/fake_clip.h"
#include "internal/session/platform.h"

namespace orv::session {

class FakeScreen final : public capture::CaptureBackend {
 public:
  capture::Rect bounds(int m) override { return m == 0 ? capture::Rect{{0, 0}, {64, 48}} : capture::Rect{}; }
  void close() override {}
  int count() override { return 1; }
  Result<capture::GrabResult> grab(uint64_t, int, int) override {
    {
      std::unique_lock lock(mu);
      ++grabs;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      if (fail) {
        ++failed;
        cv.notify_all();
        return Fail("capture: no picture");
      }
    }
    auto img = std::make_shared<capture::Image>();
    img->Reset(64, 48);
    return capture::GrabResult{img, false, true};
  }
  void release(uint64_t) override {}

  // Holds every capture until Release.
  void Hold() {
    std::lock_guard lock(mu);
    hold = true;
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  void SetFail(bool f) {
    std::lock_guard lock(mu);
    fail = f;
  }
  // Wait until at least n captures in all have failed / begun.
  bool WaitFailed(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return failed >= n; });
  }
  bool WaitGrabs(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return grabs >= n; });
  }
  int Failed() {
    std::lock_guard lock(mu);
    return failed;
  }
  int Grabs() {
    std::lock_guard lock(mu);
    return grabs;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool fail = false;
  int grabs = 0;
  int failed = 0;
};

// Records each operation as a line ("kd KeyA", "md 2 5 6", "mm 1 2",
// "text ..."). Keys and buttons pressed for an owner are remembered like the
// platform injector does, and ReleaseAll lets go of them (keys in reverse
// order of pressing, then buttons at the pointer), except what another owner
// holds too.
class RecordingInjector final : public input::Injector {
 public:
  Status CtrlAltDel() override {
    record("cad");
    return {};
  }
  input::CursorPoint CursorPos() override {
    std::lock_guard lock(mu_);
    return {x, y, true};
  }
  std::string CursorShape() override { return "arrow"; }
  void Key(const std::string& code, bool down) override { record(fmt::format("{} {}", down ? "kd" : "ku", code)); }
  void MouseButton(int b, bool down, double px, double py) override {
    record(fmt::format("{} {} {} {}", down ? "md" : "mu", b, px, py));
  }
  void MouseMove(double px, double py) override { record(fmt::format("mm {} {}", px, py)); }
  void Text(const std::string& s) override {
    {
      std::unique_lock lock(mu_);
      text_thread_ = std::this_thread::get_id();
      // A blocked injector is busy typing until UnblockText.
      in_text_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !text_blocked_; });
      in_text_ = false;
    }
    record(fmt::format("text {}", s));
  }
  // From now on Text waits (a long text being typed) until UnblockText.
  void BlockText() {
    std::lock_guard lock(mu_);
    text_blocked_ = true;
  }
  void UnblockText() {
    std::lock_guard lock(mu_);
    text_blocked_ = false;
    cv_.notify_all();
  }
  // Waits until a Text call is in progress.
  bool WaitInText() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return in_text_; });
  }
  void Wheel(double dx, double dy, double, double) override { record(fmt::format("wh {} {}", dx, dy)); }

  void KeyFor(input::Owner owner, const std::string& code, bool down) override {
    {
      std::lock_guard lock(mu_);
      remember(held_[owner].keys, code, down);
    }
    Key(code, down);
  }
  void MouseButtonFor(input::Owner owner, int b, bool down, double px, double py) override {
    {
      std::lock_guard lock(mu_);
      remember(held_[owner].buttons, b, down);
    }
    MouseButton(b, down, px, py);
  }
  void ReleaseAll(input::Owner owner) override {
    Held h;
    int px, py;
    {
      std::lock_guard lock(mu_);
      auto it = held_.find(owner);
      if (it == held_.end()) return;
      h = std::move(it->second);
      held_.erase(it);
      px = x;
      py = y;
      // What another owner holds too stays down.
      for (const auto& [other, held] : held_) {
        std::erase_if(h.keys, [&](const std::string& k) { return std::ranges::count(held.keys, k) > 0; });
        std::erase_if(h.buttons, [&](int b) { return std::ranges::count(held.buttons, b) > 0; });
      }
    }
    for (auto k = h.keys.rbegin(); k != h.keys.rend(); ++k) Key(*k, false);
    for (auto b = h.buttons.rbegin(); b != h.buttons.rend(); ++b) MouseButton(*b, false, px, py);
  }

  // The pointer CursorPos reports.
  void SetCursor(int px, int py) {
    std::lock_guard lock(mu_);
    x = px;
    y = py;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Owners that hold something down.
  size_t Holders() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  std::thread::id TextThread() {
    std::lock_guard lock(mu_);
    return text_thread_;
  }
  // Waits until n operations have been recorded.
  bool WaitEvents(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= n; });
  }

 private:
  struct Held {
    std::vector<std::string> keys;
    std::vector<int> buttons;
  };
  template <typename T>
  static void remember(std::vector<T>& v, const T& what, bool down) {
    std::erase(v, what);
    if (down) v.push_back(what);
  }
  void record(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::map<input::Owner, Held> held_;
  std::thread::id text_thread_;
  bool text_blocked_ = false;
  bool in_text_ = false;
  int x = 10, y = 20;
};

// The services a test hands a session: its own FakeScreen (or another
// backend the test owns), a RecordingInjector, a fixed layout and, for H.264,
// the encoder maker a test sets (none set: the real encoder choice).
class FakePlatform final : public PlatformServices {
 public:
  using EncoderMaker = std::function<Result<std::unique_ptr<encoder::Encoder>>(int, int, int, float)>;

  // backend: must outlive the sessions; null means this object's screen.
  explicit FakePlatform(capture::CaptureBackend* backend = nullptr) : backend_(backend ? backend : &screen) {}

  capture::CaptureBackend& Capture() override { return *backend_; }
  std::shared_ptr<input::Injector> Input() override { return injector; }
  KeyboardLayoutReport KeyboardLayout() override { return layout; }
  Result<std::unique_ptr<encoder::Encoder>> NewEncoder(int w, int h, int bps, float fps) override {
    if (new_encoder) return new_encoder(w, h, bps, fps);
    return encoder::New(w, h, bps, fps);
  }
  void EnsureInputDesktop() override {}
  std::shared_ptr<clip::Clipboard> Clipboard() override { return clipboard; }

  FakeScreen screen;
  std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
  KeyboardLayoutReport layout{"us", "en-US"};
  EncoderMaker new_encoder;  // set before the session starts streaming
  std::shared_ptr<clip::FakeClipboard> clipboard = std::make_shared<clip::FakeClipboard>();

 private:
  capture::CaptureBackend* const backend_;
};

}  // namespace orv::session
