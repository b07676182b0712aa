// The main window's layout: page order, the settings form as it opens, the
// information page's arrangement, and the event bindings of every handler slot.
#include "ui/layout/LayoutStyle.h"
#include "ui/layout/mainWindowStatic.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include "tests/ui/WidgetPixels.h"

#include <wx/app.h>
#include <wx/tooltip.h>
#include <wx/utils.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Indexes the calls and skipped arrays, one entry per overridden handler. kSlotCount must stay
// last: it sizes both arrays, and the binding test fails unless BindingCases returns exactly that
// many cases.
enum Slot {
  kOnClose,
  kOnSize,
  kOnConnectClick,
  kOnNotebookPageChanged,
  kOnCardTileEnter,
  kOnCardTileClick,
  kOnCardTileFocus,
  kOnOperationModeChoice,
  kOnDataSourceChoice,
  kOnPatternText,
  kOnSlaveSizeChoice,
  kOnMasterSizeChoice,
  kOnCustomSizeCheck,
  kOnCustomSizeText,
  kOnCustomUnitsChoice,
  kOnCustomOffsetText,
  kOnMediaTestCheck,
  kOnMediaTestSizeText,
  kOnRecoveryCheck,
  kOnRecoveryAttemptsSpin,
  kOnAllowedRecoveriesSpin,
  kOnMicroSdModeCheck,
  kOnSaveSettingsClick,
  kOnReadSettingsClick,
  kOnDeviceLogPanelFocus,
  kOnDeviceLogKeyDown,
  kOnDeviceLogClearClick,
  kOnDeviceLogSaveClick,
  kOnUpgradeMotherboardClick,
  kOnUpgradeMasterClick,
  kOnUpgradeSlavesClick,
  kOnCopyInfoClick,
  kOnDebugPanelFocus,
  kOnDebugLogKeyDown,
  kOnDebugLogClearClick,
  kOnDebugLogSaveClick,
  kOnStartClick,
  kSlotCount
};

// Both test windows build their frame with these flags. wxRESIZE_BORDER matters to the tests that
// resize the window and check its minimum size.
constexpr long kMainWindowStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxMAXIMIZE_BOX |
                                  wxMINIMIZE_BOX | wxFULL_REPAINT_ON_RESIZE;

// The layout with every handler counted. Each override runs the layout's own
// body first and notes whether it let the event go on.
class CountingWindow : public mainWindowStatic {
 public:
  // Starts at 1000 by 900 with no parent, which makes it a top-level frame. The resizing tests
  // start from this size.
  CountingWindow()
      : mainWindowStatic(nullptr, wxID_ANY, "Nerivo Manager v1.xx", wxDefaultPosition, wxSize(1000, 900),
                         kMainWindowStyle) {}

  // Incremented once per call of the matching handler. SetUp clears it after the window has
  // settled, so events raised while the window first shows are not counted.
  std::array<int, kSlotCount> calls{};
  // Holds GetSkipped() from the latest call of each slot. A slot that never ran stays false, so
  // the binding test's skip check also fails when the handler was not reached at all.
  std::array<bool, kSlotCount> skipped{};

  // Call this before sending an event so counts from earlier cases or toolkit activity do not leak
  // into the next check.
  void ResetCounts() {
    calls.fill(0);
    skipped.fill(false);
  }

  using mainWindowStatic::aboutLink;
  using mainWindowStatic::allowedRecoveriesLabel;
  using mainWindowStatic::allowedRecoveriesSpin;
  using mainWindowStatic::connectButton;
  using mainWindowStatic::connectedLed;
  using mainWindowStatic::copyInfoButton;
  using mainWindowStatic::currentTempLabel;
  using mainWindowStatic::customOffsetText;
  using mainWindowStatic::customSizeCheck;
  using mainWindowStatic::customSizeText;
  using mainWindowStatic::customUnitsChoice;
  using mainWindowStatic::dataSourceChoice;
  using mainWindowStatic::debugLogClearButton;
  using mainWindowStatic::debugLogSaveButton;
  using mainWindowStatic::debugLogText;
  using mainWindowStatic::debugPanel;
  using mainWindowStatic::deviceChoice;
  using mainWindowStatic::deviceLogClearButton;
  using mainWindowStatic::deviceLogPanel;
  using mainWindowStatic::deviceLogSaveButton;
  using mainWindowStatic::deviceLogText;
  using mainWindowStatic::doneLed;
  using mainWindowStatic::duplicatingLed;
  using mainWindowStatic::duplicationCountLabel;
  using mainWindowStatic::duplicationCountText;
  using mainWindowStatic::elapsedTimeText;
  using mainWindowStatic::errorLed;
  using mainWindowStatic::infoPage;
  using mainWindowStatic::infoPanel;
  using mainWindowStatic::mainNotebook;
  using mainWindowStatic::masterCardTile;
  using mainWindowStatic::masterSizeChoice;
  using mainWindowStatic::mediaTestCheck;
  using mainWindowStatic::mediaTestSizeText;
  using mainWindowStatic::microSdModeCheck;
  using mainWindowStatic::modelLabel;
  using mainWindowStatic::modelText;
  using mainWindowStatic::moduleFirmwareWindow;
  using mainWindowStatic::motherboardFirmwareText;
  using mainWindowStatic::operationModeChoice;
  using mainWindowStatic::patternLabel;
  using mainWindowStatic::patternText;
  using mainWindowStatic::processErrorLed;
  using mainWindowStatic::processErrorText;
  using mainWindowStatic::processSizeText;
  using mainWindowStatic::progressGauge;
  using mainWindowStatic::readSettingsButton;
  using mainWindowStatic::readyLed;
  using mainWindowStatic::recoveryAttemptsSpin;
  using mainWindowStatic::recoveryCheck;
  using mainWindowStatic::saveSettingsButton;
  using mainWindowStatic::serialNumberLabel;
  using mainWindowStatic::serialNumberText;
  using mainWindowStatic::settingsPage;
  using mainWindowStatic::settingsPanel;
  using mainWindowStatic::slaveSizeChoice;
  using mainWindowStatic::sourceFileLabel;
  using mainWindowStatic::sourceFilePicker;
  using mainWindowStatic::startButton;
  using mainWindowStatic::upgradeMasterButton;
  using mainWindowStatic::upgradeMotherboardButton;
  using mainWindowStatic::upgradeRangeFromSpin;
  using mainWindowStatic::upgradeRangeToSpin;
  using mainWindowStatic::upgradeSlavesButton;
  using mainWindowStatic::verifyingLed;

