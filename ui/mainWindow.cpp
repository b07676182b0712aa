#include "ui/mainWindow.h"

#include "ui/HistoryPage.h"

#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/strconv.h>
#include <wx/textfile.h>
#include <wx/tooltip.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "ui/LogText.h"
#include "ui/layout/LayoutStyle.h"

using nerivo::ClickInfo;
using nerivo::ClockTime;
using nerivo::SizeProgress;
using nerivo::TileColour;

namespace {

const wxColour kGreen(113, 255, 91, 255);
const wxColour kRed(255, 113, 91, 255);
constexpr wchar_t kDegreeSign = L'\u00B0';

// The "off" grey, after the theme the program started under (asked once: the
// blinking tiles use it eight times a second).
const wxColour& Grey() {
  static const wxColour grey = nerivo::layout::IndicatorGrey();
  return grey;
}

const wxColour& Lamp(bool on, const wxColour& lit) { return on ? lit : Grey(); }

wxString DegreesText(const wxString& value) { return wxString::Format("%s %lcC", value, kDegreeSign); }

}  // namespace

wxString NarrowText(const std::string& text) {
  return wxString::FromUTF8(nerivo::Utf8OrLatin1(nerivo::EscapeControlBytes(text, true)));
}

mainWindow::mainWindow(wxWindow* parent)
    : mainWindowStatic(parent, wxID_ANY, "Nerivo Manager v1.xx", wxDefaultPosition, wxSize(1000, 900),
                       wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxMAXIMIZE_BOX | wxCLOSE_BOX | wxRESIZE_BORDER |
                           wxFULL_REPAINT_ON_RESIZE) {
  showMessage = [this](const wxString& message, const wxString& caption) {
    // The focus goes back where it was once the box is gone.
    wxWeakRef<wxWindow> focused = wxWindow::FindFocus();
    wxMessageBox(message, caption, wxOK | wxCENTRE, this);
    if (focused) focused->SetFocus();
  };
  askSavePath = [this](const wxString& suggestedName) {
    wxFileDialog dialog(this, _("Save Log file"), LogSaveFolder(), suggestedName, "Text files (*.txt)|*.txt",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT, wxDefaultPosition, wxDefaultSize, "filedlg");
    return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
  };

  clickQueue.clear();
  deviceChoice->Clear();
  deviceChoice->Append("Choose a USB device...");
  deviceChoice->SetSelection(0);
  deviceLogText->Clear();
  moduleCount = 0;
  deviceLogPanel->Layout();
  mainNotebook->Layout();
  deviceSelectionBox->Layout();
  mainGrid->Layout();

  ShowNoBoxInformation();
  BuildHistoryPage();
  // The run's notes under the tiles, before the page's lower spacer.
  runNotes = std::make_unique<nerivo::RunNotes>(
      portStatusPanel, portStatusSizer,
      nerivo::RunNotes::Hooks{[this](const std::string& page) { return openRecord && openRecord(page); },
                              [this](const wxString& message, const wxString& caption) {
                                if (showMessage) showMessage(message, caption);
                              },
                              [this] {
                                if (onWriteRecordAgain) onWriteRecordAgain();
                              }});
  openRecord = [](const std::string& page) { return wxLaunchDefaultApplication(wxString::FromUTF8(page)); };
  fanOnValue->SetLabel(DegreesText("43"));
  fanOffValue->SetLabel(DegreesText("40"));
  AppendDeviceLog("Log Test\r\n");

  wantedPage = mainNotebook->GetSelection();
  portPageShown = 0;
  UpdateProcessStatus(nerivo::kUnknownTime, nerivo::kUnknownTime, SizeProgress{0, 0}, -1, 0, 0, false,
                      nerivo::kButtonStartDisabled, 0);
  RefreshWholeWindow();

  AcceptImageDrops();
  SetUpKeyboard();
  // The tiles follow the page's room once the page has its new size.
  portStatusPanel->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    event.Skip();
    wxWeakRef<mainWindow> self = this;
    CallAfter([self] {
      // A second look once the page is laid out at the new side: a scroll
      // bar that came or went changes the room.
      for (int i = 0; i < 3 && self && self->FitTilesToPage(); ++i) self->portStatusPanel->Layout();
    });
  });
  relayoutTimer.SetOwner(this, wxID_ANY);
  Bind(wxEVT_TIMER, &mainWindow::OnRelayoutTimer, this, relayoutTimer.GetId());
  if (resizePending) relayoutTimer.Start(20);
}

mainWindow::~mainWindow() {
  relayoutTimer.Stop();
  copyNoteTimer.Stop();
  Unbind(wxEVT_TIMER, &mainWindow::OnRelayoutTimer, this, relayoutTimer.GetId());
}

