#include "cmd/orv-remote-ctl/ctl.h"

#include <map>
#include <ostream>

#include <fmt/core.h>

#include "cmd/orv-remote-ctl/client.h"
#include "internal/base/files.h"
#include "internal/config/config.h"

namespace orv::ctl {

namespace {

std::optional<bool> OnOff(std::string_view v) {
  if (v == "on" || v == "true" || v == "1" || v == "yes") return true;
  if (v == "off" || v == "false" || v == "0" || v == "no") return false;
  return std::nullopt;
}

std::string OnOffText(bool b) { return b ? "on" : "off"; }

std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}
bool Flag(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
std::string Num(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return "?";
  return it->dump();
}
// The members of a list of objects, by their "sid".
std::map<std::string, Json> BySid(const Json& j, const char* key) {
  std::map<std::string, Json> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const Json& e : *it) {
    if (e.is_object()) out[Str(e, "sid")] = e;
  }
  return out;
}

std::string PermText(const Json& s) {
  return fmt::format("input={} clip={} files={}", OnOffText(Flag(s, "input")), OnOffText(Flag(s, "clip")),
                     OnOffText(Flag(s, "files")));
}

std::string Who(const Json& s) { return Str(s, "name").empty() ? Str(s, "viewer") : Str(s, "name"); }

std::string SessionText(const Json& s) {
  std::string ip = Str(s, "ip").empty() ? "" : " from " + Str(s, "ip");
  return fmt::format("session {}: {}{} via {}, {}, {}", Str(s, "sid"), Who(s), ip, Flag(s, "relay") ? "relay" : "p2p",
                     Flag(s, "authed") ? "signed in" : "not signed in", PermText(s));
}

std::string AskText(const Json& a) {
  std::string sid = Str(a, "sid");
  return fmt::format("approval requested: session {} by {} ({}); answer with: allow {} | deny {}", sid,
                     Str(a, "name"), Str(a, "ip"), sid, sid);
}

std::string Quality(const Json& j) {
  return fmt::format("fps={} scale={} kbps={}", Num(j, "fps"), Num(j, "scale"), Num(j, "kbps"));
}

std::string Audio(const Json& j) {
  return Flag(j, "audio_on") ? fmt::format("on ({})", Str(j, "audio_source")) : "off";
}

std::string EulaText(const Json& j) {
  auto it = j.find("eula_required");
  if (it == j.end() || !it->is_object()) return "";
  return fmt::format("terms of use version {} must be accepted", Str(*it, "version"));
}

void Complain(std::ostream& err, std::string_view msg) { err << "orv-remote-ctl: " << msg << "\n"; }

std::string Explain(const Error& e, const std::string& data, const Endpoint* ep) {
  if (e.is(kNoControlFile)) {
    return fmt::format("no control.json in {}: the agent is not running, or that is not its data directory (see --data)",
                       data);
  }
  if (e.is(kNotRunning) && ep) {
    return fmt::format("the agent is not running (nothing listens on 127.0.0.1:{}, the port in {})", ep->port,
                       files::Join(data, "control.json"));
  }
  return e.text();
}

}  // namespace

std::string Usage() {
  return "usage: orv-remote-ctl [--data DIR] COMMAND [ARGS]\n"
         "\n"
         "Talks to the running agent through its local control API; DIR is the agent's data\n"
         "directory (default: " +
         config::DefaultDir() +
         ").\n"
         "\n"
         "commands:\n"
         "  status [--json]                 the agent's state\n"
         "  watch                           follow the state: one line per change and per approval request\n"
         "  allow SID | deny SID            answer a viewer's approval request\n"
         "  rotate                          new automatic passcode\n"
         "  disconnect SID                  end a viewer's session\n"
         "  perm SID input=on|off clip=on|off files=on|off\n"
         "                                  change a viewer's rights (rights not named stay)\n"
         "  sharing on|off                  accept viewers or not (off also ends every session)\n"
         "  bar on|off                      show the notice bar while viewers are connected, or not\n"
         "  panel                           show every viewer window again\n"
         "  quit                            end the agent\n";
}

