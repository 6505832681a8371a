#include <iostream>
#include <string>
#include <vector>

#include "cmd/orv-remote-ctl/ctl.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return orv::ctl::Run(args, std::cout, std::cerr);
}
