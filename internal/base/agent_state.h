// Process-wide state of the agent that several subsystems read: the sharing
// flag of the session registry, the signaling connection's connected flag and
// live-session count, and the link to the local control API for change
// notifications.
#pragma once

#include <functional>

namespace orv {

// True while the device accepts new viewers. Off until start-up switches it on
// where the local control API starts; afterwards only the control API changes it.
bool SharingEnabled();
void SetSharingEnabled(bool on);

// True while a signaling connection is up.
bool Connected();
void SetConnected(bool on);

// Viewer sessions currently held in a signaling connection's session map.
int LiveSessions();
void AddLiveSessions(int delta);

// Tells the local control API that its status changed. Does nothing until a
// control API has registered its notifier.
void NotifyControl();
void SetControlNotifier(std::function<void()> notify);

}  // namespace orv
