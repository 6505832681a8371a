// The X11 desktop's services: thin wrappers over the process-wide capture
// backend, encoder preference and helper mode, which stay process-wide, and
// the agent's injector and X11 clipboard (clip_linux.cpp), made once by the
// agent and shared by its sessions.
#include "internal/session/platform.h"

namespace orv::session {
namespace {

class X11Services final : public PlatformServices {
 public:
  X11Services(std::shared_ptr<input::Injector> injector, std::shared_ptr<clip::Clipboard> clipboard)
      : injector_(std::move(injector)), clipboard_(std::move(clipboard)) {}

  capture::CaptureBackend& Capture() override { return capture::Backend(); }
  std::shared_ptr<input::Injector> Input() override { return injector_; }
  KeyboardLayoutReport KeyboardLayout() override {
    return KeyboardLayoutReport{input::KeyboardLayout(), input::KeyboardLayoutName()};
  }
  Result<std::unique_ptr<encoder::Encoder>> NewEncoder(int width, int height, int bitrate_bps, float fps) override {
    return encoder::New(width, height, bitrate_bps, fps, encoder::CurrentPreference());
  }
  void EnsureInputDesktop() override { input::EnsureInputDesktop(); }
  std::shared_ptr<clip::Clipboard> Clipboard() override { return clipboard_; }

 private:
  const std::shared_ptr<input::Injector> injector_;
  const std::shared_ptr<clip::Clipboard> clipboard_;
};

}  // namespace

std::shared_ptr<PlatformServices> NewPlatformServices(std::shared_ptr<input::Injector> injector,
                                                      std::shared_ptr<clip::Clipboard> clipboard) {
  return std::make_shared<X11Services>(std::move(injector), std::move(clipboard));
}

}  // namespace orv::session
