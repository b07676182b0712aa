// The main window's behaviour: the display operations the main loop calls and
// the handlers that turn the operator's actions into queued ClickInfo records.
#pragma once

#include <wx/timer.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ui/ClickInfo.h"
#include "ui/DisplayCodes.h"
#include "ui/ProcessText.h"
#include "ui/layout/mainWindowStatic.h"

class mainWindow : public mainWindowStatic {
 public:
  static constexpr int kMaxModules = 21;
  static constexpr int kPorts = 6;

  explicit mainWindow(wxWindow* parent);
  ~mainWindow() override;

  // Operator actions waiting for the main loop; handlers append at the back.
  std::deque<nerivo::ClickInfo> clickQueue;

  // Connection panel.
  void ShowConnecting();
  void ShowConnected(bool enableButton);
  void ShowDisconnected();
  void EnableDeviceButtons();
  void DisableDeviceButtons();
  void SetErrorLed(bool on);
  void SetDeviceList(std::vector<std::string> names);
  void SetBuildText(const std::string& text);

  // Log views. Formatted text is cut at 5119 characters.
  void AppendDeviceLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void AppendDebugLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the whole view to `path`; false (and an "Error" box naming the
  // file) when it cannot be written.
  bool SaveLog(wxTextCtrl* view, const wxString& path);

  // Process box.
  void UpdateProcessStatus(nerivo::ClockTime elapsed, nerivo::ClockTime remaining, nerivo::SizeProgress size,
                           int speed, int percent, int stateMagnitude, bool errorState, int buttonMode,
                           int mediaTesting);
  void SetTimes(nerivo::ClockTime elapsed, nerivo::ClockTime remaining);
  void ShowDeviceError(const char* text);

  // Port grid and module lines.
  void SetCardStatus(int module, int port, int displayCode);
  void BlinkTiles();
  void AddModule(bool showPorts, int fwMajor, int fwMinor, int fwKind, int moduleError);
  int UpdateModule(bool showPorts, int module, int fwMajor, int fwMinor, int fwKind, int moduleError);
  void ClearModules();
  void ShowPortStatus();
  void HidePortStatus();

  // Information page texts.
  void SetModel(const char* text);
  void SetMotherboardFirmware(const char* text);
  void SetDuplicationCount(int count);
  void SetSerialNumber(const uint8_t bytes[6]);
  void SetTemperature(int degrees);

  // Settings form: filled by the settings form's own code.
  void ShowSettings(int mode, int dataSource, int pattern, int microSdMode, int slaveSizeRule, int masterSizeRule,
                    int customSize, int customSizeValue, int customUnit, int customOffsetValue, int mediaTest,
                    int mediaTestThousandths, int recoveryAttempts, int allowedRecoveries);
  void ClearImageFilePath();
  // The image file's whole path in the file system's encoding, never cut.
  std::string ImageFilePathForOpen() const;
  // The line under the image file picker (ui/ImageInfo.cpp).
  void SetImageInfo(const wxString& text);
  wxString ImageInfo() const;

  int portPageShown = 0;

  // Read access for the main loop and for tests.
  int ModuleCount() const { return moduleCount; }
  int TileDisplayCode(int module, int port) const;
  int MasterDisplayCode() const { return masterDisplayCode; }
  wxWindow* CardTile(int module, int port) const;
  wxStaticText* ModuleVersionLabel(int module) const;
  const nerivo::BlinkState& Blink() const { return blink; }
  int RelayoutCount() const { return relayoutCount; }
  int RelayoutTimerId() const { return relayoutTimer.GetId(); }

  // How message boxes and the save dialog reach the operator; tests replace them.
  std::function<void(const wxString& message, const wxString& caption)> showMessage;
  std::function<wxString()> askSavePath;

  // Controls, for the application and tests.
  wxTextCtrl* DeviceLogView() const { return deviceLogText; }
  wxTextCtrl* DebugLogView() const { return debugLogText; }

 protected:
  void OnClose(wxCloseEvent& event) override;
  void OnSize(wxSizeEvent& event) override;
  void OnConnectClick(wxCommandEvent& event) override;
  void OnNotebookPageChanged(wxNotebookEvent& event) override;
  void OnCardTileEnter(wxMouseEvent& event) override;
  void OnCardTileClick(wxMouseEvent& event) override;
  void OnCardTileFocus(wxFocusEvent& event) override;
  void OnDeviceLogPanelFocus(wxFocusEvent& event) override;
  void OnDeviceLogKeyDown(wxKeyEvent& event) override;
  void OnDeviceLogClearClick(wxCommandEvent& event) override;
  void OnDeviceLogSaveClick(wxCommandEvent& event) override;
  void OnDebugPanelFocus(wxFocusEvent& event) override;
  void OnDebugLogKeyDown(wxKeyEvent& event) override;
  void OnDebugLogClearClick(wxCommandEvent& event) override;
  void OnDebugLogSaveClick(wxCommandEvent& event) override;
  void OnStartClick(wxCommandEvent& event) override;

 private:
  void OnRelayoutTimer(wxTimerEvent& event);
  void ShowConnectionLook(bool connected, bool choiceEnabled, bool buttonEnabled, const wxString& label);
  void SetDeviceButtons(bool enabled);
  void SelectAllOnCtrlA(wxTextCtrl* view, wxKeyEvent& event);
  void SaveLogAsked(wxTextCtrl* view);
  void AppendDeviceText(const std::string& formatted);
  void SetTileColour(wxWindow* tile, nerivo::TileColour colour);
  void BuildPortColumn(int m, bool showPorts, int moduleError);
  void BuildModuleLine(int m, const std::string& versionText);
  void ShowColumn(int m, bool show);
  void RefreshWholeWindow();

  // The page the operator chose last. Hiding a page on GTK removes its tab
  // and moves the notebook elsewhere; the chosen page comes back with it.
  int wantedPage = 0;
  bool pagesChanging = false;
  void SelectWantedPage();

  wxTimer relayoutTimer;
  uint8_t resizePending = 0;
  uint8_t relayoutPending = 0;
  int relayoutCount = 0;

  int moduleCount = 0;
  wxFlexGridSizer* moduleColumns[kMaxModules] = {};
  wxStaticText* cardTiles[kMaxModules][kPorts] = {};
  wxWindowID cardTileIds[kMaxModules][kPorts] = {};
  int tileDisplayCodes[kMaxModules][kPorts] = {};
  int masterDisplayCode = 0;
  wxStaticText* moduleNumberLabels[kMaxModules] = {};
  wxPanel* modulePanels[kMaxModules] = {};
  wxFlexGridSizer* modulePanelSizers[kMaxModules] = {};
  wxStaticText* moduleNameLabels[kMaxModules] = {};
  wxStaticText* moduleVersionLabels[kMaxModules] = {};

  nerivo::BlinkState blink;
  wxStaticText* imageInfoText = nullptr;
};

// A narrow text from the box or the system as a wxString: the locale's
// character set, or byte for byte as Latin-1 where that fails, so no text is
// ever lost to a conversion error.
wxString NarrowText(const std::string& text);
