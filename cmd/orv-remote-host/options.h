// The agent's command line.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/version.h"

namespace orv::agent {

struct Options {
  std::string data;  // default: config::DefaultDir()
  bool accept_eula = false;
  std::string server;
  std::string name;
  std::string passcode_mode;
  std::string set_passcode;
  int fps = 0;
  double scale = 0;
  int quality = 0;
  int kbps = 0;
  std::string video;
  std::string encoder = "auto";
  std::string audio;
  std::string audio_source;
  bool reset_identity = false;
  bool no_update = false;
  bool update_now = false;
  int update_interval = 0;  // seconds; 0: the default
  bool service = false;
  bool session_helper = false;
  bool install_service = false;
  bool uninstall_service = false;

  // The arguments from the first one that is not an option on.
  std::vector<std::string> rest;
};

// Returned by ParseOptions for "-h", "-help", "--h" and "--help".
inline const ErrorKind kHelpRequested{"help requested"};

// Parses the arguments after the program name. Options take one or two
// hyphens; a value follows after "=" or as the next argument; booleans are
// given bare or as "=true"/"=false". Parsing stops at the first argument that
// is not an option ("-" counts as one; "--" ends the options and is dropped).
Result<Options> ParseOptions(const std::vector<std::string>& args);

// The arguments a Windows service keeps from its installing command line
// (after the program name): all but the service commands and the one-shot
// options (set-passcode with its value, reset-identity, update-now,
// accept-eula), in any of their spellings; from the first non-option on,
// everything.
std::vector<std::string> ServiceArguments(const std::vector<std::string>& args);

// The usage listing: every option with its help text.
std::string Usage();

}  // namespace orv::agent
