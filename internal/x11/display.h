// The X11 display connections of this process and their errors.
//
// Xlib's error handlers are process-wide, so there is one for the whole
// process, installed when the first connection opens. It hands every X error
// of a connection opened here to the trap set on that connection for the
// request that caused it (see ErrorTrap), logs once an error that no trap
// covers, and passes errors of connections opened elsewhere to whichever
// handler was in place before. A lost connection is marked lost instead of
// ending the process, and its owner opens a new one.
//
// Threading: Open and the destructor may run on any thread. Requests on one
// connection, and the traps around them, are made under its owner's lock:
// Xlib is initialised for threads, but a trap covers every request made on
// its connection while it is set. Connections of different owners are
// independent: a trap on one never sees another's errors.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

typedef struct _XDisplay Display;  // NOLINT: the same typedef as <X11/Xlib.h>

namespace orv::x11 {

class Connection {
 public:
  // Opens the display `name` (empty: $DISPLAY). `owner` starts the log lines
  // about the connection ("capture", "input").
  static Result<std::unique_ptr<Connection>> Open(std::string_view name, std::string_view owner);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ::Display* get() const { return dpy_; }
  unsigned long root() const { return root_; }
  // True once the connection to the server was lost; requests on it return
  // at once without effect.
  bool lost() const { return lost_.load(); }

 private:
  friend class Registry;
  Connection() = default;
  static void OnLost(::Display* d, void* self);

  ::Display* dpy_ = nullptr;
  unsigned long root_ = 0;
  std::string owner_;
  std::atomic<bool> lost_{false};
};

// Catches the X errors of the requests made on one connection while it is
// set, from its construction to its destruction; traps nest (an error goes to
// the innermost trap set before its request). Lives on one thread's stack.
class ErrorTrap {
 public:
  explicit ErrorTrap(Connection& c);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has processed every request so far and returns
  // the first error caught since the trap was set, as Xlib names it with the
  // request ("BadMatch (invalid parameter attributes), request 73.0"), or
  // "connection lost"; nothing when all went well. The error is kept: a
  // second call returns it again.
  std::optional<std::string> Check();

 private:
  friend class Registry;
  Connection& c_;
  unsigned long first_serial_ = 0;  // the first request it covers
  std::optional<std::string> error_;  // under the registry's lock
};

}  // namespace orv::x11
