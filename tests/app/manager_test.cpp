// NerivoManager driven tick by tick, its timers stopped, on virtual
// duplicators attached in-process.
#include <gtest/gtest.h>
#include <wx/log.h>
#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/notebook.h>
#include <wx/utils.h>

#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/InstanceChannel.h"
#include "tests/app/ManagerFixture.h"

// Returns a new NerivoManager as the application object for the tests, and the caller takes
// ownership. The casts of wxTheApp to NerivoManager further down depend on this being the object
// installed.
wxApp* CreateTestApp() { return new NerivoManager; }

namespace {

using namespace manager_test;

// Checks the state right after StartWith and before any Tick. The startup lines are already in the
// debug log, the one attached box is counted, and the connect controls are idle and usable.
TEST_F(ManagerTest, StartUpWritesItsLines) {
  StartWith({Box(1)});
  // The expected log texts carry the CRLF line ends that the debug log writes, and each string
  // spans two or three lines.
  EXPECT_TRUE(Logged("Debug Log test from Top Level\r\nSizeof(sys) = 8368 bytes\r\nNumber of USB devices: 1\r\n"));
  EXPECT_TRUE(Logged("USB List Size: 1\r\nDev 0 : SD Duplicator \r\n"));
  // Only the fixed start of the title is compared, so what follows it does not matter.
  EXPECT_TRUE(window->GetTitle().StartsWith("Nerivo Manager - 20"));
  EXPECT_EQ(Get(&Controls::connectButton)->GetLabel(), "Connect");
  EXPECT_TRUE(Get(&Controls::deviceChoice)->IsEnabled());
}

// With exactly one box attached, the first Tick both lists it and opens its link without any
// click. The rest of the connection then completes over the following ticks.
TEST_F(ManagerTest, OneBoxConnectsOnTheFirstTick) {
  StartWith({Box(0x42)});
  app.Tick();
  EXPECT_TRUE(app.Link()->IsConnected());
  EXPECT_TRUE(Logged("Connect attempt: 1\r\n"));
  EXPECT_EQ(Get(&Controls::connectButton)->GetLabel(), "Connecting...");
  // The list holds one entry more than there are boxes. Entry 0 is no box (a Connect with it
  // chosen is refused further down), so the single box is entry 1 and is chosen by itself.
  ASSERT_EQ(Get(&Controls::deviceChoice)->GetCount(), 2u);
  // The serial number ends in the two hex digits passed to Box. Box(0x42) shows as 001234567842,
  // and Box(2) further down shows as 001234567802.
  EXPECT_EQ(Get(&Controls::deviceChoice)->GetString(1), "SD-DUP 1x20 - SN: 001234567842");
  EXPECT_EQ(Get(&Controls::deviceChoice)->GetSelection(), 1);

  ASSERT_TRUE(TickUntilConnected());
  EXPECT_TRUE(Get(&Controls::connectButton)->IsEnabled());
  // After connecting, every module entry gets a line. Module 4 here shows "---" as its version and
  // its card tiles are hidden.
  EXPECT_EQ(window->ModuleCount(), 21) << "one line for every module entry";
  EXPECT_EQ(window->ModuleVersionLabel(0)->GetLabel(), "2.14.m");
  EXPECT_EQ(window->ModuleVersionLabel(1)->GetLabel(), "2.14.s");
  EXPECT_EQ(window->ModuleVersionLabel(4)->GetLabel(), "---");
  EXPECT_TRUE(window->CardTile(1, 0)->IsShown());
  EXPECT_FALSE(window->CardTile(4, 0)->IsShown());
  EXPECT_EQ(window->portPageShown, 1);
  EXPECT_EQ(Get(&Controls::serialNumberText)->GetValue(), "001234567842");
  EXPECT_EQ(Get(&Controls::modelText)->GetValue(), "SD-DUP 1x20");
  EXPECT_EQ(Get(&Controls::startButton)->GetLabel(), "Start");
  EXPECT_TRUE(Get(&Controls::startButton)->IsEnabled());
  EXPECT_TRUE(Logged("Master Firmware: 2.14.m\r\n"));
}

// With two boxes no link opens on its own, however many ticks pass. Only the operator's Connect
// opens one, and it opens just the chosen box.
TEST_F(ManagerTest, TwoBoxesWaitForTheOperatorsChoice) {
  StartWith({Box(1), Box(2)});
  Ticks(3);
  EXPECT_FALSE(app.Link()->IsConnected());
  ASSERT_EQ(Get(&Controls::deviceChoice)->GetCount(), 3u);
  // Entry 2 is the second box, boxes[1]. List entries are one ahead of the boxes vector because
  // entry 0 is no box.
  Get(&Controls::deviceChoice)->SetSelection(2);
  // The queued click record carries the same selection, which the handler echoes in its log line.
  window->clickQueue.push_back({nerivo::CLICK_CONNECT, 2});
  app.Tick();
  EXPECT_TRUE(Logged("Clicked CONNECT; Selection: 2\r\nConnect attempt: 1\r\n"));
  EXPECT_TRUE(boxes[1]->LinkOpen());
  EXPECT_FALSE(boxes[0]->LinkOpen());
  EXPECT_TRUE(TickUntilConnected());
}

// Clicking Connect with entry 0 chosen is refused. It is logged as an invalid selection, the error
// LED turns red and no link opens.
TEST_F(ManagerTest, ConnectingWithNothingChosenLightsTheErrorLed) {
  StartWith({Box(1), Box(2)});
  app.Tick();
  window->clickQueue.push_back({nerivo::CLICK_CONNECT, 0});
  app.Tick();
  EXPECT_TRUE(Logged("Clicked CONNECT; Selection: 0\r\nInvalid selection: 0\r\n"));
  EXPECT_EQ(Get(&Controls::errorLed)->GetBackgroundColour(), kRed);
  EXPECT_FALSE(app.Link()->IsConnected());
}

// The connect button toggles: the same CLICK_CONNECT record that opened the link closes it on the
// next click, and the module lines are cleared in that Tick.
TEST_F(ManagerTest, DisconnectClickClosesTheLink) {
  StartWith({Box(1), Box(2)});
  app.Tick();
  window->clickQueue.push_back({nerivo::CLICK_CONNECT, 1});
  ASSERT_TRUE(TickUntilConnected());
  window->clickQueue.push_back({nerivo::CLICK_CONNECT, 1});
  app.Tick();
  EXPECT_FALSE(app.Link()->IsConnected());
  EXPECT_FALSE(boxes[0]->LinkOpen());
  EXPECT_EQ(window->ModuleCount(), 0);
  EXPECT_EQ(Get(&Controls::connectButton)->GetLabel(), "Connect");
  Ticks(2);
  EXPECT_FALSE(app.Link()->IsConnected()) << "with two boxes nothing connects by itself";
}

// Unplugging the connected box must end the link by itself, clear its display and empty the list
// down to entry 0. Plugging it back in reconnects with no click, since it is again the only box.
TEST_F(ManagerTest, UnpluggedBoxIsNoticedAndTheListRefilled) {
  StartWith({Box(1)});
  ASSERT_TRUE(TickUntilConnected());
  boxes[0]->Unplug();
  // Failed reads count as idle ones; the link gives up after its idle limit.
  for (int i = 0; i < 40 && app.Link()->IsConnected(); ++i) app.Tick();
  EXPECT_FALSE(app.Link()->IsConnected());
  // One more Tick is needed before the list is checked, since the tick of the loss does not look
  // for boxes.
  app.Tick();
  EXPECT_EQ(Get(&Controls::connectButton)->GetLabel(), "Connect");
  EXPECT_EQ(window->ModuleCount(), 0);
  EXPECT_EQ(Get(&Controls::deviceChoice)->GetCount(), 1u);
  EXPECT_EQ(app.ShownDeviceCount(), 0);
  boxes[0]->Plug();
  EXPECT_TRUE(TickUntilConnected());
}

// A single box that the operator disconnected stays disconnected over later ticks, while a box
// that was never connected would be taken at once.
TEST_F(ManagerTest, OneBoxWaitsForTheOperatorAfterDisconnect) {
  StartWith({Box(1)});
  ASSERT_TRUE(TickUntilConnected());
  window->clickQueue.push_back({nerivo::CLICK_CONNECT, 1});
  Ticks(4);
  EXPECT_FALSE(app.Link()->IsConnected()) << "the operator's Disconnect is not undone";
  // Connect, or a change of the attached boxes, lets it connect again.
  window->clickQueue.push_back({nerivo::CLICK_CONNECT, 1});
  EXPECT_TRUE(TickUntilConnected());
  // The box is disconnected again, then unplugged and replugged. That change of the attached boxes
  // is what lets it reconnect without a click.
  window->clickQueue.push_back({nerivo::CLICK_CONNECT, 1});
  Ticks(2);
  boxes[0]->Unplug();
  Ticks(2);
  boxes[0]->Plug();
  EXPECT_TRUE(TickUntilConnected());
}

// The list is rebuilt from the boxes attached at each tick, so an entry's text follows whichever
// box is now in that position. Entry 2 first shows box 2. With box 2 gone and box 3 back, it shows
// box 3, and the count stays at 3.
TEST_F(ManagerTest, ABoxSwappedBetweenTwoTicksShowsItsOwnSerialNumber) {
  StartWith({Box(1), Box(2), Box(3)});
  boxes[2]->Unplug();
  app.Tick();
  ASSERT_EQ(Get(&Controls::deviceChoice)->GetCount(), 3u);
  EXPECT_EQ(Get(&Controls::deviceChoice)->GetString(2), "SD-DUP 1x20 - SN: 001234567802");
  boxes[1]->Unplug();
  boxes[2]->Plug();
  app.Tick();
  ASSERT_EQ(Get(&Controls::deviceChoice)->GetCount(), 3u);
  EXPECT_EQ(Get(&Controls::deviceChoice)->GetString(2), "SD-DUP 1x20 - SN: 001234567803");
}

// The box in use falls silent and is dropped; the tick of the loss clears its
// display, and the next one connects the other box, now the only one listed.
TEST_F(ManagerTest, ALostConnectionIsClearedBeforeAnotherOpens) {
  StartWith({Box(1), Box(2)});
  app.Tick();
  window->clickQueue.push_back({nerivo::CLICK_CONNECT, 1});
  ASSERT_TRUE(TickUntilConnected());
  ASSERT_EQ(window->ModuleCount(), 21);
  boxes[0]->SetSilent(true);
  // The silent box gets up to 60 ticks to be given up. The loop stops at the first tick where the
  // link reports disconnected, so the checks below see that very tick.
  for (int i = 0; i < 60 && app.Link()->IsConnected(); ++i) app.Tick();
  ASSERT_FALSE(app.Link()->IsConnected());
  EXPECT_FALSE(boxes[1]->LinkOpen()) << "no look for boxes in the tick of the loss";
  EXPECT_EQ(window->ModuleCount(), 0);
  EXPECT_EQ(Get(&Controls::connectButton)->GetLabel(), "Connect");
  app.Tick();
  ASSERT_TRUE(boxes[1]->LinkOpen()) << "the other box is taken in the next tick";
  EXPECT_EQ(Get(&Controls::connectButton)->GetLabel(), "Connecting...");
  EXPECT_TRUE(TickUntilConnected());
  EXPECT_EQ(Get(&Controls::serialNumberText)->GetValue(), "001234567802");
}

// Walks one run through four status messages and checks the time, speed and gauge labels after
// each one.
TEST_F(ConnectedTest, ProcessStatusSequence) {
  // Leaving IDLE resets the average; three samples give no estimate yet.
  const struct {
    std::vector<uint8_t> status;
    const char* remaining;
    const char* speed;
    int gauge;
  } steps[] = {
      {ProcessStatus(3, 4, 10, 0, 1000, 100000), "--:--:--", "10.0 MB/s", 1},
      {ProcessStatus(4, 4, 20, 5, 20000, 100000), "--:--:--", "20.5 MB/s", 20},
      {ProcessStatus(4, 4, 9, 5, 50000, 100000), "--:--:--", "9.5 MB/s", 50},
      // 4 samples averaging 12.5 MB/s: rate 12500; (100000 - 99000) / 2 / 12500 = 0 s
      {ProcessStatus(4, 4, 10, 0, 99000, 100000, 0, 1, 2), "00:00:00", "10.0 MB/s", 100},
  };
  // Each status is handled in its own Tick, so the labels checked reflect that step alone.
  for (const auto& step : steps) {
    Send(nerivo::MSG_PROCESS_STATUS, step.status);
    app.Tick();
    SCOPED_TRACE(step.speed);
    EXPECT_EQ(Get(&Controls::remainingTimeText)->GetLabel(), step.remaining);
    EXPECT_EQ(Get(&Controls::speedText)->GetLabel(), step.speed);
    EXPECT_EQ(Get(&Controls::progressGauge)->GetValue(), step.gauge);
  }
  // The elapsed label follows the last status's trailing arguments 0, 1, 2, read as hours, minutes
  // and seconds.
  EXPECT_EQ(Get(&Controls::elapsedTimeText)->GetLabel(), "00:01:02");
  EXPECT_EQ(Get(&Controls::startButton)->GetLabel(), "Stop");
  // The average logged covers all four samples: (10.0 + 20.5 + 9.5 + 10.0) / 4 = 12.50 MB/s. The
  // current 10.0 MB/s is logged as 10000.
  EXPECT_TRUE(Logged("Speed: 10000  AvgSpeed: 12.50\r\n"));
  EXPECT_TRUE(Logged("System State Change: 4(4) -> 4(4) DS: 0 00:01:02  10.0 MB/s     99000/100000\r\n"));
}

TEST_F(ConnectedTest, EstimateFromTheFourthSampleCountedDownByTicks) {
  // Copy only: 1,000 sectors left at 1.0 MB/s is (1000 / 2) / 1000 = 0 s; use
  // 10,000 left: 5 s.
  for (int i = 0; i < 3; ++i) Send(nerivo::MSG_PROCESS_STATUS, ProcessStatus(i == 0 ? 3 : 4, 4, 1, 0, 0, 10000));
  Send(nerivo::MSG_PROCESS_STATUS, ProcessStatus(4, 4, 1, 0, 0, 10000));
  app.Tick();
  EXPECT_EQ(app.Estimate().remainingSeconds, 5);
  EXPECT_EQ(Get(&Controls::remainingTimeText)->GetLabel(), "00:00:05");
  // A time tick alone moves the estimate down by one second, from 5 to 4, and sets the elapsed
  // label to the tick's value.
  Send(nerivo::MSG_TIME_TICK, {0, 0, 9});
  app.Tick();
  EXPECT_EQ(Get(&Controls::remainingTimeText)->GetLabel(), "00:00:04");
  EXPECT_EQ(Get(&Controls::elapsedTimeText)->GetLabel(), "00:00:09");
}

TEST_F(ConnectedTest, VerifyAheadDoublesTheWork) {
  // The box's settings count, not an edit of the page it does not hold.
  nerivo::DuplicationSettings settings = app.Link()->Sys().settings;
  settings.verify = 1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&settings);
  // The settings go in as the raw bytes of the struct, as a settings message from the box would
  // carry them.
  Send(nerivo::MSG_SETTINGS, std::vector<uint8_t>(bytes, bytes + sizeof settings));
  app.Tick();
  // The local edit back to verify 0 comes after the box's settings were handled. The result of 10
  // s is twice the 5 s of the copy-only test with the same samples, which shows the box's value
  // was used.
  app.Link()->EditSettings([](nerivo::DuplicationSettings& s) { s.verify = 0; });
  for (int i = 0; i < 4; ++i) Send(nerivo::MSG_PROCESS_STATUS, ProcessStatus(i == 0 ? 3 : 4, 4, 1, 0, 0, 10000));
  app.Tick();
  EXPECT_EQ(app.Estimate().remainingSeconds, 10);
}

