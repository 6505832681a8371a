#include "cmd/orv-remote-host/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include "internal/config/config.h"

namespace orv::agent {
namespace {

enum class Kind { Bool, Text, Int, Float };

struct OptionDef {
  const char* name;
  Kind kind;
  const char* help;
  std::function<void(Options&, const std::string&, bool, int, double)> set;
};

template <typename T>
std::function<void(Options&, const std::string&, bool, int, double)> into(T Options::*field) {
  return [field](Options& o, const std::string& s, bool b, int i, double d) {
    if constexpr (std::is_same_v<T, bool>) o.*field = b;
    else if constexpr (std::is_same_v<T, int>) o.*field = i;
    else if constexpr (std::is_same_v<T, double>) o.*field = d;
    else o.*field = s;
  };
}

// In the order of the usage listing.
const std::vector<OptionDef>& OptionDefs() {
  static const std::vector<OptionDef> list = {
      {"accept-eula", Kind::Bool, "サーバーの現在の利用許諾に同意した記録を残して終了(インストーラー用)",
       into(&Options::accept_eula)},
      {"audio", Kind::Text, "audio: on | off (saved)", into(&Options::audio)},
      {"audio-source", Kind::Text, "audio source: system | mic (saved)", into(&Options::audio_source)},
      {"data", Kind::Text, "data directory", into(&Options::data)},
      {"encoder", Kind::Text, "H.264 encoder: auto | hw (Media Foundation) | sw (openh264)",
       into(&Options::encoder)},
      {"fps", Kind::Int, "default fps (saved)", into(&Options::fps)},
      {"install-service", Kind::Bool, "install as auto-start Windows service (login screen/UAC), admin required",
       into(&Options::install_service)},
      {"kbps", Kind::Int, "default H.264 bitrate kbps (saved)", into(&Options::kbps)},
      {"name", Kind::Text, "device display name (saved)", into(&Options::name)},
      {"no-update", Kind::Bool, "disable automatic updates", into(&Options::no_update)},
      {"passcode-mode", Kind::Text, "auto | fixed | both (saved)", into(&Options::passcode_mode)},
      {"quality", Kind::Int, "default jpeg quality 10-100 (saved)", into(&Options::quality)},
      {"reset-identity", Kind::Bool, "discard key/ID and re-enroll", into(&Options::reset_identity)},
      {"scale", Kind::Float, "default scale 0.25-1 (saved)", into(&Options::scale)},
      {"server", Kind::Text, "control server URL, e.g. https://remote.example.com", into(&Options::server)},
      {"service", Kind::Bool, "(internal) run as Windows service", into(&Options::service)},
      {"session-helper", Kind::Bool, "(internal) run as in-session helper", into(&Options::session_helper)},
      {"set-passcode", Kind::Text, "set fixed passcode (saved, hashed)", into(&Options::set_passcode)},
      {"uninstall-service", Kind::Bool, "remove the Windows service", into(&Options::uninstall_service)},
      {"update-interval", Kind::Int, "seconds between update checks (default 21600)",
       into(&Options::update_interval)},
      {"update-now", Kind::Bool, "check for an update once, apply it and exit", into(&Options::update_now)},
      {"video", Kind::Text, "video mode: h264 | jpeg (saved)", into(&Options::video)},
  };
  return list;
}

const OptionDef* find(std::string_view name) {
  for (const auto& s : OptionDefs())
    if (name == s.name) return &s;
  return nullptr;
}

std::optional<bool> ParseBool(std::string_view v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

std::optional<int> ParseInt(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+') return std::nullopt;
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(n);
}

std::optional<double> ParseFloat(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+') return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::string DefaultText(const OptionDef& s) {
  std::string name = s.name;
  if (name == "data") return config::DefaultDir();
  if (name == "encoder") return "auto";
  return "";
}

}  // namespace

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  o.data = config::DefaultDir();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option, "-" included
    size_t hyphens = arg[1] == '-' ? 2 : 1;
    if (hyphens == 2 && arg.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string body = arg.substr(hyphens);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Failf("bad flag syntax: {}", arg);
    std::string name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const OptionDef* def = find(name);
    if (!def) {
      if (name == "h" || name == "help") return Fail(Error(kHelpRequested));
      return Failf("flag provided but not defined: -{}", name);
    }
    if (def->kind == Kind::Bool) {
      bool b = true;
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed) return Failf("invalid boolean value \"{}\" for -{}", *value, name);
        b = *parsed;
      }
      def->set(o, "", b, 0, 0);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Failf("flag needs an argument: -{}", name);
      value = args[++i];
    }
    switch (def->kind) {
      case Kind::Int: {
        auto n = ParseInt(*value);
        if (!n) return Failf("invalid value \"{}\" for flag -{}: not an integer", *value, name);
        def->set(o, "", false, *n, 0);
        break;
      }
      case Kind::Float: {
        auto d = ParseFloat(*value);
        if (!d) return Failf("invalid value \"{}\" for flag -{}: not a number", *value, name);
        def->set(o, "", false, 0, *d);
        break;
      }
      default:
        def->set(o, *value, false, 0, 0);
    }
  }
  o.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return o;
}

std::vector<std::string> ServiceArguments(const std::vector<std::string>& args) {
  // The service commands themselves, and what must happen once: a passcode in
  // plain text would sit in the service's registration, a new identity would
  // be made at every helper start, and the update and terms paths end the
  // helper, which the service would then start again for ever.
  static constexpr std::string_view kDropped[] = {"install-service", "uninstall-service", "set-passcode",
                                                  "reset-identity",  "update-now",        "accept-eula"};
  std::vector<std::string> out;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    const size_t eq = body.find('=');
    const std::string name = body.substr(0, eq);
    const OptionDef* def = find(name);
    // A value in the next argument belongs to the option.
    const bool takes_next = def && def->kind != Kind::Bool && eq == std::string::npos && i + 1 < args.size();
    if (std::find(std::begin(kDropped), std::end(kDropped), name) != std::end(kDropped)) {
      if (takes_next) ++i;
      continue;
    }
    out.push_back(arg);
    if (takes_next) out.push_back(args[++i]);
  }
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string Usage() {
  std::string out = fmt::format("Usage of {}:\n", kProgramName);
  for (const auto& s : OptionDefs()) {
    out += fmt::format("  -{}", s.name);
    switch (s.kind) {
      case Kind::Text: out += " string"; break;
      case Kind::Int: out += " int"; break;
      case Kind::Float: out += " float"; break;
      case Kind::Bool: break;
    }
    out += fmt::format("\n    \t{}", s.help);
    if (auto d = DefaultText(s); !d.empty()) out += fmt::format(" (default \"{}\")", d);
    out += "\n";
  }
  return out;
}

}  // namespace orv::agent
