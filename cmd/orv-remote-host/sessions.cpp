#include "cmd/orv-remote-host/sessions.h"

#include "internal/base/encoding.h"
#include "internal/session/audio.h"
#include "internal/session/clipboard.h"
#include "internal/session/elements.h"

namespace orv::agent {
namespace {

class WebRTCSession final : public signaling::SessionHandle, public ControlledSession {
 public:
  explicit WebRTCSession(std::shared_ptr<session::Session> s) : s_(std::move(s)) {}
  Status HandleOffer(const std::string& sdp) override { return s_->HandleOffer(sdp); }
  void AddICE(std::string_view payload) override { s_->AddICE(payload); }
  void Close() override { s_->Close(); }

  void RunRelay() override { s_->RunRelay(); }

  void SetPerm(const session::Perm& p) override { s_->SetPerm(p); }
  void SendPeers(const std::vector<session::Peer>& peers) override { s_->SendPeers(peers); }
  std::pair<session::ViewerInfo, std::string> ViewerDetail() override { return s_->ViewerDetail(); }
  std::string ViewerAddr() override { return s_->ViewerAddr(); }

 private:
  std::shared_ptr<session::Session> s_;
};

// A dialled relay, until its session takes it.
class RelayLink final : public signaling::RelayLink {
 public:
  explicit RelayLink(std::shared_ptr<session::RelayConn> c) : conn(std::move(c)) {}
  const std::shared_ptr<session::RelayConn> conn;
};

}  // namespace

WebRTCSessions::WebRTCSessions(std::shared_ptr<config::Shared> cfg, std::shared_ptr<input::Injector> injector,
                               std::shared_ptr<session::AuthLimiter> limiter, std::shared_ptr<files::Service> files,
                               std::shared_ptr<clip::Clipboard> clipboard)
    : cfg_(std::move(cfg)),
      injector_(std::move(injector)),
      limiter_(std::move(limiter)),
      files_(std::move(files)),
      clipboard_(std::move(clipboard)) {}

void WebRTCSessions::SetRegistry(std::shared_ptr<Registry> registry, std::function<bool()> can_ask) {
  registry_ = std::move(registry);
  can_ask_ = std::move(can_ask);
}

session::Options WebRTCSessions::MakeSessionOptions(const signaling::SessionOptions& opt) const {
  session::Options o;
  o.ICEServers = opt.ICEServers;
  o.Name = opt.Name;
  o.Platform = opt.Platform;
  o.Version = opt.Version;
  o.Keys = opt.Keys;
  o.Quality = opt.Quality;
  o.Video = session::ParseVideoMode(opt.VideoMode);
  o.Audio = opt.Audio;
  o.AudioCfg = opt.AudioCfg;
  // Asking is offered only when configured and someone can answer.
  o.AllowAsk = opt.AllowAsk && registry_ && can_ask_ && can_ask_();
  if (registry_) {
    o.Asks = registry_->Asks();
    o.OnAuthed = [r = registry_](const std::string& sid, const std::string& name) { r->regAuthed(sid, name); };
    o.OnAsk = [r = registry_](const std::string& sid, const std::string& name, const std::string& ip) {
      r->notifyAsk(sid, name, ip);
    };
    o.Peers = [r = registry_](const std::string& sid) { return r->peersFor(sid); };
  }
  o.ViewerIP = opt.ViewerIP;
  o.OnClosed = opt.OnClosed;
  o.Seat = opt.Seat;
  o.Services = session::NewPlatformServices(injector_, clipboard_);
  o.Subsystems.push_back(session::ClipboardFeature(o.Services));
  o.Subsystems.push_back(session::AudioFeature());
  o.Subsystems.push_back(session::ElementsFeature());
  o.Limiter = limiter_;
  o.Files = files_;
  // Evaluated at every proof, so a key registered or removed meanwhile counts.
  o.Controllers = [cfg = cfg_] { return cfg ? controllers(cfg->Snapshot()) : std::vector<session::Controller>{}; };
  return o;
}

Result<std::shared_ptr<signaling::SessionHandle>> WebRTCSessions::New(const std::string& sid, const std::string& viewer,
                                                           std::shared_ptr<signaling::Signaler> sig, signaling::SessionOptions opt) {
  auto s = session::Session::New(sid, viewer, std::move(sig), MakeSessionOptions(opt));
  if (!s) return Fail(s.error());
  return std::shared_ptr<signaling::SessionHandle>(std::make_shared<WebRTCSession>(std::move(*s)));
}

Result<std::shared_ptr<signaling::RelayLink>> WebRTCSessions::DialRelay(const std::string& server, const std::string& sid,
                                                             const std::string& token) {
  auto conn = session::RelayConn::Dial(server, sid, token);
  if (!conn) return Fail(conn.error());
  return std::shared_ptr<signaling::RelayLink>(std::make_shared<RelayLink>(std::move(*conn)));
}

Result<std::shared_ptr<signaling::SessionHandle>> WebRTCSessions::NewRelaySession(const std::string& sid, const std::string& viewer,
                                                                       std::shared_ptr<signaling::RelayLink> link, signaling::SessionOptions opt) {
  auto* relay = dynamic_cast<RelayLink*>(link.get());
  if (!relay || !relay->conn) return Fail("session: not a relay connection of this build");
  auto s = session::Session::NewRelay(sid, viewer, relay->conn, MakeSessionOptions(opt));
  if (!s) {
    relay->conn->Close();
    return Fail(s.error());
  }
  return std::shared_ptr<signaling::SessionHandle>(std::make_shared<WebRTCSession>(std::move(*s)));
}

}  // namespace orv::agent
