// The agent's registry of live viewer sessions and the local control API's
// hooks built on it. Signaling adds and removes entries; sessions report
// authentication, approval requests and ask for their peer lists; the control
// API lists, disconnects and changes the rights of viewers.
//
// Threading: every member runs on any thread. mu_ (the registry lock) guards
// the map and every field of every entry and is held only for map and field
// access: sessions are closed, given rights or sent peer lists after it is
// released, regSnapshot included: it asks the sessions for their viewers'
// descriptions and addresses after copying the entries, because the address
// waits for the session's WebRTC thread, which may be waiting for this lock.
// No session calls in here while holding its own lock. The notice (bar and
// viewer windows) has locks of its own and is called after mu_ is released;
// its hooks run on its window thread and call back in here.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "cmd/orv-remote-host/host_process.h"
#include "internal/base/clock.h"
#include "internal/control/control.h"
#include "internal/config/config.h"
#include "internal/control/hooks.h"
#include "internal/notice/notice.h"
#include "internal/session/approve.h"
#include "internal/session/types.h"
#include "internal/signaling/signaling.h"

namespace orv::agent {

inline constexpr const char* kNoSuchSession = "そのセッションはありません";

// What the registry needs of a session beyond what signaling drives; the
// agent's sessions implement it beside signaling::SessionHandle. A handle
// without it is listed but cannot be given rights or peers.
class ControlledSession {
 public:
  virtual ~ControlledSession() = default;
  virtual void SetPerm(const session::Perm& p) = 0;
  virtual void SendPeers(const std::vector<session::Peer>& peers) = 0;
  // How the viewer described itself, and its icon text.
  virtual std::pair<session::ViewerInfo, std::string> ViewerDetail() = 0;
  virtual std::string ViewerAddr() = 0;
};

class Registry final : public signaling::SessionRegistry {
 public:
  // clock: the start times of entries; must outlive the registry. notice:
  // the bar and viewer windows that list authenticated viewers (null: one
  // that keeps the list without drawing anything).
  explicit Registry(Clock& clock = SystemClock(), std::unique_ptr<notice::Notice> notice = nullptr);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // signaling::SessionRegistry.
  void Add(const std::string& sid, const std::string& viewer, bool relay,
           std::shared_ptr<signaling::SessionHandle> session) override;
  void Remove(const std::string& sid, const signaling::SessionHandle* session) override;

  void regAdd(const std::string& sid, const std::string& viewer, bool relay,
              std::shared_ptr<signaling::SessionHandle> session);
  // The sessions' OnAuthed callback.
  void regAuthed(const std::string& sid, const std::string& name);
  void regRemove(const std::string& sid);
  std::vector<control::Session> regSnapshot();
  // The peers as the viewer of `sid` sees them: the sessions' Peers callback.
  std::vector<session::Peer> peersFor(const std::string& sid);
  void broadcastPeers();
  // Connects the notice's disconnect and permission clicks to the registry.
  void wireNotice();
  control::Outcome setPerm(const std::string& sid, bool input, bool clip, bool files);
  // The requests waiting for the local user.
  std::vector<control::Ask> pendingAsks();
  // The sessions' OnAsk callback.
  void notifyAsk(const std::string& sid, const std::string& name, const std::string& ip);
  // Closes the session of `sid` (no log line); fails for an unknown one.
  control::Outcome Disconnect(const std::string& sid);
  // The notice bar's disconnect: logs and closes; an unknown one is ignored.
  void DisconnectFromBar(const std::string& sid);
  // Closes every session.
  void CloseAll();
  // How many viewer sessions are live (admitted or not). Any thread.
  size_t Count();

  // The agent's one table of approval requests, handed to every session.
  const std::shared_ptr<session::AskTable>& Asks() const { return asks_; }

  // Whether the notice bar is on, and switching it.
  bool BarOn() const { return notice_->BarOn(); }
  void SetBar(bool on) { notice_->SetBar(on); }
  // Shows every viewer window again (the control API's ShowPanel).
  void ShowPanel() { notice_->Show(); }
  notice::Notice& Notice() { return *notice_; }

  // Whether the local control API runs, so that someone can answer approval
  // requests.
  bool ControlRunning() const { return control_running_.load(); }
  void SetControlRunning(bool on) { control_running_.store(on); }

 private:
  struct Entry {
    std::string viewer;
    std::shared_ptr<signaling::SessionHandle> sess;
    std::shared_ptr<ControlledSession> ctl;  // null when the handle has no control side
    std::string name;
    std::chrono::system_clock::time_point since;
    bool relay = false;
    bool authed = false;
    session::Perm perm;
  };

  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  const std::shared_ptr<session::AskTable> asks_ = std::make_shared<session::AskTable>();
  std::atomic<bool> control_running_{false};
  // Last, so that it goes first: its window thread, which calls the hooks
  // into this registry, ends before the rest of the registry does.
  std::unique_ptr<notice::Notice> notice_;
};

class Passcodes;
class StateFile;

inline constexpr const char* kNoFixedPasscode = "固定パスコードが未設定です";
inline constexpr const char* kNotAControllerKey = "Ed25519 の公開鍵(base64 32 バイト)ではありません";
inline constexpr const char* kControllerKeyExists = "すでに登録されています";
inline constexpr const char* kControllerKeyUnknown = "その鍵は登録されていません";
inline constexpr const char* kDefaultControllerLabel = "コントローラー";

// What the control API's hooks act on; every pointer must outlive the hooks.
struct HookDeps {
  std::shared_ptr<Registry> registry;
  std::shared_ptr<config::Shared> cfg;
  std::shared_ptr<Passcodes> passcodes;
  std::shared_ptr<StateFile> state;  // rewritten when the passcode rotates
  Clock* clock = &SystemClock();     // the time a controller key is added
  // The monitors as the capture backend lists them (the device's own when empty).
  std::function<std::vector<control::Monitor>()> monitors;
  // Ends the agent (the control API's quit).
  std::function<void()> quit;
};

// The agent's hooks for the local control API. Settings hooks change the
// configuration and save it; they apply to sessions made afterwards unless
// noted at the hook.
control::Hooks MakeHooks(HookDeps deps);

// The local control API as a part of the process. Starting it switches
// sharing on, takes the notice bar's setting, serves the hooks on 127.0.0.1
// and writes control.json into the data directory; from then on the agent's
// change notifications reach it and viewers may ask for approval. A server
// that fails to start is logged and the agent runs on without it.
class ControlPart final : public Part {
 public:
  ControlPart(std::string data_dir, HookDeps deps, control::ServerOptions options = {});
  ~ControlPart() override;
  std::string_view Name() const override { return "control API"; }
  void Start() override;
  void Stop() override;
  // Whether the server runs (false before Start, after a failed start and after Stop).
  bool Running() const;

 private:
  // Change notifications come from any thread, among them a session's WebRTC
  // thread, which must not wait while the status is built (the status asks
  // that very thread for the viewer's address). They only mark the status
  // as changed; a thread of the part's own pushes it to the server.
  struct Link {
    std::mutex mu;
    std::condition_variable_any cv;
    bool pending = false;  // under mu
  };

  const std::string data_dir_;
  HookDeps deps_;
  const control::ServerOptions options_;
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
  std::unique_ptr<control::Server> server_;  // start-up's thread only
  std::jthread notifier_;                     // stopped before server_ goes
};

// The registered controller keys whose text decodes from standard base64 to
// exactly 32 bytes; the others are skipped without a message.
std::vector<session::Controller> controllers(const config::Config& c);

}  // namespace orv::agent
