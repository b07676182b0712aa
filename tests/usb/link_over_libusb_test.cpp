// DuplicatorLink on the product's libusb device, talking to virtual
// duplicators on a umockdev bus: discovery, connection, reading, settings,
// a run, and a box that leaves the bus and comes back.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "link/DuplicatorLink.h"
#include "sim/umockdev/DuplicatorEndpoints.h"
#include "tests/usb/UsbBusFixture.h"

namespace nerivo::test {
namespace {

using sim::InEndpointType;

class LinkOverLibusbTest : public UmockdevBusTest {
 protected:
  void TearDown() override {
    link.reset();
    bus.reset();  // before the boxes it serves
    boxes.clear();
  }

  sim::VirtualDuplicator& AddBox(sim::BoxConfig config = {}, InEndpointType inType = InEndpointType::Bulk) {
    config.manualClock = true;  // time moves only when a test says so
    boxes.push_back(std::make_unique<sim::VirtualDuplicator>(config));
    sim::VirtualDuplicator& box = *boxes.back();
    sim::UsbIdentity identity;
    identity.vendorId = box.VendorId();
    identity.productId = box.ProductId();
    identity.productString = box.ProductString();
    identity.inType = inType;
    bus->Add(std::make_shared<sim::DuplicatorEndpoints>(box), identity);
    return box;
  }

  void Connect() {
    link = std::make_unique<DuplicatorLink>(CreateLibusbDevice());
    ASSERT_EQ(link->AttachedCount(), 1);  // indexes count from here
    ASSERT_EQ(link->Connect(0), nerivo::ConnectResult::kConnected) << Joined(link->debugLog);
    ASSERT_TRUE(link->IsConnected());
  }

  // Polls until a message of `type` is queued, at most `polls` times, and
  // returns its payload; messages of other types are dropped.
  std::optional<std::vector<uint8_t>> PollFor(uint32_t type, int polls = 40) {
    for (int i = 0; i < polls && link->IsConnected(); ++i) {
      link->Poll();
      while (!link->messages.empty()) {
        LinkMessage message = std::move(link->messages.front());
        link->messages.pop_front();
        if (message.type == type) return message.payload;
      }
    }
    return std::nullopt;
  }

  static std::string Joined(const std::deque<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line;
    return text;
  }

