// The X11 injector: XTest for pointer and keys, XKB for what the keys type,
// XFixes for the cursor shape, and the desktop layout rule that capture uses
// for where the desktop's origin lies on the X screen.
#pragma once

#include <memory>
#include <string>

#include "internal/input/input.h"

namespace orv::input {

// An injector on the given X display (empty: $DISPLAY). The connection is
// made now and made again after it is lost.
std::shared_ptr<Injector> NewX11(std::string display_name);

}  // namespace orv::input
