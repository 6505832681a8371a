#include "internal/signaling/signaling.h"

#include <fmt/format.h>  // formatting of orv::Error needs the full formatter definitions
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/agent_state.h"
#include "internal/base/log.h"
#include "internal/base/url.h"
#include "internal/base/version.h"
#include "internal/base/ws_client.h"
#include "internal/server/server_api.h"
#include "internal/signaling/keyed_worker.h"

namespace orv::signaling {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSharingOff = "この端末は共有を停止しています";
constexpr const char* kTooManyPending = "too many viewers are waiting to be admitted; try again later";
constexpr auto kHandshakeTimeout = 45s;
constexpr auto kWriteTimeout = 10s;
constexpr auto kPongTimeout = 5s;
// The viewers' requests of one connection run off its read loop: a slow TURN
// request or session set-up for one viewer holds up no other. At most this
// many at once, and this many waiting.
constexpr size_t kWorkerThreads = 4;
constexpr size_t kMaxWaitingRequests = 256;

// The sending side of one connection.
class WsSignaler final : public Signaler {
 public:
  explicit WsSignaler(std::shared_ptr<ws::Conn> conn) : conn_(std::move(conn)) {}

  void Send(const std::string& to, const std::string& type, const std::string& sid,
            const OrderedJson& payload) override {
    SigMsg m;
    m.Type = type;
    m.To = to;
    m.SID = sid;
    m.Payload = DumpCompact(payload);
    Write(m);
  }

  // A message as it stands (no payload when m.Payload is empty).
  void Write(const SigMsg& m) {
    const std::string text = EncodeSigMsg(m);
    std::lock_guard lock(mu_);
    (void)conn_->WriteText(text, kWriteTimeout);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<ws::Conn> conn_;
};

class Unavailable final : public SessionFactory {
 public:
  Result<std::shared_ptr<SessionHandle>> New(const std::string&, const std::string&, std::shared_ptr<Signaler>,
                                             SessionOptions) override {
    return Fail(kSessionsUnavailable);
  }
  Result<std::shared_ptr<RelayLink>> DialRelay(const std::string&, const std::string&, const std::string&) override {
    return Fail(kSessionsUnavailable);
  }
  Result<std::shared_ptr<SessionHandle>> NewRelaySession(const std::string&, const std::string&,
                                                         std::shared_ptr<RelayLink>, SessionOptions) override {
    return Fail(kSessionsUnavailable);
  }
};

class Nothing final : public SessionRegistry {
 public:
  void Add(const std::string&, const std::string&, bool, std::shared_ptr<SessionHandle>) override {}
  void Remove(const std::string&, const SessionHandle*) override {}
};

// The session map of one connection. Each session gets a slot that its close
// callback carries, so a late close of a replaced session finds that the map
// no longer refers to it and leaves the replacement alone.
struct SessionMap {
  struct Slot {
    bool closed = false;
    const SessionHandle* self = nullptr;
  };
  struct Entry {
    std::shared_ptr<SessionHandle> session;
    std::shared_ptr<Slot> slot;
    std::string viewer;
  };

  std::mutex mu;
  std::map<std::string, Entry> entries;

  std::shared_ptr<SessionHandle> Find(const std::string& sid) {
    std::lock_guard lock(mu);
    auto it = entries.find(sid);
    return it == entries.end() ? nullptr : it->second.session;
  }

  // Takes the session of `sid` out of the map (and the count); the caller closes it.
  std::shared_ptr<SessionHandle> Take(const std::string& sid) {
    std::shared_ptr<SessionHandle> s;
    {
      std::lock_guard lock(mu);
      auto it = entries.find(sid);
      if (it == entries.end()) return nullptr;
      s = std::move(it->second.session);
      entries.erase(it);
    }
    AddLiveSessions(-1);
    return s;
  }

  // False when the session closed before it could be recorded.
  bool Put(const std::string& sid, std::shared_ptr<SessionHandle> s, std::shared_ptr<Slot> slot,
           const std::string& viewer) {
    {
      std::lock_guard lock(mu);
      slot->self = s.get();
      if (slot->closed) return false;
      entries[sid] = Entry{std::move(s), std::move(slot), viewer};
    }
    AddLiveSessions(1);
    return true;
  }

