#include "internal/webrtc/offer_sdp.h"

#include <climits>
#include <unordered_map>

namespace orv::webrtc {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

// A leading decimal integer as "%d" reads it (white space, sign, digits);
// `rest` is what follows it. False without digits or outside int.
bool LeadingInt(std::string_view s, int& out, std::string_view& rest) {
  s = TrimLeft(s);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  size_t i = 0;
  long long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
    ++i;
  }
  if (i == 0) return false;
  if (neg) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  out = static_cast<int>(v);
  rest = s.substr(i);
  return true;
}

// "<pt> <encoding>/<clock>[/<channels>]": the payload type and the encoding name.
bool SplitRtpmap(std::string_view value, int& pt, std::string_view& encoding) {
  std::string_view rest;
  if (!LeadingInt(value, pt, rest)) return false;
  rest = TrimLeft(rest);
  encoding = rest.substr(0, rest.find('/'));
  return !encoding.empty();
}

// 3 constrained baseline, 2 other baseline, 1 any other profile; 0 when the
// parameters do not allow packetization-mode 1.
int h264Rank(std::string_view fmtp) {
  std::string low(fmtp);
  for (char& c : low) c = lower(c);
  if (low.find("packetization-mode=1") == std::string::npos) return 0;
  auto p = low.find("profile-level-id=");
  if (p == std::string::npos) return 1;
  std::string_view pl = std::string_view(low).substr(p + 17, 4);
  if (pl == "42e0") return 3;
  if (pl.starts_with("42")) return 2;
  return 1;
}

struct Section {
  OfferMedia media;
  bool has_mid = false;
  std::vector<std::string_view> rtpmaps, fmtps;
};

}  // namespace

int PickH264(std::span<const std::string_view> rtpmaps, std::span<const std::string_view> fmtps) {
  // The last fmtp of each payload type, ranked once.
  std::unordered_map<int, std::string_view> last_fmtp;
  for (std::string_view f : fmtps) {
    int pt;
    std::string_view rest;
    if (LeadingInt(f, pt, rest)) last_fmtp[pt] = f;
  }
  std::unordered_map<int, int> rank_of;
  int best = -1, best_rank = 0;
  for (std::string_view r : rtpmaps) {
    int pt;
    std::string_view encoding;
    if (!SplitRtpmap(r, pt, encoding) || !EqualsFold(encoding, "h264")) continue;
    auto cached = rank_of.find(pt);
    if (cached == rank_of.end()) {
      auto f = last_fmtp.find(pt);
      cached = rank_of.emplace(pt, f == last_fmtp.end() ? 0 : h264Rank(f->second)).first;
    }
    if (cached->second > best_rank) {
      best_rank = cached->second;
      best = pt;
    }
  }
  return best;
}

int PickOpus(std::span<const std::string_view> rtpmaps) {
  for (std::string_view r : rtpmaps) {
    int pt;
    std::string_view encoding;
    if (SplitRtpmap(r, pt, encoding) && EqualsFold(encoding, "opus")) return pt;
  }
  return -1;
}

Result<std::vector<OfferMedia>> ParseOfferMedia(std::string_view sdp) {
  bool has_version = false;
  std::vector<Section> sections;
  size_t i = 0;
  while (i < sdp.size()) {
    while (i < sdp.size() && IsSpace(sdp[i])) ++i;
    if (i >= sdp.size()) break;
    size_t end = sdp.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(i, end - i);
    // What follows a CR on the same line is not read (as GStreamer's parser does).
    i = sdp.find('\n', end);
    i = i == std::string_view::npos ? sdp.size() : i + 1;
    if (line.size() < 2 || line[1] != '=') continue;
    std::string_view value = line.substr(2);
    switch (line[0]) {
      case 'v':
        has_version = true;
        break;
      case 'm': {
        Section s;
        std::string_view v = TrimLeft(value);
        s.media.kind = std::string(v.substr(0, v.find(' ')));
        sections.push_back(std::move(s));
        break;
      }
      case 'a': {
        if (sections.empty()) break;  // a session attribute
        Section& s = sections.back();
        size_t colon = value.find(':');
        std::string_view key = TrimLeft(value.substr(0, colon));
        std::string_view val = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
        if (key == "mid") {
          if (!s.has_mid) s.media.mid = std::string(val);
          s.has_mid = true;
        } else if (key == "rtpmap") {
          s.rtpmaps.push_back(val);
        } else if (key == "fmtp") {
          s.fmtps.push_back(val);
        }
        break;
      }
      default:
        break;
    }
  }
  std::vector<OfferMedia> out;
  out.reserve(sections.size());
  for (auto& s : sections) {
    if (s.media.kind == "video") s.media.h264_pt = PickH264(s.rtpmaps, s.fmtps);
    if (s.media.kind == "audio") s.media.opus_pt = PickOpus(s.rtpmaps);
    out.push_back(std::move(s.media));
  }
  if (!has_version || out.empty()) return Fail("webrtc: offer: no media sections");
  return out;
}

Result<std::string> CandidateLine(std::string_view c) {
  if (c.starts_with("a=")) c.remove_prefix(2);
  if (c.empty()) return std::string();  // end of candidates
  if (!c.starts_with("candidate:")) return Fail("webrtc: add ice candidate: not a candidate line");
  if (c.size() > kMaxCandidateLine || c.find_first_of("\r\n") != std::string_view::npos)
    return Fail("webrtc: add ice candidate: bad candidate");
  return std::string(c);
}

Result<unsigned> CandidateMLine(std::span<const OfferMedia> media, const ICECandidateInit& c) {
  if (c.SDPMLineIndex) {
    if (*c.SDPMLineIndex >= media.size()) return Fail("webrtc: add ice candidate: no such m-line");
    return unsigned(*c.SDPMLineIndex);
  }
  if (c.SDPMid) {
    for (size_t i = 0; i < media.size(); i++)
      if (media[i].mid == *c.SDPMid) return unsigned(i);
    return Fail("webrtc: add ice candidate: no such mid");
  }
  return 0u;
}

ICECandidateInit LocalCandidate(std::string candidate, unsigned mline, std::span<const OfferMedia> media,
                                std::string_view ufrag) {
  ICECandidateInit init;
  init.Candidate = std::move(candidate);
  init.SDPMLineIndex = static_cast<uint16_t>(mline);
  if (mline < media.size()) init.SDPMid = media[mline].mid;
  else if (!media.empty()) init.SDPMid = media[0].mid;
  if (!ufrag.empty()) init.UsernameFragment = std::string(ufrag);
  return init;
}

std::string IceUfrag(std::string_view sdp) {
  static constexpr std::string_view key = "a=ice-ufrag:";
  auto p = sdp.find(key);
  if (p == std::string_view::npos) return "";
  auto e = sdp.find_first_of("\r\n", p);
  return std::string(sdp.substr(p + key.size(), e == std::string_view::npos ? std::string_view::npos : e - p - key.size()));
}

bool IsH264KeyFrame(ByteView d) {
  for (size_t i = 0; i + 3 < d.size(); i++) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      int type = d[i + 3] & 0x1f;
      if (type == 5 || type == 7) return true;
      i += 2;
    }
  }
  return false;
}

}  // namespace orv::webrtc
