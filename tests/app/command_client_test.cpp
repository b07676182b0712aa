// The command line's client against a stand-in for the running program: the
// exit code it ends with follows the answer, the socket and the program's
// end, and an answer reads as text for a person.
#include "app/cli/CommandClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace nerivo::cli {
namespace {

// Listens at a path of its own; answers one caller with `reply` (nothing:
// hangs up unanswered) once its request line has come.
class StandIn {
 public:
  StandIn() {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable array; its result
    // points into that array and is copied into folder at once.
    char pattern[] = "/tmp/nerivo-client-XXXXXX";
    folder = mkdtemp(pattern);
    path = folder + "/instance";
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Only the path's bytes are copied; the terminating zero comes from the zero-initialized
    // address, which holds while the path is shorter than sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd, 1), 0);
  }
  // The server thread is joined first, since it still uses fd and request; the socket file is
  // unlinked before rmdir, which only removes an empty folder.
  ~StandIn() {
    if (server.joinable()) server.join();
    close(fd);
    unlink(path.c_str());
    rmdir(folder.c_str());
  }
  void Answer(std::string reply) {
    // The reply is captured by value so the thread owns its copy; exactly one caller is accepted,
    // and an empty reply closes that caller without a word, which the client takes as no answer.
    server = std::thread([this, reply] {
      const int caller = accept(fd, nullptr, nullptr);
      char byte = 0;
      while (read(caller, &byte, 1) == 1 && byte != '\n') request += byte;
      if (!reply.empty()) {
        EXPECT_EQ(write(caller, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
      }
      close(caller);
    });
  }
  std::string folder;
  std::string path;
  // Written by the server thread; read only after that thread is joined.
  std::string request;
  int fd = -1;
  std::thread server;
};

struct Printed {
  int code;
  std::string out;
  std::string err;
};

// Both streams are temporary files: after RunClient, ftell at the write position gives how many
// bytes were written, rewind goes back to the start, and the string is cut to what fread returned.
Printed RunAndRead(const ClientCall& call) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int code = RunClient(call, out, err);
  const auto text = [](std::FILE* file) {
    std::string all(static_cast<std::size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    all.resize(std::fread(all.data(), 1, all.size(), file));
    std::fclose(file);
    return all;
  };
  return {code, text(out), text(err)};
}

// A reply of an unknown version counts as no answer at all: the same exit 3 and message as a
// hang-up.
TEST(CommandClient, EndsWithTheCodeTheAnswerCarries) {
  const struct {
    const char* name;
    Command command;
    std::string reply;
    bool json;
    int code;
    const char* out;  // a part of what it prints
    // Like out, a part of stderr; an empty part matches anything, since finding an empty string
    // returns 0.
    const char* err;
  } cases[] = {
      {"status as text", Command::Status,
       R"({"version":1,"ok":true,"exit":0,"box":{"serial":"00123456789A","model":"M","state":"Ready","stage":"ready","progress":-1,"remaining_seconds":-1,"passed":3,"failed":1}})"
       "\n",
       false, 0, "Failed:    1", ""},
      {"run with failed cards", Command::Start,
       R"({"version":1,"ok":true,"exit":1,"record":{"path":"/r.json","ended":"done","passed":2,"failed":1}})"
       "\n",
       false, 1, "Run ended: ended done, 2 passed, 1 failed, record /r.json", ""},
      {"refusal", Command::Start,
       R"({"version":1,"ok":false,"exit":4,"error":"no box 00000000BEEF is connected"})"
       "\n",
       false, 4, "", "no box 00000000BEEF is connected"},
      {"json as it came", Command::Start,
       R"({"version":1,"ok":true,"exit":0,"started":true})"
       "\n",
       true, 0, R"({"version":1,"ok":true,"exit":0,"started":true})", ""},
      {"unanswered", Command::Start, "", false, 3, "", "ended before it answered"},
      {"another version only", Command::Start,
       R"({"version":2,"ok":true,"exit":0})"
       "\n",
       false, 3, "", "ended before it answered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn standIn;
    standIn.Answer(c.reply);
    ClientCall call;
    call.request.command = c.command;
    call.request.box = "00123456789A";
    call.json = c.json;
    call.socketPath = standIn.path;
    const Printed printed = RunAndRead(call);
    EXPECT_EQ(printed.code, c.code) << printed.err;
    EXPECT_NE(printed.out.find(c.out), std::string::npos) << printed.out;
    EXPECT_NE(printed.err.find(c.err), std::string::npos) << printed.err;
    // Joined here, not only in the destructor, so the request the thread collected is complete
    // before it is compared.
    if (standIn.server.joinable()) standIn.server.join();
    EXPECT_EQ(standIn.request + "\n", RequestLine(call.request));
  }
}

TEST(CommandClient, NothingListeningIsNotRunning) {
  ClientCall call;
  call.request.command = Command::List;
  // A folder that does not exist, so the connect fails and the client ends with kExitNotRunning.
  call.socketPath = "/nonexistent/nerivo-manager/instance";
  const Printed printed = RunAndRead(call);
  EXPECT_EQ(printed.code, kExitNotRunning);
  EXPECT_NE(printed.err.find("the manager is not running"), std::string::npos) << printed.err;
}

TEST(CommandClient, WatchEventsReadAsOneLineEach) {
  const struct {
    const char* line;
    const char* text;
  } cases[] = {
      {R"({"version":1,"event":"card","box":"00123456789A","time":"T","module":1,"port":3,"result":"failed"})",
       "T  00123456789A  card module 1 port 3: failed\n"},
      {R"({"version":1,"event":"progress","box":"B","time":"T","stage":"verifying","progress":40,"remaining_seconds":12})",
       "T  B  progress verifying 40%, 12 s left\n"},
      {R"({"version":1,"event":"box-lost","box":"B","time":"T"})", "T  B  box-lost\n"},
  };
  // Each event becomes time, box and a description separated by two spaces; a progress event shows
  // its percent and remaining seconds, and an event with no further fields shows only its name.
  for (const auto& c : cases) EXPECT_EQ(AnswerText(Command::Watch, c.line), c.text);
}

}  // namespace
}  // namespace nerivo::cli
