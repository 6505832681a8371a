// Facts about the machine the agent runs on.
#pragma once

#include <string>

namespace orv {

// The machine's host name; empty when it cannot be read.
std::string HostName();

}  // namespace orv