void mainWindow::RefreshWholeWindow() {
  if (batchDepth > 0) {
    redrawPending = true;
    return;
  }
  Layout();
  // Drawn by the event loop, once GTK has given the controls their new
  // places: drawn at once, the notebook would draw its tabs and arrows in
  // the room it had before (GTK warns of gadgets of negative size).
  Refresh(true);
}

mainWindow::RedrawBatch::RedrawBatch(mainWindow& window) : window(&window) { ++window.batchDepth; }

mainWindow::RedrawBatch::~RedrawBatch() {
  if (!window || --window->batchDepth > 0) return;
  window->PaintPendingTiles();
  window->HideUnusedModules();
  if (!window->redrawPending) return;
  window->redrawPending = false;
  // Drawn by the event loop once the toolkit has placed everything: drawing
  // here would draw the old places and then draw again.
  window->Layout();
  window->Refresh(true);
}

// ---- Window frame ---------------------------------------------------------

void mainWindow::OnClose(wxCloseEvent& event) {
  // Closing during a firmware upgrade asks first (a forced close is only
  // logged by it).
  if (holdCloseForUpgrade && holdCloseForUpgrade(event.CanVeto()) && event.CanVeto()) {
    event.Veto();
    return;
  }
  // Whoever runs the window may keep it open for now (it asks the operator
  // first, and closes it for real later); a forced close is never held.
  if (event.CanVeto() && keepOpenOnClose && keepOpenOnClose()) {
    event.Veto();
    return;
  }
  if (endMainLoop) endMainLoop();
  Destroy();
}

void mainWindow::OnSize(wxSizeEvent& event) {
  resizePending = 1;
  // The relayout timer runs only while a resize waits for its relayout: a
  // timer that never stops wakes the whole window fifty times a second.
  if (relayoutTimer.GetOwner() == this && !relayoutTimer.IsRunning()) relayoutTimer.Start(20);
  event.Skip();
}

// Not frozen: a frozen window shows black wherever the X server uncovers it.
void mainWindow::OnRelayoutTimer(wxTimerEvent&) {
  relayoutTimer.Stop();
  if (relayoutPending) {
    Layout();
    Refresh(true);
    Update();
    relayoutPending = 0;
    ++relayoutCount;
  }
  if (resizePending) {
    resizePending = 0;
    relayoutPending = 1;
  }
  if (relayoutPending) relayoutTimer.Start(20);
}

// The connection panel's looks. The notebook is moved through the pages so
// that it lays out those whose visibility changed; the page on show is
// selected again at the end (a page that is now hidden has no tab to return to).
void mainWindow::SelectWantedPage() {
  // A hidden page has no tab: the notebook then stays where it is.
  if (wantedPage >= 0 && static_cast<size_t>(wantedPage) < mainNotebook->GetPageCount()) {
    mainNotebook->ChangeSelection(wantedPage);
  }
}

void mainWindow::ShowConnectionLook(bool connected, bool choiceEnabled, bool buttonEnabled, const wxString& label) {
  pagesChanging = true;
  boxConnected = connected;
  connectedLed->SetBackgroundColour(Lamp(connected, kGreen));
  connectedLed->Refresh();
  deviceChoice->Enable(choiceEnabled);
  portStatusPanel->Show(connected);
  if (connected) {
    for (size_t i = 0; i < mainNotebook->GetPageCount(); ++i) mainNotebook->ChangeSelection(i);
  } else {
    mainNotebook->ChangeSelection(0);
  }
  infoPanel->Enable(connected);
  settingsPage->Show(connected);
  SelectWantedPage();
  pagesChanging = false;
  connectButton->Enable(buttonEnabled);
  connectButton->SetLabel(label);
  KeepKeyboardFocus();
}

void mainWindow::KeepKeyboardFocus() {
  // GTK takes the focus from a control that is disabled or hidden and gives
  // it to none: the window's keys (F5, Alt+1 ...) would then reach nothing
  // until the operator clicked into it. The page tabs take it instead, a
  // control where no key does harm.
  if (!IsActive()) return;
  wxWindow* focused = wxWindow::FindFocus();
  if (focused != nullptr && focused->IsEnabled() && focused->IsShownOnScreen()) return;
  mainNotebook->SetFocus();
}

void mainWindow::ShowConnecting() {
  ShowConnectionLook(false, false, false, "Connecting...");
  deviceSelectionBox->Layout();
}

void mainWindow::ShowConnected(bool enableButton) {
  ShowConnectionLook(true, false, enableButton, "Disconnect");
  EnableDeviceButtons();
  deviceSelectionBox->Layout();
}

void mainWindow::ShowDisconnected() {
  ShowConnectionLook(false, true, true, "Connect");
  DisableDeviceButtons();
  deviceSelectionBox->Layout();
}

