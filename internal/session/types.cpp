#include "internal/session/types.h"

#include <cmath>
#include <limits>

#include "internal/session/limits.h"

namespace orv::session {

OrderedJson ToJson(const Quality& q) {
  OrderedJson j;
  j["fps"] = q.FPS;
  j["scale"] = q.Scale;
  j["q"] = q.Q;
  j["kbps"] = q.Kbps;
  return j;
}

OrderedJson ToJson(const Perm& p) {
  OrderedJson j;
  j["input"] = p.Input;
  j["clip"] = p.Clip;
  j["files"] = p.Files;
  return j;
}

uint32_t PermBits(const Perm& p) {
  return (p.Input ? 0 : kPermInput) | (p.Clip ? 0 : kPermClip) | (p.Files ? 0 : kPermFiles);
}

Perm PermFromBits(uint32_t bits) {
  return Perm{(bits & kPermInput) == 0, (bits & kPermClip) == 0, (bits & kPermFiles) == 0};
}

OrderedJson ToJson(const Peer& p) {
  OrderedJson j;
  j["name"] = p.Name;
  j["id"] = p.ID;
  j["since"] = p.Since;
  if (p.Self) j["self"] = true;
  j["input"] = p.Input;
  return j;
}

OrderedJson ToJson(const std::vector<Peer>& peers) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& p : peers) arr.push_back(ToJson(p));
  return arr;
}

OrderedJson ToJson(const ViewerInfo& v) {
  OrderedJson j = OrderedJson::object();
  SetIfNotEmpty(j, "app", v.App);
  SetIfNotEmpty(j, "os", v.OS);
  SetIfNotEmpty(j, "browser", v.Browser);
  SetIfNotEmpty(j, "screen", v.Screen);
  SetIfNotEmpty(j, "ver", v.Ver);
  return j;
}

namespace {

// Typed field readers that follow the decoding rules of the control protocol:
// null leaves the zero value, a wrong type fails the whole message.
Status ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Failf("{}: want string", key);
  out = v->get<std::string>();
  return {};
}

Status ReadInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Failf("{}: out of range", key);
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v->is_number_float()) {
    // A whole number written with an exponent ("1e3") is still an integer.
    double d = v->get<double>();
    if (std::trunc(d) != d || std::fabs(d) > 9.2e18) return Failf("{}: want integer", key);
    out = static_cast<int64_t>(d);
    return {};
  }
  return Failf("{}: want integer", key);
}

Status ReadFloat(const Json& obj, std::string_view key, double& out) {
  const Json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return Failf("{}: want number", key);
  out = v->get<double>();
  return {};
}

Status ReadBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return Failf("{}: want boolean", key);
  out = v->get<bool>();
  return {};
}

Status ReadOptBool(const Json& obj, std::string_view key, std::optional<bool>& out) {
  const Json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return Failf("{}: want boolean", key);
  out = v->get<bool>();
  return {};
}

Status ReadViewerInfo(const Json& obj, std::string_view key, std::optional<ViewerInfo>& out) {
  const Json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return Failf("{}: want object", key);
  ViewerInfo info;
  for (auto [k, dst] : {std::pair<const char*, std::string*>{"app", &info.App},
                        {"os", &info.OS},
                        {"browser", &info.Browser},
                        {"screen", &info.Screen},
                        {"ver", &info.Ver}}) {
    if (auto st = ReadString(*v, k, *dst); !st) return st;
  }
  out = std::move(info);
  return {};
}

}  // namespace

Result<CtrlMsg> DecodeCtrlMsg(std::string_view text) {
  auto parsed = ParseJson(text, JsonLimits{kMaxJsonDepth, kMaxCtrlMessage});
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Fail("control message is not an object");
  CtrlMsg m;
  Status st;
  auto run = [&](Status s) {
    if (st && !s) st = s;
  };
  run(ReadString(j, "t", m.T));
  run(ReadString(j, "a", m.A));
  run(ReadString(j, "f", m.F));
  run(ReadString(j, "mode", m.Mode));
  run(ReadInt(j, "id", m.ID));
  run(ReadInt(j, "fps", m.FPS));
  run(ReadFloat(j, "scale", m.Scale));
  run(ReadInt(j, "q", m.Q));
  run(ReadInt(j, "kbps", m.Kbps));
  run(ReadOptBool(j, "on", m.On));
  run(ReadString(j, "source", m.Source));
  run(ReadInt(j, "channels", m.Channels));
  run(ReadInt(j, "frame_ms", m.FrameMs));
  run(ReadInt(j, "bitrate", m.Bitrate));
  run(ReadString(j, "text", m.Text));
  run(ReadString(j, "vname", m.VName));
  run(ReadViewerInfo(j, "vinfo", m.VInfo));
  run(ReadString(j, "vicon", m.VIcon));
  run(ReadInt(j, "x", m.X));
  run(ReadInt(j, "y", m.Y));
  run(ReadInt(j, "w", m.W));
  run(ReadInt(j, "h", m.H));
  run(ReadString(j, "key", m.Key));
  run(ReadString(j, "sig", m.Sig));
  run(ReadString(j, "pub", m.Pub));
  run(ReadBool(j, "h264", m.H264));
  run(ReadBool(j, "all", m.All));
  run(ReadBool(j, "cdp", m.CDP));
  run(ReadInt(j, "max", m.Max));
  if (!st) return Fail(st.error().wrap("control message"));
  return m;
}

}  // namespace orv::session
