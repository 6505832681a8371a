#include "internal/session/clipboard.h"

#include "internal/base/log.h"
#include "internal/session/types.h"

namespace orv::session {
namespace {

class ClipboardSubsystem final : public Subsystem {
 public:
  ClipboardSubsystem(SessionContext& ctx, std::shared_ptr<clip::Clipboard> clipboard, Clock& clock)
      : viewer_(std::move(clipboard), clock,
                clip::Viewer::Hooks{[&ctx](const OrderedJson& m) { ctx.SendCtrl(m); },
                                    [&ctx] { return ctx.Allowed(kPermClip); },
                                    [&ctx](std::string_view line) { log::Sessionf(ctx.Id(), "{}", line); }}) {}

  std::vector<std::string> ControlTypes() const override { return {"clip", "clip_get"}; }
  void OnControl(const std::string& type, std::string_view text) override { viewer_.OnMessage(type, text); }
  void OnAdmitted() override { viewer_.Start(); }
  void OnRightsChanged() override { viewer_.RightChanged(); }
  void Stop() override { viewer_.Stop(); }

 private:
  clip::Viewer viewer_;
};

}  // namespace

std::shared_ptr<Subsystem> NewClipboardSubsystem(SessionContext& ctx, std::shared_ptr<clip::Clipboard> clipboard,
                                                 Clock& clock) {
  if (!clipboard) return nullptr;
  return std::make_shared<ClipboardSubsystem>(ctx, std::move(clipboard), clock);
}

SubsystemFactory ClipboardFeature(std::shared_ptr<PlatformServices> services, Clock& clock) {
  return [services = std::move(services), &clock](SessionContext& ctx) {
    return NewClipboardSubsystem(ctx, services ? services->Clipboard() : nullptr, clock);
  };
}

}  // namespace orv::session
