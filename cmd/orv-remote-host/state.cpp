#include "cmd/orv-remote-host/state.h"

#include <cstdio>

#include "cmd/orv-remote-host/options.h"
#include "internal/base/files.h"
#include "internal/base/json.h"

namespace orv::agent {

std::string rfc3339Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02d}:{:02d}", buf, sign, off / 3600, (off % 3600) / 60);
}

std::string StateText(const config::Config& cfg, const std::string& autoPasscode, std::time_t now) {
  Json j = Json::object();
  j["auto_passcode"] = autoPasscode;
  j["id"] = cfg.ID;
  j["name"] = cfg.Name;
  j["passcode_mode"] = cfg.PasscodeMode;
  j["server"] = cfg.Server;
  j["updated_at"] = rfc3339Local(now);
  return DumpIndented(j);
}

StateFile::StateFile(std::string data_dir) : path_(files::Join(data_dir, kStateFileName)) {}

void StateFile::Write(const config::Shared& cfg, const Passcodes& pc) {
  std::lock_guard lock(mu_);
  std::string text = StateText(cfg.Snapshot(), pc.current(), std::time(nullptr));
  (void)files::WriteFileAtomic(path_, text, 0600);
}

void writeState(StateFile& file, const config::Shared& cfg, const Passcodes& pc) { file.Write(cfg, pc); }

std::string BannerText(const config::Config& cfg, const std::string& autoPasscode) {
  const std::string rule(50, '=');
  // The identifier in three groups of three; a shorter one shows what it has.
  // Characters past the ninth are not shown.
  std::string id;
  for (size_t from = 0; from < 9 && from < cfg.ID.size(); from += 3) {
    if (!id.empty()) id += ' ';
    id += cfg.ID.substr(from, 3);
  }
  std::string out = rule + "\n";
  out += fmt::format("  orv-remote agent {} ( {} )\n", kVersion, kPlatform);
  out += fmt::format("  Device ID : {}\n", id);
  out += fmt::format("  Name      : {}\n", cfg.Name);
  if (cfg.PasscodeMode == "both") {
    out += fmt::format("  Passcode  : {} (auto, rotates per session) + fixed\n", autoPasscode);
  } else if (cfg.PasscodeMode == "fixed") {
    out += "  Passcode  : (fixed)\n";
  } else {
    out += fmt::format("  Passcode  : {} (auto, rotates per session)\n", autoPasscode);
  }
  out += fmt::format("  Server    : {}\n", cfg.Server);
  out += fmt::format("  Config    : {}\n", cfg.Path());
  out += rule + "\n";
  return out;
}

void printBanner(const config::Config& cfg, const Passcodes& pc) {
  std::string text = BannerText(cfg, pc.current());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace orv::agent