 protected:
// The layout's handler runs before the count, and GetSkipped is read after it. Reading it earlier
// would report the flag as it was before the layout decided whether to let the event go on. Each
// expansion overrides a base member, so the base handler must be virtual with exactly this event
// type, or the class will not compile.
#define NERIVO_COUNTED(slot, handler, EventClass) \
  void handler(EventClass& event) override {      \
    mainWindowStatic::handler(event);             \
    ++calls[slot];                                \
    skipped[slot] = event.GetSkipped();           \
  }
  // Each line's slot must match the slot its BindingCases entry names. A mismatch shows up as the
  // wrong counter moving.
  NERIVO_COUNTED(kOnClose, OnClose, wxCloseEvent)
  NERIVO_COUNTED(kOnSize, OnSize, wxSizeEvent)
  NERIVO_COUNTED(kOnConnectClick, OnConnectClick, wxCommandEvent)
  NERIVO_COUNTED(kOnNotebookPageChanged, OnNotebookPageChanged, wxNotebookEvent)
  NERIVO_COUNTED(kOnCardTileEnter, OnCardTileEnter, wxMouseEvent)
  NERIVO_COUNTED(kOnCardTileClick, OnCardTileClick, wxMouseEvent)
  NERIVO_COUNTED(kOnCardTileFocus, OnCardTileFocus, wxFocusEvent)
  NERIVO_COUNTED(kOnOperationModeChoice, OnOperationModeChoice, wxCommandEvent)
  NERIVO_COUNTED(kOnDataSourceChoice, OnDataSourceChoice, wxCommandEvent)
  NERIVO_COUNTED(kOnPatternText, OnPatternText, wxCommandEvent)
  NERIVO_COUNTED(kOnSlaveSizeChoice, OnSlaveSizeChoice, wxCommandEvent)
  NERIVO_COUNTED(kOnMasterSizeChoice, OnMasterSizeChoice, wxCommandEvent)
  NERIVO_COUNTED(kOnCustomSizeCheck, OnCustomSizeCheck, wxCommandEvent)
  NERIVO_COUNTED(kOnCustomSizeText, OnCustomSizeText, wxCommandEvent)
  NERIVO_COUNTED(kOnCustomUnitsChoice, OnCustomUnitsChoice, wxCommandEvent)
  NERIVO_COUNTED(kOnCustomOffsetText, OnCustomOffsetText, wxCommandEvent)
  NERIVO_COUNTED(kOnMediaTestCheck, OnMediaTestCheck, wxCommandEvent)
  NERIVO_COUNTED(kOnMediaTestSizeText, OnMediaTestSizeText, wxCommandEvent)
  NERIVO_COUNTED(kOnRecoveryCheck, OnRecoveryCheck, wxCommandEvent)
  NERIVO_COUNTED(kOnRecoveryAttemptsSpin, OnRecoveryAttemptsSpin, wxSpinEvent)
  NERIVO_COUNTED(kOnAllowedRecoveriesSpin, OnAllowedRecoveriesSpin, wxSpinEvent)
  NERIVO_COUNTED(kOnMicroSdModeCheck, OnMicroSdModeCheck, wxCommandEvent)
  NERIVO_COUNTED(kOnSaveSettingsClick, OnSaveSettingsClick, wxCommandEvent)
  NERIVO_COUNTED(kOnReadSettingsClick, OnReadSettingsClick, wxCommandEvent)
  NERIVO_COUNTED(kOnDeviceLogPanelFocus, OnDeviceLogPanelFocus, wxFocusEvent)
  NERIVO_COUNTED(kOnDeviceLogKeyDown, OnDeviceLogKeyDown, wxKeyEvent)
  NERIVO_COUNTED(kOnDeviceLogClearClick, OnDeviceLogClearClick, wxCommandEvent)
  NERIVO_COUNTED(kOnDeviceLogSaveClick, OnDeviceLogSaveClick, wxCommandEvent)
  NERIVO_COUNTED(kOnUpgradeMotherboardClick, OnUpgradeMotherboardClick, wxCommandEvent)
  NERIVO_COUNTED(kOnUpgradeMasterClick, OnUpgradeMasterClick, wxCommandEvent)
  NERIVO_COUNTED(kOnUpgradeSlavesClick, OnUpgradeSlavesClick, wxCommandEvent)
  NERIVO_COUNTED(kOnCopyInfoClick, OnCopyInfoClick, wxCommandEvent)
  NERIVO_COUNTED(kOnDebugPanelFocus, OnDebugPanelFocus, wxFocusEvent)
  NERIVO_COUNTED(kOnDebugLogKeyDown, OnDebugLogKeyDown, wxKeyEvent)
  NERIVO_COUNTED(kOnDebugLogClearClick, OnDebugLogClearClick, wxCommandEvent)
  NERIVO_COUNTED(kOnDebugLogSaveClick, OnDebugLogSaveClick, wxCommandEvent)
  NERIVO_COUNTED(kOnStartClick, OnStartClick, wxCommandEvent)
#undef NERIVO_COUNTED
};

// Yield(true) only yields when not already yielding, so a nested call from inside a handler does
// nothing instead of recursing. Pending events, such as layout, size and focus changes, are
// processed before the test reads any geometry.
void Settle() { wxTheApp->Yield(true); }

// Every test gets a fresh, shown window, so selections, sizes and counts set by one test never
// reach another.
class MainWindowLayout : public ::testing::Test {
 protected:
  // Show, then settle, then reset. Reversing the last two steps would leave the size and page
  // events of the first showing in the counters.
  void SetUp() override {
    window = new CountingWindow;
    window->Show();
    Settle();
    window->ResetCounts();
  }

  // Destroy on a top-level window defers the actual deletion. Settling gives the toolkit the
  // chance to carry it out before the next test builds its own window.
  void TearDown() override {
    window->Destroy();
    Settle();
  }

  // Never deleted here directly; TearDown hands it back to the toolkit with Destroy.
  CountingWindow* window = nullptr;
};

