#include <string>
#include <vector>

#include "cmd/orv-remote-host/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return orv::agent::Run(args);
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build exits through its leak check when stopped: full
// unwinding on malloc lets the WebRTC layer's suppression of GLib's load-time
// allocation match, so an orderly stop still exits 0.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