  // For the close callback: removes the entry only while it is this slot's.
  // Returns the session the slot stands for.
  const SessionHandle* Release(const std::string& sid, const std::shared_ptr<Slot>& slot, bool* was_there) {
    std::lock_guard lock(mu);
    slot->closed = true;
    auto it = entries.find(sid);
    *was_there = it != entries.end() && it->second.slot == slot;
    if (*was_there) entries.erase(it);
    return slot->self;
  }

  struct Live {
    std::string sid;
    std::string viewer;
    std::shared_ptr<SessionHandle> session;
  };
  std::vector<Live> All() {
    std::lock_guard lock(mu);
    std::vector<Live> out;
    for (auto& [sid, e] : entries) out.push_back(Live{sid, e.viewer, e.session});
    return out;
  }
};

class Connection {
 public:
  Connection(const SignalingDeps& deps, std::shared_ptr<WsSignaler> sig)
      : deps_(deps), sig_(std::move(sig)), map_(std::make_shared<SessionMap>()) {}

  // On the read loop: the viewers' requests go to the worker, in order per
  // session identifier.
  void Handle(SigMsg m) {
    if (m.Type == "hello") {
      log::Infof("signaling ready (id={})", m.ID);
    } else if (m.Type == "error") {
      log::Infof("signaling error: {} (sid={})", m.Error, m.SID);
    } else if (m.Type == "connect" || m.Type == "ice" || m.Type == "bye" || m.Type == "relay") {
      const std::string sid = m.SID;
      const std::string type = m.Type;
      if (!worker_.Post(sid, [this, m = std::move(m)] { Run(m); })) {
        log::Infof("[{}] signaling: dropped a \"{}\" message ({} requests are waiting)", sid, type,
                   kMaxWaitingRequests);
      }
    }
  }

  // The read loop has ended: requests not yet started are dropped, running
  // ones finish.
  void StopWorker() {
    stopping_.request_stop();  // ends a TURN request in progress
    worker_.Stop();
  }

  // The connection is gone: every session of it closes.
  void CloseAll() {
    for (auto& live : map_->All()) live.session->Close();
  }

  // The agent is stopping: every viewer is told "bye", then its session closes.
  void ByeAll() {
    for (auto& live : map_->All()) {
      SigMsg bye;
      bye.Type = "bye";
      bye.To = live.viewer;
      bye.SID = live.sid;
      sig_->Write(bye);
      live.session->Close();
    }
  }

 private:
  // On the worker.
  void Run(const SigMsg& m) {
    if (m.Type == "connect") {
      OnConnect(m);
    } else if (m.Type == "ice") {
      if (auto s = map_->Find(m.SID)) s->AddICE(m.Payload);
    } else if (m.Type == "bye") {
      if (auto s = map_->Find(m.SID)) s->Close();
    } else if (m.Type == "relay") {
      OnRelay(m);
    }
  }

  void SendError(const SigMsg& m, const std::string& text) {
    sig_->Send(m.From, "error", m.SID, OrderedJson{{"error", text}});
  }

  void OnConnect(const SigMsg& m) {
    auto payload = ParseJson(m.Payload);
    if (!payload || !payload->is_object()) return;
    auto sdp = ReadText(*payload, "sdp");
    if (!sdp || sdp->empty()) return;
    if (!SharingEnabled()) {
      SendError(m, kSharingOff);
      return;
    }
    log::Infof("[{}] incoming from {}", m.SID, m.From);
    // A second "connect" for a session id still in use replaces that session.
    if (auto earlier = map_->Take(m.SID)) earlier->Close();
    auto seat = TakeSeat(m);
    if (!seat) return;

    SessionOptions opt = Options(m, false);
    opt.ICEServers = server::iceServers(*deps_.client, *deps_.cfg, stopping_.get_token());
    auto slot = std::make_shared<SessionMap::Slot>();
    opt.OnClosed = OnClosed(slot, false, *seat);
    opt.Seat = std::move(*seat);
    auto created = deps_.sessions->New(m.SID, m.From, sig_, std::move(opt));
    if (!created) {
      log::Infof("[{}] session: {}", m.SID, created.error());
      SendError(m, created.error().text());
      return;
    }
    auto session = *created;
    if (map_->Put(m.SID, session, slot, m.From)) deps_.registry->Add(m.SID, m.From, false, session);
    if (auto st = session->HandleOffer(*sdp); !st) {
      log::Infof("[{}] offer: {}", m.SID, st.error());
      session->Close();
    }
  }

