// Layout of the main window: every control, sizer, text, font and colour, and
// the binding of control events to the virtual handler slots that mainWindow
// overrides. After construction this class never touches its controls again.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/filepicker.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

// The controls are protected raw pointers so that the derived mainWindow can drive them directly;
// for example, it hides portStatusPanel and settingsPage while no box is connected, and it
// relabels startButton.
class mainWindowStatic : public wxDialog {
 protected:
  // Top row: "Device Selection".
  wxBoxSizer* topSizer;
  // mainWindow lays this out again, along with mainNotebook and topSizer, after showing the port
  // page, so that columns that came or went change the window.
  wxFlexGridSizer* mainGrid;
  wxStaticBoxSizer* deviceSelectionBox;
  wxFlexGridSizer* deviceSelectionGrid;
  // Entry 0 is always the "Choose a USB device..." prompt and devices start at index 1; a connect
  // click queues the raw selection index, prompt included.
  wxChoice* deviceChoice;
  // This static text is used as a lamp: only its background colour changes, green when connected
  // and the theme grey otherwise.
  wxStaticText* connectedLed;
  wxStaticText* connectedLabel;
  wxStaticText* errorLed;
  wxStaticText* errorLabel;
  // Its label cycles through "Connecting...", "Disconnect" and "Connect", and each click only
  // queues a connect request for the selected device.
  wxButton* connectButton;
  // mainWindow's page-change handler treats selection 2 as the device log and 5 as the debug log,
  // so the page order fixes those numbers.
  wxNotebook* mainNotebook;

  // "Port Status" page.
  wxPanel* portStatusPanel;
  wxBoxSizer* portStatusSizer;
  wxBoxSizer* portColumnsSizer;
  wxStaticBoxSizer* masterBox;
  // The master's only tile: mainWindow maps module 0 to it whatever port is asked for, and it
  // stands in the bottom row, left of module 1.
  wxStaticText* masterCardTile;
  wxStaticText* masterModuleLabel;
  // mainWindow appends one port column per module here, made the first time that module number
  // appears and afterwards only hidden or shown again.
  wxStaticBoxSizer* slavesBox;
  // The rows run from port 5 at the top to port 0 at the bottom, in the same order mainWindow adds
  // each column's tiles.
  wxStaticText* slavePortLabel5;
  wxStaticText* slavePortLabel4;
  wxStaticText* slavePortLabel3;
  wxStaticText* slavePortLabel2;
  wxStaticText* slavePortLabel1;
  wxStaticText* slavePortLabel0;
  wxStaticText* slaveModuleRowLabel;

  // "Duplication Settings" page: the panel, inside its scrolling page.
  wxScrolledWindow* settingsPage;
  wxPanel* settingsPanel;
  wxFlexGridSizer* operatingParametersGrid;
  wxStaticText* operationModeLabel;
  wxChoice* operationModeChoice;
  wxStaticText* dataSourceLabel;
  wxChoice* dataSourceChoice;
  wxStaticText* sourceFileLabel;
  // mainWindow empties this through ClearImageFilePath.
  wxFilePickerCtrl* sourceFilePicker;
  wxStaticText* patternLabel;
  wxTextCtrl* patternText;
  wxStaticText* slaveSizeLabel;
  wxChoice* slaveSizeChoice;
  wxStaticText* masterSizeLabel;
  wxChoice* masterSizeChoice;
  wxCheckBox* customSizeCheck;
  wxStaticText* customSizeLabel;
  wxTextCtrl* customSizeText;
  wxStaticText* customUnitsLabel;
  wxChoice* customUnitsChoice;
  wxStaticText* customOffsetLabel;
  wxTextCtrl* customOffsetText;
  wxFlexGridSizer* mediaTestGrid;
  wxCheckBox* mediaTestCheck;
  wxStaticText* mediaTestSizeLabel;
  wxTextCtrl* mediaTestSizeText;
  wxStaticText* mediaTestPercentLabel;
  wxFlexGridSizer* recoveryGrid;
  wxCheckBox* recoveryCheck;
  wxStaticText* recoveryAttemptsLabel;
  wxSpinCtrl* recoveryAttemptsSpin;
  wxStaticText* allowedRecoveriesLabel;
  wxSpinCtrl* allowedRecoveriesSpin;
  wxCheckBox* microSdModeCheck;
  // When an upgrade ends, mainWindow re-enables the three upgrade buttons to match this button's
  // enabled state, so it is the reference state for the device buttons.
  wxButton* saveSettingsButton;
  wxButton* readSettingsButton;

