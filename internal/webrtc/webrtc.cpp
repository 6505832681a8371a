// Transport-independent parts of the WebRTC layer: names, candidate records
// and ICE server URLs.
#include "internal/webrtc/webrtc.h"

#include <cctype>
#include <charconv>

#include "internal/webrtc/ice_url.h"

namespace orv::webrtc {

std::string_view StateName(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "unknown";
}

std::string_view CandidateTypeName(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
    case CandidateType::Unknown: break;
  }
  return "unknown";
}

Json ToJson(const ICECandidateInit& c) {
  Json j = Json::object();
  j["candidate"] = c.Candidate;
  if (c.SDPMid) j["sdpMid"] = *c.SDPMid;
  if (c.SDPMLineIndex) j["sdpMLineIndex"] = *c.SDPMLineIndex;
  if (c.UsernameFragment) j["usernameFragment"] = *c.UsernameFragment;
  return j;
}

Result<ICECandidateInit> ParseICECandidateInit(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error().wrap("ice candidate"));
  if (!j->is_object()) return Fail("ice candidate: not an object");
  ICECandidateInit c;
  const Json& o = *j;
  auto it = o.find("candidate");
  if (it == o.end() || !it->is_string()) return Fail("ice candidate: no candidate");
  c.Candidate = it->get<std::string>();
  if (auto m = o.find("sdpMid"); m != o.end() && m->is_string()) c.SDPMid = m->get<std::string>();
  if (auto m = o.find("sdpMLineIndex"); m != o.end() && m->is_number_integer()) {
    long long v = m->get<long long>();
    if (v < 0 || v > 65535) return Fail("ice candidate: sdpMLineIndex out of range");
    c.SDPMLineIndex = static_cast<uint16_t>(v);
  }
  if (auto u = o.find("usernameFragment"); u != o.end() && u->is_string())
    c.UsernameFragment = u->get<std::string>();
  return c;
}

namespace {

bool ValidHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char ch : h) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '.' || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

bool ValidIPv6(std::string_view h) {
  if (h.empty() || h.size() > 45) return false;
  for (char ch : h) {
    bool ok = (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') || (ch >= '0' && ch <= '9') ||
              ch == ':' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<ICEURL> ParseICEURL(std::string_view url) {
  ICEURL u;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return Failf("ice server \"{}\": no scheme", url);
  u.scheme = std::string(url.substr(0, colon));
  for (auto& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (u.scheme != "stun" && u.scheme != "stuns" && u.scheme != "turn" && u.scheme != "turns")
    return Failf("ice server \"{}\": unknown scheme", url);
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view host = rest, port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Failf("ice server \"{}\": bad address", url);
    host = rest.substr(1, close - 1);
    if (!ValidIPv6(host)) return Failf("ice server \"{}\": bad address", url);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Failf("ice server \"{}\": bad address", url);
      port = after.substr(1);
    }
    u.host = "[" + std::string(host) + "]";
  } else {
    if (auto c = rest.rfind(':'); c != std::string_view::npos) {
      host = rest.substr(0, c);
      port = rest.substr(c + 1);
    }
    if (!ValidHostName(host)) return Failf("ice server \"{}\": bad host", url);
    u.host = std::string(host);
  }
  bool secure = u.scheme == "stuns" || u.scheme == "turns";
  u.port = secure ? 5349 : 3478;
  if (!port.empty()) {
    int p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || ptr != port.data() + port.size() || p < 1 || p > 65535)
      return Failf("ice server \"{}\": bad port", url);
    u.port = p;
  }
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (kv.starts_with("transport=")) {
      std::string_view t = kv.substr(10);
      if (t != "udp" && t != "tcp") return Failf("ice server \"{}\": bad transport", url);
      u.transport = std::string(t);
    }
  }
  return u;
}

std::string PercentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    bool unreserved = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                      ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (unreserved) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string StunURI(const ICEURL& u) { return fmt::format("stun://{}:{}", u.host, u.port); }

std::string TurnURI(const ICEURL& u, std::string_view user, std::string_view pass) {
  std::string s = fmt::format("{}://{}:{}@{}:{}", u.scheme == "turns" ? "turns" : "turn", PercentEncode(user),
                              PercentEncode(pass), u.host, u.port);
  if (!u.transport.empty()) s += "?transport=" + u.transport;
  return s;
}

}  // namespace orv::webrtc