// The gauge rounds 99 of 100 up to full, and 98 stays as it is.
TEST_F(ConnectedTest, NinetyNinePercentShowsAsFull) {
  const struct {
    int32_t done;
    int gauge;
  } cases[] = {{98, 98}, {99, 100}, {100, 100}};
  for (const auto& c : cases) {
    Send(nerivo::MSG_PROCESS_STATUS, ProcessStatus(4, 4, 1, 0, c.done, 100));
    app.Tick();
    EXPECT_EQ(Get(&Controls::progressGauge)->GetValue(), c.gauge) << c.done;
  }
}

TEST_F(ConnectedTest, CardStatesByMessageKind) {
  struct Step {
    std::vector<uint8_t> frame;
    uint16_t type;
    int code;  // of tile (1, 2) afterwards
  };
  // Card 1.2's record in the link decides what module updates show.
  const Step steps[] = {
      {CardStateRecord(1, 2, 4, 6), nerivo::MSG_CARD_STATE, 1},      // COMPLETE from a single card message
      {ModuleUpdate(1, 0, 2, 14, 0), nerivo::MSG_MODULE_UPDATE, 7},  // ... and from a module update
      {CardStateRecord(1, 2, 6, 7), nerivo::MSG_CARD_STATE, 0},      // PAUSE from a single card message
      {ModuleUpdate(1, 0, 2, 14, 0), nerivo::MSG_MODULE_UPDATE, 0},  // module update leaves it alone
      {CardStateRecord(1, 2, -4, -2), nerivo::MSG_CARD_STATE, 5},    // NONE_w_ERROR after a copy error
      {CardStateRecord(1, 2, 3, -6), nerivo::MSG_CARD_STATE, 0},
      {ModuleUpdate(1, 0, 2, 14, 0), nerivo::MSG_MODULE_UPDATE, 4},
  };
  // Each frame is handled in its own Tick before tile (1, 2) is read. On a failure, the step's
  // index, &step - steps, is printed.
  for (const Step& step : steps) {
    Send(step.type, step.frame);
    app.Tick();
    EXPECT_EQ(window->TileDisplayCode(1, 2), step.code) << &step - steps;
  }
  // The fifth step's record is logged as a state change carrying both of its states.
  EXPECT_TRUE(Logged("Card  1.2 State Change: -4 -> -2\r\n"));
}

