// Requests to the local control API: the body decoder, the router, the Host
// and token checks, and every handler on a decoded body (with hooks that
// accept everything, so each handler runs to its reply).
#include <cstdint>
#include <string_view>

#include "internal/control/api.h"

namespace {

constexpr std::pair<std::string_view, std::string_view> kRoutes[] = {
    {"GET", "/status"},           {"POST", "/passcode/rotate"}, {"POST", "/passcode/fixed"},
    {"POST", "/passcode/mode"},   {"POST", "/quality"},         {"POST", "/audio"},
    {"POST", "/sharing"},         {"POST", "/name"},            {"POST", "/disconnect"},
    {"POST", "/perm"},            {"GET", "/asks"},             {"POST", "/asks/answer"},
    {"POST", "/panel"},           {"POST", "/notice-bar"},      {"POST", "/allow-ask"},
    {"POST", "/controller/add"},  {"POST", "/controller/remove"}, {"POST", "/eula/accept"},
    {"POST", "/quit"},
};

orv::control::Hooks AcceptingHooks() {
  using orv::control::Outcome;
  orv::control::Hooks h;
  h.Status = [] { return orv::control::Status{}; };
  h.RotatePasscode = [] { return std::string("000000"); };
  h.SetFixed = [](const std::string&) { return Outcome{}; };
  h.SetPasscodeMode = [](const std::string&) { return Outcome{}; };
  h.SetQuality = [](int64_t, double, int64_t) { return Outcome{}; };
  h.SetAudio = [](bool, const std::string&) { return Outcome{}; };
  h.SetSharing = [](bool) { return Outcome{}; };
  h.SetName = [](const std::string&) { return Outcome{}; };
  h.Disconnect = [](const std::string&) { return Outcome{}; };
  h.SetPerm = [](const std::string&, bool, bool, bool) { return Outcome{}; };
  h.ShowPanel = [] {};
  h.SetNoticeBar = [](bool) { return Outcome{}; };
  h.SetAllowAsk = [](bool) { return Outcome{}; };
  h.AddController = [](const std::string&, const std::string&) { return Outcome{}; };
  h.RemoveController = [](const std::string&) { return Outcome{}; };
  h.AcceptEula = [] { return Outcome{}; };
  h.PendingAsks = [] { return std::vector<orv::control::Ask>{}; };
  h.AnswerAsk = [](const std::string&, bool) { return true; };
  h.Quit = [] {};
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const orv::control::Hooks hooks = AcceptingHooks();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orv::control::HostAllowed(text, 4711);
  (void)orv::control::TokenMatches(text, "token");
  (void)orv::control::FindRoute("GET", text);
  if (size == 0) return 0;
  const auto& [method, path] = kRoutes[data[0] % std::size(kRoutes)];
  auto route = orv::control::FindRoute(method, path);
  if (!route) __builtin_trap();
  std::function<void()> after;
  orv::control::Reply r = orv::control::Handle(hooks, **route, text.substr(1), [] {}, &after);
  if (r.status == 0) __builtin_trap();
  return 0;
}
