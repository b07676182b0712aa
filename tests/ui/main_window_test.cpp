// The main window's behaviour on a real window under the test display:
// connection looks, device list, log views, process box, port grid.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/filename.h>
#include <wx/ffile.h>
#include <wx/accel.h>
#include <wx/notebook.h>
#include <wx/statbox.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <cstdio>
#include <utility>

#include "tests/ui/GuiTest.h"
#include "tests/ui/WindowControls.h"
#include "tests/ui/TextShape.h"
#include "tests/ui/WidgetPixels.h"
#include "ui/CardInfo.h"
#include "ui/layout/LayoutStyle.h"
#include "ui/mainWindow.h"

// Drives a live mainWindow through its public methods and hand-built events, then reads its
// controls back through the member pointers that WindowControls names; CreateTestApp supplies a
// plain wxApp. MainWindowTest builds and shows a fresh window for each test, sends its message
// boxes into a list, and destroys the window afterwards; PortGridTest adds five modules of
// differing kinds on top of that. Events go straight to the target's handler, so each takes effect
// before the next line runs. Yield or ProcessIdle is called only where painting, sizing or
// deferred deletion must happen first. Tests that build their own window or dialog destroy it and
// process idle themselves.
wxApp* CreateTestApp() { return new wxApp; }

namespace {

// Reaches the layout's controls of a live window.
using Controls = nerivo::test::WindowControls;

// The three colours the LEDs and card tiles are compared against; Tiles turns them into letters,
// and any other colour reads as 'd'.
const wxColour kGrey(230, 230, 230);
const wxColour kGreen(113, 255, 91);
const wxColour kRed(255, 113, 91);

// Fixture giving each test a freshly shown window and helpers that deliver events synchronously,
// so a check on the next line already sees their effect.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window has no parent, so TearDown must destroy it explicitly.
    window = BuildQuietly([] { return new mainWindow(nullptr); });
    // Message boxes are recorded as (message, caption) pairs instead of being shown, so tests can
    // count them; an empty `boxes` means no box was raised.
    window->showMessage = [this](const wxString& message, const wxString& caption) {
      boxes.emplace_back(message, caption);
    };
    // Shown and yielded so the window is realised and has worked off its first events before any
    // test reads sizes or colours.
    window->Show();
    wxTheApp->Yield(true);
  }
  // `window` is a weak reference, so it is null when a test has already destroyed the window;
  // Destroy only schedules the deletion, and ProcessIdle carries it out before the next test
  // builds a new window.
  void TearDown() override {
    if (window) window->Destroy();
    wxTheApp->ProcessIdle();
  }

  // Follows a pointer to a control member; T is deduced from the member, so the control comes back
  // with its own type and tests can call, for example, GetLabel or GetSelection on it directly.
  template <typename T>
  T* Get(T* mainWindowStatic::*member) {
    return window->*member;
  }

  // Builds the command event a real click would send, with the control's id and object, and
  // processes it at once through the control's own handler; wxEVT_BUTTON is the default type.
  void Click(wxWindow* control, wxEventType type = wxEVT_BUTTON) {
    wxCommandEvent event(type, control->GetId());
    event.SetEventObject(control);
    control->GetEventHandler()->ProcessEvent(event);
  }

  // Tiles react to a left-button release, so a synthetic wxEVT_LEFT_UP carrying the tile's id
  // stands in for a click.
  void ClickTile(wxWindow* tile) {
    wxMouseEvent event(wxEVT_LEFT_UP);
    event.SetId(tile->GetId());
    event.SetEventObject(tile);
    tile->GetEventHandler()->ProcessEvent(event);
  }

  // A tick of the window's relayout timer, delivered by hand (no yield, so
  // the real timer cannot fire in between).
  void RelayoutTick() {
    // This timer is never started; it only gives the wxTimerEvent the window's relayout timer id,
    // so the window's handler takes the event for its own tick.
    wxTimer sameId(window, window->RelayoutTimerId());
    wxTimerEvent timer(sameId);
    window->GetEventHandler()->ProcessEvent(timer);
  }

  // Sends a size event without resizing the window, which is enough to make the window schedule a
  // relayout.
  void SizeEvent(const wxSize& size) {
    wxSizeEvent event(size, window->GetId());
    event.SetEventObject(window);
    window->GetEventHandler()->ProcessEvent(event);
  }

  // The save button's state is the reference: every other device button must match it, and the
  // function returns that shared state.
  bool DeviceButtonsEnabled() {
    // IsThisEnabled: the settings page itself may be disabled.
    const bool first = Get(&Controls::saveSettingsButton)->IsThisEnabled();
    for (wxButton* b : {Get(&Controls::readSettingsButton), Get(&Controls::upgradeMotherboardButton),
                        Get(&Controls::upgradeMasterButton), Get(&Controls::upgradeSlavesButton)}) {
      EXPECT_EQ(b->IsThisEnabled(), first) << "the device buttons go together";
    }
    return first;
  }

  // The six tiles of slave module `m` from port 0 to 5: G, R, - (grey) or d (default).
  std::string Tiles(int m) {
    std::string s;
    for (int p = 0; p < 6; ++p) {
      const wxColour c = window->CardTile(m, p)->GetBackgroundColour();
      s += c == kGreen ? 'G' : c == kRed ? 'R' : c == kGrey ? '-' : 'd';
    }
    return s;
  }

  // Weak, so TearDown can tell whether a test has already destroyed the window.
  wxWeakRef<mainWindow> window;
  // Filled by the showMessage hook set in SetUp, oldest box first.
  std::vector<std::pair<wxString, wxString>> boxes;
};

// The state before any box has connected: only the placeholder in the device list, unknown times
// and sizes, Start disabled and settings locked.
TEST_F(MainWindowTest, StartsDisconnectedWithUnknownProcessValues) {
  EXPECT_EQ(Get(&Controls::deviceChoice)->GetCount(), 1u);
  EXPECT_EQ(Get(&Controls::deviceChoice)->GetString(0), "Choose a USB device...");
  EXPECT_EQ(Get(&Controls::deviceChoice)->GetSelection(), 0);
  EXPECT_EQ(Get(&Controls::elapsedTimeText)->GetLabel(), "--:--:--");
  EXPECT_EQ(Get(&Controls::remainingTimeText)->GetLabel(), "--:--:--");
  EXPECT_EQ(Get(&Controls::processSizeText)->GetLabel(), "-- MB of -- MB");
  EXPECT_EQ(Get(&Controls::speedText)->GetLabel(), "-- MB/s");
  EXPECT_EQ(Get(&Controls::progressGauge)->GetValue(), 0);
  EXPECT_EQ(Get(&Controls::startButton)->GetLabel(), "Start");
  EXPECT_FALSE(Get(&Controls::startButton)->IsEnabled());
  EXPECT_FALSE(Get(&Controls::settingsPanel)->IsEnabled());
  EXPECT_EQ(Get(&Controls::currentTempValue)->GetLabel(), wxString::FromUTF8("-- \u00b0C"));
  // No box's values before a box has sent them; the fixed thresholds stay.
  for (wxTextCtrl* field : {Get(&Controls::modelText), Get(&Controls::serialNumberText),
                            Get(&Controls::duplicationCountText), Get(&Controls::motherboardFirmwareText)}) {
    EXPECT_EQ(field->GetValue(), "--");
  }
  EXPECT_EQ(Get(&Controls::fanOnValue)->GetLabel(), wxString::FromUTF8("43 \u00b0C"));
  EXPECT_EQ(Get(&Controls::fanOffValue)->GetLabel(), wxString::FromUTF8("40 \u00b0C"));
  // No action has been queued yet, so a later test that finds clicks queued knows they came from
  // its own events.
  EXPECT_TRUE(window->clickQueue.empty());
  const wxString log = window->DeviceLogView()->GetValue();
  // The device log opens with one time-stamped line; kStampShape matches the stamp's shape, not a
  // fixed time.
  EXPECT_TRUE(MatchesShape(log.ToStdString(), std::string(kStampShape) + "Log Test\r\n")) << log;
}

