// The channel through which a second start of the program asks the running
// one to bring its window forward: a Unix socket private to the user, in
// $XDG_RUNTIME_DIR/nerivo-manager/. The running instance listens on it from
// the toolkit's (GLib's) main loop; a second start knocks, waits a moment for
// the answer and ends quietly once it has it.
#pragma once

#include <functional>
#include <string>

namespace nerivo {

class InstanceChannel {
 public:
  InstanceChannel() = default;
  ~InstanceChannel();
  InstanceChannel(const InstanceChannel&) = delete;
  InstanceChannel& operator=(const InstanceChannel&) = delete;

  // The running instance: listens at `path` (an old socket left there by a
  // program that ended without cleaning up is replaced). `raise` runs on the
  // GUI thread for each knock, before the answer goes back. Returns empty,
  // or why no second start will be able to reach this one.
  std::string Listen(const std::string& path, std::function<void()> raise);
  void Close();

  // A second start: true when an instance listening at `path` answered
  // within `timeoutMs` that it has raised its window.
  static bool AskToRaise(const std::string& path, int timeoutMs);

 private:
  static int OnKnock(int fd, unsigned condition, void* self);

  int listener = -1;
  unsigned watch = 0;
  std::string socketPath;
  std::function<void()> raise;
};

// $XDG_RUNTIME_DIR/nerivo-manager/instance; empty without a runtime folder
// (the program then only refuses a second start, as it always did).
std::string DefaultInstanceSocket();

}  // namespace nerivo