Result<Command> ParseArgs(const std::vector<std::string>& args) {
  Command c;
  c.data = config::DefaultDir();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (!a.starts_with("-")) break;
    std::string_view name = a.substr(a.starts_with("--") ? 2 : 1);
    if (name == "h" || name == "help") return Fail(Error(kHelp));
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name != "data") return Failf("unknown option {}", args[i]);
    if (!value) {
      if (i + 1 >= args.size()) return Failf("option {} needs a value", args[i]);
      value = args[++i];
    }
    if (value->empty()) return Fail("--data needs a directory");
    c.data = *value;
  }
  if (i >= args.size()) return Fail("no command given");
  const std::string verb = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
  auto want = [&](size_t n) -> Status {
    if (rest.size() != n) return Failf("{} takes {} argument{}", verb, n, n == 1 ? "" : "s");
    return {};
  };
  auto sid_only = [&](Verb v) -> Result<Command> {
    if (auto st = want(1); !st) return Fail(st.error());
    if (rest[0].empty()) return Failf("{}: empty session id", verb);
    c.verb = v;
    c.sid = rest[0];
    return c;
  };
  if (verb == "status") {
    c.verb = Verb::Status;
    if (rest.size() == 1 && rest[0] == "--json") {
      c.json = true;
    } else if (auto st = want(0); !st) {
      return Fail(st.error());
    }
    return c;
  }
  if (verb == "watch" || verb == "rotate" || verb == "quit" || verb == "panel") {
    if (auto st = want(0); !st) return Fail(st.error());
    c.verb = verb == "watch"    ? Verb::Watch
             : verb == "rotate" ? Verb::Rotate
             : verb == "panel"  ? Verb::Panel
                                : Verb::Quit;
    return c;
  }
  if (verb == "allow") return sid_only(Verb::Allow);
  if (verb == "deny") return sid_only(Verb::Deny);
  if (verb == "disconnect") return sid_only(Verb::Disconnect);
  if (verb == "sharing" || verb == "bar") {
    if (auto st = want(1); !st) return Fail(st.error());
    auto on = OnOff(rest[0]);
    if (!on) return Failf("{}: say on or off, not {}", verb, rest[0]);
    c.verb = verb == "bar" ? Verb::Bar : Verb::Sharing;
    c.on = *on;
    return c;
  }
  if (verb == "perm") {
    if (rest.size() < 2) return Fail("perm takes a session id and at least one of input=, clip=, files=");
    c.verb = Verb::Perm;
    c.sid = rest[0];
    if (c.sid.empty()) return Fail("perm: empty session id");
    for (size_t k = 1; k < rest.size(); ++k) {
      std::string_view kv = rest[k];
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) return Failf("perm: {} is not name=on|off", kv);
      std::string_view name = kv.substr(0, eq);
      auto on = OnOff(kv.substr(eq + 1));
      if (!on) return Failf("perm: {} is not name=on|off", kv);
      std::optional<bool>* slot = name == "input" ? &c.input
                                  : name == "clip" || name == "clipboard" ? &c.clip
                                  : name == "files" ? &c.files
                                                    : nullptr;
      if (!slot) return Failf("perm: unknown right {} (input, clip, files)", name);
      if (slot->has_value()) return Failf("perm: {} given twice", name);
      *slot = *on;
    }
    return c;
  }
  return Failf("unknown command {}", verb);
}

