#include "internal/clip/clip.h"

#include <utility>

namespace orv::clip {
namespace {

// The longest "clip" message read: the text may be longer than kMaxText (it
// is cut), and JSON escapes take up to six bytes for one.
constexpr size_t kMaxClipMessage = 6 * kMaxText + 4096;
constexpr size_t kMaxClipDepth = 4;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the UTF-8 sequence that lead byte c starts (1 for ASCII and
// for bytes that cannot start one).
size_t SequenceLength(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  return 1;
}

}  // namespace

std::string_view CutUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // Find the start of the sequence that byte `max` belongs to, at most three
  // bytes back; when that sequence does not fit, cut before it.
  size_t start = max;
  while (start > 0 && max - start < 3 && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  if (start < max && !IsContinuation(static_cast<unsigned char>(s[start])) &&
      start + SequenceLength(static_cast<unsigned char>(s[start])) > max) {
    return s.substr(0, start);
  }
  return s.substr(0, max);
}

std::string ReadText(Clipboard& c) {
  auto r = c.Get();
  if (!r || r->size() > kMaxText) return {};
  return std::move(*r);
}

// ---- Watcher ----

Watcher::Watcher(std::shared_ptr<Clipboard> clipboard, Clock& clock, std::chrono::milliseconds interval,
                 OnText on_text, std::function<bool()> active)
    : clipboard_(std::move(clipboard)),
      clock_(clock),
      interval_(interval),
      on_text_(std::move(on_text)),
      active_(std::move(active)) {
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

Watcher::~Watcher() { Stop(); }

void Watcher::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

std::string Watcher::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

Status Watcher::SetLocal(std::string_view text) {
  const std::string_view cut = CutUtf8(text);
  {
    std::lock_guard lock(mu_);
    last_.assign(cut);
    ++sets_;
  }
  return clipboard_->SetLocal(cut);
}

void Watcher::Rebaseline() {
  std::lock_guard lock(mu_);
  rebaseline_ = true;
  ++sets_;  // a read under way may be older
}

bool Watcher::Read(std::string& text) {
  uint64_t before;
  {
    std::lock_guard lock(mu_);
    before = sets_;
  }
  text = ReadText(*clipboard_);
  std::lock_guard lock(mu_);
  return sets_ == before;
}

void Watcher::Run(std::stop_token st) {
  bool baseline = true;  // the next read only sets `last`
  for (bool first = true;; first = false) {
    if (!first && !clock_.SleepFor(interval_, st)) return;
    if (st.stop_requested()) return;
    if (active_ && !active_()) {
      baseline = true;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (rebaseline_) baseline = true;
      rebaseline_ = false;
    }
    std::string text;
    if (!Read(text)) continue;  // the viewer's text is newer
    if (baseline) {
      std::lock_guard lock(mu_);
      last_ = std::move(text);
      baseline = false;
      continue;
    }
    if (text.empty()) continue;
    {
      std::lock_guard lock(mu_);
      if (text == last_) continue;
      last_ = text;
    }
    on_text_(text);
  }
}

// ---- Viewer ----

Viewer::Viewer(std::shared_ptr<Clipboard> clipboard, Clock& clock, Hooks hooks, std::chrono::milliseconds interval)
    : clipboard_(std::move(clipboard)), clock_(clock), hooks_(std::move(hooks)), interval_(interval) {}

Viewer::~Viewer() { Stop(); }

void Viewer::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  watcher_ = std::make_shared<Watcher>(
      clipboard_, clock_, interval_, [this](const std::string& text) { SendClip(text); }, hooks_.allowed);
  worker_ = std::jthread([this](std::stop_token st) { Work(st); });
}

void Viewer::Stop() {
  std::shared_ptr<Watcher> watcher;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    watcher = watcher_;
  }
  if (worker_.joinable()) {
    worker_.request_stop();
    cv_.notify_all();
    worker_.join();
  }
  if (watcher) watcher->Stop();
}

// Both ways: a read under way when the right went may be older than the
// withdrawal, and one under way when it came back may predate a copy made
// meanwhile; neither may count, and the first read after it is back only
// sets `last`.
void Viewer::RightChanged() {
  if (!hooks_.allowed) return;
  std::shared_ptr<Watcher> watcher;
  {
    std::lock_guard lock(mu_);
    const bool now = hooks_.allowed();
    if (now == granted_) return;
    granted_ = now;
    watcher = watcher_;
  }
  if (watcher) watcher->Rebaseline();
}

void Viewer::SendClip(const std::string& text) {
  if (hooks_.allowed && !hooks_.allowed()) return;
  OrderedJson msg;
  msg["t"] = "clip";
  msg["text"] = text;
  hooks_.send(msg);
}

void Viewer::OnMessage(std::string_view type, std::string_view json) {
  if (hooks_.allowed && !hooks_.allowed()) return;
  Request r;
  if (type == "clip_get") {
    r.get = true;
  } else if (type == "clip") {
    auto j = ParseJson(json, JsonLimits{kMaxClipDepth, kMaxClipMessage});
    if (!j || !j->is_object()) return;
    auto text = orv::ReadText(*j, "text");
    if (!text || text->empty()) return;
    if (text->size() > kMaxText) text->resize(CutUtf8(*text).size());
    r.text = std::move(*text);
  } else {
    return;
  }
  std::lock_guard lock(mu_);
  if (!started_ || stopped_ || queue_.size() >= kMaxQueued) return;
  queue_.push_back(std::move(r));
  cv_.notify_all();
}

void Viewer::Work(std::stop_token st) {
  for (;;) {
    Request r;
    std::shared_ptr<Watcher> watcher;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, st, [&] { return !queue_.empty(); })) return;
      r = std::move(queue_.front());
      queue_.pop_front();
      watcher = watcher_;
    }
    if (hooks_.allowed && !hooks_.allowed()) continue;  // withdrawn while it waited
    if (r.get) {
      SendClip(ReadText(*clipboard_));
    } else if (auto st_set = watcher->SetLocal(r.text); !st_set) {
      if (hooks_.log) hooks_.log(fmt::format("clipboard set: {}", st_set.error().text()));
    }
  }
}

}  // namespace orv::clip
