#include "cmd/orv-remote-host/options.h"

#include <gtest/gtest.h>

#include <fmt/ranges.h>

namespace orv::agent {
namespace {

using Args = std::vector<std::string>;

TEST(Options, ValueForms) {
  for (const Args& args : {Args{"-server", "https://a"}, Args{"--server", "https://a"}, Args{"-server=https://a"},
                           Args{"--server=https://a"}}) {
    auto o = ParseOptions(args);
    ASSERT_TRUE(o) << args[0];
    EXPECT_EQ(o->server, "https://a") << args[0];
    EXPECT_TRUE(o->rest.empty());
  }
  auto o = ParseOptions({"--name", "-x", "--fps", "-3", "--scale=0.5", "--quality", "+70", "--set-passcode="});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->name, "-x");  // the next argument is the value even when it starts with "-"
  EXPECT_EQ(o->fps, -3);
  EXPECT_EQ(o->scale, 0.5);
  EXPECT_EQ(o->quality, 70);
  EXPECT_EQ(o->set_passcode, "");
  EXPECT_EQ(o->encoder, "auto");
  EXPECT_FALSE(o->data.empty());  // the default data directory

  o = ParseOptions({"--kbps", "100", "--kbps", "200"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kbps, 200);  // the last one counts
}

TEST(Options, Booleans) {
  struct Case {
    std::string arg;
    bool want;
  };
  const Case cases[] = {
      {"--no-update", true},        {"-no-update", true},          {"--no-update=true", true},
      {"--no-update=false", false}, {"--no-update=1", true},       {"--no-update=0", false},
      {"--no-update=t", true},      {"--no-update=F", false},      {"--no-update=TRUE", true},
      {"--no-update=False", false},
  };
  for (const auto& tc : cases) {
    auto o = ParseOptions({tc.arg});
    ASSERT_TRUE(o) << tc.arg;
    EXPECT_EQ(o->no_update, tc.want) << tc.arg;
  }
  // A bare boolean does not take the next argument: parsing stops there.
  auto o = ParseOptions({"--reset-identity", "false", "--fps", "5"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->reset_identity);
  EXPECT_EQ(o->fps, 0);
  EXPECT_EQ(o->rest, (Args{"false", "--fps", "5"}));

  o = ParseOptions({"-session-helper", "--service", "--accept-eula", "--update-now", "--install-service",
                    "--uninstall-service"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->session_helper && o->service && o->accept_eula && o->update_now && o->install_service &&
              o->uninstall_service);
}

TEST(Options, ParsingStopsAtFirstNonOption) {
  struct Case {
    Args args;
    int fps;
    Args rest;
  };
  const Case cases[] = {
      {{"--fps", "5", "extra", "--quality", "9"}, 5, {"extra", "--quality", "9"}},
      {{"--fps", "5", "-", "--fps", "7"}, 5, {"-", "--fps", "7"}},
      {{"--", "--fps", "7"}, 0, {"--fps", "7"}},
      {{"--fps=4", "--", "x"}, 4, {"x"}},
      {{"", "--fps", "7"}, 0, {"", "--fps", "7"}},
  };
  for (const auto& tc : cases) {
    auto o = ParseOptions(tc.args);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->fps, tc.fps);
    EXPECT_EQ(o->rest, tc.rest);
  }
}

TEST(Options, Errors) {
  const Args cases[] = {
      {"--bogus"},         {"--fps=abc"},         {"--fps", "1.5"},     {"--fps", "99999999999"},
      {"--fps"},           {"--server"},          {"--scale=inf"},      {"--scale", "nan"},
      {"--scale=x"},       {"---server=x"},       {"-=x"},              {"--no-update=yes"},
      {"--Server=x"},  // names are case-sensitive
  };
  for (const auto& args : cases) {
    auto o = ParseOptions(args);
    ASSERT_FALSE(o) << args[0];
    EXPECT_FALSE(Is(o.error(), kHelpRequested)) << args[0];
  }
  for (const char* h : {"-h", "-help", "--h", "--help"}) {
    auto o = ParseOptions({"--fps", "3", h});
    ASSERT_FALSE(o) << h;
    EXPECT_TRUE(Is(o.error(), kHelpRequested)) << h;
  }
}

TEST(Options, ServiceArgumentsLeaveOutServiceCommandsAndOneShotOptions) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<V, V>> cases = {
      {{"--install-service", "--server", "X", "--name", "Y"}, {"--server", "X", "--name", "Y"}},
      {{"-install-service", "--uninstall-service=false", "--fps=20"}, {"--fps=20"}},
      // A plain-text passcode never reaches the service's registration, in any spelling.
      {{"--set-passcode", "123456", "--name", "Y"}, {"--name", "Y"}},
      {{"-set-passcode=123456", "--video", "jpeg"}, {"--video", "jpeg"}},
      {{"--reset-identity", "--update-now", "--accept-eula=true", "--no-update"}, {"--no-update"}},
      // The value of a kept option is kept, even when it looks like a dropped one.
      {{"--name", "--set-passcode", "--server", "X"}, {"--name", "--set-passcode", "--server", "X"}},
      // From the first non-option on, everything stays.
      {{"--server", "X", "extra", "--set-passcode", "1"}, {"--server", "X", "extra", "--set-passcode", "1"}},
      {{"--update-now", "--", "--reset-identity"}, {"--", "--reset-identity"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ServiceArguments(in), want) << fmt::format("{}", fmt::join(in, " "));
}

TEST(Options, UsageListsEveryOptionWithItsHelp) {
  std::string u = Usage();
  for (const char* line : {
           "  -accept-eula\n    \tサーバーの現在の利用許諾に同意した記録を残して終了(インストーラー用)\n",
           "  -server string\n    \tcontrol server URL, e.g. ",
           "  -name string\n    \tdevice display name (saved)\n",
           "  -passcode-mode string\n    \tauto | fixed | both (saved)\n",
           "  -set-passcode string\n    \tset fixed passcode (saved, hashed)\n",
           "  -fps int\n    \tdefault fps (saved)\n",
           "  -scale float\n    \tdefault scale 0.25-1 (saved)\n",
           "  -quality int\n    \tdefault jpeg quality 10-100 (saved)\n",
           "  -kbps int\n    \tdefault H.264 bitrate kbps (saved)\n",
           "  -video string\n    \tvideo mode: h264 | jpeg (saved)\n",
           "  -encoder string\n    \tH.264 encoder: auto | hw (Media Foundation) | sw (openh264) (default \"auto\")\n",
           "  -audio string\n    \taudio: on | off (saved)\n",
           "  -audio-source string\n    \taudio source: system | mic (saved)\n",
           "  -reset-identity\n    \tdiscard key/ID and re-enroll\n",
           "  -no-update\n    \tdisable automatic updates\n",
           "  -update-now\n    \tcheck for an update once, apply it and exit\n",
           "  -service\n    \t(internal) run as Windows service\n",
           "  -session-helper\n    \t(internal) run as in-session helper\n",
           "  -install-service\n    \tinstall as auto-start Windows service (login screen/UAC), admin required\n",
           "  -uninstall-service\n    \tremove the Windows service\n",
           "  -data string\n    \tdata directory (default \"",
       }) {
    EXPECT_NE(u.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace orv::agent
