#include "internal/capture/shared_backend.h"

#include <cstring>

#include "internal/capture/capture.h"
#include "internal/capture/pixels.h"

namespace orv::capture {

SharedBackend::SharedBackend(std::unique_ptr<DupSource> src, Clock* clock)
    : src_(std::move(src)), clock_(clock ? *clock : SystemClock()) {}

SharedBackend::~SharedBackend() { close(); }

Rect SharedBackend::bounds(int monitor) { return src_->bounds(monitor).value_or(Rect{}); }

int SharedBackend::count() {
  int n = src_->outputs();
  return n < 0 ? 0 : n;
}

void SharedBackend::close() {
  std::map<int, std::shared_ptr<Shared>> outs;
  {
    std::lock_guard lock(mu_);
    outs.swap(outs_);
    cons_.clear();
  }
  for (auto& [idx, s] : outs) {
    // Wait for a grab in progress on this monitor before closing its capture.
    std::lock_guard lock(s->mu);
    s->out.reset();
  }
}

void SharedBackend::release(uint64_t consumer) {
  std::lock_guard lock(mu_);
  std::erase_if(cons_, [&](const auto& kv) { return kv.first.consumer == consumer; });
}

std::shared_ptr<Image> SharedBackend::Output::FreeBuffer(int w, int h) {
  // Holders: the stream threads with the pictures they are encoding, and the
  // monitor's current picture; three buffers cover them in the usual case.
  constexpr size_t kKept = 3;
  for (auto& b : buffers) {
    if (b.use_count() == 1 && b->W() == w && b->H() == h) return b;
  }
  auto fresh = std::make_shared<Image>();
  fresh->Reset(w, h);
  // Keep it in place of a buffer nobody holds (of an old size, say), or
  // beside the others while there are few.
  for (auto& b : buffers) {
    if (b.use_count() == 1) {
      b = fresh;
      return fresh;
    }
  }
  if (buffers.size() < kKept) buffers.push_back(fresh);
  return fresh;
}

Result<std::shared_ptr<Image>> SharedBackend::Output::Grab(int timeout_ms) {
  Mapped m;
  auto r = h->grab(timeout_ms, &m);
  if (!r) return Fail(r.error());
  if (!*r) return std::shared_ptr<Image>();
  auto buf = FreeBuffer(m.w, m.h);
  // The native picture's alpha byte is undefined; ours is opaque.
  if (m.pitch == m.w * 4) {
    CopyOpaque(m.data, buf->pix.data(), static_cast<size_t>(m.w) * static_cast<size_t>(m.h));
  } else {
    for (int y = 0; y < m.h; y++)
      CopyOpaque(m.data + static_cast<size_t>(y) * static_cast<size_t>(m.pitch), buf->Row(y), static_cast<size_t>(m.w));
  }
  h->release();
  return buf;
}

Result<GrabResult> SharedBackend::grab(uint64_t consumerID, int monitor, int timeout_ms) {
  std::shared_ptr<Shared> s;
  std::shared_ptr<Consumer> c;
  {
    std::lock_guard lock(mu_);
    auto& slot = outs_[monitor];
    if (!slot) slot = std::make_shared<Shared>();
    s = slot;
    auto& cs = cons_[ConsKey{consumerID, monitor}];
    if (!cs) cs = std::make_shared<Consumer>();
    c = cs;
  }

  std::lock_guard lock(s->mu);
  if (!s->out) {
    auto h = src_->open(monitor);
    if (!h) return Fail(h.error());
    s->out.emplace();
    s->out->h = std::move(*h);
    s->out->idx = monitor;
    s->at = {};
  }
  auto now = clock_.Monotonic();
  if (s->at == std::chrono::steady_clock::time_point{} || now - s->at >= kMinInterval) {
    auto r = s->out->Grab(timeout_ms);
    if (!r) {
      // The next grab opens a new capture.
      s->out.reset();
      s->cur.reset();
      return Fail(r.error());
    }
    s->at = now;
    if (*r) {
      s->cur = std::move(*r);
      s->gen++;
    }
  }
  if (!s->cur) return GrabResult{nullptr, true, false};
  const bool fresh = !c->got || c->gen != s->gen;
  c->gen = s->gen;
  c->got = true;
  return GrabResult{s->cur, true, fresh};
}

}  // namespace orv::capture