void mainWindow::SetDeviceButtons(bool enabled) {
  for (wxButton* b :
       {saveSettingsButton, readSettingsButton, upgradeMotherboardButton, upgradeMasterButton, upgradeSlavesButton}) {
    b->Enable(enabled);
  }
  if (upgradeRunning) {
    for (wxButton* b : {upgradeMotherboardButton, upgradeMasterButton, upgradeSlavesButton}) b->Disable();
  }
}

void mainWindow::SetUpgradeRunning(bool running) {
  upgradeRunning = running;
  if (running) {
    for (wxButton* b : {upgradeMotherboardButton, upgradeMasterButton, upgradeSlavesButton}) b->Disable();
  } else {
    // Back as the other device buttons are.
    for (wxButton* b : {upgradeMotherboardButton, upgradeMasterButton, upgradeSlavesButton})
      b->Enable(saveSettingsButton->IsEnabled());
  }
}

void mainWindow::ShowFirmwareStep(const std::string& step, int percent) {
  if (step.empty()) {
    processSizeLabel->SetLabel("Size:");
    processSizeText->SetLabel(wxEmptyString);
  } else {
    processSizeLabel->SetLabel("Firmware:");
    processSizeText->SetLabel(percent >= 0 ? wxString::Format("%s, %d %%", NarrowText(step), percent)
                                           : NarrowText(step));
  }
  if (percent >= 0) progressGauge->SetValue(std::clamp(percent, 0, progressGauge->GetRange()));
  processBox->Layout();
}

void mainWindow::EnableDeviceButtons() { SetDeviceButtons(true); }
void mainWindow::DisableDeviceButtons() { SetDeviceButtons(false); }

void mainWindow::SetErrorLed(bool on) {
  errorLed->SetBackgroundColour(Lamp(on, kRed));
  errorLed->Refresh();
  deviceSelectionBox->Layout();
}

void mainWindow::SetDeviceList(std::vector<std::string> names) {
  deviceChoice->Clear();
  deviceChoice->Append("Choose a USB device...");
  deviceChoice->SetSelection(0);
  for (const auto& name : names) deviceChoice->Append(NarrowText(name));
  if (!names.empty()) deviceChoice->SetSelection(1);
}

void mainWindow::SetBuildText(const std::string& text) { aboutBuildLabel->SetLabelText(NarrowText(text)); }

void mainWindow::OnConnectClick(wxCommandEvent&) {
  clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_CONNECT, {deviceChoice->GetSelection()}));
}

// ---- Log views ------------------------------------------------------------

void mainWindow::AppendDeviceLog(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::string formatted = nerivo::FormatLogText(format, args);
  va_end(args);
  AppendDeviceText(formatted);
}

void mainWindow::AppendDeviceText(const std::string& formatted) {
  for (const std::string& line : nerivo::DeviceLogLines(std::time(nullptr), formatted)) {
    deviceLogText->AppendText(NarrowText(line));
    KeepLogTail(deviceLogText, deviceLogLines, line);
    if (onDeviceLogLine) onDeviceLogLine(line);
  }
  deviceLogSizer->Layout();
}

void mainWindow::AppendDebugLog(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  // The line ends are the producers'; any other control byte is shown.
  const std::string formatted = nerivo::EscapeControlBytes(nerivo::FormatLogText(format, args), true);
  va_end(args);
  debugLogText->AppendText(NarrowText(formatted));
  KeepLogTail(debugLogText, debugLogLines, formatted);
  if (onDebugLogText) onDebugLogText(formatted);
  debugSizer->Layout();
}

void mainWindow::OnDeviceLogClearClick(wxCommandEvent&) {
  deviceLogText->Clear();
  deviceLogLines = 0;
}
void mainWindow::OnDebugLogClearClick(wxCommandEvent&) {
  debugLogText->Clear();
  debugLogLines = 0;
}
void mainWindow::OnDeviceLogSaveClick(wxCommandEvent&) { SaveLogAsked(deviceLogText); }
void mainWindow::OnDebugLogSaveClick(wxCommandEvent&) { SaveLogAsked(debugLogText); }

void mainWindow::SaveLogAsked(wxTextCtrl* view) {
  const char* kind = view == deviceLogText ? "device-log" : "debug-log";
  const wxString suggested = wxString::FromUTF8(nerivo::SuggestedLogFileName(kind, std::time(nullptr)));
  const wxString path = askSavePath ? askSavePath(suggested) : wxString();
  if (path.empty()) return;
  // A name typed without an extension still saves a text file that opens as one.
  const auto bytes = path.fn_str();
  if (bytes.data() == nullptr) return;
  SaveLog(view, wxString(nerivo::WithTextExtension(bytes.data()).c_str(), *wxConvFileName));
}