// Each connection look sets the LED, device choice, port page, info panel, connect button and
// device buttons together, and none of them moves the page the operator is on.
TEST_F(MainWindowTest, ThreeConnectionLooksKeepThePage) {
  struct Look {
    const char* name;
    std::function<void(mainWindow&)> show;
    wxColour led;
    bool choiceEnabled, portPageShown, infoEnabled;
    const char* label;
    bool buttonEnabled, deviceButtons;
  };
  const Look looks[] = {
      {"connecting", [](mainWindow& w) { w.ShowConnecting(); }, kGrey, false, false, false, "Connecting...", false,
       false},
      {"connected", [](mainWindow& w) { w.ShowConnected(true); }, kGreen, false, true, true, "Disconnect", true, true},
      {"connected, button held", [](mainWindow& w) { w.ShowConnected(false); }, kGreen, false, true, true, "Disconnect",
       false, true},
      {"disconnected", [](mainWindow& w) { w.ShowDisconnected(); }, kGrey, true, false, false, "Connect", true, false},
  };
  // Disabled first, so the two connected looks must enable the device buttons themselves;
  // ShowConnected(false) only holds the connect button back.
  window->DisableDeviceButtons();
  for (int page : {3, 5}) {
    for (const Look& look : looks) {
      // Selected again on every pass, because the probe below selects page 0 whenever the port
      // page is shown.
      Get(&Controls::mainNotebook)->SetSelection(page);
      look.show(*window);
      SCOPED_TRACE(look.name);
      EXPECT_EQ(Get(&Controls::connectedLed)->GetBackgroundColour(), look.led);
      EXPECT_EQ(Get(&Controls::deviceChoice)->IsEnabled(), look.choiceEnabled);
      // A hidden page has no tab: it cannot be selected.
      EXPECT_EQ(Get(&Controls::mainNotebook)->ChangeSelection(0) != wxNOT_FOUND &&
                    Get(&Controls::mainNotebook)->GetSelection() == 0,
                look.portPageShown);
      // ChangeSelection sends no page-change event, so restoring the page does not run the
      // window's page-change handler.
      Get(&Controls::mainNotebook)->ChangeSelection(page);
      EXPECT_EQ(Get(&Controls::infoPanel)->IsEnabled(), look.infoEnabled);
      EXPECT_EQ(Get(&Controls::connectButton)->GetLabel(), look.label);
      EXPECT_EQ(Get(&Controls::connectButton)->IsEnabled(), look.buttonEnabled);
      EXPECT_EQ(DeviceButtonsEnabled(), look.deviceButtons);
      // After the probe and restore, the page chosen at the start of the pass must still be
      // selected.
      EXPECT_EQ(Get(&Controls::mainNotebook)->GetSelection(), page);
    }
  }
}

// Hiding the settings page while disconnected moves the selection away; reconnecting brings back
// whichever page was selected before, whether it was the opening page or one the operator picked.
TEST_F(MainWindowTest, TheChosenPageReturnsWithItsTab) {
  wxNotebook* notebook = Get(&Controls::mainNotebook);
  EXPECT_EQ(notebook->GetSelection(), 1) << "the window opens on the settings";
  window->ShowDisconnected();
  EXPECT_NE(notebook->GetSelection(), 1) << "a hidden page has no tab";
  window->ShowConnecting();
  window->ShowConnected(true);
  EXPECT_EQ(notebook->GetSelection(), 1);
  notebook->SetSelection(0);  // the operator's choice
  window->ShowDisconnected();
  window->ShowConnected(true);
  EXPECT_EQ(notebook->GetSelection(), 0);
}

// The relayout waits one tick after the last resize: ten size events followed by ticks give no
// relayout on the first tick, one on the second and none more on the third.
TEST_F(MainWindowTest, BurstOfResizesGivesOneRelayoutOnTheSecondTick) {
  // Whatever showing the window left pending is worked off first.
  RelayoutTick();
  RelayoutTick();
  const int before = window->RelayoutCount();
  for (int i = 0; i < 10; ++i) SizeEvent(wxSize(900 + i, 800));
  std::vector<int> afterTicks;
  for (int i = 0; i < 3; ++i) {
    RelayoutTick();
    afterTicks.push_back(window->RelayoutCount() - before);
  }
  // Cumulative counts after each tick: 0 after the first, 1 after the second, still 1 after the
  // third, so the whole burst costs one relayout.
  EXPECT_EQ(afterTicks, (std::vector<int>{0, 1, 1}));
}

// The timer is started by a size event and stops itself once the relayout has run, so an idle
// window gets no ticks.
TEST_F(MainWindowTest, RelayoutTimerRunsOnlyWhileARelayoutIsDue) {
  RelayoutTick();
  RelayoutTick();
  EXPECT_FALSE(window->RelayoutTimerRunning()) << "an idle window is not woken";
  SizeEvent(wxSize(950, 800));
  EXPECT_TRUE(window->RelayoutTimerRunning());
  const int before = window->RelayoutCount();
  RelayoutTick();
  // The first tick after a resize only arms the relayout, so the timer must keep running until the
  // second.
  EXPECT_TRUE(window->RelayoutTimerRunning());
  RelayoutTick();
  EXPECT_EQ(window->RelayoutCount(), before + 1);
  EXPECT_FALSE(window->RelayoutTimerRunning());
}

TEST_F(MainWindowTest, ErrorLed) {
  window->SetErrorLed(true);
  EXPECT_EQ(Get(&Controls::errorLed)->GetBackgroundColour(), kRed);
  window->SetErrorLed(false);
  EXPECT_EQ(Get(&Controls::errorLed)->GetBackgroundColour(), kGrey);
}

// The device list follows the placeholder entry and selects the first device. A connect click
// queues {1, selected index}; with no devices the placeholder index 0 is what gets queued.
TEST_F(MainWindowTest, DeviceListAndConnectClick) {
  wxChoice* choice = Get(&Controls::deviceChoice);
  // Two devices give three entries: the placeholder at 0, then A at 1 and B at 2.
  window->SetDeviceList({"A - SN: 000000000001", "B - SN: 000000000002"});
  ASSERT_EQ(choice->GetCount(), 3u);
  EXPECT_EQ(choice->GetString(2), "B - SN: 000000000002");
  EXPECT_EQ(choice->GetSelection(), 1);
  choice->SetSelection(2);
  Click(Get(&Controls::connectButton));

  // Emptying the list leaves only the placeholder, which becomes selected again.
  window->SetDeviceList({});
  ASSERT_EQ(choice->GetCount(), 1u);
  EXPECT_EQ(choice->GetSelection(), 0);
  Click(Get(&Controls::connectButton));

  ASSERT_EQ(window->clickQueue.size(), 2u);
  EXPECT_EQ(window->clickQueue[0], (nerivo::ClickInfo{1, 2}));
  EXPECT_EQ(window->clickQueue[1], (nerivo::ClickInfo{1, 0}));
}

// AppendDeviceLog formats like printf and puts a time stamp at each line it writes; the expected
// shape pins down where stamps fall for the leading blank lines, the lone line break and the `%%`
// literal percent.
TEST_F(MainWindowTest, DeviceLogLinesCarryATimeStamp) {
  window->DeviceLogView()->Clear();
  window->AppendDeviceLog("%s", "\r\n\r\nHello\r\n");
  window->AppendDeviceLog("\r\n");
  window->AppendDeviceLog("100%% %s", "done\r\n");
  const std::string text = window->DeviceLogView()->GetValue().ToStdString();
  const std::string stamp(kStampShape);
  EXPECT_TRUE(MatchesShape(text, stamp + "Hello\r\n" + stamp + stamp + "100% done\r\n")) << text;
}

// The debug log gets no stamps: the formatted text is appended as it is, and a '%' inside an
// argument is not read as a format again.
TEST_F(MainWindowTest, DebugLogLinesAreAppendedAsFormatted) {
  window->DebugLogView()->Clear();
  window->AppendDebugLog("%02x ", 10);
  window->AppendDebugLog("%s", "50% of it\r\n");
  EXPECT_EQ(window->DebugLogView()->GetValue(), "0a 50% of it\r\n");
  window->DebugLogView()->Clear();
  const std::string huge(8000, 'x');
  window->AppendDebugLog("%s", huge.c_str());
  // An 8000-character argument comes out as 5119 characters, so a single append is cut at that
  // length.
  EXPECT_EQ(window->DebugLogView()->GetValue().length(), 5119u);
}

