// duplicator-sim: runs a program with virtual duplicators on its USB bus.
// This process owns umockdev's test bed and answers the boxes' usbdevfs
// ioctls; the program runs as a child under umockdev's preload library and
// sees the boxes through plain libusb. A unix socket takes one-line control
// commands while it runs.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/umockdev/SimBoxes.h"
#include "sim/umockdev/UmockdevPreload.h"

namespace {

using nerivo::sim::SimBoxes;
using nerivo::sim::SimOptions;

// Pid of the running child, and 0 before Spawn and again from teardown on, so the handler forwards
// nothing outside that window; sig_atomic_t lets the handler read it without tearing.
volatile sig_atomic_t g_child = 0;

// Installed for SIGINT, SIGTERM and SIGHUP: this process does not stop on them but passes them to
// the child, and the loop in main then sees the child end and returns its exit code.
void ForwardSignal(int signal) {
  if (g_child > 0) kill(g_child, signal);
}

int ListenOn(const std::string& path) {
  sockaddr_un address{};
  // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
  // refused, hence >=.
  if (path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "duplicator-sim: control path too long: %s\n", path.c_str());
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Nonblocking so an accept4 after poll cannot hang on a connection already gone; CLOEXEC keeps
  // the socket out of the spawned program.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Removes a socket file left by an earlier run, which would otherwise make bind fail with
  // EADDRINUSE; a failure here, as when no file exists, is ignored.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    std::fprintf(stderr, "duplicator-sim: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// argv points into the strings of `program`, which must stay alive until execvp; on a failed fork
// this returns -1, which main reports.
pid_t Spawn(const std::vector<std::string>& program) {
  std::vector<char*> argv;
  for (const std::string& word : program) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // LD_PRELOAD and UMOCKDEV_DIR come with the environment.
    execvp(argv[0], argv.data());
    // Reached only when execvp fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent, and 127 is the shell's code for a command that cannot run.
    std::fprintf(stderr, "duplicator-sim: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  return pid;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal is reported the way shells do: SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Lines in from one control client; answers written back at once.
struct ControlClient {
  // Bytes read but not yet ended by '\n', carried from one read to the next.
  std::string pending;
};

// Returns false when the caller should close the connection: end of file, a read error, a line
// over 4096 bytes with no newline yet, or an answer that could not be sent whole.
bool ServeClient(int fd, ControlClient& client, SimBoxes& boxes) {
  char chunk[512];
  const ssize_t n = read(fd, chunk, sizeof chunk);
  // n == 0 is end of file; EAGAIN from the nonblocking socket and EINTR only mean nothing to do
  // until the next poll.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
  if (n < 0) return true;
  client.pending.append(chunk, static_cast<std::size_t>(n));
  if (client.pending.size() > 4096 && client.pending.find('\n') == std::string::npos) return false;
  std::size_t end;
  while ((end = client.pending.find('\n')) != std::string::npos) {
    std::string line = client.pending.substr(0, end);
    client.pending.erase(0, end + 1);
    // Lets clients that send CRLF be understood.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string answer = boxes.Execute(line) + "\n";
    // MSG_NOSIGNAL makes a client that hung up give EPIPE instead of raising SIGPIPE here; a
    // partial send is not retried but drops the client.
    if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  std::string error;
  // Bad arguments exit with 2; every failure after this exits with 1.
  if (!nerivo::sim::ParseSimOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    std::fprintf(stderr, "duplicator-sim: %s\n%s", error.c_str(), nerivo::sim::SimUsage().c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(nerivo::sim::SimUsage().c_str(), stdout);
    return 0;
  }

  // This process sends the hot-plug events through umockdev, which needs
  // its preload library here as well.
  nerivo::sim::RestartUnderUmockdevPreload(argv);
  if (!nerivo::sim::UmockdevPreloadLoaded()) {
    std::fprintf(stderr,
                 "duplicator-sim: umockdev's preload library (%s) is not available; "
                 "install the umockdev package\n",
                 nerivo::sim::kUmockdevPreload);
    return 1;
  }

  std::unique_ptr<SimBoxes> boxes;
  try {
    // SimBoxes reports a setup failure by throwing; caught so the message is printed before
    // exiting.
    boxes = std::make_unique<SimBoxes>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "duplicator-sim: %s\n", e.what());
    return 1;
  }

  const std::string controlPath =
      options.controlPath.empty() ? nerivo::sim::DefaultControlPath(getpid()) : options.controlPath;
  const int listener = ListenOn(controlPath);
  if (listener < 0) return 1;
  std::fprintf(stderr, "duplicator-sim: %d box%s on the USB bus (%s IN endpoint); control socket %s\n", boxes->Count(),
               boxes->Count() == 1 ? "" : "es", nerivo::sim::InEndpointTypeName(options.inType), controlPath.c_str());

  // Set before the fork, so a signal between fork and execvp also reaches the handler; execvp
  // resets caught signals to their default in the child. SA_RESTART resumes blocking calls here
  // after forwarding.
  struct sigaction forward {};
  forward.sa_handler = ForwardSignal;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &forward, nullptr);

  const pid_t child = Spawn(options.program);
  if (child < 0) {
    std::fprintf(stderr, "duplicator-sim: cannot start %s: %s\n", options.program[0].c_str(), std::strerror(errno));
    close(listener);
    unlink(controlPath.c_str());
    return 1;
  }
  // Only from here does ForwardSignal pass signals on.
  g_child = child;
  // Woken by the child's end when the kernel offers pidfds; else a slow tick.
  const int childFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));

  std::map<int, ControlClient> clients;
  int status = 0;
  for (;;) {
    // Checked first on each pass, so a wake-up from the pidfd is acted on right after poll
    // returns.
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    if (ended < 0 && errno != EINTR) {
      // A wait status that WEXITSTATUS reads as exit code 1.
      status = 1 << 8;
      break;
    }

    // Rebuilt on each pass because clients come and go; the fixed order (listener, vanished fd,
    // pidfd when present, then clients) is what the indexes below rely on.
    std::vector<pollfd> fds{{listener, POLLIN, 0}, {boxes->VanishedFd(), POLLIN, 0}};
    if (childFd >= 0) fds.push_back({childFd, POLLIN, 0});
    for (const auto& [fd, client] : clients) fds.push_back({fd, POLLIN, 0});
    // Without a pidfd the 200 ms tick is what lets waitpid at the top notice the child's end.
    if (poll(fds.data(), fds.size(), childFd >= 0 ? -1 : 200) < 0 && errno != EINTR) break;

    // Any event on it, error bits included, runs HandleVanished.
    if (fds[1].revents) boxes->HandleVanished();
    if (fds[0].revents & POLLIN) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      // operator[] inserts an empty ControlClient for the new fd; a failed accept is just ignored.
      if (fd >= 0) clients[fd];
    }
    // Starts past the fixed entries; the pidfd needs no handling here since waitpid at the top
    // covers it.
    for (std::size_t i = childFd >= 0 ? 3 : 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // Erasing from the map is fine here: the loop walks the fds vector, which was copied before.
      if (!ServeClient(fds[i].fd, clients[fds[i].fd], *boxes)) {
        close(fds[i].fd);
        clients.erase(fds[i].fd);
      }
    }
  }

  // Cleared before cleanup, so a late signal is not sent to a pid already reaped.
  g_child = 0;
  for (const auto& [fd, client] : clients) close(fd);
  if (childFd >= 0) close(childFd);
  close(listener);
  unlink(controlPath.c_str());
  boxes.reset();
  return ExitCodeOf(status);
}
