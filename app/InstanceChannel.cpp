#include "app/InstanceChannel.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "app/UserFolders.h"
#include "app/cli/CommandProtocol.h"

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
  std::string line;
};

namespace {

// The caller's user, or -1 when the system does not say.
long PeerUid(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return -1;
  return static_cast<long>(peer.uid);
}

}  // namespace

// A session's caller hung up; what it sends after its request is not read.
int InstanceChannel::OnSessionHangup(int fd, unsigned, void* data) {
  auto* session = static_cast<Session*>(data);
  char scrap[256];
  const ssize_t n = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return G_SOURCE_CONTINUE;
  session->hangupWatch = 0;  // removed by the return below
  session->Finish();
  return G_SOURCE_REMOVE;
}

InstanceChannel::Session::~Session() { Finish(); }

bool InstanceChannel::Session::Send(const std::string& text) {
  if (fd < 0) return false;
  const ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent == static_cast<ssize_t>(text.size())) return true;
  // A caller that does not read is not waited for.
  Finish();
  return false;
}

void InstanceChannel::Session::Finish() {
  if (fd < 0) return;
  if (hangupWatch != 0) g_source_remove(hangupWatch);
  hangupWatch = 0;
  ::close(fd);
  fd = -1;
  Gone();
}

void InstanceChannel::Session::Gone() {
  std::function<void()> told = std::move(onGone);
  onGone = nullptr;
  if (told) told();
}

InstanceChannel::InstanceChannel() = default;
InstanceChannel::~InstanceChannel() { Close(); }

std::size_t InstanceChannel::OpenSessions() const {
  std::size_t open = 0;
  for (const auto& weak : sessions)
    if (const auto session = weak.lock(); session && session->Open()) ++open;
  return open;
}

std::string InstanceChannel::Listen(const std::string& path, std::function<void()> onRaise, RequestHandler onRequest,
                                    std::function<void(const std::string& why)> onRefused) {
  Close();
  sockaddr_un address{};
  if (!FillAddress(path, address)) return "no usable socket path";
  // The folder private to the user; the socket is made inside it.
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!folder.empty() && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot make " + folder + " (" + std::strerror(errno) + ")";
  }
  // A folder made by someone else, or open to others, is not used.
  struct stat made {};
  if (!folder.empty() && (lstat(folder.c_str(), &made) != 0 || !S_ISDIR(made.st_mode) || made.st_uid != getuid()))
    return folder + " is not a folder of this user";
  if (!folder.empty() && (made.st_mode & 077) != 0) chmod(folder.c_str(), 0700);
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
  request = std::move(onRequest);
  refused = std::move(onRefused);
  watch = g_unix_fd_add(fd, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&InstanceChannel::OnConnect), this);
  return {};
}

void InstanceChannel::Close() {
  while (!callers.empty()) LetGo(callers.back().get());
  for (const auto& weak : sessions)
    if (const auto session = weak.lock()) session->Finish();
  sessions.clear();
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
    // Another user's program, whatever it says, is turned away unread.
    const long uid = PeerUid(client);
    if (uid != static_cast<long>(getuid())) {
      ::close(client);
      if (self->refused)
        self->refused(uid < 0 ? "a caller whose user could not be told was refused"
                              : "a caller of another user (uid " + std::to_string(uid) + ") was refused");
      continue;
    }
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
  char chunk[512];
  const std::size_t room = cli::kMostRequestBytes + 1 - caller->line.size();
  const ssize_t n = read(caller->fd, chunk, std::min(sizeof chunk, room));
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (n > 0) caller->line.append(chunk, static_cast<std::size_t>(n));
  const std::size_t newline = caller->line.find('\n');
  const bool tooLong = newline == std::string::npos && caller->line.size() > cli::kMostRequestBytes;
  if (n > 0 && newline == std::string::npos && !tooLong) return G_SOURCE_CONTINUE;
  // A whole line, too long a line, or the end: this caller leaves the list
  // before anything it asked for runs.
  caller->dataWatch = 0;  // removed by the return below
  const std::unique_ptr<Caller> owned = self->Detach(caller);
  if (!owned) return G_SOURCE_REMOVE;
  const std::string line = newline == std::string::npos ? std::string() : owned->line.substr(0, newline);
  const bool knocked = newline != std::string::npos && line + "\n" == kKnock;
  if (knocked) {
    if (self->raise) self->raise();
    (void)!send(owned->fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    ::close(owned->fd);
    return G_SOURCE_REMOVE;
  }
  if (newline == std::string::npos || !self->request) {
    if (tooLong) {
      const std::string refusal = cli::RefusalLine(cli::kExitRefused, "request longer than 4096 bytes");
      (void)!send(owned->fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (self->refused) self->refused("a request longer than 4096 bytes was refused");
    }
    ::close(owned->fd);
    return G_SOURCE_REMOVE;
  }
  std::erase_if(self->sessions, [](const std::weak_ptr<Session>& weak) {
    const auto session = weak.lock();
    return !session || !session->Open();
  });
  auto session = std::make_shared<Session>();
  session->fd = owned->fd;
  owned->fd = -1;
  if (self->sessions.size() >= kMostSessions) {
    session->Send(cli::RefusalLine(cli::kExitRefused, "too many command-line clients at once"));
    session->Finish();
    if (self->refused) self->refused("a command-line client was refused: too many at once");
    return G_SOURCE_REMOVE;
  }
  // A caller that hangs up ends its session (a watch, a run waited for).
  session->hangupWatch =
      g_unix_fd_add(session->fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                    reinterpret_cast<GUnixFDSourceFunc>(&InstanceChannel::OnSessionHangup), session.get());
  self->sessions.push_back(session);
  self->request(line, session);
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
