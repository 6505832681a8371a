#include "internal/session/control.h"

#include <gtest/gtest.h>

namespace orv::session {
namespace {

// Records what reaches it; shares one journal with the others of a test.
class RecordingSubsystem final : public Subsystem {
 public:
  RecordingSubsystem(std::string name, std::vector<std::string> types, std::vector<std::string> labels,
                     std::vector<std::string>& journal)
      : name_(std::move(name)), types_(std::move(types)), labels_(std::move(labels)), journal_(journal) {}
  std::vector<std::string> ControlTypes() const override { return types_; }
  std::vector<std::string> ChannelLabels() const override { return labels_; }
  void OnControl(const std::string& type, std::string_view text) override {
    journal_.push_back(name_ + " " + type + " " + std::string(text));
  }
  void OnChannel(const std::string& label, const std::shared_ptr<webrtc::DataChannel>&) override {
    journal_.push_back(name_ + " channel " + label);
  }
  void OnAdmitted() override { journal_.push_back(name_ + " admitted"); }
  void Stop() override { journal_.push_back(name_ + " stop"); }

 private:
  std::string name_;
  std::vector<std::string> types_, labels_;
  std::vector<std::string>& journal_;
};

class LabelOnly final : public webrtc::DataChannel {
 public:
  explicit LabelOnly(std::string l) : label_(std::move(l)) {}
  const std::string& Label() const override { return label_; }
  bool IsOpen() const override { return true; }
  uint64_t BufferedAmount() override { return 0; }
  Status Send(ByteView) override { return {}; }
  Status SendText(std::string_view) override { return {}; }
  void OnOpen(std::function<void()>) override {}
  void OnMessage(std::function<void(const webrtc::DataChannelMessage&)>) override {}
  void OnClose(std::function<void()>) override {}
  void Close() override {}

 private:
  std::string label_;
};

TEST(ControlDispatcher, RoutesByTypeAndLabelAndStopsInReverse) {
  std::vector<std::string> j;
  ControlDispatcher d;
  ASSERT_TRUE(d.Add(std::make_shared<RecordingSubsystem>("view", std::vector<std::string>{"quality", "still"},
                                                         std::vector<std::string>{"video"}, j)));
  ASSERT_TRUE(d.Add(std::make_shared<RecordingSubsystem>("clip", std::vector<std::string>{"clip"},
                                                         std::vector<std::string>{}, j)));
  // A type or label taken already refuses the whole subsystem.
  auto taken = d.Add(std::make_shared<RecordingSubsystem>("dup", std::vector<std::string>{"new", "clip"},
                                                          std::vector<std::string>{}, j));
  EXPECT_FALSE(taken);
  EXPECT_FALSE(d.Dispatch("new", "{}"));

  EXPECT_TRUE(d.Dispatch("clip", R"({"t":"clip"})"));
  EXPECT_TRUE(d.Dispatch("still", "{}"));
  EXPECT_FALSE(d.Dispatch("Clip", "{}"));  // types match exactly
  EXPECT_TRUE(d.OpenChannel(std::make_shared<LabelOnly>("video")));
  EXPECT_FALSE(d.OpenChannel(std::make_shared<LabelOnly>("file")));
  d.Admitted();
  d.StopAll();
  EXPECT_EQ(j, (std::vector<std::string>{R"(clip clip {"t":"clip"})", "view still {}", "view channel video",
                                         "view admitted", "clip admitted", "clip stop", "view stop"}));
}

TEST(ControlDispatcher, TypeOfAMessage) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"t":"quality","fps":5})", "quality"},
      {R"({"T":"bye"})", "bye"},
      {R"({"t":5})", std::nullopt},
      {R"({"fps":5})", std::nullopt},
      {R"(["t"])", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ControlType(c.text);
    EXPECT_EQ(t ? std::optional<std::string>(*t) : std::nullopt, c.want) << c.text;
  }
}

}  // namespace
}  // namespace orv::session
