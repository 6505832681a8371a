// The clipboard feature of a session: a Subsystem taking the viewer's "clip"
// and "clip_get" once it is admitted, and polling the device clipboard for it
// from admission to the session's end, while the viewer holds the clipboard
// right (kPermClip).
//
// Threads: as every Subsystem (control.h); the polling and the clipboard
// reads and writes for the viewer run on threads of its own, joined by Stop.
#pragma once

#include <memory>

#include "internal/base/clock.h"
#include "internal/clip/clip.h"
#include "internal/session/control.h"
#include "internal/session/platform.h"

namespace orv::session {

// The subsystem for one session over `clipboard` (null: none is made, and
// the messages are dropped). clock: must outlive the session.
std::shared_ptr<Subsystem> NewClipboardSubsystem(SessionContext& ctx, std::shared_ptr<clip::Clipboard> clipboard,
                                                 Clock& clock);

// Adds the clipboard of `services` to every session made with it.
SubsystemFactory ClipboardFeature(std::shared_ptr<PlatformServices> services, Clock& clock = SystemClock());

}  // namespace orv::session