  void OnRelay(const SigMsg& m) {
    // The viewer falls back from WebRTC to the relay under the same id.
    if (auto earlier = map_->Take(m.SID)) earlier->Close();
    if (!SharingEnabled()) {
      SendError(m, kSharingOff);
      return;
    }
    log::Infof("[{}] relay requested by {}", m.SID, m.From);
    auto seat = TakeSeat(m);
    if (!seat) return;
    auto [server, token] = deps_.cfg->Read([](const config::Config& c) { return std::pair(c.Server, c.Token); });
    auto link = deps_.sessions->DialRelay(server, m.SID, token);
    if (!link) {
      log::Infof("[{}] relay dial: {}", m.SID, link.error());
      SendError(m, "relay unavailable: " + link.error().text());
      return;
    }
    SessionOptions opt = Options(m, true);
    auto slot = std::make_shared<SessionMap::Slot>();
    opt.OnClosed = OnClosed(slot, true, *seat);
    opt.Seat = std::move(*seat);
    auto created = deps_.sessions->NewRelaySession(m.SID, m.From, *link, std::move(opt));
    if (!created) {
      log::Infof("[{}] session: {}", m.SID, created.error());
      SendError(m, created.error().text());
      return;
    }
    auto session = *created;
    if (map_->Put(m.SID, session, slot, m.From)) deps_.registry->Add(m.SID, m.From, true, session);
    std::thread([session] { session->RunRelay(); }).detach();
  }

  // A seat among the sessions not yet admitted (null when nothing bounds
  // them), or nothing when all are taken: then the viewer is refused.
  std::optional<std::shared_ptr<session::PendingLimit::Seat>> TakeSeat(const SigMsg& m) {
    if (!deps_.pending) return std::shared_ptr<session::PendingLimit::Seat>();
    if (auto seat = deps_.pending->TryTake()) return seat;
    log::Infof("[{}] refused: {} viewers are waiting to be admitted", m.SID, deps_.pending->Max());
    SendError(m, kTooManyPending);
    return std::nullopt;
  }

  SessionOptions Options(const SigMsg& m, bool relay) const {
    const config::Config c = deps_.cfg->Snapshot();
    SessionOptions o;
    o.Name = c.Name;
    o.Platform = kPlatform;
    o.Version = kVersion;
    o.Keys = deps_.keys;
    o.Quality = {c.FPS, c.Scale, c.Quality, c.Kbps};
    if (relay && o.Quality.Kbps < 1) o.Quality.Kbps = 6000;
    o.VideoMode = c.Video;
    o.Audio = c.Audio;
    o.AudioCfg = session::AudioConfig{.Source = c.AudioSource, .Channels = 2, .FrameMs = 20, .BitrateBps = 96000};
    o.AllowAsk = c.AskAllowed();
    o.ViewerIP = m.FromIP;
    return o;
  }

  // The session's close callback. It may run after this connection has ended,
  // so it holds the map and a copy of the dependencies.
  std::function<void(const std::string&, bool)> OnClosed(std::shared_ptr<SessionMap::Slot> slot, bool relay,
                                                         std::shared_ptr<session::PendingLimit::Seat> seat) {
    return [map = map_, deps = deps_, slot = std::move(slot), relay, seat = std::move(seat)](const std::string& sid,
                                                                                              bool authed) {
      if (seat) seat->Release();
      bool was_there = false;
      const SessionHandle* self = map->Release(sid, slot, &was_there);
      if (was_there) AddLiveSessions(-1);
      if (self) deps.registry->Remove(sid, self);
      log::Sessionf(sid, "{}", relay ? "relay closed" : "closed");
      if (!authed) return;
      auto [mode, rotate] =
          deps.cfg->Read([](const config::Config& c) { return std::pair(c.PasscodeMode, c.AutoRotate); });
      if ((mode == "auto" || mode == "both") && rotate == "session") {
        if (deps.rotate_passcode) deps.rotate_passcode();
        // The new passcode itself is a secret and stays out of the log.
        if (!relay) log::Infof("auto passcode rotated");
        if (deps.write_state) deps.write_state();
      }
    };
  }