// Updates for module numbers outside the records (25 and -3) are logged but add no line. A card
// state for module 30, port 9 is dropped.
TEST_F(ConnectedTest, ModulesAndPortsOutsideTheRecordsAreIgnored) {
  Send(nerivo::MSG_MODULE_UPDATE, ModuleUpdate(25, 0, 1, 1, 0));
  Send(nerivo::MSG_MODULE_UPDATE, ModuleUpdate(-3, 0, 1, 1, 0));
  Send(nerivo::MSG_CARD_STATE, CardStateRecord(30, 9, 3, 4));
  app.Tick();
  EXPECT_TRUE(Logged("Module Update: m = 25\r\n"));
  EXPECT_TRUE(Logged("Module Update: m = -3\r\n"));
  EXPECT_EQ(window->ModuleCount(), 21);
  // With 21 module entries the indexes run from 0 to 20, so a card click on module 21 names no
  // port. No dialog opens and the miss is logged.
  window->clickQueue.push_back({nerivo::CLICK_CARD_INFO, 21, 0});
  app.Tick();
  EXPECT_TRUE(CardDialogs().empty());
  EXPECT_TRUE(Logged("No card port 21, 0\r\n"));
}

// A real left-button-up event sent to tile (1, 5) must become exactly one queued click. The next
// Tick takes it from the queue and opens the card dialog for that port.
TEST_F(ConnectedTest, TileClickOpensTheCardDialog) {
  wxMouseEvent click(wxEVT_LEFT_UP);
  wxWindow* tile = window->CardTile(1, 5);
  click.SetId(tile->GetId());
  click.SetEventObject(tile);
  tile->GetEventHandler()->ProcessEvent(click);
  ASSERT_EQ(window->clickQueue.size(), 1u);
  BuildQuietly([&] {
    app.Tick();
    return 0;
  });
  const auto dialogs = CardDialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  const nerivo::CardState* card = nerivo::CardAt(app.Link()->Sys(), 1, 5);
  EXPECT_EQ(dialogs[0]->Value(0)->GetLabel(), "(1, 5)");
  EXPECT_EQ(dialogs[0]->Value(1)->GetLabel(), nerivo::CardStateName(card->state));
  // A card in state 2 shows "--" for its capacity, and any other card shows its formatted
  // capacity.
  EXPECT_EQ(dialogs[0]->Value(8)->GetLabel(), card->state == 2 ? "--" : nerivo::FormatCapacity(card->capacity));
  EXPECT_TRUE(window->clickQueue.empty());
}

