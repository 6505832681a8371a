// Request decoding, the caller checks and the status record's JSON form.
#include "internal/control/api.h"

#include <gtest/gtest.h>

namespace orv::control {
namespace {

TEST(DecodeBody, KeysTypesAndErrors) {
  struct Case {
    std::string body;
    bool ok;
    std::string want;  // a field check for successes, the error's start for failures
  };
  const Case cases[] = {
      {R"({"passcode":"abcdef"})", true, "passcode=abcdef"},
      {R"({"PassCode":"abcdef"})", true, "passcode=abcdef"},  // keys match ignoring case
      {R"({"fps":30,"scale":0.5,"kbps":2500})", true, "quality=30/0.5/2500"},
      {R"({"scale":1})", true, "quality=0/1/0"},  // an integer is a number too
      {R"({"on":true,"source":"mic","extra":[1,2]})", true, "audio=1/mic"},
      {R"({"sid":"s1","input":true,"clip":false,"files":true})", true, "perm=s1/1/0/1"},
      {R"({"sid":null,"on":null})", true, "perm=/0/0/0"},  // null keeps the zero value
      {"null", true, "perm=/0/0/0"},
      {"  {}\n", true, "perm=/0/0/0"},
      {R"({"fps":"30"})", false, "json: cannot decode string \"fps\" into an integer"},
      {R"({"fps":2.5})", false, "json: cannot decode number \"fps\" into an integer"},
      {R"({"fps":18446744073709551615})", false, "json: cannot decode number \"fps\""},
      {R"({"on":"true"})", false, "json: cannot decode string \"on\" into a boolean"},
      {R"({"sid":5})", false, "json: cannot decode number \"sid\" into a text"},
      {R"([{"sid":"s1"}])", false, "json: cannot decode array into the request"},
      {"", false, "EOF"},
      {" \n", false, "EOF"},
      {R"({"sid":"s1")", false, ""},
      {std::string(100, '[') + std::string(100, ']'), false, ""},
      {R"({"name":")" + std::string(kMaxBody, 'x') + R"("})", false, "http: request body too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto b = DecodeBody(c.body);
    ASSERT_EQ(b.has_value(), c.ok) << (b ? "" : b.error().text());
    if (!c.ok) {
      EXPECT_TRUE(b.error().text().starts_with(c.want)) << b.error().text();
      EXPECT_FALSE(b.error().text().empty());
      continue;
    }
    std::string got;
    if (c.want.starts_with("passcode=")) got = "passcode=" + b->passcode;
    if (c.want.starts_with("quality=")) got = fmt::format("quality={}/{}/{}", b->fps, b->scale, b->kbps);
    if (c.want.starts_with("audio=")) got = fmt::format("audio={:d}/{}", b->on, b->source);
    if (c.want.starts_with("perm=")) got = fmt::format("perm={}/{:d}/{:d}/{:d}", b->sid, b->input, b->clip, b->files);
    EXPECT_EQ(got, c.want);
  }
}

TEST(CallerChecks, HostMustNameLoopbackWithOurPort) {
  struct Case {
    std::optional<std::string_view> host;
    bool origin;
    std::optional<std::string_view> refusal;
  };
  const Case cases[] = {
      {"127.0.0.1:4711", false, std::nullopt},
      {"localhost:4711", false, std::nullopt},
      {"LocalHost:4711", false, std::nullopt},
      {"127.0.0.1:4711", true, kCrossOrigin},
      {std::nullopt, false, kForbiddenHost},
      {"", false, kForbiddenHost},
      {"127.0.0.1", false, kForbiddenHost},
      {"127.0.0.1:4712", false, kForbiddenHost},
      {"127.0.0.1:47110", false, kForbiddenHost},
      {"evil.example:4711", false, kForbiddenHost},   // a rebound DNS name
      {"localhost.evil.example:4711", false, kForbiddenHost},
      {"x127.0.0.1:4711", false, kForbiddenHost},
      {":4711", false, kForbiddenHost},
      {"[::1]:4711", false, kForbiddenHost},
      {"evil.example:4711", true, kForbiddenHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host.value_or("<none>")));
    auto r = CheckOrigin(c.host, c.origin, 4711);
    if (!c.refusal) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, *c.refusal);
  }
}

TEST(CallerChecks, TokenWithOrWithoutBearer) {
  const std::string token = "s3cr3t-t0ken-of-32-characters-xx";
  struct Case {
    std::optional<std::string> header;
    bool ok;
  };
  const Case cases[] = {
      {"Bearer " + token, true},
      {token, true},
      {"Bearer wrong", false},
      {std::nullopt, false},
      {"", false},
      {"Bearer ", false},
      {"bearer " + token, false},  // the prefix is taken as written
      {"Bearer  " + token, false},
      {"Bearer " + token + "x", false},
      {"Bearer " + token.substr(0, 31), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(TokenMatches(h, token), c.ok);
  }
  EXPECT_FALSE(TokenMatches(std::string_view(""), ""));  // an unset token admits nobody
}

TEST(Router, MethodAndPathMatchExactly) {
  struct Case {
    std::string method, target;
    int status;  // 0: found
  };
  const Case cases[] = {
      {"GET", "/status", 0},         {"GET", "/status?x=1", 0},    {"POST", "/status", 405},
      {"GET", "/passcode/rotate", 405}, {"POST", "/passcode/rotate", 0}, {"GET", "/status/", 404},
      {"GET", "/STATUS", 404},       {"GET", "/", 404},            {"DELETE", "/quit", 405},
      {"POST", "/controller/add", 0}, {"GET", "/events", 0},       {"POST", "/asks/answer", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = FindRoute(c.method, c.target);
    if (c.status == 0) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ((*r)->method, c.method);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().status, c.status);
    }
  }
}

TEST(StatusJson, FieldOrderAndOmissions) {
  Status s;
  s.ID = "dev1";
  s.Platform = "windows";
  s.FPS = 30;
  s.Scale = 0.75;
  Session bare;
  bare.Sid = "s1";
  bare.Input = true;
  Session full = bare;
  full.Sid = "s2";
  full.Info.OS = "Linux";
  full.Icon = "data:x";
  full.IP = "10.0.0.1";
  s.Sessions = {bare, full};
  std::string plain = DumpCompact(ToJson(s));
  // Lists are never null; optional parts are left out.
  EXPECT_NE(plain.find(R"("monitors":[],"sessions":[)"), std::string::npos) << plain;
  EXPECT_NE(plain.find(R"("controllers":[])"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("eula_required"), std::string::npos);
  EXPECT_EQ(plain.find("asks"), std::string::npos);
  EXPECT_NE(plain.find(R"({"sid":"s1","viewer":"","name":"","since":0,"authed":false,"relay":false,"input":true,"clip":false,"files":false})"),
            std::string::npos)
      << plain;
  EXPECT_NE(plain.find(R"("files":false,"info":{"os":"Linux"},"icon":"data:x","ip":"10.0.0.1"})"), std::string::npos)
      << plain;

  s.EulaRequired = EulaInfo{"3", "abc", "body"};
  s.Asks = {Ask{"s9", "Bob", "10.0.0.2", 1700000000}};
  s.Monitors = {Monitor{0, "HDMI-1", 1920, 1080, true}};
  OrderedJson j = ToJson(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "id",          "name",    "platform", "version",     "server",        "connected",  "sharing",
      "auto_passcode", "passcode_mode", "has_fixed", "fps", "scale", "kbps", "video", "encoder", "audio_on",
      "audio_source", "monitors", "sessions", "notice_bar", "allow_ask", "controllers", "eula_required", "asks"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(DumpCompact(j["monitors"]), R"([{"id":0,"name":"HDMI-1","w":1920,"h":1080,"primary":true}])");
  EXPECT_EQ(DumpCompact(j["asks"]), R"([{"sid":"s9","name":"Bob","ip":"10.0.0.2","at":1700000000}])");
  EXPECT_EQ(DumpCompact(j["eula_required"]), R"({"version":"3","hash":"abc","body":"body"})");
}

}  // namespace
}  // namespace orv::control
