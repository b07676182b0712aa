// The channel through which a second start of the program asks the running
// one to bring its window forward: a Unix socket private to the user, in
// $XDG_RUNTIME_DIR/nerivo-manager/. The running instance listens on it from
// the toolkit's (GLib's) main loop and never waits there: each caller is
// read as its bytes come, and one that says nothing is let go after a while.
// A second start knocks, waits a moment for the answer and ends quietly once
// it has it.
//
// The same socket serves the command line (app/cli/CommandProtocol.h): a
// caller whose first line is not the knock has it handed over as a request,
// and stays connected as a session for as long as its answer (or a watch)
// needs. Only callers of the same user are served: the peer's credentials are
// checked on every connection, and the folder and socket are the user's own.
#pragma once

#include <cstddef>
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

  // A caller that sent a request line: what is sent to it goes out at once
  // (a caller too slow to take a line is let go), Finish hangs up after what
  // was sent. `onGone` runs once when the caller hangs up or is let go.
  class Session {
   public:
    ~Session();
    bool Send(const std::string& text);
    void Finish();
    bool Open() const { return fd >= 0; }
    std::function<void()> onGone;

   private:
    friend class InstanceChannel;
    void Gone();
    int fd = -1;
    unsigned hangupWatch = 0;
  };
  // A request line (its newline removed) from a caller; `session` answers it.
  using RequestHandler = std::function<void(const std::string& line, const std::shared_ptr<Session>& session)>;

  // The running instance: listens at `path` (an old socket left there by a
  // program that ended without cleaning up is replaced). `raise` runs on the
  // GUI thread for each knock, before the answer goes back; `request` for
  // each other first line. `refused` is told, in words, of a caller turned
  // away (another user, too long a line). Returns empty, or why no second
  // start will be able to reach this one.
  std::string Listen(const std::string& path, std::function<void()> raise, RequestHandler request = {},
                     std::function<void(const std::string& why)> refused = {});
  void Close();

  // A second start: true when an instance listening at `path` answered
  // within `timeoutMs` that it has raised its window.
  static bool AskToRaise(const std::string& path, int timeoutMs);

  // Callers at most served at once; past it the one waiting longest is let go.
  static constexpr std::size_t kMostCallers = 8;
  // Sessions at most open at once (watches, runs waited for); a request past
  // it is refused.
  static constexpr std::size_t kMostSessions = 16;
  // How long a caller has to knock or send its request line.
  static constexpr unsigned kKnockMs = 1000;
  // Callers connected that have not yet knocked nor been let go.
  std::size_t WaitingCallers() const { return callers.size(); }
  std::size_t OpenSessions() const;

 private:
  struct Caller;
  static int OnConnect(int fd, unsigned condition, void* self);
  static int OnCallerData(int fd, unsigned condition, void* caller);
  static int OnCallerLate(void* caller);
  static int OnSessionHangup(int fd, unsigned condition, void* session);
  // Takes the caller off the list and its sources off the loop.
  std::unique_ptr<Caller> Detach(Caller* caller);
  void LetGo(Caller* caller);

  std::vector<std::unique_ptr<Caller>> callers;
  int listener = -1;
  unsigned watch = 0;
  std::string socketPath;
  std::function<void()> raise;
  RequestHandler request;
  std::function<void(const std::string& why)> refused;
  std::vector<std::weak_ptr<Session>> sessions;
};

// $XDG_RUNTIME_DIR/nerivo-manager/instance; empty without a runtime folder
// (the program then only refuses a second start, as it always did).
std::string DefaultInstanceSocket();

}  // namespace nerivo
