#include "cmd/orv-remote-host/control_wire.h"

#include <algorithm>
#include <functional>

#include "internal/base/agent_state.h"
#include "internal/base/encoding.h"
#include "internal/base/log.h"
#include "internal/base/version.h"
#include "internal/capture/capture.h"
#include "internal/encoder/encoder.h"
#include "internal/server/eula.h"
#include "internal/server/server_api.h"
#include "cmd/orv-remote-host/passcodes.h"
#include "cmd/orv-remote-host/state.h"

namespace orv::agent {
namespace {

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Registry::Registry(Clock& clock, std::unique_ptr<notice::Notice> n)
    : clock_(clock), notice_(n ? std::move(n) : std::make_unique<notice::Notice>(nullptr)) {
  wireNotice();
}

void Registry::wireNotice() {
  notice_->SetHooks([this](const std::string& sid) { DisconnectFromBar(sid); },
                    [this](const std::string& sid, bool input, bool clip, bool files) {
                      (void)setPerm(sid, input, clip, files);  // an unknown session: nothing to do
                    });
}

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
  notice::Viewer v;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(sid);
    if (it == entries_.end()) return;
    it->second.authed = true;
    it->second.name = name;
    const Entry& e = it->second;
    v = notice::Viewer{sid, name, e.viewer, e.relay ? "リレー" : "P2P", e.since,
                       notice::Perm{e.perm.Input, e.perm.Clip, e.perm.Files}};
  }
  notice_->Add(std::move(v));
  NotifyControl();
  broadcastPeers();
}

void Registry::regRemove(const std::string& sid) {
  {
    std::lock_guard lock(mu_);
    entries_.erase(sid);
  }
  notice_->Remove(sid);
  NotifyControl();
  broadcastPeers();
}

