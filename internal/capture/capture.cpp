#include "internal/capture/capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <turbojpeg.h>

#include "internal/capture/pixels.h"

namespace orv::capture {
namespace {

// How long a grab may wait for the backend to produce a new picture.
constexpr int kGrabTimeoutMs = 12;

std::atomic<uint64_t> nextCID{1};

Rect UnionRect(Rect a, Rect b) {
  if (a.Empty()) return b;
  if (b.Empty()) return a;
  return Rect{{std::min(a.min.x, b.min.x), std::min(a.min.y, b.min.y)},
              {std::max(a.max.x, b.max.x), std::max(a.max.y, b.max.y)}};
}

// A new image of w x h, opaque black.
std::shared_ptr<Image> BlackImage(int w, int h) {
  auto img = std::make_shared<Image>();
  img->Reset(w, h);
  for (size_t i = 3; i < img->pix.size(); i += 4) img->pix[i] = 255;
  return img;
}

}  // namespace

void to_json(nlohmann::json& j, const Monitor& m) {
  j = nlohmann::json{{"id", m.ID}, {"name", m.Name}, {"x", m.X}, {"y", m.Y},
                     {"w", m.W},   {"h", m.H},       {"primary", m.Primary}};
}

std::vector<Monitor> ListMonitors() { return ListMonitors(Backend()); }

std::vector<Monitor> ListMonitors(CaptureBackend& b) {
  std::vector<Monitor> out;
  int n = b.count();
  for (int i = 0; i < n; i++) {
    Rect r = b.bounds(i);
    Monitor m;
    m.ID = i;
    m.Name = fmt::format("Display {}", i + 1);
    m.X = r.min.x;
    m.Y = r.min.y;
    m.W = r.Dx();
    m.H = r.Dy();
    m.Primary = m.X == 0 && m.Y == 0;
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<Cropped> cropFrame(const Image& img, const Meta& m, Rect r) {
  if (m.W <= 0 || m.H <= 0 || m.SrcW <= 0 || m.SrcH <= 0) return std::nullopt;
  // 64-bit products: desktop coordinates times picture sizes can pass 2^31.
  auto map_x = [&](int x) { return static_cast<int>((static_cast<long long>(x) - m.Origin.x) * m.W / m.SrcW); };
  auto map_y = [&](int y) { return static_cast<int>((static_cast<long long>(y) - m.Origin.y) * m.H / m.SrcH); };
  int ax = map_x(r.min.x), bx = map_x(r.max.x), ay = map_y(r.min.y), by = map_y(r.max.y);
  Rect c{{std::min(ax, bx) + img.rect.min.x, std::min(ay, by) + img.rect.min.y},
         {std::max(ax, bx) + img.rect.min.x, std::max(ay, by) + img.rect.min.y}};
  c.min.x = std::max(c.min.x, img.rect.min.x);
  c.min.y = std::max(c.min.y, img.rect.min.y);
  c.max.x = std::min(c.max.x, img.rect.max.x);
  c.max.y = std::min(c.max.y, img.rect.max.y);
  if (c.Empty()) return std::nullopt;

  Cropped out;
  int w = c.Dx(), h = c.Dy();
  out.image.Reset(w, h);
  for (int y = 0; y < h; y++)
    std::memcpy(out.image.Row(y), img.Row(c.min.y - img.rect.min.y + y) + static_cast<size_t>(c.min.x - img.rect.min.x) * 4,
                static_cast<size_t>(w) * 4);
  out.meta.W = w;
  out.meta.H = h;
  out.meta.Origin.x = m.Origin.x + static_cast<int>(static_cast<long long>(c.min.x - img.rect.min.x) * m.SrcW / m.W);
  out.meta.Origin.y = m.Origin.y + static_cast<int>(static_cast<long long>(c.min.y - img.rect.min.y) * m.SrcH / m.H);
  out.meta.SrcW = static_cast<int>(static_cast<long long>(m.SrcW) * w / m.W);
  out.meta.SrcH = static_cast<int>(static_cast<long long>(m.SrcH) * h / m.H);
  out.meta.BGRA = m.BGRA;
  return out;
}

void cloneRGBA(std::shared_ptr<Image>& dst, const Image& src) {
  if (!dst || dst.use_count() > 1 || dst->rect != src.rect || dst->pix.size() != src.pix.size()) {
    dst = std::make_shared<Image>();
    dst->rect = src.rect;
    dst->pix.resize(src.pix.size());
  }
  dst->stride = src.stride;
  std::memcpy(dst->pix.data(), src.pix.data(), std::min(dst->pix.size(), src.pix.size()));
}

// The JPEG compressor of one grabber.
struct Grabber::Jpeg {
  struct Free {
    void operator()(void* h) const { tjDestroy(h); }
  };
  std::unique_ptr<void, Free> handle;
};

Grabber::Grabber(CaptureBackend* b) : cid_(nextCID.fetch_add(1)), be_(b ? b : &Backend()) {}

Grabber::~Grabber() { Close(); }

std::string Grabber::mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

int Grabber::id() const {
  std::lock_guard lock(mu_);
  return id_;
}

void Grabber::Select(std::string_view mode, int id) {
  // The monitor count is read before taking mu: it may ask the display server.
  int n = be_->count();
  std::lock_guard lock(mu_);
  mode_ = mode == "all" ? "all" : "single";
  id_ = id < 0 || id >= n ? 0 : id;
  last_crc_ = 0;
  picture_.fetch_add(1);
}

void Grabber::Close() { be_->release(cid_); }

bool Grabber::ChangedCRC(const Image& img) {
  uint32_t crc = crc32(img.pix.data(), img.pix.size());
  return last_crc_.exchange(crc) != crc;
}

Result<bool> Grabber::compose(bool force, Rect* uni, bool* bgra) {
  int n = be_->count();
  if (n <= 0) return Fail("capture: no monitors");
  std::vector<Rect> rects;
  rects.reserve(static_cast<size_t>(std::max(n, 0)));
  Rect u{};
  for (int i = 0; i < n; i++) {
    rects.push_back(be_->bounds(i));
    u = UnionRect(u, rects.back());
  }
  bool fresh = false;
  bool allBGRA = true;
  bool created = false;
  if (!canvas_ || canvas_->W() != u.Dx() || canvas_->H() != u.Dy()) {
    canvas_ = BlackImage(u.Dx(), u.Dy());
    created = true;
  } else if (canvas_.use_count() > 1) {
    // A caller still holds the last canvas: keep it intact and draw on a copy.
    cloneRGBA(canvas_, *canvas_);
  }
  for (int i = 0; i < n; i++) {
    auto r = be_->grab(cid_, i, kGrabTimeoutMs);
    if (!r) return Fail(r.error());
    allBGRA = allBGRA && r->bgra;
    if (!r->image) continue;
    fresh = fresh || r->fresh;
    const Rect& b = rects[static_cast<size_t>(i)];
    Rect t{{b.min.x - u.min.x, b.min.y - u.min.y}, {b.max.x - u.min.x, b.max.y - u.min.y}};
    if (t.Empty()) continue;
    if (r->image->W() == t.Dx() && r->image->H() == t.Dy()) {
      CopyInto(*r->image, *canvas_, t.min);
    } else {
      // Keep the target inside the canvas (bounds may have moved between calls).
      t.max.x = std::min(t.max.x, canvas_->W());
      t.max.y = std::min(t.max.y, canvas_->H());
      t.min.x = std::max(t.min.x, 0);
      t.min.y = std::max(t.min.y, 0);
      if (!t.Empty()) ScaleInto(*r->image, *canvas_, t);
    }
  }
  bool changed = allBGRA ? fresh : ChangedCRC(*canvas_);
  if (changed || created) picture_.fetch_add(1);
  *uni = u;
  *bgra = allBGRA;
  return force || created || changed;
}

Result<Raw> Grabber::GrabRaw(bool force, double scale) {
  std::lock_guard lock(grab_mu_);
  return GrabRawLocked(force, scale);
}

Result<Raw> Grabber::GrabRawLocked(bool force, double scale) {
  std::string mode;
  int id;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
    id = id_;
  }
  Raw out;
  std::shared_ptr<const Image> img;
  Rect src;
  bool bgra = false;
  if (mode == "all") {
    auto changed = compose(force, &src, &bgra);
    if (!changed) return Fail(changed.error());
    if (!*changed) return out;
    // (compose counts a new picture itself)
    img = canvas_;
  } else {
    src = be_->bounds(id);
    auto r = be_->grab(cid_, id, kGrabTimeoutMs);
    if (!r) return Fail(r.error());
    if (!r->image || (!r->fresh && !force)) return out;
    bgra = r->bgra;
    // Shared-memory pictures come with their own freshness; plain ones are
    // compared by checksum, and the checksum is kept even when forced.
    const bool changed = bgra ? r->fresh : ChangedCRC(*r->image);
    if (!changed && !force) return out;
    if (changed) picture_.fetch_add(1);
    img = std::move(r->image);
  }
  const uint64_t picture = picture_.load();

  if (scale < 0.999) {
    int w = ScaledSize(img->W(), scale), h = ScaledSize(img->H(), scale);
    if (!scaled_ || scaled_.use_count() > 1 || scaled_->W() != w || scaled_->H() != h) {
      scaled_ = std::make_shared<Image>();
      scaled_->Reset(w, h);
      scaled_from_ = 0;
    }
    // A forced grab of the same picture at the same scale finds it scaled.
    if (scaled_from_ != picture || scaled_scale_ != scale) {
      ScaleInto(*img, *scaled_, scaled_->rect);
      scaled_from_ = picture;
      scaled_scale_ = scale;
    }
    img = scaled_;
  }

  out.meta.W = img->W();
  out.meta.H = img->H();
  out.meta.Origin = src.min;
  out.meta.SrcW = src.Dx();
  out.meta.SrcH = src.Dy();
  out.meta.BGRA = bgra;
  out.image = std::move(img);
  out.ok = true;
  out.picture = picture;
  return out;
}

Result<std::optional<Frame>> Grabber::grab(int quality, bool force, Rect crop, double scale) {
  std::lock_guard lock(grab_mu_);
  auto raw = GrabRawLocked(force, scale);
  if (!raw) return Fail(raw.error());
  if (!raw->ok) return std::optional<Frame>();

  const Image* img = raw->image.get();
  Meta meta = raw->meta;
  std::optional<Cropped> cropped;
  if (crop.min.x < crop.max.x && crop.min.y < crop.max.y) {
    cropped = cropFrame(*img, meta, crop);
    if (!cropped) return std::optional<Frame>();
    img = &cropped->image;
    meta = cropped->meta;
  }
  quality = std::clamp(quality, 1, 100);
  const JpegKey key{cropped ? 0 : raw->picture, quality, scale};
  Frame f;
  static_cast<Meta&>(f) = meta;
  if (key.picture != 0 && key == last_jpeg_key_) {
    // The same picture at the same settings: the same JPEG.
    f.JPEG.assign(last_jpeg_.data(), last_jpeg_.data() + last_jpeg_size_);
    f.Seq = ++seq_;
    return std::optional<Frame>(std::move(f));
  }

  if (!jpeg_) jpeg_ = std::make_unique<Jpeg>();
  if (!jpeg_->handle) {
    jpeg_->handle.reset(tjInitCompress());
    if (!jpeg_->handle) return Failf("capture: jpeg: {}", tjGetErrorStr2(nullptr));
  }
  int w = img->W(), h = img->H();
  unsigned long size = tjBufSize(w, h, TJSAMP_420);
  if (size == static_cast<unsigned long>(-1)) return Failf("capture: jpeg: bad size {}x{}", w, h);
  // Streamed frames are kept for a repeat; stills go to a buffer of their
  // own. Buffers keep their largest size; the compressor writes from the start.
  Bytes& out = key.picture != 0 ? last_jpeg_ : buf_;
  if (key.picture != 0) last_jpeg_key_ = JpegKey{};
  if (out.size() < size) out.resize(size);
  unsigned char* dst = out.data();
  // B,G,R,A pictures are read as such: the same JPEG as from a converted
  // copy, without the copy.
  const int format = meta.BGRA ? TJPF_BGRX : TJPF_RGBX;
  if (tjCompress2(jpeg_->handle.get(), img->pix.data(), w, img->stride, h, format, &dst, &size, TJSAMP_420, quality,
                  TJFLAG_NOREALLOC) != 0)
    return Failf("capture: jpeg: {}", tjGetErrorStr2(jpeg_->handle.get()));
  if (key.picture != 0) {
    last_jpeg_key_ = key;
    last_jpeg_size_ = size;
  }

  f.JPEG.assign(out.data(), out.data() + size);
  f.Seq = ++seq_;
  return std::optional<Frame>(std::move(f));
}

}  // namespace orv::capture