bool mainWindow::SaveLog(wxTextCtrl* view, const wxString& path) {
  {
    wxLogNull quiet;  // the one box below says it, not the toolkit's log as well
    if (view->SaveFile(path)) {
      lastLogSaveFolder = wxFileName(path).GetPath();
      return true;
    }
  }
  // The operator must not believe the log was kept.
  if (showMessage) showMessage(wxString::Format("Could not write the log to %s", path), "Error");
  return false;
}

void mainWindow::SelectAllOnCtrlA(wxTextCtrl* view, wxKeyEvent& event) {
  const int key = event.GetKeyCode();
  if ((key == 'A' || key == 'a') && event.ControlDown()) {
    view->SetSelection(-1, -1);
    return;
  }
  event.Skip();
}

void mainWindow::OnDeviceLogKeyDown(wxKeyEvent& event) { SelectAllOnCtrlA(deviceLogText, event); }
void mainWindow::OnDebugLogKeyDown(wxKeyEvent& event) { SelectAllOnCtrlA(debugLogText, event); }
void mainWindow::OnDeviceLogPanelFocus(wxFocusEvent&) { deviceLogText->SetFocus(); }
void mainWindow::OnDebugPanelFocus(wxFocusEvent&) { debugLogText->SetFocus(); }

void mainWindow::OnNotebookPageChanged(wxNotebookEvent& event) {
  if (!pagesChanging) wantedPage = event.GetSelection();
  // The log view takes the focus only in a window the operator works in: on
  // GTK a focus given to a window in the background brings it to the front,
  // over the program the operator uses (a box that is lost changes the
  // pages on its own).
  const bool ours = IsActive();
  switch (event.GetSelection()) {
    case 2:
      if (ours) deviceLogText->SetFocus();
      deviceLogText->SetInsertionPointEnd();
      debugLogText->SetSelection(0, 0);
      break;
    case 5:
      if (ours) debugLogText->SetFocus();
      debugLogText->SetInsertionPointEnd();
      deviceLogText->SetSelection(0, 0);
      break;
    default:
      deviceLogText->SetSelection(0, 0);
      debugLogText->SetSelection(0, 0);
      event.Skip();
      break;
  }
}

// ---- Process box ----------------------------------------------------------

void mainWindow::SetTimes(ClockTime elapsed, ClockTime remaining) {
  elapsedTimeText->SetLabel(nerivo::ClockText(elapsed));
  remainingTimeText->SetLabel(nerivo::ClockText(remaining));
}

void mainWindow::UpdateProcessStatus(ClockTime elapsed, ClockTime remaining, SizeProgress size, int speed, int percent,
                                     int stateMagnitude, bool errorState, int buttonMode, int mediaTesting) {
  SetTimes(elapsed, remaining);
  processSizeText->SetLabel(nerivo::SizeText(size));
  speedText->SetLabel(nerivo::SpeedText(speed));
  progressGauge->SetValue(std::clamp(percent, 0, progressGauge->GetRange()));
  settingsPanel->Enable(stateMagnitude == 3);

  const nerivo::StageLights lights = nerivo::StageLightsOf(stateMagnitude);
  readyLed->SetBackgroundColour(Lamp(lights.ready, kGreen));
  duplicatingLed->SetBackgroundColour(Lamp(lights.duplicating, kGreen));
  verifyingLed->SetBackgroundColour(Lamp(lights.verifying, kGreen));
  doneLed->SetBackgroundColour(Lamp(lights.done, kGreen));
  duplicatingLabel->SetLabel(mediaTesting != 0 ? "Testing Media" : "Duplicating");
  processErrorLed->SetBackgroundColour(Lamp(errorState, kRed));
  for (wxWindow* led : {readyLed, duplicatingLed, verifyingLed, doneLed, processErrorLed}) led->Refresh();

  switch (buttonMode) {
    case nerivo::kButtonStartDisabled:
      startButton->SetLabel("Start");
      startButton->Disable();
      break;
    case nerivo::kButtonStart:
      startButton->SetLabel("Start");
      startButton->Enable();
      break;
    case nerivo::kButtonStop:
      startButton->SetLabel("Stop");
      startButton->Enable();
      break;
    case nerivo::kButtonReset:
      startButton->SetLabel("Reset");
      startButton->Enable();
      break;
    default:
      break;
  }
  KeepKeyboardFocus();
  deviceSelectionBox->Layout();
  processBox->Layout();
  if (stateMagnitude == 8) {
    RefreshWholeWindow();
    // GTK 3 draws a progress bar forced out this early with its old fill and
    // then counts it as drawn; ask again so the next frame shows the new value.
    progressGauge->Refresh();
  }
}

