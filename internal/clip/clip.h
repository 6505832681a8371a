// Plain-text clipboard sync between one viewer and the device.
//
// The device side is polled, not watched: a Watcher reads the clipboard once
// per interval and reports a text that differs from `last`, the text the
// viewer is known to have. Text from the viewer goes through the watcher's
// SetLocal, which records it in `last` before writing it, so the next poll
// does not send it back. A Viewer ties a watcher to one viewer's control
// messages ("clip", "clip_get") and its clipboard right.
//
// Texts are UTF-8 and at most kMaxText bytes: a longer device text is not
// sent, a longer viewer text is cut back to the last whole character within
// that many bytes, and `last` holds the text as cut.
//
// Threads: a Clipboard is shared by every session of the agent and is called
// from any thread. A Watcher has one polling thread; SetLocal and Stop may run
// on any other. A Viewer's OnMessage runs on the thread that delivers control
// messages and never blocks on the clipboard: reads and writes for the viewer
// run on a worker thread of the Viewer's own, in arrival order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv::clip {

// The largest text that crosses between viewer and device, in UTF-8 bytes.
inline constexpr size_t kMaxText = 1048576;

// The longest prefix of `s` of at most `max` bytes that does not end inside a
// multi-byte UTF-8 sequence. Bytes that are not UTF-8 count as characters of
// their own, so the cut moves back by at most three bytes.
std::string_view CutUtf8(std::string_view s, size_t max = kMaxText);

// The device clipboard's plain text.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text as UTF-8; an error when it holds no text, cannot be
  // read in time, or holds more than the implementation reads.
  virtual Result<std::string> Get() = 0;
  // Puts `text` (UTF-8) on the clipboard as this process's own.
  virtual Status SetLocal(std::string_view text) = 0;
};

// The clipboard as the sync reads it: its text, or the empty text when it
// holds none, cannot be read or holds more than kMaxText bytes.
std::string ReadText(Clipboard& c);

// The device clipboard of the desktop this process runs on (X11: the
// CLIPBOARD selection of $DISPLAY, reached when first used).
std::shared_ptr<Clipboard> NewSystemClipboard();

class Watcher {
 public:
  using OnText = std::function<void(const std::string&)>;
  // Starts the polling thread. Its first read sets `last` (what is on the
  // clipboard when the viewer arrives is not sent); after that, every
  // `interval` of `clock` one read, and a text that is not empty and differs
  // from `last` becomes `last` and goes to `on_text` (on the polling thread).
  // While `active` is false the clipboard is not read at all; when it holds
  // again the next read sets `last` without reporting, so what was copied
  // meanwhile is not sent. clipboard: shared; clock: must outlive the watcher.
  Watcher(std::shared_ptr<Clipboard> clipboard, Clock& clock, std::chrono::milliseconds interval, OnText on_text,
          std::function<bool()> active = {});
  ~Watcher();  // Stop
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Sets `last` to the text cut to kMaxText bytes, then writes that to the
  // device clipboard; returns the clipboard's error (`last` stays changed).
  Status SetLocal(std::string_view text);
  // The next read only sets `last` (as when `active` turns false): what is
  // on the clipboard now, or copied before that read, is not reported.
  void Rebaseline();
  // Ends and joins the polling thread; idempotent. Not from on_text.
  void Stop();
  std::string Last() const;

 private:
  void Run(std::stop_token st);
  // Reads the clipboard; false when a SetLocal ran meanwhile (the read may be
  // older than the viewer's text and must not count).
  bool Read(std::string& text);

  const std::shared_ptr<Clipboard> clipboard_;
  Clock& clock_;
  const std::chrono::milliseconds interval_;
  const OnText on_text_;
  const std::function<bool()> active_;

  mutable std::mutex mu_;
  std::string last_;
  uint64_t sets_ = 0;  // SetLocal and Rebaseline calls so far
  bool rebaseline_ = false;
  std::jthread thread_;
};

// One viewer's side of the sync: started when the viewer is admitted, fed the
// viewer's "clip" and "clip_get" messages, stopped with the session. Messages
// before Start, and all while `allowed` is false, are dropped; while it is
// false the watcher does not poll either.
class Viewer {
 public:
  struct Hooks {
    std::function<void(const OrderedJson&)> send;  // a message to the viewer
    std::function<bool()> allowed;                 // the viewer's clipboard right
    std::function<void(std::string_view)> log;     // a line about this viewer
  };
  // clipboard: shared; clock: must outlive this object.
  Viewer(std::shared_ptr<Clipboard> clipboard, Clock& clock, Hooks hooks,
         std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~Viewer();  // Stop
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Starts the watcher and the worker; once.
  void Start();
  // "clip" with "text" sets the device clipboard (an empty text is ignored);
  // "clip_get" replies "clip" with the device clipboard's text.
  void OnMessage(std::string_view type, std::string_view json);
  // The viewer's rights changed: when the clipboard right was withdrawn,
  // nothing copied from then until it is granted again is sent, however
  // short the withdrawal between two reads.
  void RightChanged();
  // Ends the watcher and the worker; idempotent.
  void Stop();

  // Requests waiting for the worker beyond this many are dropped.
  static constexpr size_t kMaxQueued = 8;

 private:
  struct Request {
    bool get = false;
    std::string text;  // for a set, already cut
  };
  void Work(std::stop_token st);
  void SendClip(const std::string& text);

  const std::shared_ptr<Clipboard> clipboard_;
  Clock& clock_;
  const Hooks hooks_;
  const std::chrono::milliseconds interval_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool started_ = false;
  bool stopped_ = false;
  bool granted_ = true;  // the clipboard right as last told
  std::deque<Request> queue_;
  std::shared_ptr<Watcher> watcher_;
  std::jthread worker_;
};

}  // namespace orv::clip
