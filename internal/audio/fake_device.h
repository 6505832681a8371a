// A sound device for tests: the test pushes bytes as the device's thread
// would, and can make opening fail.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "internal/audio/audio.h"

namespace orv::audio {

// Threading: Push may run on any one thread at a time; the opener and the
// device's destruction on any other.
class FakeDevices {
 public:
  // The opener to hand to Capture::Start.
  DeviceOpener Opener() {
    return [this](const DeviceParams& params, DataFn fn) -> Result<std::unique_ptr<Device>> {
      std::lock_guard lock(mu_);
      last_params_ = params;
      if (fail_) return Fail(*fail_);
      fn_ = std::move(fn);
      ++open_;
      return std::unique_ptr<Device>(new Dev(this));
    };
  }
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    fail_ = std::move(text);
  }
  void Succeed() {
    std::lock_guard lock(mu_);
    fail_.reset();
  }

  // Delivers bytes as the device thread would; nothing once the device is gone.
  void Push(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mu_);
    if (open_ > 0 && fn_) fn_(bytes);
  }
  void PushSamples(std::span<const int16_t> s) {
    std::vector<uint8_t> b(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) {
      b[2 * i] = uint8_t(uint16_t(s[i]) & 0xff);
      b[2 * i + 1] = uint8_t(uint16_t(s[i]) >> 8);
    }
    Push(b);
  }

  int Open() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  std::optional<DeviceParams> LastParams() const {
    std::lock_guard lock(mu_);
    return last_params_;
  }

 private:
  struct Dev : Device {
    explicit Dev(FakeDevices* f) : f(f) {}
    ~Dev() override {
      std::lock_guard lock(f->mu_);  // waits for a Push under way
      --f->open_;
      f->fn_ = nullptr;
    }
    FakeDevices* f;
  };

  mutable std::mutex mu_;
  DataFn fn_;
  int open_ = 0;
  std::optional<std::string> fail_;
  std::optional<DeviceParams> last_params_;
};

}  // namespace orv::audio
