#include "mainWindowStatic.h"

#include "LayoutStyle.h"

#include <wx/display.h>
#include <wx/statbox.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <utility>

using nerivo::layout::FieldBackground;
using nerivo::layout::IndicatorGrey;
using nerivo::layout::kIndicatorGreen;
using nerivo::layout::NewIndicatorSquare;
using nerivo::layout::PortLabelFont;
using nerivo::layout::SetReadableColours;

namespace {

constexpr int kBorder = 5;

wxStaticText* NewText(wxWindow* parent, const wxString& label, const wxSize& size = wxDefaultSize, long style = 0) {
  auto* text = new wxStaticText(parent, wxID_ANY, label, wxDefaultPosition, size, style);
  text->Wrap(-1);
  return text;
}

// A port or module number label of the "Port Status" page.
wxStaticText* NewPortLabel(wxWindow* parent, const wxString& label) {
  auto* text = new wxStaticText(parent, wxID_ANY, label, wxDefaultPosition, wxSize(14, 14), wxALIGN_CENTRE);
  text->Wrap(-1);
  text->SetFont(PortLabelFont());
  return text;
}

wxFlexGridSizer* NewFlexGrid(int rows, int cols, int direction = wxBOTH,
                             wxFlexSizerGrowMode mode = wxFLEX_GROWMODE_SPECIFIED) {
  auto* grid = new wxFlexGridSizer(rows, cols, 0, 0);
  grid->SetFlexibleDirection(direction);
  grid->SetNonFlexibleGrowMode(mode);
  return grid;
}

wxStaticBoxSizer* NewBox(wxWindow* parent, const wxString& label, int orient) {
  return new wxStaticBoxSizer(new wxStaticBox(parent, wxID_ANY, label), orient);
}

// Lifts the length limit of a text control; multi-line controls have none
// on GTK.
void NoLengthLimit(wxTextCtrl* text) {
  if (!text->IsMultiLine()) text->SetMaxLength(0);
}

// The read-only fields of the "Information" page: selectable, not editable,
// no border, white (the theme's field colour on a dark theme). They are texts, not inputs: they take no focus, so the
// keyboard passes them by and no focus frame is drawn around their text
// (selected with the mouse, their text is copied from their menu).
wxTextCtrl* NewInfoField(wxWindow* parent, const wxString& value, long extraStyle = 0) {
  auto* field = new wxTextCtrl(parent, wxID_ANY, value, wxDefaultPosition, wxDefaultSize,
                               wxTE_READONLY | wxTE_NOHIDESEL | wxBORDER_NONE | wxHSCROLL | extraStyle);
  NoLengthLimit(field);
  SetReadableColours(field, FieldBackground());
  field->SetCanFocus(false);
  field->DisableFocusFromKeyboard();
  return field;
}

wxStaticText* NewWhiteLabel(wxWindow* parent, const wxString& label) {
  auto* text = NewText(parent, label);
  SetReadableColours(text, FieldBackground());
  return text;
}

// GTK draws a spin control's entry and its two buttons side by side and
// cannot make it narrower than that; a narrower width only gets it clipped.
wxSpinCtrl* NewSpin(wxWindow* parent, int width, long style, int min, int max, int initial) {
  auto* spin = new wxSpinCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(width, -1), style, min, max,
                              initial, "wxSpinCtrl");
  const int natural = spin->GetBestSize().x;
  if (natural > width) spin->SetMinSize(wxSize(natural, -1));
  return spin;
}

// The least height a notebook page keeps; below what its contents need it
// scrolls.
constexpr int kPageMinHeight = 150;

// A notebook page: a panel that scrolls up and down when the window is lower
// than its contents, so that the rows above and below the notebook (the
// connection panel and the "Process" box) always stay on a small screen.
// The pages that the window disables at times hold their panel inside such a
// page instead: a disabled page could not be scrolled.
// GTK's notebook gives the keyboard focus to the page it switches to, and on
// GTK a focus given to a window in the background brings that window to the
// front, over the program the operator is using: the window switches pages
// on its own (a box connects or is lost). A page takes the focus only while
// its window is the active one.
class Page : public wxScrolledWindow {
 public:
  using wxScrolledWindow::wxScrolledWindow;
  void SetFocus() override {
    auto* top = dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(this));
    if (top != nullptr && !top->IsActive()) return;
    wxScrolledWindow::SetFocus();
  }
};

wxScrolledWindow* NewPage(wxNotebook* notebook, long style) {
  auto* page = new Page(notebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, style | wxHSCROLL | wxVSCROLL);
  page->SetScrollRate(0, 10);
  page->SetMinSize(wxSize(-1, kPageMinHeight));
  return page;
}

// The window's least size is what its contents need with the notebook page
// scrolled (never below `atLeast`); it opens at least at `whole`, the size
// that shows every page without scrolling, and grows to it where it is
// smaller, as far as the screen's room for windows allows. A window that
// does not fit that room is fitted to it and opens maximized.
void FitWindow(wxTopLevelWindow* window, const wxSize& contents, const wxSize& whole, const wxSize& atLeast) {
  const wxSize minimum(std::max(atLeast.x, contents.x), std::max(atLeast.y, contents.y));
  window->SetSizeHints(minimum, wxDefaultSize);
  const wxSize now = window->GetSize();
  wxSize wanted(std::max({now.x, minimum.x, whole.x}), std::max({now.y, minimum.y, whole.y}));
  const int display = wxDisplay::GetFromWindow(window);
  const wxRect room = wxDisplay(display != wxNOT_FOUND ? display : 0).GetClientArea();
  if (wanted.x > room.width || wanted.y > room.height) {
    wanted.SetWidth(std::max(minimum.x, std::min(wanted.x, room.width)));
    wanted.SetHeight(std::max(minimum.y, std::min(wanted.y, room.height)));
    window->Maximize();
  }
  if (wanted != now) window->SetSize(wanted);
}

// Sets the page sizer on its page, lays it out and adds the page. The page
// is fitted inside (its scrolled area takes the contents' size): fitting the
// page itself would make that size the least the toolkit gives it.
void FinishPage(wxNotebook* notebook, wxPanel* page, wxSizer* sizer, const wxString& label, bool selected) {
  page->SetSizer(sizer);
  page->Layout();
  page->FitInside();
  notebook->AddPage(page, label, selected);
}

// Sets the page sizer on a panel held by a scrolling page, as a page's own
// (laid out, fitted), and adds the page.
void FinishPanelPage(wxNotebook* notebook, wxScrolledWindow* page, wxPanel* panel, wxSizer* sizer,
                     const wxString& label, bool selected) {
  panel->SetSizer(sizer);
  panel->Layout();
  sizer->Fit(panel);
  auto* holder = new wxBoxSizer(wxVERTICAL);
  holder->Add(panel, 1, wxEXPAND);
  FinishPage(notebook, page, holder, label, selected);
}

