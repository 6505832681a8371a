// Admission on its own: no peer connection, no channels.
#include "internal/session/admission.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace orv::session {
namespace {

struct AdmissionFixture : ::testing::Test {
  AdmissionFixture() {
    auto_key = crypto::RandomBytes(32);
    fixed_key = crypto::RandomBytes(32);
  }
  std::unique_ptr<Admission> Make(std::shared_ptr<AuthLimiter> limiter = std::make_shared<AuthLimiter>(),
                                   std::vector<Controller> controllers = {}) {
    AdmissionConfig c;
    c.SID = "sid1";
    c.Viewer = "viewer-7";
    c.Name = "desk";
    c.Transport = "webrtc";
    c.Keys = [this] { return Keys{auto_key, Bytes(16, 1), fixed_key, Bytes(16, 2)}; };
    c.Limiter = std::move(limiter);
    c.Controllers = [controllers] { return controllers; };
    auto a = std::make_unique<Admission>(std::move(c));
    a->SetFingerprints("AABBCC", "112233");
    return a;
  }
  Bytes Binding(const OrderedJson& challenge) {
    Bytes nonce = *Base64Decode(challenge["nonce"].get<std::string>());
    return BindingText(nonce, "AABBCC", "112233");
  }
  std::string Mac(const Bytes& key, const OrderedJson& challenge) {
    return Base64Encode(crypto::HmacSha256(key, Binding(challenge)));
  }
  Bytes auto_key, fixed_key;
};

TEST_F(AdmissionFixture, ProofsAdmitOnlyOverTheLatestChallenge) {
  enum class Proof { Auto, Fixed, WrongKey, EarlierNonce, None };
  struct Case {
    Proof proof;
    Admission::Verdict::Kind want;
  } cases[] = {
      {Proof::Auto, Admission::Verdict::Kind::Admit},
      {Proof::Fixed, Admission::Verdict::Kind::Admit},
      {Proof::WrongKey, Admission::Verdict::Kind::Refused},
      {Proof::EarlierNonce, Admission::Verdict::Kind::Refused},
      {Proof::None, Admission::Verdict::Kind::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.proof));
    auto a = Make();
    OrderedJson first = a->Opening();
    EXPECT_EQ(first["t"], "challenge");
    EXPECT_EQ(first["host_fp"], "112233");
    EXPECT_EQ(first["auto_salt"], Base64Encode(Bytes(16, 1)));
    OrderedJson latest = a->Challenge();
    AuthMsg m;
    switch (c.proof) {
      case Proof::Auto: m.A = Mac(auto_key, latest); break;
      case Proof::Fixed: m.F = Mac(fixed_key, latest); break;
      case Proof::WrongKey: m.A = Mac(crypto::RandomBytes(32), latest); break;
      case Proof::EarlierNonce: m.A = Mac(auto_key, first); break;
      case Proof::None: break;
    }
    auto v = a->Verify(m);
    EXPECT_EQ(v.kind, c.want);
    if (c.want == Admission::Verdict::Kind::Refused) {
      EXPECT_EQ(v.reply["t"], "auth_fail");
      EXPECT_EQ(v.reply["remaining"], 4);
      EXPECT_TRUE(v.close_later);
    }
  }
}

TEST_F(AdmissionFixture, FifthFailureLocksEveryoneOutAndClosesLater) {
  auto limiter = std::make_shared<AuthLimiter>();
  for (int i = 0; i < 4; ++i) {
    auto a = Make(limiter);
    a->Opening();
    EXPECT_EQ(a->Verify(AuthMsg{"bad"}).reply["remaining"], 4 - i);
  }
  auto a = Make(limiter);
  OrderedJson ch = a->Opening();
  auto v = a->Verify(AuthMsg{"bad"});
  EXPECT_EQ(v.kind, Admission::Verdict::Kind::Locked);
  EXPECT_EQ(v.reply["t"], "locked");
  EXPECT_EQ(v.reply["retry_sec"], 600);
  EXPECT_TRUE(v.close_later);

  // The right passcode is refused during the lock-out, the session stays.
  auto late = Make(limiter);
  EXPECT_EQ(late->Opening()["t"], "locked");
  auto right = late->Verify(AuthMsg{Mac(auto_key, ch)});
  EXPECT_EQ(right.kind, Admission::Verdict::Kind::Locked);
  EXPECT_FALSE(right.close_later);
}

TEST_F(AdmissionFixture, ViewerDescriptionAndControllerLabel) {
  auto kp = crypto::Ed25519Generate();
  auto a = Make(std::make_shared<AuthLimiter>(), {{"", kp.public_key}});
  OrderedJson ch = a->Opening();
  auto sig = *crypto::Ed25519Sign(kp.private_key, Binding(ch));
  AuthMsg m;
  m.Key = Base64Encode(kp.public_key);
  m.Sig = Base64Encode(sig);
  m.VInfo = ViewerInfo{"app", "Linux", "", "", ""};
  m.VIcon = "data:text/html,<b>";  // no image: not kept
  EXPECT_EQ(a->Verify(m).kind, Admission::Verdict::Kind::Admit);
  EXPECT_EQ(a->ViewerName("viewer-7"), "コントローラー");
  auto [info, icon] = a->Detail();
  EXPECT_EQ(info.OS, "Linux");
  EXPECT_EQ(icon, "");
}

}  // namespace
}  // namespace orv::session
