// The agent's command line.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/version.h"

namespace orv::agent {

struct Options {
  std::string data;  // default: config::DefaultDir()
  bool acceptEula = false;
  std::string server;
  std::string name;
  std::string passcodeMode;
  std::string setPasscode;
  int fps = 0;
  double scale = 0;
  int quality = 0;
  int kbps = 0;
  std::string video;
  std::string encoder = "auto";
  std::string audio;
  std::string audioSource;
  bool resetIdentity = false;
  bool noUpdate = false;
  bool updateNow = false;
  bool service = false;
  bool sessionHelper = false;
  bool installService = false;
  bool uninstallService = false;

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

// The usage listing: every option with its help text.
std::string Usage();

}  // namespace orv::agent