// Sample output that shows the log page's look in a designer; the main window
// empties the view while it is built.
const char* const kSampleDeviceLog =
    "[Sat Dec 14 09:22:00 2013] : Duplicator connected\r\n"
    "[Sat Dec 14 09:22:01 2013] : Reading settings\r\n"
    "[Sat Dec 14 09:22:05 2013] : Duplication started\r\n"
    "[Sat Dec 14 09:31:47 2013] : Duplication complete\r\n";

}  // namespace

template <typename Visit>
void mainWindowStatic::VisitBindings(Visit&& visit) {
  // The two bindings on the window itself have no sink: the window handles them.
  visit(this, wxEVT_CLOSE_WINDOW, wxCloseEventHandler(mainWindowStatic::OnClose), nullptr);
  visit(this, wxEVT_SIZE, wxSizeEventHandler(mainWindowStatic::OnSize), nullptr);
  visit(connectButton, wxEVT_COMMAND_BUTTON_CLICKED, wxCommandEventHandler(mainWindowStatic::OnConnectClick), this);
  visit(mainNotebook, wxEVT_COMMAND_NOTEBOOK_PAGE_CHANGED,
        wxNotebookEventHandler(mainWindowStatic::OnNotebookPageChanged), this);
  visit(masterCardTile, wxEVT_ENTER_WINDOW, wxMouseEventHandler(mainWindowStatic::OnCardTileEnter), this);
  visit(masterCardTile, wxEVT_LEFT_UP, wxMouseEventHandler(mainWindowStatic::OnCardTileClick), this);
  visit(masterCardTile, wxEVT_SET_FOCUS, wxFocusEventHandler(mainWindowStatic::OnCardTileFocus), this);
  visit(operationModeChoice, wxEVT_COMMAND_CHOICE_SELECTED,
        wxCommandEventHandler(mainWindowStatic::OnOperationModeChoice), this);
  visit(dataSourceChoice, wxEVT_COMMAND_CHOICE_SELECTED, wxCommandEventHandler(mainWindowStatic::OnDataSourceChoice),
        this);
  visit(patternText, wxEVT_COMMAND_TEXT_UPDATED, wxCommandEventHandler(mainWindowStatic::OnPatternText), this);
  visit(slaveSizeChoice, wxEVT_COMMAND_CHOICE_SELECTED, wxCommandEventHandler(mainWindowStatic::OnSlaveSizeChoice),
        this);
  visit(masterSizeChoice, wxEVT_COMMAND_CHOICE_SELECTED, wxCommandEventHandler(mainWindowStatic::OnMasterSizeChoice),
        this);
  visit(customSizeCheck, wxEVT_COMMAND_CHECKBOX_CLICKED, wxCommandEventHandler(mainWindowStatic::OnCustomSizeCheck),
        this);
  visit(customSizeText, wxEVT_COMMAND_TEXT_UPDATED, wxCommandEventHandler(mainWindowStatic::OnCustomSizeText), this);
  visit(customUnitsChoice, wxEVT_COMMAND_CHOICE_SELECTED, wxCommandEventHandler(mainWindowStatic::OnCustomUnitsChoice),
        this);
  visit(customOffsetText, wxEVT_COMMAND_TEXT_UPDATED, wxCommandEventHandler(mainWindowStatic::OnCustomOffsetText),
        this);
  visit(mediaTestCheck, wxEVT_COMMAND_CHECKBOX_CLICKED, wxCommandEventHandler(mainWindowStatic::OnMediaTestCheck),
        this);
  visit(mediaTestSizeText, wxEVT_COMMAND_TEXT_UPDATED, wxCommandEventHandler(mainWindowStatic::OnMediaTestSizeText),
        this);
  visit(recoveryCheck, wxEVT_COMMAND_CHECKBOX_CLICKED, wxCommandEventHandler(mainWindowStatic::OnRecoveryCheck), this);
  visit(recoveryAttemptsSpin, wxEVT_COMMAND_SPINCTRL_UPDATED,
        wxSpinEventHandler(mainWindowStatic::OnRecoveryAttemptsSpin), this);
  visit(allowedRecoveriesSpin, wxEVT_COMMAND_SPINCTRL_UPDATED,
        wxSpinEventHandler(mainWindowStatic::OnAllowedRecoveriesSpin), this);
  visit(microSdModeCheck, wxEVT_COMMAND_CHECKBOX_CLICKED, wxCommandEventHandler(mainWindowStatic::OnMicroSdModeCheck),
        this);
  visit(saveSettingsButton, wxEVT_COMMAND_BUTTON_CLICKED, wxCommandEventHandler(mainWindowStatic::OnSaveSettingsClick),
        this);
  visit(readSettingsButton, wxEVT_COMMAND_BUTTON_CLICKED, wxCommandEventHandler(mainWindowStatic::OnReadSettingsClick),
        this);
  visit(deviceLogPanel, wxEVT_SET_FOCUS, wxFocusEventHandler(mainWindowStatic::OnDeviceLogPanelFocus), this);
  visit(deviceLogText, wxEVT_KEY_DOWN, wxKeyEventHandler(mainWindowStatic::OnDeviceLogKeyDown), this);
  visit(deviceLogClearButton, wxEVT_COMMAND_BUTTON_CLICKED,
        wxCommandEventHandler(mainWindowStatic::OnDeviceLogClearClick), this);
  visit(deviceLogSaveButton, wxEVT_COMMAND_BUTTON_CLICKED,
        wxCommandEventHandler(mainWindowStatic::OnDeviceLogSaveClick), this);
  visit(upgradeMotherboardButton, wxEVT_COMMAND_BUTTON_CLICKED,
        wxCommandEventHandler(mainWindowStatic::OnUpgradeMotherboardClick), this);
  visit(upgradeMasterButton, wxEVT_COMMAND_BUTTON_CLICKED,
        wxCommandEventHandler(mainWindowStatic::OnUpgradeMasterClick), this);
  visit(upgradeSlavesButton, wxEVT_COMMAND_BUTTON_CLICKED,
        wxCommandEventHandler(mainWindowStatic::OnUpgradeSlavesClick), this);
  visit(copyInfoButton, wxEVT_COMMAND_BUTTON_CLICKED, wxCommandEventHandler(mainWindowStatic::OnCopyInfoClick), this);
  visit(debugPanel, wxEVT_SET_FOCUS, wxFocusEventHandler(mainWindowStatic::OnDebugPanelFocus), this);
  visit(debugLogText, wxEVT_KEY_DOWN, wxKeyEventHandler(mainWindowStatic::OnDebugLogKeyDown), this);
  visit(debugLogClearButton, wxEVT_COMMAND_BUTTON_CLICKED,
        wxCommandEventHandler(mainWindowStatic::OnDebugLogClearClick), this);
  visit(debugLogSaveButton, wxEVT_COMMAND_BUTTON_CLICKED, wxCommandEventHandler(mainWindowStatic::OnDebugLogSaveClick),
        this);
  visit(startButton, wxEVT_COMMAND_BUTTON_CLICKED, wxCommandEventHandler(mainWindowStatic::OnStartClick), this);
}

