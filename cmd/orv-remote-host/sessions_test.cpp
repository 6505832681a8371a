#include "cmd/orv-remote-host/sessions.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/ws_test_server.h"
#include "internal/clip/fake_clip.h"

namespace orv::agent {
namespace {

TEST(WebRTCSessions, OptionsCarryTheRequestAndTheSharedObjects) {
  auto kp = crypto::Ed25519Generate();
  config::Config c;
  c.ControllerKeys = {{"laptop", Base64Encode(kp.public_key), 0}, {"broken", "not base64!", 0}};
  auto cfg = std::make_shared<config::Shared>(c);
  auto limiter = std::make_shared<session::AuthLimiter>();
  auto files = std::make_shared<files::Service>();
  WebRTCSessions factory(cfg, nullptr, limiter, files);

  signaling::SessionOptions in;
  in.ICEServers = {{{"turn:127.0.0.1:3478?transport=udp"}, "u", "p"}};
  in.Name = "desk";
  in.Quality = {30, 0.5, 70, 0};
  in.VideoMode = "jpeg";
  in.Audio = true;
  in.AudioCfg = {"mic", 2, 20, 96000};
  in.ViewerIP = "192.0.2.1";
  in.Keys = [] { return config::Keys{Bytes(32, 1), Bytes(16, 2), {}, Bytes(16, 0)}; };
  session::PendingLimit pending;
  in.Seat = pending.TryTake();
  session::Options o = factory.MakeSessionOptions(in);

  ASSERT_EQ(o.ICEServers.size(), 1u);
  EXPECT_EQ(o.ICEServers[0].Username, "u");
  EXPECT_EQ(o.Quality, (session::Quality{30, 0.5, 70, 0}));
  EXPECT_EQ(o.AudioCfg, (session::AudioConfig{"mic", 2, 20, 96000}));
  EXPECT_TRUE(o.Audio);
  EXPECT_EQ(o.Limiter, limiter);
  EXPECT_EQ(o.Files, files);  // one service, shared by every session
  EXPECT_EQ(o.Seat, in.Seat);  // the session gives back the seat signaling took
  EXPECT_EQ(o.Video, session::VideoMode::Jpeg);
  EXPECT_EQ(o.Keys().AutoKey, Bytes(32, 1));

  // Controller keys are read at every proof, so a key registered later counts.
  auto first = o.Controllers();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Label, "laptop");
  EXPECT_EQ(first[0].Pub, kp.public_key);
  cfg->Update([](config::Config& cc) { cc.ControllerKeys.clear(); });
  EXPECT_TRUE(o.Controllers().empty());
}

// Every session gets the agent's one clipboard through its services, and the
// clipboard subsystem over it; without a clipboard, no subsystem is made.
// Asking for approval is offered only when configured and someone can answer;
// sessions report to the registry and share its one table of requests.
TEST(WebRTCSessions, ApprovalRequestsNeedTheRegistryAndSomeoneToAnswer) {
  auto cfg = std::make_shared<config::Shared>(config::Config{});
  WebRTCSessions factory(cfg, nullptr, nullptr, nullptr);
  signaling::SessionOptions in;
  in.AllowAsk = true;
  EXPECT_FALSE(factory.MakeSessionOptions(in).AllowAsk) << "no registry: nobody answers";
  EXPECT_FALSE(factory.MakeSessionOptions(in).Asks);

  auto registry = std::make_shared<Registry>();
  bool control_running = false;
  factory.SetRegistry(registry, [&] { return control_running; });
  struct Case {
    bool configured, running, can_ask;
  };
  for (Case c : {Case{true, false, false}, Case{false, true, false}, Case{true, true, true}}) {
    in.AllowAsk = c.configured;
    control_running = c.running;
    session::Options o = factory.MakeSessionOptions(in);
    EXPECT_EQ(o.AllowAsk, c.can_ask) << c.configured << c.running;
    EXPECT_EQ(o.Asks, registry->Asks());
  }

  // The callbacks lead to the registry.
  struct Handle final : signaling::SessionHandle {
    Status HandleOffer(const std::string&) override { return {}; }
    void AddICE(std::string_view) override {}
    void Close() override {}
  };
  registry->regAdd("s1", "v1", false, std::make_shared<Handle>());
  session::Options o = factory.MakeSessionOptions(in);
  EXPECT_TRUE(o.Peers("s1").empty());
  o.OnAuthed("s1", "Ann");
  auto peers = o.Peers("s1");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Name, "Ann");
  EXPECT_TRUE(peers[0].Self);
}

TEST(WebRTCSessions, SessionsShareTheAgentsClipboard) {
  struct Context final : session::SessionContext {
    const std::string& Id() const override { return id; }
    void SendCtrl(const OrderedJson&) override {}
    void CloseSoon() override {}
    bool Allowed(uint32_t) const override { return true; }
    std::string id = "sid";
  } ctx;
  auto board = std::make_shared<clip::FakeClipboard>();
  WebRTCSessions with(nullptr, nullptr, nullptr, nullptr, board);
  WebRTCSessions without(nullptr, nullptr, nullptr, nullptr);
  for (WebRTCSessions* f : {&with, &without}) {
    const bool has = f == &with;
    session::Options a = f->MakeSessionOptions({});
    session::Options b = f->MakeSessionOptions({});
    EXPECT_EQ(a.Services->Clipboard(), has ? board : nullptr);
    EXPECT_EQ(b.Services->Clipboard(), a.Services->Clipboard());
    // The clipboard (only with a device clipboard), the sound, then the
    // element lists.
    ASSERT_EQ(a.Subsystems.size(), 3u);
    auto sub = a.Subsystems[0](ctx);
    ASSERT_EQ(sub != nullptr, has);
    if (sub) {
      EXPECT_EQ(sub->ControlTypes(), (std::vector<std::string>{"clip", "clip_get"}));
    }
    auto sound = a.Subsystems[1](ctx);
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->ControlTypes(), (std::vector<std::string>{"audio"}));
    sound->Stop();
    auto elements = a.Subsystems[2](ctx);
    ASSERT_TRUE(elements);
    EXPECT_EQ(elements->ControlTypes(), (std::vector<std::string>{"elements"}));
    elements->Stop();
  }
}

// The agent dials the relay with its token, makes a relay session over it,
// and refuses a link that is not one of its own.
TEST(WebRTCSessions, RelayDialsTheServerAndServesTheSession) {
  testing::WsTestServer server;
  WebRTCSessions factory(nullptr, nullptr, std::make_shared<session::AuthLimiter>(), nullptr);
  auto link = factory.DialRelay(server.http_base(), "s 1", "tok&en");
  ASSERT_TRUE(link) << link.error().text();
  auto conn = server.WaitConn();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->target, "/ws/relay?sid=s+1&role=host&token=tok%26en");

  signaling::SessionOptions in;
  in.Name = "desk";
  auto handle = factory.NewRelaySession("s 1", "viewer-1", *link, in);
  ASSERT_TRUE(handle) << handle.error().text();
  std::thread run([h = *handle] { h->RunRelay(); });
  (*handle)->Close();  // ends the wait for the viewer
  run.join();
  EXPECT_TRUE(conn->WaitGone());

  struct Foreign : signaling::RelayLink {};
  EXPECT_FALSE(factory.NewRelaySession("s2", "v", std::make_shared<Foreign>(), in));

  server.SetUpgradeDecider([](const testing::WsTestServer::HttpRequest&) { return 403; });
  auto refused = factory.DialRelay(server.http_base(), "s3", "t");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("relay dial 403: ")) << refused.error().text();
}

}  // namespace
}  // namespace orv::agent