// ---------------------------------------------------------------------------
// Pages

TEST_F(MainWindowLayout, TabsComeInOrderWithDuplicationSettingsSelected) {
  // Expected tab texts in page order. Index 1 is the page the window must open on.
  const char* const labels[] = {"Port Status", "Duplication Settings", "Device Log", "Information", "About", "Debug"};
  // Asserted, not expected, so the loop below never asks for a page index that does not exist.
  ASSERT_EQ(window->mainNotebook->GetPageCount(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(window->mainNotebook->GetPageText(i), labels[i]) << "tab " << i;
  EXPECT_EQ(window->mainNotebook->GetSelection(), 1);
  // The information panel sits inside a scrolling page, so the notebook page is its parent rather
  // than the panel itself.
  EXPECT_EQ(window->mainNotebook->GetPage(3), window->infoPanel->GetParent()) << "held by its scrolling page";
  EXPECT_EQ(window->mainNotebook->GetPage(2), window->deviceLogPanel);
  EXPECT_EQ(window->mainNotebook->GetPage(5), window->debugPanel);
}

// ---------------------------------------------------------------------------
// The settings form as the window opens

struct ChoiceCase {
  const char* name;
  // A pointer to member, so the table can name controls before it is applied to the window with
  // ->*.
  wxChoice* CountingWindow::*choice;
  std::vector<const char*> items;
  // wxNOT_FOUND (-1) stands for "nothing selected", which is what an empty choice reports.
  int selection;
};

// For example, "custom units" must hold exactly four items and start on index 2. The device choice
// must hold none and report wxNOT_FOUND.
TEST_F(MainWindowLayout, SettingsChoicesHoldTheirItemsInOrderAndStartSelected) {
  const ChoiceCase cases[] = {
      {"operation mode",
       &CountingWindow::operationModeChoice,
       {"Duplicate Only", "Verify Only", "Duplicate & Verify"},
       2},
      {"data source", &CountingWindow::dataSourceChoice, {"Master Card", "Image File", "Hex Pattern"}, 0},
      {"slave size",
       &CountingWindow::slaveSizeChoice,
       {"No Restrictions", "All slave cards must have the same size"},
       0},
      {"master size",
       &CountingWindow::masterSizeChoice,
       {"No Restrictions", "Master must be equal or smaller than slaves", "Master capacity must be equal to slaves"},
       0},
      {"custom units",
       &CountingWindow::customUnitsChoice,
       {"blocks (512 bytes)", "kB (1024 bytes)", "MB (1000448 bytes)", "GB (1000000000 bytes)"},
       2},
      {"device", &CountingWindow::deviceChoice, {}, wxNOT_FOUND},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    wxChoice* choice = window->*c.choice;
    // Asserted so that GetString below only reads indices the control really has. A failure here
    // stops the whole test, not just this case.
    ASSERT_EQ(choice->GetCount(), c.items.size());
    for (size_t i = 0; i < c.items.size(); ++i) EXPECT_EQ(choice->GetString(i), c.items[i]);
    EXPECT_EQ(choice->GetSelection(), c.selection);
  }
}

// The text fields' starting values are compared as strings, so "0.100" and "0.1" count as
// different.
TEST_F(MainWindowLayout, SettingsFieldsChecksAndSpinsStartAtTheirDefaults) {
  EXPECT_EQ(window->patternText->GetValue(), "AA55");
  EXPECT_EQ(window->mediaTestSizeText->GetValue(), "0.100");
  EXPECT_EQ(window->customSizeText->GetValue(), "");
  EXPECT_EQ(window->customOffsetText->GetValue(), "");

  // All four checkboxes start unchecked. The label is printed so a failure names the box.
  for (wxCheckBox* check :
       {window->customSizeCheck, window->mediaTestCheck, window->recoveryCheck, window->microSdModeCheck})
    EXPECT_FALSE(check->GetValue()) << check->GetLabel();

  // wraps is compared against the wxSP_WRAP style bit, which lets the value run past one end of
  // the range to the other.
  struct SpinCase {
    const char* name;
    wxSpinCtrl* spin;
    int min, max, value;
    bool wraps;
  };
  // Only the two upgrade-range spins wrap. For example, "upgrade to" starts at its maximum of 20,
  // while "upgrade from" starts at its minimum of 1.
  const SpinCase spins[] = {
      {"attempts", window->recoveryAttemptsSpin, 0, 3, 2, false},
      {"allowed recoveries", window->allowedRecoveriesSpin, 0, 1024, 3, false},
      {"upgrade from", window->upgradeRangeFromSpin, 1, 20, 1, true},
      {"upgrade to", window->upgradeRangeToSpin, 1, 20, 20, true},
  };
  for (const SpinCase& s : spins) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.spin->GetMin(), s.min);
    EXPECT_EQ(s.spin->GetMax(), s.max);
    EXPECT_EQ(s.spin->GetValue(), s.value);
    EXPECT_EQ(s.spin->HasFlag(wxSP_WRAP), s.wraps);
  }
}

// IsThisEnabled reports a control's own state and ignores disabled ancestors. A disabled parent
// therefore cannot make an enabled control fail, and cannot make a disabled one pass.
TEST_F(MainWindowLayout, OnlyTheImageFileAndPatternControlsStartDisabled) {
  const wxWindow* const disabled[] = {window->sourceFileLabel, window->sourceFilePicker, window->patternLabel,
                                      window->patternText};
  for (const wxWindow* control : disabled)
    EXPECT_FALSE(control->IsThisEnabled()) << control->GetClassInfo()->GetClassName();

  const wxWindow* const enabled[] = {
      window->operationModeChoice,   window->dataSourceChoice,   window->customSizeText,
      window->customOffsetText,      window->customUnitsChoice,  window->mediaTestCheck,
      window->mediaTestSizeText,     window->recoveryCheck,      window->recoveryAttemptsSpin,
      window->allowedRecoveriesSpin, window->saveSettingsButton, window->readSettingsButton};
  for (const wxWindow* control : enabled)
    EXPECT_TRUE(control->IsThisEnabled()) << control->GetClassInfo()->GetClassName();
}