mainWindowStatic::mainWindowStatic(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                                   const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style, wxDialogNameStr) {
  // The window can grow without limit but never gets narrower than 640 pixels.
  SetSizeHints(wxSize(640, -1), wxDefaultSize);

  BuildTopRow();

  mainNotebook = new wxNotebook(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxFULL_REPAINT_ON_RESIZE);
  BuildPortStatusPage();
  BuildSettingsPage();
  BuildDeviceLogPage();
  BuildInfoPage();
  BuildAboutPage();
  BuildDebugPage();
  mainGrid->Add(mainNotebook, 1, wxEXPAND | wxALL, kBorder);

  BuildProcessBox();
  topSizer->Add(mainGrid, 1, wxEXPAND | wxALL, kBorder);

  // Opens at the size it was given: neither fitted nor centred. Only where
  // the toolkit's controls need more room than that (GTK's are taller and
  // wider than the layout was drawn for) does the window grow to show its
  // pages whole; it can be made smaller down to what the rows above and
  // below the notebook need, the page then scrolls, and on a screen smaller
  // than the window it opens fitted to the screen.
  SetSizer(topSizer);
  FitWindow(this, ClientToWindowSize(topSizer->GetMinSize()), ClientToWindowSize(WholePagesSize()), wxSize(640, -1));
  Layout();

  NameInputs();

  VisitBindings([](wxEvtHandler* source, wxEventType type, wxObjectEventFunction handler, wxEvtHandler* sink) {
    source->Connect(type, handler, nullptr, sink);
  });
}

void mainWindowStatic::NameInputs() {
  using nerivo::layout::SetAccessibleName;
  // An input is named by the label beside it (without its colon and blanks);
  // where two labels read the same ("Size:"), by its box as well.
  const auto labelText = [](const wxWindow* label) {
    wxString text = label->GetLabel();
    text.Trim(true).Trim(false);
    if (text.EndsWith(":")) text.RemoveLast();
    return text;
  };
  const std::pair<wxWindow*, wxWindow*> besideTheirLabels[] = {
      {operationModeChoice, operationModeLabel},
      {dataSourceChoice, dataSourceLabel},
      {sourceFilePicker->GetTextCtrl(), sourceFileLabel},
      {patternText, patternLabel},
      {slaveSizeChoice, slaveSizeLabel},
      {masterSizeChoice, masterSizeLabel},
      {customSizeCheck, customSizeCheck},
      {customUnitsChoice, customUnitsLabel},
      {customOffsetText, customOffsetLabel},
      {mediaTestCheck, mediaTestCheck},
      {recoveryCheck, recoveryCheck},
      {recoveryAttemptsSpin, recoveryAttemptsLabel},
      {allowedRecoveriesSpin, allowedRecoveriesLabel},
      {microSdModeCheck, microSdModeCheck},
      {modelText, modelLabel},
      {serialNumberText, serialNumberLabel},
      {duplicationCountText, duplicationCountLabel},
      {motherboardFirmwareText, motherboardFirmwareLabel},
      {moduleFirmwareWindow, moduleFirmwareLabel},
      // The run's figures are read by the caption beside them.
      {elapsedTimeText, elapsedTimeLabel},
      {remainingTimeText, remainingTimeLabel},
      {processSizeText, processSizeLabel},
      {speedText, speedLabel},
  };
  for (const auto& [input, label] : besideTheirLabels) SetAccessibleName(input, labelText(label));
  SetAccessibleName(customSizeText, labelText(customSizeLabel) + " (Custom Size Duplication)");
  SetAccessibleName(mediaTestSizeText, labelText(mediaTestSizeLabel) + " (Media Test)");
  SetAccessibleName(sourceFilePicker->GetPickerCtrl(), "Browse for the source file");
  SetAccessibleName(upgradeRangeFromSpin, "Range from");
  SetAccessibleName(upgradeRangeToSpin, "Range " + labelText(upgradeRangeToLabel));
  SetAccessibleName(deviceChoice, "Device Selection");
  SetAccessibleName(deviceLogText, "Device Log");
  SetAccessibleName(debugLogText, "Debug Log");
  SetAccessibleName(progressGauge, "Progress");
  // The lights, by the label beside them.
  const std::pair<wxWindow*, wxWindow*> lights[] = {
      {connectedLed, connectedLabel},     {errorLed, errorLabel},         {readyLed, readyLabel},
      {duplicatingLed, duplicatingLabel}, {verifyingLed, verifyingLabel}, {doneLed, doneLabel},
  };
  for (const auto& [light, label] : lights) SetAccessibleName(light, labelText(label) + " light");
  SetAccessibleName(processErrorLed, "Process error light");
}

mainWindowStatic::~mainWindowStatic() {
  // Before any control goes: no handler may run on a half-destroyed window.
  VisitBindings([](wxEvtHandler* source, wxEventType type, wxObjectEventFunction handler, wxEvtHandler* sink) {
    source->Disconnect(type, handler, nullptr, sink);
  });
}

wxSize mainWindowStatic::WholePagesSize() const {
  wxSize pages;
  for (size_t i = 0; i < mainNotebook->GetPageCount(); ++i) {
    const wxWindow* page = mainNotebook->GetPage(i);
    if (page->GetSizer() != nullptr) pages.IncTo(page->GetSizer()->GetMinSize());
  }
  const wxSize extra = mainNotebook->CalcSizeFromPage(pages) - mainNotebook->GetEffectiveMinSize();
  wxSize whole = topSizer->GetMinSize();
  whole.IncBy(std::max(extra.x, 0), std::max(extra.y, 0));
  return whole;
}