// Start sends one start/stop command to the box and resets the data quota, set to 4096 here, to 0.
TEST_F(ConnectedTest, StartClickSendsTheCommandAndClearsTheQuota) {
  app.Link()->AddDataQuota(4096);
  window->clickQueue.push_back({nerivo::CLICK_START_STOP, 0});
  const int before = boxes[0]->CommandCount(nerivo::CMD_START_STOP);
  app.Tick();
  EXPECT_EQ(boxes[0]->CommandCount(nerivo::CMD_START_STOP), before + 1);
  EXPECT_EQ(app.Link()->GetDataQuota(), 0);
  EXPECT_TRUE(Logged("Clicked Start/Stop/Reset Button; Selection: 0\r\n"));
}

// Drives the simulated box through a whole run, one simulated second per Tick. The cap of 600
// makes a run that never finishes fail instead of hang.
TEST_F(ConnectedTest, RunFromTheStartButtonToDone) {
  window->clickQueue.push_back({nerivo::CLICK_START_STOP, 0});
  app.Tick();
  bool sawStop = false;
  for (int second = 0; second < 600 && boxes[0]->SystemStateCode() != nerivo::kSystemStateDone; ++second) {
    boxes[0]->Advance(std::chrono::milliseconds(1000));
    app.Tick();
    // Once "Stop" has been seen the flag stays set, so the label needs to read "Stop" on at least
    // one tick, not on the last.
    sawStop = sawStop || Get(&Controls::startButton)->GetLabel() == "Stop";
  }
  // One more Tick after the box reaches done lets the window take in the done state. Only then
  // does the button read "Reset".
  app.Tick();
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(boxes[0]->SystemStateCode(), nerivo::kSystemStateDone);
  EXPECT_EQ(Get(&Controls::startButton)->GetLabel(), "Reset");
  EXPECT_EQ(Get(&Controls::progressGauge)->GetValue(), 100);
  EXPECT_NE(Get(&Controls::elapsedTimeText)->GetLabel(), "--:--:--");
}