std::vector<control::Session> Registry::regSnapshot() {
  std::vector<control::Session> out;
  std::vector<std::shared_ptr<ControlledSession>> ctls;
  {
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
      out.push_back(std::move(s));
      ctls.push_back(e.ctl);
    }
  }
  // Asked after the lock is released: finding the viewer's address waits for
  // the session's WebRTC thread, which may itself be waiting for the registry
  // (its admission asks for the peer list).
  for (size_t i = 0; i < out.size(); ++i) {
    if (!ctls[i]) continue;
    auto [info, icon] = ctls[i]->ViewerDetail();
    out[i].Info = control::ViewerInfo{info.App, info.OS, info.Browser, info.Screen, info.Ver};
    out[i].Icon = std::move(icon);
    out[i].IP = ctls[i]->ViewerAddr();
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
  // The chips show the rights as they are now, whoever changed them.
  notice_->SetPerm(sid, notice::Perm{input, clip, files});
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

size_t Registry::Count() {
  std::lock_guard lock(mu_);
  return entries_.size();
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

namespace orv::agent {
namespace {

std::vector<control::Monitor> DeviceMonitors() {
  std::vector<control::Monitor> out;
  for (const capture::Monitor& m : capture::ListMonitors()) {
    out.push_back(control::Monitor{m.ID, m.Name, m.W, m.H, m.Primary});
  }
  return out;
}

control::Outcome AsOutcome(Status st) {
  if (!st) return std::unexpected(st.error());
  return {};
}

bool Enrolled(const config::Shared& cfg) {
  return cfg.Read([](const config::Config& c) { return !c.ID.empty() && !c.Token.empty(); });
}

}  // namespace

control::Hooks MakeHooks(HookDeps deps) {
  auto d = std::make_shared<HookDeps>(std::move(deps));
  if (!d->monitors) d->monitors = DeviceMonitors;
  control::Hooks h;

  h.Status = [d] {
    const config::Config c = d->cfg->Snapshot();
    control::Status s;
    s.ID = c.ID;
    s.Name = c.Name;
    s.Server = c.Server;
    s.PasscodeMode = c.PasscodeMode;
    s.FPS = c.FPS;
    s.Scale = c.Scale;
    s.Kbps = c.Kbps;
    s.Video = c.Video;
    s.AudioSource = c.AudioSource;
    s.Platform = kPlatform;
    s.Version = kVersion;
    s.Connected = Connected();
    s.Sharing = SharingEnabled();
    s.AutoPasscode = d->passcodes->current();
    s.HasFixed = d->passcodes->HasFixed();
    s.Encoder = encoder::Selected();
    s.AudioOn = c.Audio;
    s.Monitors = d->monitors();
    s.Sessions = d->registry->regSnapshot();
    s.NoticeBar = d->registry->BarOn();
    s.AllowAsk = c.AskAllowed();
    for (const auto& k : c.ControllerKeys) s.Controllers.push_back(control::ControllerKey{k.Label, k.Pub, k.Added});
    if (auto terms = server::eulaPending()) s.EulaRequired = control::EulaInfo{terms->Version, terms->Hash, terms->Body};
    s.Asks = d->registry->pendingAsks();
    return s;
  };

  h.RotatePasscode = [d] {
    d->passcodes->rotate();
    if (d->state) writeState(*d->state, *d->cfg, *d->passcodes);
    return d->passcodes->current();
  };

  // Both passcode hooks take effect at the next challenge of every session,
  // which reads the keys afresh.
  h.SetFixed = [d](const std::string& passcode) { return AsOutcome(d->passcodes->SetFixed(passcode)); };

  h.SetPasscodeMode = [d](const std::string& mode) -> control::Outcome {
    if (mode != "auto" && !d->passcodes->HasFixed()) return std::unexpected(Error(kNoFixedPasscode));
    return AsOutcome(d->cfg->UpdateAndSave([&](config::Config& c) { c.PasscodeMode = mode; }));
  };

  // A value outside its range is left as it was, without an error.
  h.SetQuality = [d](int64_t fps, double scale, int64_t kbps) {
    return AsOutcome(d->cfg->UpdateAndSave([&](config::Config& c) {
      if (fps >= 1 && fps <= 60) c.FPS = static_cast<int>(fps);
      if (scale >= 0.25 && scale <= 1) c.Scale = scale;
      if (kbps >= 200 && kbps <= 50000) c.Kbps = static_cast<int>(kbps);
    }));
  };

  h.SetAudio = [d](bool on, const std::string& source) {
    return AsOutcome(d->cfg->UpdateAndSave([&](config::Config& c) {
      c.Audio = on;
      if (source == "system" || source == "mic") c.AudioSource = source;
    }));
  };

  // Not saved: every start shares.
  h.SetSharing = [d](bool on) -> control::Outcome {
    SetSharingEnabled(on);
    if (!on) d->registry->CloseAll();
    NotifyControl();
    return {};
  };

  h.SetName = [d](const std::string& name) -> control::Outcome {
    if (auto st = d->cfg->UpdateAndSave([&](config::Config& c) { c.Name = name; }); !st) return std::unexpected(st.error());
    if (Enrolled(*d->cfg)) {
      const server::HttpClient client(std::chrono::seconds(8));
      if (auto st = server::renameOnServer(client, *d->cfg); !st) log::Infof("サーバーへの名前反映に失敗: {}", st.error());
    }
    return {};
  };

  h.Disconnect = [d](const std::string& sid) { return d->registry->Disconnect(sid); };
  // Applies to the live session at once.
  h.SetPerm = [d](const std::string& sid, bool input, bool clip, bool files) {
    return d->registry->setPerm(sid, input, clip, files);
  };
  h.ShowPanel = [d] { d->registry->ShowPanel(); };

  h.SetNoticeBar = [d](bool on) {
    d->registry->SetBar(on);
    return AsOutcome(d->cfg->UpdateAndSave([&](config::Config& c) { c.SetNoticeBar(on); }));
  };

  h.SetAllowAsk = [d](bool on) {
    return AsOutcome(d->cfg->UpdateAndSave([&](config::Config& c) { c.SetAllowAsk(on); }));
  };

  h.AddController = [d](const std::string& label, const std::string& pub) -> control::Outcome {
    auto key = Base64Decode(pub);
    if (!key || key->size() != 32) return std::unexpected(Error(kNotAControllerKey));
    const std::string name = label.empty() ? kDefaultControllerLabel : label;
    const int64_t added = UnixSeconds(d->clock->Now());
    bool appended = false;
    auto st = d->cfg->TryUpdateAndSave([&](config::Config& c) -> Status {
      for (const auto& k : c.ControllerKeys) {
        if (k.Pub == pub) return Fail(kControllerKeyExists);
      }
      c.ControllerKeys.push_back(config::ControllerKey{name, pub, added});
      appended = true;
      return {};
    });
    if (appended) log::Infof("コントローラー鍵を登録: {}", name);
    return AsOutcome(std::move(st));
  };

  // Sessions already admitted with the key stay connected.
  h.RemoveController = [d](const std::string& pub) {
    return AsOutcome(d->cfg->TryUpdateAndSave([&](config::Config& c) -> Status {
      const auto n = std::erase_if(c.ControllerKeys, [&](const config::ControllerKey& k) { return k.Pub == pub; });
      if (n == 0) return Fail(kControllerKeyUnknown);
      return {};
    }));
  };

  h.AcceptEula = [d] {
    // The terms may be long: no overall time-out.
    const server::HttpClient client(std::chrono::milliseconds(0));
    return AsOutcome(server::acceptCurrentEula(client, *d->cfg));
  };

  h.PendingAsks = [d] { return d->registry->pendingAsks(); };
  h.AnswerAsk = [d](const std::string& sid, bool allow) { return d->registry->Asks()->AnswerAsk(sid, allow); };
  h.Quit = [d] {
    if (d->quit) d->quit();
  };
  return h;
}

}  // namespace orv::agent

namespace orv::agent {

ControlPart::ControlPart(std::string data_dir, HookDeps deps, control::ServerOptions options)
    : data_dir_(std::move(data_dir)), deps_(std::move(deps)), options_(options) {}

ControlPart::~ControlPart() { Stop(); }

void ControlPart::Start() {
  SetSharingEnabled(true);
  deps_.registry->SetBar(deps_.cfg->Read([](const config::Config& c) { return c.ShowNoticeBar(); }));
  auto server = control::Start(data_dir_, MakeHooks(deps_), options_);
  if (!server) {
    log::Infof("control API: {}", server.error());
    return;
  }
  server_ = std::move(*server);
  notifier_ = std::jthread([link = link_, server = server_.get()](std::stop_token stop) {
    std::unique_lock lock(link->mu);
    while (link->cv.wait(lock, stop, [&] { return link->pending; })) {
      link->pending = false;
      lock.unlock();
      server->Notify();  // builds the status: may wait for sessions and the registry
      lock.lock();
    }
  });
  SetControlNotifier([link = link_] {
    {
      std::lock_guard lock(link->mu);
      link->pending = true;
    }
    link->cv.notify_one();
  });
  deps_.registry->SetControlRunning(true);
}

void ControlPart::Stop() {
  if (!server_) return;
  deps_.registry->SetControlRunning(false);
  SetControlNotifier(nullptr);
  notifier_ = {};   // joins the notifier before the server goes
  server_.reset();  // joins the server's threads
}

bool ControlPart::Running() const { return server_ != nullptr; }

}  // namespace orv::agent