// Clear comes first because the field opens holding "AA55", which would already fill all four
// places.
TEST_F(MainWindowLayout, PatternTakesAtMostFourCharacters) {
  // As typed, one piece after the other: the fifth character is refused.
  window->patternText->Clear();
  // WriteText inserts at the caret, which follows the text. After "12" and "34" the field is full,
  // so the "5" is dropped and the value stays "1234".
  for (const char* typed : {"12", "34", "5"}) window->patternText->WriteText(typed);
  EXPECT_EQ(window->patternText->GetValue(), "1234");
}

// ---------------------------------------------------------------------------
// Top row, indicators and the process box

TEST_F(MainWindowLayout, IndicatorsAreSmallSquaresInTheirStartingColours) {
  // Only two starting colours appear; of the indicators checked, only "duplicating" starts green.
  const wxColour grey(230, 230, 230), green(113, 255, 91);
  struct LedCase {
    const char* name;
    wxStaticText* led;
    wxColour colour;
  };
  // The master card tile is checked with the lights because it is drawn the same way: a 14-pixel
  // square with no text.
  const LedCase leds[] = {
      {"connected", window->connectedLed, grey},
      {"error", window->errorLed, grey},
      {"master tile", window->masterCardTile, grey},
      {"ready", window->readyLed, grey},
      {"duplicating", window->duplicatingLed, green},
      {"verifying", window->verifyingLed, grey},
      {"done", window->doneLed, grey},
      {"process error", window->processErrorLed, grey},
  };
  for (const LedCase& c : leds) {
    SCOPED_TRACE(c.name);
    // The exact size is checked. A control that grew to fit a label or a larger font would fail
    // here.
    EXPECT_EQ(c.led->GetSize(), wxSize(14, 14));
    EXPECT_EQ(c.led->GetBackgroundColour(), c.colour);
    EXPECT_EQ(c.led->GetLabel(), "");
    // IsOk comes before the point size, since asking an invalid font for its size would give no
    // meaningful answer.
    EXPECT_TRUE(c.led->GetFont().IsOk());
    EXPECT_EQ(c.led->GetFont().GetPointSize(), 7);
  }
}

// Checks the font factory directly, apart from any control, so a missing face shows up as an
// invalid font here rather than only as a wrong indicator size.
TEST_F(MainWindowLayout, IndicatorFontIsUsableWhateverFacesAreInstalled) {
  const wxFont font = nerivo::layout::IndicatorFont();
  ASSERT_TRUE(font.IsOk());
  EXPECT_EQ(font.GetPointSize(), 7);
  EXPECT_EQ(font.GetWeight(), wxFONTWEIGHT_NORMAL);
  EXPECT_EQ(font.GetStyle(), wxFONTSTYLE_NORMAL);
}

// Tried at two widths: the choice must not stretch, while the button follows the right edge.
TEST_F(MainWindowLayout, DeviceChoiceKeepsItsWidthAndConnectStaysRightAsTheWindowGrows) {
  for (int width : {1000, 1400}) {
    SCOPED_TRACE(width);
    // The height is set above the frame's 900-pixel starting height, so nothing is squeezed
    // vertically while widths are compared.
    window->SetSize(wxSize(width, 960));
    // Layout applies the sizers at once; Settle then lets the toolkit carry out the resize before
    // any rectangles are read.
    window->Layout();
    Settle();
    EXPECT_EQ(window->deviceChoice->GetSize().x, 350);
    const wxRect button = window->connectButton->GetRect();
    // The button lies wholly to the right of the choice; overlapping or swapped controls fail.
    EXPECT_GT(button.GetLeft(), window->deviceChoice->GetRect().GetRight());
    // The button keeps to the right edge, within the box's margins.
    EXPECT_LT(window->GetClientSize().x - button.GetRight(), 40);
  }
}

// Checked twice: the declared minimum, and the actual width after asking for 300, which the
// minimum size must override.
TEST_F(MainWindowLayout, WindowIsNeverNarrowerThan640) {
  EXPECT_GE(window->GetMinSize().x, 640);
  window->SetSize(wxSize(300, 900));
  Settle();
  EXPECT_GE(window->GetSize().x, 640);
}

TEST_F(MainWindowLayout, FitsASmallScreenWithTheNotebookPageScrolling) {
  // Low enough for a 600-pixel screen with a title bar and a panel.
  EXPECT_LE(window->GetMinSize().y, 520);
  // Each height is a screen height. The window gets 40 pixels less, as room for the title bar, so
  // 600 becomes a 560-pixel window.
  for (int height : {768, 600}) {
    SCOPED_TRACE(height);
    window->SetSize(wxSize(1000, height - 40));
    window->Layout();
    Settle();
    // Page 1 is the settings page, the one whose contents must scroll.
    window->mainNotebook->SetSelection(1);
    // GTK places the page on its next frame.
    for (int i = 0; i < 4; ++i) {
      Settle();
      wxMilliSleep(20);
    }
    // Client height, so the rows are compared against what lies inside the frame's decorations.
    const int bottom = window->GetClientSize().y;
    // The rows above and below the notebook stay whole.
    EXPECT_LE(window->startButton->GetRect().GetBottom(), bottom);
    EXPECT_LE(window->progressGauge->GetRect().GetBottom(), bottom);
    EXPECT_GE(window->connectButton->GetRect().GetTop(), 0);
    // The settings page scrolls, also while the window has its panel
    // disabled, down to its last buttons.
    window->settingsPanel->Disable();
    wxScrolledWindow* page = window->settingsPage;
    EXPECT_TRUE(page->IsEnabled());
    // The page's virtual height must exceed its visible height; otherwise there would be nothing
    // to scroll and the next checks would prove nothing.
    EXPECT_GT(page->GetVirtualSize().y, page->GetClientSize().y);
    // The position is given in scroll units of at least one pixel, so the virtual height in pixels
    // asks for a position at or past the end.
    page->Scroll(0, page->GetVirtualSize().y);
    // Screen rectangles are used because the button and the page have different parents, so their
    // client coordinates are not comparable.
    const wxRect save = window->saveSettingsButton->GetScreenRect();
    const wxRect shown = page->GetScreenRect();
    EXPECT_TRUE(shown.Contains(save)) << save.GetBottom() << " " << shown.GetBottom();
    // Restores the panel and the scroll position so the next height starts from the same state.
    window->settingsPanel->Enable();
    page->Scroll(0, 0);
  }
}

