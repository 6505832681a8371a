#include "internal/session/soak/soak.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/log.h"
#include "internal/capture/backend.h"
#include "internal/session/fake_platform.h"
#include "internal/session/auth.h"
#include "internal/session/session.h"
#include "internal/webrtc/loopback/loopback_viewer.h"

namespace orv::session::soak {

using namespace std::chrono_literals;
using webrtc::loopback::LoopbackViewer;

std::string_view EndingName(Ending e) {
  switch (e) {
    case Ending::Bye: return "Bye";
    case Ending::Vanish: return "Vanish";
    case Ending::FailedAuth: return "FailedAuth";
    case Ending::Lockout: return "Lockout";
    case Ending::NeverConnected: return "NeverConnected";
    case Ending::CloseDuringAnswer: return "CloseDuringAnswer";
    case Ending::Shutdown: return "Shutdown";
  }
  return "?";
}

namespace {

constexpr int kScreenW = 160, kScreenH = 120;
constexpr size_t kLogTail = 300;

// One monitor showing a still picture.
class StillScreen final : public capture::CaptureBackend {
 public:
  StillScreen() {
    auto img = std::make_shared<capture::Image>();
    img->Reset(kScreenW, kScreenH);
    for (int y = 0; y < kScreenH; y++) {
      uint8_t* row = img->Row(y);
      for (int x = 0; x < kScreenW; x++) {
        row[x * 4 + 0] = static_cast<uint8_t>(x * 3);
        row[x * 4 + 1] = static_cast<uint8_t>(y * 2);
        row[x * 4 + 2] = static_cast<uint8_t>(x + y);
        row[x * 4 + 3] = 255;
      }
    }
    img_ = std::move(img);
  }
  capture::Rect bounds(int m) override { return m == 0 ? capture::Rect{{0, 0}, {kScreenW, kScreenH}} : capture::Rect{}; }
  void close() override {}
  int count() override { return 1; }
  Result<capture::GrabResult> grab(uint64_t, int, int) override { return capture::GrabResult{img_, false, true}; }
  void release(uint64_t) override {}

 private:
  std::shared_ptr<const capture::Image> img_;
};

}  // namespace

struct Rig::Impl {
  RigOptions opt;
  StillScreen screen;
  Bytes key = crypto::RandomBytes(32);
  Bytes salt = crypto::RandomBytes(16);

  std::mutex mu;
  std::condition_variable cv;
  int live = 0;  // sessions not yet destroyed
  int next = 0;
  std::deque<std::string> log_tail;

  void Born() {
    std::lock_guard lk(mu);
    ++live;
  }
  void Gone() {
    {
      std::lock_guard lk(mu);
      --live;
    }
    cv.notify_all();
  }
  void Log(std::string_view line) {
    std::lock_guard lk(mu);
    log_tail.emplace_back(line);
    if (log_tail.size() > kLogTail) log_tail.pop_front();
  }
  void DumpLog() {
    std::lock_guard lk(mu);
    for (const auto& l : log_tail) fprintf(stderr, "%s\n", l.c_str());
    log_tail.clear();
  }
};

namespace {

// The signaling server as a direct line to the viewer. The session holds it
// for its whole life, so its end tells that the session is gone.
class ViewerLink final : public Signaler {
 public:
  ViewerLink(std::shared_ptr<Rig::Impl> rig, std::shared_ptr<LoopbackViewer> viewer)
      : rig_(std::move(rig)), viewer_(std::move(viewer)) {
    rig_->Born();
  }
  ~ViewerLink() override { rig_->Gone(); }

  void Send(const std::string&, const std::string& type, const std::string&, const OrderedJson& payload) override {
    if (type == "answer") {
      if (!drop_answer) {
        auto sdp = payload.find("sdp");
        if (sdp != payload.end() && sdp->is_string()) (void)viewer_->SetAnswer(sdp->get<std::string>());
      }
      if (close_on_answer) {
        if (auto s = session.lock()) s->Close();
      }
    } else if (type == "ice") {
      if (auto c = webrtc::ParseICECandidateInit(DumpCompact(payload))) (void)viewer_->AddCandidate(*c);
      {
        std::lock_guard lk(mu_);
        ++candidates_;
      }
      cv_.notify_all();
    }
  }

  bool WaitCandidate(std::chrono::milliseconds max) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, max, [&] { return candidates_ > 0; });
  }

  std::weak_ptr<Session> session;
  bool drop_answer = false;
  bool close_on_answer = false;

 private:
  std::shared_ptr<Rig::Impl> rig_;
  std::shared_ptr<LoopbackViewer> viewer_;
  std::mutex mu_;
  std::condition_variable cv_;
  int candidates_ = 0;
};