// Serial number, temperature and device error each end up in one label or log line, and all three
// are handled in the same Tick.
TEST_F(ConnectedTest, OneLineMessages) {
  Send(nerivo::MSG_SERIAL_NUMBER, {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01});
  Send(nerivo::MSG_TEMPERATURE, {0xfb, 0xff, 0xff, 0xff});
  Send(nerivo::MSG_DEVICE_ERROR, {'F', 'a', 'n', ' ', 's', 't', 'o', 'p', 'p', 'e', 'd'});
  app.Tick();
  // A message too short to read is refused here too, whoever queued it.
  app.Link()->messages.push_back(nerivo::MakeLinkMessage(nerivo::MSG_TEMPERATURE, {0x01}));
  app.Link()->messages.push_back(nerivo::MakeLinkMessage(nerivo::MSG_DATA_REQUEST, {0x00, 0x01}));
  app.Tick();
  EXPECT_TRUE(Logged("Got serial number: deadbeef0001\r\n"));
  EXPECT_EQ(Get(&Controls::currentTempValue)->GetLabel(), wxString::FromUTF8("-5 \u00b0C"));
  EXPECT_EQ(Get(&Controls::processErrorText)->GetLabel(), "Error: Fan stopped");
  EXPECT_TRUE(Logged("Message 0x0103 too short (1 bytes)\r\n"));
  EXPECT_TRUE(Logged("Message 0x0130 too short (2 bytes)\r\n"));
  // The refused data request leaves the quota at 0.
  EXPECT_EQ(app.Link()->GetDataQuota(), 0);
}

// A command the box does not take is told in the device log, and the buttons
// that waited for its answer come back.
TEST_F(ConnectedTest, CommandsTheBoxDoesNotTakeAreToldAndTheButtonsComeBack) {
  const struct {
    const char* name;
    nerivo::ClickInfo click;
    uint8_t endpoint;  // takes nothing for one tick
    const char* line;
  } cases[] = {
      {"save: its command",
       {nerivo::CLICK_SAVE_SETTINGS, 0},
       nerivo::kCommandEndpointAddress,
       "USB ERROR: Save Settings failed: the box did not take the command. Save the settings again.\r\n"},
      {"save: the settings the box asked for",
       {nerivo::CLICK_SAVE_SETTINGS, 0},
       nerivo::kOutEndpointAddress,
       "USB ERROR: Save Settings failed: the box took 0 of 44 bytes of the settings. Save the settings again.\r\n"},
      {"read",
       {nerivo::CLICK_READ_SETTINGS, 0},
       nerivo::kCommandEndpointAddress,
       "USB ERROR: Read Settings failed: the box did not take the command. Click Read Settings again.\r\n"},
  };
  // Each case makes one endpoint time out, clicks, and waits up to 20 ticks for the device log
  // line. It then checks that the link stayed up and both settings buttons are enabled again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxes[0]->SetEndpointFault(c.endpoint, nerivo::sim::EndpointFault::Timeout);
    window->clickQueue.push_back(c.click);
    const auto deviceLog = [&] { return window->DeviceLogView()->GetValue().utf8_string(); };
    ASSERT_TRUE(TickUntil([&] { return deviceLog().find(c.line) != std::string::npos; }, 20));
    // The timeout is removed before the next case so it cannot carry over into it.
    boxes[0]->SetEndpointFault(c.endpoint, nerivo::sim::EndpointFault::None);
    app.Tick();
    EXPECT_TRUE(app.Link()->IsConnected());
    EXPECT_TRUE(Get(&Controls::saveSettingsButton)->IsEnabled());
    EXPECT_TRUE(Get(&Controls::readSettingsButton)->IsEnabled());
  }
}

TEST_F(ConnectedTest, DeviceErrorTexts) {
  // An error frame may come without any text, or without its closing zero.
  const struct {
    std::vector<uint8_t> payload;
    const char* label;
  } cases[] = {
      {{}, "Error"},
      {{0}, "Error"},
      {{'H', 'o', 't'}, "Error: Hot"},
      {{'H', 'o', 't', 0, 'x'}, "Error: Hot"},
  };
  // The text ends at the first zero byte, so {'H','o','t',0,'x'} shows "Error: Hot". An empty
  // text, or one that is only a zero, shows just "Error".
  for (const auto& c : cases) {
    app.Link()->messages.push_back(nerivo::MakeLinkMessage(nerivo::MSG_DEVICE_ERROR, c.payload));
    app.Tick();
    EXPECT_EQ(Get(&Controls::processErrorText)->GetLabel(), c.label) << c.payload.size();
  }
}