void mainWindow::ShowDeviceError(const char* text) {
  // One line: the box's line end goes, any other control is shown as an escape.
  std::string message = text != nullptr ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  message = nerivo::EscapeControlBytes(message);
  // The text never takes more than its room (350 pixels): where it would, it
  // ends in an ellipsis, and the tool tip holds the whole text.
  wxClientDC dc(processErrorText);
  dc.SetFont(processErrorText->GetFont());
  const int room = processErrorText->GetMaxSize().x > 0 ? processErrorText->GetMaxSize().x : 350;
  processErrorText->SetLabelText(wxControl::Ellipsize(NarrowText(nerivo::DeviceErrorLabel(message)), dc,
                                                      wxELLIPSIZE_END, room, wxELLIPSIZE_FLAGS_NONE));
  processErrorText->SetToolTip(NarrowText(nerivo::DeviceErrorToolTip(message)));
  processBox->Layout();
}

void mainWindow::ClearDeviceError() {
  if (processErrorText->GetLabelText() == "Error") return;
  processErrorText->SetLabelText("Error");
  processErrorText->UnsetToolTip();
  processBox->Layout();
}

void mainWindow::OnStartClick(wxCommandEvent&) {
  clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_START_STOP, {0}));
}

// ---- Port grid ------------------------------------------------------------

int mainWindow::TileDisplayCode(int module, int port) const {
  if (module < 1 || module >= kMaxModules || port < 0 || port >= kPorts) return -1;
  return tileDisplayCodes[module][port];
}

wxWindow* mainWindow::CardTile(int module, int port) const {
  if (module == 0 && port == 0) return masterCardTile;
  if (module < 1 || module >= moduleCount || port < 0 || port >= kPorts) return nullptr;
  return cardTiles[module][port];
}

void mainWindow::SetCardMark(int module, int port, CardMark mark) {
  if (wxWindow* tile = CardTile(module, port)) {
    nerivo::SetTileMark(*tile, mark);
    ApplyWornMark(module, port);
  }
}

wxString mainWindow::CardMarkText(int module, int port) const {
  const wxWindow* tile = CardTile(module, port);
  return tile != nullptr ? tile->GetLabel() : wxString();
}

void mainWindow::ShowRunSummary(const wxString& text, const std::string& recordPage, bool offerWriteAgain) {
  runNotes->Show(text, recordPage, offerWriteAgain);
}

wxString mainWindow::RunSummary() const { return runNotes->Summary(); }

wxStaticText* mainWindow::ModuleVersionLabel(int module) const {
  if (module < 0 || module >= moduleCount) return nullptr;
  return moduleVersionLabels[module];
}

// The tile of port p of module m; module 0 is the master tile.
wxWindow* mainWindow::TileWindow(int m, int p) const { return m == 0 ? masterCardTile : cardTiles[m][p]; }

void mainWindow::SetTileColour(int m, int p, TileColour colour) {
  // Inside a batch a tile takes only its last colour, when the batch ends.
  if (batchDepth > 0) {
    pendingColours[m][p] = colour;
    return;
  }
  PaintTile(TileWindow(m, p), colour);
}

void mainWindow::PaintPendingTiles() {
  for (int m = 0; m < kMaxModules; ++m) {
    for (int p = 0; p < kPorts; ++p) {
      if (!pendingColours[m][p]) continue;
      PaintTile(TileWindow(m, p), *pendingColours[m][p]);
      pendingColours[m][p].reset();
    }
  }
}

void mainWindow::PaintTile(wxWindow* tile, TileColour colour) {
  // The toolkit redraws a tile whose colour changed, and only such a tile;
  // a colour moves nothing, so nothing is laid out.
  switch (colour) {
    case TileColour::Grey:
      tile->SetBackgroundColour(Grey());
      break;
    case TileColour::Green:
      tile->SetBackgroundColour(kGreen);
      break;
    case TileColour::Red:
      tile->SetBackgroundColour(kRed);
      break;
    case TileColour::Default:
      tile->SetBackgroundColour(wxNullColour);
      break;
  }
}

void mainWindow::SetCardStatus(int module, int port, int code) {
  if (module > moduleCount - 1 || port > 5 || module < 0 || port < 0) return;
  if (module >= 1) {
    SetTileColour(module, port, nerivo::TileColourOf(code));
    tileDisplayCodes[module][port] = code;
  } else if (port == 0) {
    SetTileColour(0, 0, nerivo::TileColourOf(code));
    masterDisplayCode = code;
  }
}

int64_t mainWindow::BlinkPhaseNow() const {
  if (blinkClock) return nerivo::BlinkPhaseOf(blinkClock());
  static const auto start = std::chrono::steady_clock::now();
  return nerivo::BlinkPhaseOf(std::chrono::steady_clock::now() - start);
}

void mainWindow::BlinkTiles() {
  if (moduleCount == 0) return;
  // The phase follows the clock, so a late tick catches up; every call
  // moves at least one tick on.
  const bool slowToggled = blink.StepTo(BlinkPhaseNow());
  for (int m = 1; m < moduleCount; ++m) {
    for (int p = 0; p < kPorts; ++p) {
      if (const auto colour = nerivo::BlinkColour(tileDisplayCodes[m][p], blink, slowToggled)) {
        SetTileColour(m, p, *colour);
      }
    }
  }
  if (processPendingEvents) processPendingEvents();
}

