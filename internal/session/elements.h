// The on-screen UI elements for a viewer: a Subsystem that answers the
// viewer's "elements" request with "elements", the elements the device's
// collectors found (internal/uielem) mapped into the viewer's frame pixels.
// Only a viewer holding the input right (kPermInput) is answered, and one
// request runs at a time per session: a request that arrives while one is
// being collected is dropped.
//
// Threads: as every Subsystem (control.h). Each collection runs on a thread
// of the subsystem's own, never on the control channel's; Stop joins it.
#pragma once

#include <functional>
#include <memory>

#include "internal/capture/capture.h"
#include "internal/session/control.h"
#include "internal/uielem/uielem.h"

namespace orv::session {

// Collects the elements of the desktop for a query (uielem::Collect over the
// platform's collectors); called on the subsystem's thread.
using ElementCollector = std::function<uielem::Collected(const uielem::Query&)>;

// A desktop rectangle in frame pixels; `visible` when its centre lies in
// the frame (otherwise all zero).
struct FrameRect {
  int X = 0, Y = 0, W = 0, H = 0;
  bool visible = false;
  friend bool operator==(const FrameRect&, const FrameRect&) = default;
};
FrameRect ToFrame(const capture::Meta& m, int x, int y, int w, int h);

// The "elements" reply for what was collected, mapped through `m`.
OrderedJson ElementsReply(const uielem::Collected& c, const capture::Meta& m);

std::shared_ptr<Subsystem> NewElementsSubsystem(SessionContext& ctx, ElementCollector collect);

// Adds element requests to every session (`collect` empty: the platform's
// accessibility tree and browser debugging ports).
SubsystemFactory ElementsFeature(ElementCollector collect = {});

}  // namespace orv::session