struct ClosedFlag {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
};

// One session and its viewer, from the offer to the close.
class Flow {
 public:
  Flow(std::shared_ptr<Rig::Impl> rig, Ending ending, int index)
      : rig_(std::move(rig)), ending_(ending), index_(index), h264_(index % 2 == 0) {}
  ~Flow() {
    if (session_) session_->Close();
    End();
  }

  // Viewer, session and offer; the answer goes out through the link.
  Status Start(std::shared_ptr<AuthLimiter> limiter) {
    auto v = LoopbackViewer::New({h264_});
    if (!v) return Fail(v.error());
    viewer_ = std::move(*v);
    sig_ = std::make_shared<ViewerLink>(rig_, viewer_);
    sig_->drop_answer = ending_ == Ending::NeverConnected;
    sig_->close_on_answer = ending_ == Ending::CloseDuringAnswer && index_ % 2 == 0;

    Options o;
    o.Name = "soak";
    o.Platform = "windows";
    o.Version = "0.3.16";
    o.Keys = [key = rig_->key, salt = rig_->salt] { return Keys{key, salt, {}, Bytes(16, 0)}; };
    o.Quality = {15, 1.0, 60, 0};
    o.Video = h264_ ? VideoMode::H264 : VideoMode::Jpeg;
    o.Limiter = std::move(limiter);
    o.OnClosed = [closed = closed_](const std::string&, bool) {
      {
        std::lock_guard lk(closed->mu);
        ++closed->calls;
      }
      closed->cv.notify_all();
    };
    o.PeerTimeouts = rig_->opt.peer_timeouts;
    auto services = std::make_shared<FakePlatform>(&rig_->screen);
    services->injector = nullptr;
    services->layout = {"us", "English (US)"};
    o.Services = std::move(services);
    auto s = Session::New(fmt::format("soak-{}", index_), fmt::format("viewer-{}", index_), sig_, std::move(o));
    if (!s) return Fail(s.error());
    session_ = *s;
    sig_->session = session_;
    std::weak_ptr<Session> weak = session_;
    viewer_->OnCandidate([weak](const webrtc::ICECandidateInit& c) {
      if (auto s = weak.lock()) s->AddICE(webrtc::ToJson(c).dump());
    });
    auto offer = viewer_->CreateOffer();
    if (!offer) return Fail(offer.error());
    offer_ = *offer;

    std::thread racer;
    if (ending_ == Ending::CloseDuringAnswer && index_ % 2 == 1)
      racer = std::thread([s = session_] { s->Close(); });
    Status st = session_->HandleOffer(offer_);
    if (racer.joinable()) racer.join();
    if (!st) {
      // What the signaling loop does with a failed offer.
      session_->Close();
      if (ending_ != Ending::CloseDuringAnswer) return Fail(st.error().wrap("offer"));
    }
    return {};
  }

  // The passcode proof over this challenge, right or wrong.
  std::string Proof(const Json& challenge, bool right) {
    auto nonce = Base64Decode(challenge.value("nonce", ""));
    Bytes binding =
        BindingText(nonce ? *nonce : Bytes{}, fingerprint(offer_), challenge.value("host_fp", std::string()));
    Bytes key = right ? rig_->key : crypto::RandomBytes(32);
    return DumpCompact(OrderedJson{{"t", "auth"}, {"a", Base64Encode(crypto::HmacSha256(key, binding))}});
  }

  Status Admit() {
    auto patience = rig_->opt.patience;
    auto challenge = viewer_->WaitCtrl("challenge", patience);
    if (!challenge) return Fail("no challenge");
    if (auto st = viewer_->SendCtrl(Proof(*challenge, true), patience); !st) return st;
    if (!viewer_->WaitCtrl("auth_ok", patience)) return Fail("no auth_ok");
    if (!viewer_->WaitPicture(patience)) return Fail("no picture");
    return {};
  }

  Status WrongProof(const char* reply) {
    auto patience = rig_->opt.patience;
    auto challenge = viewer_->WaitCtrl("challenge", patience);
    if (!challenge) return Fail("no challenge");
    if (auto st = viewer_->SendCtrl(Proof(*challenge, false), patience); !st) return st;
    if (!viewer_->WaitCtrl(reply, patience)) return Failf("no {}", reply);
    return {};
  }

  Status WaitClosed() {
    std::unique_lock lk(closed_->mu);
    if (!closed_->cv.wait_for(lk, rig_->opt.patience, [&] { return closed_->calls > 0; }))
      return Fail("the session did not close");
    if (closed_->calls != 1) return Failf("closed {} times", closed_->calls);
    return {};
  }

