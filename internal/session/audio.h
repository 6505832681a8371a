// The sound of a session: a Subsystem that starts the device's audio capture
// when the viewer is admitted over a session that carries sound, writes its
// Opus packets to the session's sink (the track, or the relay's audio
// channel), and follows the viewer's "audio"
// requests (on/off, source, channels, frame length, bit rate), answering with
// "audio_state".
//
// Threads: as every Subsystem (control.h). Captures start on a thread of the
// subsystem's own, one at a time, so overlapping starts cannot open two
// captures; Stop joins it. The capture's packets are written to the track on
// the sound device's thread.
#pragma once

#include <functional>
#include <memory>

#include "internal/audio/audio.h"
#include "internal/session/control.h"

namespace orv::session {

// Starts one capture (audio::Capture::Start over the device's sound device).
using AudioStarter = std::function<Result<std::unique_ptr<audio::Capture>>(audio::Config, audio::FrameFn)>;

std::shared_ptr<Subsystem> NewAudioSubsystem(SessionContext& ctx, AudioStarter start);

// Adds the device's audio to every session (`start` empty: the platform's
// sound device).
SubsystemFactory AudioFeature(AudioStarter start = {});

}  // namespace orv::session