TEST_F(MainWindowLayout, EveryInputIsNamedForAssistiveTechnology) {
  // What a screen reader (or a test driving the window through the
  // accessibility interface) reads: the label beside each input.
  const std::pair<wxWindow*, const char*> inputs[] = {
      {window->deviceChoice, "Device Selection"},
      {window->operationModeChoice, "Operation Mode"},
      {window->dataSourceChoice, "Duplication Data Source"},
      {window->sourceFilePicker->GetTextCtrl(), "Source File"},
      {window->sourceFilePicker->GetPickerCtrl(), "Browse for the source file"},
      {window->patternText, "Pattern (16-bit hex word)"},
      {window->slaveSizeChoice, "Slave Card Size Restrictions"},
      {window->masterSizeChoice, "Master Card Size Restriction"},
      {window->customSizeCheck, "Use Custom Size"},
      {window->customSizeText, "Size (Custom Size Duplication)"},
      {window->customUnitsChoice, "Units"},
      {window->customOffsetText, "Offset"},
      {window->mediaTestCheck, "Perform Pre-duplication Media Test"},
      {window->mediaTestSizeText, "Size (Media Test)"},
      {window->recoveryCheck, "Attempt Recovery from Verification Failures"},
      {window->recoveryAttemptsSpin, "Attempts"},
      {window->allowedRecoveriesSpin, "Allowed Recoveries"},
      {window->microSdModeCheck, "Micro SD Mode ( Ignore Write Protect Switch )"},
      {window->modelText, "Model"},
      {window->serialNumberText, "Serial Number"},
      {window->duplicationCountText, "Duplication Count"},
      {window->motherboardFirmwareText, "Motherboard Firmware Version"},
      {window->upgradeRangeFromSpin, "Range from"},
      {window->upgradeRangeToSpin, "Range to"},
      {window->deviceLogText, "Device Log"},
      {window->debugLogText, "Debug Log"},
      {window->progressGauge, "Progress"},
      {window->elapsedTimeText, "Elapsed Time"},
      {window->processSizeText, "Size"},
      {window->masterCardTile, "Module 0 port 0"},
      {window->connectedLed, "Connected light"},
      {window->processErrorLed, "Process error light"},
  };
  // AccessibleName is the layout's own lookup. Each input must report exactly its label's text,
  // spaces and punctuation included.
  for (const auto& [input, name] : inputs) EXPECT_EQ(nerivo::layout::AccessibleName(input), name);
}

TEST_F(MainWindowLayout, ProcessErrorTextNeverTakesMoreThan350Pixels) {
  wxToolTip* tip = window->processErrorText->GetToolTip();
  ASSERT_NE(tip, nullptr);
  // wxString(ch, n) repeats ch n times, so the tip is "Error " followed by 228 underscores.
  EXPECT_EQ(tip->GetTip(), "Error " + wxString('_', 228));

  // "Error: " plus 120 letters makes a 127-character label, long enough to test the width cap.
  window->processErrorText->SetLabel("Error: " + wxString('x', 120));
  // Layout runs after SetLabel so the sizer reapplies the text's width cap before the size is
  // read.
  window->Layout();
  EXPECT_LE(window->processErrorText->GetSize().x, 350);
  // The start button stays inside the window.
  EXPECT_LE(window->startButton->GetRect().GetRight(), window->GetClientSize().x);
}

// The control's height is checked first, then what is actually painted at full value.
TEST_F(MainWindowLayout, ProgressBarIsDrawnEighteenPixelsHigh) {
  EXPECT_EQ(window->progressGauge->GetSize().y, 18);
  window->progressGauge->SetValue(100);
  // GaugeRows comes from the pixel helper header. The fields read here are painted and filled.
  const BarRows full = GaugeRows(window->progressGauge);
  EXPECT_EQ(full.painted, 18);
  // At least 16 of the 18 rows must be filled, which leaves at most one frame row above and one
  // below the fill.
  EXPECT_GE(full.filled, 16) << "the fill inside the trough's frame";
}

// ---------------------------------------------------------------------------
// Information page

TEST_F(MainWindowLayout, InformationPageShowsTwoColumnsSideBySideCentred) {
  // Page 3 is the information page. Its contents get a real layout only once it is selected and
  // the toolkit has settled.
  window->mainNotebook->SetSelection(3);
  Settle();
  const wxRect model = window->modelLabel->GetRect();
  const wxRect firmware = window->motherboardFirmwareText->GetRect();

  // Left column wholly left of the right column, both starting near the top.
  EXPECT_LT(window->modelText->GetRect().GetRight(), window->moduleFirmwareWindow->GetRect().GetLeft());
  // The two columns' tops may differ by up to 20 pixels, for header or alignment differences.
  EXPECT_NEAR(model.GetTop(), firmware.GetTop(), 20);

  // The pair is centred on the page: the outermost items sit equally far
  // inside their boxes.
  const int left = window->modelLabel->GetRect().GetLeft();
  const int right = window->upgradeMotherboardButton->GetRect().GetRight();
  const int page = window->infoPanel->GetClientSize().x;
  EXPECT_NEAR(left + right, page, 12);

  // The module list takes the extra height.
  EXPECT_GT(window->moduleFirmwareWindow->GetSize().y, window->infoPanel->GetClientSize().y / 2);
}