void mainWindowStatic::BuildTopRow() {
  topSizer = new wxBoxSizer(wxVERTICAL);

  mainGrid = NewFlexGrid(3, 1, wxVERTICAL);
  mainGrid->AddGrowableCol(0);
  mainGrid->AddGrowableRow(1);

  deviceSelectionBox = NewBox(this, "Device Selection", wxVERTICAL);

  deviceSelectionGrid = NewFlexGrid(1, 6, wxHORIZONTAL);
  deviceSelectionGrid->AddGrowableCol(0);

  const int rowFlags = wxALL | wxALIGN_CENTER_VERTICAL;

  deviceChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxSize(350, -1), 0, nullptr, 0);
  deviceChoice->SetSelection(0);
  // Disabled while connected, it still names the connected box.
  nerivo::layout::ShowTextWhenDisabled(deviceChoice);
  deviceSelectionGrid->Add(deviceChoice, 0, rowFlags, kBorder);

  connectedLed = NewIndicatorSquare(this, IndicatorGrey());
  deviceSelectionGrid->Add(connectedLed, 0, rowFlags, kBorder);

  connectedLabel = NewText(this, "Connected");
  deviceSelectionGrid->Add(connectedLabel, 0, rowFlags, kBorder);

  errorLed = NewIndicatorSquare(this, IndicatorGrey());
  deviceSelectionGrid->Add(errorLed, 0, rowFlags, kBorder);

  errorLabel = NewText(this, "Error");
  deviceSelectionGrid->Add(errorLabel, 0, rowFlags, kBorder);

  connectButton = new wxButton(this, wxID_ANY, "Connect");
  deviceSelectionGrid->Add(connectButton, 0, rowFlags | wxALIGN_RIGHT, kBorder);

  deviceSelectionBox->Add(deviceSelectionGrid, 1, wxEXPAND, kBorder);
  mainGrid->Add(deviceSelectionBox, 1, wxEXPAND, kBorder);
}

void mainWindowStatic::BuildPortStatusPage() {
  portStatusPanel = NewPage(mainNotebook, wxTAB_TRAVERSAL | wxCLIP_CHILDREN);

  portStatusSizer = new wxBoxSizer(wxVERTICAL);
  portStatusSizer->Add(0, 10, 1, wxEXPAND, kBorder);

  portColumnsSizer = new wxBoxSizer(wxHORIZONTAL);

  // The master's single tile sits at the height of the slaves' port 0 row:
  // six 14-pixel cells with 5-pixel borders above it make 120 pixels.
  masterBox = NewBox(portStatusPanel, "Master:", wxHORIZONTAL);
  masterBox->SetMinSize(wxSize(60, 20));
  masterBox->Add(0, 0, 1, wxEXPAND, kBorder);

  auto* masterColumn = NewFlexGrid(3, 1);
  masterColumn->Add(0, 120, 0, wxALIGN_RIGHT, kBorder);

  masterCardTile = nerivo::layout::NewFocusableSquare(portStatusPanel, IndicatorGrey());
  nerivo::layout::SetAccessibleName(masterCardTile, "Module 0 port 0");
  masterColumn->Add(masterCardTile, 0, wxALL, kBorder);

  masterModuleLabel = NewPortLabel(portStatusPanel, "0");
  masterColumn->Add(masterModuleLabel, 0, wxALL, kBorder);

  // Horizontal alignment means nothing along a horizontal row; the flag
  // stays off so the toolkit's sizer checks keep quiet.
  masterBox->Add(masterColumn, 0, 0, kBorder);
  portColumnsSizer->Add(masterBox, 0, 0, kBorder);

  slavesBox = NewBox(portStatusPanel, "Slaves:", wxHORIZONTAL);

  auto* slaveLabelColumn = NewFlexGrid(7, 1);
  wxStaticText** const portLabels[] = {&slavePortLabel5, &slavePortLabel4, &slavePortLabel3,
                                       &slavePortLabel2, &slavePortLabel1, &slavePortLabel0};
  int port = 5;
  for (wxStaticText** label : portLabels) {
    *label = NewPortLabel(portStatusPanel, wxString::Format("%d", port--));
    slaveLabelColumn->Add(*label, 0, wxALL, kBorder);
  }
  slaveModuleRowLabel = NewPortLabel(portStatusPanel, wxEmptyString);
  slaveLabelColumn->Add(slaveModuleRowLabel, 0, wxALL, kBorder);

  slavesBox->Add(slaveLabelColumn, 0, 0, kBorder);
  portColumnsSizer->Add(slavesBox, 0, 0, kBorder);

  portStatusSizer->Add(portColumnsSizer, 0, wxALIGN_CENTER_HORIZONTAL, kBorder);
  portStatusSizer->Add(0, 0, 1, wxEXPAND, kBorder);

  FinishPage(mainNotebook, portStatusPanel, portStatusSizer, "Port Status", false);
}

