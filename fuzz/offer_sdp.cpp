// The offer helpers and the fingerprint reader on arbitrary SDP text.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/session/auth.h"
#include "internal/webrtc/offer_sdp.h"

namespace {

// The reading the line scan replaced, kept here only as the oracle for short
// inputs (it recurses per character, so it is never fed long lines).
std::string fingerprintByRegex(std::string_view sdp) {
  static const std::regex re(R"((?:^|\n)a=fingerprint:sha-256 ([0-9A-Fa-f:]+))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(sdp.begin(), sdp.end(), m, re)) return {};
  std::string out;
  for (char c : std::string_view(&*m[1].first, static_cast<size_t>(m[1].length()))) {
    if (c == ':') continue;
    out.push_back(static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c));
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string fp = orv::session::fingerprint(text);
  if (size <= 512 && fp != fingerprintByRegex(text)) abort();

  if (auto media = orv::webrtc::ParseOfferMedia(text)) {
    if (media->empty()) abort();
    for (const auto& m : *media) {
      if (m.h264_pt >= 0 && m.kind != "video") abort();
      if (m.opus_pt >= 0 && m.kind != "audio") abort();
    }
  }

  // The same text as attribute values: the first half's lines as rtpmaps,
  // the second's as fmtps, and every line as a candidate.
  auto lines = Lines(text);
  std::vector<std::string_view> rtpmaps(lines.begin(), lines.begin() + lines.size() / 2);
  std::vector<std::string_view> fmtps(lines.begin() + lines.size() / 2, lines.end());
  int pt = orv::webrtc::PickH264(rtpmaps, fmtps);
  if (pt != -1 && rtpmaps.empty()) abort();
  (void)orv::webrtc::PickOpus(rtpmaps);
  for (auto line : lines) {
    auto c = orv::webrtc::CandidateLine(line);
    if (c && c->size() > orv::webrtc::kMaxCandidateLine) abort();
    if (c && !c->empty() && !c->starts_with("candidate:")) abort();
  }
  (void)orv::webrtc::IceUfrag(text);
  (void)orv::webrtc::IsH264KeyFrame(orv::ByteView(data, size));
  return 0;
}
