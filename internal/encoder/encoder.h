// H.264 encoding for the video track: the encoder interface that the streaming
// loop drives, the process-wide choice between the hardware encoder and
// OpenH264, and the constructor that applies it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orv::encoder {

// Picture size in pixels (both even).
struct Dim {
  int w = 0;
  int h = 0;
  friend bool operator==(const Dim&, const Dim&) = default;
};

// One encoded picture: the H.264 Annex-B byte stream (empty when the encoder
// skipped the picture) and whether it is an intra picture.
struct Encoded {
  Bytes data;
  bool key = false;
};

class Encoder {
 public:
  virtual ~Encoder() = default;

  // The encoder takes B,G,R,A pixels directly through EncodeBGRA.
  virtual bool AcceptsBGRA() const = 0;
  // Releases the encoder; later calls fail or do nothing. Safe to call twice.
  virtual void Close() = 0;
  // Encodes one I420 picture of exactly Size(). duration_ms is the stream's
  // nominal frame interval.
  virtual Result<Encoded> Encode(ByteView y, ByteView u, ByteView v, int duration_ms) = 0;
  // The same from B,G,R,A pixels of exactly Size() with the given row stride.
  virtual Result<Encoded> EncodeBGRA(ByteView pixels, int stride, int duration_ms) = 0;
  // The next picture is encoded as an IDR picture.
  virtual void ForceKeyFrame() = 0;
  virtual std::string Name() const = 0;
  // Target bit rate in bits per second, changed on the fly.
  virtual void SetBitrate(int bps) = 0;
  virtual void SetFPS(float fps) = 0;
  virtual Dim Size() const = 0;
};

// Which encoder New tries: the hardware one with OpenH264 as the fallback
// (Auto), the hardware one only (Hardware), or OpenH264 only (Software). Its
// text form, as configured, is "auto", "hw" or "sw".
enum class Preference { Auto, Hardware, Software };
std::string_view PreferenceName(Preference p);

// Stores the process-wide preference from its text: "auto", "hw" or "sw" (case
// and blanks ignored; empty means "auto"; anything else is logged and becomes
// "auto").
void SetPreference(std::string_view pref);
void SetPreference(Preference pref);
Preference CurrentPreference();
// The text form of CurrentPreference().
std::string preference();
// Name of the encoder that New created last; empty before the first success.
std::string Selected();
// Logs the text unchanged the first time it is seen in this process.
void noteOnce(const std::string& text);

// Creates an encoder for width x height (rounded down to even) according to
// the preference: the hardware encoder first unless Software, OpenH264 as the
// fallback under Auto. Without a preference, the process-wide one applies.
Result<std::unique_ptr<Encoder>> New(int width, int height, int bitrate, float fps, Preference pref);
Result<std::unique_ptr<Encoder>> New(int width, int height, int bitrate, float fps);

// The platform's hardware encoder; fails where there is none.
Result<std::unique_ptr<Encoder>> newHardware(int width, int height, int bitrate, float fps);

// Tests: replaces the hardware encoder constructor (an empty function restores
// the platform's) and clears the preference, the selected name and the notes.
using HardwareFactory = std::function<Result<std::unique_ptr<Encoder>>(int, int, int, float)>;
void SetHardwareForTest(HardwareFactory factory);
void ResetSelectionForTest();

}  // namespace orv::encoder
