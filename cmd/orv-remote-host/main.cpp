#include <string>
#include <vector>

#include "cmd/orv-remote-host/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return orv::agent::Run(args);
}
