// The connection workflow on its own, without a window: what it lists, when
// it connects by itself, and what a Connect that fails tells the operator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/Connection.h"
#include "tests/support/FakeUsbDevice.h"

namespace nerivo {
namespace {

using test::FakeBox;
using test::FakeUsbDevice;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What the workflow showed, one entry a call.
class RecordedDisplay : public ConnectionDisplay {
 public:
  // Only the count of listed texts is kept; the two logs are appended to, so tests search them for
  // a line.
  void SetDeviceList(const std::vector<std::string>& texts) override {
    calls.push_back("list " + std::to_string(texts.size()));
  }
  void ShowConnecting() override { calls.push_back("connecting"); }
  void ShowDisconnected() override { calls.push_back("disconnected"); }
  void SetErrorLed(bool on) override { calls.push_back(on ? "led on" : "led off"); }
  void ClearModules() override { calls.push_back("clear"); }
  void DeviceLog(const std::string& line) override { deviceLog += line; }
  void DebugLog(const std::string& line) override { debugLog += line; }

  std::vector<std::string> calls;
  std::string deviceLog;
  std::string debugLog;
};

// The fake's ownership moves into the link, and usb keeps a raw pointer to it so tests can change
// the boxes later, which holds while link lives; display is declared before connection, so it
// exists when connection takes it.
struct Rig {
  explicit Rig(std::vector<FakeBox> boxes) {
    auto fake = std::make_unique<FakeUsbDevice>(std::move(boxes));
    usb = fake.get();
    link = std::make_unique<DuplicatorLink>(std::move(fake));
  }
  // Looks for boxes until one is listed (the look runs on its own thread).
  void ListBoxes(int expected) {
    // At most 200 polls, stopping once the expected count is shown; it does not fail by itself, so
    // callers check the count.
    for (int i = 0; i < 200 && connection.ShownDeviceCount() != expected; ++i) connection.PollDeviceList(*link);
  }
  FakeUsbDevice* usb = nullptr;
  std::unique_ptr<DuplicatorLink> link;
  RecordedDisplay display;
  Connection connection{display};
};

// A box that answers who it is: the identity reply scripted for its look.
FakeBox Box(std::vector<uint8_t> endpoints = {kOutEndpointAddress, kCommandEndpointAddress, kInEndpointAddress}) {
  FakeBox box;
  box.endpoints = std::move(endpoints);
  box.fillerWhenIdle = true;
  return box;
}

// Queues one read for the box at index box: kIdentityReplySize bytes of zeros, except box + 1 at
// byte 2 and the text SD-DUP from byte 8.
void ScriptIdentity(FakeUsbDevice& usb, int box) {
  std::vector<uint8_t> reply(kIdentityReplySize, 0);
  reply[2] = static_cast<uint8_t>(box + 1);
  std::memcpy(reply.data() + 8, "SD-DUP", 6);
  usb.QueueRead({reply}, box);
}

TEST(Connection, AConnectThatFailsSaysWhyInTheDeviceLog) {
  const struct {
    const char* name;
    bool openFails;
    std::vector<uint8_t> endpoints;
    int selection;
    const char* line;
  } cases[] = {
      {"cannot be opened",
       true,
       {kOutEndpointAddress, kCommandEndpointAddress, kInEndpointAddress},
       1,
       "Connect failed: the duplicator could not be opened"},
      {"no command endpoint",
       false,
       {kOutEndpointAddress, kInEndpointAddress},
       1,
       "Connect failed: the duplicator has no command endpoint\r\n"},
      {"no endpoint to read from",
       false,
       {kOutEndpointAddress, kCommandEndpointAddress},
       1,
       "Connect failed: the duplicator has no endpoint to read from\r\n"},
      {"nothing chosen",
       false,
       {kOutEndpointAddress, kCommandEndpointAddress, kInEndpointAddress},
       0,
       "Connect: choose a duplicator in the list first\r\n"},
      {"a choice no longer attached",
       false,
       {kOutEndpointAddress, kCommandEndpointAddress, kInEndpointAddress},
       3,
       "Connect failed: the chosen duplicator is no longer attached\r\n"},
  };
  // Each case lists two boxes, then changes the first before clicking: selection 1 is that changed
  // box, 0 is no choice, and 3 is past the two listed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two boxes, so that nothing connects by itself.
    Rig rig({Box(), Box()});
    ScriptIdentity(*rig.usb, 0);
    ScriptIdentity(*rig.usb, 1);
    rig.ListBoxes(2);
    ASSERT_EQ(rig.connection.ShownDeviceCount(), 2);
    EXPECT_THAT(rig.display.deviceLog, IsEmpty());
    // Changed only after the listing, so the listing itself saw a box that could be opened with
    // every endpoint.
    rig.usb->BoxAt(0).openFails = c.openFails;
    rig.usb->BoxAt(0).endpoints = c.endpoints;
    // The click answers ConnectTried even when nothing is chosen or the attempt fails.
    EXPECT_EQ(rig.connection.OnConnectClick(*rig.link, c.selection), Connection::ClickResult::ConnectTried);
    EXPECT_FALSE(rig.link->IsConnected());
    EXPECT_THAT(rig.display.deviceLog, HasSubstr(c.line));
    // No failure path shows the connecting state.
    EXPECT_EQ(std::count(rig.display.calls.begin(), rig.display.calls.end(), "connecting"), 0);
  }
}

TEST(Connection, ASingleBoxThatCannotBeOpenedIsToldOnceNotEveryTick) {
  // Known at its place from an earlier look, the box is listed without being
  // opened; the connect attempts then fail to open it, tick after tick.
  FakeBox box = Box();
  box.location = "1-1";
  Rig rig({box});
  ScriptIdentity(*rig.usb, 0);
  std::vector<DeviceEntry> list;
  // Enumerated through the link directly, before any poll of the connection, so the box is known
  // at its place while it can still be opened.
  for (int i = 0; i < 200 && list.empty(); ++i) rig.link->EnumerateDevices(list);
  ASSERT_EQ(list.size(), 1u);
  rig.usb->BoxAt(0).openFails = true;
  for (int i = 0; i < 5; ++i) rig.connection.PollDeviceList(*rig.link);
  EXPECT_FALSE(rig.link->IsConnected());
  const std::string line = "Connect failed: the duplicator could not be opened";
  const std::string& log = rig.display.deviceLog;
  // The first and last position of the line coincide, so it was written at most once over five
  // failing polls; the next check makes it at least once.
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  EXPECT_NE(log.find(line), std::string::npos) << log;

  rig.usb->BoxAt(0).openFails = false;
  // A single poll connects once opening works again.
  rig.connection.PollDeviceList(*rig.link);
  EXPECT_TRUE(rig.link->IsConnected());
  EXPECT_THAT(rig.display.debugLog, HasSubstr("Connect attempt: 1\r\n"));
}

TEST(Connection, ALostConnectionClearsTheWindowOnceAndTheDisconnectHoldsTheSingleBox) {
  Rig rig({Box()});
  ScriptIdentity(*rig.usb, 0);
  rig.ListBoxes(1);
  ASSERT_TRUE(rig.link->IsConnected());
  // While the link is up, Observe reports nothing changed.
  EXPECT_FALSE(rig.connection.Observe(*rig.link));
  EXPECT_TRUE(rig.connection.Connected());

  rig.link->DropConnection();
  // Cleared so the counts below hold only what Observe did after the drop.
  rig.display.calls.clear();
  int hooked = 0;
  // The first Observe after the drop returns true and runs its hook; the second returns false and
  // does not, so the window is cleared once.
  EXPECT_TRUE(rig.connection.Observe(*rig.link, [&] { ++hooked; }));
  EXPECT_FALSE(rig.connection.Observe(*rig.link, [&] { ++hooked; }));
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(std::count(rig.display.calls.begin(), rig.display.calls.end(), "disconnected"), 1);
  EXPECT_EQ(std::count(rig.display.calls.begin(), rig.display.calls.end(), "clear"), 1);

  // Connected again; the operator's Disconnect is not undone by the next look.
  ScriptIdentity(*rig.usb, 0);
  for (int i = 0; i < 200 && !rig.link->IsConnected(); ++i) rig.connection.PollDeviceList(*rig.link);
  ASSERT_TRUE(rig.link->IsConnected());
  // Observed once more before the click, which then disconnects and answers Disconnected.
  rig.connection.Observe(*rig.link);
  EXPECT_EQ(rig.connection.OnConnectClick(*rig.link, 1), Connection::ClickResult::Disconnected);
  EXPECT_FALSE(rig.link->IsConnected());
  for (int i = 0; i < 5; ++i) rig.connection.PollDeviceList(*rig.link);
  EXPECT_FALSE(rig.link->IsConnected());
}

}  // namespace
}  // namespace nerivo
