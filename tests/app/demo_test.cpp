// The real program on real libusb, with a virtual duplicator on its USB bus
// (duplicator-sim): it opens its window and connects to the box by itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One command on the control socket, one answer line; empty when the
// socket is not there (yet).
std::string Ask(const std::string& socketPath, const std::string& command) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string line = command + "\n";
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char buffer[512];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) answer.assign(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return answer;
}

std::string Output(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
  }
  return output;
}

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(DUPLICATOR_SIM_PROGRAM)) GTEST_SKIP() << "duplicator-sim is not built";
    home = std::filesystem::temp_directory_path() / ("nerivo-demo-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    socketPath = (home / "sim.sock").string();
  }
  void TearDown() override {
    if (child > 0) {
      kill(-child, SIGTERM);
      int status = 0;
      waitpid(child, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }

  void StartDemo(const char* timeScale = "1") {
    child = fork();
    if (child == 0) {
      setpgid(0, 0);
      // The user's files go to the default folders of this home.
      setenv("HOME", home.c_str(), 1);
      unsetenv("XDG_DATA_HOME");
      unsetenv("XDG_STATE_HOME");
      // Its own runtime folder: the programs of tests that run side by side
      // must not take each other for a second start.
      setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
      execl(DUPLICATOR_SIM_PROGRAM, DUPLICATOR_SIM_PROGRAM, "--boxes", "1", "--time-scale", timeScale, "--control",
            socketPath.c_str(), "--", NERIVO_MANAGER_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(child, child);
  }

  // Asks for the box's status until `word` shows or the tries run out.
  bool WaitForStatus(const std::string& word, int tries = 300) {
    for (int i = 0; i < tries; ++i) {
      lastStatus = Ask(socketPath, "status 1");
      if (lastStatus.find(word) != std::string::npos) return true;
      usleep(100 * 1000);
    }
    return false;
  }

  std::filesystem::path home;
  std::string socketPath;
  std::string lastStatus;
  pid_t child = 0;
};

TEST_F(DemoTest, TheProgramOpensItsWindowAndConnectsByItself) {
  StartDemo();
  ASSERT_TRUE(WaitForStatus("link=1")) << "last status: " << lastStatus;
  EXPECT_NE(lastStatus.find("malformed=0"), std::string::npos) << lastStatus;
  // A window that another program closes while xdotool walks the tree ends
  // its search with an X error, so a search that found nothing is tried again.
  std::string windows;
  for (int i = 0; i < 50 && windows.empty(); ++i) {
    windows = Output("xdotool search --name '^Nerivo Manager - [0-9]' 2>/dev/null");
    if (windows.empty()) usleep(100 * 1000);
  }
  EXPECT_FALSE(windows.empty()) << "no window titled with the build date";

  // Unplugged, the box is missed; plugged back, it is connected again.
  ASSERT_NE(Ask(socketPath, "unplug 1").find("ok"), std::string::npos);
  ASSERT_TRUE(WaitForStatus("attached=0"));
  ASSERT_NE(Ask(socketPath, "plug 1").find("ok"), std::string::npos);
  EXPECT_TRUE(WaitForStatus("link=1")) << "last status: " << lastStatus;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(DemoTest, ARunLeavesItsRecordAndTheDeviceLogSurvivesAKill) {
  StartDemo("1000");
  ASSERT_TRUE(WaitForStatus("link=1")) << "last status: " << lastStatus;
  ASSERT_NE(Ask(socketPath, "start 1").find("ok"), std::string::npos);
  ASSERT_TRUE(WaitForStatus("state=8")) << "last status: " << lastStatus;

  const std::filesystem::path runs = home / ".local/share/nerivo-manager/runs";
  std::vector<std::string> extensions;
  for (int i = 0; i < 100 && extensions.size() < 3; ++i) {
    usleep(100 * 1000);
    extensions.clear();
    if (!std::filesystem::exists(runs)) continue;
    // A file still being written has a hidden name of its own.
    for (const auto& entry : std::filesystem::directory_iterator(runs)) {
      if (entry.path().filename().string()[0] != '.') extensions.push_back(entry.path().extension().string());
    }
  }
  std::sort(extensions.begin(), extensions.end());
  EXPECT_EQ(extensions, (std::vector<std::string>{".csv", ".html", ".json"}));

  // Killed outright, the program leaves every line it showed on disk.
  const std::filesystem::path log =
      home / ".local/state/nerivo-manager" / ("device-log-" + Output("date +%Y-%m-%d").substr(0, 10) + ".txt");
  const std::string written = "Run record written: " + runs.string() + "/";
  for (int i = 0; i < 100 && ReadFile(log).find(written) == std::string::npos; ++i) usleep(50 * 1000);
  kill(-child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  child = 0;
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find(written), std::string::npos) << text;
  EXPECT_NE(text.find("] : Run complete"), std::string::npos) << text;
}

}  // namespace