// Past their limit both views drop their oldest lines, in steps, and say
// where the whole log is kept; the newest lines stay as they came.
TEST_F(MainWindowTest, LogViewsKeepABoundedTail) {
  window->logViewLineLimit = 50;
  // The folder given here is the one the notice at the top of each view names.
  window->ShowLogFolders("/srv/state/nm", "/srv/state/nm");
  window->DeviceLogView()->Clear();
  window->DebugLogView()->Clear();
  for (int i = 0; i < 500; ++i) {
    window->AppendDebugLog("debug line %d\r\n", i);
    window->AppendDeviceLog("device line %d\r\n", i);
  }
  for (wxTextCtrl* view : {window->DebugLogView(), window->DeviceLogView()}) {
    const wxString text = view->GetValue();
    // The text ends with a line break, so the last counted line is the empty one after it, and one
    // is taken off.
    const int lines = view->GetNumberOfLines() - 1;
    EXPECT_LE(lines, 50);
    // Dropping in steps lets a view fall to about 40 lines before it fills again, so 40 is the
    // lower bound.
    EXPECT_GE(lines, 40);
    EXPECT_TRUE(text.StartsWith("[Older lines are not shown here; the whole log is kept in /srv/state/nm]\r\n"))
        << text.Left(120);
    EXPECT_TRUE(text.EndsWith(" line 499\r\n")) << text.Right(40);
    EXPECT_TRUE(text.Contains(" line 460\r\n"));
    EXPECT_FALSE(text.Contains(" line 10\r\n"));
  }
}

TEST_F(MainWindowTest, ClearButtonEmptiesTheView) {
  window->AppendDeviceLog("one\r\n");
  Click(Get(&Controls::deviceLogClearButton));
  EXPECT_TRUE(window->DeviceLogView()->IsEmpty());
}

// For both log views Ctrl+A, in either letter case, selects the whole text and consumes the key; A
// without Ctrl and Ctrl+B are skipped so they reach the control's normal handling.
TEST_F(MainWindowTest, ControlASelectsAllOtherKeysPassOn) {
  struct Case {
    int key;
    bool control;
    bool selectsAll;
  } cases[] = {{'A', true, true}, {'a', true, true}, {'A', false, false}, {'B', true, false}};
  for (wxTextCtrl* view : {window->DeviceLogView(), window->DebugLogView()}) {
    view->Clear();
    view->AppendText("first line\nsecond line\n");
    for (const Case& c : cases) {
      // The selection is collapsed before each case, so a select-all left over from the case
      // before cannot pass for this one.
      view->SetSelection(0, 0);
      wxKeyEvent event(wxEVT_KEY_DOWN);
      event.m_keyCode = c.key;
      event.SetControlDown(c.control);
      event.SetEventObject(view);
      view->GetEventHandler()->ProcessEvent(event);
      long from = 0, to = 0;
      view->GetSelection(&from, &to);
      EXPECT_EQ(from == 0 && to == view->GetLastPosition(), c.selectsAll) << char(c.key) << c.control;
      // A skipped event goes on to the default handling, so select-all must not skip and every
      // other key must.
      EXPECT_EQ(event.GetSkipped(), !c.selectsAll);
    }
  }
}

// askSavePath receives the suggested file name and returns the chosen path, or an empty string for
// a cancel; SaveLog writes the whole view and reports a failure in an "Error" box that names the
// path.
TEST_F(MainWindowTest, SaveWritesTheWholeViewAndReportsAFailure) {
  window->DebugLogView()->Clear();
  window->AppendDebugLog("line one\r\nline two\r\n");
  const wxString path = wxFileName::CreateTempFileName("nerivo-log");
  wxString suggested;
  // Replaces the save dialog: it records the name offered and answers with the temporary path.
  window->askSavePath = [&](const wxString& name) {
    suggested = name;
    return path;
  };
  Click(Get(&Controls::deviceLogSaveButton));  // the device log page's own button
  EXPECT_TRUE(suggested.StartsWith("device-log-20")) << suggested;
  EXPECT_TRUE(suggested.EndsWith(".txt")) << suggested;
  // Writes over the file the click just saved, so the file must then hold exactly the debug view's
  // text.
  window->SaveLog(window->DebugLogView(), path);
  wxString saved;
  ASSERT_TRUE(wxFFile(path).ReadAll(&saved));
  EXPECT_EQ(saved, window->DebugLogView()->GetValue());
  EXPECT_TRUE(boxes.empty());
  wxRemoveFile(path);

  // A folder that does not exist makes the write fail: SaveLog returns false and raises one box.
  const wxString bad = "/nonexistent-folder/nerivo/log.txt";
  EXPECT_FALSE(window->SaveLog(window->DebugLogView(), bad));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].second, "Error");
  EXPECT_NE(boxes[0].first.Find(bad), wxNOT_FOUND);

  // A name typed without an extension gets ".txt".
  const wxString bare = wxFileName::CreateTempFileName("nerivo-log-bare");
  // CreateTempFileName also creates the file, so it is removed to make sure the save does not
  // write to the bare name.
  wxRemoveFile(bare);
  window->askSavePath = [&](const wxString&) { return bare; };
  Click(Get(&Controls::deviceLogSaveButton));
  EXPECT_TRUE(wxFileExists(bare + ".txt"));
  EXPECT_FALSE(wxFileExists(bare));
  wxRemoveFile(bare + ".txt");

  // An empty path means the operator cancelled: nothing is written and no box is raised, so the
  // count stays at one.
  window->askSavePath = [](const wxString&) { return wxString(); };  // the operator cancels
  Click(Get(&Controls::deviceLogSaveButton));
  EXPECT_EQ(boxes.size(), 1u);
}

// "Save Log..." opens where a log was last saved, else where the logs are
// kept, never in whatever folder the program was started from.
TEST_F(MainWindowTest, SaveLogOpensInTheLogsOrTheLastFolder) {
  EXPECT_EQ(window->LogSaveFolder(), wxGetHomeDir());
  const wxString logs = wxFileName::GetTempDir() + "/nerivo-logs-kept";
  // fn_str gives the path in the file system's encoding, as the std::string arguments of
  // ShowLogFolders expect.
  window->ShowLogFolders(std::string(logs.fn_str()), std::string(logs.fn_str()));
  EXPECT_EQ(window->LogSaveFolder(), logs);
  EXPECT_FALSE(window->SaveLog(window->DebugLogView(), "/nonexistent-folder/nerivo/log.txt"));
  EXPECT_EQ(window->LogSaveFolder(), logs) << "a save that failed moves nothing";
  const wxString path = wxFileName::CreateTempFileName("nerivo-log");
  ASSERT_TRUE(window->SaveLog(window->DebugLogView(), path));
  EXPECT_EQ(window->LogSaveFolder(), wxFileName(path).GetPath());
  wxRemoveFile(path);
}

// A page-change event from page 3 to page 0 must collapse the selection in both log views,
// whichever view was on the page left.
TEST_F(MainWindowTest, LeavingALogPageCollapsesBothSelections) {
  for (wxTextCtrl* view : {window->DeviceLogView(), window->DebugLogView()}) {
    view->AppendText("some text\n");
    // -1, -1 selects the whole text, so there is something to collapse.
    view->SetSelection(-1, -1);
  }
  wxNotebookEvent event(wxEVT_NOTEBOOK_PAGE_CHANGED, Get(&Controls::mainNotebook)->GetId(), 3, 0);
  event.SetEventObject(Get(&Controls::mainNotebook));
  Get(&Controls::mainNotebook)->GetEventHandler()->ProcessEvent(event);
  for (wxTextCtrl* view : {window->DeviceLogView(), window->DebugLogView()}) {
    // Starting from 1 rather than 0 keeps the check from passing if GetSelection were to leave its
    // outputs unset.
    long from = 1, to = 1;
    view->GetSelection(&from, &to);
    EXPECT_EQ(from, to);
  }
}