// Module controls are made once, the first time a module of that number is
// added, and kept: clearing hides them and adding shows and relabels them,
// so a new system state never destroys and recreates the grid.
void mainWindow::BuildPortColumn(int m) {
  auto* column = new wxFlexGridSizer(7, 1, 0, 0);
  column->SetFlexibleDirection(wxBOTH);
  column->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
  moduleColumns[m] = column;
  for (int p = kPorts - 1; p >= 0; --p) {
    wxStaticText* tile = nerivo::layout::NewFocusableSquare(portStatusPanel, Grey());
    nerivo::layout::SetAccessibleName(tile, wxString::Format("Module %d port %d", m, p));
    tile->Connect(wxEVT_LEFT_UP, wxMouseEventHandler(mainWindow::OnCardTileClick), nullptr, this);
    tile->Bind(wxEVT_KEY_DOWN, &mainWindow::OnCardTileKey, this);
    tile->SetMinSize(wxSize(TileSide(), TileSide()));
    cardTiles[m][p] = tile;
    cardTileIds[m][p] = tile->GetId();
    column->Add(tile, 0, wxALL, 5);
  }
  auto* number = new wxStaticText(portStatusPanel, wxID_ANY, wxString::Format("%d", m), wxDefaultPosition,
                                  wxSize(14, 14), wxALIGN_CENTRE);
  number->Wrap(-1);
  number->SetFont(masterModuleLabel->GetFont());
  number->SetMinSize(wxSize(TileSide(), TileSide()));
  moduleNumberLabels[m] = number;
  column->Add(number, 0, wxALL, 5);
  slavesBox->Add(column, 0, 0, 5);
}

// The module lines alternate white and a light grey; on a dark theme the
// theme's field colour and a shade lighter.
wxColour mainWindow::ModuleLineColour(int m) {
  const wxColour field = nerivo::layout::FieldBackground();
  if (m % 2 == 1) return field;
  if (!nerivo::layout::DarkTheme()) return wxColour(240, 240, 240);
  const wxColour text = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
  return wxColour((field.Red() * 9 + text.Red()) / 10, (field.Green() * 9 + text.Green()) / 10,
                  (field.Blue() * 9 + text.Blue()) / 10);
}

void mainWindow::BuildModuleLine(int m) {
  auto* panel = new wxPanel(moduleFirmwareWindow, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  nerivo::layout::SetReadableColours(panel, ModuleLineColour(m));
  auto* grid = new wxFlexGridSizer(1, 2, 0, 0);
  grid->AddGrowableCol(0);
  grid->AddGrowableRow(0);
  grid->SetFlexibleDirection(wxHORIZONTAL);
  grid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);

  wxFont font = panel->GetFont();
  font.SetPointSize(wxNORMAL_FONT->GetPointSize());
  auto* name = new wxStaticText(panel, wxID_ANY, NarrowText(nerivo::ModuleNameText(m)));
  name->Wrap(-1);
  name->SetFont(font);
  name->SetForegroundColour(panel->GetForegroundColour());
  grid->Add(name, 0, wxLEFT | wxRIGHT, 5);
  auto* version = new wxStaticText(panel, wxID_ANY, wxEmptyString);
  version->Wrap(-1);
  version->SetFont(font);
  version->SetMinSize(wxSize(94, -1));
  version->SetForegroundColour(panel->GetForegroundColour());
  grid->Add(version, 0, wxLEFT | wxRIGHT, 5);

  panel->SetSizer(grid);
  moduleFirmwareSizer->Add(panel, 0, wxEXPAND | wxALL, 5);
  modulePanels[m] = panel;
  modulePanelSizers[m] = grid;
  moduleNameLabels[m] = name;
  moduleVersionLabels[m] = version;
}

void mainWindow::SetModuleVersion(int m, const std::string& versionText) {
  const wxString text = NarrowText(versionText);
  if (moduleVersionLabels[m]->GetLabelText() == text) return;
  moduleVersionLabels[m]->SetLabelText(text);
  // The row keeps the list's width (fitting it to its own text would move
  // its version out of line with the other rows): the list is laid out again.
  modulePanels[m]->InvalidateBestSize();
  modulePanelSizers[m]->Layout();
  // The list is as wide as its widest line and a scroll bar, so versions such
  // as "Repeater" are never cut.
  const int listWidth =
      moduleFirmwareSizer->CalcMin().x + wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, moduleFirmwareWindow) + 4;
  if (listWidth > moduleFirmwareWindow->GetMinSize().x) moduleFirmwareWindow->SetMinSize(wxSize(listWidth, -1));
  if (batchDepth == 0) moduleFirmwareWindow->Layout();
}

