// The device clipboard on X11: the CLIPBOARD selection of $DISPLAY.
//
// One thread of the agent holds the clipboard's X connection and does all of
// its X work: it converts the selection for Get (UTF8_STRING, else STRING,
// both also as incremental transfers), takes the selection for SetLocal, and
// answers other clients' requests for the text it owns (TARGETS,
// UTF8_STRING, STRING, TEXT; large texts incrementally). Callers hand it a
// job and wait for its answer, each step of which is bounded. The thread and
// its connection start with the first job; a lost connection ends both, and
// the next job starts them again. The destructor joins the thread, which
// closes its connection (the server then drops our ownership).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/clip/clip.h"
#include "internal/x11/display.h"

// Last: Xlib's macros (None, Bool, Status) clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace orv::clip {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// How long an owner may take to answer, or to put the next piece of an
// incremental transfer.
constexpr auto kReplyWait = 2s;
// How long a requestor may take to take each piece of our incremental
// transfer before it is dropped.
constexpr auto kServeWait = 10s;
// A caller's wait for the thread; each step of the thread is bounded above.
constexpr auto kCallerWait = 30s;
// The most a Get reads: texts over the sync's limit are read (to be refused
// there) up to this many bytes.
constexpr size_t kMaxRead = 8 * kMaxText;

std::string Latin1ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Characters beyond Latin-1, and bytes that are not UTF-8, become '?'.
std::string Utf8ToLatin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    bool ok = len > 1 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len == 2 && c >= 0xC2 && c <= 0xC3) {
      out.push_back(static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F)));
    } else {
      out.push_back('?');
    }
    i += ok ? len : 1;
  }
  return out;
}

struct Job {
  bool get = false;
  std::string text;
  std::promise<Result<std::string>> done;
};

// An fd closed with its holder.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The thread's X state, made and ended on the thread.
class Loop {
 public:
  Loop(x11::Connection& c, int wake_fd) : c_(c), dpy_(c.get()), wake_fd_(wake_fd) {
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    text_ = XInternAtom(dpy_, "TEXT", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    prop_ = XInternAtom(dpy_, "ORV_CLIPBOARD", False);
    plain_utf8_ = XInternAtom(dpy_, "text/plain;charset=utf-8", False);
    win_ = XCreateSimpleWindow(dpy_, c.root(), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, win_, PropertyChangeMask);
    // One piece of an incremental transfer, well within a request.
    const long max_request = XMaxRequestSize(dpy_) * 4;
    chunk_ = static_cast<size_t>(std::min<long>(max_request - 1024, 256 * 1024));
    XFlush(dpy_);
  }
  ~Loop() {
    if (!c_.lost()) {
      XDestroyWindow(dpy_, win_);
      XFlush(dpy_);
    }
  }

  // Runs until stop or a lost connection; `take` hands over the waiting jobs.
  void Run(std::stop_token st, const std::function<std::deque<Job>()>& take) {
    while (!st.stop_requested() && !c_.lost()) {
      for (auto& j : take()) jobs_.push_back(std::move(j));
      StartJobs();
      while (!c_.lost() && XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        Handle(ev);
      }
      if (c_.lost()) break;
      Expire();
      StartJobs();
      XFlush(dpy_);
      if (XPending(dpy_) > 0) continue;
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      (void)::poll(fds, 2, PollTimeout());
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        (void)!::read(wake_fd_, &n, sizeof n);
      }
    }
    const char* why = c_.lost() ? "clipboard: connection lost" : "clipboard: stopped";
    if (reading_) reading_->job.done.set_value(Fail(why));
    for (auto& j : jobs_) j.done.set_value(Fail(why));
  }

 private:
  struct Reading {
    Job job;
    Atom target = 0;
    bool incr = false;
    Atom type = 0;
    std::string data;
    SteadyTime deadline;
  };
  struct Transfer {
    Window requestor = 0;
    Atom property = 0;
    Atom type = 0;
    std::string data;
    size_t off = 0;
    SteadyTime deadline;
  };

  int PollTimeout() const {
    std::optional<SteadyTime> next;
    if (reading_) next = reading_->deadline;
    for (const auto& t : transfers_) next = next ? std::min(*next, t.deadline) : t.deadline;
    if (!next) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
  }