// UpdateProcessStatus sets the process box from its arguments: elapsed and remaining times, size
// progress, speed, percent, process stage, error flag, button mode and a label choice.
TEST_F(MainWindowTest, ProcessBoxFollowsItsArguments) {
  using nerivo::ClockTime;
  // Hours are not wrapped: 100 hours show as "100:00:05". A speed of 23456 shows as "23.4 MB/s",
  // so the last digit is cut, not rounded.
  window->UpdateProcessStatus(ClockTime{0, 4, 38}, ClockTime{100, 0, 5}, {512, 7744512}, 23456, 43, 4, false,
                              nerivo::kButtonStop, 1);
  EXPECT_EQ(Get(&Controls::elapsedTimeText)->GetLabel(), "00:04:38");
  EXPECT_EQ(Get(&Controls::remainingTimeText)->GetLabel(), "100:00:05");
  EXPECT_EQ(Get(&Controls::processSizeText)->GetLabel(), "262 KB of 3967 MB");
  EXPECT_EQ(Get(&Controls::speedText)->GetLabel(), "23.4 MB/s");
  EXPECT_EQ(Get(&Controls::progressGauge)->GetValue(), 43);
  // A last argument of 1 switches the stage label to "Testing Media"; with 0, as in the cases
  // below, it reads "Duplicating".
  EXPECT_EQ(Get(&Controls::duplicatingLabel)->GetLabel(), "Testing Media");
  EXPECT_EQ(Get(&Controls::duplicatingLed)->GetBackgroundColour(), kGreen);
  EXPECT_EQ(Get(&Controls::readyLed)->GetBackgroundColour(), kGrey);
  EXPECT_EQ(Get(&Controls::startButton)->GetLabel(), "Stop");
  EXPECT_FALSE(Get(&Controls::settingsPanel)->IsEnabled());

  // Each stage lights only its own LED (3 ready, 6 verifying, 8 done) and unlocks settings only at
  // 3. The button mode picks the button's label and enabled state: 1 Start, 2 Stop, 3 Reset, 0 a
  // disabled Start, and the unlisted 7 also a disabled Start.
  const struct {
    int magnitude;
    bool error;
    int mode;
    const char* label;
    bool enabled;
  } cases[] = {{3, false, 1, "Start", true},
               {8, false, 3, "Reset", true},
               {6, true, 2, "Stop", true},
               {1, false, 0, "Start", false},
               {2, false, 7, "Start", false}};
  for (const auto& c : cases) {
    // Unknown times, zero sizes and a speed of -1 stand for no data, so only the stage, error flag
    // and mode decide the outcome.
    window->UpdateProcessStatus(nerivo::kUnknownTime, nerivo::kUnknownTime, {0, 0}, -1, 0, c.magnitude, c.error, c.mode,
                                0);
    SCOPED_TRACE(c.magnitude);
    EXPECT_EQ(Get(&Controls::startButton)->GetLabel(), c.label);
    EXPECT_EQ(Get(&Controls::startButton)->IsEnabled(), c.enabled);
    EXPECT_EQ(Get(&Controls::settingsPanel)->IsEnabled(), c.magnitude == 3);
    EXPECT_EQ(Get(&Controls::readyLed)->GetBackgroundColour(), c.magnitude == 3 ? kGreen : kGrey);
    EXPECT_EQ(Get(&Controls::verifyingLed)->GetBackgroundColour(), c.magnitude == 6 ? kGreen : kGrey);
    EXPECT_EQ(Get(&Controls::doneLed)->GetBackgroundColour(), c.magnitude == 8 ? kGreen : kGrey);
    EXPECT_EQ(Get(&Controls::processErrorLed)->GetBackgroundColour(), c.error ? kRed : kGrey);
    EXPECT_EQ(Get(&Controls::duplicatingLabel)->GetLabel(), "Duplicating");
  }
}

// The label is cut to 350 pixels and ends in "..." when the text is too wide, while the tool tip
// keeps the whole text; short texts show whole, and an empty one leaves "Error" alone.
TEST_F(MainWindowTest, DeviceErrorTextAndToolTip) {
  wxStaticText* error = Get(&Controls::processErrorText);
  // Cut to its 350 pixels with an ellipsis at the end; the tool tip is whole.
  for (const std::string& text :
       {std::string(81, 'e'), std::string(60, 'W'), std::string("Card failed: ") + std::string(30, 'x')}) {
    SCOPED_TRACE(text);
    window->ShowDeviceError(text.c_str());
    const wxString label = error->GetLabelText();
    EXPECT_TRUE(label.StartsWith("Error: " + text.substr(0, 3))) << label;
    EXPECT_TRUE(label.EndsWith("...")) << label;
    EXPECT_LE(error->GetTextExtent(label).x, 350);
    EXPECT_EQ(error->GetToolTipText(), "Error: " + text);
  }
  // GetLabelText returns the text as displayed, so this checks that '&' shows literally and is not
  // taken as a mnemonic marker.
  window->ShowDeviceError("Card 3 & 4 failed");
  EXPECT_EQ(error->GetLabelText(), "Error: Card 3 & 4 failed");
  EXPECT_EQ(error->GetToolTipText(), "Error: Card 3 & 4 failed");
  window->ShowDeviceError("");
  EXPECT_EQ(error->GetLabelText(), "Error");
}

// Texts of the box and of the file system are UTF-8 whatever the locale
// says (this test also runs under the C locale), and their control
// characters show as escapes: a name cannot forge a log line, an escape
// sequence cannot break a label.
TEST_F(MainWindowTest, TextsFromOutsideReadAsUtf8AndShowTheirControls) {
  const wxString name = wxString::FromUTF8("slave_\xc3\xbcn\xc3\xaf.bin");
  window->DeviceLogView()->Clear();
  window->AppendDeviceLog("Firmware programmed from %s\r\n", "slave_\xc3\xbcn\xc3\xaf.bin");
  window->AppendDeviceLog("%s\r\n",
                          "Karte gepr\xfc"
                          "ft \xe2\x80\xa8[Sat Dec 14 09:22:00 2013] : forged");
  const wxString deviceLog = window->DeviceLogView()->GetValue();
  EXPECT_TRUE(deviceLog.Contains("from " + name + "\r\n")) << deviceLog.utf8_string();
  EXPECT_TRUE(
      deviceLog.Contains(wxString::FromUTF8("Karte gepr\xc3\xbc"
                                            "ft \\u2028[Sat Dec")))
      << deviceLog.utf8_string();

  window->DebugLogView()->Clear();
  window->AppendDebugLog("Model: %s\r\n",
                         "\x1b[2J\xc2\x9b"
                         "31m");
  EXPECT_EQ(window->DebugLogView()->GetValue(), "Model: \\x1b[2J\\u009b31m\r\n");

  wxStaticText* error = Get(&Controls::processErrorText);
  // The trailing CR LF is dropped from the label, while the ESC inside it shows as an escape.
  window->ShowDeviceError("Karte \xc3\xbc \x1b[5m\r\n");
  EXPECT_EQ(error->GetLabelText(), wxString::FromUTF8("Error: Karte \xc3\xbc \\x1b[5m"));
  // A line break inside the text shows as \x0a; only the trailing one is dropped.
  window->ShowDeviceError("two\nlines\r\n");
  EXPECT_EQ(error->GetLabelText(), "Error: two\\x0alines");

  window->SetDeviceList({"D\xc3\xbcp 1x20 - SN: 001aff1002b3"});
  EXPECT_EQ(Get(&Controls::deviceChoice)->GetString(1), wxString::FromUTF8("D\xc3\xbcp 1x20 - SN: 001aff1002b3"));
}

