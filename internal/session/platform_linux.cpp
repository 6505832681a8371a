// The X11 desktop's services: thin wrappers over the process-wide capture
// backend, encoder preference and helper mode, which stay process-wide.
#include "internal/session/platform.h"

namespace orv::session {
namespace {

class X11Services final : public PlatformServices {
 public:
  explicit X11Services(std::shared_ptr<input::Injector> injector) : injector_(std::move(injector)) {}

  capture::CaptureBackend& Capture() override { return capture::Backend(); }
  std::shared_ptr<input::Injector> Input() override { return injector_; }
  KeyboardLayoutReport KeyboardLayout() override {
    return KeyboardLayoutReport{input::KeyboardLayout(), input::KeyboardLayoutName()};
  }
  Result<std::unique_ptr<encoder::Encoder>> NewEncoder(int width, int height, int bitrate_bps, float fps) override {
    return encoder::New(width, height, bitrate_bps, fps, encoder::CurrentPreference());
  }
  void EnsureInputDesktop() override { input::EnsureInputDesktop(); }

 private:
  const std::shared_ptr<input::Injector> injector_;
};

}  // namespace

std::shared_ptr<PlatformServices> NewPlatformServices(std::shared_ptr<input::Injector> injector) {
  return std::make_shared<X11Services>(std::move(injector));
}

}  // namespace orv::session
