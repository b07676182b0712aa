// The application object: start-up and shutdown, the two timers and the main
// loop that polls the link, dispatches the box's messages and carries out one
// queued operator action per tick.
#pragma once

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/snglinst.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/DeviceLogFile.h"
#include "app/ImageDigest.h"
#include "app/ImageFeed.h"
#include "app/OperatorBox.h"
#include "app/RunEstimate.h"
#include "app/RunTracker.h"
#include "link/DuplicatorLink.h"
#include "ui/ClickInfo.h"
#include "ui/mainWindow.h"
#include "ui/layout/FirmwareDialog.h"

class NerivoManager : public wxApp {
 public:
  NerivoManager();
  ~NerivoManager() override;

  // The product: the single-instance guard, then Start on the libusb device
  // with running timers.
  bool OnInit() override;
  int OnExit() override;

  // True when another instance holds the guard; that instance is told
  // through the toolkit's error log and nothing else is created.
  bool AnotherInstanceRuns();
  void ReleaseInstanceGuard() { instanceChecker.reset(); }

  // Everything start-up does after the guard, on the given USB device. With
  // runTimers false the timers exist but never fire: a test runs Tick and
  // BlinkTick by hand.
  void Start(std::unique_ptr<nerivo::UsbDevice> device, bool runTimers);

  // Ends what Start began: timers, the open file, the firmware dialog, the
  // window and the link. Start may follow again.
  void Stop();

  // One loop tick, one blink tick.
  void Tick();
  void BlinkTick();

  mainWindow* Window() const { return window.get(); }
  nerivo::DuplicatorLink* Link() const { return link.get(); }
  const nerivo::RunEstimate& Estimate() const { return estimate; }
  // The last digest pass over the image file: path, size and SHA-256.
  const std::optional<nerivo::DigestResult>& ImageDigestResult() const;
  // The image file as data source (app/ImageFeed.h); null before Start.
  nerivo::ImageFeed* Feed() const { return imageFeed.get(); }
  int ShownDeviceCount() const { return shownDeviceCount; }

  // How the modal boxes and the file dialog reach the operator. The defaults
  // show the toolkit's dialogs over the main window; tests answer instead.
  // askOperator returns the toolkit's answer (wxID_OK, wxID_CANCEL, ...);
  // chooseFile returns the chosen path, empty when the operator cancelled.
  std::function<int(const nerivo::OperatorBox& box)> askOperator;
  std::function<wxString(const wxString& message)> chooseFile;

  // Shows one modal box: an earlier box still open is destroyed first, and
  // none is left behind once the answer is in.
  int ShowBox(const nerivo::OperatorBox& box);

  // Run records and the device log on disk (app/RunRecording.cpp). Start
  // keeps neither: OnInit keeps them in the user's folders, a test in its
  // own. An empty folder keeps nothing of that kind. The records folder is
  // also the About page's link.
  void SetRecordsFolder(const std::string& folder);
  // The folder the command line asked for (--records-dir), taken by OnInit.
  static inline std::string requestedRecordsFolder;
  void SetDeviceLogFolder(const std::string& folder);
  const std::string& RecordsFolder() const { return recordsFolder; }
  // The last run record's files, their path without extension; empty before any.
  const std::string& LastRunRecord() const { return lastRunRecord; }

 private:
  void OnTimer(wxTimerEvent& event);
  void PollDeviceList();
  void DispatchMessage(const nerivo::LinkMessage& message);
  void DispatchClick(const nerivo::ClickInfo& click);
  void PumpImageData();
  void ShowConnectAttempt(int32_t result);
  void DestroyFirmwareDialog();
  void Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool YieldAndCheck();

  void OnConnectClick(const nerivo::ClickInfo& click);
  // The operator's end of the connection: the link closed, the window cleared.
  void CloseConnection();
  void OnStartStopClick(const nerivo::ClickInfo& click);
  void OnCardInfoClick(const nerivo::ClickInfo& click);
  void OnProcessStatus(const nerivo::LinkMessage& message);
  void OnTimeTick(const nerivo::LinkMessage& message);
  void OnCardState(const nerivo::LinkMessage& message);
  void OnModuleUpdate(const nerivo::LinkMessage& message);
  void OnSystemState();
  void ShowConnectedOnce();

  // Settings exchange (app/SettingsExchange.cpp).
  void OnSaveSettingsClick();
  void OnReadSettingsClick();
  void OnSettingsSaved();
  void OnSettings(const nerivo::LinkMessage& message);
  void ShowHostSettings();

  // Image file as data source (app/ImageSource.cpp).
  void MakeImageFeed();
  void OnDataRequest(const nerivo::LinkMessage& message);
  void StartImageStream(int previousState, int newState);
  bool ImageAllowsStart();

  // Firmware upgrades (app/FirmwareUpgrade.cpp) and the device report
  // (app/DeviceReport.cpp).
  bool StartFirmwareUpgrade(uint8_t kind);
  void OnFlashErase(const nerivo::LinkMessage& message);
  void OnFlashProgram(const nerivo::LinkMessage& message);
  void OnFlashDone(const nerivo::LinkMessage& message);
  FirmwareDialog* FirmwareDialogOnDemand();
  bool FlashReportUsable(const nerivo::LinkMessage& message);
  bool AnnounceModule();
  void CancelFirmwareUpgrade();
  void CopyDeviceInfo();

  // Run records and the device log on disk (app/RunRecording.cpp).
  void TrackRunStatus(const nerivo::LinkMessage& message);
  void TrackRunConnectionLoss();
  void WriteRunRecord();
  void KeepDeviceLogLine(const std::string& line);

  std::unique_ptr<wxSingleInstanceChecker> instanceChecker;
  std::unique_ptr<wxTimer> loopTimer;
  std::unique_ptr<wxTimer> blinkTimer;
  bool timersRunning = false;
  std::FILE* openFile = nullptr;
  bool openFileIsFirmware = false;
  int64_t imageFileSize = 0;
  // The image file as data source, and how it reaches the operator. The
  // file above is then the firmware file only.
  std::unique_ptr<nerivo::OperatorPort> imagePort;
  std::unique_ptr<nerivo::ImageFeed> imageFeed;
  nerivo::RunEstimate estimate;
  bool settingsReadPending = false;
  wxWeakRef<wxDialog> messageBox;
  wxWeakRef<mainWindow> window;
  std::unique_ptr<nerivo::DuplicatorLink> link;
  wxWeakRef<FirmwareDialog> firmwareDialog;
  int32_t firstModule = 0;
  int32_t lastModule = 0;
  int32_t currentModule = 0;
  int32_t shownDeviceCount = 0;

  // The link's state as the previous tick saw it, and this tick's reading.
  bool wasConnected = false;
  bool lastErrorFlag = false;
  bool tickConnected = false;

  // Diagnostics of the USB layer that arrive before the link exists.
  std::vector<std::string> earlyUsbLines;
  // The device texts last shown in the choice, and whether the automatic
  // connect waits after the operator's Disconnect.
  std::vector<std::string> shownDeviceTexts;
  bool autoConnectHeld = false;
  // Device indexes of the duplicators last listed, in choice order.
  std::vector<int32_t> listedIndexes;

  // Run records and the device log on disk.
  nerivo::RunTracker runTracker;
  nerivo::SourceFacts runSource;
  std::string recordsFolder;
  std::string lastRunRecord;
  nerivo::DeviceLogFile deviceLogFile;

  wxDECLARE_EVENT_TABLE();
};
