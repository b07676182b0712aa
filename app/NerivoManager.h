// The application object: start-up and shutdown, the two timers and the main
// loop that polls the link, dispatches the box's messages and carries out one
// queued operator action per tick.
#pragma once

#include <wx/app.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Connection.h"
#include "app/ConnectionWindow.h"
#include "app/DesktopIntegration.h"
#include "app/FirmwareUpgrade.h"
#include "app/ImageDigest.h"
#include "app/ImageFeed.h"
#include "app/OperatorPort.h"
#include "app/PromptQueue.h"
#include "app/RunRecording.h"
#include "app/SettingsExchange.h"
#include "app/StatusDisplay.h"
#include "link/DuplicatorLink.h"
#include "ui/ClickInfo.h"
#include "ui/mainWindow.h"

class NerivoManager : public wxApp, public nerivo::OperatorPort {
 public:
  NerivoManager();
  ~NerivoManager() override;

  // The product: the single-instance guard, then Start on the libusb device
  // with running timers.
  bool OnInit() override;
  int OnExit() override;

  // True when another instance holds the guard. That instance is asked to
  // bring its window forward; when it does not answer, the operator is told
  // through the toolkit's error log. Nothing else is created.
  bool AnotherInstanceRuns() { return desktop.AnotherInstanceRuns(); }
  void ReleaseInstanceGuard() { desktop.ReleaseInstanceGuard(); }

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

  mainWindow* Window() const override { return window.get(); }
  nerivo::FirmwareUpgrade& Firmware() { return firmware; }

  // SIGTERM: logged when it cuts a firmware upgrade short, then the
  // program ends as when its window is closed.
  void OnTerminateSignal();
  nerivo::DuplicatorLink* Link() const { return link.get(); }
  const nerivo::RunEstimate& Estimate() const { return statusDisplay.Estimate(); }
  // The last digest pass over the image file: path, size and SHA-256.
  const std::optional<nerivo::DigestResult>& ImageDigestResult() const;
  // The image file as data source (app/ImageFeed.h); null before Start.
  nerivo::ImageFeed* Feed() const { return imageFeed.get(); }
  int ShownDeviceCount() const { return connection.ShownDeviceCount(); }

  // The operator's boxes and file chooser (OperatorPort): queued by the
  // workflows, shown one at a time after the tick that asked has returned.
  void Ask(const nerivo::OperatorBox& box, Answer then = {}) override;
  void ChooseFile(const nerivo::FileRequest& request, Chosen then) override;
  bool OperatorBusy() const override { return prompts.Busy(); }

  // How a box and the chooser are shown. The defaults show the toolkit's
  // modal dialogs over the main window (the loop timer keeps firing inside
  // them); tests answer instead. askOperator returns the toolkit's answer
  // (wxID_OK, wxID_CANCEL, ...); chooseFile the chosen path, empty when the
  // operator cancelled.
  std::function<int(const nerivo::OperatorBox& box)> askOperator;
  std::function<wxString(const nerivo::FileRequest& request)> chooseFile;
  // False: the queued prompts are shown at the end of the tick that queued
  // them, straight from Tick (tests, whose answers come at once). True (the
  // product): from a call the toolkit makes once the tick has returned.
  // Start sets it from whether the timers run.
  bool deferPrompts = true;
  // Shows what waits, one after the other, each answer delivered as it
  // comes. Does nothing while a prompt is open (it is shown in its turn).
  void PresentPrompts();

