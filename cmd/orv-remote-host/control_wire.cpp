#include "cmd/orv-remote-host/control_wire.h"

#include <algorithm>
#include <functional>

#include "internal/base/agent_state.h"
#include "internal/base/encoding.h"
#include "internal/base/log.h"

namespace orv::agent {
namespace {

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Registry::Registry(Clock& clock) : clock_(clock) {}

void Registry::Add(const std::string& sid, const std::string& viewer, bool relay,
                   std::shared_ptr<signaling::SessionHandle> session) {
  regAdd(sid, viewer, relay, std::move(session));
}

void Registry::Remove(const std::string& sid, const signaling::SessionHandle* session) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(sid);
    // A later session under the same id has taken the entry over.
    if (it == entries_.end() || it->second.sess.get() != session) return;
  }
  regRemove(sid);
}

void Registry::regAdd(const std::string& sid, const std::string& viewer, bool relay,
                      std::shared_ptr<signaling::SessionHandle> session) {
  Entry e;
  e.viewer = viewer;
  e.ctl = std::dynamic_pointer_cast<ControlledSession>(session);
  e.sess = std::move(session);
  e.since = clock_.Now();
  e.relay = relay;
  {
    std::lock_guard lock(mu_);
    entries_[sid] = std::move(e);
  }
  // No peers are sent: a session not yet authenticated is nobody's peer.
  NotifyControl();
}

void Registry::regAuthed(const std::string& sid, const std::string& name) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(sid);
    if (it == entries_.end()) return;
    it->second.authed = true;
    it->second.name = name;
  }
  // The notice bar would list the viewer here; this build has none.
  NotifyControl();
  broadcastPeers();
}

void Registry::regRemove(const std::string& sid) {
  {
    std::lock_guard lock(mu_);
    entries_.erase(sid);
  }
  NotifyControl();
  broadcastPeers();
}

std::vector<control::Session> Registry::regSnapshot() {
  std::vector<control::Session> out;
  std::lock_guard lock(mu_);
  for (const auto& [sid, e] : entries_) {
    control::Session s;
    s.Sid = sid;
    s.Viewer = e.viewer;
    s.Name = e.name;
    s.Since = UnixSeconds(e.since);
    s.Authed = e.authed;
    s.Relay = e.relay;
    s.Input = e.perm.Input;
    s.Clip = e.perm.Clip;
    s.Files = e.perm.Files;
    if (e.ctl) {
      // Under the registry lock: the session takes its own lock after it.
      auto [info, icon] = e.ctl->ViewerDetail();
      s.Info = control::ViewerInfo{info.App, info.OS, info.Browser, info.Screen, info.Ver};
      s.Icon = std::move(icon);
      s.IP = e.ctl->ViewerAddr();
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<session::Peer> Registry::peersFor(const std::string& sid) {
  std::vector<std::pair<std::chrono::system_clock::time_point, session::Peer>> peers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : entries_) {
      if (!e.authed) continue;
      session::Peer p;
      p.Name = e.name.empty() ? e.viewer : e.name;
      p.ID = e.viewer;
      p.Since = UnixSeconds(e.since);
      p.Self = id == sid;
      p.Input = e.perm.Input;
      peers.emplace_back(e.since, std::move(p));
    }
  }
  std::stable_sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a.second.Since < b.second.Since; });
  std::vector<session::Peer> out;
  out.reserve(peers.size());
  for (auto& [since, p] : peers) out.push_back(std::move(p));
  return out;
}

void Registry::broadcastPeers() {
  std::vector<std::pair<std::string, std::shared_ptr<ControlledSession>>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sid, e] : entries_) {
      if (e.ctl) targets.emplace_back(sid, e.ctl);
    }
  }
  // The session sends only once its viewer has authenticated.
  for (const auto& [sid, s] : targets) s->SendPeers(peersFor(sid));
}

control::Outcome Registry::setPerm(const std::string& sid, bool input, bool clip, bool files) {
  const session::Perm perm{input, clip, files};
  std::shared_ptr<ControlledSession> ctl;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(sid);
    if (it == entries_.end()) return std::unexpected(Error(kNoSuchSession));
    it->second.perm = perm;
    ctl = it->second.ctl;
  }
  if (ctl) ctl->SetPerm(perm);
  log::Infof("[{}] 権限を変更: 操作={} クリップボード={} ファイル={}", sid, input, clip, files);
  NotifyControl();
  broadcastPeers();
  return {};
}

std::vector<control::Ask> Registry::pendingAsks() {
  std::vector<control::Ask> out;
  for (const session::Ask& a : asks_->PendingAsks()) {
    out.push_back(control::Ask{a.SID, a.Name, a.IP, UnixSeconds(a.At)});
  }
  return out;
}

void Registry::notifyAsk(const std::string& sid, const std::string& name, const std::string& ip) {
  log::Infof("[{}] 接続の求め: {} ({})", sid, name, ip);
  NotifyControl();
}

control::Outcome Registry::Disconnect(const std::string& sid) {
  std::shared_ptr<signaling::SessionHandle> s;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(sid);
    if (it == entries_.end()) return std::unexpected(Error(kNoSuchSession));
    s = it->second.sess;
  }
  if (s) s->Close();
  return {};
}

void Registry::DisconnectFromBar(const std::string& sid) {
  std::shared_ptr<signaling::SessionHandle> s;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(sid);
    if (it == entries_.end() || !it->second.sess) return;
    s = it->second.sess;
  }
  log::Infof("[{}] 操作される側から切断されました", sid);
  s->Close();
}

void Registry::CloseAll() {
  std::vector<std::shared_ptr<signaling::SessionHandle>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sid, e] : entries_) {
      if (e.sess) all.push_back(e.sess);
    }
  }
  for (const auto& s : all) s->Close();
}

std::vector<session::Controller> controllers(const config::Config& c) {
  std::vector<session::Controller> out;
  for (const auto& k : c.ControllerKeys) {
    auto pub = Base64Decode(k.Pub);
    if (!pub || pub->size() != 32) continue;
    out.push_back(session::Controller{k.Label, std::move(*pub)});
  }
  return out;
}

}  // namespace orv::agent