void mainWindow::SetColumnTiles(int m, int moduleError) {
  for (int p = 0; p < kPorts; ++p) SetTileColour(m, p, moduleError != 0 ? TileColour::Red : TileColour::Grey);
}

void mainWindow::AddModule(bool showPorts, int fwMajor, int fwMinor, int fwKind, int moduleError) {
  const int m = moduleCount;
  if (m >= kMaxModules) {
    if (showMessage) showMessage("21 Modules already exist!", "Message");
    return;
  }
  if (m >= 1) {
    if (moduleColumns[m] == nullptr) BuildPortColumn(m);
    SetColumnTiles(m, moduleError);
    for (int p = 0; p < kPorts; ++p) tileDisplayCodes[m][p] = 0;
    ShowColumn(m, showPorts);
  }
  if (modulePanels[m] == nullptr) BuildModuleLine(m);
  modulePanels[m]->Show();
  moduleCount += 1;
  SetModuleVersion(m, nerivo::ModuleVersionLine(fwMajor, fwMinor, fwKind, moduleError));
  if (m >= 1) {
    for (int p = 0; p < kPorts; ++p) ApplyWornMark(m, p);
  }
}

void mainWindow::ShowColumn(int m, bool show) {
  moduleColumns[m]->Layout();
  moduleColumns[m]->ShowItems(show);
}

int mainWindow::UpdateModule(bool showPorts, int module, int fwMajor, int fwMinor, int fwKind, int moduleError) {
  // Negative numbers are refused as well: they name no module.
  if (module > moduleCount - 1 || module < 0) return -1;
  if (module >= 1) SetColumnTiles(module, moduleError);
  SetModuleVersion(module, nerivo::ModuleVersionLine(fwMajor, fwMinor, fwKind, moduleError));
  if (module >= 1) ShowColumn(module, showPorts);
  return 1;
}

// Hides the controls of the modules beyond moduleCount. Inside a batch this
// waits for its end: a rebuild adds most modules again at once, and their
// controls need not vanish and come back.
void mainWindow::HideUnusedModules() {
  if (batchDepth > 0) return;
  for (int m = std::max(moduleCount, 1); m < kMaxModules && moduleColumns[m] != nullptr; ++m) {
    moduleColumns[m]->ShowItems(false);
  }
  for (int m = moduleCount; m < kMaxModules && modulePanels[m] != nullptr; ++m) modulePanels[m]->Hide();
}

void mainWindow::ClearModules() {
  while (moduleCount > 0) {
    const int m = moduleCount - 1;
    if (m >= 1) {
      for (int p = 0; p < kPorts; ++p) tileDisplayCodes[m][p] = 0;
    }
    moduleCount -= 1;
  }
  HideUnusedModules();
  // Model, serial number, count and firmware keep what the box last said.
  currentTempValue->SetLabel(DegreesText("--"));
  UpdateProcessStatus(nerivo::kUnknownTime, nerivo::kUnknownTime, SizeProgress{0, 0}, -1, 0, 0, false,
                      nerivo::kButtonStartDisabled, 0);
  ShowPortStatus();
  HidePortStatus();
}

void mainWindow::HidePortStatus() {
  pagesChanging = true;
  portStatusPanel->Hide();
  pagesChanging = false;
  portStatusPanel->Layout();
  moduleFirmwareSizer->Layout();
  RefreshWholeWindow();
  portPageShown = 0;
}

void mainWindow::ShowPortStatus() {
  pagesChanging = true;
  portStatusPanel->Show();
  moduleFirmwareSizer->Layout();
  moduleFirmwareWindow->FitInside();
  mainNotebook->ChangeSelection(0);
  slavesBox->Layout();
  masterBox->Layout();
  portColumnsSizer->Layout();
  portStatusSizer->Layout();
  portStatusPanel->Layout();
  portPageShown = 1;
  // Modules that came or went change the room each column has.
  if (FitTilesToPage()) portStatusSizer->Layout();
  infoPanel->Layout();
  mainNotebook->Layout();
  mainGrid->Layout();
  topSizer->Layout();
  SelectWantedPage();
  pagesChanging = false;
  RefreshWholeWindow();
  portPageShown = 1;
}

void mainWindow::OnCardTileClick(wxMouseEvent& event) { QueueCardInfo(event.GetId()); }

void mainWindow::OnCardTileKey(wxKeyEvent& event) {
  // Enter or Space on a tile that has the focus: as a click.
  const int key = event.GetKeyCode();
  if (key == WXK_RETURN || key == WXK_NUMPAD_ENTER || key == WXK_SPACE) {
    QueueCardInfo(event.GetId());
    return;
  }
  // The arrows move through the grid as it is drawn; a tile's text menu
  // (Menu key, Shift+F10) is not offered.
  if (key == WXK_LEFT || key == WXK_RIGHT || key == WXK_UP || key == WXK_DOWN) {
    if (wxWindow* next = TileBeside(event.GetId(), key)) next->SetFocus();
    return;
  }
  if (key == WXK_MENU || key == WXK_WINDOWS_MENU || (key == WXK_F10 && event.ShiftDown())) return;
  event.Skip();
}