  // Everything up to the close, for all endings but Shutdown.
  Status Run() {
    auto limiter = std::make_shared<AuthLimiter>();
    bool turned_away = ending_ == Ending::Lockout && index_ % 2 == 1;
    if (ending_ == Ending::Lockout) {
      for (int i = 0; i < kMaxAuthFailures - (turned_away ? 0 : 1); i++) limiter->Fail();
    }
    if (auto st = Start(limiter); !st) return st;
    auto patience = rig_->opt.patience;
    switch (ending_) {
      case Ending::Bye:
        if (auto st = Admit(); !st) return st;
        if (auto st = viewer_->SendCtrl(R"({"t":"bye"})", patience); !st) return st;
        break;
      case Ending::Vanish:
        if (auto st = Admit(); !st) return st;
        viewer_->Vanish();
        break;
      case Ending::FailedAuth:
        if (auto st = WrongProof("auth_fail"); !st) return st;
        break;
      case Ending::Lockout:
        if (turned_away) {
          if (!viewer_->WaitCtrl("locked", patience)) return Fail("not turned away");
          viewer_->Vanish();
        } else if (auto st = WrongProof("locked"); !st) {
          return st;
        }
        break;
      case Ending::NeverConnected:
        if (!sig_->WaitCandidate(patience)) return Fail("no host candidate");
        session_->Close();  // the server's "bye"
        break;
      case Ending::CloseDuringAnswer:
      case Ending::Shutdown:
        break;
    }
    if (auto st = WaitClosed(); !st) return st;
    End();
    return {};
  }

  Session& session() { return *session_; }
  void End() {
    if (viewer_) viewer_->Vanish();
    session_.reset();
    sig_.reset();
    viewer_.reset();
  }

 private:
  std::shared_ptr<Rig::Impl> rig_;
  Ending ending_;
  int index_;
  bool h264_;
  std::shared_ptr<ClosedFlag> closed_ = std::make_shared<ClosedFlag>();
  std::shared_ptr<LoopbackViewer> viewer_;
  std::shared_ptr<ViewerLink> sig_;
  std::shared_ptr<Session> session_;
  std::string offer_;
};

}  // namespace

Rig::Rig(RigOptions opt) : impl_(std::make_shared<Impl>()) {
  impl_->opt = opt;
  if (!opt.verbose) log::SetSinkForTest([impl = impl_.get()](std::string_view line) { impl->Log(line); });
}

Rig::~Rig() {
  (void)WaitReleased();
  if (!impl_->opt.verbose) log::SetSinkForTest({});
}

Status Rig::Run(Ending ending, int count) {
  const int parallel = std::max(1, impl_->opt.parallel);
  for (int done = 0; done < count;) {
    const int n = std::min(parallel, count - done);
    std::vector<std::unique_ptr<Flow>> flows;
    int first = 0;
    {
      std::lock_guard lk(impl_->mu);
      first = impl_->next;
      impl_->next += n;
    }
    for (int i = 0; i < n; i++) flows.push_back(std::make_unique<Flow>(impl_, ending, first + i));
    std::vector<Status> results(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
      threads.emplace_back([&, i] {
        Flow& f = *flows[static_cast<size_t>(i)];
        if (ending == Ending::Shutdown) {
          Status st = f.Start(std::make_shared<AuthLimiter>());
          if (st) st = f.Admit();
          results[static_cast<size_t>(i)] = st;
        } else {
          results[static_cast<size_t>(i)] = f.Run();
        }
      });
    }
    for (auto& t : threads) t.join();
    if (ending == Ending::Shutdown) {
      // The agent going down closes every session from its own thread.
      for (int i = 0; i < n; i++) {
        if (results[static_cast<size_t>(i)]) flows[static_cast<size_t>(i)]->session().Close();
      }
      for (int i = 0; i < n; i++) {
        auto& st = results[static_cast<size_t>(i)];
        if (st) st = flows[static_cast<size_t>(i)]->WaitClosed();
      }
    }
    for (int i = 0; i < n; i++) {
      if (!results[static_cast<size_t>(i)]) {
        if (!impl_->opt.verbose) impl_->DumpLog();
        return Fail(results[static_cast<size_t>(i)].error().wrap(
            fmt::format("session {} ending {}", first + i, EndingName(ending))));
      }
      flows[static_cast<size_t>(i)]->End();
    }
    done += n;
  }
  return {};
}

Status Rig::WaitReleased() {
  {
    std::unique_lock lk(impl_->mu);
    if (!impl_->cv.wait_for(lk, impl_->opt.patience, [&] { return impl_->live == 0; }))
      return Failf("{} sessions were never destroyed", impl_->live);
  }
  webrtc::WaitTeardowns();
  webrtc::loopback::RetireIdleWorkers();
  return {};
}

}  // namespace orv::session::soak