void mainWindowStatic::BuildSettingsPage() {
  settingsPage = NewPage(mainNotebook, wxTAB_TRAVERSAL);
  settingsPanel = new wxPanel(settingsPage, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                              wxTAB_TRAVERSAL | wxCLIP_CHILDREN | wxFULL_REPAINT_ON_RESIZE);
  wxPanel* const page = settingsPanel;
  const int labelFlags = wxALL | wxALIGN_CENTER_VERTICAL;

  auto* pageSizer = new wxBoxSizer(wxVERTICAL);
  pageSizer->Add(0, 0, 1, wxEXPAND, kBorder);

  auto* column = new wxBoxSizer(wxVERTICAL);

  // "Operating Parameters:"
  auto* operatingBox = NewBox(page, "Operating Parameters:", wxVERTICAL);
  auto* operatingInner = new wxBoxSizer(wxVERTICAL);
  operatingParametersGrid = NewFlexGrid(0, 2);

  operationModeLabel = NewText(page, "Operation Mode:", wxSize(160, -1));
  operatingParametersGrid->Add(operationModeLabel, 0, labelFlags, kBorder);

  const wxString operationModes[] = {"Duplicate Only", "Verify Only", "Duplicate & Verify"};
  operationModeChoice =
      new wxChoice(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, WXSIZEOF(operationModes), operationModes, 0);
  operationModeChoice->SetSelection(2);
  operatingParametersGrid->Add(operationModeChoice, 0, wxEXPAND | wxALL, kBorder);

  dataSourceLabel = NewText(page, "Duplication Data Source:");
  operatingParametersGrid->Add(dataSourceLabel, 0, labelFlags, kBorder);

  const wxString dataSources[] = {"Master Card", "Image File", "Hex Pattern"};
  dataSourceChoice =
      new wxChoice(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, WXSIZEOF(dataSources), dataSources, 0);
  dataSourceChoice->SetSelection(0);
  operatingParametersGrid->Add(dataSourceChoice, 1, wxEXPAND | wxALL, kBorder);

  // The image file and pattern controls belong to sources not chosen at start.
  sourceFileLabel = NewText(page, "Source File:");
  sourceFileLabel->Disable();
  operatingParametersGrid->Add(sourceFileLabel, 0, labelFlags, kBorder);

  // Raw images first; the compressed forms the program reads, and any file.
  sourceFilePicker =
      new wxFilePickerCtrl(page, wxID_ANY, wxEmptyString, "Select a file",
                           "Disk images (*.img, compressed)|*.img;*.img.gz;*.img.xz;*.img.zst;"
                           "*.img.bz2;*.zip;*.gz;*.xz;*.zst;*.bz2|All files|*",
                           wxDefaultPosition, wxSize(400, -1), wxFLP_OPEN | wxFLP_FILE_MUST_EXIST | wxFLP_USE_TEXTCTRL);
  sourceFilePicker->Disable();
  sourceFilePicker->SetMinSize(wxSize(400, 24));
  operatingParametersGrid->Add(sourceFilePicker, 1, wxEXPAND | wxALL, kBorder);

  patternLabel = NewText(page, "Pattern (16-bit hex word)");
  patternLabel->Disable();
  operatingParametersGrid->Add(patternLabel, 0, labelFlags, kBorder);

  patternText = new wxTextCtrl(page, wxID_ANY, "AA55", wxDefaultPosition, wxDefaultSize, 0);
  patternText->SetMaxLength(4);
  patternText->Disable();
  operatingParametersGrid->Add(patternText, 0, wxALL, kBorder);

  operatingInner->Add(operatingParametersGrid, 0, wxALIGN_CENTER_HORIZONTAL, kBorder);
  operatingBox->Add(operatingInner, 0, 0, kBorder);
  column->Add(operatingBox, 0, wxTOP | wxBOTTOM | wxALIGN_CENTER_HORIZONTAL, kBorder);

  // "Master - Slave Size Control:"
  auto* sizeControlBox = NewBox(page, "Master - Slave Size Control:", wxVERTICAL);
  auto* sizeControlGrid = NewFlexGrid(0, 2);

  slaveSizeLabel = NewText(page, "Slave Card Size Restrictions:");
  sizeControlGrid->Add(slaveSizeLabel, 0, labelFlags, kBorder);

  const wxString slaveRules[] = {"No Restrictions", "All slave cards must have the same size"};
  slaveSizeChoice = new wxChoice(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, WXSIZEOF(slaveRules), slaveRules, 0);
  slaveSizeChoice->SetSelection(0);
  sizeControlGrid->Add(slaveSizeChoice, 0, wxALL, kBorder);

  masterSizeLabel = NewText(page, "Master Card Size Restriction:");
  sizeControlGrid->Add(masterSizeLabel, 0, labelFlags, kBorder);

  const wxString masterRules[] = {"No Restrictions", "Master must be equal or smaller than slaves",
                                  "Master capacity must be equal to slaves"};
  masterSizeChoice =
      new wxChoice(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, WXSIZEOF(masterRules), masterRules, 0);
  masterSizeChoice->SetSelection(0);
  sizeControlGrid->Add(masterSizeChoice, 0, wxALL, kBorder);

  sizeControlBox->Add(sizeControlGrid, 1, wxEXPAND, kBorder);
  column->Add(sizeControlBox, 1, wxEXPAND | wxTOP | wxBOTTOM, kBorder);

  // "Custom Size Duplication:"
  auto* customBox = NewBox(page, "Custom Size Duplication:", wxVERTICAL);
  auto* customGrid = NewFlexGrid(0, 2);

  customSizeCheck =
      new wxCheckBox(page, wxID_ANY, "Use Custom Size  ", wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT);
  customGrid->Add(customSizeCheck, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 9);

  auto* customInner = NewFlexGrid(0, 5);

  customSizeLabel = NewText(page, "Size:");
  customInner->Add(customSizeLabel, 0, labelFlags, kBorder);

  customSizeText = new wxTextCtrl(page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0);
  customInner->Add(customSizeText, 0, wxALL, kBorder);

  customUnitsLabel = NewText(page, "Units:");
  customInner->Add(customUnitsLabel, 0, labelFlags, kBorder);

  const wxString units[] = {"blocks (512 bytes)", "kB (1024 bytes)", "MB (1000448 bytes)", "GB (1000000000 bytes)"};
  customUnitsChoice = new wxChoice(page, wxID_ANY, wxDefaultPosition, wxDefaultSize, WXSIZEOF(units), units, 0);
  customUnitsChoice->SetSelection(2);
  customInner->Add(customUnitsChoice, 0, wxALL, kBorder);

  customInner->Add(0, 0, 1, wxEXPAND, kBorder);

  customOffsetLabel = NewText(page, "Offset:");
  customInner->Add(customOffsetLabel, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, kBorder);

  customOffsetText = new wxTextCtrl(page, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0);
  customInner->Add(customOffsetText, 0, wxALL, kBorder);

  customGrid->Add(customInner, 1, 0, kBorder);
  customBox->Add(customGrid, 1, wxEXPAND, kBorder);
  column->Add(customBox, 1, wxEXPAND | wxTOP | wxBOTTOM, kBorder);

  // "Media Test:"
  auto* mediaTestBox = NewBox(page, "Media Test:", wxVERTICAL);
  mediaTestGrid = NewFlexGrid(0, 2);

  mediaTestCheck = new wxCheckBox(page, wxID_ANY, "Perform Pre-duplication Media Test  ", wxDefaultPosition,
                                  wxDefaultSize, wxALIGN_RIGHT);
  mediaTestGrid->Add(mediaTestCheck, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 9);

  auto* mediaTestInner = NewFlexGrid(0, 5);

  mediaTestSizeLabel = NewText(page, "Size:");
  mediaTestInner->Add(mediaTestSizeLabel, 0, labelFlags, kBorder);

  mediaTestSizeText = new wxTextCtrl(page, wxID_ANY, "0.100", wxDefaultPosition, wxSize(70, -1), 0);
  mediaTestInner->Add(mediaTestSizeText, 0, wxALL, kBorder);

  mediaTestPercentLabel = NewText(page, "percent of total duplication size");
  mediaTestInner->Add(mediaTestPercentLabel, 0, labelFlags, kBorder);

  mediaTestGrid->Add(mediaTestInner, 1, 0, kBorder);
  mediaTestBox->Add(mediaTestGrid, 0, 0, kBorder);
  column->Add(mediaTestBox, 0, wxEXPAND | wxTOP | wxBOTTOM, kBorder);

  // "Verification Recovery:"
  auto* recoveryBox = NewBox(page, "Verification Recovery:", wxVERTICAL);
  recoveryGrid = NewFlexGrid(0, 2);

  recoveryCheck = new wxCheckBox(page, wxID_ANY, "Attempt Recovery from Verification Failures  ", wxDefaultPosition,
                                 wxDefaultSize, wxALIGN_RIGHT);
  recoveryGrid->Add(recoveryCheck, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 9);

  auto* recoveryInner = NewFlexGrid(0, 5);

  recoveryAttemptsLabel = NewText(page, "Attempts:");
  recoveryInner->Add(recoveryAttemptsLabel, 0, labelFlags, kBorder);

  recoveryAttemptsSpin = NewSpin(page, 60, wxSP_ARROW_KEYS, 0, 3, 2);
  recoveryInner->Add(recoveryAttemptsSpin, 0, wxALL, kBorder);

  allowedRecoveriesLabel = NewText(page, "Allowed Recoveries:");
  recoveryInner->Add(allowedRecoveriesLabel, 0, labelFlags, kBorder);

  allowedRecoveriesSpin = NewSpin(page, 60, wxSP_ARROW_KEYS, 0, 1024, 3);
  recoveryInner->Add(allowedRecoveriesSpin, 0, wxALL, kBorder);

  recoveryGrid->Add(recoveryInner, 0, 0, kBorder);
  recoveryBox->Add(recoveryGrid, 0, 0, kBorder);
  column->Add(recoveryBox, 0, wxEXPAND | wxTOP | wxBOTTOM, kBorder);

  // "Misc:"
  auto* miscBox = NewBox(page, "Misc:", wxVERTICAL);
  microSdModeCheck = new wxCheckBox(page, wxID_ANY, "  Micro SD Mode ( Ignore Write Protect Switch )",
                                    wxDefaultPosition, wxDefaultSize, 0);
  miscBox->Add(microSdModeCheck, 0, wxALL, 10);
  column->Add(miscBox, 0, wxEXPAND | wxTOP | wxBOTTOM, kBorder);

  // The two buttons side by side, on the right.
  auto* buttonGrid = NewFlexGrid(2, 2);
  saveSettingsButton = new wxButton(page, wxID_ANY, "Save Settings");
  buttonGrid->Add(saveSettingsButton, 1, wxALL | wxALIGN_RIGHT, kBorder);
  readSettingsButton = new wxButton(page, wxID_ANY, "Read Settings");
  buttonGrid->Add(readSettingsButton, 1, wxALL | wxALIGN_RIGHT, kBorder);
  column->Add(buttonGrid, 0, wxALIGN_RIGHT, kBorder);

  pageSizer->Add(column, 0, wxALIGN_CENTER_HORIZONTAL, kBorder);
  pageSizer->Add(0, 10, 1, wxEXPAND, kBorder);

  FinishPanelPage(mainNotebook, settingsPage, settingsPanel, pageSizer, "Duplication Settings", true);
}

