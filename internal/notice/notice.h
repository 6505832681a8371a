// What the local user sees while viewers are connected: a thin red bar at the
// top of the primary screen naming them, and one small window per viewer with
// a disconnect button and three permission chips.
//
// This file holds the portable part: the viewer list, the bar's text, the
// windows' layout, placement and synchronisation, and the click handling that
// calls the registry's hooks. Drawing is a Backend's (notice_linux.cpp for
// X11), which runs its windows on a thread of its own and reads the state
// back through the Notice.
//
// Threading: every public member of Notice runs on any thread. Three locks
// for the state, never nested: mu_v_ (viewers, bar flag, hooks), mu_b_ (bar
// text), mu_p_ (the windows' copy of the viewers). Each change takes its
// snapshot under mu_v_, releases it, then stores the bar text and the
// windows' list one after the other and posts the backend under mu_be_, which
// guards only the backend's making and posting (a post does not wait for the
// backend's thread). Hooks are called with no lock held, on the backend's
// thread, so a hook may call back into the Notice.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"

namespace orv::notice {

// What a viewer may do.
struct Perm {
  bool Input = true;
  bool Clip = true;
  bool Files = true;
  friend bool operator==(const Perm&, const Perm&) = default;
};

// One connected viewer as the notice knows it.
struct Viewer {
  std::string SID;    // session id, the key
  std::string Name;   // display name; may be empty
  std::string ID;     // the viewer's identifier
  std::string Route;  // "P2P" or "リレー"; may be empty
  std::chrono::system_clock::time_point Since;
  notice::Perm Perm;
};

// Name, or ID when the name is empty.
std::string display(const Viewer& v);

// Client coordinates; left and top inclusive, right and bottom exclusive.
struct Rect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  bool Contains(int32_t x, int32_t y) const { return x >= Left && x < Right && y >= Top && y < Bottom; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The clickable zones of a viewer window.
enum Kind : int { kDisconnect = 0, kInputChip = 1, kClipChip = 2, kFilesChip = 3 };
struct Hot {
  Rect rc;
  int kind = kDisconnect;
  const char* label = "";
};

// Sizes of the two kinds of window.
inline constexpr int kBarWidth = 360;
inline constexpr int kBarHeight = 34;
inline constexpr int kViewerWidth = 352;
inline constexpr int kViewerHeight = 126;

inline constexpr const char* kBarPrefix = "遠隔操作中: ";
inline constexpr const char* kTitlePrefix = "ORV Remote — ";
inline constexpr const char* kHeadline = "遠隔操作されています";
inline constexpr const char* kFootnote = "許可を外すとその相手はできなくなります。× は最小化です。";
// The work area when the desktop does not tell.
inline constexpr Rect kFallbackWorkArea{0, 0, 1280, 800};

// The zones in the order a click tests them.
const std::array<Hot, 4>& layout();
// The kind of the first zone containing the point, if any.
std::optional<int> hitTest(int32_t x, int32_t y);
// Whether the chip of `kind` is on in `p`.
bool chipOn(const Perm& p, int kind);
// `p` with the chip of `kind` flipped.
Perm flip(Perm p, int kind);

// The viewers in display order: by Since, then by SID.
std::vector<Viewer> ordered(const std::map<std::string, Viewer>& viewers);
// The bar's text for viewers in display order; empty (hidden) when there are
// none or the bar is off.
std::string barText(const std::vector<Viewer>& ordered, bool on);
// "ID … ・ route ・ HH:MM から(elapsed)", the start time in local time.
std::string meta(const Viewer& v, std::chrono::system_clock::time_point now);

// Where the n-th viewer window goes (its outer top-left corner): stacked up
// from the bottom right of the work area, wrapping to the top in steps of 28
// pixels once a window would lie above it.
struct Point {
  int32_t X = 0, Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
Point placeWindow(int n, const Rect& work, int32_t outer_width, int32_t outer_height);

// The backend's viewer windows as the synchronisation sees them. Runs on the
// backend's thread only.
class Windows {
 public:
  virtual ~Windows() = default;
  virtual bool Has(const std::string& sid) const = 0;
  virtual std::vector<std::string> Sids() const = 0;
  // Creates the window of `v` as the `index`-th; false when that failed.
  virtual bool Create(const Viewer& v, int index) = 0;
  virtual void SetTitle(const std::string& sid, const std::string& title) = 0;
  // Whether the window is shown; a minimised window counts as shown.
  virtual bool Visible(const std::string& sid) const = 0;
  // Shows the window again, minimised or not, without taking the focus.
  virtual void Restore(const std::string& sid) = 0;
  virtual void Redraw(const std::string& sid) = 0;
  virtual void Destroy(const std::string& sid) = 0;
};

// Brings the windows in line with `list` (display order): creates the missing
// ones (index = windows existing at that moment; a failed one is retried
// next time), titles and redraws every one, restores those not shown or all
// with `show_all`, and destroys those whose viewer is gone.
void syncWindows(Windows& w, const std::vector<Viewer>& list, bool show_all);

class Notice;

// Draws the bar and the viewer windows. Made by the Notice on first use.
// Threading: RefreshBar and SyncPanel are called from any thread and only
// post to the backend's own thread; the destructor stops that thread.
class Backend {
 public:
  virtual ~Backend() = default;
  // Read the bar text again (empty: hide the bar).
  virtual void RefreshBar() = 0;
  // Synchronise the viewer windows; with show_all restore every one.
  virtual void SyncPanel(bool show_all) = 0;
  // False once the backend has given up (no display, or it was lost); the
  // Notice then makes a new one at its next change.
  virtual bool Alive() const = 0;
};

// Makes a backend for `n`, which outlives it; returns once the backend's
// windows exist or could not be made.
using BackendFactory = std::function<std::unique_ptr<Backend>(Notice& n)>;

// The desktop's backend: X11 windows on $DISPLAY.
BackendFactory DesktopBackend();

class Notice {
 public:
  using DisconnectHook = std::function<void(const std::string& sid)>;
  using PermHook = std::function<void(const std::string& sid, bool input, bool clip, bool files)>;