// Four clicks are queued at once. Each Tick takes exactly one, so the queue shrinks from 4 to 3
// after the first Tick.
TEST_F(ConnectedTest, OneClickPerTickAndBadRecords) {
  window->clickQueue.push_back({nerivo::CLICK_CUSTOM_UNIT});
  window->clickQueue.push_back({99, 0});
  window->clickQueue.push_back({nerivo::CLICK_CUSTOM_UNIT, 2});
  window->clickQueue.push_back({nerivo::CLICK_PATTERN, 1});
  app.Tick();
  // The one-field record is refused for its size, and the unknown kind 99 behind it is not handled
  // in this Tick yet.
  EXPECT_TRUE(Logged("Click Info wrong size (1)\r\n"));
  EXPECT_FALSE(Logged("Unknown Button Click"));
  EXPECT_EQ(window->clickQueue.size(), 3u);
  app.Tick();
  // The log line for the unknown kind shows 2 after the kind, both here with second field 0 and
  // further down with 7.
  EXPECT_TRUE(Logged("ERROR: Unknown Button Click: 99,2 \r\n"));
  app.Tick();
  EXPECT_TRUE(Logged("Got 19: 2\r\n"));
  // A custom-unit click with value 2 sets customUnit in the link's settings to 2.
  EXPECT_EQ(app.Link()->Sys().settings.customUnit, 2);
  app.Tick();
  EXPECT_TRUE(window->clickQueue.empty());
  // A pattern click with two fields is refused as too short, and the queue is then empty.
  EXPECT_TRUE(Logged("Click Info 11 too short (2)\r\n"));
}

// Within one Tick, the queued messages are all handled in arrival order before the click queued
// alongside them. Their positions in the debug log show that order.
TEST_F(ConnectedTest, TwoMessagesOfAKindBothHandledBeforeTheClick) {
  Send(nerivo::MSG_SERIAL_NUMBER, {1, 1, 1, 1, 1, 1});
  Send(nerivo::MSG_SERIAL_NUMBER, {2, 2, 2, 2, 2, 2});
  window->clickQueue.push_back({99, 7});
  app.Tick();
  const std::string log = DebugText();
  const auto first = log.find("Got serial number: 010101010101");
  const auto second = log.find("Got serial number: 020202020202");
  const auto click = log.find("Unknown Button Click: 99,2");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(click, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, click);
}

// A device log line from the box reaches the device view with a bracketed prefix that ends in "] :
// " before its text.
TEST_F(ConnectedTest, DeviceLogLinesReachTheDeviceView) {
  boxes[0]->SendDeviceLog("Module 2 ready");
  app.Tick();
  EXPECT_NE(window->DeviceLogView()->GetValue().Find("] : Module 2 ready"), wxNOT_FOUND);
}

// A copying card's tile switches between green and grey (230, 230, 230) on each BlinkTick. Either
// phase may come first, so both orders are accepted.
TEST_F(ConnectedTest, BlinkTicksAnimateCopyingTiles) {
  Send(nerivo::MSG_CARD_STATE, CardStateRecord(1, 0, 3, 4));
  app.Tick();
  ASSERT_EQ(window->TileDisplayCode(1, 0), 2);
  std::string trace;
  for (int i = 0; i < 4; ++i) {
    app.BlinkTick();
    trace += window->CardTile(1, 0)->GetBackgroundColour() == wxColour(230, 230, 230) ? '-' : 'G';
  }
  EXPECT_TRUE(trace == "G-G-" || trace == "-G-G") << trace;
}

// A system state record that gives cards 1.2 and 1.3 state 7 leaves their tiles as they were:
// blinking green and steady red. Card 1.4, set to 4 in the same record, takes its tile from the
// record.
TEST_F(ConnectedTest, PausedCardsKeepTheirTilesOverASystemState) {
  Send(nerivo::MSG_CARD_STATE, CardStateRecord(1, 2, 3, 4));   // copying: blinks green
  Send(nerivo::MSG_CARD_STATE, CardStateRecord(1, 3, 4, -1));  // failed: steady red
  app.Tick();
  ASSERT_EQ(window->TileDisplayCode(1, 2), 2);
  ASSERT_EQ(window->TileDisplayCode(1, 3), 4);

  // The record sent is the simulated box's own snapshot with three cards changed, copied byte for
  // byte into the frame.
  nerivo::SystemState sys = boxes[0]->Snapshot();
  nerivo::CardAt(sys, 1, 2)->state = 7;
  nerivo::CardAt(sys, 1, 3)->state = 7;
  nerivo::CardAt(sys, 1, 4)->state = 4;
  std::vector<uint8_t> record(sizeof sys);
  std::memcpy(record.data(), &sys, sizeof sys);
  Send(nerivo::MSG_SYSTEM_STATE, record);
  app.Tick();
  EXPECT_EQ(window->TileDisplayCode(1, 2), 2);
  EXPECT_EQ(window->TileDisplayCode(1, 3), 4);
  EXPECT_EQ(window->CardTile(1, 3)->GetBackgroundColour(), kRed);
  EXPECT_EQ(window->TileDisplayCode(1, 4), 2) << "the others follow the record";
}

