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
  watch = g_unix_fd_add(fd, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&InstanceChannel::OnKnock), this);
  return {};
}

void InstanceChannel::Close() {
  if (watch != 0) g_source_remove(watch);
  watch = 0;
  if (listener >= 0) {
    ::close(listener);
    unlink(socketPath.c_str());
  }
  listener = -1;
  socketPath.clear();
}

int InstanceChannel::OnKnock(int fd, unsigned, void* data) {
  auto* self = static_cast<InstanceChannel*>(data);
  const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return G_SOURCE_CONTINUE;
  // A knock is a few bytes sent at once; one that does not come soon is no knock.
  char buffer[16] = {};
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (got < sizeof kKnock - 1 && WaitFor(client, POLLIN, deadline)) {
    const ssize_t n = read(client, buffer + got, sizeof kKnock - 1 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof kKnock - 1 && std::memcmp(buffer, kKnock, got) == 0) {
    if (self->raise) self->raise();
    (void)!send(client, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
  }
  ::close(client);
  return G_SOURCE_CONTINUE;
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
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return {};
  return std::string(runtime) + "/nerivo-manager/instance";
}

}  // namespace nerivo