TEST_F(MainWindowLayout, HardwareGridPairsLabelsWithTheirFieldsInRows) {
  struct Row {
    wxStaticText* label;
    wxTextCtrl* field;
  };
  const Row rows[] = {{window->modelLabel, window->modelText},
                      {window->serialNumberLabel, window->serialNumberText},
                      {window->duplicationCountLabel, window->duplicationCountText}};
  // Starting at -1 lets the first row pass at any top of 0 or more. Each later row must then sit
  // strictly lower than the one before.
  int previousTop = -1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label->GetLabel().utf8_string());
    EXPECT_LT(row.label->GetRect().GetRight(), row.field->GetRect().GetLeft());
    // Every row is compared with row 0, which also passes trivially for row 0 itself. Together
    // these checks make the rows into aligned label and field columns.
    EXPECT_EQ(row.label->GetRect().GetLeft(), rows[0].label->GetRect().GetLeft());
    EXPECT_EQ(row.field->GetRect().GetLeft(), rows[0].field->GetRect().GetLeft());
    EXPECT_GT(row.field->GetRect().GetTop(), previousTop);
    previousTop = row.field->GetRect().GetTop();
    // Selectable, not editable, borderless, white.
    EXPECT_FALSE(row.field->IsEditable());
    // Only the borderless, white look is checked here. The fields being selectable is not tested.
    EXPECT_EQ(row.field->GetBorder(), wxBORDER_NONE);
    EXPECT_EQ(row.field->GetBackgroundColour(), wxColour(255, 255, 255));
    EXPECT_EQ(row.label->GetBackgroundColour(), wxColour(255, 255, 255));
  }
  EXPECT_FALSE(window->motherboardFirmwareText->IsEditable());
}

TEST_F(MainWindowLayout, ReadOnlyFieldsTakeNoFocus) {
  // Asked for the focus, the toolkit does not give it: the keyboard passes
  // the fields by, and no focus frame is ever drawn around their text.
  using IsFocus = int (*)(void*);
  // RTLD_DEFAULT searches the libraries already loaded, so the GTK query function is found without
  // linking GTK directly. The assertion fails the test where no such symbol is loaded.
  const auto isFocus = reinterpret_cast<IsFocus>(dlsym(RTLD_DEFAULT, "gtk_widget_is_focus"));
  ASSERT_NE(isFocus, nullptr);
  window->mainNotebook->SetSelection(3);
  Settle();
  for (wxTextCtrl* field :
       {window->modelText, window->serialNumberText, window->duplicationCountText, window->motherboardFirmwareText}) {
    SCOPED_TRACE(field->GetValue().utf8_string());
    // Two separate views are checked: the keyboard navigation flag, and below, the native widget's
    // own focus state.
    EXPECT_FALSE(field->AcceptsFocusFromKeyboard());
    field->SetFocus();
    Settle();
    // GetHandle gives the native widget pointer that the GTK function expects.
    EXPECT_FALSE(isFocus(field->GetHandle()));
  }
  // An input beside them still takes it.
  window->upgradeRangeFromSpin->SetFocus();
  Settle();
  EXPECT_TRUE(isFocus(window->upgradeRangeFromSpin->GetHandle()));
}

// Only the device log has wxWANTS_CHARS, which lets its window receive keys such as Tab that would
// otherwise go to dialog navigation.
TEST_F(MainWindowLayout, LogViewsAreReadOnlyAndOnlyTheDeviceLogWantsChars) {
  EXPECT_FALSE(window->deviceLogText->IsEditable());
  EXPECT_FALSE(window->debugLogText->IsEditable());
  EXPECT_TRUE(window->deviceLogText->IsMultiLine());
  EXPECT_TRUE(window->debugLogText->IsMultiLine());
  EXPECT_TRUE(window->deviceLogText->HasFlag(wxWANTS_CHARS));
  EXPECT_FALSE(window->debugLogText->HasFlag(wxWANTS_CHARS));
  EXPECT_EQ(window->debugLogText->GetValue(), "");
}

// ---------------------------------------------------------------------------
// Bindings

void Send(wxWindow* source, wxEvent& event) {
  // The object and id are set as a real control would set them, so a handler that inspects them
  // sees the source control.
  event.SetEventObject(source);
  event.SetId(source->GetId());
  // ProcessEvent runs the handlers synchronously through the control's handler chain. The Settle
  // that follows drains anything they queued.
  source->GetEventHandler()->ProcessEvent(event);
  Settle();
}

// Builds a plain command event of the given type. It is used for buttons, choices, checkboxes,
// text and pickers alike.
void Click(wxWindow* source, wxEventType type) {
  wxCommandEvent event(type);
  Send(source, event);
}

struct BindingCase {
  const char* name;
  Slot slot;
  // Builds the event for this case and sends it from the right control.
  std::function<void(CountingWindow&)> send;
};