TEST_F(ConnectedTest, ModuleUpdateOfTheMasterFollowsTheMasterTileTable) {
  // A finished master card: the module table's code 7 would leave the
  // master tile without a colour for good.
  Send(nerivo::MSG_CARD_STATE, CardStateRecord(0, 0, 4, 6));
  Send(nerivo::MSG_MODULE_UPDATE, ModuleUpdate(0, 0, 2, 14, 1));
  app.Tick();
  // The master tile gets code 1 and a colour, rather than the module table's code 7.
  EXPECT_EQ(window->MasterDisplayCode(), 1);
  EXPECT_EQ(window->CardTile(0, 0)->GetBackgroundColour(), wxColour(113, 255, 91));
}

// A listening Unix socket at `path` that accepts nothing: a hung program.
int SocketListeningAt(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path longer than sun_path is cut to fit, and snprintf keeps the last byte for the
  // terminating zero.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // Any file left at the path is removed first, since bind fails on a path that exists.
  unlink(path.c_str());
  // Connections queue up to the backlog of 4 but are never accepted, so a client gets no answer.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    // On failure the descriptor is closed and -1 is returned, which the caller tests for.
    close(fd);
    return -1;
  }
  return fd;
}

// The guard lives in the runtime folder, or the home folder without one:
// each test has a fresh home.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CreateTempFileName makes a file with a unique name. That file is removed so a folder can
    // take the name.
    home = wxFileName::CreateTempFileName("nerivo-home");
    wxRemoveFile(home);
    ASSERT_TRUE(wxMkdir(home));
    wxGetEnv("HOME", &oldHome);
    // The old HOME is kept and restored in TearDown.
    wxSetEnv("HOME", home);
  }
  void TearDown() override {
    // A started child is killed together with its children, since it was launched as a group
    // leader.
    if (child > 0) wxKill(child, wxSIGKILL, nullptr, wxKILL_CHILDREN);
    wxSetEnv("HOME", oldHome);
    wxFileName::Rmdir(home, wxPATH_RMDIR_RECURSIVE);
  }
  wxString home;
  wxString oldHome;
  long child = 0;
};

// What a second start says (through the toolkit's log) and whether it ends.
struct SecondStart {
  // Whether AnotherInstanceRuns said this start should end.
  bool ends = false;
  // Every text the toolkit's log received during the check.
  std::vector<wxString> lines;
};

// Runs the single-instance check in this process with all toolkit log output diverted into a
// capture.
SecondStart StartAgain() {
  struct Capture : wxLog {
    std::vector<wxString> lines;
    void DoLogTextAtLevel(wxLogLevel, const wxString& text) override { lines.push_back(text); }
  };
  auto* capture = new Capture;
  // SetActiveTarget returns the previous target without deleting it. That target is put back
  // below, and the capture is then deleted here.
  wxLog* previous = wxLog::SetActiveTarget(capture);
  SecondStart result;
  result.ends = static_cast<NerivoManager*>(wxTheApp)->AnotherInstanceRuns();
  wxLog::SetActiveTarget(previous);
  result.lines = capture->lines;
  delete capture;
  return result;
}

// Starts the real program as a child with its own home and runtime folder and waits until it holds
// its guard. A second start is then tried from a new process and three ways in this one.
TEST_F(InstanceTest, ASecondStartBringsTheFirstForwardOrSaysWhyNot) {
  const wxString runtime = home + "/run";
  ASSERT_TRUE(wxMkdir(runtime, 0700));
  wxExecuteEnv env;
  wxGetEnvMap(&env.env);
  env.env["HOME"] = home;
  env.env["XDG_RUNTIME_DIR"] = runtime;
  // As group leader, the child can be killed with its whole process group in TearDown.
  child = wxExecute(NERIVO_MANAGER_PROGRAM, wxEXEC_ASYNC | wxEXEC_MAKE_GROUP_LEADER, nullptr, &env);
  ASSERT_GT(child, 0);
  // The first instance holds its guard once its lock file exists, and
  // listens once its socket does; both live in the runtime folder.
  const wxString folder = runtime + "/nerivo-manager";
  const wxString socket = folder + "/instance";
  const wxString lock = folder + "/lock";
  // Polls every 50 ms for up to 600 rounds (30 seconds) until both the lock file and the socket
  // exist.
  for (int i = 0; i < 600 && (!wxFileExists(lock) || !wxFileName::Exists(socket, wxFILE_EXISTS_ANY)); ++i) {
    wxMilliSleep(50);
  }
  ASSERT_TRUE(wxFileExists(lock)) << "the first instance did not start";
  // The socket is checked with wxFILE_EXISTS_ANY, which accepts any kind of file system entry.
  ASSERT_TRUE(wxFileName::Exists(socket, wxFILE_EXISTS_ANY)) << "the first instance does not listen";
  // Nothing of it shows in the home folder.
  wxArrayString visible;
  wxDir::GetAllFiles(home, &visible, "nerivo-manager*", wxDIR_FILES);
  EXPECT_TRUE(visible.empty()) << visible[0];

  // A second start of the program itself ends as a success once the first
  // has raised its window.
  EXPECT_EQ(wxExecute(NERIVO_MANAGER_PROGRAM, wxEXEC_SYNC, nullptr, &env), 0);

  // Where the first one's socket is gone, or a program that hangs holds it.
  const wxString away = folder + "/instance.away";
  const std::string hungPath = std::string(folder.utf8_str()) + "/instance";
  const struct {
    const char* what;
    bool socketGone;
    bool hung;
    bool told;  // the operator reads that another instance runs
  } cases[] = {
      {"the first answers", false, false, false},
      {"no socket where this start looks", true, false, true},
      {"a socket that never answers", true, true, true},
  };
  // This process gets the same runtime folder, so StartAgain looks where the child listens.
  wxSetEnv("XDG_RUNTIME_DIR", runtime);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.socketGone) {
      ASSERT_TRUE(wxRenameFile(socket, away));
    }
    // In the hung case, a listener that never accepts takes the socket's path after the real
    // socket was moved away.
    const int listener = c.hung ? SocketListeningAt(hungPath) : -1;
    if (c.hung) {
      ASSERT_GE(listener, 0);
    }
    const auto started = std::chrono::steady_clock::now();
    const SecondStart second = StartAgain();
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s: the second start ended after %lld ms\n", c.what, static_cast<long long>(waited));
    EXPECT_TRUE(second.ends);
    // RaisedAnother is true only where the first instance answered. In the other two cases the
    // operator is told instead.
    EXPECT_EQ(nerivo::DesktopIntegration::RaisedAnother(), !c.told);
    if (c.told) {
      ASSERT_EQ(second.lines.size(), 1u);
      EXPECT_TRUE(second.lines[0].Contains("Another program instance is already running, aborting."))
          << second.lines[0];
    } else {
      EXPECT_TRUE(second.lines.empty()) << second.lines[0];
    }
    // Even against a listener that never answers, the check must end within 30 seconds.
    EXPECT_LT(waited, 30000);
    // The hung listener's socket file is removed before the real socket is moved back, so only the
    // child's socket is left at that path.
    if (listener >= 0) {
      close(listener);
      wxRemoveFile(socket);
    }
    if (c.socketGone) {
      ASSERT_TRUE(wxRenameFile(away, socket));
    }
  }
  wxUnsetEnv("XDG_RUNTIME_DIR");
}