// The start button queues {2, 0} whatever its label says, so the receiver decides from the process
// state whether a press means start or stop.
TEST_F(MainWindowTest, StartClickQueuesTheSameRecordWhateverTheLabel) {
  window->UpdateProcessStatus(nerivo::kUnknownTime, nerivo::kUnknownTime, {0, 0}, -1, 0, 4, false, nerivo::kButtonStop,
                              0);
  Click(Get(&Controls::startButton));
  window->UpdateProcessStatus(nerivo::kUnknownTime, nerivo::kUnknownTime, {0, 0}, -1, 0, 3, false, nerivo::kButtonStart,
                              0);
  Click(Get(&Controls::startButton));
  ASSERT_EQ(window->clickQueue.size(), 2u);
  EXPECT_EQ(window->clickQueue[0], (nerivo::ClickInfo{2, 0}));
  EXPECT_EQ(window->clickQueue[1], (nerivo::ClickInfo{2, 0}));
}

// Adds five modules: a master, two slaves whose tiles show, and two whose tiles stay hidden. Their
// indices 0 to 4 are the module numbers the tests use.
class PortGridTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    window->AddModule(true, 2, 14, 1, 0);   // master
    window->AddModule(true, 2, 14, 0, 0);   // slave 1
    window->AddModule(true, 1, 2, 0, 3);    // slave 2, in error
    window->AddModule(false, 0, 0, 0, 0);   // slave 3, a repeater
    window->AddModule(false, -1, 0, 0, 0);  // slave 4, absent
  }
};

TEST_F(PortGridTest, ModuleLinesAndColumns) {
  EXPECT_EQ(window->ModuleCount(), 5);
  // The labels show major.minor with "m" or "s", "UPDATE" for the slave in error, "Repeater" for
  // the module added as not present with version 0, and "---" for the one with major -1.
  const char* versions[] = {"2.14.m", "2.14.s", "1.2.s UPDATE", "Repeater", "---"};
  for (int m = 0; m < 5; ++m) EXPECT_EQ(window->ModuleVersionLabel(m)->GetLabel(), versions[m]) << m;
  // A healthy slave's ports start grey, and the slave in error shows all six red.
  EXPECT_EQ(Tiles(1), "------");
  EXPECT_EQ(Tiles(2), "RRRRRR");
  EXPECT_TRUE(window->CardTile(1, 0)->IsShown());
  EXPECT_FALSE(window->CardTile(3, 0)->IsShown());
  EXPECT_FALSE(window->CardTile(4, 5)->IsShown());
  // The lines alternate: master grey, slave 1 white, slave 2 grey.
  EXPECT_EQ(window->ModuleVersionLabel(0)->GetParent()->GetBackgroundColour(), wxColour(240, 240, 240));
  EXPECT_EQ(window->ModuleVersionLabel(1)->GetParent()->GetBackgroundColour(), wxColour(255, 255, 255));
  EXPECT_EQ(window->ModuleVersionLabel(2)->GetParent()->GetBackgroundColour(), wxColour(240, 240, 240));
}

// After layout on the information page, the model and serial fields are at least as wide as their
// text, and no module line reaches past the list's client width.
TEST_F(PortGridTest, InformationTextsShowWhole) {
  const uint8_t serial[6] = {0x00, 0x1a, 0xff, 0x10, 0x02, 0xb3};
  window->SetModel("SD-DUP 1x20 PRO SERIES");
  // The six bytes show as twelve lowercase hex digits, two for each byte in order.
  window->SetSerialNumber(serial);
  Get(&Controls::mainNotebook)->SetSelection(3);
  // Layout and Yield let the page size its fields before their widths are compared.
  window->Layout();
  wxTheApp->Yield(true);
  for (wxTextCtrl* field : {Get(&Controls::modelText), Get(&Controls::serialNumberText)}) {
    EXPECT_GE(field->GetSize().x, field->GetTextExtent(field->GetValue()).x) << field->GetValue();
  }
  EXPECT_EQ(Get(&Controls::serialNumberText)->GetValue(), "001aff1002b3");
  // Each module line fits the list beside it, so "Repeater" is not cut.
  wxWindow* list = Get(&Controls::moduleFirmwareWindow);
  for (int m = 0; m < window->ModuleCount(); ++m) {
    const wxWindow* label = window->ModuleVersionLabel(m);
    // The label's x within its line plus the line's x gives its place in the list; adding the best
    // width checks the whole label fits.
    EXPECT_LE(label->GetParent()->GetPosition().x + label->GetPosition().x + label->GetBestSize().x,
              list->GetClientSize().x)
        << m;
  }
}

// SetCardStatus(module, port, code) colours one tile: 4 red, 1 green, and 7 leaves the default
// colour. Calls outside the added modules and their ports change nothing.
TEST_F(PortGridTest, SetCardStatusOnlyWithinTheAddedModules) {
  window->SetCardStatus(1, 2, 4);
  window->SetCardStatus(1, 3, 1);
  window->SetCardStatus(1, 4, 7);
  EXPECT_EQ(Tiles(1), "--RGd-");
  EXPECT_EQ(window->TileDisplayCode(1, 4), 7);
  // The master has only port 0, so port 3 is out of range; module 5, port 6 and module -1 are
  // outside the grid too.
  window->SetCardStatus(0, 3, 4);  // the master has one port
  window->SetCardStatus(5, 0, 4);  // not added
  window->SetCardStatus(1, 6, 4);
  window->SetCardStatus(-1, 0, 4);
  EXPECT_EQ(Tiles(1), "--RGd-");
  // The master's code is still 0, so the out-of-range call did not reach it.
  EXPECT_EQ(window->MasterDisplayCode(), 0);
  window->SetCardStatus(0, 0, 5);
  // Module 0, port 0 is the master's single tile, which has its own control outside the slave
  // columns.
  EXPECT_EQ(Get(&Controls::masterCardTile)->GetBackgroundColour(), kRed);
  EXPECT_EQ(window->MasterDisplayCode(), 5);
}

TEST_F(PortGridTest, BlinkingTilesOverTicks) {
  // All ports are set to code 0 first, so port 5 is known to stay plain grey.
  for (int p = 0; p < 6; ++p) window->SetCardStatus(1, p, 0);
  window->SetCardStatus(1, 0, 2);
  window->SetCardStatus(1, 1, 5);
  window->SetCardStatus(1, 2, 3);
  window->SetCardStatus(1, 3, 6);
  window->SetCardStatus(1, 4, 7);
  window->SetCardStatus(0, 0, 5);
  std::vector<std::string> trace;
  for (int tick = 0; tick < 8; ++tick) {
    // Each call is one blink step; the column is read after every step.
    window->BlinkTiles();
    trace.push_back(Tiles(1));
  }
  // Codes 2 and 5 alternate every tick, 3 and 6 change every fourth, 7 is
  // red on one tick in eight; the code-0 tile stays grey.
  const std::vector<std::string> expected = {"GRGRG-", "--GRG-", "GRGRG-", "--GRG-",
                                             "GRGRG-", "--GRG-", "GRGRG-", "----R-"};
  EXPECT_EQ(trace, expected);
  // Code 5 blinks on a slave tile but stays solid red on the master.
  EXPECT_EQ(Get(&Controls::masterCardTile)->GetBackgroundColour(), kRed) << "the master tile never blinks";
}

// blinkClock replaces the real clock, and the blink phase is worked out from its time rather than
// counted per call. At 138 ms apart, the tenth call skips phase 10 and lands on 11, so the trace
// ends with two greens in a row.
TEST_F(PortGridTest, BlinkingFollowsTheClockNotTheTicks) {
  window->SetCardStatus(1, 0, 2);
  std::chrono::milliseconds now{0};
  window->blinkClock = [&now] { return now; };
  std::string trace;
  // Ticks every 138 ms: the tenth one lands on blink tick 11, not 10.
  for (int tick = 1; tick <= 10; ++tick) {
    now = std::chrono::milliseconds(138 * tick);
    window->BlinkTiles();
    trace += Tiles(1)[0];
  }
  EXPECT_EQ(trace, "G-G-G-G-GG");
  EXPECT_EQ(window->Blink().phase, 11);
}

