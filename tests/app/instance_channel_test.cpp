// The per-user socket through which a second start raises the window: it is
// served from the main loop without ever waiting there, whatever its callers
// do.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/InstanceChannel.h"

namespace {

using Clock = std::chrono::steady_clock;

class InstanceChannelServing : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/nerivo-channel-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    path = folder + "/nerivo-manager/instance";
    ASSERT_EQ(channel.Listen(path, [this] { ++raised; }), "");
  }
  void TearDown() override {
    channel.Close();
    rmdir((folder + "/nerivo-manager").c_str());
    rmdir(folder.c_str());
  }

  // A caller that connects and then does only what the test tells it.
  int Connect() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // Runs the main loop until `done` or `limit`; the longest one pass of the
  // loop took, in milliseconds.
  template <typename Done>
  double RunLoop(Done done, std::chrono::milliseconds limit) {
    double longest = 0;
    const auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end) {
      const auto before = Clock::now();
      g_main_context_iteration(nullptr, FALSE);
      longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - before).count());
      usleep(1000);
    }
    return longest;
  }

  std::string folder;
  std::string path;
  nerivo::InstanceChannel channel;
  int raised = 0;
};

// Callers that connect and say nothing, or say only part of the knock, hold
// up no pass of the main loop, and a real knock among them is answered.
TEST_F(InstanceChannelServing, SilentCallersNeverHoldTheLoop) {
  // Another process in life; here a thread, while this one runs the loop.
  std::vector<int> silent;
  int partial = -1;
  auto answer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) silent.push_back(Connect());
    partial = Connect();
    if (write(partial, "rai", 3) != 3) return false;
    return nerivo::InstanceChannel::AskToRaise(path, 5000);
  });
  const double longest = RunLoop([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                 std::chrono::seconds(10));
  std::printf("longest pass of the main loop with %zu silent callers: %.1f ms\n", silent.size(), longest);
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(raised, 1);
  // Measured with a bound a fully loaded machine holds; the old code held
  // each silent caller's pass for 200 ms.
  EXPECT_LT(longest, 150.0);
  EXPECT_LE(channel.WaitingCallers(), nerivo::InstanceChannel::kMostCallers);

  // Callers that never knock are let go in the end; what they held is freed.
  RunLoop([&] { return channel.WaitingCallers() == 0; }, std::chrono::seconds(10));
  EXPECT_EQ(channel.WaitingCallers(), 0u);
  for (const int fd : silent) {
    char byte = 0;
    EXPECT_EQ(read(fd, &byte, 1), 0) << "a silent caller is let go";
    close(fd);
  }
  close(partial);
  EXPECT_EQ(raised, 1);
}

