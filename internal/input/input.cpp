#include "internal/input/input.h"

#include <cmath>
#include <limits>

namespace orv::input {
namespace {

// Each reader leaves `out` untouched for an absent or null key and fails on a
// value of another type.
Status ReadString(const Json& j, std::string_view key, std::string& out) {
  const Json* v = FindKeyFold(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Failf("input: \"{}\" is not a string", key);
  out = v->get<std::string>();
  return {};
}

Status ReadNumber(const Json& j, std::string_view key, double& out) {
  const Json* v = FindKeyFold(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return Failf("input: \"{}\" is not a number", key);
  out = v->get<double>();
  return {};
}

Status ReadInt(const Json& j, std::string_view key, int& out) {
  const Json* v = FindKeyFold(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_unsigned()) {
    auto n = v->get<unsigned long long>();
    if (n > static_cast<unsigned long long>(std::numeric_limits<int>::max()))
      return Failf("input: \"{}\" is out of range", key);
    out = static_cast<int>(n);
    return {};
  }
  if (v->is_number_integer()) {
    auto n = v->get<long long>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
      return Failf("input: \"{}\" is out of range", key);
    out = static_cast<int>(n);
    return {};
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d != std::trunc(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
      return Failf("input: \"{}\" is not an integer", key);
    out = static_cast<int>(d);
    return {};
  }
  return Failf("input: \"{}\" is not a number", key);
}

}  // namespace

Result<Event> EventFromJson(const Json& j) {
  if (!j.is_object()) return Fail("input: event is not an object");
  Event e;
  for (auto st : {ReadString(j, "t", e.T), ReadNumber(j, "x", e.X), ReadNumber(j, "y", e.Y), ReadInt(j, "b", e.B),
                  ReadNumber(j, "dx", e.DX), ReadNumber(j, "dy", e.DY), ReadString(j, "code", e.Code),
                  ReadString(j, "s", e.S)}) {
    if (!st) return std::unexpected(st.error());
  }
  return e;
}

Result<Event> ParseEvent(std::string_view json) {
  auto j = ParseJson(json);
  if (!j) return std::unexpected(j.error().wrap("input"));
  return EventFromJson(*j);
}

Json ToJson(const Event& e) {
  Json j = Json::object();
  j["t"] = e.T;
  if (e.X != 0) j["x"] = e.X;
  if (e.Y != 0) j["y"] = e.Y;
  if (e.B != 0) j["b"] = e.B;
  if (e.DX != 0) j["dx"] = e.DX;
  if (e.DY != 0) j["dy"] = e.DY;
  if (!e.Code.empty()) j["code"] = e.Code;
  if (!e.S.empty()) j["s"] = e.S;
  return j;
}

void Handle(Injector& inj, const Event& e) { Handle(inj, e, 0); }

void Handle(Injector& inj, const Event& e, Owner owner) {
  const std::string& t = e.T;
  auto button = [&](bool down) {
    if (owner == 0) {
      inj.MouseButton(e.B, down, e.X, e.Y);
    } else {
      inj.MouseButtonFor(owner, e.B, down, e.X, e.Y);
    }
  };
  auto key = [&](bool down) {
    if (owner == 0) {
      inj.Key(e.Code, down);
    } else {
      inj.KeyFor(owner, e.Code, down);
    }
  };
  if (t == "mm") {
    inj.MouseMove(e.X, e.Y);
  } else if (t == "md") {
    button(true);
  } else if (t == "mu") {
    button(false);
  } else if (t == "wh") {
    inj.Wheel(e.DX, e.DY, e.X, e.Y);
  } else if (t == "kd") {
    key(true);
  } else if (t == "ku") {
    key(false);
  } else if (t == "text") {
    inj.Text(e.S);
  } else if (t == "cad") {
    (void)inj.CtrlAltDel();
  }
}

}  // namespace orv::input
