#include "internal/control/api.h"

#include <array>
#include <climits>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"

namespace orv::control {

namespace {

constexpr std::array<Route, 20> kRoutes{{
    {RouteId::Status, "GET", "/status", false},
    {RouteId::Events, "GET", "/events", false},
    {RouteId::Rotate, "POST", "/passcode/rotate", false},
    {RouteId::Fixed, "POST", "/passcode/fixed", true},
    {RouteId::Mode, "POST", "/passcode/mode", true},
    {RouteId::Quality, "POST", "/quality", true},
    {RouteId::Audio, "POST", "/audio", true},
    {RouteId::Sharing, "POST", "/sharing", true},
    {RouteId::Name, "POST", "/name", true},
    {RouteId::Disconnect, "POST", "/disconnect", true},
    {RouteId::Perm, "POST", "/perm", true},
    {RouteId::AsksList, "GET", "/asks", false},
    {RouteId::AsksAnswer, "POST", "/asks/answer", true},
    {RouteId::Panel, "POST", "/panel", false},
    {RouteId::NoticeBar, "POST", "/notice-bar", true},
    {RouteId::AllowAsk, "POST", "/allow-ask", true},
    {RouteId::ControllerAdd, "POST", "/controller/add", true},
    {RouteId::ControllerRemove, "POST", "/controller/remove", true},
    {RouteId::EulaAccept, "POST", "/eula/accept", false},
    {RouteId::Quit, "POST", "/quit", false},
}};

bool EqualsFold(std::string_view a, std::string_view b) { return KeyEqualsFold(a, b); }

// The length of the white-space character (as Unicode counts it) that starts
// `s`, or 0.
size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (c == 0xC2 && s.size() >= 2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    uint32_t cp = ((c & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    if ((c & 0xF0) == 0xE0 && (at(1) & 0xC0) == 0x80 && (at(2) & 0xC0) == 0x80 &&
        (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

size_t SpaceAtBack(std::string_view s) {
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}}) {
    if (s.size() >= n && SpaceAtFront(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string Trim(std::string_view s) {
  while (size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return std::string(s);
}

Reply Ok() {
  OrderedJson j;
  j["ok"] = true;
  return JsonReply(j);
}

Reply Unsupported() { return TextReply(501, "unsupported"); }

enum class Kind { Text, Int, Number, Bool };

Outcome ReadField(const Json& obj, std::string_view key, Kind kind, Body& b) {
  const Json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  auto wrong = [&](std::string_view want) {
    return Failf("json: cannot decode {} \"{}\" into {}", v->type_name(), key, want);
  };
  switch (kind) {
    case Kind::Text: {
      if (!v->is_string()) return wrong("a text");
      std::string s = v->get<std::string>();
      if (key == "passcode") b.passcode = std::move(s);
      else if (key == "mode") b.mode = std::move(s);
      else if (key == "source") b.source = std::move(s);
      else if (key == "name") b.name = std::move(s);
      else if (key == "sid") b.sid = std::move(s);
      else if (key == "label") b.label = std::move(s);
      else if (key == "pub") b.pub = std::move(s);
      return {};
    }
    case Kind::Int: {
      int64_t n = 0;
      if (v->is_number_unsigned()) {  // before is_number_integer, which also holds for it
        auto u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return wrong("an integer");
        n = static_cast<int64_t>(u);
      } else if (v->is_number_integer()) {
        n = v->get<int64_t>();
      } else {
        return wrong("an integer");
      }
      (key == "fps" ? b.fps : b.kbps) = n;
      return {};
    }
    case Kind::Number:
      if (!v->is_number()) return wrong("a number");
      b.scale = v->get<double>();
      return {};
    case Kind::Bool: {
      if (!v->is_boolean()) return wrong("a boolean");
      bool on = v->get<bool>();
      if (key == "on") b.on = on;
      else if (key == "input") b.input = on;
      else if (key == "clip") b.clip = on;
      else if (key == "files") b.files = on;
      else if (key == "ok") b.ok = on;
      return {};
    }
  }
  return {};
}

}  // namespace

Reply JsonReply(const OrderedJson& j) { return Reply{200, DumpCompact(j), true}; }
Reply TextReply(int status, std::string text) { return Reply{status, std::move(text), false}; }

std::expected<const Route*, Reply> FindRoute(std::string_view method, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  bool known_path = false;
  for (const Route& r : kRoutes) {
    if (r.path != path) continue;
    if (r.method == method) return &r;
    known_path = true;
  }
  if (known_path) return std::unexpected(TextReply(405, "method not allowed"));
  return std::unexpected(TextReply(404, "404 page not found"));
}

bool HostAllowed(std::string_view host, int port) {
  std::string suffix = ":" + std::to_string(port);
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
  std::string_view name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || EqualsFold(name, "localhost");
}

std::optional<Reply> CheckOrigin(std::optional<std::string_view> host, bool has_origin, int port) {
  if (!host || !HostAllowed(*host, port)) return TextReply(403, std::string(kForbiddenHost));
  if (has_origin) return TextReply(403, std::string(kCrossOrigin));
  return std::nullopt;
}

bool TokenMatches(std::optional<std::string_view> authorization, std::string_view token) {
  if (!authorization || token.empty()) return false;
  std::string_view given = *authorization;
  if (given.starts_with("Bearer ")) given.remove_prefix(7);
  // Digests of equal length, so the comparison time says nothing of the token.
  Bytes a = crypto::Sha256(AsBytes(given));
  Bytes b = crypto::Sha256(AsBytes(token));
  return crypto::ConstantTimeEqual(a, b);
}

Result<Body> DecodeBody(std::string_view text) {
  if (text.size() > kMaxBody) return Fail("http: request body too large");
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return Fail("EOF");
  auto parsed = ParseJson(text, JsonLimits{kMaxJsonDepth, kMaxBody});
  if (!parsed) return Fail(parsed.error());
  Body b;
  if (parsed->is_null()) return b;
  if (!parsed->is_object()) return Failf("json: cannot decode {} into the request", parsed->type_name());
  static constexpr std::pair<std::string_view, Kind> kFields[] = {
      {"passcode", Kind::Text}, {"mode", Kind::Text},   {"fps", Kind::Int},    {"scale", Kind::Number},
      {"kbps", Kind::Int},      {"on", Kind::Bool},     {"source", Kind::Text}, {"name", Kind::Text},
      {"sid", Kind::Text},      {"input", Kind::Bool},  {"clip", Kind::Bool},  {"files", Kind::Bool},
      {"ok", Kind::Bool},       {"label", Kind::Text},  {"pub", Kind::Text},
  };
  for (const auto& [key, kind] : kFields) {
    if (auto st = ReadField(*parsed, key, kind, b); !st) return Fail(st.error());
  }
  return b;
}

OrderedJson ToJson(const Ask& a) {
  OrderedJson j;
  j["sid"] = a.Sid;
  j["name"] = a.Name;
  j["ip"] = a.IP;
  j["at"] = a.At;
  return j;
}

OrderedJson ToJson(const Status& s) {
  OrderedJson j;
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["platform"] = s.Platform;
  j["version"] = s.Version;
  j["server"] = s.Server;
  j["connected"] = s.Connected;
  j["sharing"] = s.Sharing;
  j["auto_passcode"] = s.AutoPasscode;
  j["passcode_mode"] = s.PasscodeMode;
  j["has_fixed"] = s.HasFixed;
  j["fps"] = s.FPS;
  j["scale"] = s.Scale;
  j["kbps"] = s.Kbps;
  j["video"] = s.Video;
  j["encoder"] = s.Encoder;
  j["audio_on"] = s.AudioOn;
  j["audio_source"] = s.AudioSource;
  OrderedJson monitors = OrderedJson::array();
  for (const Monitor& m : s.Monitors) {
    OrderedJson mj;
    mj["id"] = m.ID;
    mj["name"] = m.Name;
    mj["w"] = m.W;
    mj["h"] = m.H;
    mj["primary"] = m.Primary;
    monitors.push_back(std::move(mj));
  }
  j["monitors"] = std::move(monitors);
  OrderedJson sessions = OrderedJson::array();
  for (const Session& x : s.Sessions) {
    OrderedJson sj;
    sj["sid"] = x.Sid;
    sj["viewer"] = x.Viewer;
    sj["name"] = x.Name;
    sj["since"] = x.Since;
    sj["authed"] = x.Authed;
    sj["relay"] = x.Relay;
    sj["input"] = x.Input;
    sj["clip"] = x.Clip;
    sj["files"] = x.Files;
    if (!x.Info.Empty()) {
      OrderedJson info = OrderedJson::object();
      SetIfNotEmpty(info, "app", x.Info.App);
      SetIfNotEmpty(info, "os", x.Info.OS);
      SetIfNotEmpty(info, "browser", x.Info.Browser);
      SetIfNotEmpty(info, "screen", x.Info.Screen);
      SetIfNotEmpty(info, "ver", x.Info.Ver);
      sj["info"] = std::move(info);
    }
    SetIfNotEmpty(sj, "icon", x.Icon);
    SetIfNotEmpty(sj, "ip", x.IP);
    sessions.push_back(std::move(sj));
  }
  j["sessions"] = std::move(sessions);
  j["notice_bar"] = s.NoticeBar;
  j["allow_ask"] = s.AllowAsk;
  OrderedJson controllers = OrderedJson::array();
  for (const ControllerKey& k : s.Controllers) {
    OrderedJson kj;
    kj["label"] = k.Label;
    kj["pub"] = k.Pub;
    kj["added"] = k.Added;
    controllers.push_back(std::move(kj));
  }
  j["controllers"] = std::move(controllers);
  if (s.EulaRequired) {
    OrderedJson ej;
    ej["version"] = s.EulaRequired->Version;
    ej["hash"] = s.EulaRequired->Hash;
    ej["body"] = s.EulaRequired->Body;
    j["eula_required"] = std::move(ej);
  }
  if (!s.Asks.empty()) {
    OrderedJson asks = OrderedJson::array();
    for (const Ask& a : s.Asks) asks.push_back(ToJson(a));
    j["asks"] = std::move(asks);
  }
  return j;
}

Reply Handle(const Hooks& hooks, const Route& route, std::string_view text, const std::function<void()>& notify,
             std::function<void()>* after_reply) {
  Body b;
  std::optional<Error> decode_error;
  if (route.has_body) {
    if (auto d = DecodeBody(text)) b = std::move(*d);
    else decode_error = d.error();
  }
  auto bad_body = [&] { return TextReply(400, decode_error->text()); };
  auto changed = [&] {
    if (notify) notify();
    return Ok();
  };
  // A hook's failure, answered with the hook's own message.
  auto failed = [](int status, const Outcome& r) { return TextReply(status, r.error().text()); };

  switch (route.id) {
    case RouteId::Status:
      return JsonReply(ToJson(hooks.Status()));
    case RouteId::Events:
      return TextReply(500, "streaming unsupported");
    case RouteId::Rotate: {
      if (!hooks.RotatePasscode) return Unsupported();
      std::string p = hooks.RotatePasscode();
      if (notify) notify();
      OrderedJson j;
      j["auto_passcode"] = p;
      return JsonReply(j);
    }
    case RouteId::Fixed: {
      if (decode_error) return bad_body();
      if (!b.passcode.empty() && b.passcode.size() < 6) return TextReply(400, "固定パスコードは 6 文字以上にしてください");
      if (!hooks.SetFixed) return Unsupported();
      if (auto r = hooks.SetFixed(b.passcode); !r) return failed(500, r);
      return changed();
    }
    case RouteId::Mode: {
      if (decode_error) return bad_body();
      if (b.mode != "auto" && b.mode != "fixed" && b.mode != "both") return TextReply(400, "mode は auto / fixed / both");
      if (!hooks.SetPasscodeMode) return Unsupported();
      if (auto r = hooks.SetPasscodeMode(b.mode); !r) return failed(500, r);
      return changed();
    }
    case RouteId::Quality: {
      if (decode_error) return bad_body();
      if (!hooks.SetQuality) return Unsupported();
      if (auto r = hooks.SetQuality(b.fps, b.scale, b.kbps); !r) return failed(400, r);
      return changed();
    }
    case RouteId::Audio: {
      if (decode_error) return bad_body();
      if (!hooks.SetAudio) return Unsupported();
      if (auto r = hooks.SetAudio(b.on, b.source); !r) return failed(400, r);
      return changed();
    }
    case RouteId::Sharing: {
      if (decode_error) return bad_body();
      if (!hooks.SetSharing) return Unsupported();
      if (auto r = hooks.SetSharing(b.on); !r) return failed(500, r);
      return changed();
    }
    case RouteId::Name: {
      std::string name = decode_error ? std::string() : Trim(b.name);
      if (name.empty()) return TextReply(400, "name が空です");
      if (!hooks.SetName) return Unsupported();
      if (auto r = hooks.SetName(name); !r) return failed(500, r);
      return changed();
    }
    case RouteId::Disconnect: {
      if (decode_error) return bad_body();
      if (!hooks.Disconnect) return Unsupported();
      if (auto r = hooks.Disconnect(b.sid); !r) return failed(404, r);
      return changed();
    }
    case RouteId::Perm: {
      if (decode_error) return bad_body();
      if (!hooks.SetPerm) return Unsupported();
      if (auto r = hooks.SetPerm(b.sid, b.input, b.clip, b.files); !r) return failed(404, r);
      return changed();
    }
    case RouteId::AsksList: {
      OrderedJson asks = OrderedJson::array();
      if (hooks.PendingAsks) {
        for (const Ask& a : hooks.PendingAsks()) asks.push_back(ToJson(a));
      }
      OrderedJson j;
      j["asks"] = std::move(asks);
      return JsonReply(j);
    }
    case RouteId::AsksAnswer: {
      if (decode_error) return bad_body();
      if (!hooks.AnswerAsk) return Unsupported();
      if (!hooks.AnswerAsk(b.sid, b.ok)) return TextReply(404, "そのセッションは返事を待っていません");
      return Ok();
    }
    case RouteId::Panel:
      if (!hooks.ShowPanel) return Unsupported();
      hooks.ShowPanel();
      return Ok();
    case RouteId::NoticeBar: {
      if (decode_error) return bad_body();
      if (!hooks.SetNoticeBar) return Unsupported();
      if (auto r = hooks.SetNoticeBar(b.on); !r) return failed(500, r);
      return changed();
    }
    case RouteId::AllowAsk: {
      if (decode_error) return bad_body();
      if (!hooks.SetAllowAsk) return Unsupported();
      if (auto r = hooks.SetAllowAsk(b.on); !r) return failed(500, r);
      return changed();
    }
    case RouteId::ControllerAdd: {
      if (decode_error) return bad_body();
      if (!hooks.AddController) return Unsupported();
      if (auto r = hooks.AddController(Trim(b.label), Trim(b.pub)); !r) return failed(400, r);
      return changed();
    }
    case RouteId::ControllerRemove: {
      if (decode_error) return bad_body();
      if (!hooks.RemoveController) return Unsupported();
      if (auto r = hooks.RemoveController(Trim(b.pub)); !r) return failed(404, r);
      return changed();
    }
    case RouteId::EulaAccept: {
      if (!hooks.AcceptEula) return Unsupported();
      if (auto r = hooks.AcceptEula(); !r) return failed(400, r);
      return changed();
    }
    case RouteId::Quit:
      if (hooks.Quit && after_reply) *after_reply = hooks.Quit;
      return Ok();
  }
  return TextReply(500, "internal error");
}

}  // namespace orv::control
