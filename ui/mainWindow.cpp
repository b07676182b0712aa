#include "ui/mainWindow.h"

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/strconv.h>
#include <wx/textfile.h>
#include <wx/tooltip.h>

#include <algorithm>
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

const wxColour kGrey(230, 230, 230, 255);
const wxColour kGreen(113, 255, 91, 255);
const wxColour kRed(255, 113, 91, 255);
constexpr wchar_t kDegreeSign = L'\u00B0';

const wxColour& Lamp(bool on, const wxColour& lit) { return on ? lit : kGrey; }

wxString DegreesText(const wxString& value) { return wxString::Format("%s %lcC", value, kDegreeSign); }

}  // namespace

wxString NarrowText(const std::string& text) {
  wxString converted(text.c_str(), wxConvLibc);
  if (converted.empty() && !text.empty()) converted = wxString(text.c_str(), wxConvISO8859_1);
  return converted;
}

mainWindow::mainWindow(wxWindow* parent)
    : mainWindowStatic(parent, wxID_ANY, "Nerivo Manager v1.xx", wxDefaultPosition, wxSize(1000, 900),
                       wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxMAXIMIZE_BOX | wxCLOSE_BOX | wxRESIZE_BORDER |
                           wxFULL_REPAINT_ON_RESIZE) {
  showMessage = [this](const wxString& message, const wxString& caption) {
    wxMessageBox(message, caption, wxOK | wxCENTRE, this);
  };
  askSavePath = [this]() {
    wxFileDialog dialog(this, _("Save Log file"), wxEmptyString, wxEmptyString, "Text files (*.txt)|*.txt",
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

  currentTempValue->SetLabel(DegreesText("--"));
  fanOnValue->SetLabel(DegreesText("43"));
  fanOffValue->SetLabel(DegreesText("40"));
  AppendDeviceLog("Log Test\r\n");

  wantedPage = mainNotebook->GetSelection();
  portPageShown = 0;
  UpdateProcessStatus(nerivo::kUnknownTime, nerivo::kUnknownTime, SizeProgress{0, 0}, -1, 0, 0, false,
                      nerivo::kButtonStartDisabled, 0);
  RefreshWholeWindow();

  relayoutTimer.SetOwner(this, wxID_ANY);
  Bind(wxEVT_TIMER, &mainWindow::OnRelayoutTimer, this, relayoutTimer.GetId());
  relayoutTimer.Start(20);
}

mainWindow::~mainWindow() {
  relayoutTimer.Stop();
  Unbind(wxEVT_TIMER, &mainWindow::OnRelayoutTimer, this, relayoutTimer.GetId());
}

void mainWindow::RefreshWholeWindow() {
  Layout();
  Refresh(true);
  Update();
}

// ---- Window frame ---------------------------------------------------------

void mainWindow::OnClose(wxCloseEvent&) {
  if (wxTheApp != nullptr) wxTheApp->ExitMainLoop();
  Destroy();
}

void mainWindow::OnSize(wxSizeEvent& event) {
  resizePending = 1;
  event.Skip();
}

void mainWindow::OnRelayoutTimer(wxTimerEvent&) {
  relayoutTimer.Stop();
  if (relayoutPending) {
    Freeze();
    Layout();
    Refresh(true);
    Update();
    Thaw();
    relayoutPending = 0;
    ++relayoutCount;
  }
  if (resizePending) {
    resizePending = 0;
    relayoutPending = 1;
  }
  relayoutTimer.Start(20);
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
  settingsPanel->Show(connected);
  SelectWantedPage();
  pagesChanging = false;
  connectButton->Enable(buttonEnabled);
  connectButton->SetLabel(label);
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
  for (wxButton* b : {saveSettingsButton, readSettingsButton, upgradeMotherboardButton, upgradeMasterButton,
                      upgradeSlavesButton}) {
    b->Enable(enabled);
  }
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
  const std::string text = nerivo::SkipLeadingLineBreaks(formatted);
  const std::string stamp = nerivo::TimeStampText(std::time(nullptr));
  deviceLogText->AppendText("[");
  deviceLogText->AppendText(stamp);
  deviceLogText->AppendText("] : ");
  deviceLogText->AppendText(NarrowText(text));
  deviceLogSizer->Layout();
  if (onDeviceLogLine) onDeviceLogLine("[" + stamp + "] : " + text);
}

void mainWindow::AppendDebugLog(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::string formatted = nerivo::FormatLogText(format, args);
  va_end(args);
  debugLogText->AppendText(NarrowText(formatted));
  debugSizer->Layout();
}

void mainWindow::OnDeviceLogClearClick(wxCommandEvent&) { deviceLogText->Clear(); }
void mainWindow::OnDebugLogClearClick(wxCommandEvent&) { debugLogText->Clear(); }
void mainWindow::OnDeviceLogSaveClick(wxCommandEvent&) { SaveLogAsked(deviceLogText); }
void mainWindow::OnDebugLogSaveClick(wxCommandEvent&) { SaveLogAsked(debugLogText); }

void mainWindow::SaveLogAsked(wxTextCtrl* view) {
  const wxString path = askSavePath ? askSavePath() : wxString();
  if (!path.empty()) SaveLog(view, path);
}

bool mainWindow::SaveLog(wxTextCtrl* view, const wxString& path) {
  {
    wxLogNull quiet;  // the one box below says it, not the toolkit's log as well
    if (view->SaveFile(path)) return true;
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
  switch (event.GetSelection()) {
    case 2:
      deviceLogText->SetFocus();
      deviceLogText->SetInsertionPointEnd();
      debugLogText->SetSelection(0, 0);
      break;
    case 5:
      debugLogText->SetFocus();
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

void mainWindow::UpdateProcessStatus(ClockTime elapsed, ClockTime remaining, SizeProgress size, int speed,
                                     int percent, int stateMagnitude, bool errorState, int buttonMode,
                                     int mediaTesting) {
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
  const std::string message = text != nullptr ? text : "";
  processErrorText->SetLabelText(NarrowText(nerivo::DeviceErrorLabel(message)));
  processErrorText->SetToolTip(NarrowText(nerivo::DeviceErrorToolTip(message)));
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

wxStaticText* mainWindow::ModuleVersionLabel(int module) const {
  if (module < 0 || module >= moduleCount) return nullptr;
  return moduleVersionLabels[module];
}

void mainWindow::SetTileColour(wxWindow* tile, TileColour colour) {
  switch (colour) {
    case TileColour::Grey:
      tile->SetBackgroundColour(kGrey);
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
  tile->Refresh();
}

void mainWindow::SetCardStatus(int module, int port, int code) {
  if (module > moduleCount - 1 || port > 5 || module < 0 || port < 0) return;
  if (module >= 1) {
    SetTileColour(cardTiles[module][port], nerivo::TileColourOf(code));
    slavesBox->Layout();
    tileDisplayCodes[module][port] = code;
  } else if (port == 0) {
    SetTileColour(masterCardTile, nerivo::TileColourOf(code));
    masterBox->Layout();
    masterDisplayCode = code;
  }
}

void mainWindow::BlinkTiles() {
  if (moduleCount == 0) return;
  const bool slowToggled = blink.Step();
  for (int m = 1; m < moduleCount; ++m) {
    for (int p = 0; p < kPorts; ++p) {
      const int code = tileDisplayCodes[m][p];
      if (code == 3 || code == 6) continue;  // the slow pass below
      if (const auto colour = nerivo::BlinkColour(code, blink, slowToggled)) SetTileColour(cardTiles[m][p], *colour);
    }
  }
  if (slowToggled) {
    for (int m = 1; m < moduleCount; ++m) {
      for (int p = 0; p < kPorts; ++p) {
        const int code = tileDisplayCodes[m][p];
        if (code != 3 && code != 6) continue;
        if (const auto colour = nerivo::BlinkColour(code, blink, slowToggled)) SetTileColour(cardTiles[m][p], *colour);
      }
    }
  }
  slavesBox->Layout();
  if (wxTheApp != nullptr) wxTheApp->Yield(true);
}

void mainWindow::BuildPortColumn(int m, bool showPorts, int moduleError) {
  auto* column = new wxFlexGridSizer(7, 1, 0, 0);
  column->SetFlexibleDirection(wxBOTH);
  column->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
  moduleColumns[m] = column;
  for (int p = kPorts - 1; p >= 0; --p) {
    auto* tile = new wxStaticText(portStatusPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(14, 14),
                                  wxALIGN_CENTRE | wxBORDER_SIMPLE);
    tile->Wrap(-1);
    tile->SetFont(nerivo::layout::IndicatorFont());
    tile->SetBackgroundColour(moduleError != 0 ? kRed : kGrey);
    tile->Connect(wxEVT_LEFT_UP, wxMouseEventHandler(mainWindow::OnCardTileClick), nullptr, this);
    cardTiles[m][p] = tile;
    cardTileIds[m][p] = tile->GetId();
    tileDisplayCodes[m][p] = 0;
    column->Add(tile, 0, wxALL, 5);
  }
  auto* number = new wxStaticText(portStatusPanel, wxID_ANY, wxString::Format("%d", m), wxDefaultPosition,
                                  wxSize(14, 14), wxALIGN_CENTRE);
  number->Wrap(-1);
  number->SetFont(nerivo::layout::PortLabelFont());
  moduleNumberLabels[m] = number;
  column->Add(number, 0, wxALL, 5);
  slavesBox->Add(column, 0, 0, 5);
  if (!showPorts) {
    column->Layout();
    column->ShowItems(false);
  }
}

void mainWindow::BuildModuleLine(int m, const std::string& versionText) {
  auto* panel = new wxPanel(moduleFirmwareWindow, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  panel->SetBackgroundColour(m % 2 == 1 ? wxColour(255, 255, 255) : wxColour(240, 240, 240));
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
  grid->Add(name, 0, wxLEFT | wxRIGHT, 5);
  auto* version = new wxStaticText(panel, wxID_ANY, NarrowText(versionText));
  version->Wrap(-1);
  version->SetFont(font);
  version->SetMinSize(wxSize(94, -1));
  grid->Add(version, 0, wxLEFT | wxRIGHT, 5);

  panel->SetSizer(grid);
  grid->Fit(panel);
  moduleFirmwareSizer->Add(panel, 0, wxEXPAND | wxALL, 5);
  // The list is as wide as its widest line and a scroll bar, so versions such
  // as "Repeater" are never cut.
  const int listWidth =
      moduleFirmwareSizer->CalcMin().x + wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, moduleFirmwareWindow) + 4;
  if (listWidth > moduleFirmwareWindow->GetMinSize().x) moduleFirmwareWindow->SetMinSize(wxSize(listWidth, -1));
  modulePanels[m] = panel;
  modulePanelSizers[m] = grid;
  moduleNameLabels[m] = name;
  moduleVersionLabels[m] = version;
}

void mainWindow::AddModule(bool showPorts, int fwMajor, int fwMinor, int fwKind, int moduleError) {
  const int m = moduleCount;
  if (m >= kMaxModules) {
    if (showMessage) showMessage("21 Modules already exist!", "Message");
    return;
  }
  if (m >= 1) BuildPortColumn(m, showPorts, moduleError);
  BuildModuleLine(m, nerivo::ModuleVersionLine(fwMajor, fwMinor, fwKind, moduleError));
  moduleCount += 1;
}

void mainWindow::ShowColumn(int m, bool show) {
  moduleColumns[m]->Layout();
  moduleColumns[m]->ShowItems(show);
}

int mainWindow::UpdateModule(bool showPorts, int module, int fwMajor, int fwMinor, int fwKind, int moduleError) {
  // Negative numbers are refused as well: they name no module.
  if (module > moduleCount - 1 || module < 0) return -1;
  if (module >= 1) {
    for (int p = 0; p < kPorts; ++p) cardTiles[module][p]->SetBackgroundColour(moduleError != 0 ? kRed : kGrey);
  }
  moduleVersionLabels[module]->SetLabelText(
      NarrowText(nerivo::ModuleVersionLine(fwMajor, fwMinor, fwKind, moduleError)));
  if (module >= 1) ShowColumn(module, showPorts);
  return 1;
}

void mainWindow::ClearModules() {
  while (moduleCount > 0) {
    const int m = moduleCount - 1;
    if (m >= 1) {
      for (int p = 0; p < kPorts; ++p) {
        cardTiles[m][p]->Destroy();
        cardTiles[m][p] = nullptr;
        cardTileIds[m][p] = 0;
        tileDisplayCodes[m][p] = 0;
      }
      moduleNumberLabels[m]->Destroy();
      moduleNumberLabels[m] = nullptr;
      slavesBox->Remove(moduleColumns[m]);
      moduleColumns[m] = nullptr;
    }
    // The line's panel owns its labels and its grid.
    modulePanels[m]->Destroy();
    modulePanels[m] = nullptr;
    modulePanelSizers[m] = nullptr;
    moduleNameLabels[m] = nullptr;
    moduleVersionLabels[m] = nullptr;
    moduleCount -= 1;
  }
  moduleFirmwareWindow->DestroyChildren();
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
  infoPanel->Layout();
  mainNotebook->Layout();
  mainGrid->Layout();
  topSizer->Layout();
  SelectWantedPage();
  pagesChanging = false;
  RefreshWholeWindow();
  portPageShown = 1;
}

void mainWindow::OnCardTileClick(wxMouseEvent& event) {
  const int id = event.GetId();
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

void mainWindow::SetModel(const char* text) { ReplaceText(modelText, NarrowText(text != nullptr ? text : "")); }

void mainWindow::SetMotherboardFirmware(const char* text) {
  ReplaceText(motherboardFirmwareText, NarrowText(text != nullptr ? text : ""));
}

void mainWindow::SetDuplicationCount(int count) { ReplaceText(duplicationCountText, wxString::Format("%d", count)); }

void mainWindow::SetSerialNumber(const uint8_t bytes[6]) {
  serialNumberText->Clear();
  for (int i = 0; i < 6; ++i) serialNumberText->AppendText(wxString::Format("%02x", bytes[i]));
  FitFieldToText(serialNumberText);
  infoPanel->Layout();
}

void mainWindow::SetTemperature(int degrees) { currentTempValue->SetLabel(DegreesText(wxString::Format("%d", degrees))); }

void mainWindow::ClearImageFilePath() { sourceFilePicker->SetPath(wxEmptyString); }
