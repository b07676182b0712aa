// The main window's behaviour: the display operations the main loop calls and
// the handlers that turn the operator's actions into queued ClickInfo records.
#pragma once

#include <wx/timer.h>
#include <wx/weakref.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/Records.h"
#include "ui/ClickInfo.h"
#include "ui/DisplayCodes.h"
#include "ui/ProcessText.h"
#include "ui/RunSummary.h"
#include "app/history/HistoryStore.h"
#include "ui/layout/mainWindowStatic.h"

namespace nerivo {
class HistoryPage;
}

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
  // While a firmware upgrade runs its buttons stay disabled, whatever
  // EnableDeviceButtons says.
  void SetUpgradeRunning(bool running);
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
  void UpdateProcessStatus(nerivo::ClockTime elapsed, nerivo::ClockTime remaining, nerivo::SizeProgress size, int speed,
                           int percent, int stateMagnitude, bool errorState, int buttonMode, int mediaTesting);
  void SetTimes(nerivo::ClockTime elapsed, nerivo::ClockTime remaining);
  void ShowDeviceError(const char* text);
  // A firmware upgrade's step and percentage (below 0: none) in the process
  // box, so that it can be followed when its dialog is covered; an empty
  // step clears it.
  void ShowFirmwareStep(const std::string& step, int percent);
  // The error text back to its plain label, without the tool tip of an old error.
  void ClearDeviceError();

  // Port grid and module lines.
  void SetCardStatus(int module, int port, int displayCode);
  void BlinkTiles();
  void AddModule(bool showPorts, int fwMajor, int fwMinor, int fwKind, int moduleError);
  int UpdateModule(bool showPorts, int module, int fwMajor, int fwMinor, int fwKind, int moduleError);
  void ClearModules();
  void ShowPortStatus();
  void HidePortStatus();

  // While a batch lives, the steps that lay out and draw the whole window
  // only note it; the window is laid out and drawn once, when the batch ends.
  // Nothing is frozen: the window keeps what it showed until then.
  class RedrawBatch {
   public:
    explicit RedrawBatch(mainWindow& window);
    ~RedrawBatch();
    RedrawBatch(const RedrawBatch&) = delete;
    RedrawBatch& operator=(const RedrawBatch&) = delete;

   private:
    wxWeakRef<mainWindow> window;
  };

  // Information page texts.
  void SetModel(const char* text);
  void SetMotherboardFirmware(const char* text);
  void SetDuplicationCount(int count);
  void SetSerialNumber(const uint8_t bytes[6]);
  void SetTemperature(int degrees);

  // Information page requests (ui/InfoPage.cpp): the slave upgrade range as
  // the operator set it, unchecked, and the buttons that queue an upgrade or
  // the device report.
  void GetUpgradeRange(int& first, int& last);
  void SetUpgradeRange(int first, int last);
  void OnUpgradeMotherboardClick(wxCommandEvent& event) override;
  void OnUpgradeMasterClick(wxCommandEvent& event) override;
  void OnUpgradeSlavesClick(wxCommandEvent& event) override;
  void OnCopyInfoClick(wxCommandEvent& event) override;
  // Says on the copy button, for a few seconds, whether the report reached
  // the clipboard.
  void ConfirmInfoCopied(bool copied);
  wxString CopyInfoLabel() const;

  // Settings form: filled by the settings form's own code.
  void ShowSettings(int mode, int dataSource, int pattern, int microSdMode, int slaveSizeRule, int masterSizeRule,
                    int customSize, int customSizeValue, int customUnit, int customOffsetValue, int mediaTest,
                    int mediaTestThousandths, int recoveryAttempts, int allowedRecoveries);
  void ClearImageFilePath();
  // Image files dropped on the window or on the source field (ui/ImageDrop.cpp):
  // one regular file, while the picker takes one, becomes the picker's path;
  // anything else is refused with a box that says why.
  bool DropImageFiles(const wxArrayString& files);
  wxString ImageDropRefusal(const wxArrayString& files) const;
  // The folder the picker's dialog opens in.
  void SetImageStartFolder(const std::string& folder);
  // A key with its modifiers (wxACCEL_CTRL ...) as the window's shortcuts
  // take it (ui/Keyboard.cpp); false when no shortcut has that key.
  bool PressShortcut(int flags, int key);
  // The line under the image file picker, and below it the image's whole
  // SHA-256 in a read-only field that can be selected and copied (empty:
  // hidden) (ui/ImageInfo.cpp).
  void SetImageInfo(const wxString& text, const std::string& sha256 = {});
  wxString ImageInfo() const;
  wxString ImageSha256() const;

  int portPageShown = 0;
  // How long the copy button keeps its confirmation; tests shorten it.
  int copyNoteMilliseconds = 3000;

  // Read access for the main loop and for tests.
  int ModuleCount() const { return moduleCount; }
  int TileDisplayCode(int module, int port) const;
  int MasterDisplayCode() const { return masterDisplayCode; }
  wxWindow* CardTile(int module, int port) const;
  // The side of every card tile in pixels: 14 on a small screen, more where
  // the page has room (ui/TileSize.cpp).
  int TileSide() const;
  wxStaticText* ModuleVersionLabel(int module) const;
  const nerivo::BlinkState& Blink() const { return blink; }
  int RelayoutCount() const { return relayoutCount; }
  int RelayoutTimerId() const { return relayoutTimer.GetId(); }
  bool RelayoutTimerRunning() const { return relayoutTimer.IsRunning(); }

  // The time on the monotonic clock that the blinking follows, from its
  // start (the first blink tick of the program); tests replace it.
  std::function<std::chrono::steady_clock::duration()> blinkClock;

  // How message boxes and the save dialog reach the operator; tests replace them.
  std::function<void(const wxString& message, const wxString& caption)> showMessage;
  std::function<wxString(const wxString& suggestedName)> askSavePath;
  // Given each line the device log view shows, time stamp and all, and
  // each text the debug view shows.
  std::function<void(const std::string& line)> onDeviceLogLine;
  std::function<void(const std::string& text)> onDebugLogText;
  // How many lines each log view keeps (0: no limit); older ones make way
  // (ui/LogTail.cpp). And where the whole logs are kept, for the note that
  // takes their place.
  std::size_t logViewLineLimit = 100000;
  void ShowLogFolders(const std::string& deviceLog, const std::string& debugLog);
  // Where "Save Log..." opens: the folder a log was last saved in, else the
  // one the logs are kept in, else the home folder.
  wxString LogSaveFolder() const;
  // What the window asks of whoever runs it: let pending events run (after a
  // blink or an entry's relayout), and end the program's loop when the window
  // is closed. Unset, the window only does its own part.
  std::function<void()> processPendingEvents;
  std::function<void()> endMainLoop;
  // Asked first when the window is to close: true holds the close back
  // while a firmware upgrade writes flash (the owner asks the operator and
  // closes the window itself if told to). canRefuse is false for a close
  // that cannot be vetoed.
  std::function<bool(bool canRefuse)> holdCloseForUpgrade;
  // Asked when the operator closes the window: true keeps it open (the
  // close is vetoed). Unset, the window always closes.
  std::function<bool()> keepOpenOnClose;

  // The About page's link that opens the run records folder
  // (ui/RecordsFolderLink.cpp); an empty folder removes it.
  void ShowRecordsFolder(const std::string& folder);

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
  // Gives the page tabs the keyboard focus when no usable control has it.
  void KeepKeyboardFocus();
  void SelectAllOnCtrlA(wxTextCtrl* view, wxKeyEvent& event);
  void SaveLogAsked(wxTextCtrl* view);
  void AppendDeviceText(const std::string& formatted);
  void KeepLogTail(wxTextCtrl* view, std::size_t& lines, const std::string& appended);
  std::size_t deviceLogLines = 0;
  std::size_t debugLogLines = 0;
  std::string deviceLogFolder;
  std::string debugLogFolder;
  wxString lastLogSaveFolder;
  wxWindow* TileWindow(int m, int p) const;
  void SetTileColour(int m, int p, nerivo::TileColour colour);
  void PaintTile(wxWindow* tile, nerivo::TileColour colour);
  void PaintPendingTiles();
  int64_t BlinkPhaseNow() const;
  void AcceptImageDrops();
  void OnCardTileKey(wxKeyEvent& event);
  // The tile an arrow key moves to from the tile of window id `id`; null at
  // the grid's edge.
  wxWindow* TileBeside(int id, int key) const;
  void QueueCardInfo(int tileId);
  void SetUpKeyboard();
  bool PressIfUsable(wxButton* button);
  bool ShowPageByShortcut(int index);
  // Grows or shrinks the tiles to the page's room; true when they changed.
  bool FitTilesToPage();
  void SetTileSide(int side);
  void BuildPortColumn(int m);
  void BuildModuleLine(int m);
  static wxColour ModuleLineColour(int m);
  void SetColumnTiles(int m, int moduleError);
  void SetModuleVersion(int m, const std::string& versionText);
  void ShowColumn(int m, bool show);
  void HideUnusedModules();
  void RefreshWholeWindow();
  void ShowNoBoxInformation();

  // The page the operator chose last. Hiding a page on GTK removes its tab
  // and moves the notebook elsewhere; the chosen page comes back with it.
  int wantedPage = 0;
  bool pagesChanging = false;
  void SelectWantedPage();

  bool upgradeRunning = false;
  // The window shows a connected box (its pages, "Disconnect").
  bool boxConnected = false;
  int batchDepth = 0;
  bool redrawPending = false;
  std::optional<nerivo::TileColour> pendingColours[kMaxModules][kPorts];

  wxTimer relayoutTimer;
  // Gives the copy button its own label back after its confirmation.
  wxTimer copyNoteTimer;
  uint8_t resizePending = 0;
  uint8_t relayoutPending = 0;
  int relayoutCount = 0;

  // Module controls, made on first use and kept (hidden) when cleared.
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
  wxTextCtrl* imageShaText = nullptr;

  // ---- Settings form (SettingsForm.cpp) ----
 public:
  // The fourteen values of the box's settings record, from `settings`.
  void ShowSettings(const nerivo::DuplicationSettings& settings);
  // The picked image path in the file system's encoding, cut to size - 1
  // bytes and always terminated (nothing written when size is 0).
  void GetImageFilePath(char* dst, unsigned size) const;
  // The whole picked path in the file system's encoding, never cut, for
  // opening the file; empty when none is picked.
  std::string ImageFilePathForOpen() const;
  int patternValue = 0xAA55;  // the last pattern read from its text, 0xFFFF when refused
  int patternValid = 1;       // 1 when that text was a number

 protected:
  void OnOperationModeChoice(wxCommandEvent& event) override;
  void OnDataSourceChoice(wxCommandEvent& event) override;
  void OnPatternText(wxCommandEvent& event) override;
  void OnSlaveSizeChoice(wxCommandEvent& event) override;
  void OnMasterSizeChoice(wxCommandEvent& event) override;
  void OnCustomSizeCheck(wxCommandEvent& event) override;
  void OnCustomSizeText(wxCommandEvent& event) override;
  void OnCustomUnitsChoice(wxCommandEvent& event) override;
  void OnCustomOffsetText(wxCommandEvent& event) override;
  void OnMediaTestCheck(wxCommandEvent& event) override;
  void OnMediaTestSizeText(wxCommandEvent& event) override;
  void OnRecoveryCheck(wxCommandEvent& event) override;
  void OnRecoveryAttemptsSpin(wxSpinEvent& event) override;
  void OnAllowedRecoveriesSpin(wxSpinEvent& event) override;
  void OnMicroSdModeCheck(wxCommandEvent& event) override;
  void OnSaveSettingsClick(wxCommandEvent& event) override;
  void OnReadSettingsClick(wxCommandEvent& event) override;

 private:
  void ApplyDataSourceRule(int selection);
  void ApplyCustomSizeRule();
  void ApplyMediaTestRule();
  void EnableMediaTestSize(bool enable);
  void EnableRecoveryValues(bool enable);
  void EnableRecovery(bool enable);  // off: also unchecked and both values zeroed
  void QueueClicks(const std::vector<nerivo::ClickInfo>& clicks);
  void QueueEntry(wxTextCtrl* text, const std::optional<nerivo::ClickInfo>& click, const std::string& problem);
  void MarkEntry(wxTextCtrl* text, bool valid);
  void RelayoutAfterEntry(wxSizer* grid);

  // ---- Card marks, the tile legend and the run summary (ui/RunSummary.h) ----
 public:
  using CardMark = nerivo::CardMark;
  // A mark on the card's tile that tells its result without its colour.
  void SetCardMark(int module, int port, CardMark mark);
  wxString CardMarkText(int module, int port) const;
  // The summary of the run that ended, under the tiles: its text, the
  // record's page for "Open Run Record" (empty: no button) and whether
  // "Write Record Again" is offered.
  void ShowRunSummary(const wxString& text, const std::string& recordPage, bool offerWriteAgain);
  wxString RunSummary() const;
  // How a record's page is opened (the desktop's default application);
  // tests replace it. And what "Write Record Again" asks of the application.
  std::function<bool(const std::string& page)> openRecord;
  std::function<void()> onWriteRecordAgain;

 private:
  std::unique_ptr<nerivo::RunNotes> runNotes;

  // ---- The History page and the worn ports on the grid (ui/WornPorts.cpp) ----
 public:
  // The page after the others; its own Alt shortcut.
  nerivo::HistoryPage* History() const { return historyPage; }
  // Marks the tiles of `worn` ports (a corner mark, their figures over the
  // last `runs` runs in the tooltip and the accessible name); the other
  // tiles lose their marks.
  void MarkWornPorts(const std::vector<nerivo::history::PortHealth>& worn, int runs);
  bool TileWorn(int module, int port) const;

 private:
  void BuildHistoryPage();
  void ApplyWornMark(int module, int port);
  nerivo::HistoryPage* historyPage = nullptr;
  wxString wornTexts[kMaxModules][kPorts];

  // ---- Notes of the settings page (ui/SettingsNotes.cpp) ----
 public:
  // Marks the page as holding edits the box does not have (a note above the
  // buttons, Save in bold with a star), or clears the mark.
  void ShowSettingsUnsaved(bool unsaved);
  bool SettingsUnsavedShown() const;
  // Why the entry of `field` is refused, empty when it is not; all refused
  // entries' reasons as the page shows them.
  wxString EntryProblem(const wxTextCtrl* field) const;
  wxString EntryProblemsShown() const;

 private:
  void BuildSettingsNotes();
  // An empty problem clears the field's reason.
  void SetEntryProblem(wxTextCtrl* field, const std::string& problem);
  wxStaticText* unsavedNote = nullptr;
  wxStaticText* entryProblemNote = nullptr;
  std::map<const wxTextCtrl*, wxString> entryProblems;
};

#include "ui/NarrowText.h"