// Each factory returns a lambda holding a member pointer, so the table is built without a window
// and applied later to the fixture's window.
std::vector<BindingCase> BindingCases() {
  auto button = [](wxButton* CountingWindow::*member) {
    return [member](CountingWindow& w) { Click(w.*member, wxEVT_COMMAND_BUTTON_CLICKED); };
  };
  auto choice = [](wxChoice* CountingWindow::*member) {
    return [member](CountingWindow& w) { Click(w.*member, wxEVT_COMMAND_CHOICE_SELECTED); };
  };
  auto check = [](wxCheckBox* CountingWindow::*member) {
    return [member](CountingWindow& w) { Click(w.*member, wxEVT_COMMAND_CHECKBOX_CLICKED); };
  };
  auto text = [](wxTextCtrl* CountingWindow::*member) {
    return [member](CountingWindow& w) { Click(w.*member, wxEVT_COMMAND_TEXT_UPDATED); };
  };
  auto spin = [](wxSpinCtrl* CountingWindow::*member) {
    return [member](CountingWindow& w) {
      wxSpinEvent event(wxEVT_COMMAND_SPINCTRL_UPDATED);
      // The spin event carries a position so it looks like a real value change. The value 1 lies
      // inside every spin's range.
      event.SetPosition(1);
      Send(w.*member, event);
    };
  };
  auto keyDown = [](wxTextCtrl* CountingWindow::*member) {
    return [member](CountingWindow& w) {
      wxKeyEvent event(wxEVT_KEY_DOWN);
      // 'A' is an ordinary printable key, so a handler filtering special keys still sees a plain
      // keypress.
      event.m_keyCode = 'A';
      Send(w.*member, event);
    };
  };
  // auto, because the focus targets are different control types: the card tile and two panels.
  auto focus = [](auto member) {
    return [member](CountingWindow& w) {
      wxFocusEvent event(wxEVT_SET_FOCUS);
      Send(w.*member, event);
    };
  };
  // Both tile mouse cases go to the same tile and differ only in event type.
  auto tileMouse = [](wxEventType type) {
    return [type](CountingWindow& w) {
      wxMouseEvent event(type);
      Send(w.masterCardTile, event);
    };
  };
  return {
      {"close", kOnClose,
       [](CountingWindow& w) {
         wxCloseEvent event(wxEVT_CLOSE_WINDOW);
         // A vetoable close lets the handler refuse it. Show afterwards keeps the window visible
         // for the cases that follow, whatever the handler did.
         event.SetCanVeto(true);
         Send(&w, event);
         w.Show();
       }},
      {"size", kOnSize,
       [](CountingWindow& w) {
         // Uses the window's starting size, so no real resize is implied.
         wxSizeEvent event(wxSize(1000, 900));
         Send(&w, event);
       }},
      {"connect", kOnConnectClick, button(&CountingWindow::connectButton)},
      {"page changed", kOnNotebookPageChanged,
       [](CountingWindow& w) {
         // Arguments are the type, id 0, new selection 1 and old selection 1.
         wxNotebookEvent event(wxEVT_COMMAND_NOTEBOOK_PAGE_CHANGED, 0, 1, 1);
         Send(w.mainNotebook, event);
       }},
      {"tile enter", kOnCardTileEnter, tileMouse(wxEVT_ENTER_WINDOW)},
      {"tile click", kOnCardTileClick, tileMouse(wxEVT_LEFT_UP)},
      {"tile focus", kOnCardTileFocus, focus(&CountingWindow::masterCardTile)},
      {"operation mode", kOnOperationModeChoice, choice(&CountingWindow::operationModeChoice)},
      {"data source", kOnDataSourceChoice, choice(&CountingWindow::dataSourceChoice)},
      {"pattern", kOnPatternText, text(&CountingWindow::patternText)},
      {"slave size", kOnSlaveSizeChoice, choice(&CountingWindow::slaveSizeChoice)},
      {"master size", kOnMasterSizeChoice, choice(&CountingWindow::masterSizeChoice)},
      {"custom size check", kOnCustomSizeCheck, check(&CountingWindow::customSizeCheck)},
      {"custom size text", kOnCustomSizeText, text(&CountingWindow::customSizeText)},
      {"custom units", kOnCustomUnitsChoice, choice(&CountingWindow::customUnitsChoice)},
      {"custom offset", kOnCustomOffsetText, text(&CountingWindow::customOffsetText)},
      {"media test check", kOnMediaTestCheck, check(&CountingWindow::mediaTestCheck)},
      {"media test size", kOnMediaTestSizeText, text(&CountingWindow::mediaTestSizeText)},
      {"recovery check", kOnRecoveryCheck, check(&CountingWindow::recoveryCheck)},
      {"recovery attempts", kOnRecoveryAttemptsSpin, spin(&CountingWindow::recoveryAttemptsSpin)},
      {"allowed recoveries", kOnAllowedRecoveriesSpin, spin(&CountingWindow::allowedRecoveriesSpin)},
      {"micro SD mode", kOnMicroSdModeCheck, check(&CountingWindow::microSdModeCheck)},
      {"save settings", kOnSaveSettingsClick, button(&CountingWindow::saveSettingsButton)},
      {"read settings", kOnReadSettingsClick, button(&CountingWindow::readSettingsButton)},
      {"device log page focus", kOnDeviceLogPanelFocus, focus(&CountingWindow::deviceLogPanel)},
      {"device log key", kOnDeviceLogKeyDown, keyDown(&CountingWindow::deviceLogText)},
      {"device log clear", kOnDeviceLogClearClick, button(&CountingWindow::deviceLogClearButton)},
      {"device log save", kOnDeviceLogSaveClick, button(&CountingWindow::deviceLogSaveButton)},
      {"upgrade motherboard", kOnUpgradeMotherboardClick, button(&CountingWindow::upgradeMotherboardButton)},
      {"upgrade master", kOnUpgradeMasterClick, button(&CountingWindow::upgradeMasterButton)},
      {"upgrade slaves", kOnUpgradeSlavesClick, button(&CountingWindow::upgradeSlavesButton)},
      {"copy info", kOnCopyInfoClick, button(&CountingWindow::copyInfoButton)},
      {"debug page focus", kOnDebugPanelFocus, focus(&CountingWindow::debugPanel)},
      {"debug log key", kOnDebugLogKeyDown, keyDown(&CountingWindow::debugLogText)},
      {"debug log clear", kOnDebugLogClearClick, button(&CountingWindow::debugLogClearButton)},
      {"debug log save", kOnDebugLogSaveClick, button(&CountingWindow::debugLogSaveButton)},
      {"start", kOnStartClick, button(&CountingWindow::startButton)},
  };
}

// Slots the toolkit itself may raise while the test yields (resizes, focus
// moves): only the slot under test is counted for these.
bool ToolkitMayRaise(int slot) {
  // These are slots that resizes, focus moves or page switches can raise during a Settle. The "no
  // other slot ran" checks skip them so toolkit activity does not make the tests flaky.
  return slot == kOnSize || slot == kOnCardTileFocus || slot == kOnDeviceLogPanelFocus || slot == kOnDebugPanelFocus ||
         slot == kOnNotebookPageChanged;
}

TEST_F(MainWindowLayout, EveryControlEventReachesItsOwnHandlerWhichLetsItGoOn) {
  const std::vector<BindingCase> cases = BindingCases();
  // Asserted so that a new slot added without a matching case, or a case without a slot, stops the
  // test.
  ASSERT_EQ(cases.size(), static_cast<size_t>(kSlotCount));
  for (const BindingCase& c : cases) {
    SCOPED_TRACE(c.name);
    window->ResetCounts();
    c.send(*window);
    // Size may legitimately arrive more than once, because yielding after the sent size event can
    // bring the toolkit's own. Every other slot must run exactly once.
    if (c.slot == kOnSize)
      EXPECT_GE(window->calls[c.slot], 1);
    else
      EXPECT_EQ(window->calls[c.slot], 1);
    // Every handler must call Skip, so the event continues to the toolkit's default processing.
    EXPECT_TRUE(window->skipped[c.slot]) << "the layout's own handler must skip the event";
    for (int other = 0; other < kSlotCount; ++other) {
      // Any other slot that ran means an event was bound to the wrong handler or bound twice.
      if (other != c.slot && !ToolkitMayRaise(other)) {
        EXPECT_EQ(window->calls[other], 0) << "slot " << other << " also ran";
      }
    }
  }
}

