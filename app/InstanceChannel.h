// The channel through which a second start of the program asks the running
// one to bring its window forward: a Unix socket private to the user, in
// $XDG_RUNTIME_DIR/nerivo-manager/. The running instance listens on it from
// the toolkit's (GLib's) main loop and never waits there: each caller is
// read as its bytes come, and one that says nothing is let go after a while.
// A second start knocks, waits a moment for the answer and ends quietly once
// it has it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nerivo {

class InstanceChannel {
 public:
  InstanceChannel();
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

  // Callers at most served at once; past it the one waiting longest is let go.
  static constexpr std::size_t kMostCallers = 8;
  // How long a caller has to knock.
  static constexpr unsigned kKnockMs = 1000;
  // Callers connected that have not yet knocked nor been let go.
  std::size_t WaitingCallers() const { return callers.size(); }

 private:
  struct Caller;
  static int OnConnect(int fd, unsigned condition, void* self);
  static int OnCallerData(int fd, unsigned condition, void* caller);
  static int OnCallerLate(void* caller);
  // Takes the caller off the list and its sources off the loop.
  std::unique_ptr<Caller> Detach(Caller* caller);
  void LetGo(Caller* caller);

  std::vector<std::unique_ptr<Caller>> callers;
  int listener = -1;
  unsigned watch = 0;
  std::string socketPath;
  std::function<void()> raise;
};

// $XDG_RUNTIME_DIR/nerivo-manager/instance; empty without a runtime folder
// (the program then only refuses a second start, as it always did).
std::string DefaultInstanceSocket();

}  // namespace nerivo