std::vector<std::string> DescribeChanges(const Json* before, const Json& after) {
  std::vector<std::string> out;
  static const Json kEmpty = Json::object();
  const Json& b = before ? *before : kEmpty;
  auto changed = [&](const char* key) { return !before || b.value(key, Json()) != after.value(key, Json()); };

  if (!before) {
    out.push_back(fmt::format("agent {} ({}): server {}, sharing {}, passcode {} (mode {})", Str(after, "name"),
                              Str(after, "id").empty() ? "not enrolled" : Str(after, "id"),
                              Flag(after, "connected") ? "connected" : "not connected",
                              OnOffText(Flag(after, "sharing")), Str(after, "auto_passcode"),
                              Str(after, "passcode_mode")));
  } else {
    if (changed("connected")) out.push_back(Flag(after, "connected") ? "server connected" : "server disconnected");
    if (changed("sharing")) out.push_back("sharing " + OnOffText(Flag(after, "sharing")));
    if (changed("name")) out.push_back("name: " + Str(after, "name"));
    if (changed("auto_passcode")) out.push_back("passcode: " + Str(after, "auto_passcode"));
    if (changed("passcode_mode") || changed("has_fixed")) {
      out.push_back(fmt::format("passcode mode: {}{}", Str(after, "passcode_mode"),
                                Flag(after, "has_fixed") ? " (fixed passcode set)" : ""));
    }
    if (changed("fps") || changed("scale") || changed("kbps") || changed("video")) {
      out.push_back(fmt::format("quality: {} video={}", Quality(after), Str(after, "video")));
    }
    if (changed("audio_on") || changed("audio_source")) out.push_back("audio: " + Audio(after));
    if (changed("notice_bar")) out.push_back("notice bar " + OnOffText(Flag(after, "notice_bar")));
    if (changed("allow_ask")) out.push_back("approval requests " + OnOffText(Flag(after, "allow_ask")));
    if (changed("controllers")) {
      size_t n = after.contains("controllers") && after["controllers"].is_array() ? after["controllers"].size() : 0;
      out.push_back(fmt::format("controller keys: {}", n));
    }
    if (changed("eula_required")) {
      std::string e = EulaText(after);
      out.push_back(e.empty() ? "terms of use accepted" : e);
    }
  }

  auto old_sessions = BySid(b, "sessions");
  for (const auto& [sid, s] : BySid(after, "sessions")) {
    auto it = old_sessions.find(sid);
    if (it == old_sessions.end()) {
      out.push_back(SessionText(s) + (before ? " (new)" : ""));
      continue;
    }
    const Json& o = it->second;
    if (!Flag(o, "authed") && Flag(s, "authed")) out.push_back(fmt::format("session {}: {} signed in", sid, Who(s)));
    if (PermText(o) != PermText(s)) out.push_back(fmt::format("session {}: {}", sid, PermText(s)));
    old_sessions.erase(it);
  }
  for (const auto& [sid, s] : old_sessions) out.push_back(fmt::format("session {}: ended", sid));

  auto old_asks = BySid(b, "asks");
  for (const auto& [sid, a] : BySid(after, "asks")) {
    if (!old_asks.contains(sid)) out.push_back(AskText(a));
  }
  return out;
}

