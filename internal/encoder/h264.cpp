#include "internal/encoder/h264.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "internal/base/log.h"

namespace orv::encoder {
namespace {

// Library warnings and errors go to our log instead of the library's own
// stderr format.
void TraceToLog(void*, int level, const char* message) {
  if (message == nullptr) return;
  std::string text(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // "[OpenH264] this = 0x..., Error:..." carries nothing useful before the level.
  if (text.starts_with("[OpenH264] this = ")) {
    if (size_t comma = text.find(", "); comma != std::string::npos) text.erase(0, comma + 2);
  }
  if (!text.empty()) log::Infof("openh264: {}", text);
}

ISVCEncoder* rm_create(int width, int height, float fps, int bitrate, int threads) {
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || enc == nullptr) return nullptr;

  int trace_level = WELS_LOG_ERROR;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level);
  WelsTraceCallback cb = TraceToLog;
  enc->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &cb);

  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  enc->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iTargetBitrate = bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = fps;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = width;
  layer.iVideoHeight = height;
  layer.fFrameRate = fps;
  layer.iSpatialBitrate = bitrate;
  layer.iMaxSpatialBitrate = static_cast<int32_t>(static_cast<uint32_t>(bitrate) * 3u / 2u);
  layer.uiProfileIdc = PRO_BASELINE;
  layer.uiLevelIdc = LEVEL_UNKNOWN;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  p.iComplexityMode = LOW_COMPLEXITY;
  p.uiIntraPeriod = 0;
  p.iEntropyCodingModeFlag = 0;
  p.bEnableFrameSkip = true;
  p.iMaxBitrate = layer.iMaxSpatialBitrate;
  p.iMultipleThreadIdc = static_cast<decltype(p.iMultipleThreadIdc)>(threads);
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableAdaptiveQuant = false;
  p.bEnableSceneChangeDetect = true;

  if (enc->InitializeExt(&p) != 0) {
    WelsDestroySVCEncoder(enc);
    return nullptr;
  }
  int format = videoFormatI420;
  enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return enc;
}

// Returns the byte count written to out, 0 for a skipped picture, -1 when the
// library fails and -2 when the picture does not fit.
int rm_encode(ISVCEncoder* enc, const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height,
              int64_t ts, uint8_t* out, size_t cap, int* key) {
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = width;
  pic.iStride[1] = width / 2;
  pic.iStride[2] = width / 2;
  pic.pData[0] = const_cast<uint8_t*>(y);
  pic.pData[1] = const_cast<uint8_t*>(u);
  pic.pData[2] = const_cast<uint8_t*>(v);
  pic.iPicWidth = width;
  pic.iPicHeight = height;
  pic.uiTimeStamp = ts;

  SFrameBSInfo info;
  std::memset(&info, 0, sizeof info);
  if (enc->EncodeFrame(&pic, &info) != 0) return -1;
  *key = 0;
  if (info.eFrameType == videoFrameTypeSkip) return 0;
  *key = (info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI) ? 1 : 0;

  size_t total = 0;
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<size_t>(layer.pNalLengthInByte[n]);
    if (total + size > cap) return -2;
    if (size > 0) std::memcpy(out + total, layer.pBsBuf, size);
    total += size;
  }
  return static_cast<int>(total);
}

void rm_force_key(ISVCEncoder* enc) { enc->ForceIntraFrame(true); }

void rm_set_bitrate(ISVCEncoder* enc, int bps) {
  SBitrateInfo target{SPATIAL_LAYER_ALL, bps};
  enc->SetOption(ENCODER_OPTION_BITRATE, &target);
  SBitrateInfo max{SPATIAL_LAYER_ALL, static_cast<int>(static_cast<uint32_t>(bps) * 3u / 2u)};
  enc->SetOption(ENCODER_OPTION_MAX_BITRATE, &max);
}

void rm_set_fps(ISVCEncoder* enc, float fps) { enc->SetOption(ENCODER_OPTION_FRAME_RATE, &fps); }

void rm_destroy(ISVCEncoder* enc) {
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);
}

int ThreadCount() {
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, 4u));
}

}  // namespace

Result<std::unique_ptr<H264>> NewH264(int width, int height, int bitrate, float fps) {
  const int w = width & ~1;
  const int h = height & ~1;
  if (w < 2 || h < 2) return Failf("openh264: invalid size {}x{}", w, h);
  ISVCEncoder* enc = rm_create(w, h, fps, bitrate, ThreadCount());
  if (enc == nullptr) return Fail("openh264: encoder init failed");
  return std::unique_ptr<H264>(new H264(enc, w, h));
}

H264::H264(ISVCEncoder* e, int w, int h)
    : enc(e), W(w), H(h), out(static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2 + 65536) {}

H264::~H264() { Close(); }

void H264::Close() {
  std::lock_guard lock(mu);
  if (enc == nullptr) return;
  rm_destroy(enc);
  enc = nullptr;
}

Result<Encoded> H264::Encode(ByteView y, ByteView u, ByteView v, int duration_ms) {
  std::lock_guard lock(mu);
  if (enc == nullptr) return Fail("closed");
  const size_t luma = static_cast<size_t>(W) * static_cast<size_t>(H);
  if (y.size() < luma || u.size() < luma / 4 || v.size() < luma / 4) {
    return Failf("openh264: i420 planes too short ({}/{}/{} bytes for {}x{})", y.size(), u.size(), v.size(), W, H);
  }
  ts += duration_ms;
  int key = 0;
  int n = rm_encode(enc, y.data(), u.data(), v.data(), W, H, ts, out.data(), out.size(), &key);
  if (n < 0) return Fail("openh264: encode failed");
  Encoded e;
  if (n == 0) return e;
  e.data.assign(out.begin(), out.begin() + n);
  e.key = key == 1;
  return e;
}

Result<Encoded> H264::EncodeBGRA(ByteView, int, int) { return Fail("not supported"); }

void H264::ForceKeyFrame() {
  std::lock_guard lock(mu);
  if (enc != nullptr) rm_force_key(enc);
}

void H264::SetBitrate(int bps) {
  std::lock_guard lock(mu);
  if (enc != nullptr) rm_set_bitrate(enc, bps);
}

void H264::SetFPS(float fps) {
  std::lock_guard lock(mu);
  if (enc != nullptr) rm_set_fps(enc, fps);
}

H264::Rates H264::CurrentRates() {
  std::lock_guard lock(mu);
  Rates r;
  if (enc == nullptr) return r;
  SBitrateInfo target{SPATIAL_LAYER_ALL, 0};
  if (enc->GetOption(ENCODER_OPTION_BITRATE, &target) == 0) r.bitrate = target.iBitrate;
  SBitrateInfo max{SPATIAL_LAYER_ALL, 0};
  if (enc->GetOption(ENCODER_OPTION_MAX_BITRATE, &max) == 0) r.max_bitrate = max.iBitrate;
  float fps = 0;
  if (enc->GetOption(ENCODER_OPTION_FRAME_RATE, &fps) == 0) r.fps = fps;
  return r;
}

}  // namespace orv::encoder
