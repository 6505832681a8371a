#include "internal/session/elements.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <thread>

#include "internal/base/log.h"
#include "internal/session/types.h"

namespace orv::session {
namespace {

// An "elements" request is a few small fields.
constexpr JsonLimits kRequestLimits{8, 4096};

uielem::Query DecodeQuery(std::string_view text) {
  uielem::Query q;
  auto j = ParseJson(text, kRequestLimits);
  if (!j || !j->is_object()) return q;
  q.All = GetBool(*j, "all").value_or(false);
  q.CDP = GetBool(*j, "cdp").value_or(false);
  if (auto m = GetInt(*j, "max")) q.Max = static_cast<int>(std::clamp<long long>(*m, INT_MIN, INT_MAX));
  return q;
}

class ElementsSubsystem final : public Subsystem, public std::enable_shared_from_this<ElementsSubsystem> {
 public:
  ElementsSubsystem(SessionContext& ctx, ElementCollector collect) : ctx_(ctx), collect_(std::move(collect)) {}
  ~ElementsSubsystem() override { Stop(); }

  std::vector<std::string> ControlTypes() const override { return {"elements"}; }

  void OnControl(const std::string&, std::string_view text) override {
    if (!ctx_.Allowed(kPermInput)) return;
    std::lock_guard lock(mu_);
    if (stopped_ || busy_.load()) return;  // one request at a time
    if (worker_.joinable()) worker_.join();  // the previous one has ended
    busy_ = true;
    worker_ = std::jthread([this, q = DecodeQuery(text)](std::stop_token stop) {
      Run(q, stop);
      busy_ = false;
    });
  }

  void Stop() override {
    std::jthread w;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      w = std::move(worker_);
    }
    if (w.joinable()) {
      w.request_stop();
      w.join();
    }
  }

 private:
  void Run(const uielem::Query& q, const std::stop_token& stop) {
    uielem::Collected c = collect_(q);
    if (stop.stop_requested() || !ctx_.Allowed(kPermInput)) return;
    ctx_.SendCtrl(ElementsReply(c, ctx_.FrameMeta()));
  }

  SessionContext& ctx_;
  ElementCollector collect_;
  std::mutex mu_;  // guards worker_ and stopped_
  std::jthread worker_;
  bool stopped_ = false;
  std::atomic<bool> busy_{false};
};

}  // namespace

FrameRect ToFrame(const capture::Meta& m, int x, int y, int w, int h) {
  if (m.W <= 0 || m.H <= 0 || m.SrcW <= 0 || m.SrcH <= 0) return {};
  const int64_t wf = int64_t{m.W} * w / m.SrcW, hf = int64_t{m.H} * h / m.SrcH;
  if (wf <= 0 || hf <= 0) return {};
  const int64_t xf = (int64_t{x} - m.Origin.x) * m.W / m.SrcW;
  const int64_t yf = (int64_t{y} - m.Origin.y) * m.H / m.SrcH;
  const int64_t cx2 = 2 * xf + wf, cy2 = 2 * yf + hf;  // twice the centre
  if (cx2 < 0 || cy2 < 0 || cx2 >= 2 * int64_t{m.W} || cy2 >= 2 * int64_t{m.H}) return {};
  return {static_cast<int>(xf), static_cast<int>(yf), static_cast<int>(wf), static_cast<int>(hf), true};
}

OrderedJson ElementsReply(const uielem::Collected& c, const capture::Meta& m) {
  OrderedJson items = OrderedJson::array();
  int outside = 0;
  for (const auto& e : c.Elements) {
    FrameRect r = ToFrame(m, e.X, e.Y, e.W, e.H);
    if (!r.visible) {
      ++outside;
      continue;
    }
    uielem::Element f = e;
    f.X = r.X;
    f.Y = r.Y;
    f.W = r.W;
    f.H = r.H;
    items.push_back(uielem::ElementJson(f));
  }
  std::vector<std::string> notes = c.Notes;
  if (items.empty() && outside > 0)
    notes.push_back(fmt::format("部品は {} 個取れましたが、すべて送っている画面の外でした。前面の窓が別のモニタにあるかもしれません(select で切り替えるか all を付けてください)",
                                outside));
  OrderedJson msg;
  msg["t"] = "elements";
  msg["items"] = std::move(items);
  msg["sources"] = c.Sources;
  if (!notes.empty()) msg["notes"] = notes;
  return msg;
}

std::shared_ptr<Subsystem> NewElementsSubsystem(SessionContext& ctx, ElementCollector collect) {
  return std::make_shared<ElementsSubsystem>(ctx, std::move(collect));
}

SubsystemFactory ElementsFeature(ElementCollector collect) {
  if (!collect) {
    std::shared_ptr<uielem::OsCollector> os = uielem::NewOsCollector();
    collect = [os](const uielem::Query& q) { return uielem::Collect(q, *os); };
  }
  return [collect = std::move(collect)](SessionContext& ctx) { return NewElementsSubsystem(ctx, collect); };
}

}  // namespace orv::session
