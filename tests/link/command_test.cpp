// The commands go out on the link's command thread: a box whose endpoints
// take nothing holds up no caller, and what became of a command comes back
// with a later Poll.
#include <algorithm>
#include <chrono>
#include <functional>

#include "tests/link/LinkFixture.h"

namespace nerivo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point began) {
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// A call that hands the box a command; a bound that a loaded machine holds
// tells a call that waits for the box from one that does not.
constexpr double kNoWaitMs = 500;

struct HeldCase {
  const char* name;
  std::function<void(DuplicatorLink&)> send;
  uint8_t held;     // the endpoint that takes nothing while the call runs
  uint8_t code;     // what failedCommands gets
  const char* log;  // the device log's line
  const char* debug;
};

TEST_F(LinkTest, ACommandTheBoxDoesNotTakeIsToldAtALaterPoll) {
  const HeldCase cases[] = {
      {"start/stop", [](DuplicatorLink& l) { l.SendCommand(CMD_START_STOP, 0, 0); }, kCommandEndpointAddress,
       CMD_START_STOP, "USB ERROR: Start/Stop failed: the box did not take the command\r\n", ""},
      {"read settings", [](DuplicatorLink& l) { l.SendCommand(CMD_READ_SETTINGS, 0, 0); }, kCommandEndpointAddress,
       CMD_READ_SETTINGS, "USB ERROR: Read Settings failed: the box did not take the command\r\n", ""},
      {"save settings", [](DuplicatorLink& l) { l.RequestSettingsSave(); }, kCommandEndpointAddress, CMD_SAVE_SETTINGS,
       "USB ERROR: Save Settings failed: the box did not take the command\r\n", ""},
      {"the settings the box asked for",
       [](DuplicatorLink& l) {
         const std::vector<uint8_t> request = Frame(MSG_SETTINGS_REQUEST, {});
         l.ParseReceived(request.data(), request.size());
       },
       kOutEndpointAddress, CMD_SETTINGS_DATA,
       "USB ERROR: Save Settings failed: the box took 0 of 44 bytes of the settings\r\n",
       "Finishing..\r\nFinished sending 0 bytes\r\nOffset: 0\r\n"},
  };
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBox box;
    box.fillerWhenIdle = true;  // no empty reads to mark in the debug log
    MakeConnected(box);
    usb->QueueWrite(c.held, {false, 0});
    usb->HoldWrites(c.held, true);
    const Clock::time_point began = Clock::now();
    c.send(*link);
    const double waited = MillisecondsSince(began);
    std::printf("%s: the call returned after %.1f ms\n", c.name, waited);
    EXPECT_LT(waited, kNoWaitMs);
    ASSERT_TRUE(usb->WaitForHeldWrites(1));
    EXPECT_TRUE(link->failedCommands.empty()) << "nothing is known before the box has answered";

    usb->HoldWrites(c.held, false);
    ASSERT_TRUE(Until([&] {
      link->Poll();
      return !link->failedCommands.empty();
    }));
    EXPECT_THAT(link->failedCommands, ElementsAre(c.code));
    EXPECT_EQ(Events(), c.log);
    EXPECT_THAT(Debug(), HasSubstr(c.debug));
    EXPECT_TRUE(link->IsConnected());
  }
}

TEST_F(LinkTest, CommandsTheBoxTakesLeaveNoFailure) {
  MakeConnected();
  EXPECT_EQ(link->SendCommand(CMD_START_STOP, 0, 0), kLinkDone);
  const std::vector<uint8_t> request = Frame(MSG_SETTINGS_REQUEST, {});
  link->ParseReceived(request.data(), request.size());
  link->Poll();
  EXPECT_TRUE(link->failedCommands.empty());
  EXPECT_EQ(Events(), "");
  EXPECT_THAT(Debug(), HasSubstr("Finishing..\r\nFinished sending 44 bytes\r\nOffset: 0\r\n"));
  EXPECT_EQ(NewTransfersOn(kOutEndpointAddress).size(), 1u);
}

// Connect opens the device and hands the opening frames to the command
// thread; no read request overtakes them.
TEST_F(LinkTest, ConnectDoesNotWaitForTheOpeningFrames) {
  Make();
  usb->HoldWrites(kCommandEndpointAddress, true);
  const Clock::time_point began = Clock::now();
  EXPECT_EQ(link->Connect(0), kConnected);
  const double waited = MillisecondsSince(began);
  std::printf("Connect returned after %.1f ms\n", waited);
  EXPECT_LT(waited, kNoWaitMs);
  ASSERT_TRUE(usb->WaitForHeldWrites(1));
  link->Poll();
  link->Poll();
  usb->HoldWrites(kCommandEndpointAddress, false);
  ASSERT_TRUE(Until([&] {
    link->Poll();
    return NewTransfersOn(kCommandEndpointAddress).size() >= 3;
  }));
  const auto sent = NewTransfersOn(kCommandEndpointAddress);
  EXPECT_EQ(sent[0].bytes, Bytes(kNullFrame));
  EXPECT_EQ(sent[1].bytes, Bytes(MakeCommandFrame(CMD_OPEN_LINK)));
  // The first read request follows the opening frames; on a slow machine a
  // state request may go out between them.
  const auto read = std::find_if(sent.begin(), sent.end(), [](const auto& transfer) {
    return transfer.bytes == Bytes(MakeCommandFrame(CMD_READ_REQUEST));
  });
  ASSERT_NE(read, sent.end());
  EXPECT_GE(read - sent.begin(), 2);
}

}  // namespace
}  // namespace nerivo::test

namespace nerivo::test {
namespace {

// A box that does not take the opening frames has no link to read: the
// connection ends (at once here, at a later Poll when the box takes its
// time), and the device log says why.
TEST_F(LinkTest, ABoxThatDoesNotTakeTheOpeningFramesIsDropped) {
  Make();
  usb->QueueWrite(kCommandEndpointAddress, {true, -1});
  usb->QueueWrite(kCommandEndpointAddress, {false, 0});
  EXPECT_EQ(link->Connect(0), kOpeningRefused);
  EXPECT_FALSE(link->IsConnected());
  EXPECT_TRUE(link->errorFlag);
  EXPECT_THAT(Events(), HasSubstr("USB ERROR: Connect failed: the box did not take the command\r\n"));
  EXPECT_TRUE(NewTransfersOn(kInEndpointAddress).empty()) << "no read before the link is open";
}

}  // namespace
}  // namespace nerivo::test