std::string Summary(const Json& j) {
  std::string out;
  auto line = [&](std::string_view k, std::string_view v) { out += fmt::format("{:<14}{}\n", k, v); };
  line("name", Str(j, "name"));
  line("id", Str(j, "id").empty() ? "(not enrolled)" : Str(j, "id"));
  line("version", Str(j, "version"));
  line("server", fmt::format("{} ({})", Str(j, "server"), Flag(j, "connected") ? "connected" : "not connected"));
  line("sharing", OnOffText(Flag(j, "sharing")));
  line("passcode", fmt::format("{} (mode {}{})", Str(j, "auto_passcode"), Str(j, "passcode_mode"),
                               Flag(j, "has_fixed") ? ", fixed passcode set" : ""));
  line("quality", fmt::format("{} video={} encoder={}", Quality(j), Str(j, "video"), Str(j, "encoder")));
  line("audio", Audio(j));
  line("notice bar", OnOffText(Flag(j, "notice_bar")));
  line("ask allowed", OnOffText(Flag(j, "allow_ask")));
  if (std::string e = EulaText(j); !e.empty()) line("terms", e);
  auto sessions = BySid(j, "sessions");
  line("sessions", sessions.empty() ? "none" : std::to_string(sessions.size()));
  for (const auto& [sid, s] : sessions) out += "  " + SessionText(s) + "\n";
  for (const auto& [sid, a] : BySid(j, "asks")) out += "  " + AskText(a) + "\n";
  return out;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const std::function<bool()>& keep_watching) {
  auto cmd = ParseArgs(args);
  if (!cmd) {
    if (cmd.error().is(kHelp)) {
      out << Usage();
      return 0;
    }
    Complain(err, cmd.error().text());
    err << Usage();
    return 2;
  }
  auto ep = ReadControlFile(cmd->data);
  if (!ep) {
    Complain(err, Explain(ep.error(), cmd->data, nullptr));
    return 1;
  }
  std::string last_body;  // of the last successful call
  // One request; prints the agent's message on a refusal.
  auto call = [&](std::string_view method, std::string_view path,
                  const std::optional<std::string>& body = std::nullopt) -> std::optional<Json> {
    auto r = Call(*ep, method, path, body);
    if (!r) {
      Complain(err, Explain(r.error(), cmd->data, &*ep));
      return std::nullopt;
    }
    if (r->status != 200) {
      Complain(err, fmt::format("{} {}: {} {}", method, path, r->status, r->body));
      return std::nullopt;
    }
    auto j = ParseJson(r->body);
    if (!j) {
      Complain(err, fmt::format("{} {}: {}", method, path, j.error().text()));
      return std::nullopt;
    }
    last_body = std::move(r->body);
    return *j;
  };
  auto body = [](Json j) { return std::optional<std::string>(DumpCompact(j)); };

  switch (cmd->verb) {
    case Verb::Status: {
      auto j = call("GET", "/status");
      if (!j) return 1;
      if (cmd->json) {
        // As the agent wrote it, in its own key order.
        auto ordered = ParseOrderedJson(last_body);
        out << (ordered ? DumpIndented(*ordered) : DumpIndented(*j)) << "\n";
      } else {
        out << Summary(*j);
      }
      return 0;
    }
    case Verb::Watch: {
      std::optional<Json> last;
      Status st = Watch(*ep, [&](std::string_view text) {
        auto j = ParseJson(text);
        if (j && j->is_object()) {
          for (const std::string& l : DescribeChanges(last ? &*last : nullptr, *j)) out << l << "\n";
          out.flush();
          last = std::move(*j);
        }
        return !keep_watching || keep_watching();
      });
      if (!st) {
        Complain(err, Explain(st.error(), cmd->data, &*ep));
        return 1;
      }
      return 0;
    }
    case Verb::Allow:
    case Verb::Deny: {
      bool allow = cmd->verb == Verb::Allow;
      if (!call("POST", "/asks/answer", body({{"sid", cmd->sid}, {"ok", allow}}))) return 1;
      out << (allow ? "allowed " : "denied ") << cmd->sid << "\n";
      return 0;
    }
    case Verb::Rotate: {
      auto j = call("POST", "/passcode/rotate");
      if (!j) return 1;
      out << "passcode: " << Str(*j, "auto_passcode") << "\n";
      return 0;
    }
    case Verb::Disconnect:
      if (!call("POST", "/disconnect", body({{"sid", cmd->sid}}))) return 1;
      out << "disconnected " << cmd->sid << "\n";
      return 0;
    case Verb::Perm: {
      // The API sets all three rights at once: those not named keep their
      // current value.
      bool input = false, clip = false, files = false;
      if (!cmd->input || !cmd->clip || !cmd->files) {
        auto j = call("GET", "/status");
        if (!j) return 1;
        auto sessions = BySid(*j, "sessions");
        auto it = sessions.find(cmd->sid);
        if (it == sessions.end()) {
          Complain(err, fmt::format("no session {}", cmd->sid));
          return 1;
        }
        input = Flag(it->second, "input");
        clip = Flag(it->second, "clip");
        files = Flag(it->second, "files");
      }
      input = cmd->input.value_or(input);
      clip = cmd->clip.value_or(clip);
      files = cmd->files.value_or(files);
      if (!call("POST", "/perm",
                body({{"sid", cmd->sid}, {"input", input}, {"clip", clip}, {"files", files}}))) {
        return 1;
      }
      out << fmt::format("session {}: input={} clip={} files={}\n", cmd->sid, OnOffText(input), OnOffText(clip),
                         OnOffText(files));
      return 0;
    }
    case Verb::Sharing:
      if (!call("POST", "/sharing", body({{"on", cmd->on}}))) return 1;
      out << "sharing " << OnOffText(cmd->on) << "\n";
      return 0;
    case Verb::Bar:
      if (!call("POST", "/notice-bar", body({{"on", cmd->on}}))) return 1;
      out << "notice bar " << OnOffText(cmd->on) << "\n";
      return 0;
    case Verb::Panel:
      if (!call("POST", "/panel")) return 1;
      out << "viewer windows shown\n";
      return 0;
    case Verb::Quit:
      if (!call("POST", "/quit")) return 1;
      out << "the agent is quitting\n";
      return 0;
  }
  return 1;
}

}  // namespace orv::ctl