// A wrong word, or a knock with more after it, raises nothing.
TEST_F(InstanceChannelServing, OnlyTheKnockRaises) {
  for (const std::string& said : {std::string("hello\n"), std::string("raise!"), std::string("r")}) {
    auto connected = std::async(std::launch::async, [&] { return Connect(); });
    RunLoop([&] { return connected.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(5));
    const int fd = connected.get();
    ASSERT_EQ(write(fd, said.data(), said.size()), static_cast<ssize_t>(said.size()));
    if (said == "r") shutdown(fd, SHUT_WR);
    char byte = 0;
    ssize_t n = -1;
    RunLoop(
        [&] {
          n = recv(fd, &byte, 1, MSG_DONTWAIT);
          return n >= 0;
        },
        std::chrono::seconds(5));
    EXPECT_EQ(n, 0) << said;
    close(fd);
  }
  EXPECT_EQ(raised, 0);
}

// Reads what the channel sends a caller until it hangs up.
std::string ReadAll(int fd) {
  std::string got;
  char chunk[512];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
  return got;
}

// A line other than the knock is handed over as a request; a line too long
// is refused unread, and the knock still raises the window.
TEST_F(InstanceChannelServing, HandsOverRequestLinesAndRefusesTooLongOnes) {
  std::vector<std::string> requests;
  std::vector<std::string> refusals;
  ASSERT_EQ(channel.Listen(
                path, [this] { ++raised; },
                [&](const std::string& line, const std::shared_ptr<nerivo::InstanceChannel::Session>& session) {
                  requests.push_back(line);
                  session->Send("answer to " + line + "\n");
                  session->Finish();
                },
                [&](const std::string& why) { refusals.push_back(why); }),
            "");
  const struct {
    const char* name;
    std::string sent;
    std::string answer;  // what the caller reads back
    bool handedOver;
  } cases[] = {
      {"request", "{\"version\":1}\n", "answer to {\"version\":1}\n", true},
      {"in pieces", "{\"a\":\n", "answer to {\"a\":\n", true},
      {"too long", std::string(5000, 'x'), "request longer than 4096 bytes", false},
      {"no newline, then hung up", "{\"version\":1}", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests.clear();
    const int fd = Connect();
    auto reply = std::async(std::launch::async, [&] {
      EXPECT_EQ(write(fd, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
      shutdown(fd, c.answer.empty() ? SHUT_RDWR : SHUT_WR);
      return ReadAll(fd);
    });
    RunLoop([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(10));
    const std::string got = reply.get();
    close(fd);
    EXPECT_NE(got.find(c.answer), std::string::npos) << got;
    EXPECT_EQ(requests.size(), c.handedOver ? 1u : 0u);
  }
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(refusals[0].find("longer than 4096"), std::string::npos);
  EXPECT_EQ(raised, 0);
  auto knock = std::async(std::launch::async, [&] { return nerivo::InstanceChannel::AskToRaise(path, 5000); });
  RunLoop([&] { return knock.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
          std::chrono::seconds(10));
  EXPECT_TRUE(knock.get());
  EXPECT_EQ(raised, 1);
}

// Sessions kept open (watches) are bounded: one past the bound is refused,
// and a caller that hangs up frees its place.
TEST_F(InstanceChannelServing, BoundsTheOpenSessions) {
  std::vector<std::shared_ptr<nerivo::InstanceChannel::Session>> kept;
  int gone = 0;
  ASSERT_EQ(channel.Listen(
                path, [] {},
                [&](const std::string&, const std::shared_ptr<nerivo::InstanceChannel::Session>& session) {
                  session->onGone = [&] { ++gone; };
                  kept.push_back(session);
                }),
            "");
  std::vector<int> callers;
  for (std::size_t i = 0; i <= nerivo::InstanceChannel::kMostSessions; ++i) {
    callers.push_back(Connect());
    ASSERT_EQ(write(callers.back(), "{}\n", 3), 3);
    const std::size_t want = std::min(i + 1, nerivo::InstanceChannel::kMostSessions);
    RunLoop([&] { return kept.size() >= want && channel.WaitingCallers() == 0; }, std::chrono::seconds(10));
  }
  EXPECT_EQ(kept.size(), nerivo::InstanceChannel::kMostSessions);
  EXPECT_EQ(channel.OpenSessions(), nerivo::InstanceChannel::kMostSessions);
  auto refused = std::async(std::launch::async, [&] { return ReadAll(callers.back()); });
  RunLoop([&] { return refused.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
          std::chrono::seconds(10));
  EXPECT_NE(refused.get().find("too many"), std::string::npos);
  // The first caller hangs up: its session ends and is told so.
  close(callers.front());
  RunLoop([&] { return gone == 1; }, std::chrono::seconds(10));
  EXPECT_EQ(gone, 1);
  EXPECT_FALSE(kept.front()->Open());
  EXPECT_EQ(channel.OpenSessions(), nerivo::InstanceChannel::kMostSessions - 1);
  for (std::size_t i = 1; i < callers.size(); ++i) close(callers[i]);
}

}  // namespace
