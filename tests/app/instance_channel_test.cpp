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

}  // namespace
