// The seams through which a session's features plug in: a Subsystem names the
// "ctrl" message types and the data channels it handles, and the session's
// ControlDispatcher routes to it. Adding a feature (files, clipboard, audio,
// element lists) means writing a Subsystem and adding it where the session is
// made; the session itself does not change.
//
// How a subsystem registers, e.g. a clipboard:
//
//   class Clipboard final : public Subsystem {
//    public:
//     std::vector<std::string> ControlTypes() const override { return {"clip"}; }
//     void OnControl(const std::string& type, std::string_view text) override {
//       auto m = DecodeClipMsg(text);   // its own record, its own rules
//       if (m) device_.Set(m->Text);
//     }
//     void Stop() override { ... }      // joins what it started
//   };
//   dispatcher.Add(std::make_shared<Clipboard>(...));
//
// A channel works the same way: ChannelLabels() returns {"file"} and
// OnChannel receives the viewer's data channel when it opens.
//
// Threads: Add runs on the signaling thread while the session is being made,
// before any channel can open; after that the tables are read only and need
// no lock. Dispatch and OpenChannel run on the WebRTC callback thread (or
// the relay's read thread) and must not block: a subsystem hands long work to a thread of its own.
// Admitted runs on the thread that admitted the viewer; RightsChanged on the
// thread that changed them; StopAll on the thread that closes the session,
// once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/audio/audio.h"
#include "internal/capture/capture.h"
#include "internal/base/json.h"
#include "internal/webrtc/webrtc.h"

namespace orv::session {

class Subsystem {
 public:
  virtual ~Subsystem() = default;
  // "ctrl" message types ("t") this subsystem handles once the viewer is
  // admitted. Types match exactly.
  virtual std::vector<std::string> ControlTypes() const { return {}; }
  // Data-channel labels this subsystem takes when the viewer opens them.
  virtual std::vector<std::string> ChannelLabels() const { return {}; }
  // One message of a registered type; text is the whole message as received
  // (within the "ctrl" size limit).
  virtual void OnControl(const std::string& type, std::string_view text) {
    (void)type;
    (void)text;
  }
  // A registered channel was opened by the viewer.
  virtual void OnChannel(const std::string& label, const std::shared_ptr<webrtc::DataChannel>& dc) {
    (void)label;
    (void)dc;
  }
  // The viewer has been admitted.
  virtual void OnAdmitted() {}
  // The local user changed the viewer's rights (SessionContext::Allowed
  // already answers with the new ones). Must not block.
  virtual void OnRightsChanged() {}
  // The session is closing: end what this subsystem does; idempotent.
  virtual void Stop() {}
};

// What a subsystem may use of its session. The session outlives its
// subsystems' use of it: Stop runs before the session goes.
class SessionContext {
 public:
  virtual ~SessionContext() = default;
  virtual const std::string& Id() const = 0;
  // Sends on "ctrl" (dropped while there is none); any thread.
  virtual void SendCtrl(const OrderedJson& msg) = 0;
  // Closes the session from a thread of its own; any thread, never blocks.
  virtual void CloseSoon() = 0;
  // Whether the right (a kPerm* bit of types.h) is currently granted.
  virtual bool Allowed(uint32_t perm_bit) const = 0;
  // The Opus track of the session, once its offer produced one (null: no
  // WebRTC audio); any thread.
  virtual std::shared_ptr<webrtc::TrackLocalStaticSample> AudioTrack() const { return nullptr; }
  // Where the session's Opus packets go (the track, or the relay's audio
  // channel); empty while there is nowhere. Called from the sound device's
  // thread through the returned function.
  using AudioSink = std::function<void(ByteView packet, int frame_ms)>;
  virtual AudioSink AudioOut() const {
    auto track = AudioTrack();
    if (!track) return {};
    return [track](ByteView packet, int frame_ms) {
      (void)track->WriteSample(packet, std::chrono::milliseconds(frame_ms));
    };
  }
  // Whether admission starts the sound by itself.
  virtual bool AudioOnAdmission() const { return AudioTrack() != nullptr; }
  // The audio settings the session was made with.
  virtual audio::Config AudioSettings() const { return {}; }
  // The geometry of the last frame streamed (empty before the first); any
  // thread.
  virtual capture::Meta FrameMeta() { return {}; }
};

// Makes one subsystem for a session, on the signaling thread while the
// session is being made (process-wide features add one at start-up).
using SubsystemFactory = std::function<std::shared_ptr<Subsystem>(SessionContext&)>;

// The "t" of a control message: the value of the key "t" (any letter case) of
// a JSON object, when it is a string.
Result<std::string> ControlType(std::string_view text);

class ControlDispatcher {
 public:
  // Registers a subsystem's types and labels. Fails when one is taken
  // already; nothing of the subsystem is registered then.
  Status Add(std::shared_ptr<Subsystem> s);
  // Hands the message to the subsystem of its type; false when no subsystem
  // handles the type (the message is dropped).
  bool Dispatch(const std::string& type, std::string_view text) const;
  // Hands the channel to the subsystem of its label; false when none takes it.
  bool OpenChannel(const std::shared_ptr<webrtc::DataChannel>& dc) const;
  // Tells every subsystem, in the order they were added.
  void Admitted() const;
  // Tells every subsystem that the viewer's rights changed.
  void RightsChanged() const;
  // Stops every subsystem, in reverse order.
  void StopAll() const;

 private:
  std::vector<std::shared_ptr<Subsystem>> subs_;
  std::map<std::string, Subsystem*, std::less<>> types_;
  std::map<std::string, Subsystem*, std::less<>> labels_;
};

}  // namespace orv::session