// A captured tile must be a square of TileSide pixels, with #606060 at the middle of each edge and
// its fill colour at the centre.
TEST_F(PortGridTest, EveryTileWearsTheIndicatorsFrame) {
  // Code 1 on the master gives a green fill, and the other two tiles cover the grey and the red
  // cases.
  window->SetCardStatus(0, 0, 1);
  window->ShowPortStatus();
  Get(&Controls::mainNotebook)->SetSelection(0);
  // The port page is selected and yielded so the tiles have been painted before their pixels are
  // captured.
  wxTheApp->Yield(true);
  const auto html = [](const wxColour& c) { return c.GetAsString(wxC2S_HTML_SYNTAX); };
  const struct {
    const char* name;
    wxWindow* tile;
    wxColour fill;
  } tiles[] = {{"master", Get(&Controls::masterCardTile), kGreen},
               {"slave, empty port", window->CardTile(1, 0), kGrey},
               {"slave, module in error", window->CardTile(2, 5), kRed}};
  for (const auto& t : tiles) {
    SCOPED_TRACE(t.name);
    const WidgetPixels pixels(t.tile);
    ASSERT_TRUE(pixels.Drawn());
    // Square, at the side the page's room gives the tiles.
    const int side = window->TileSide();
    ASSERT_EQ(pixels.width, side);
    ASSERT_EQ(pixels.height, side);
    const int mid = side / 2;
    // The middle of each of the four edges, where the frame lies whatever the corners look like.
    for (auto [x, y] : {std::pair{0, mid}, {side - 1, mid}, {mid, 0}, {mid, side - 1}}) {
      EXPECT_EQ(html(pixels.At(x, y)), "#606060") << x << "," << y;
    }
    EXPECT_EQ(html(pixels.At(mid, mid)), html(t.fill));
  }
}

// The master's tile is named as module 0, port 0, in the same way as the slave tiles.
TEST_F(PortGridTest, TilesAreNamedByModuleAndPort) {
  EXPECT_EQ(nerivo::layout::AccessibleName(window->CardTile(2, 5)), "Module 2 port 5");
  EXPECT_EQ(nerivo::layout::AccessibleName(window->CardTile(1, 0)), "Module 1 port 0");
  EXPECT_EQ(nerivo::layout::AccessibleName(Get(&Controls::masterCardTile)), "Module 0 port 0");
}

// Without the fixture: with no modules added, BlinkTiles does not advance the blink counter.
TEST(PortGridEmpty, BlinkingWaitsForModules) {
  auto* window = BuildQuietly([] { return new mainWindow(nullptr); });
  window->BlinkTiles();
  window->BlinkTiles();
  EXPECT_EQ(window->Blink().counter, 0);
  window->Destroy();
  wxTheApp->ProcessIdle();
}

// The fixture's five modules plus sixteen more make 21 without a box; the next AddModule raises
// one box and leaves the count at 21.
TEST_F(PortGridTest, TwentySecondModuleIsRefused) {
  for (int m = 5; m < 21; ++m) window->AddModule(true, 1, 0, 0, 0);
  EXPECT_TRUE(boxes.empty());
  window->AddModule(true, 1, 0, 0, 0);
  EXPECT_EQ(window->ModuleCount(), 21);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], std::make_pair(wxString("21 Modules already exist!"), wxString("Message")));
}

// UpdateModule(present, index, major, minor, master flag, error) returns -1 for an index outside
// the added modules and 1 when it has rewritten that module's label and column.
TEST_F(PortGridTest, UpdateModuleRepaintsTheColumn) {
  EXPECT_EQ(window->UpdateModule(true, 5, 1, 0, 0, 0), -1);
  EXPECT_EQ(window->UpdateModule(true, -1, 1, 0, 0, 0), -1);
  // Module 3 was a repeater with hidden tiles; made present as a master version 3.1, it shows
  // "3.1.m" and its tiles appear.
  EXPECT_EQ(window->UpdateModule(true, 3, 3, 1, 1, 0), 1);
  EXPECT_EQ(window->ModuleVersionLabel(3)->GetLabel(), "3.1.m");
  EXPECT_TRUE(window->CardTile(3, 0)->IsShown());
  // A module that is not present but carries error 9 reads "ERROR", and its column turns red but
  // is hidden.
  EXPECT_EQ(window->UpdateModule(false, 1, 0, 0, 0, 9), 1);
  EXPECT_EQ(window->ModuleVersionLabel(1)->GetLabel(), "ERROR");
  EXPECT_EQ(Tiles(1), "RRRRRR");
  EXPECT_FALSE(window->CardTile(1, 0)->IsShown());
}

// A tile click queues {3, module, port}, with the master as module 0, port 0, and writes a
// "Clicked Card" line to the debug log.
TEST_F(PortGridTest, TileClicksQueueTheirCard) {
  ClickTile(window->CardTile(1, 5));
  ClickTile(window->CardTile(2, 0));
  ClickTile(Get(&Controls::masterCardTile));
  ASSERT_EQ(window->clickQueue.size(), 3u);
  EXPECT_EQ(window->clickQueue[0], (nerivo::ClickInfo{3, 1, 5}));
  EXPECT_EQ(window->clickQueue[1], (nerivo::ClickInfo{3, 2, 0}));
  EXPECT_EQ(window->clickQueue[2], (nerivo::ClickInfo{3, 0, 0}));
  EXPECT_NE(window->DebugLogView()->GetValue().Find("Clicked Card 1, 5\r\n"), wxNOT_FOUND);
}