  std::vector<std::unique_ptr<sim::VirtualDuplicator>> boxes;
  std::unique_ptr<DuplicatorLink> link;
};

TEST_F(LinkOverLibusbTest, EnumerateListsEachDuplicatorWithItsIdentity) {
  sim::BoxConfig first;
  first.serialNumber = {0x10, 0x20, 0x30, 0x40, 0x50, 0x61};
  first.model = "SD-DUP 1x20";
  sim::BoxConfig foreign;
  foreign.productId = 0x0003;
  sim::BoxConfig second;
  second.serialNumber = {0x10, 0x20, 0x30, 0x40, 0x50, 0x62};
  second.model = "SD-DUP 1x5";
  AddBox(first);
  sim::VirtualDuplicator& other = AddBox(foreign);
  AddBox(second, InEndpointType::Interrupt);

  link = std::make_unique<DuplicatorLink>(CreateLibusbDevice());
  EXPECT_EQ(link->AttachedCount(), 3);
  std::vector<DeviceEntry> list;
  link->EnumerateDevices(list);
  ASSERT_EQ(list.size(), 2u) << Joined(link->debugLog);
  std::map<uint8_t, std::string> models;
  for (const DeviceEntry& entry : list) {
    EXPECT_EQ(entry.name, "SD Duplicator");
    models[entry.serialNumber[5]] = entry.model;
  }
  EXPECT_EQ(models, (std::map<uint8_t, std::string>{{0x61, "SD-DUP 1x20"}, {0x62, "SD-DUP 1x5"}}));
  for (const auto& box : boxes) EXPECT_FALSE(box->LinkOpen()) << "the identity exchange leaves the link closed";
  EXPECT_EQ(other.Counters().identityReplies, 0u) << "product 0x0003 was asked who it is";
}

TEST_F(LinkOverLibusbTest, TheSystemStateArrivesWholeOverSeveralReads) {
  for (InEndpointType type : {InEndpointType::Bulk, InEndpointType::Interrupt}) {
    SCOPED_TRACE(sim::InEndpointTypeName(type));
    TearDown();
    bus = std::make_unique<sim::UmockdevBus>();
    sim::BoxConfig config;
    config.slaveModules = 20;
    config.duplicationCount = 424242;
    sim::VirtualDuplicator& box = AddBox(config, type);
    Connect();
    EXPECT_TRUE(box.LinkOpen());

    // The link asks for the system state by itself a few polls after connecting.
    const auto payload = PollFor(MSG_SYSTEM_STATE);
    ASSERT_TRUE(payload.has_value()) << Joined(link->debugLog);
    const SystemState expected = box.Snapshot();
    ASSERT_EQ(payload->size(), sizeof(SystemState));
    EXPECT_EQ(std::memcmp(payload->data(), &expected, sizeof expected), 0);
    EXPECT_EQ(std::memcmp(&link->Sys(), &expected, sizeof expected), 0);
    EXPECT_EQ(static_cast<int32_t>(link->Sys().duplicationCount), 424242);
    EXPECT_EQ(box.Counters().malformedCommands, 0u);
  }
}

TEST_F(LinkOverLibusbTest, SettingsAreSavedAndReadBack) {
  sim::VirtualDuplicator& box = AddBox();
  Connect();

  link->EditSettings([](DuplicationSettings& s) {
    s.verify = 1;
    s.dataSource = 2;
    s.patternHigh = 0xA5;
    s.patternLow = 0x5A;
    s.recoveryAttempts = 3;
  });
  const DuplicationSettings sent = link->Sys().settings;
  link->RequestSettingsSave();  // the box asks for them; the link sends them by itself
  ASSERT_TRUE(PollFor(MSG_SETTINGS_SAVED).has_value()) << Joined(link->debugLog);
  const DuplicationSettings held = box.Settings();
  EXPECT_EQ(std::memcmp(&held, &sent, sizeof sent), 0) << "the box holds other settings than were sent";

  DuplicationSettings panel = held;
  panel.verify = 0;
  panel.allowedRecoveries = 7;
  box.SetSettings(panel);
  link->SendCommand(CMD_READ_SETTINGS, 0, 0);
  const auto payload = PollFor(MSG_SETTINGS);
  ASSERT_TRUE(payload.has_value());
  ASSERT_EQ(payload->size(), sizeof panel);
  EXPECT_EQ(std::memcmp(payload->data(), &panel, sizeof panel), 0);
  EXPECT_EQ(std::memcmp(&link->Sys().settings, &panel, sizeof panel), 0);
}

TEST_F(LinkOverLibusbTest, ARunOfTheBoxShowsInTheProcessStatus) {
  sim::BoxConfig config;
  config.slaveModules = 1;
  config.cardCapacitySectors = 2048 * 64;  // 64 MiB cards: a short run
  sim::VirtualDuplicator& box = AddBox(config);
  Connect();
  ASSERT_TRUE(PollFor(MSG_SYSTEM_STATE).has_value());
  ASSERT_EQ(link->Sys().systemState, kSystemStateIdle);

  link->SendCommand(CMD_START_STOP, 0, 0);
  std::set<int> states;
  int ticks = 0;
  for (int step = 0; step < 400 && link->Sys().systemState != kSystemStateDone; ++step) {
    box.Advance(std::chrono::milliseconds(500));
    link->Poll();
    for (const LinkMessage& message : link->messages) {
      if (message.type == MSG_PROCESS_STATUS) states.insert(link->Sys().systemState);
      if (message.type == MSG_TIME_TICK) ++ticks;
    }
    link->messages.clear();
    ASSERT_TRUE(link->IsConnected()) << Joined(link->deviceLog);
  }
  EXPECT_EQ(link->Sys().systemState, kSystemStateDone) << box.StatusLine();
  EXPECT_EQ(box.Counters().runsCompleted, 1u);
  EXPECT_GT(ticks, 0);
  EXPECT_GE(states.size(), 3u) << "idle, at least one stage of the run, done";
}

TEST_F(LinkOverLibusbTest, AnUnpluggedBoxDropsTheConnectionAndIsFoundAgainWhenPluggedBack) {
  sim::VirtualDuplicator& box = AddBox();
  Connect();
  ASSERT_TRUE(PollFor(MSG_SYSTEM_STATE).has_value());

  box.Unplug();
  ASSERT_TRUE(bus->Unplug(1));
  for (int i = 0; i < 100 && link->IsConnected(); ++i) link->Poll();
  EXPECT_FALSE(link->IsConnected());
  EXPECT_TRUE(link->errorFlag);
  EXPECT_NE(Joined(link->deviceLog).find("USB ERROR: Device connection failure: Device Timeout\r\n"), std::string::npos)
      << Joined(link->deviceLog);
  std::vector<DeviceEntry> list;
  link->EnumerateDevices(list);
  EXPECT_TRUE(list.empty());

  box.Plug();
  ASSERT_TRUE(bus->Plug(1));
  link->EnumerateDevices(list);
  ASSERT_EQ(list.size(), 1u) << Joined(link->debugLog);
  ASSERT_EQ(link->Connect(list[0].index), nerivo::ConnectResult::kConnected);
  EXPECT_TRUE(PollFor(MSG_SYSTEM_STATE).has_value());
}

TEST_F(LinkOverLibusbTest, ASilentBoxHoldsUpNoPollAndDisconnectEndsItsRead) {
  sim::VirtualDuplicator& box = AddBox();
  Connect();
  ASSERT_TRUE(PollFor(MSG_SYSTEM_STATE).has_value());
  box.SetSilent(true);
  link->Poll();
  while (bus->OutstandingUrbs(1) == 0) std::this_thread::yield();  // the read waits, for up to 10 s
  link->Poll();
  link->Poll();
  EXPECT_GE(bus->OutstandingUrbs(1), 1u) << "a poll waited for the read to end";
  EXPECT_TRUE(link->IsConnected());

  // Disconnect cancels the waiting read and joins the reader.
  link->Disconnect();
  EXPECT_EQ(bus->OutstandingUrbs(1), 0u);
  EXPECT_FALSE(box.LinkOpen());
}

// The read request waits 30 ms at most on a command endpoint that takes
// nothing; the reader goes on to its read and counts it empty.
TEST_F(LinkOverLibusbTest, ACommandEndpointThatTakesNothingEndsInEmptyReads) {
  sim::VirtualDuplicator& box = AddBox();
  Connect();
  ASSERT_TRUE(PollFor(MSG_SYSTEM_STATE).has_value());
  box.SetEndpointFault(kCommandEndpointAddress, sim::EndpointFault::Timeout, -1);
  const auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < std::chrono::seconds(3)) {
    link->Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(Joined(link->debugLog).find('.'), std::string::npos) << Joined(link->debugLog);

  // A command from the main loop does not wait for the box: it goes out on
  // the link's command thread (which would wait 30 s for a box that holds
  // it), and a failure comes back at once or with a later Poll, saying what
  // to do. A read whose request did not go out holds up no command.
  box.SetEndpointFault(kCommandEndpointAddress, sim::EndpointFault::Error, -1);
  link->failedCommands.clear();
  const auto sent = std::chrono::steady_clock::now();
  const SendResult result = link->SendCommand(CMD_START_STOP, 0, 0);
  EXPECT_TRUE(result == SendResult::kDone || result == SendResult::kFailed) << result;
  const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
  std::printf("SendCommand returned after %.1f ms\n", waited);
  EXPECT_LT(waited, 500.0);
  while (link->IsConnected() && link->failedCommands.empty() &&
         std::chrono::steady_clock::now() - sent < std::chrono::seconds(10)) {
    link->Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(std::vector<uint8_t>(link->failedCommands.begin(), link->failedCommands.end()),
            std::vector<uint8_t>{CMD_START_STOP});
  EXPECT_NE(Joined(link->deviceLog)
                .find("USB ERROR: Start/Stop failed: the box did not take the command. Click Start/Stop/Reset again."),
            std::string::npos)
      << Joined(link->deviceLog);
}

}  // namespace
}  // namespace nerivo::test