wxWindow* mainWindow::TileBeside(int id, int key) const {
  int module = -1;
  int port = 0;
  if (masterCardTile->GetId() == id) module = 0;
  for (int m = 1; m < moduleCount && module < 0; ++m) {
    for (int p = 0; p < kPorts; ++p) {
      if (cardTileIds[m][p] == id) {
        module = m;
        port = p;
        break;
      }
    }
  }
  if (module < 0) return nullptr;
  const auto usable = [](wxWindow* tile) { return tile != nullptr && tile->IsShownOnScreen() ? tile : nullptr; };
  // Port 5 is the top row, port 0 the bottom one; the master's single tile
  // stands in the bottom row, left of module 1.
  if (key == WXK_UP || key == WXK_DOWN) {
    if (module == 0) return nullptr;
    const int to = port + (key == WXK_UP ? 1 : -1);
    return to >= 0 && to < kPorts ? usable(cardTiles[module][to]) : nullptr;
  }
  const int step = key == WXK_RIGHT ? 1 : -1;
  for (int m = module + step; m >= 0 && m < moduleCount; m += step) {
    if (m == 0) return port == 0 ? usable(masterCardTile) : nullptr;
    if (wxWindow* tile = usable(cardTiles[m][port])) return tile;
  }
  return nullptr;
}

void mainWindow::QueueCardInfo(int id) {
  AppendDebugLog("Card Click: %d   ---  %d\r\n", id, static_cast<int>(cardTileIds[1][0]));
  int module = 0;
  int port = 0;
  bool found = false;
  for (int m = 1; m < moduleCount && !found; ++m) {
    for (int p = 0; p < kPorts; ++p) {
      if (cardTileIds[m][p] == id) {
        module = m;
        port = p;
        found = true;
        break;
      }
    }
  }
  AppendDebugLog("Clicked Card %d, %d\r\n", module, port);
  clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_CARD_INFO, {module, port}));
}

void mainWindow::OnCardTileFocus(wxFocusEvent& event) {
  wxWindow* other = event.GetWindow();
  AppendDebugLog("Card Focus: %d\r\n", other != nullptr ? static_cast<int>(other->GetId()) : 0);
}

void mainWindow::OnCardTileEnter(wxMouseEvent&) {}

// ---- Information page -----------------------------------------------------

namespace {

// Widens a read-only field (never narrows it) so its whole text shows: the
// toolkit's default width cuts a 12-digit serial number or a long model name.
void FitFieldToText(wxTextCtrl* field) {
  const int wanted = field->GetTextExtent(field->GetValue()).x + field->GetCharWidth() * 2;
  if (wanted > field->GetMinSize().x && wanted > field->GetSize().x) field->SetMinSize(wxSize(wanted, -1));
  field->ShowPosition(0);  // a field narrower than its text shows the start
}

void ReplaceText(wxTextCtrl* field, const wxString& text) {
  field->Clear();
  field->AppendText(text);
  FitFieldToText(field);
}

}  // namespace

// What the information page shows until a box's system state arrives: no
// box's values (the layout's samples would pass for a box's); the fixed fan
// thresholds stay.
void mainWindow::ShowNoBoxInformation() {
  for (wxTextCtrl* field : {modelText, serialNumberText, duplicationCountText, motherboardFirmwareText}) {
    ReplaceText(field, "--");
  }
  currentTempValue->SetLabel(DegreesText("--"));
}

void mainWindow::SetModel(const char* text) { ReplaceText(modelText, NarrowText(text != nullptr ? text : "")); }

void mainWindow::SetMotherboardFirmware(const char* text) {
  ReplaceText(motherboardFirmwareText, NarrowText(text != nullptr ? text : ""));
}

void mainWindow::SetDuplicationCount(int count) { ReplaceText(duplicationCountText, wxString::Format("%d", count)); }

void mainWindow::SetSerialNumber(const uint8_t bytes[6]) {
  serialNumberText->Clear();
  for (int i = 0; i < 6; ++i) serialNumberText->AppendText(wxString::Format("%02x", bytes[i]));
  FitFieldToText(serialNumberText);
  historyPage->SetGridBox(serialNumberText->GetValue().utf8_string());
  infoPanel->Layout();
}

void mainWindow::SetTemperature(int degrees) {
  currentTempValue->SetLabel(DegreesText(wxString::Format("%d", degrees)));
}

void mainWindow::ClearImageFilePath() { sourceFilePicker->SetPath(wxEmptyString); }
