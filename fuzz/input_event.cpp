// Input events from a viewer's "input" channel, decoded and dispatched to an
// injector that only counts.
#include <cstdint>
#include <string_view>

#include "internal/input/input.h"

namespace {

class CountingInjector final : public orv::input::Injector {
 public:
  orv::Status CtrlAltDel() override {
    ++calls;
    return {};
  }
  orv::input::CursorPoint CursorPos() override { return {}; }
  std::string CursorShape() override { return {}; }
  void Key(const std::string&, bool) override { ++calls; }
  void MouseButton(int, bool, double, double) override { ++calls; }
  void MouseMove(double, double) override { ++calls; }
  void Text(const std::string&) override { ++calls; }
  void Wheel(double, double, double, double) override { ++calls; }
  int calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ev = orv::input::ParseEvent(text);
  if (!ev) return 0;
  CountingInjector inj;
  orv::input::Handle(inj, *ev);
  (void)orv::input::ToJson(*ev);
  return 0;
}
