// A viewer of our own for tests and soak runs: a GStreamer webrtcbin peer that
// plays the browser's part against the host's peer connection on the same
// machine. It offers (data channels "ctrl", "input", "file" and "video", and
// optionally a receive-only H.264 video section), takes the answer, trickles
// candidates both ways, talks on "ctrl", counts what arrives on "video" and on
// the video track, and can vanish at once without a word.
//
// Only for use inside a private network namespace that holds nothing but
// loopback (EnterLoopbackNamespace): its candidates include 127.0.0.1.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/webrtc/webrtc.h"

namespace orv::webrtc::loopback {

struct ViewerOptions {
  // Offer a receive-only H.264 video section besides the data channels.
  bool video = true;
};

class LoopbackViewer {
 public:
  static Result<std::unique_ptr<LoopbackViewer>> New(ViewerOptions opt = {});
  // Vanishes (when it has not already).
  ~LoopbackViewer();
  LoopbackViewer(const LoopbackViewer&) = delete;
  LoopbackViewer& operator=(const LoopbackViewer&) = delete;

  // The viewer's gathered candidates, for the host's AddICE. Set before
  // CreateOffer; called on the viewer's own threads.
  void OnCandidate(std::function<void(const ICECandidateInit&)> f);

  // Creates the offer and sets it as the local description.
  Result<std::string> CreateOffer();
  // The host's answer.
  Status SetAnswer(std::string_view sdp);
  // A host candidate; dropped once the viewer vanished.
  Status AddCandidate(const ICECandidateInit& c);

  // Waits (at most `max`) for the next text message on "ctrl" whose "t" is
  // `type`; earlier messages of other types are skipped.
  std::optional<Json> WaitCtrl(std::string_view type, std::chrono::milliseconds max);
  // Waits until "ctrl" is open, then sends one text message on it.
  Status SendCtrl(std::string_view text, std::chrono::milliseconds max);
  // Waits until at least one picture arrived: a JPEG chunk on "video" or an
  // RTP packet on the video track.
  bool WaitPicture(std::chrono::milliseconds max);

  // Stops the viewer at once: its pipeline is torn down with no goodbye on
  // any channel. Idempotent.
  void Vanish();

 private:
  struct Impl;
  explicit LoopbackViewer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Re-executes the running program inside a private network namespace with only
// loopback up (through `unshare -n`, or `unshare -rn` where only user
// namespaces are allowed), passing argv on. Returns true in the namespace
// (ORV_WEBRTC_NETNS=1), false when no namespace could be entered (then
// ORV_WEBRTC_NETNS=none); does not return when it re-executed. `--gtest_list_tests`
// runs are left where they are.
bool EnterLoopbackNamespace(int argc, char** argv);
// True when this process runs in such a namespace.
bool InLoopbackNamespace();

// What the process holds: open descriptors (/proc/self/fd), threads
// (/proc/self/status) and resident memory in KiB.
struct ProcessUsage {
  int fds = 0;
  int threads = 0;
  long rss_kib = 0;
};
ProcessUsage ReadProcessUsage();
// Lets the media stack's idle worker threads go. GStreamer runs element tasks
// on pooled threads that stay around idle for a while after their last task,
// so a count taken right after a teardown would include them. Call only while
// no connection and no viewer exists (after webrtc::WaitTeardowns).
void RetireIdleWorkers();
// The process's threads by name ("webrtcbin:pc x2, ..."), for reports.
std::string ThreadNames();

}  // namespace orv::webrtc::loopback
