#include "app/InstanceChannel.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "app/UserFolders.h"

namespace nerivo {

namespace {

constexpr char kKnock[] = "raise\n";
constexpr char kAnswer[] = "raised\n";

bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Waits at most until `deadline` for `events` on `fd`.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

// One connection to the socket, read from the main loop as its bytes come.
struct InstanceChannel::Caller {
  InstanceChannel* channel = nullptr;
  int fd = -1;
  unsigned dataWatch = 0;
  unsigned lateTimer = 0;
  std::size_t got = 0;
  char buffer[sizeof kKnock] = {};
};

InstanceChannel::InstanceChannel() = default;
InstanceChannel::~InstanceChannel() { Close(); }

std::string InstanceChannel::Listen(const std::string& path, std::function<void()> onRaise) {
  Close();
  sockaddr_un address{};
  if (!FillAddress(path, address)) return "no usable socket path";
  // The folder private to the user; the socket is made inside it.
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!folder.empty() && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot make " + folder + " (" + std::strerror(errno) + ")";
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::string("no socket (") + std::strerror(errno) + ")";
  // Only a second instance of this very program gets here (the lock says so),
  // so what is left at the path belongs to one that has ended.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(fd);
    return "cannot listen at " + path + " (" + reason + ")";
  }
  chmod(path.c_str(), 0600);
  listener = fd;
  socketPath = path;
  raise = std::move(onRaise);
  watch = g_unix_fd_add(fd, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&InstanceChannel::OnConnect), this);
  return {};
}

void InstanceChannel::Close() {
  while (!callers.empty()) LetGo(callers.back().get());
  if (watch != 0) g_source_remove(watch);
  watch = 0;
  if (listener >= 0) {
    ::close(listener);
    unlink(socketPath.c_str());
  }
  listener = -1;
  socketPath.clear();
}

std::unique_ptr<InstanceChannel::Caller> InstanceChannel::Detach(Caller* caller) {
  if (caller->dataWatch != 0) g_source_remove(caller->dataWatch);
  if (caller->lateTimer != 0) g_source_remove(caller->lateTimer);
  caller->dataWatch = 0;
  caller->lateTimer = 0;
  std::unique_ptr<Caller> owned;
  for (auto it = callers.begin(); it != callers.end(); ++it) {
    if (it->get() == caller) {
      owned = std::move(*it);
      callers.erase(it);
      break;
    }
  }
  return owned;
}

void InstanceChannel::LetGo(Caller* caller) {
  if (std::unique_ptr<Caller> owned = Detach(caller)) ::close(owned->fd);
}

int InstanceChannel::OnConnect(int fd, unsigned, void* data) {
  auto* self = static_cast<InstanceChannel*>(data);
  // Every caller waiting is taken; none is waited for here.
  for (;;) {
    const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) break;
    // Past the limit the caller waiting longest makes way: a flood of
    // silent callers cannot keep a real knock out.
    if (self->callers.size() >= kMostCallers) self->LetGo(self->callers.front().get());
    auto caller = std::make_unique<Caller>();
    caller->channel = self;
    caller->fd = client;
    caller->dataWatch =
        g_unix_fd_add(client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                      reinterpret_cast<GUnixFDSourceFunc>(&InstanceChannel::OnCallerData), caller.get());
    caller->lateTimer = g_timeout_add(kKnockMs, &InstanceChannel::OnCallerLate, caller.get());
    self->callers.push_back(std::move(caller));
  }
  return G_SOURCE_CONTINUE;
}

int InstanceChannel::OnCallerData(int, unsigned, void* data) {
  auto* caller = static_cast<Caller*>(data);
  InstanceChannel* self = caller->channel;
  const std::size_t want = sizeof kKnock - 1;
  const ssize_t n = read(caller->fd, caller->buffer + caller->got, want - caller->got);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (n > 0) caller->got += static_cast<std::size_t>(n);
  if (n > 0 && caller->got < want && std::memcmp(caller->buffer, kKnock, caller->got) == 0) return G_SOURCE_CONTINUE;
  // A whole knock, anything else, or the end: this caller is done with. It
  // leaves the list before the window is raised, whatever that runs.
  const bool knocked = caller->got == want && std::memcmp(caller->buffer, kKnock, want) == 0;
  caller->dataWatch = 0;  // removed by the return below
  const std::unique_ptr<Caller> owned = self->Detach(caller);
  if (!owned) return G_SOURCE_REMOVE;
  if (knocked && self->raise) self->raise();
  if (knocked) (void)!send(owned->fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
  ::close(owned->fd);
  return G_SOURCE_REMOVE;
}

int InstanceChannel::OnCallerLate(void* data) {
  auto* caller = static_cast<Caller*>(data);
  caller->lateTimer = 0;  // removed by the return below
  caller->channel->LetGo(caller);
  return G_SOURCE_REMOVE;
}

bool InstanceChannel::AskToRaise(const std::string& path, int timeoutMs) {
  sockaddr_un address{};
  if (!FillAddress(path, address)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool answered = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, kKnock, sizeof kKnock - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kKnock - 1)) {
    char buffer[16] = {};
    std::size_t got = 0;
    while (got < sizeof kAnswer - 1 && WaitFor(fd, POLLIN, deadline)) {
      const ssize_t n = read(fd, buffer + got, sizeof kAnswer - 1 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    answered = got == sizeof kAnswer - 1 && std::memcmp(buffer, kAnswer, got) == 0;
  }
  ::close(fd);
  return answered;
}

std::string DefaultInstanceSocket() {
  const std::string folder = RuntimeFolder();
  return folder.empty() ? folder : folder + "/instance";
}

}  // namespace nerivo