  // "Device Log" page.
  wxPanel* deviceLogPanel;
  wxBoxSizer* deviceLogSizer;
  // Ctrl+A selects the whole log, and clearing it also resets mainWindow's kept line count.
  wxTextCtrl* deviceLogText;
  wxButton* deviceLogClearButton;
  wxButton* deviceLogSaveButton;

  // "Information" page: the panel, inside its scrolling page.
  wxScrolledWindow* infoPage;
  wxPanel* infoPanel;
  wxStaticText* modelLabel;
  wxTextCtrl* modelText;
  wxStaticText* serialNumberLabel;
  wxTextCtrl* serialNumberText;
  wxStaticText* duplicationCountLabel;
  wxTextCtrl* duplicationCountText;
  wxStaticText* currentTempLabel;
  wxStaticText* currentTempValue;
  wxStaticText* fanOnLabel;
  wxStaticText* fanOnValue;
  wxStaticText* fanOffLabel;
  wxStaticText* fanOffValue;
  wxStaticText* motherboardFirmwareLabel;
  wxTextCtrl* motherboardFirmwareText;
  wxStaticText* moduleFirmwareLabel;
  // Its minimum width only grows, to the widest module line plus a scroll bar and 4 pixels, so a
  // long version text is never cut.
  wxScrolledWindow* moduleFirmwareWindow;
  wxBoxSizer* moduleFirmwareSizer;
  wxStaticText* upgradeNoteLabel;
  // These stay disabled while an upgrade runs, even if the device buttons are enabled.
  wxButton* upgradeMotherboardButton;
  wxButton* upgradeMasterButton;
  wxButton* upgradeSlavesButton;
  wxSpinCtrl* upgradeRangeFromSpin;
  wxStaticText* upgradeRangeToLabel;
  wxSpinCtrl* upgradeRangeToSpin;
  wxButton* copyInfoButton;

  // "About" page.
  wxPanel* aboutPanel;
  wxStaticText* aboutTitleLabel;
  wxStaticText* aboutBuildLabel;
  wxStaticText* aboutNoticeLabel;
  wxHyperlinkCtrl* aboutLink;

  // "Debug" page.
  wxPanel* debugPanel;
  wxBoxSizer* debugSizer;
  wxTextCtrl* debugLogText;
  wxButton* debugLogClearButton;
  wxButton* debugLogSaveButton;

  // Bottom row: "Process".
  wxStaticBoxSizer* processBox;
  wxStaticText* elapsedTimeLabel;
  wxStaticText* elapsedTimeText;
  wxStaticText* remainingTimeLabel;
  wxStaticText* remainingTimeText;
  // Its label switches between "Size:" for a duplication and "Firmware:" while an upgrade step is
  // shown.
  wxStaticText* processSizeLabel;
  wxStaticText* processSizeText;
  wxStaticText* speedLabel;
  wxStaticText* speedText;
  // Every value set is clamped to 0 through the gauge's range.
  wxGauge* progressGauge;
  wxStaticText* readyLed;
  wxStaticText* readyLabel;
  wxStaticText* duplicatingLed;
  // This reads "Testing Media" instead while a media test runs.
  wxStaticText* duplicatingLabel;
  wxStaticText* verifyingLed;
  wxStaticText* verifyingLabel;
  wxStaticText* doneLed;
  wxStaticText* doneLabel;
  wxStaticText* processErrorLed;
  // Its label is "Error" while there is no error; a device error is cut with an ellipsis to its
  // maximum width, or 350 pixels, and the tool tip holds the whole text.
  wxStaticText* processErrorText;
  wxButton* startButton;