  // factory: null keeps the state without drawing anything. clock: the meta
  // line's "now"; must outlive the Notice.
  explicit Notice(BackendFactory factory, Clock& clock = SystemClock());
  ~Notice();
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  // Switches the bar on or off (on at first) and refreshes it.
  void SetBar(bool on);
  bool BarOn() const;
  // Either hook may be empty.
  void SetHooks(DisconnectHook disconnect, PermHook perm);
  // Adds or replaces the viewer under its SID, refreshes the bar and the
  // windows, and shows every viewer window.
  void Add(Viewer v);
  // Forgets the viewer; its window goes and the bar is refreshed.
  void Remove(const std::string& sid);
  // With viewers connected, shows (restores) every viewer window.
  void Show();
  // Rights changed elsewhere (the control API): the chips follow. No hook is
  // called. Unknown viewers are ignored.
  void SetPerm(const std::string& sid, const Perm& p);

  // For the backend, on its thread.
  std::string BarText() const;
  std::vector<Viewer> PanelList() const;
  std::optional<Viewer> ViewerFor(const std::string& sid) const;
  // A click (button release) at client coordinates of the viewer window of
  // `sid`: the disconnect zone calls the disconnect hook, a chip flips that
  // right, refreshes the windows and calls the permission hook.
  void Click(const std::string& sid, int32_t x, int32_t y);
  std::chrono::system_clock::time_point Now() const { return clock_.Now(); }

  // The viewers in display order, as the last change left them.
  std::vector<Viewer> Snapshot() const;

 private:
  std::vector<Viewer> snapshotLocked() const;  // under mu_v_
  void render(const std::vector<Viewer>& snap, bool on);
  void setPanel(std::vector<Viewer> list);
  void showPanel();
  // Flips one chip of the viewer and reports the new rights.
  void applyPerm(const std::string& sid, int chip);
  // The running backend, made or remade when needed; null when there is
  // none (no factory, or the Notice is going). Posting happens under mu_be_.
  template <typename F>
  void withBackend(bool create, F&& f);

  Clock& clock_;

  mutable std::mutex mu_v_;
  std::map<std::string, Viewer> viewers_;
  bool bar_on_ = true;
  DisconnectHook on_disconnect_;
  PermHook on_perm_;

  mutable std::mutex mu_b_;
  std::string bar_text_;

  mutable std::mutex mu_p_;
  std::vector<Viewer> panel_;
  bool panel_started_ = false;

  // The backend and its making; held while it is made (the first user waits
  // for its windows) and while posting, never while the backend calls back.
  std::mutex mu_be_;
  BackendFactory factory_;
  std::unique_ptr<Backend> backend_;
  bool closed_ = false;
};

}  // namespace orv::notice
