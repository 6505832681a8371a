#include "internal/session/control.h"

#include "internal/base/json.h"
#include "internal/session/limits.h"

namespace orv::session {

Result<std::string> ControlType(std::string_view text) {
  auto j = ParseJson(text, JsonLimits{kMaxJsonDepth, kMaxCtrlMessage});
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("control message: not an object");
  const Json* t = FindKeyFold(*j, "t");
  if (!t || !t->is_string()) return Fail("control message: no type");
  return t->get<std::string>();
}

Status ControlDispatcher::Add(std::shared_ptr<Subsystem> s) {
  const auto types = s->ControlTypes();
  const auto labels = s->ChannelLabels();
  for (const auto& t : types) {
    if (types_.contains(t)) return Fail(fmt::format("control type {} is taken", t));
  }
  for (const auto& l : labels) {
    if (labels_.contains(l)) return Fail(fmt::format("channel {} is taken", l));
  }
  for (const auto& t : types) types_[t] = s.get();
  for (const auto& l : labels) labels_[l] = s.get();
  subs_.push_back(std::move(s));
  return {};
}

bool ControlDispatcher::Dispatch(const std::string& type, std::string_view text) const {
  auto it = types_.find(type);
  if (it == types_.end()) return false;
  it->second->OnControl(type, text);
  return true;
}

bool ControlDispatcher::OpenChannel(const std::shared_ptr<webrtc::DataChannel>& dc) const {
  auto it = labels_.find(dc->Label());
  if (it == labels_.end()) return false;
  it->second->OnChannel(dc->Label(), dc);
  return true;
}

void ControlDispatcher::Admitted() const {
  for (const auto& s : subs_) s->OnAdmitted();
}

void ControlDispatcher::RightsChanged() const {
  for (const auto& s : subs_) s->OnRightsChanged();
}

void ControlDispatcher::StopAll() const {
  for (auto it = subs_.rbegin(); it != subs_.rend(); ++it) (*it)->Stop();
}

}  // namespace orv::session
