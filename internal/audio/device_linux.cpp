// The sound device on Linux: a PulseAudio record stream (PipeWire's pulse
// server serves the same protocol). "system" records the monitor of the
// default sink, that is what the device plays; "mic" the default source.
#include <pulse/error.h>
#include <pulse/thread-mainloop.h>
#include <pulse/context.h>
#include <pulse/stream.h>

#include <chrono>
#include <memory>
#include <thread>

#include "internal/audio/audio.h"

namespace orv::audio {

namespace {

constexpr auto kConnectWait = std::chrono::seconds(5);

struct MainloopFree {
  void operator()(pa_threaded_mainloop* m) const { pa_threaded_mainloop_free(m); }
};
struct ContextUnref {
  void operator()(pa_context* c) const { pa_context_unref(c); }
};
struct StreamUnref {
  void operator()(pa_stream* s) const { pa_stream_unref(s); }
};

// Holds the mainloop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(m_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* m_;
};

// Threading: PulseAudio calls back on the mainloop's own thread; the
// constructor's caller waits for the connection under the mainloop's lock,
// and the destructor stops the loop (after which no callback runs).
class PulseDevice final : public Device {
 public:
  explicit PulseDevice(DataFn on_data) : on_data_(std::move(on_data)) {}

  ~PulseDevice() override {
    if (!loop_) return;
    if (started_) {
      {
        LoopLock lock(loop_.get());
        if (stream_) {
          pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
          pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
          pa_stream_disconnect(stream_.get());
        }
        if (ctx_) {
          pa_context_set_state_callback(ctx_.get(), nullptr, nullptr);
          pa_context_disconnect(ctx_.get());
        }
      }
      pa_threaded_mainloop_stop(loop_.get());
    }
    stream_.reset();
    ctx_.reset();
    loop_.reset();
  }

  Status Open(const DeviceParams& params) {
    loop_.reset(pa_threaded_mainloop_new());
    if (!loop_) return Fail("pulseaudio: mainloop create failed");
    ctx_.reset(pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), "orv-remote-host"));
    if (!ctx_) return Fail("pulseaudio: context create failed");
    pa_context_set_state_callback(ctx_.get(), &PulseDevice::OnContextState, this);
    if (pa_context_connect(ctx_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return Failf("pulseaudio: connect: {}", pa_strerror(pa_context_errno(ctx_.get())));
    if (pa_threaded_mainloop_start(loop_.get()) < 0) return Fail("pulseaudio: mainloop start failed");
    started_ = true;

    LoopLock lock(loop_.get());
    if (auto s = WaitFor([this] {
          const auto st = pa_context_get_state(ctx_.get());
          return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        });
        !s)
      return s;
    if (pa_context_get_state(ctx_.get()) != PA_CONTEXT_READY)
      return Failf("pulseaudio: connect: {}", pa_strerror(pa_context_errno(ctx_.get())));

    pa_sample_spec ss{};
    ss.format = PA_SAMPLE_S16LE;
    ss.rate = uint32_t(params.SampleRate);
    ss.channels = uint8_t(params.Channels);
    stream_.reset(pa_stream_new(ctx_.get(), params.Loopback ? "system audio" : "microphone", &ss, nullptr));
    if (!stream_) return Failf("pulseaudio: stream: {}", pa_strerror(pa_context_errno(ctx_.get())));
    pa_stream_set_state_callback(stream_.get(), &PulseDevice::OnStreamState, this);
    pa_stream_set_read_callback(stream_.get(), &PulseDevice::OnRead, this);

    // One fragment per frame: the server hands over a period at a time.
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.fragsize = uint32_t(pa_usec_to_bytes(pa_usec_t(params.PeriodMs) * 1000, &ss));
    const char* source = params.Loopback ? "@DEFAULT_MONITOR@" : nullptr;
    if (pa_stream_connect_record(stream_.get(), source, &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return Failf("pulseaudio: record: {}", pa_strerror(pa_context_errno(ctx_.get())));
    if (auto s = WaitFor([this] {
          const auto st = pa_stream_get_state(stream_.get());
          return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        });
        !s)
      return s;
    if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY)
      return Failf("pulseaudio: record from {}: {}", params.Loopback ? "the output's monitor" : "the default input",
                   pa_strerror(pa_context_errno(ctx_.get())));
    return {};
  }

 private:
  // Waits, with the mainloop locked, until done() holds or the time is up.
  template <typename Done>
  Status WaitFor(Done done) {
    const auto until = std::chrono::steady_clock::now() + kConnectWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return Fail("pulseaudio: the sound server does not answer");
      // The state callbacks signal; a timed wake keeps the deadline honest.
      pa_threaded_mainloop_unlock(loop_.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pa_threaded_mainloop_lock(loop_.get());
    }
    return {};
  }

  static void OnContextState(pa_context*, void*) {}
  static void OnStreamState(pa_stream*, void*) {}

  static void OnRead(pa_stream* s, size_t, void* self) {
    auto* d = static_cast<PulseDevice*>(self);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0) return;
      if (n == 0) return;  // nothing buffered
      // A hole (data null) is dropped; the frames around it stay whole.
      if (data && d->on_data_) d->on_data_(std::span<const uint8_t>(static_cast<const uint8_t*>(data), n));
      pa_stream_drop(s);
    }
  }

  const DataFn on_data_;
  std::unique_ptr<pa_threaded_mainloop, MainloopFree> loop_;
  std::unique_ptr<pa_context, ContextUnref> ctx_;
  std::unique_ptr<pa_stream, StreamUnref> stream_;
  bool started_ = false;
};

}  // namespace

Result<std::unique_ptr<Device>> OpenDevice(const DeviceParams& params, DataFn on_data) {
  auto dev = std::make_unique<PulseDevice>(std::move(on_data));
  if (auto s = dev->Open(params); !s) return Fail(s.error());
  return std::unique_ptr<Device>(std::move(dev));
}

}  // namespace orv::audio