// Every tile is a Tab stop. Return, Space and keypad Enter queue the same record as a click; any
// other key queues nothing and is skipped, so Tab still moves on.
TEST_F(PortGridTest, TilesTakeTheFocusAndOpenTheirCardWithEnterOrSpace) {
  const struct {
    wxWindow* tile;
    int key;
    // A default ClickInfo counts as empty, which marks the cases where nothing may be queued.
    nerivo::ClickInfo queued;  // empty: nothing
  } cases[] = {
      {window->CardTile(1, 5), WXK_RETURN, {3, 1, 5}},
      {window->CardTile(2, 0), WXK_SPACE, {3, 2, 0}},
      {window->CardTile(2, 3), WXK_NUMPAD_ENTER, {3, 2, 3}},
      {Get(&Controls::masterCardTile), WXK_SPACE, {3, 0, 0}},
      {window->CardTile(1, 1), 'x', {}},
      {window->CardTile(1, 1), WXK_TAB, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_TRUE(c.tile->AcceptsFocusFromKeyboard()) << "Tab stops on every tile";
    // Cleared on each pass, so only this key's record is checked.
    window->clickQueue.clear();
    wxKeyEvent key(wxEVT_KEY_DOWN);
    key.m_keyCode = c.key;
    key.SetId(c.tile->GetId());
    key.SetEventObject(c.tile);
    c.tile->GetEventHandler()->ProcessEvent(key);
    if (c.queued.empty()) {
      EXPECT_TRUE(window->clickQueue.empty());
      EXPECT_TRUE(key.GetSkipped()) << "other keys go on (Tab moves on)";
    } else {
      ASSERT_EQ(window->clickQueue.size(), 1u);
      EXPECT_EQ(window->clickQueue.front(), c.queued);
    }
  }
  // The lights are no tiles: Tab passes them by.
  EXPECT_FALSE(Get(&Controls::readyLed)->AcceptsFocusFromKeyboard());
}

// ClearModules empties the grid and its module lines, resets the temperature and the port page
// flag, but keeps the model, serial, duplication count and firmware the box last reported.
TEST_F(PortGridTest, ClearModulesEmptiesGridAndLines) {
  const uint8_t serial[6] = {1, 2, 3, 4, 5, 6};
  window->SetModel("SD-DUP 1x20");
  window->SetSerialNumber(serial);
  window->SetDuplicationCount(1287);
  window->SetMotherboardFirmware("MB 3.2.7");
  // A negative temperature shows with its sign, which the reset to "--" below is compared against.
  window->SetTemperature(-5);
  EXPECT_EQ(Get(&Controls::currentTempValue)->GetLabel(), wxString::FromUTF8("-5 \u00b0C"));
  window->ShowPortStatus();
  EXPECT_EQ(window->portPageShown, 1);
  // The first tile and module line are kept, to check later that re-added modules reuse the same
  // windows.
  wxWindow* const tile = window->CardTile(1, 0);
  wxWindow* const line = window->ModuleVersionLabel(1)->GetParent();
  // The tile is set red before clearing, so the reuse check below can see it comes back grey.
  window->SetCardStatus(1, 0, 4);
  window->ClearModules();
  EXPECT_EQ(window->ModuleCount(), 0);
  EXPECT_EQ(window->CardTile(1, 0), nullptr);
  EXPECT_FALSE(tile->IsShown());
  // The cleared lines stay as children of the list, only hidden.
  for (wxWindow* child : Get(&Controls::moduleFirmwareWindow)->GetChildren()) EXPECT_FALSE(child->IsShown());
  EXPECT_EQ(Get(&Controls::currentTempValue)->GetLabel(), wxString::FromUTF8("-- \u00b0C"));
  // The box's own values keep what it last said; only the temperature is gone.
  const std::pair<wxTextCtrl*, const char*> kept[] = {{Get(&Controls::modelText), "SD-DUP 1x20"},
                                                      {Get(&Controls::serialNumberText), "010203040506"},
                                                      {Get(&Controls::duplicationCountText), "1287"},
                                                      {Get(&Controls::motherboardFirmwareText), "MB 3.2.7"}};
  for (const auto& [field, value] : kept) EXPECT_EQ(field->GetValue(), value);
  EXPECT_EQ(window->portPageShown, 0);
  // Added again, a module takes back its controls, in the state a new one has.
  window->AddModule(true, 1, 1, 0, 0);
  window->AddModule(true, 1, 1, 0, 0);
  EXPECT_EQ(window->ModuleCount(), 2);
  EXPECT_EQ(window->ModuleVersionLabel(1)->GetLabel(), "1.1.s");
  EXPECT_EQ(window->CardTile(1, 0), tile);
  EXPECT_TRUE(tile->IsShown());
  EXPECT_EQ(window->ModuleVersionLabel(1)->GetParent(), line);
  EXPECT_TRUE(line->IsShown());
  EXPECT_EQ(Tiles(1), "------");
  // A reused tile starts with code 0, like a newly made one, and does not keep the 4 it had
  // before.
  EXPECT_EQ(window->TileDisplayCode(1, 0), 0);
  EXPECT_FALSE(window->ModuleVersionLabel(2)) << "module 2 is not back";
}

// CardInfo puts row i of its list into value text i. The ten-row list here also covers a row past
// the nine values checked, and with only two rows, the texts after them keep the sample the layout
// gave them.
TEST(CardInfoDialog, RowsGoIntoTheValueTexts) {
  auto* full = BuildQuietly([] {
    return new CardInfo(nullptr, {"(1, 5)", "NONE", "--", "--", "--", "--", "--", "--", "--", "extra"});
  });
  EXPECT_EQ(full->GetTitle(), "Card Info");
  EXPECT_EQ(full->Value(0)->GetLabel(), "(1, 5)");
  EXPECT_EQ(full->Value(8)->GetLabel(), "--");
  auto* two = BuildQuietly([] { return new CardInfo(nullptr, {"(2, 3)", "COPY"}); });
  const wxString sample = two->Value(2)->GetLabel();
  EXPECT_EQ(two->Value(1)->GetLabel(), "COPY");
  EXPECT_NE(sample, "--");
  EXPECT_FALSE(sample.empty()) << "missing rows keep the layout's sample";
  // A weak reference turns null once the dialog is deleted, which happens during ProcessIdle after
  // Close.
  wxWeakRef<CardInfo> closed(two);
  two->Close();
  wxTheApp->ProcessIdle();
  EXPECT_FALSE(closed) << "a closed dialog is released";
  full->Destroy();
  wxTheApp->ProcessIdle();
}

// Close must delete the window, not only hide it; the weak reference shows which.
TEST(MainWindowClose, CloseDestroysTheWindow) {
  wxWeakRef<mainWindow> window(BuildQuietly([] { return new mainWindow(nullptr); }));
  window->Close();
  wxTheApp->ProcessIdle();
  EXPECT_FALSE(window);
}

}  // namespace