// A leftover regular file at the socket path is replaced by a listening socket with mode 0600. Two
// knocks each raise the window once and are answered. After Close the socket is gone and a knock
// fails.
TEST(InstanceChannelTest, AKnockRaisesTheWindowAndIsAnswered) {
  char folder[] = "/tmp/nerivo-channel-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/nerivo-manager/instance";
  // What a program that ended without cleaning up left behind.
  ASSERT_EQ(mkdir((std::string(folder) + "/nerivo-manager").c_str(), 0700), 0);
  std::fclose(std::fopen(path.c_str(), "w"));

  int raised = 0;
  nerivo::InstanceChannel channel;
  // An empty string from Listen means it succeeded.
  ASSERT_EQ(channel.Listen(path, [&] { ++raised; }), "");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The knock comes from another process in life; here from a thread, while
  // this one runs the main loop that answers it.
  for (int knock = 1; knock <= 2; ++knock) {
    // The future is polled every millisecond, with one non-blocking iteration of the default main
    // context between polls.
    auto answer = std::async(std::launch::async, [&] { return nerivo::InstanceChannel::AskToRaise(path, 5000); });
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_TRUE(answer.get()) << knock;
    // raised counts the knocks answered so far: 1 after the first and 2 after the second.
    EXPECT_EQ(raised, knock);
  }
  channel.Close();
  EXPECT_FALSE(nerivo::InstanceChannel::AskToRaise(path, 1000));
  EXPECT_NE(stat(path.c_str(), &info), 0) << "the socket goes with the program";
  rmdir((std::string(folder) + "/nerivo-manager").c_str());
  rmdir(folder);
}

// A window brought forward by a second start has its focus on the page
// tabs, where a stray Enter does nothing, not on Disconnect.
TEST_F(ManagerTest, ASecondStartLeavesTheFocusOnAHarmlessControl) {
  StartWith({Box(1)});
  ASSERT_TRUE(TickUntilConnected());
  char runtime[] = "/tmp/nerivo-runtime-XXXXXX";
  ASSERT_NE(mkdtemp(runtime), nullptr);
  // XDG_RUNTIME_DIR is set before ListenForSecondStarts and DefaultInstanceSocket are called, so
  // both see the temporary folder.
  wxSetEnv("XDG_RUNTIME_DIR", runtime);
  nerivo::DesktopIntegration desktop(app);
  desktop.ListenForSecondStarts();
  wxButton* disconnect = Get(&Controls::connectButton);
  ASSERT_EQ(disconnect->GetLabel(), "Disconnect");
  // Focus is put on Disconnect first, so the test can show that the raise moves it away.
  disconnect->SetFocus();
  const std::string socket = nerivo::DefaultInstanceSocket();
  auto answer = std::async(std::launch::async, [&] { return nerivo::InstanceChannel::AskToRaise(socket, 5000); });
  while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
  }
  EXPECT_TRUE(answer.get());
  // Yield handles pending events, including any focus change the raise queued, before the focus is
  // read.
  wxTheApp->Yield(true);
  wxWindow* focused = wxWindow::FindFocus();
  EXPECT_NE(focused, disconnect);
  // FindFocus may return null, and the failure message then says "nothing".
  EXPECT_NE(dynamic_cast<wxNotebook*>(focused), nullptr) << (focused ? focused->GetName() : wxString("nothing"));
  desktop.Close();
  wxUnsetEnv("XDG_RUNTIME_DIR");
  wxFileName::Rmdir(runtime, wxPATH_RMDIR_RECURSIVE);
}

// With a fresh home, no other instance holds the guard. The guard is released at the end so it
// does not stay held into later tests.
TEST_F(InstanceTest, AloneTheGuardLetsTheProgramStart) {
  auto* app = static_cast<NerivoManager*>(wxTheApp);
  EXPECT_FALSE(app->AnotherInstanceRuns());
  app->ReleaseInstanceGuard();
}

}  // namespace