  SignalingDeps deps_;
  std::shared_ptr<WsSignaler> sig_;
  std::shared_ptr<SessionMap> map_;
  std::stop_source stopping_;
  // Last: stopped (its jobs joined) before what they use goes.
  KeyedWorker worker_{kWorkerThreads, kMaxWaitingRequests};
};

}  // namespace

SessionFactory& UnavailableSessions() {
  static Unavailable f;
  return f;
}

SessionRegistry& NoRegistry() {
  static Nothing r;
  return r;
}

std::string SignalingURL(const std::string& server, const std::string& token) {
  return url::WebSocketBase(server) + "/ws/device?token=" + url::QueryEscape(token) +
         "&version=" + url::QueryEscape(kVersion);
}

Error runSignaling(const SignalingDeps& in, std::stop_token stop) {
  SignalingDeps deps = in;
  if (!deps.sessions) deps.sessions = &UnavailableSessions();
  if (!deps.registry) deps.registry = &NoRegistry();
  auto [server, token, id] = deps.cfg->Read([](const config::Config& c) { return std::tuple(c.Server, c.Token, c.ID); });

  ws::DialOptions dial;
  dial.handshake_timeout = kHandshakeTimeout;
  dial.proxy_from_environment = true;
  // A pong that cannot be written within this time ends the reading.
  dial.control_write_timeout = kPongTimeout;
  dial.read_message_max = kMaxSignalingMessage;
  dial.stop = stop;  // stopping the agent must not wait out a slow dial
  auto dialled = ws::Conn::Dial(SignalingURL(server, token), dial);
  if (!dialled) {
    const Error& err = dialled.error();
    if (auto status = err.http_status()) return err.wrap(fmt::format("dial {}", *status));
    return err;
  }
  std::shared_ptr<ws::Conn> conn = std::move(*dialled);
  log::Infof("connected to {} as {}", server, id);
  SetConnected(true);
  NotifyControl();

  auto sig = std::make_shared<WsSignaler>(conn);
  Connection connection(deps, sig);
  // Stopping: no new requests start, every viewer is told "bye" and its
  // session closes, then the socket closes and the read below ends.
  std::stop_callback on_stop(stop, [&connection, conn] {
    connection.StopWorker();
    connection.ByeAll();
    conn->Close();
  });
  Error reason;
  bool logged_deep = false;  // once per connection
  for (;;) {
    auto msg = conn->Read();
    if (!msg) {
      reason = msg.error();
      break;
    }
    if (msg->oversized) {
      log::Infof("signaling: dropped a message of {} bytes (over {})", msg->oversized, kMaxSignalingMessage);
      continue;
    }
    auto decoded = DecodeSigMsg(msg->data);
    if (!decoded) {
      // Malformed messages are skipped quietly; one past the limits is worth a line.
      if (Is(decoded.error(), kJsonTooDeep) && !logged_deep) {
        log::Infof("signaling: dropped a message: {} (over {} levels)", decoded.error(), kMaxJsonDepth);
        logged_deep = true;
      }
      continue;
    }
    connection.Handle(std::move(*decoded));
  }
  connection.StopWorker();
  connection.CloseAll();
  SetConnected(false);
  NotifyControl();
  conn->Close();
  return reason;
}

std::string FormatPause(std::chrono::seconds pause) { return fmt::format("{}s", pause.count()); }

void SignalingLoop(const SignalingDeps& deps, Clock& clock, std::stop_token stop) {
  std::chrono::seconds pause(3);
  while (!stop.stop_requested()) {
    Error reason = runSignaling(deps, stop);
    if (stop.stop_requested()) return;
    if (reason.http_status() == 401) {
      log::Infof("token rejected; re-enrolling");
      deps.cfg->Update([](config::Config& c) {
        c.ID.clear();
        c.Token.clear();
      });
      if (auto st = server::enroll(*deps.client, *deps.cfg); !st) {
        log::Infof("enroll: {}", st.error());
      } else if (deps.write_state) {
        // state.json tells other programs the device identifier: keep it current.
        deps.write_state();
      }
    } else if (!reason.text().empty()) {
      log::Infof("signaling: {} (retry in {})", reason, FormatPause(pause));
    }
    if (stop.stop_requested()) return;
    if (!clock.SleepFor(pause, stop)) return;
    if (pause < std::chrono::seconds(30)) pause *= 2;
  }
}

}  // namespace orv::signaling
