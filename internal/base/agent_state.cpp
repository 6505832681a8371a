#include "internal/base/agent_state.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace orv {
namespace {

std::atomic<bool> g_sharing{false};
std::atomic<bool> g_connected{false};
std::atomic<int> g_live_sessions{0};

std::mutex g_notify_mu;
std::shared_ptr<const std::function<void()>> g_notify;

}  // namespace

bool SharingEnabled() { return g_sharing.load(); }
void SetSharingEnabled(bool on) { g_sharing.store(on); }

bool Connected() { return g_connected.load(); }
void SetConnected(bool on) { g_connected.store(on); }

int LiveSessions() { return g_live_sessions.load(); }
void AddLiveSessions(int delta) { g_live_sessions.fetch_add(delta); }

void NotifyControl() {
  std::shared_ptr<const std::function<void()>> notify;
  {
    std::lock_guard lock(g_notify_mu);
    notify = g_notify;
  }
  if (notify && *notify) (*notify)();
}

void SetControlNotifier(std::function<void()> notify) {
  auto p = std::make_shared<const std::function<void()>>(std::move(notify));
  std::lock_guard lock(g_notify_mu);
  g_notify = std::move(p);
}

}  // namespace orv