void mainWindowStatic::BuildDeviceLogPage() {
  deviceLogPanel = NewPage(mainNotebook, wxTAB_TRAVERSAL);

  deviceLogSizer = new wxBoxSizer(wxHORIZONTAL);

  deviceLogText = new wxTextCtrl(deviceLogPanel, wxID_ANY, kSampleDeviceLog, wxDefaultPosition, wxDefaultSize,
                                 wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL | wxWANTS_CHARS);
  // A multi-line view has no length limit on GTK, and asking it for one is
  // a toolkit assertion; only single-line controls are told "no limit".
  NoLengthLimit(deviceLogText);
  deviceLogSizer->Add(deviceLogText, 1, wxEXPAND | wxALL, kBorder);

  auto* buttons = new wxBoxSizer(wxVERTICAL);
  deviceLogClearButton = new wxButton(deviceLogPanel, wxID_ANY, "Clear Log");
  buttons->Add(deviceLogClearButton, 0, wxALL, kBorder);
  deviceLogSaveButton = new wxButton(deviceLogPanel, wxID_ANY, "Save Log...");
  buttons->Add(deviceLogSaveButton, 0, wxALL, kBorder);
  deviceLogSizer->Add(buttons, 0, 0, kBorder);

  FinishPage(mainNotebook, deviceLogPanel, deviceLogSizer, "Device Log", false);
}

