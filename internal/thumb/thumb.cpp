#include "internal/thumb/thumb.h"

#include <fmt/format.h>  // formatting of orv::Error needs the full formatter definitions

#include <memory>

#include <turbojpeg.h>

#include "internal/base/agent_state.h"
#include "internal/base/crypto.h"
#include "internal/base/log.h"

namespace orv::thumb {
namespace {

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};

const char* reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

capture::Image shrink(const capture::Image& pic, int max_width) {
  const int w = pic.W(), h = pic.H();
  capture::Image out;
  if (max_width <= 0 || max_width >= w) {
    out.Reset(w, h);
    for (int y = 0; y < h; y++) std::copy_n(pic.Row(y), static_cast<size_t>(w) * 4, out.Row(y));
    return out;
  }
  const int W = max_width;
  const int H = std::max(1, static_cast<int>(static_cast<long long>(h) * W / w));
  out.Reset(W, H);
  for (int y = 0; y < H; y++) {
    const int y0 = static_cast<int>(static_cast<long long>(y) * h / H);
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<long long>(y + 1) * h / H));
    uint8_t* o = out.Row(y);
    for (int x = 0; x < W; x++, o += 4) {
      const int x0 = static_cast<int>(static_cast<long long>(x) * w / W);
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<long long>(x + 1) * w / W));
      uint64_t r = 0, g = 0, b = 0, n = 0;
      for (int sy = y0; sy < y1 && sy < h; sy++) {
        const uint8_t* p = pic.Row(sy) + static_cast<size_t>(x0) * 4;
        for (int sx = x0; sx < x1 && sx < w; sx++, p += 4) {
          // 16-bit alpha-premultiplied components, brought back to 8 bits.
          const uint32_t a = p[3] * 0x101u;
          r += (p[0] * 0x101u * a / 0xffffu) >> 8;
          g += (p[1] * 0x101u * a / 0xffffu) >> 8;
          b += (p[2] * 0x101u * a / 0xffffu) >> 8;
          n++;
        }
      }
      if (n == 0) n = 1;
      o[0] = static_cast<uint8_t>(r / n);
      o[1] = static_cast<uint8_t>(g / n);
      o[2] = static_cast<uint8_t>(b / n);
      o[3] = 255;
    }
  }
  return out;
}

Result<Bytes> EncodeJPEG(const capture::Image& pic, int quality) {
  if (pic.W() <= 0 || pic.H() <= 0) return Fail("jpeg: empty picture");
  std::unique_ptr<void, TjDeleter> tj(tjInitCompress());
  if (!tj) return Failf("jpeg: {}", tjGetErrorStr2(nullptr));
  unsigned char* dst = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), pic.pix.data(), pic.W(), pic.stride, pic.H(), TJPF_RGBX, &dst, &size, TJSAMP_420, quality,
                  0) != 0) {
    if (dst) tjFree(dst);
    return Failf("jpeg: {}", tjGetErrorStr2(tj.get()));
  }
  Bytes out(dst, dst + size);
  tjFree(dst);
  return out;
}

Result<Bytes> wallpaperJPEG(Wallpaper& w, int max_width) {
  auto pic = w.Picture();
  if (!pic) return Fail(pic.error());
  return EncodeJPEG(shrink(*pic, max_width), kQuality);
}

Status sendThumb(const server::HttpClient& client, const config::Shared& cfg, const Bytes& jpeg) {
  if (jpeg.size() > kMaxBytes) return Fail("too large");
  const auto [server, token] = cfg.Read([](const config::Config& c) { return std::pair(c.Server, c.Token); });
  server::HttpRequest req;
  req.method = "POST";
  req.url = server + "/api/v1/thumb";
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "image/jpeg"}};
  req.body = std::string(jpeg.begin(), jpeg.end());
  req.max_body = 0;  // the reply is not read
  auto res = client.Do(req);
  if (!res) return Fail(res.error());
  if (res->status == 404) return Fail(errThumbUnsupported);
  if (res->status == 200) return {};
  const char* why = reason(res->status);
  return Fail(Errorf("POST /api/v1/thumb -> {}{}{}", res->status, *why ? " " : "", why).with_status(res->status));
}

void thumbLoop(const LoopDeps& d, std::stop_token stop) {
  Clock& clock = d.clock ? *d.clock : SystemClock();
  auto sharing = d.sharing ? d.sharing : [] { return SharingEnabled(); };
  Bytes last(32, 0);  // the digest of the last accepted picture
  std::optional<std::chrono::system_clock::time_point> accepted;
  if (!clock.SleepFor(kFirstWait, stop)) return;
  while (!stop.stop_requested()) {
    const bool enrolled = d.cfg->Read([](const config::Config& c) { return !c.ID.empty() && !c.Token.empty(); });
    if (enrolled && sharing()) {
      auto jpeg = wallpaperJPEG(*d.wallpaper, kMaxWidth);
      if (!jpeg) {
        log::Infof("thumb: 壁紙を取得できません(送りません): {}", jpeg.error());
      } else if (!jpeg->empty()) {
        Bytes digest = crypto::Sha256(*jpeg);
        const auto now = clock.Now();
        if (digest != last || !accepted || now - *accepted > kResendAfter) {
          auto st = sendThumb(*d.client, *d.cfg, *jpeg);
          if (!st && st.error().is(errThumbUnsupported)) return;
          if (!st) {
            log::Infof("thumb: {}", st.error());
          } else {
            last = std::move(digest);
            accepted = now;
          }
        }
      }
    }
    if (!clock.SleepFor(kTick, stop)) return;
  }
}

}  // namespace orv::thumb