  // Run records and the device log on disk (app/RunRecording.h). Start
  // keeps neither: OnInit keeps them in the user's folders, a test in its
  // own. An empty folder keeps nothing of that kind. The records folder is
  // also the About page's link.
  void SetRecordsFolder(const std::string& folder) { runRecording.SetRecordsFolder(folder); }
  // The folder the command line asked for (--records-dir), taken by OnInit.
  static inline std::string requestedRecordsFolder;
  // --history-db: the run history's database; empty for the configured one.
  static inline std::string requestedHistoryDb;
  void SetDeviceLogFolder(const std::string& folder) { runRecording.SetDeviceLogFolder(folder); }
  const std::string& RecordsFolder() const { return runRecording.RecordsFolder(); }
  // The last run record's files, their path without extension; empty before any.
  const std::string& LastRunRecord() const { return runRecording.LastRunRecord(); }
  nerivo::RunRecording& Recording() { return runRecording; }
  const nerivo::SettingsExchange& Settings() const { return settingsExchange; }
  // What the program remembers between runs. OnInit reads it from the
  // user's configuration folder, a test from its own (UseConfigFolder).
  nerivo::UserConfig& Config() { return desktop.Config(); }
  void UseConfigFolder(const std::string& folder) { desktop.LoadUserConfig(folder); }

 private:
  void OnTimer(wxTimerEvent& event);
  // The tick's work, between stopping and restarting the loop timer.
  void RunTick();
  void DispatchMessage(const nerivo::LinkMessage& message);
  void DispatchClick(const nerivo::ClickInfo& click);
  void PumpImageData();
  void OnLateRead();
  // The debug log view, printf-style.
  nerivo::LogSink Debug{[this](const std::string& text) {
    if (window) window->AppendDebugLog("%s", text.c_str());
  }};
  // Shows the waiting prompts later, or at the end of this tick.
  void SchedulePrompts();
  // askOperator and chooseFile as the product has them: the toolkit's modal
  // dialogs over the main window.
  void SetDefaultPresenters();

  void OnConnectClick(const nerivo::ClickInfo& click);
  // The operator's end of the connection: the link closed, the window cleared.
  void CloseConnection();
  void OnStartStopClick(const nerivo::ClickInfo& click);
  void OnProcessStatus(const nerivo::ProcessStatus& status);

  // Start/Stop/Reset as the box gets it, after any question of the settings.
  void SendStartStop();
  void AskStopByKey();
  bool stopByKeyAsked = false;  // the keyboard Stop's question is open or waits
  // The settings the box holds (the link's copy before the box has said).
  const nerivo::DuplicationSettings& BoxSettings() const;

  // Image file as data source (app/ImageSource.cpp).
  void MakeImageFeed();
  void OnDataRequest(const nerivo::DataRequest& request);
  void StartImageStream(int previousState, int newState);
  bool ImageAllowsStart();

  // Firmware upgrades: the box's messages handed to the workflow, and its
  // image pumped from memory. The device report (app/DeviceReport.cpp).
  void PumpFirmwareData(std::FILE* image);
  void CopyDeviceInfo();

  std::unique_ptr<wxTimer> loopTimer;
  std::unique_ptr<wxTimer> blinkTimer;
  bool timersRunning = false;
  // The image file as data source: the image, its size, its pass and digest.
  std::unique_ptr<nerivo::ImageFeed> imageFeed;
  // The boxes and the chooser the workflows asked for.
  nerivo::PromptQueue prompts;
  bool promptsScheduled = false;
  // The box was stopped because the run's image could not be sent whole.
  bool imageRunStopped = false;
  bool inTick = false;
  wxWeakRef<mainWindow> window;
  std::unique_ptr<nerivo::DuplicatorLink> link;
  nerivo::FirmwareUpgrade firmware;

  // The connection workflow, shown on the window.
  nerivo::ConnectionWindow connectionWindow{*this};
  nerivo::Connection connection{connectionWindow};

  // Diagnostics of the USB layer that arrive before the link exists.
  std::vector<std::string> earlyUsbLines;

  // The settings between page and box, the run records, and the box's
  // reports on the window.
  nerivo::SettingsExchange settingsExchange{*this, [this] { return link.get(); }};
  nerivo::RunRecording runRecording{*this};
  nerivo::StatusDisplay statusDisplay{*this, [this] { return link.get(); }};

  // The run's progress in the title and the notice at its end, a second
  // start, and what is remembered between runs.
  nerivo::DesktopIntegration desktop{*this};

  wxDECLARE_EVENT_TABLE();
};
