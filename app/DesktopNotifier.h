// Notices on the desktop through its own notification service
// (org.freedesktop.Notifications on the session bus), so that an operator who
// has walked away from the window learns that a run has ended.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace nerivo {

struct DesktopNotice {
  std::string summary;
  std::string body;
  // Critical urgency: the desktop keeps it until the operator has seen it.
  bool urgent = false;
};

class DesktopNotifier {
 public:
  DesktopNotifier();
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Sends the notice and returns at once: the service's answer comes back
  // through the GLib main loop the toolkit runs. `done` (may be empty) gets
  // an empty text once the desktop took it, or why it did not. A new notice
  // replaces the program's last one instead of piling up beside it. Without
  // a session bus nothing is sent (and none is started).
  void Show(const DesktopNotice& notice, std::function<void(const std::string& error)> done = {});
  // What the notice's "Show" action (or a click on the notice) does: bring
  // the program's window up. Without it the notice has no action.
  void OnShow(std::function<void()> show);

  // What an answer that comes after the notifier is gone must not touch.
  struct State;

 private:
  std::shared_ptr<State> state;
};

}  // namespace nerivo