  // Handler slots, in binding order. Each default body only skips the event.
  virtual void OnClose(wxCloseEvent& event) { event.Skip(); }
  // mainWindow marks a resize as pending and starts a 20 ms relayout timer only if it is not
  // already running, so relayouts stay throttled.
  virtual void OnSize(wxSizeEvent& event) { event.Skip(); }
  virtual void OnConnectClick(wxCommandEvent& event) { event.Skip(); }
  virtual void OnNotebookPageChanged(wxNotebookEvent& event) { event.Skip(); }
  virtual void OnCardTileEnter(wxMouseEvent& event) { event.Skip(); }
  // Tiles that mainWindow creates later are connected straight to this slot, outside the binding
  // list, so a click there turns the tile's id into a card info request.
  virtual void OnCardTileClick(wxMouseEvent& event) { event.Skip(); }
  virtual void OnCardTileFocus(wxFocusEvent& event) { event.Skip(); }
  virtual void OnOperationModeChoice(wxCommandEvent& event) { event.Skip(); }
  virtual void OnDataSourceChoice(wxCommandEvent& event) { event.Skip(); }
  virtual void OnPatternText(wxCommandEvent& event) { event.Skip(); }
  virtual void OnSlaveSizeChoice(wxCommandEvent& event) { event.Skip(); }
  virtual void OnMasterSizeChoice(wxCommandEvent& event) { event.Skip(); }
  virtual void OnCustomSizeCheck(wxCommandEvent& event) { event.Skip(); }
  virtual void OnCustomSizeText(wxCommandEvent& event) { event.Skip(); }
  virtual void OnCustomUnitsChoice(wxCommandEvent& event) { event.Skip(); }
  virtual void OnCustomOffsetText(wxCommandEvent& event) { event.Skip(); }
  virtual void OnMediaTestCheck(wxCommandEvent& event) { event.Skip(); }
  virtual void OnMediaTestSizeText(wxCommandEvent& event) { event.Skip(); }
  virtual void OnRecoveryCheck(wxCommandEvent& event) { event.Skip(); }
  virtual void OnRecoveryAttemptsSpin(wxSpinEvent& event) { event.Skip(); }
  virtual void OnAllowedRecoveriesSpin(wxSpinEvent& event) { event.Skip(); }
  virtual void OnMicroSdModeCheck(wxCommandEvent& event) { event.Skip(); }
  virtual void OnSaveSettingsClick(wxCommandEvent& event) { event.Skip(); }
  virtual void OnReadSettingsClick(wxCommandEvent& event) { event.Skip(); }
  // mainWindow's override passes the focus on to deviceLogText.
  virtual void OnDeviceLogPanelFocus(wxFocusEvent& event) { event.Skip(); }
  virtual void OnDeviceLogKeyDown(wxKeyEvent& event) { event.Skip(); }
  virtual void OnDeviceLogClearClick(wxCommandEvent& event) { event.Skip(); }
  virtual void OnDeviceLogSaveClick(wxCommandEvent& event) { event.Skip(); }
  virtual void OnUpgradeMotherboardClick(wxCommandEvent& event) { event.Skip(); }
  virtual void OnUpgradeMasterClick(wxCommandEvent& event) { event.Skip(); }
  virtual void OnUpgradeSlavesClick(wxCommandEvent& event) { event.Skip(); }
  virtual void OnCopyInfoClick(wxCommandEvent& event) { event.Skip(); }
  virtual void OnDebugPanelFocus(wxFocusEvent& event) { event.Skip(); }
  virtual void OnDebugLogKeyDown(wxKeyEvent& event) { event.Skip(); }
  virtual void OnDebugLogClearClick(wxCommandEvent& event) { event.Skip(); }
  virtual void OnDebugLogSaveClick(wxCommandEvent& event) { event.Skip(); }
  virtual void OnStartClick(wxCommandEvent& event) { event.Skip(); }

 public:
  // mainWindow passes a fixed title, a 1000 by 900 size and a resizable caption style.
  mainWindowStatic(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = wxEmptyString,
                   const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                   long style = wxDEFAULT_DIALOG_STYLE);
  ~mainWindowStatic() override;

  // Copying is refused because a copy would hold the same raw pointers to controls that the window
  // owns.
  mainWindowStatic(const mainWindowStatic&) = delete;
  mainWindowStatic& operator=(const mainWindowStatic&) = delete;

 private:
  // Calls visit(source, event type, handler, sink) for every binding, in
  // binding order; the constructor connects and the destructor disconnects
  // through the same list, so both always agree.
  template <typename Visit>
  void VisitBindings(Visit&& visit);

  // The client size that shows every notebook page whole, without scrolling.
  wxSize WholePagesSize() const;
  // Gives every input the name that assistive technology reads: the label
  // beside it.
  void NameInputs();

  void BuildTopRow();
  void BuildPortStatusPage();
  void BuildSettingsPage();
  void BuildDeviceLogPage();
  void BuildInfoPage();
  void BuildAboutPage();
  void BuildDebugPage();
  void BuildProcessBox();
};