// Each of these controls gets an event of the kind it could raise. None may reach a counted
// handler, apart from the slots the toolkit may raise itself.
TEST_F(MainWindowLayout, ControlsWithoutBindingsRaiseNoHandler) {
  Click(window->deviceChoice, wxEVT_COMMAND_CHOICE_SELECTED);
  Click(window->upgradeRangeFromSpin, wxEVT_COMMAND_SPINCTRL_UPDATED);
  Click(window->upgradeRangeToSpin, wxEVT_COMMAND_SPINCTRL_UPDATED);
  Click(window->modelText, wxEVT_COMMAND_TEXT_UPDATED);
  Click(window->serialNumberText, wxEVT_COMMAND_TEXT_UPDATED);
  Click(window->motherboardFirmwareText, wxEVT_COMMAND_TEXT_UPDATED);
  // The picker receives a plain command event of the picker-changed type, not a full picker event.
  Click(window->sourceFilePicker, wxEVT_FILEPICKER_CHANGED);
  wxMouseEvent up(wxEVT_LEFT_UP);
  Send(window->readyLed, up);
  wxKeyEvent key(wxEVT_KEY_DOWN);
  // A key on the pattern field must not reach either log's key handler.
  Send(window->patternText, key);
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (!ToolkitMayRaise(slot)) {
      EXPECT_EQ(window->calls[slot], 0) << "slot " << slot;
    }
  }
}

TEST_F(MainWindowLayout, RealClicksArriveThroughTheToolkit) {
  // A programmatic change of a text control goes through GTK's own signal.
  window->patternText->SetValue("1234");
  window->customSizeText->SetValue("10");
  Settle();
  EXPECT_EQ(window->calls[kOnPatternText], 1);
  EXPECT_EQ(window->calls[kOnCustomSizeText], 1);

  // Page 4 is the About page. Switching away from the starting page must reach the page-changed
  // handler at least once.
  window->mainNotebook->SetSelection(4);
  Settle();
  EXPECT_GE(window->calls[kOnNotebookPageChanged], 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Teardown

// Looks, while the controls are being destroyed, for bindings that are still
// there: by then the handlers' window is only half of itself.
class TeardownProbe : public mainWindowStatic {
 public:
  // Built the same way as CountingWindow, but without overrides, so the bindings under test are
  // the layout's own.
  TeardownProbe()
      : mainWindowStatic(nullptr, wxID_ANY, "Nerivo Manager v1.xx", wxDefaultPosition, wxSize(1000, 900),
                         kMainWindowStyle) {}

  // handler is kept as a wxObjectEventFunction because that is the form Disconnect takes to match
  // a dynamic binding.
  struct Binding {
    const char* name;
    wxWindow* source;
    wxEventType type;
    wxObjectEventFunction handler;
  };

  // A sample of ten bindings covering buttons, the notebook, the tile's mouse and focus events,
  // text, spin, a panel and a key handler.
  std::vector<Binding> SomeControlBindings() {
    return {
        {"connect", connectButton, wxEVT_COMMAND_BUTTON_CLICKED, wxCommandEventHandler(TeardownProbe::OnConnectClick)},
        {"page changed", mainNotebook, wxEVT_COMMAND_NOTEBOOK_PAGE_CHANGED,
         wxNotebookEventHandler(TeardownProbe::OnNotebookPageChanged)},
        {"tile enter", masterCardTile, wxEVT_ENTER_WINDOW, wxMouseEventHandler(TeardownProbe::OnCardTileEnter)},
        {"tile click", masterCardTile, wxEVT_LEFT_UP, wxMouseEventHandler(TeardownProbe::OnCardTileClick)},
        {"tile focus", masterCardTile, wxEVT_SET_FOCUS, wxFocusEventHandler(TeardownProbe::OnCardTileFocus)},
        {"pattern", patternText, wxEVT_COMMAND_TEXT_UPDATED, wxCommandEventHandler(TeardownProbe::OnPatternText)},
        {"attempts", recoveryAttemptsSpin, wxEVT_COMMAND_SPINCTRL_UPDATED,
         wxSpinEventHandler(TeardownProbe::OnRecoveryAttemptsSpin)},
        {"device log page", deviceLogPanel, wxEVT_SET_FOCUS, wxFocusEventHandler(TeardownProbe::OnDeviceLogPanelFocus)},
        {"debug log key", debugLogText, wxEVT_KEY_DOWN, wxKeyEventHandler(TeardownProbe::OnDebugLogKeyDown)},
        {"start", startButton, wxEVT_COMMAND_BUTTON_CLICKED, wxCommandEventHandler(TeardownProbe::OnStartClick)},
    };
  }
};

TEST(MainWindowTeardown, BindingsAreGoneBeforeAnyControlIsDestroyed) {
  auto* window = new TeardownProbe;
  const std::vector<TeardownProbe::Binding> bindings = window->SomeControlBindings();
  // The value -1 means no destroy event was seen for that control, 0 means Disconnect found no
  // binding, and 1 means it removed one. Only 0 passes.
  std::vector<int> stillBound(bindings.size(), -1);
  for (size_t i = 0; i < bindings.size(); ++i) {
    const TeardownProbe::Binding b = bindings[i];
    // stillBound is captured by reference. This works because every destroy event fires during the
    // delete below, while the vector is still in scope.
    b.source->Bind(wxEVT_DESTROY, [b, window, i, &stillBound](wxWindowDestroyEvent& event) {
      // Skip lets any other destroy handlers on the control run as usual.
      event.Skip();
      // Only the control's own destroy event is recorded, and only the first one, so a later event
      // cannot overwrite the result.
      if (event.GetEventObject() != b.source || stillBound[i] != -1) return;
      // True would mean the binding survived the layout's destructor.
      stillBound[i] = b.source->Disconnect(b.type, b.handler, nullptr, window) ? 1 : 0;
    });
  }
  // Deleted directly rather than with Destroy, so every destroy event fires before the checks that
  // follow.
  delete window;
  // A failure names the binding. The value 1 means the binding outlived the destructor, and -1
  // means the control's destroy event never arrived.
  for (size_t i = 0; i < bindings.size(); ++i) EXPECT_EQ(stillBound[i], 0) << bindings[i].name;
}