namespace {

// PressShortcut returns whether the key was taken and presses the matching button only while that
// button can be used, queueing that button's click code. Alt plus a digit selects the page in tab
// order.
TEST_F(MainWindowTest, ShortcutsPressTheMainActionsWhileTheyCanBeUsed) {
  // Connected with stage 3 and a Start button, so the connect, start and settings buttons can all
  // be used.
  window->ShowConnected(true);
  window->UpdateProcessStatus(nerivo::kUnknownTime, nerivo::kUnknownTime, nerivo::SizeProgress{0, 0}, -1, 0, 3, false,
                              nerivo::kButtonStart, 0);
  wxTheApp->Yield(true);
  const struct {
    const char* what;
    int flags;
    int key;
    int click;  // the click code queued; -1 none
  } cases[] = {
      {"F5: Start", wxACCEL_NORMAL, WXK_F5, nerivo::CLICK_START_STOP},
      {"Ctrl+D: Disconnect", wxACCEL_CTRL, 'D', nerivo::CLICK_CONNECT},
      {"Ctrl+S: Save Settings", wxACCEL_CTRL, 'S', nerivo::CLICK_SAVE_SETTINGS},
      {"Ctrl+R: Read Settings", wxACCEL_CTRL, 'R', nerivo::CLICK_READ_SETTINGS},
      {"S alone is typing", wxACCEL_NORMAL, 'S', -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window->clickQueue.clear();
    const bool taken = window->PressShortcut(c.flags, c.key);
    EXPECT_EQ(taken, c.click >= 0);
    if (c.click >= 0) {
      ASSERT_EQ(window->clickQueue.size(), 1u);
      EXPECT_EQ(window->clickQueue.front()[0], c.click);
    } else {
      EXPECT_TRUE(window->clickQueue.empty());
    }
  }
  // A button that cannot be used now is not pressed by its key either.
  window->UpdateProcessStatus(nerivo::kUnknownTime, nerivo::kUnknownTime, nerivo::SizeProgress{0, 0}, -1, 0, 0, false,
                              nerivo::kButtonStartDisabled, 0);
  window->clickQueue.clear();
  window->PressShortcut(wxACCEL_NORMAL, WXK_F5);
  EXPECT_TRUE(window->clickQueue.empty());

  // During a run F5 is a Stop that the program asks about first; the Stop
  // button itself stops at once.
  window->UpdateProcessStatus(nerivo::kUnknownTime, nerivo::kUnknownTime, nerivo::SizeProgress{0, 0}, -1, 0, 4, false,
                              nerivo::kButtonStop, 0);
  window->clickQueue.clear();
  EXPECT_TRUE(window->PressShortcut(wxACCEL_NORMAL, WXK_F5));
  Click(Get(&Controls::startButton));
  ASSERT_EQ(window->clickQueue.size(), 2u);
  // A Stop pressed with the key carries kStopByKey in its third field; the button's own Stop has
  // only two fields, so IsStopByKey tells them apart.
  EXPECT_EQ(window->clickQueue[0], (nerivo::ClickInfo{nerivo::CLICK_START_STOP, 0, nerivo::kStopByKey}));
  EXPECT_TRUE(nerivo::IsStopByKey(window->clickQueue[0]));
  EXPECT_EQ(window->clickQueue[1], (nerivo::ClickInfo{nerivo::CLICK_START_STOP, 0}));
  EXPECT_FALSE(nerivo::IsStopByKey(window->clickQueue[1]));

  // Alt+1 ... Alt+7: the pages in tab order, the History page last.
  wxNotebook* notebook = Get(&Controls::mainNotebook);
  ASSERT_EQ(notebook->GetPageCount(), 7u);
  EXPECT_EQ(notebook->GetPageText(6), "History");
  // Alt+1 selects page 0, and so on up to Alt+7 for page 6.
  for (int page = 0; page < static_cast<int>(notebook->GetPageCount()); ++page) {
    EXPECT_TRUE(window->PressShortcut(wxACCEL_ALT, '1' + page)) << page;
    EXPECT_EQ(notebook->GetSelection(), page);
  }
  // There is no eighth page, so Alt+8 is not taken.
  EXPECT_FALSE(window->PressShortcut(wxACCEL_ALT, '8'));
}

// On a window too short for the settings page, a control that takes the focus is scrolled into
// view, both downward to the save button and back up to the data source choice.
TEST_F(MainWindowTest, TheSettingsPageScrollsToTheControlThatTakesTheFocus) {
  window->ShowConnected(true);
  window->SetSize(1000, 560);  // a small screen: the page scrolls
  wxNotebook* notebook = Get(&Controls::mainNotebook);
  for (size_t i = 0; i < notebook->GetPageCount(); ++i) {
    // The settings page is found by pointer, because its tab index depends on which pages the
    // connection look shows.
    if (notebook->GetPage(i) == Get(&Controls::settingsPage)) notebook->SetSelection(i);
  }
  wxScrolledWindow* page = Get(&Controls::settingsPage);
  // A control is shown when its whole height lies inside the page's client area, in the page's own
  // coordinates.
  auto shown = [&](wxWindow* control) {
    const wxPoint at = page->ScreenToClient(control->GetScreenPosition());
    return at.y >= 0 && at.y + control->GetSize().y <= page->GetClientSize().y;
  };
  // The X server sizes and places the window in its own time, which a busy
  // machine stretches: the loop runs until it has (two seconds at most).
  const auto settle = [](auto done) {
    for (int i = 0; i < 200 && !done(); ++i) {
      wxTheApp->Yield(true);
      wxMilliSleep(10);
    }
  };
  // Waits until the page has a size and a virtual height larger than it, so it really scrolls.
  settle([&] { return page->GetClientSize().y > 0 && page->GetVirtualSize().y > page->GetClientSize().y; });
  wxWindow* const bottom = Get(&Controls::saveSettingsButton);
  wxWindow* const top = Get(&Controls::dataSourceChoice);
  // If the save button were already visible, the focus step could pass without any scrolling.
  ASSERT_FALSE(shown(bottom)) << "the window is tall enough to show the whole page";
  // The focus as Tab moves it: the control tells its parents.
  for (wxWindow* control : {bottom, top, bottom}) {
    // A child-focus event sent to the control's parent reaches the page, as a real focus change
    // would.
    wxChildFocusEvent focus(control);
    control->GetParent()->GetEventHandler()->ProcessEvent(focus);
    settle([&] { return shown(control); });
    EXPECT_TRUE(shown(control)) << control->GetName();
  }
}

// The CardInfo dialog closes on Escape through its char hook, and any other key leaves it open.
TEST_F(MainWindowTest, EscapeClosesCardInfo) {
  wxWeakRef<CardInfo> dialog = new CardInfo(window, {"Port 1", "COMPLETE"});
  dialog->Show();
  wxTheApp->Yield(true);
  wxKeyEvent other(wxEVT_CHAR_HOOK);
  other.m_keyCode = 'x';
  dialog->GetEventHandler()->ProcessEvent(other);
  wxTheApp->ProcessIdle();
  ASSERT_TRUE(dialog) << "another key leaves it open";
  wxKeyEvent escape(wxEVT_CHAR_HOOK);
  escape.m_keyCode = WXK_ESCAPE;
  dialog->GetEventHandler()->ProcessEvent(escape);
  wxTheApp->ProcessIdle();
  EXPECT_FALSE(dialog);
}

}  // namespace

namespace {

// The static box labelled `label` among the children of `parent`.
wxWindow* FrameLabelled(wxWindow* parent, const wxString& label) {
  for (wxWindow* child : parent->GetChildren()) {
    if (child->IsKindOf(wxCLASSINFO(wxStaticBox)) && child->GetLabel() == label) return child;
  }
  return nullptr;
}

// With the image's lines under the picker the settings page is taller; on
// the small screens every field still lies inside its own frame.
TEST_F(MainWindowTest, ImageLinesLeaveEveryFieldInsideItsFrame) {
  window->ShowConnected(true);
  wxNotebook* notebook = Get(&Controls::mainNotebook);
  for (size_t i = 0; i < notebook->GetPageCount(); ++i) {
    if (notebook->GetPage(i) == Get(&Controls::settingsPage)) notebook->SetSelection(i);
  }
  wxWindow* panel = Get(&Controls::settingsPanel);
  wxWindow* custom = FrameLabelled(panel, "Custom Size Duplication:");
  wxWindow* media = FrameLabelled(panel, "Media Test:");
  ASSERT_NE(custom, nullptr);
  ASSERT_NE(media, nullptr);
  const auto settle = [] {
    for (int i = 0; i < 8; ++i) {
      wxTheApp->Yield(true);
      wxMilliSleep(20);
    }
  };
  for (const wxSize& screen : {wxSize(1366, 768), wxSize(1024, 600)}) {
    SCOPED_TRACE(screen.x);
    // The window is 60 pixels shorter than the screen.
    window->SetSize(wxSize(screen.x, screen.y - 60));
    settle();
    // Picked in a window that keeps its size: the lines come, nothing else
    // lays the page out again.
    window->SetImageInfo(wxString::Format("card-%d.img: checking", screen.x));
    settle();
    window->SetImageInfo(wxString::Format("card-%d.img: 1 GB, can be used", screen.x), std::string(64, 'a'));
    settle();
    const wxRect offset = Get(&Controls::customOffsetText)->GetRect();
    EXPECT_TRUE(custom->GetRect().Contains(offset))
        << "offset field at y " << offset.y << "-" << offset.GetBottom() << ", its frame " << custom->GetRect().y << "-"
        << custom->GetRect().GetBottom();
    // Intersects and not Contains: even a partial overlap with the Media Test frame fails.
    EXPECT_FALSE(media->GetRect().Intersects(offset));
  }
}

}  // namespace

namespace {

// The tiles grow with the page's room on a large screen, go back to their
// 14 pixels where the room is small, and the master's tile stays level with
// the slaves' port 0 row whatever their size.
TEST_F(PortGridTest, TilesGrowWithTheRoomAndKeepTheirRowsLevel) {
  window->ShowConnected(true);
  window->ShowPortStatus();
  Get(&Controls::mainNotebook)->SetSelection(0);
  const struct {
    wxSize window;
    int least;  // the tiles' side at least
    int most;   // and at most
  } cases[] = {
      {{1366, 708}, 40, 48},
      {{1000, 540}, 14, 30},
      {{1000, 420}, 14, 14},  // no room to spare: the page scrolls
      {{1366, 708}, 40, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window.x);
    window->SetSize(c.window);
    for (int i = 0; i < 10; ++i) {
      wxTheApp->Yield(true);
      wxMilliSleep(30);
    }
    const int side = window->TileSide();
    // Prints the asked and actual window sizes, tile side and page size, so a failing range can be
    // read from the output.
    std::printf("window %dx%d (is %dx%d): tiles of %d pixels, page %dx%d\n", c.window.x, c.window.y,
                window->GetSize().x, window->GetSize().y, side, Get(&Controls::portStatusPanel)->GetClientSize().x,
                Get(&Controls::portStatusPanel)->GetClientSize().y);
    EXPECT_GE(side, c.least);
    EXPECT_LE(side, c.most);
    for (wxWindow* tile : {window->CardTile(0, 0), window->CardTile(1, 0), window->CardTile(2, 5)}) {
      EXPECT_EQ(tile->GetSize(), wxSize(side, side));
    }
    EXPECT_EQ(window->CardTile(0, 0)->GetScreenPosition().y, window->CardTile(1, 0)->GetScreenPosition().y);
    // At the 14-pixel minimum the page may scroll, so the tiles are not required to fit within it.
    if (side == 14) continue;
    // Grown, the grid fits the page: every tile lies inside its visible part.
    wxWindow* page = Get(&Controls::portStatusPanel);
    const wxRect shown(page->GetScreenPosition(), page->GetClientSize());
    // Tile (2, 0) stands for the far end of the grid; it must lie inside the page's visible
    // rectangle on screen.
    const wxRect last = window->CardTile(2, 0)->GetScreenRect();
    EXPECT_TRUE(shown.Contains(last)) << "the grid spills out of the page: tile at " << last.x << "," << last.y << " "
                                      << last.width << "x" << last.height << ", page " << shown.x << "," << shown.y
                                      << " " << shown.width << "x" << shown.height;
  }
}

}  // namespace
