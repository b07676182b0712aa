// duplicator-sim: its options, its control commands, a box that vanishes by
// itself, and the program itself running another program over its bus.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "link/UsbDevice.h"
#include "link/WireFormat.h"
#include "sim/umockdev/SimBoxes.h"
#include "tests/usb/UsbBusFixture.h"

namespace nerivo::test {
namespace {

using sim::InEndpointType;
using sim::SimOptions;

// Each refused argument list must name its fault in the error text. An accepted list must contain
// "--" with a program after it, unless it asks for help.
TEST(SimOptions, ParsesWhatItCanUseAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    // Matched as a substring, so a case names only the telling part of the message, such as "not
    // 2x". It is ignored for accepted cases.
    std::string errorPart;  // when refused
  };
  // The box count is tried at both sides of 1 to 16, with trailing letters and with no value at
  // all. Each of the other options is tried with one value outside its range or form.
  const Case cases[] = {
      {{"--", "prog"}, true, ""},
      {{"--boxes", "16", "--", "prog"}, true, ""},
      {{"--help"}, true, ""},
      {{}, false, "no program"},
      {{"--boxes", "2"}, false, "no program"},
      {{"--boxes", "0", "--", "p"}, false, "--boxes takes 1 to 16"},
      {{"--boxes", "17", "--", "p"}, false, "--boxes takes 1 to 16"},
      {{"--boxes", "2x", "--", "p"}, false, "not 2x"},
      {{"--boxes"}, false, "--boxes needs a value"},
      {{"--modules", "21", "--", "p"}, false, "--modules takes 0 to 20"},
      {{"--cards", "-1", "--", "p"}, false, "--cards takes 0 to 6"},
      {{"--time-scale", "0", "--", "p"}, false, "above 0"},
      {{"--time-scale", "fast", "--", "p"}, false, "above 0"},
      {{"--in-type", "iso", "--", "p"}, false, "bulk or interrupt"},
      {{"--control", "", "--", "p"}, false, "needs a path"},
      {{"--frob", "--", "p"}, false, "unknown option --frob"},
  };
  for (const Case& c : cases) {
    SimOptions options;
    std::string error;
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    // On a mismatch the case is printed as typed, with the parser's error after it.
    EXPECT_EQ(sim::ParseSimOptions(c.args, options, error), c.ok) << shown << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << shown << ": " << error;
    }
  }

  SimOptions options;
  std::string error;
  ASSERT_TRUE(sim::ParseSimOptions(
      {"--boxes", "3", "--modules", "20", "--cards", "0", "--time-scale", "60", "--in-type", "interrupt", "--faults",
       "silent on; fault 0x86 halt 3;", "--control", "/tmp/x.sock", "--", "prog", "--boxes", "9"},
      options, error))
      << error;
  EXPECT_EQ(options.boxes, 3);
  EXPECT_EQ(options.modules, 20);
  EXPECT_EQ(options.cards, 0);
  EXPECT_DOUBLE_EQ(options.timeScale, 60.0);
  EXPECT_EQ(options.inType, InEndpointType::Interrupt);
  // The faults string is cut at each semicolon and the space after it is dropped. The trailing
  // semicolon adds no empty entry.
  EXPECT_EQ(options.faults, (std::vector<std::string>{"silent on", "fault 0x86 halt 3"}));
  EXPECT_EQ(options.controlPath, "/tmp/x.sock");
  // "--boxes 9" comes after "--", so it goes to the program unchanged and leaves options.boxes at
  // 3.
  EXPECT_EQ(options.program, (std::vector<std::string>{"prog", "--boxes", "9"}))
      << "options after -- are the program's";
}

using SimBoxesTest = UmockdevTest;

