// orv-remote-ctl: the agent's local control API from the command line.
//
//   orv-remote-ctl [--data DIR] COMMAND [ARGS]
//
// It reads control.json from the agent's data directory (the agent's own
// default when --data is not given) and sends one request, or follows the
// event stream (`watch`).
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv::ctl {

enum class Verb { Status, Watch, Allow, Deny, Rotate, Disconnect, Perm, Sharing, Quit, Bar, Panel };

struct Command {
  std::string data;  // the data directory
  Verb verb = Verb::Status;
  bool json = false;  // status: print the agent's record as it is
  std::string sid;
  bool on = false;  // sharing, bar
  // perm: the permissions named on the command line; the others stay.
  std::optional<bool> input, clip, files;
};

inline const ErrorKind kHelp{"help requested"};

// Parses the arguments after the program name. Errors are usage errors.
Result<Command> ParseArgs(const std::vector<std::string>& args);
std::string Usage();

// The lines `watch` prints when the agent's record goes from `before` (null
// for the first event) to `after`: one per change, and one per new approval
// request.
std::vector<std::string> DescribeChanges(const Json* before, const Json& after);

// A few lines about the agent, for `status`.
std::string Summary(const Json& status);

// Runs the command; returns the exit status (0 done, 1 failed, 2 usage).
// `keep_watching` is asked after each event of `watch` (tests stop early).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const std::function<bool()>& keep_watching = {});

}  // namespace orv::ctl