  // Sets are done at once; a Get waits for the one before it.
  void StartJobs() {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (!it->get) {
        it->done.set_value(Own(std::move(it->text)));
        it = jobs_.erase(it);
      } else if (!reading_) {
        Job j = std::move(*it);
        it = jobs_.erase(it);
        BeginGet(std::move(j));
      } else {
        ++it;
      }
    }
  }

  Result<std::string> Own(std::string text) {
    x11::ErrorTrap trap(c_);
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    const bool ours = XGetSelectionOwner(dpy_, clipboard_) == win_;
    if (auto e = trap.Check()) return Fail(fmt::format("clipboard: take CLIPBOARD: {}", *e));
    if (!ours) return Fail("clipboard: could not take CLIPBOARD");
    owned_ = std::move(text);
    return std::string();
  }

  void BeginGet(Job j) {
    if (owned_) {  // our own text: no round trip through the server
      j.done.set_value(*owned_);
      return;
    }
    if (XGetSelectionOwner(dpy_, clipboard_) == 0) {
      j.done.set_value(Fail("clipboard: empty (no owner)"));
      return;
    }
    reading_.emplace();
    reading_->job = std::move(j);
    Convert(utf8_);
  }

  void Convert(Atom target) {
    reading_->target = target;
    reading_->incr = false;
    reading_->data.clear();
    reading_->deadline = std::chrono::steady_clock::now() + kReplyWait;
    XDeleteProperty(dpy_, win_, prop_);
    XConvertSelection(dpy_, clipboard_, target, prop_, win_, CurrentTime);
  }

  void Finish(Result<std::string> r) {
    reading_->job.done.set_value(std::move(r));
    reading_.reset();
  }

  void Expire() {
    const auto now = std::chrono::steady_clock::now();
    if (reading_ && now >= reading_->deadline) Finish(Fail("clipboard: the owner did not answer in time"));
    std::erase_if(transfers_, [&](const Transfer& t) {
      if (now < t.deadline) return false;
      Unwatch(t.requestor);
      return true;
    });
  }

  // Reads and deletes our property; false when it could not be read or is
  // over kMaxRead (reading_ is finished then).
  bool TakeProperty(Atom& type, std::string& bytes) {
    unsigned char* data = nullptr;
    int format = 0;
    unsigned long n = 0, after = 0;
    const long want = static_cast<long>((kMaxRead - reading_->data.size()) / 4 + 1);
    x11::ErrorTrap trap(c_);
    int rc = XGetWindowProperty(dpy_, win_, prop_, 0, want, True, AnyPropertyType, &type, &format, &n, &after,
                                &data);
    std::unique_ptr<unsigned char, int (*)(void*)> hold(data, XFree);
    if (rc != Success || trap.Check()) {
      Finish(Fail("clipboard: cannot read the text"));
      return false;
    }
    const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    bytes.assign(reinterpret_cast<const char*>(data), data ? n * unit : 0);
    if (after > 0 || reading_->data.size() + bytes.size() > kMaxRead) {
      Finish(Fail(fmt::format("clipboard: text over {} bytes", kMaxRead)));
      return false;
    }
    return true;
  }

  // Owners may answer a request for text with data of another type (some
  // serve their one target whatever is asked): only text types count.
  Result<std::string> Decode(Atom type, std::string bytes) const {
    if (type == XA_STRING) return Latin1ToUtf8(bytes);
    if (type == utf8_ || type == text_ || type == plain_utf8_) return bytes;
    return Fail("clipboard: no text");
  }

  void OnSelectionNotify(const XSelectionEvent& ev) {
    if (!reading_ || reading_->incr || ev.requestor != win_ || ev.selection != clipboard_ ||
        ev.target != reading_->target) {
      return;
    }
    if (ev.property == 0) {
      if (reading_->target == utf8_) {
        Convert(XA_STRING);
      } else {
        Finish(Fail("clipboard: no text"));
      }
      return;
    }
    Atom type = 0;
    std::string bytes;
    if (!TakeProperty(type, bytes)) return;
    if (type == incr_) {  // deleting the property asked for the first piece
      reading_->incr = true;
      reading_->deadline = std::chrono::steady_clock::now() + kReplyWait;
      return;
    }
    Finish(Decode(type, std::move(bytes)));
  }

  void OnOurProperty(const XPropertyEvent& ev) {
    if (!reading_ || !reading_->incr || ev.atom != prop_ || ev.state != PropertyNewValue) return;
    Atom type = 0;
    std::string bytes;
    if (!TakeProperty(type, bytes)) return;
    if (bytes.empty()) {  // the last piece
      Finish(Decode(reading_->type, std::move(reading_->data)));
      return;
    }
    if (!Decode(type, {})) {  // not text: no need to read the rest
      Finish(Fail("clipboard: no text"));
      return;
    }
    reading_->type = type;
    reading_->data += bytes;
    reading_->deadline = std::chrono::steady_clock::now() + kReplyWait;
  }

  void OnRequest(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy_;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = 0;
    const Atom prop = req.property ? req.property : req.target;  // clients from before ICCCM 2
    x11::ErrorTrap trap(c_);
    bool ok = false;
    if (req.selection == clipboard_ && req.owner == win_ && owned_) {
      if (req.target == targets_) {
        const Atom list[] = {targets_, utf8_, XA_STRING, text_};
        XChangeProperty(dpy_, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 4);
        ok = true;
      } else if (req.target == utf8_ || req.target == text_ || req.target == XA_STRING) {
        const bool latin1 = req.target == XA_STRING;
        Transfer t{req.requestor, prop, latin1 ? XA_STRING : utf8_, latin1 ? Utf8ToLatin1(*owned_) : *owned_, 0,
                   std::chrono::steady_clock::now() + kServeWait};
        if (t.data.size() > chunk_) {
          // Incremental: announce the size; each delete of the property by
          // the requestor asks for the next piece.
          XSelectInput(dpy_, req.requestor, PropertyChangeMask);
          const long size = static_cast<long>(t.data.size());
          XChangeProperty(dpy_, req.requestor, prop, incr_, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          transfers_.push_back(std::move(t));
        } else {
          XChangeProperty(dpy_, req.requestor, prop, t.type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(t.data.data()), static_cast<int>(t.data.size()));
        }
        ok = true;
      }
    }
    if (ok) reply.property = prop;
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    if (auto e = trap.Check()) {
      // The requestor went away meanwhile: nothing more to send it.
      std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == req.requestor && t.property == prop; });
    }
  }

  // The requestor deleted the property: the next piece, or the empty one
  // that ends the transfer.
  void OnTheirProperty(const XPropertyEvent& ev) {
    if (ev.state != PropertyDelete) return;
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != ev.window || it->property != ev.atom) continue;
      const size_t n = std::min(chunk_, it->data.size() - it->off);
      x11::ErrorTrap trap(c_);
      XChangeProperty(dpy_, it->requestor, it->property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data.data() + it->off), static_cast<int>(n));
      const bool failed = trap.Check().has_value();
      if (n == 0 || failed) {
        const Window w = it->requestor;
        transfers_.erase(it);
        Unwatch(w);
      } else {
        it->off += n;
        it->deadline = std::chrono::steady_clock::now() + kServeWait;
      }
      return;
    }
  }

  // Stops watching a requestor's properties once no transfer to it is left.
  void Unwatch(Window w) {
    for (const auto& t : transfers_)
      if (t.requestor == w) return;
    x11::ErrorTrap trap(c_);
    XSelectInput(dpy_, w, NoEventMask);
    (void)trap.Check();
  }

  void Handle(const XEvent& ev) {
    switch (ev.type) {
      case SelectionNotify:
        OnSelectionNotify(ev.xselection);
        break;
      case SelectionRequest:
        OnRequest(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.window == win_ && ev.xselectionclear.selection == clipboard_) owned_.reset();
        break;
      case PropertyNotify:
        if (ev.xproperty.window == win_) {
          OnOurProperty(ev.xproperty);
        } else {
          OnTheirProperty(ev.xproperty);
        }
        break;
      default:
        break;
    }
  }

  x11::Connection& c_;
  ::Display* const dpy_;
  const int wake_fd_;
  Atom clipboard_ = 0, utf8_ = 0, text_ = 0, targets_ = 0, incr_ = 0, prop_ = 0, plain_utf8_ = 0;
  Window win_ = 0;
  size_t chunk_ = 0;
  std::optional<std::string> owned_;  // the text while we own CLIPBOARD
  std::deque<Job> jobs_;
  std::optional<Reading> reading_;
  std::vector<Transfer> transfers_;
};

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~X11Clipboard() override {
    std::jthread t;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      t = std::move(thread_);
    }
    if (t.joinable()) {
      t.request_stop();
      Wake();
      t.join();
    }
    for (auto& j : queue_) j.done.set_value(Fail("clipboard: stopped"));
  }

  Result<std::string> Get() override {
    Job j;
    j.get = true;
    return Submit(std::move(j));
  }

  Status SetLocal(std::string_view text) override {
    Job j;
    j.text = std::string(text);
    auto r = Submit(std::move(j));
    if (!r) return Fail(r.error());
    return {};
  }

 private:
  Result<std::string> Submit(Job j) {
    if (wake_.fd < 0) return Fail("clipboard: no wake-up descriptor");
    auto done = j.done.get_future();
    {
      std::lock_guard lock(mu_);
      if (stopped_) return Fail("clipboard: stopped");
      queue_.push_back(std::move(j));
      if (!running_) {
        // The last thread ended (its connection was lost or never opened);
        // it holds no lock any more, so joining it here is quick.
        if (thread_.joinable()) thread_.join();
        running_ = true;
        thread_ = std::jthread([this](std::stop_token st) { Run(st); });
      }
    }
    Wake();
    if (done.wait_for(kCallerWait) != std::future_status::ready) return Fail("clipboard: timed out");
    return done.get();
  }

  void Wake() {
    const uint64_t one = 1;
    (void)!::write(wake_.fd, &one, sizeof one);
  }

  std::deque<Job> Take() {
    std::lock_guard lock(mu_);
    std::deque<Job> out;
    out.swap(queue_);
    return out;
  }

  void Run(std::stop_token st) {
    auto c = x11::Connection::Open("", "clipboard");
    if (c) {
      Loop loop(**c, wake_.fd);
      loop.Run(st, [this] { return Take(); });
    }
    // Whatever is left fails; the next job starts a new thread.
    std::deque<Job> left;
    {
      std::lock_guard lock(mu_);
      running_ = false;
      left.swap(queue_);
    }
    for (auto& j : left) j.done.set_value(c ? Fail("clipboard: connection lost") : Fail(c.error().wrap("clipboard")));
  }

  Fd wake_;
  std::mutex mu_;
  std::deque<Job> queue_;
  bool running_ = false;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<Clipboard> NewSystemClipboard() { return std::make_shared<X11Clipboard>(); }

}  // namespace orv::clip
