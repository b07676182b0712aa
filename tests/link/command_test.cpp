// The commands go out on the link's command thread: a box whose endpoints
// take nothing holds up no caller, and what became of a command comes back
// with a later Poll.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/link/LinkFixture.h"

namespace nerivo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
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
       CMD_START_STOP,
       "USB ERROR: Start/Stop failed: the box did not take the command. Click Start/Stop/Reset again.\r\n", ""},
      {"read settings", [](DuplicatorLink& l) { l.SendCommand(CMD_READ_SETTINGS, 0, 0); }, kCommandEndpointAddress,
       CMD_READ_SETTINGS,
       "USB ERROR: Read Settings failed: the box did not take the command. Click Read Settings again.\r\n", ""},
      {"save settings", [](DuplicatorLink& l) { l.RequestSettingsSave(); }, kCommandEndpointAddress, CMD_SAVE_SETTINGS,
       "USB ERROR: Save Settings failed: the box did not take the command. Save the settings again.\r\n", ""},
      {"the settings the box asked for",
       [](DuplicatorLink& l) {
         const std::vector<uint8_t> request = Frame(MSG_SETTINGS_REQUEST, {});
         l.ParseReceived(request.data(), request.size());
       },
       kOutEndpointAddress, CMD_SETTINGS_DATA,
       "USB ERROR: Save Settings failed: the box took 0 of 44 bytes of the settings. Save the settings again.\r\n",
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
  EXPECT_EQ(link->SendCommand(CMD_START_STOP, 0, 0), SendResult::kDone);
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
  EXPECT_EQ(link->Connect(0), ConnectResult::kConnected);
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

// A box that does not take the opening frame but answers reads (a link left
// open by a host that ended without closing it) is connected all the same:
// the device log says so once, after "Connected to", and its frames come in.
TEST_F(LinkTest, AnOpeningFrameRefusedWithReadsStillAnswered) {
  FakeBox box;
  box.fillerWhenIdle = true;
  Make({box});
  const std::string refusal =
      "SD Duplicator did not take the opening of the link: it stays connected while it answers, and is dropped "
      "when it does not\r\n";
  // Each connection: whether the box takes the opening frame, and whether the
  // device log tells the refusal (once, until the box takes one again).
  const struct {
    bool taken;
    bool told;
  } connections[] = {{false, true}, {false, false}, {true, false}, {false, true}};
  for (const auto& c : connections) {
    usb->QueueWrite(kCommandEndpointAddress, {true, -1});  // the null frame
    usb->QueueWrite(kCommandEndpointAddress, {c.taken, c.taken ? -1 : 0});
    link->deviceLog.clear();
    EXPECT_EQ(link->Connect(0), ConnectResult::kConnected);
    ASSERT_TRUE(Until([&] {
      link->Poll();
      return NewTransfersOn(kInEndpointAddress).size() >= 1;
    }));
    EXPECT_EQ(Events(), std::string("Connected to SD Duplicator\r\n") + (c.told ? refusal : ""));
    EXPECT_TRUE(link->IsConnected());
    EXPECT_FALSE(link->errorFlag);
    EXPECT_TRUE(link->failedCommands.empty());
    ForgetHistory();
    usb->QueueStream(Frame(MSG_TEMPERATURE, {36, 0, 0, 0}));
    ASSERT_TRUE(Until([&] {
      link->Poll();
      return !link->messages.empty();
    }));
    EXPECT_EQ(link->messages.front().type, MSG_TEMPERATURE);
    link->Disconnect();
  }
}

// A box busy for 3 s holds a command that long: it is not lost, and nothing
// the window calls waits for it.
TEST_F(LinkTest, ACommandHeldThreeSecondsGoesOut) {
  FakeBox box;
  box.fillerWhenIdle = true;
  MakeConnected(box);
  usb->HoldWrites(kCommandEndpointAddress, true);
  const Clock::time_point began = Clock::now();
  EXPECT_EQ(link->SendCommand(CMD_READ_SETTINGS, 0, 0), SendResult::kDone);
  double slowest = MillisecondsSince(began);
  ASSERT_TRUE(usb->WaitForHeldWrites(1));
  while (MillisecondsSince(began) < 3000) {
    const Clock::time_point poll = Clock::now();
    link->Poll();
    slowest = std::max(slowest, MillisecondsSince(poll));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("held 3 s: the slowest call took %.1f ms\n", slowest);
  EXPECT_LT(slowest, kNoWaitMs);
  usb->HoldWrites(kCommandEndpointAddress, false);
  const std::vector<uint8_t> frame = Bytes(MakeCommandFrame(CMD_READ_SETTINGS));
  ASSERT_TRUE(Until([&] {
    link->Poll();
    const auto sent = NewTransfersOn(kCommandEndpointAddress);
    return std::any_of(sent.begin(), sent.end(), [&](const TransferRecord& t) { return t.bytes == frame && t.ok; });
  }));
  for (int i = 0; i < 3; ++i) link->Poll();
  EXPECT_TRUE(link->failedCommands.empty());
  EXPECT_EQ(Events(), "");
  EXPECT_TRUE(link->IsConnected());
}

// A command that fails once: the device log names it and says what to do;
// the image size goes again by itself once the box answers again, the
// others are the operator's to repeat.
TEST_F(LinkTest, ACommandThatFailsOnce) {
  const struct {
    uint8_t code;
    int32_t first;
    const char* line;
    int sends;  // of the frame in all
  } cases[] = {
      {CMD_IMAGE_SIZE, 2048,
       "USB ERROR: The image size failed: the box did not take the command. It is sent again when the box answers "
       "again.\r\n",
       2},
      {CMD_START_STOP, 0,
       "USB ERROR: Start/Stop failed: the box did not take the command. Click Start/Stop/Reset again.\r\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    FakeBox box;
    box.fillerWhenIdle = true;
    MakeConnected(box);
    usb->QueueWrite(kCommandEndpointAddress, {false, 0});
    usb->HoldWrites(kCommandEndpointAddress, true);
    link->SendCommand(c.code, c.first, 0);
    ASSERT_TRUE(usb->WaitForHeldWrites(1));
    usb->HoldWrites(kCommandEndpointAddress, false);
    ASSERT_TRUE(Until([&] {
      link->Poll();
      return !link->failedCommands.empty();
    }));
    const std::vector<uint8_t> frame = Bytes(MakeCommandFrame(c.code, c.first, 0));
    const auto sends = [&] {
      const auto sent = NewTransfersOn(kCommandEndpointAddress);
      return std::count_if(sent.begin(), sent.end(), [&](const TransferRecord& t) { return t.bytes == frame; });
    };
    for (int i = 0; i < 20 && sends() < c.sends + 1; ++i) link->Poll();
    link->Poll();
    EXPECT_EQ(sends(), c.sends);
    EXPECT_EQ(Events(), c.line) << "told once";
    EXPECT_EQ(link->failedCommands.size(), 1u);
  }
}

// The read request and its read go together: a command handed over while a
// read waits goes out after that read, never between the two.
TEST_F(LinkTest, NoCommandBetweenAReadRequestAndItsRead) {
  MakeConnected();
  usb->HoldReads(true);
  link->Poll();
  AwaitWaitingRead();
  link->SendCommand(CMD_READ_SETTINGS, 0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time for a command that does not wait
  usb->QueueRead({{0x00}});
  usb->HoldReads(false);
  ASSERT_TRUE(Until([&] {
    link->Poll();
    return NewTransfersOn(kCommandEndpointAddress).size() >= 2;
  }));
  std::vector<std::string> order;
  const std::vector<TransferRecord> all = usb->Transfers();
  for (std::size_t i = seen; i < all.size() && order.size() < 3; ++i) {
    if (all[i].address == kInEndpointAddress) order.push_back("read");
    if (all[i].bytes == Bytes(MakeCommandFrame(CMD_READ_REQUEST))) order.push_back("request");
    if (all[i].bytes == Bytes(MakeCommandFrame(CMD_READ_SETTINGS))) order.push_back("command");
  }
  EXPECT_THAT(order, ElementsAre("request", "read", "command"));
}

// A close that the box takes its time over: Disconnect does not wait for it,
// the commands before it are not dropped, the device stays the closing's
// (the look lists what it had) until the frame has gone, then it is closed.
TEST_F(LinkTest, ASlowClose) {
  FakeBox box;
  box.fillerWhenIdle = true;
  Make({box});
  std::vector<uint8_t> identity(kIdentityReplySize, 0);
  identity[8] = 'M';
  usb->QueueRead({identity});
  std::vector<DeviceEntry> list;
  ASSERT_TRUE(Until([&] {
    link->EnumerateDevices(list);
    return list.size() == 1;
  }));
  ASSERT_EQ(link->Connect(0), ConnectResult::kConnected);
  ForgetHistory();
  usb->HoldWrites(kCommandEndpointAddress, true);
  link->SendCommand(CMD_READ_SETTINGS, 0, 0);
  ASSERT_TRUE(usb->WaitForHeldWrites(1));
  const Clock::time_point began = Clock::now();
  link->Disconnect();
  double slowest = MillisecondsSince(began);
  EXPECT_FALSE(link->IsConnected());
  list.clear();
  while (MillisecondsSince(began) < 1000) {
    const Clock::time_point look = Clock::now();
    link->EnumerateDevices(list);
    slowest = std::max(slowest, MillisecondsSince(look));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("slow close: the slowest call took %.1f ms\n", slowest);
  EXPECT_LT(slowest, 100.0);
  EXPECT_EQ(usb->OpenBox(), 0) << "the device is not closed before the closing frame";
  ASSERT_EQ(list.size(), 1u) << "the box being closed is listed as it was";
  EXPECT_EQ(std::string(list[0].model), "M");
  EXPECT_EQ(usb->Events().back(), "open 0") << "nothing closed or opened the device meanwhile";
  usb->HoldWrites(kCommandEndpointAddress, false);
  ASSERT_TRUE(Until([&] { return usb->OpenBox() < 0; }));
  std::vector<std::vector<uint8_t>> frames;
  for (const TransferRecord& t : NewTransfersOn(kCommandEndpointAddress)) frames.push_back(t.bytes);
  EXPECT_THAT(frames, ElementsAre(Bytes(MakeCommandFrame(CMD_READ_SETTINGS)), Bytes(MakeCommandFrame(CMD_CLOSE_LINK))));
  EXPECT_EQ(NewTransfersOn(kCommandEndpointAddress).back().timeout, 10000u) << "the endpoint's own time-out";
  // The look goes on once the device is free: it opens the box to ask it.
  const auto opens = [&] {
    const std::vector<std::string> events = usb->Events();
    return std::count(events.begin(), events.end(), "open 0");
  };
  const auto opened = opens();
  ASSERT_TRUE(Until([&] {
    link->EnumerateDevices(list);
    return opens() > opened;
  }));
}

}  // namespace
}  // namespace nerivo::test