TEST_F(SimBoxesTest, ControlCommandsActOnTheirBox) {
  SimOptions options;
  options.boxes = 2;
  sim::SimBoxes boxes(options);
  struct Step {
    std::string line;
    std::string replyStart;
  };
  // The steps depend on the state left by the steps before them. The second "boxes" sees box 1
  // unplugged, and the box plugged back is expected at device 004, not its old 002.
  const Step steps[] = {
      {"boxes", "2 boxes: 1=/dev/bus/usb/001/002 2=/dev/bus/usb/001/003"},
      {"unplug 1", "ok box 1 unplugged"},
      {"boxes", "2 boxes: 1=unplugged 2=/dev/bus/usb/001/003"},
      {"unplug 1", "error: box 1 is unplugged already"},
      {"plug 1", "ok box 1 plugged in at /dev/bus/usb/001/004"},
      {"plug 1", "error: box 1 is plugged in already"},
      {"silent 2 on", "ok"},
      {"status 2", "box 2 usb=/dev/bus/usb/001/003 state="},
      {"start 1", "ok"},
      {"fail-card 1 1 2", "ok"},
      {"unplug 3", "error: unplug needs a box number from 1 to 2"},
      {"silent x on", "error: silent needs a box number"},
      {"start", "error: start needs a box number"},
      {"settings 1", "duplicate=1 verify=0 mediaTest=0 dataSource=0 patternHigh=0xA5 patternLow=0x5A "},
      {"set-settings 2 0102", "error: set-settings takes the record's 88 hex digits"},
      // What follows the box number reaches the box as typed: a path keeps its spaces.
      {"expect-image 2 /nonexistent/a  b.img", "error: cannot open /nonexistent/a  b.img"},
      {"frob 1", "error: not understood"},
      {"", "error: empty command"},
  };
  for (const Step& step : steps) {
    const std::string reply = boxes.Execute(step.line);
    // rfind with position 0 tests only for a prefix, so replies such as "status 2" may carry more
    // text after the expected start.
    EXPECT_EQ(reply.rfind(step.replyStart, 0), 0u) << step.line << " -> " << reply;
    // Each reply must fit on one line, because the control socket client in Ask reads a reply up
    // to its first newline.
    EXPECT_EQ(reply.find('\n'), std::string::npos) << step.line;
  }
  // After the steps, box 1 is plugged in again and box 2 is still silent.
  EXPECT_TRUE(boxes.Bus().IsPlugged(1));
  EXPECT_TRUE(boxes.Box(1).IsAttached());
  EXPECT_NE(boxes.Execute("status 2").find("silent=1"), std::string::npos);
  EXPECT_NE(boxes.Execute("status 1").find("silent=0"), std::string::npos);
  EXPECT_EQ(boxes.Box(1).Counters().runsStarted, 1u);
  const std::string help = boxes.Execute("help");
  for (const char* word : {"boxes", "unplug", "plug", "silent", "fail-card", "fault", "status", "settings",
                           "set-settings", "expect-image"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word << " missing in: " << help;
  }
}

TEST_F(SimBoxesTest, ABoxThatVanishesByItselfLeavesTheBus) {
  SimOptions options;
  // With this fault the box is expected to vanish once 15 bytes have gone to it. Ten bytes pass;
  // the next ten would make 20, and that transfer fails.
  options.faults = {"unplug-after 0x04 15"};
  sim::SimBoxes boxes(options);
  std::unique_ptr<UsbDevice> usb = CreateLibusbDevice();
  // Default options give one box on the bus here.
  ASSERT_EQ(usb->CountDevices(), 1);
  ASSERT_TRUE(usb->Open(0));
  UsbEndpoint* command = nullptr;
  for (int i = 0; i < usb->EndpointCount(); ++i) {
    if (usb->Endpoint(i)->Address() == kCommandEndpointAddress) command = usb->Endpoint(i);
  }
  ASSERT_NE(command, nullptr);
  CommandFrame frame = kNullFrame;
  int32_t length = 10;
  EXPECT_TRUE(command->Transfer(frame.data(), length)) << "the first 10 bytes still go";
  // Set again so the second transfer also asks for 10 bytes, whatever the first call left in
  // length.
  length = 10;
  EXPECT_FALSE(command->Transfer(frame.data(), length)) << "the box is gone after 15 bytes";

  pollfd notice{boxes.VanishedFd(), POLLIN, 0};
  // Blocks with no timeout until the sim reports the vanished box. HandleVanished is called only
  // after that, and it takes the box off the bus.
  ASSERT_EQ(poll(&notice, 1, -1), 1);
  boxes.HandleVanished();
  EXPECT_FALSE(boxes.Bus().IsPlugged(1));
  EXPECT_EQ(usb->CountDevices(), 0);
  EXPECT_EQ(boxes.Execute("plug 1").rfind("ok box 1 plugged in", 0), 0u);
  EXPECT_EQ(usb->CountDevices(), 1);
}

// Runs duplicator-sim with a program; reads the program's output lines.
class SimProgramTest : public SimBoxesTest {
 protected:
  // Runs duplicator-sim with args in a child process, with the child's standard output fed into a
  // pipe that ReadLine reads.
  void Start(std::vector<std::string> args) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    args.insert(args.begin(), DUPLICATOR_SIM_PATH);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child keeps only its standard output on the pipe. If execv fails, the child ends with
      // code 126 through _exit, which skips the exit handlers and stdio buffers it copied from the
      // test process.
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(126);
    }
    // The parent closes its write end so that fgets sees end-of-file once every process writing to
    // the pipe has closed it; otherwise ReadLine would block after the sim ended.
    close(out[1]);
    output = fdopen(out[0], "r");
  }

  std::string ReadLine() {
    char line[256];
    // Returns "(end)" at end-of-file or when nothing was started, so an expectation fails with
    // readable text. A line longer than 255 characters is split over two calls.
    if (!output || !std::fgets(line, sizeof line, output)) return "(end)";
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Connects to the control socket once the sim has made it.
  void ConnectControl(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path that is too long for sun_path instead of writing past it.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // A fresh socket is made for each attempt, and attempts are 10 ms apart until the sim has
    // bound its socket. If the sim has already exited, waitpid with WNOHANG returns its pid, so
    // the assertion ends the wait instead of looping forever.
    for (;;) {
      control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(control, 0);
      if (connect(control, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
      close(control);
      control = -1;
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "duplicator-sim ended before its control socket was up";
      usleep(10000);
    }
  }

  // Reads one byte at a time so that nothing after the newline is taken from the socket. If the
  // socket closes first, the reply read so far is returned.
  std::string Ask(const std::string& line) {
    const std::string sent = line + "\n";
    if (write(control, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return "(write failed)";
    std::string reply;
    char c;
    while (read(control, &c, 1) == 1 && c != '\n') reply += c;
    return reply;
  }

  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    // Follows the shell rule: the exit code, or 128 plus the signal number when a signal ended the
    // process. pid is set to -1 so TearDown does not kill and wait a second time.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void TearDown() override {
    if (control >= 0) close(control);
    if (output) std::fclose(output);
    // A sim that is still running is stopped and reaped, so it does not outlive the test.
    if (pid > 0) {
      kill(pid, SIGTERM);
      Wait();
    }
  }

  pid_t pid = -1;
  FILE* output = nullptr;
  int control = -1;
};

TEST_F(SimProgramTest, TheProgramSeesTheBoxesGoAndComeBack) {
  // The pid makes the socket path unique to this test process.
  const std::string path = "/tmp/nerivo-sim-test-" + std::to_string(getpid()) + ".sock";
  // The helper prints "count N" each time it sees the next count in the list 2, 1, 2. Each Ask is
  // followed by a ReadLine, so the test waits for the program to see each change.
  Start({"--boxes", "2", "--control", path, "--", USB_WATCH_HELPER_PATH, "2", "1", "2"});
  ConnectControl(path);
  EXPECT_EQ(ReadLine(), "count 2");
  EXPECT_EQ(Ask("unplug 2"), "ok box 2 unplugged");
  EXPECT_EQ(ReadLine(), "count 1");
  EXPECT_EQ(Ask("plug 2"), "ok box 2 plugged in at /dev/bus/usb/001/004");
  EXPECT_EQ(ReadLine(), "count 2");
  // The helper exits 0 after its last count, and the sim ends with that code.
  EXPECT_EQ(Wait(), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the control socket is left behind";
}

TEST_F(SimProgramTest, EndsWithTheExitCodeOfItsProgram) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{"--", "/bin/sh", "-c", "exit 7"}, 7},
      {{"--", "/bin/sh", "-c", "test -n \"$UMOCKDEV_DIR\" && test -d \"$UMOCKDEV_DIR/sys\""}, 0},
      {{"--", "/nonexistent/program"}, 127},
      {{"--boxes", "0", "--", "/bin/true"}, 2},
  };
  for (const Case& c : cases) {
    Start(c.args);
    EXPECT_EQ(Wait(), c.code) << c.args[c.args.size() - 1];
    // Start opens a new pipe for each case, so the previous one is closed here; TearDown closes
    // only the last.
    std::fclose(output);
    output = nullptr;
  }
}

}  // namespace
}  // namespace nerivo::test
