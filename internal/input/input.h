// Viewer input on the device: the input event as it arrives on the "input"
// channel, the injector interface that applies it, the in-session helper
// switch, and the keyboard layout reported to viewers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orv::input {

// One input event. Pointer coordinates arrive in frame pixels and are turned
// into desktop pixels by the session before Handle sees them.
struct Event {
  std::string T{};   // "t": "mm", "md", "mu", "wh", "kd", "ku", "text", "cad"
  double X = 0;      // "x"
  double Y = 0;      // "y"
  int B = 0;         // "b": 0 left, 1 middle, 2 right
  double DX = 0;     // "dx": horizontal wheel, 120 units a notch, positive right
  double DY = 0;     // "dy": vertical wheel, positive scrolls down
  std::string Code{};  // "code": physical key name ("KeyA", "ArrowUp", ...)
  std::string S{};    // "s": text to type
  friend bool operator==(const Event&, const Event&) = default;
};

// Decodes the JSON object a viewer sends. Unknown keys are ignored, absent or
// null keys leave the zero value, key names match regardless of letter case;
// a value of the wrong type fails the whole event.
Result<Event> ParseEvent(std::string_view json);
Result<Event> EventFromJson(const Json& j);
// The viewer's form of an event (zero values left out).
Json ToJson(const Event& e);

struct CursorPoint {
  int X = 0;
  int Y = 0;
  bool OK = false;
};

// Who pressed a key or button: a token the caller chooses per holder (a
// viewer session), never 0. Owner 0 stands for nobody in particular and is
// not remembered.
using Owner = uint64_t;

// Everything a session does to the desktop. One injector is shared by all
// sessions; every operation is safe to call from several threads at once and
// drops what it cannot apply.
class Injector {
 public:
  virtual ~Injector() = default;
  // Sends the secure attention sequence; fails where the platform cannot.
  virtual Status CtrlAltDel() = 0;
  // The pointer in desktop pixels; OK false when it cannot be read.
  virtual CursorPoint CursorPos() = 0;
  // "arrow", "text", "hand", "busy", "loading", "cross", "resize", "help",
  // "no", "hidden" or "other"; empty when unknown.
  virtual std::string CursorShape() = 0;
  virtual void Key(const std::string& code, bool down) = 0;
  virtual void MouseButton(int button, bool down, double x, double y) = 0;
  virtual void MouseMove(double x, double y) = 0;
  virtual void Text(const std::string& text) = 0;
  virtual void Wheel(double dx, double dy, double x, double y) = 0;

  // Key and MouseButton on behalf of `owner`: the injector remembers what
  // each owner holds down until it lets go.
  virtual void KeyFor(Owner owner, const std::string& code, bool down) {
    (void)owner;
    Key(code, down);
  }
  virtual void MouseButtonFor(Owner owner, int button, bool down, double x, double y) {
    (void)owner;
    MouseButton(button, down, x, y);
  }
  // Lets go of every key and button that `owner` still holds down, except
  // those another owner holds too, and forgets the owner. For a holder that
  // goes away without sending its key-ups (a session that ends). This is the
  // one place held keys are tracked: an injector that can hold keys down
  // overrides KeyFor, MouseButtonFor and ReleaseAll together.
  virtual void ReleaseAll(Owner owner) { (void)owner; }
};

// Applies one event by its type; unknown types do nothing. With an owner
// other than 0, keys and buttons are pressed on its behalf (KeyFor,
// MouseButtonFor), so that ReleaseAll(owner) can let go of them.
void Handle(Injector& inj, const Event& e);
void Handle(Injector& inj, const Event& e, Owner owner);

// The platform injector for the interactive desktop. Never null: when the
// desktop is not reachable yet, operations are dropped until it is.
std::shared_ptr<Injector> New();

// The in-session helper switch (off at start). While it is on, the streaming
// threads follow the desktop that receives input.
void SetHelperMode(bool on);
bool HelperMode();
// Called by a streaming thread before each capture.
void EnsureInputDesktop();
// Attaches the calling thread to the desktop that receives input now (the
// logon screen, an elevation prompt); nothing to do where there is one desktop.
void switchToInputDesktop();

// "jis" on a Japanese keyboard layout, else "us".
std::string KeyboardLayout();
// "日本語" for a Japanese layout, else the user's language tag ("en-US"), or
// empty when none is known.
std::string KeyboardLayoutName();

}  // namespace orv::input