void mainWindowStatic::BuildInfoPage() {
  infoPage = NewPage(mainNotebook, wxTAB_TRAVERSAL);
  infoPanel = new wxPanel(infoPage, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  wxPanel* const page = infoPanel;

  auto* pageSizer = new wxBoxSizer(wxVERTICAL);
  auto* infoRow = new wxBoxSizer(wxHORIZONTAL);

  // Left column: hardware and temperature.
  auto* leftColumn = NewFlexGrid(2, 1);

  auto* hardwareBox = NewBox(page, "Hardware Information:", wxVERTICAL);
  auto* hardwareGrid = NewFlexGrid(0, 2);

  modelLabel = NewWhiteLabel(page, "Model:");
  hardwareGrid->Add(modelLabel, 0, wxALL, kBorder);
  modelText = NewInfoField(page, "DUP 1x20");
  hardwareGrid->Add(modelText, 0, wxALL, kBorder);

  serialNumberLabel = NewWhiteLabel(page, "Serial Number:");
  hardwareGrid->Add(serialNumberLabel, 0, wxALL, kBorder);
  serialNumberText = NewInfoField(page, "346257345");
  hardwareGrid->Add(serialNumberText, 0, wxALL, kBorder);

  duplicationCountLabel = NewWhiteLabel(page, "Duplication Count:");
  hardwareGrid->Add(duplicationCountLabel, 0, wxALL, kBorder);
  duplicationCountText = NewInfoField(page, "23344");
  hardwareGrid->Add(duplicationCountText, 0, wxALL, kBorder);

  hardwareBox->Add(hardwareGrid, 1, wxEXPAND, kBorder);
  leftColumn->Add(hardwareBox, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, kBorder);

  auto* temperatureBox = NewBox(page, "Temperature:", wxVERTICAL);
  auto* temperatureGrid = NewFlexGrid(0, 2);

  currentTempLabel = NewText(page, "Current:");
  temperatureGrid->Add(currentTempLabel, 0, wxEXPAND | wxALL, kBorder);
  currentTempValue = NewText(page, "29 C");
  temperatureGrid->Add(currentTempValue, 0, wxALL, kBorder);

  fanOnLabel = NewText(page, "Fan-on Threshold:");
  temperatureGrid->Add(fanOnLabel, 0, wxEXPAND | wxALL, kBorder);
  fanOnValue = NewText(page, wxString::FromUTF8("43 \xC2\xB0"
                                                "C"));
  temperatureGrid->Add(fanOnValue, 0, wxALL, kBorder);

  fanOffLabel = NewText(page, "Fan-off Threshold:");
  temperatureGrid->Add(fanOffLabel, 0, wxEXPAND | wxALL, kBorder);
  fanOffValue = NewText(page, wxString::FromUTF8("40 \xC2\xB0"
                                                 "C"));
  temperatureGrid->Add(fanOffValue, 0, wxALL, kBorder);

  temperatureBox->Add(temperatureGrid, 1, wxEXPAND, kBorder);
  leftColumn->Add(temperatureBox, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, kBorder);

  infoRow->Add(leftColumn, 0, wxEXPAND | wxBOTTOM, kBorder);

  // Right column: firmware versions and upgrades.
  auto* rightColumn = NewFlexGrid(2, 1, wxVERTICAL);
  rightColumn->AddGrowableRow(0);

  auto* firmwareBox = NewBox(page, "Firmware:", wxVERTICAL);
  firmwareBox->SetMinSize(wxSize(480, -1));

  auto* firmwareGrid = NewFlexGrid(2, 1, wxVERTICAL);
  firmwareGrid->AddGrowableCol(0);
  firmwareGrid->AddGrowableRow(1);

  auto* motherboardRow = new wxBoxSizer(wxHORIZONTAL);
  motherboardFirmwareLabel = NewText(page, "Motherboard Firmware Version:");
  motherboardRow->Add(motherboardFirmwareLabel, 0, wxALL, kBorder);
  motherboardFirmwareText = NewInfoField(page, "v2012.11.29.1923", wxTRANSPARENT_WINDOW);
  motherboardRow->Add(motherboardFirmwareText, 1, wxALL, kBorder);
  firmwareGrid->Add(motherboardRow, 0, wxEXPAND, kBorder);

  auto* bodyOuter = new wxBoxSizer(wxHORIZONTAL);
  auto* bodyInner = new wxBoxSizer(wxVERTICAL);
  auto* firmwareBody = new wxBoxSizer(wxHORIZONTAL);

  auto* moduleColumn = new wxBoxSizer(wxVERTICAL);

  auto* moduleLabelBox = new wxBoxSizer(wxVERTICAL);
  moduleFirmwareLabel = NewText(page, "Module Firmware Versions:");
  moduleLabelBox->Add(moduleFirmwareLabel, 0, wxLEFT | wxRIGHT | wxTOP, kBorder);
  moduleColumn->Add(moduleLabelBox, 0, 0, kBorder);

  auto* moduleWindowBox = new wxBoxSizer(wxVERTICAL);
  moduleFirmwareWindow = new wxScrolledWindow(page, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                              wxHSCROLL | wxVSCROLL | wxBORDER_SUNKEN, "panel");
  moduleFirmwareWindow->SetScrollRate(5, 5);
  nerivo::layout::ShowSunkenBorder(moduleFirmwareWindow);
  moduleFirmwareSizer = new wxBoxSizer(wxVERTICAL);
  moduleFirmwareWindow->SetSizer(moduleFirmwareSizer);
  moduleFirmwareWindow->Layout();
  moduleFirmwareSizer->Fit(moduleFirmwareWindow);
  moduleWindowBox->Add(moduleFirmwareWindow, 1, wxEXPAND | wxALL, kBorder);
  moduleColumn->Add(moduleWindowBox, 1, wxEXPAND, kBorder);

  firmwareBody->Add(moduleColumn, 1, wxEXPAND, kBorder);

  auto* upgradeColumn = new wxBoxSizer(wxVERTICAL);

  upgradeNoteLabel = NewText(page, wxEmptyString);
  upgradeColumn->Add(upgradeNoteLabel, 0, wxLEFT | wxRIGHT | wxTOP, kBorder);

  upgradeMotherboardButton = new wxButton(page, wxID_ANY, "Upgrade Motherboard...");
  upgradeColumn->Add(upgradeMotherboardButton, 0, wxEXPAND | wxALL, kBorder);
  upgradeMasterButton = new wxButton(page, wxID_ANY, "Upgrade Master Module...");
  upgradeColumn->Add(upgradeMasterButton, 0, wxEXPAND | wxALL, kBorder);
  upgradeSlavesButton = new wxButton(page, wxID_ANY, "Upgrade Slave Modules...");
  upgradeColumn->Add(upgradeSlavesButton, 0, wxEXPAND | wxALL, kBorder);

  auto* rangeBox = NewBox(page, "Range:", wxHORIZONTAL);
  // Side by side, so centring can only mean across the row: the label sits
  // level with the middle of the spin controls.
  const int rangeFlags = wxALL | wxALIGN_CENTER_VERTICAL;
  upgradeRangeFromSpin = NewSpin(page, 50, wxSP_ARROW_KEYS | wxSP_WRAP, 1, 20, 1);
  rangeBox->Add(upgradeRangeFromSpin, 0, rangeFlags, kBorder);
  upgradeRangeToLabel = NewText(page, "to");
  rangeBox->Add(upgradeRangeToLabel, 0, rangeFlags, kBorder);
  upgradeRangeToSpin = NewSpin(page, 50, wxSP_ARROW_KEYS | wxSP_WRAP, 1, 20, 20);
  rangeBox->Add(upgradeRangeToSpin, 0, rangeFlags, kBorder);
  upgradeColumn->Add(rangeBox, 0, wxALIGN_CENTER_HORIZONTAL, kBorder);

  upgradeColumn->Add(0, 0, 1, wxEXPAND, kBorder);

  copyInfoButton = new wxButton(page, wxID_ANY, "Copy device info to clipboard");
  upgradeColumn->Add(copyInfoButton, 0, wxALL, kBorder);

  firmwareBody->Add(upgradeColumn, 0, wxEXPAND, kBorder);

  bodyInner->Add(firmwareBody, 1, wxEXPAND, kBorder);
  bodyOuter->Add(bodyInner, 1, wxEXPAND, kBorder);
  firmwareGrid->Add(bodyOuter, 1, wxEXPAND, kBorder);

  firmwareBox->Add(firmwareGrid, 1, wxEXPAND, kBorder);
  rightColumn->Add(firmwareBox, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, kBorder);

  infoRow->Add(rightColumn, 1, wxEXPAND | wxRIGHT | wxTOP | wxBOTTOM, kBorder);

  pageSizer->Add(infoRow, 1, wxALIGN_CENTER_HORIZONTAL, kBorder);

  FinishPanelPage(mainNotebook, infoPage, infoPanel, pageSizer, "Information", false);
}

void mainWindowStatic::BuildAboutPage() {
  aboutPanel = NewPage(mainNotebook, wxTAB_TRAVERSAL);
  wxPanel* const page = aboutPanel;

  auto* pageSizer = new wxBoxSizer(wxVERTICAL);
  pageSizer->Add(0, 0, 1, wxEXPAND, kBorder);

  auto* aboutBox = NewBox(page, wxEmptyString, wxVERTICAL);
  aboutBox->SetMinSize(wxSize(300, -1));

  aboutTitleLabel = NewText(page, "Nerivo Manager 1.0");
  aboutBox->Add(aboutTitleLabel, 0, wxLEFT | wxRIGHT | wxTOP | wxALIGN_CENTER_HORIZONTAL, kBorder);

  aboutBuildLabel = NewText(page, "Build - 2013-03-31 - 19:23:11");
  aboutBox->Add(aboutBuildLabel, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER_HORIZONTAL, kBorder);

  aboutNoticeLabel = NewText(page, "Copyright (C) 2026 the Nerivo Manager developers. MIT licence (Expat).");
  aboutBox->Add(aboutNoticeLabel, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, kBorder);

  aboutLink = new wxHyperlinkCtrl(page, wxID_ANY, "nerivo.example", "https://nerivo.example/", wxDefaultPosition,
                                  wxDefaultSize, wxHL_DEFAULT_STYLE);
  aboutBox->Add(aboutLink, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxALIGN_CENTER_HORIZONTAL, kBorder);

  pageSizer->Add(aboutBox, 0, wxALIGN_CENTER_HORIZONTAL, kBorder);
  pageSizer->Add(0, 0, 1, wxEXPAND, kBorder);

  FinishPage(mainNotebook, aboutPanel, pageSizer, "About", false);
}

void mainWindowStatic::BuildDebugPage() {
  debugPanel = NewPage(mainNotebook, wxTAB_TRAVERSAL);

  debugSizer = new wxBoxSizer(wxHORIZONTAL);

  debugLogText = new wxTextCtrl(debugPanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL);
  NoLengthLimit(debugLogText);
  debugSizer->Add(debugLogText, 1, wxEXPAND | wxALL, kBorder);

  auto* buttons = new wxBoxSizer(wxVERTICAL);
  debugLogClearButton = new wxButton(debugPanel, wxID_ANY, "Clear Log");
  buttons->Add(debugLogClearButton, 0, wxALL, kBorder);
  debugLogSaveButton = new wxButton(debugPanel, wxID_ANY, "Save Log...");
  buttons->Add(debugLogSaveButton, 0, wxALL, kBorder);
  debugSizer->Add(buttons, 0, 0, kBorder);

  FinishPage(mainNotebook, debugPanel, debugSizer, "Debug", false);
}

void mainWindowStatic::BuildProcessBox() {
  processBox = NewBox(this, "Process", wxVERTICAL);

  auto* processSizer = new wxBoxSizer(wxVERTICAL);
  auto* processGrid = NewFlexGrid(3, 1, wxVERTICAL, wxFLEX_GROWMODE_ALL);
  processGrid->AddGrowableCol(0);

  // Four figures side by side, each a label and its value.
  auto* figuresRow = new wxGridSizer(1, 4, 0, 0);
  auto addFigure = [&](int rows, int cols, wxStaticText*& label, const wxString& labelText, wxStaticText*& value,
                       const wxString& valueText) {
    auto* cell = NewFlexGrid(rows, cols);
    label = NewText(this, labelText);
    cell->Add(label, 0, wxALL, kBorder);
    value = NewText(this, valueText);
    cell->Add(value, 0, wxALL, kBorder);
    figuresRow->Add(cell, 1, wxEXPAND, kBorder);
  };
  addFigure(1, 8, elapsedTimeLabel, "Elapsed Time:", elapsedTimeText, "00:04:38");
  addFigure(2, 2, remainingTimeLabel, "Remaining Time:", remainingTimeText, "00:06:13");
  addFigure(2, 2, processSizeLabel, "Size:", processSizeText, "400 MB / 1024 MB");
  addFigure(2, 2, speedLabel, "Speed:", speedText, "23.4 MB/s");
  processGrid->Add(figuresRow, 1, wxEXPAND, kBorder);

  progressGauge = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxSize(-1, 18), wxGA_HORIZONTAL);
  progressGauge->SetValue(43);
  nerivo::layout::ShowFullHeightBar(progressGauge);
  processGrid->Add(progressGauge, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, kBorder);

  auto* statusRow = new wxBoxSizer(wxHORIZONTAL);
  auto* indicatorRow = new wxBoxSizer(wxHORIZONTAL);

  auto addLight = [&](wxStaticText*& led, const wxColour& colour, wxStaticText*& label, const wxString& text) {
    led = NewIndicatorSquare(this, colour);
    indicatorRow->Add(led, 0, wxALL, kBorder);
    label = NewText(this, text);
    indicatorRow->Add(label, 0, wxALL, kBorder);
  };
  addLight(readyLed, IndicatorGrey(), readyLabel, "Ready");
  addLight(duplicatingLed, kIndicatorGreen, duplicatingLabel, "Duplicating");
  addLight(verifyingLed, IndicatorGrey(), verifyingLabel, "Verifying");
  addLight(doneLed, IndicatorGrey(), doneLabel, "Done");

  processErrorLed = NewIndicatorSquare(this, IndicatorGrey());
  indicatorRow->Add(processErrorLed, 0, wxALL, kBorder);

  // Long device errors wrap at 500 pixels, but the text never takes more
  // than 350 pixels of the row; the tool tip shows the whole error.
  processErrorText = new wxStaticText(this, wxID_ANY, "Error", wxDefaultPosition, wxSize(500, -1), 0);
  processErrorText->Wrap(500);
  processErrorText->SetToolTip("Error " + wxString('_', 228));
  processErrorText->SetMaxSize(wxSize(350, -1));
  // The 500 pixels given at creation are the wrapping width, not a minimum:
  // a minimum above the 350-pixel maximum would push the whole row wider.
  processErrorText->SetMinSize(wxSize(-1, -1));
  indicatorRow->Add(processErrorText, 0, wxALL, kBorder);

  statusRow->Add(indicatorRow, 1, 0, kBorder);

  auto* startCell = new wxGridSizer(1, 1, 0, 0);
  startButton = new wxButton(this, wxID_ANY, "Start");
  startCell->Add(startButton, 1, wxEXPAND | wxALL, kBorder);
  statusRow->Add(startCell, 0, 0, kBorder);

  processGrid->Add(statusRow, 0, wxEXPAND, kBorder);
  processSizer->Add(processGrid, 0, wxEXPAND, kBorder);
  processBox->Add(processSizer, 0, wxEXPAND, kBorder);
  mainGrid->Add(processBox, 1, wxEXPAND | wxALL, kBorder);
}
