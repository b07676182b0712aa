#include "app/NerivoManager.h"

#include <wx/log.h>

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <variant>

#include "app/BuildStamp.h"
#include "app/DeviceText.h"
#include "app/SettingsClicks.h"
#include "app/UserFolders.h"
#include "app/WorkerThreads.h"
#include "ui/CardInfo.h"
#include "ui/CardInfoRows.h"
#include "ui/DisplayCodes.h"
#include "ui/LogText.h"

using nerivo::ClickInfo;
using nerivo::ClockTime;
using nerivo::LinkMessage;

wxBEGIN_EVENT_TABLE(NerivoManager, wxApp) EVT_TIMER(wxID_ANY, NerivoManager::OnTimer) wxEND_EVENT_TABLE()

    namespace {
  // The decoded body of a message, or null when it holds another kind.
  template <class T>
  const T* Body(const LinkMessage& message) {
    return std::get_if<T>(&message.body);
  }

  using FirmwareKind = nerivo::FirmwareUpgrade::Event::Kind;
  using FirmwareEventData = nerivo::FirmwareUpgrade::Event;

  // One input of the firmware upgrade, its other fields as `fill` sets them.
  template <typename Fill>
  FirmwareEventData FirmwareEvent(FirmwareKind kind, Fill fill) {
    FirmwareEventData event;
    event.kind = kind;
    fill(event);
    return event;
  }
  FirmwareEventData FirmwareEvent(FirmwareKind kind) {
    return FirmwareEvent(kind, [](FirmwareEventData&) {});
  }

}  // namespace

NerivoManager::NerivoManager()
    : firmware(nerivo::FirmwareUpgrade::Services{
          this,
          [this] { return link.get(); },
          [this](const std::string& line) { Debug("%s", line.c_str()); },
          [this](const std::string& line) {
            if (window) window->AppendDeviceLog("%s", line.c_str());
          },
          [this] { CloseConnection(); },
      }) {
  SetAppName("nerivo-manager");
  SetDefaultPresenters();
}

void NerivoManager::OnTerminateSignal() {
  firmware.NoteForcedEnd("SIGTERM received");
  if (window) {
    window->holdCloseForUpgrade = nullptr;
    window->Close(true);
  } else {
    ExitMainLoop();
  }
}

NerivoManager::~NerivoManager() = default;

bool NerivoManager::AnotherInstanceRuns() {
  instanceChecker = std::make_unique<wxSingleInstanceChecker>();
  // A guard that cannot be made does not stop the program.
  if (!instanceChecker->CreateDefault()) return false;
  if (!instanceChecker->IsAnotherRunning()) return false;
  // The running one brings its window forward: this start has done its job.
  if (nerivo::InstanceChannel::AskToRaise(nerivo::DefaultInstanceSocket(), 3000)) {
    instanceChecker.reset();
    return true;
  }
  wxLogError("Another program instance is already running, aborting.");
  // Shown now, before the process ends.
  wxLog::FlushActive();
  instanceChecker.reset();
  return true;
}

bool NerivoManager::OnInit() {
  if (AnotherInstanceRuns()) return false;
  // Handled in the main loop, not in the signal's context.
  SetSignalHandler(SIGTERM, [](int) {
    if (auto* app = dynamic_cast<NerivoManager*>(wxTheApp)) app->OnTerminateSignal();
  });
  Start(nerivo::CreateLibusbDevice([this](const std::string& line) {
          if (link) {
            link->LogDebug("%s", line.c_str());
          } else {
            earlyUsbLines.push_back(line);
          }
        }),
        true);
  std::string records = RecordsFolder();
  if (records.empty()) records = requestedRecordsFolder;
  SetRecordsFolder(records.empty() ? nerivo::DefaultRecordsFolder() : records);
  SetDeviceLogFolder(nerivo::DefaultDeviceLogFolder());
  LoadUserConfig(nerivo::DefaultConfigFolder());
  ListenForSecondStarts();
  return true;
}

void NerivoManager::Start(std::unique_ptr<nerivo::UsbDevice> device, bool runTimers) {
  const nerivo::BuildDate date = nerivo::ParseBuildDate(__DATE__);
  const std::string title = nerivo::TitleText(date, __TIME__);

  connection.Reset();
  window = new mainWindow(nullptr);
  window->processPendingEvents = [this] { Yield(true); };
  window->endMainLoop = [this] {
    RememberWindowPlace();
    ExitMainLoop();
  };
  window->holdCloseForUpgrade = [this](bool canRefuse) {
    return firmware.HoldClose(canRefuse, [this] {
      if (!window) return;
      window->holdCloseForUpgrade = nullptr;
      window->Close(true);
    });
  };
  link = std::make_unique<nerivo::DuplicatorLink>(std::move(device));
  MakeImageFeed();
  for (const auto& line : earlyUsbLines) link->LogDebug("%s", line.c_str());
  earlyUsbLines.clear();

  window->SetTitle(NarrowText(title));
  runAttention.Watch(window.get(), NarrowText(title));
  window->SetBuildText(nerivo::BuildLineText(date, __TIME__));
  window->Show(true);
  SetTopWindow(window.get());

  Debug("Debug Log test from Top Level\r\n");
  Debug("Sizeof(sys) = %d bytes\r\n", static_cast<int>(sizeof(nerivo::SystemState)));

  settingsExchange.Reset();
  window->keepOpenOnClose = [this] { return AskBeforeClosingDuringRun(); };
  window->onWriteRecordAgain = [this] { runRecording.WriteAgain(); };
  runRecording.onEnded = [this](const nerivo::RunRecord& record) { AnnounceRunEnd(record); };

  Debug("Number of USB devices: %d\r\n", link->AttachedCount());
  std::vector<nerivo::DeviceEntry> list;
  link->EnumerateDevices(list);
  Debug("USB List Size: %d\r\n", static_cast<int>(list.size()));
  for (std::size_t i = 0; i < list.size(); ++i) Debug("Dev %d : %s \r\n", static_cast<int>(i), list[i].name.c_str());

  estimate.Reset();
  window->ShowConnected(true);
  window->ShowDisconnected();

  timersRunning = runTimers;
  // Without running timers nothing drives the toolkit's deferred calls: the
  // prompts are shown at the end of each tick instead.
  deferPrompts = runTimers;
  loopTimer = std::make_unique<wxTimer>(this, wxID_ANY);
  blinkTimer = std::make_unique<wxTimer>(this, wxID_ANY);
  if (runTimers) {
    loopTimer->Start(50);
    blinkTimer->Start(125);
  }
}

int NerivoManager::OnExit() {
  instanceChannel.Close();
  runRecording.SetImageFeed(nullptr);
  imageFeed.reset();
  firmware.Reset();
  prompts.clear();
  link.reset();
  // The image's reader and a digest pass still under way have been told to
  // stop: a short while for them to end before the libraries go.
  if (!nerivo::WaitForWorkerThreads(std::chrono::seconds(1)))
    wxLogDebug("An image reader or digest pass had not ended at exit");
  wxApp::OnExit();
  return 0;
}

void NerivoManager::Stop() {
  if (loopTimer) loopTimer->Stop();
  if (blinkTimer) blinkTimer->Stop();
  timersRunning = false;
  firmware.Reset();
  prompts.clear();
  // A run still going is over for this program: the next Start begins afresh.
  // Its record states what the feed sent, so the feed goes after it.
  if (link) runRecording.OnConnectionLost(link->sys);
  runRecording.SetImageFeed(nullptr);
  imageFeed.reset();
  settingsExchange.Reset();
  if (window) window->Destroy();
  DeletePendingObjects();
  link.reset();
}

void NerivoManager::Debug(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::string text = nerivo::FormatLogText(format, args);
  va_end(args);
  if (window) window->AppendDebugLog("%s", text.c_str());
}

// ---- Main loop ------------------------------------------------------------

void NerivoManager::OnTimer(wxTimerEvent& event) {
  if (blinkTimer && event.GetId() == blinkTimer->GetId()) {
    BlinkTick();
  } else if (loopTimer && event.GetId() == loopTimer->GetId()) {
    Tick();
  }
  // Timer events of other owners that reach the application are not ticks.
}

void NerivoManager::BlinkTick() {
  if (window) window->BlinkTiles();
}

void NerivoManager::Tick() {
  if (loopTimer) loopTimer->Stop();
  if (!window || !link) return;
  inTick = true;
  RunTick();
  inTick = false;
  if (timersRunning && loopTimer) loopTimer->Start(100);
  if (!deferPrompts) PresentPrompts();
}

void NerivoManager::RunTick() {
  link->Poll();
  if (link->GetDataQuota() != 0) {
    if (std::FILE* image = firmware.SendFile()) {
      PumpFirmwareData(image);
    } else {
      PumpImageData();
    }
  }
  if (imageFeed) imageFeed->Watch();
  // A connection that ended in this tick is cleaned up below. The look for
  // boxes, which may wait on a box for some tens of milliseconds, is left to
  // the next tick: the clean-up and the look together would hold the window
  // up for longer than it may be.
  if (!connection.LostSinceLastTick(*link)) connection.PollDeviceList(*link);
  if (connection.Observe(*link, [this] {
        runRecording.OnConnectionLost(link->sys);
        settingsExchange.Reset();
      }))
    firmware.Handle(FirmwareEvent(FirmwareKind::ConnectionLost));
  // Commands the box did not take: the link's device log line says so, and
  // what waited for their answer comes back.
  while (!link->failedCommands.empty()) {
    OnCommandFailed(link->failedCommands.front());
    link->failedCommands.pop_front();
  }

  while (!link->deviceLog.empty()) {
    window->AppendDeviceLog("%s", link->deviceLog.front().c_str());
    link->deviceLog.pop_front();
  }
  while (!link->debugLog.empty()) {
    window->AppendDebugLog("%s", link->debugLog.front().c_str());
    link->debugLog.pop_front();
  }

  // Before this tick's messages: a module done in one tick is followed by
  // the next one's announcement a tick later, so a cancel in between is
  // seen first.
  firmware.Handle(FirmwareEvent(FirmwareKind::Tick));

  while (!link->messages.empty()) {
    const LinkMessage message = std::move(link->messages.front());
    link->messages.pop_front();
    DispatchMessage(message);
  }

  if (!window->clickQueue.empty()) {
    const ClickInfo click = window->clickQueue.front();
    window->clickQueue.pop_front();
    DispatchClick(click);
  }
  runRecording.Poll();
}

void NerivoManager::DispatchMessage(const LinkMessage& message) {
  const std::size_t need = nerivo::MinimumPayload(message.type);
  if (message.payload.size() < need) {
    Debug("Message 0x%04x too short (%d bytes)\r\n", static_cast<unsigned>(message.type),
          static_cast<int>(message.payload.size()));
    return;
  }
  switch (message.type) {
    case nerivo::MSG_TEMPERATURE:
      if (const auto* temperature = Body<nerivo::Temperature>(message)) window->SetTemperature(temperature->celsius);
      break;
    case nerivo::MSG_PROCESS_STATUS:
      if (const auto* status = Body<nerivo::ProcessStatus>(message)) {
        OnProcessStatus(*status);
        if (window)
          firmware.Handle(
              FirmwareEvent(FirmwareKind::BoxState, [&](FirmwareEventData& e) { e.systemState = status->state; }));
      }
      break;
    case nerivo::MSG_CARD_STATE:
      if (const auto* change = Body<nerivo::CardChange>(message)) OnCardState(*change);
      break;
    case nerivo::MSG_MODULE_UPDATE:
      if (const auto* update = Body<nerivo::ModuleUpdate>(message)) OnModuleUpdate(*update);
      break;
    case nerivo::MSG_TIME_TICK:
      if (const auto* tick = Body<nerivo::TimeTick>(message)) OnTimeTick(*tick);
      break;
    case nerivo::MSG_SERIAL_NUMBER:
      if (const auto* serial = Body<nerivo::SerialNumber>(message)) {
        const auto& b = serial->bytes;
        Debug("Got serial number: %02x%02x%02x%02x%02x%02x\r\n", b[0], b[1], b[2], b[3], b[4], b[5]);
      }
      break;
    case nerivo::MSG_DEVICE_ERROR:
      if (const auto* error = Body<nerivo::DeviceError>(message)) {
        window->ShowDeviceError(error->text.c_str());
        firmware.Handle(FirmwareEvent(FirmwareKind::DeviceError, [&](FirmwareEventData& e) { e.text = error->text; }));
      }
      break;
    case nerivo::MSG_SYSTEM_STATE:
      OnSystemState();
      break;
    case nerivo::MSG_SETTINGS_SAVED:
      settingsExchange.OnSaved();
      break;
    case nerivo::MSG_SETTINGS:
      settingsExchange.OnSettings(message);
      break;
    case nerivo::MSG_IMAGE_SIZE_REQUEST:
      if (imageFeed) imageFeed->OnSizeRequest();
      break;
    case nerivo::MSG_DATA_REQUEST:
      if (const auto* request = Body<nerivo::DataRequest>(message)) {
        if (firmware.OwnsDataRequests()) {
          firmware.Handle(
              FirmwareEvent(FirmwareKind::DataRequest, [&](FirmwareEventData& e) { e.bytes = request->count; }));
        } else {
          OnDataRequest(*request);
        }
      }
      break;
    case nerivo::MSG_FLASH_ERASE:
    case nerivo::MSG_FLASH_PROGRAM:
    case nerivo::MSG_FLASH_DONE:
      OnFlashReport(message);
      break;
    default:
      break;
  }
}

void NerivoManager::DispatchClick(const ClickInfo& click) {
  if (click.size() < 2) {
    Debug("Click Info wrong size (%d)\r\n", static_cast<int>(click.size()));
    return;
  }
  std::string log;
  switch (nerivo::ApplySettingsClick(link->sys.settings, click, log)) {
    case nerivo::SettingsClickResult::Applied:
    case nerivo::SettingsClickResult::TooShort:
      if (!log.empty()) Debug("%s", log.c_str());
      settingsExchange.OnEdit();
      return;
    case nerivo::SettingsClickResult::NotASettingsClick:
      break;
  }
  switch (click[0]) {
    case nerivo::CLICK_CONNECT:
      OnConnectClick(click);
      break;
    case nerivo::CLICK_START_STOP:
      OnStartStopClick(click);
      break;
    case nerivo::CLICK_CARD_INFO:
      if (click.size() >= 3) OnCardInfoClick(click);
      break;
    case nerivo::CLICK_UPGRADE_MOTHERBOARD:
    case nerivo::CLICK_UPGRADE_MASTER:
    case nerivo::CLICK_UPGRADE_SLAVES:
      firmware.Handle(FirmwareEvent(FirmwareKind::Start, [&](FirmwareEventData& e) { e.upgradeKind = click[0]; }));
      break;
    case nerivo::CLICK_SAVE_SETTINGS:
      settingsExchange.OnSaveClick();
      break;
    case nerivo::CLICK_READ_SETTINGS:
      settingsExchange.OnReadClick();
      break;
    case nerivo::CLICK_COPY_INFO:
      CopyDeviceInfo();
      break;
    default:
      Debug("ERROR: Unknown Button Click: %d,%d \r\n", static_cast<int>(click[0]), static_cast<int>(click.size()));
      break;
  }
}

// ---- Connection -----------------------------------------------------------

void NerivoManager::CloseConnection() { connection.Close(*link); }

void NerivoManager::OnConnectClick(const ClickInfo& click) {
  if (connection.OnConnectClick(*link, click[1]) == nerivo::Connection::ClickResult::Disconnected) {
    runRecording.OnConnectionLost(link->sys);
    settingsExchange.Reset();
    firmware.Handle(FirmwareEvent(FirmwareKind::ConnectionLost));
  }
}

void NerivoManager::OnCommandFailed(uint8_t code) {
  switch (code) {
    case nerivo::CMD_SAVE_SETTINGS:
    case nerivo::CMD_SETTINGS_DATA:
    case nerivo::CMD_READ_SETTINGS:
      // No answer comes: the settings buttons are usable again.
      settingsExchange.OnNotTaken();
      window->EnableDeviceButtons();
      break;
    default:
      break;
  }
}

void NerivoManager::SetDeviceList(const std::vector<std::string>& texts) { window->SetDeviceList(texts); }
void NerivoManager::ShowConnecting() { window->ShowConnecting(); }
void NerivoManager::ShowDisconnected() { window->ShowDisconnected(); }
void NerivoManager::SetErrorLed(bool on) { window->SetErrorLed(on); }
void NerivoManager::ClearModules() { window->ClearModules(); }
void NerivoManager::DeviceLog(const std::string& line) { window->AppendDeviceLog("%s", line.c_str()); }
void NerivoManager::DebugLog(const std::string& line) { Debug("%s", line.c_str()); }

void NerivoManager::OnStartStopClick(const ClickInfo& click) {
  Debug("Clicked Start/Stop/Reset Button; Selection: %d\r\n", static_cast<int>(click[1]));
  // A damaged image is refused before anything is asked or sent.
  if (!ImageAllowsStart()) return;
  // A run starts from a ready box: with unsaved edits on the page, the
  // operator says first which settings it runs with.
  if (link->sys.systemState == nerivo::kSystemStateIdle && !settingsExchange.StartNowOrAsk([this] {
        if (!link || !link->IsConnected() || link->sys.systemState != nerivo::kSystemStateIdle) {
          Debug("Start not sent: the box is no longer ready\r\n");
          return;
        }
        // Saved, the edits may have made a damaged image the source.
        if (!ImageAllowsStart()) return;
        SendStartStop();
      })) {
    return;
  }
  SendStartStop();
}

void NerivoManager::SendStartStop() {
  link->SendCommand(nerivo::CMD_START_STOP, 0, 0);
  link->ClearDataQuota();
  runRecording.OnStartStopClick(link->sys);
}

const nerivo::DuplicationSettings& NerivoManager::BoxSettings() const {
  const nerivo::DuplicationSettings* box = settingsExchange.BoxSettings();
  return box != nullptr ? *box : link->sys.settings;
}

bool NerivoManager::AskBeforeClosingDuringRun() {
  if (!runRecording.Running() || !link || !link->IsConnected()) return false;
  if (closeQuestionOpen) return true;
  closeQuestionOpen = true;
  nerivo::OperatorBox question;
  question.message =
      "A duplication run is under way. Quit anyway?\n\n"
      "The box goes on with the run without the program; its record is written now, marked as not finished.";
  question.caption = "Quit During a Run";
  question.style = wxOK | wxCANCEL | wxICON_WARNING;
  question.okLabel = "Quit";
  question.cancelLabel = "Keep Running";
  Ask(question, [this](int answer) {
    closeQuestionOpen = false;
    if (answer != wxID_OK || !window) return;
    if (link) runRecording.OnClosed(link->sys);
    window->Close(true);
  });
  return true;
}

void NerivoManager::MarkCard(int module, int port) {
  const nerivo::CardState* card = nerivo::CardAt(link->sys, module, port);
  if (card == nullptr) return;
  const nerivo::CardResult result = nerivo::CardResultOf(card->state);
  window->SetCardMark(module, port,
                      result == nerivo::CardResult::Passed   ? mainWindow::CardMark::Passed
                      : result == nerivo::CardResult::Failed ? mainWindow::CardMark::Failed
                                                             : mainWindow::CardMark::None);
}

// ---- Status messages ------------------------------------------------------

void NerivoManager::ShowConnectedOnce() {
  window->ShowPortStatus();
  window->ShowConnected(true);
}

void NerivoManager::OnProcessStatus(const nerivo::ProcessStatus& status) {
  const nerivo::SystemState& sys = link->sys;
  const int newState = status.state;
  const int32_t done = status.done;
  const int32_t total = status.total;
  Debug("System State Change: %d(%d) -> %d(%d) DS: %d %02d:%02d:%02d  %2d.%d MB/s  %8d/%d\r\n", sys.previousSystemState,
        status.previousCode, sys.systemState, status.stateCode, static_cast<int>(sys.settings.dataSource), status.hours,
        status.minutes, status.seconds, status.speedWhole, status.speedTenths, done, total);
  const bool runBefore = runRecording.Running();
  runRecording.OnProcessStatus(status, sys, BoxSettings(), window->ImageFilePathForOpen());
  // A new run shows no error text of an old one.
  if (!runBefore && runRecording.Running()) window->ClearDeviceError();

  if (status.previousState == nerivo::kSystemStateIdle) estimate.Reset();
  if (status.previousState == nerivo::kSystemStateFirmware) window->ClearImageFilePath();
  StartImageStream(status.previousState, newState);
  if (!window) return;

  const ClockTime elapsed{status.hours, status.minutes, status.seconds};
  const int percent = nerivo::PercentDone(done, total);
  const bool errorState = nerivo::IsErrorState(newState);
  const int32_t speed = status.SpeedThousandths();
  // A ready box (after a Reset as well) shows no figures of an earlier run.
  const bool ready = newState == nerivo::kSystemStateIdle;
  const ClockTime remaining =
      ready ? nerivo::kUnknownTime
            : estimate.AddSample(speed, done, total,
                                 nerivo::VerifyPassAhead(sys.systemState, static_cast<int32_t>(BoxSettings().verify)));
  Debug("Speed: %d  AvgSpeed: %.2f\r\n", speed, static_cast<double>(estimate.Average()));
  Debug("Progress: %d  %d  %d\r\n", done, total, percent);

  window->UpdateProcessStatus(
      elapsed, remaining, ready ? nerivo::SizeProgress{0, 0} : nerivo::SizeProgress{done, total}, speed,
      ready           ? 0
      : percent == 99 ? 100
                      : percent,
      std::abs(newState), errorState, nerivo::ButtonModeOf(newState), static_cast<int32_t>(sys.mediaTesting));
  runAttention.Progress(runRecording.Running(), percent == 99 ? 100 : percent);
  if (nerivo::HasReported(sys.systemState) && !window->portPageShown) ShowConnectedOnce();
  if (nerivo::DeviceButtonsAllowed(newState)) {
    window->EnableDeviceButtons();
  } else {
    window->DisableDeviceButtons();
  }
}

void NerivoManager::OnTimeTick(const nerivo::TimeTick& tick) {
  window->SetTimes(ClockTime{tick.hours, tick.minutes, tick.seconds}, estimate.Tick());
}

void NerivoManager::OnCardState(const nerivo::CardChange& change) {
  const int module = change.module;
  const int port = change.port;
  Debug("Card %2d.%d State Change: %d -> %d\r\n", module, port, change.previousState, change.state);
  const nerivo::CardState* card = nerivo::CardAt(link->sys, module, port);
  const int storedPrevious = card != nullptr ? card->previousState : change.previousState;
  window->SetCardStatus(module, port, nerivo::SingleCardDisplayCode(change.state, storedPrevious));
  if (module >= 1) MarkCard(module, port);
}

void NerivoManager::OnModuleUpdate(const nerivo::ModuleUpdate& update) {
  const int m = update.module;
  Debug("Module Update: m = %d\r\n", m);
  if (update.major == 0 && update.minor == 0) {
    window->UpdateModule(false, m, 0, 0, update.kind, update.error);
  } else {
    window->UpdateModule(true, m, update.major, update.minor, update.kind, update.error);
  }
  for (int port = 0; port < mainWindow::kPorts; ++port) {
    const nerivo::CardState* card = nerivo::CardAt(link->sys, m, port);
    if (card == nullptr) continue;  // no such module: nothing to read
    // The master tile always follows its own table: the module table's
    // code 7 for a finished master card would leave it without a colour.
    const int code = m == 0 ? nerivo::MasterTileDisplayCode(card->state, card->previousState)
                            : nerivo::ModulePortDisplayCode(card->state, card->previousState);
    if (code != nerivo::kTileUnchanged) window->SetCardStatus(m, port, code);
    if (m >= 1) MarkCard(m, port);
  }
  if (nerivo::HasReported(link->sys.systemState) && !window->portPageShown) ShowConnectedOnce();
}

void NerivoManager::OnSystemState() {
  const nerivo::SystemState& sys = link->sys;
  // The window's module controls are reused, not rebuilt: the whole pass is
  // short and draws once, at the end, so the window is neither frozen nor
  // yielded to on the way (a frozen window is drawn black by the X server).
  // A paused card keeps the code its tile had before.
  int keptCodes[nerivo::kModuleCount][mainWindow::kPorts] = {};
  const int keptModules = window->ModuleCount();
  for (int j = 1; j < keptModules; ++j) {
    for (int port = 0; port < mainWindow::kPorts; ++port) keptCodes[j][port] = window->TileDisplayCode(j, port);
  }
  std::optional<mainWindow::RedrawBatch> batch(std::in_place, *window);
  window->ClearModules();
  const nerivo::ModuleInfo& master = sys.modules[0];
  Debug("Master Firmware: %d.%d.%c\r\n", static_cast<int>(master.fwMajor), static_cast<int>(master.fwMinor),
        static_cast<int32_t>(master.fwKind) != 0 ? 'm' : 's');
  window->HidePortStatus();
  window->SetMotherboardFirmware(nerivo::FieldText(sys.motherboardFirmware).c_str());
  window->SetDuplicationCount(sys.duplicationCount);
  window->SetModel(nerivo::FieldText(sys.model).c_str());
  window->SetSerialNumber(sys.serialNumber);

  for (int j = 0; j < nerivo::kModuleCount; ++j) {
    const nerivo::ModuleInfo& module = sys.modules[j];
    Debug("Module %d valid: %d  Module Error: %d\r\n", j, static_cast<int>(module.valid),
          static_cast<int>(module.moduleError));
    if (module.valid != 0) {
      const int major = module.fwMajor;
      const int minor = module.fwMinor;
      window->AddModule(major != 0 || minor != 0, major, minor, module.fwKind, module.moduleError);
      for (int port = 0; port < mainWindow::kPorts; ++port) {
        const nerivo::CardState* card = nerivo::CardAt(sys, j, port);
        if (j >= 1) MarkCard(j, port);
        int code = nerivo::ModulePortDisplayCode(card->state, card->previousState);
        if (code == nerivo::kTileUnchanged) {
          if (j == 0 || j >= keptModules) continue;  // the master's is kept as it is; a new tile has none
          code = keptCodes[j][port];
        }
        window->SetCardStatus(j, port, code);
      }
    } else {
      window->AddModule(false, -1, 0, 0, 0);
    }
  }

  const nerivo::CardState* masterCard = nerivo::CardAt(sys, 0, 0);
  const int masterCode = nerivo::MasterTileDisplayCode(masterCard->state, masterCard->previousState);
  if (masterCode != nerivo::kTileUnchanged) window->SetCardStatus(0, 0, masterCode);

  const int state = sys.systemState;
  window->UpdateProcessStatus(nerivo::kUnknownTime, nerivo::kUnknownTime, nerivo::SizeProgress{-1, 1}, -1, 0,
                              std::abs(state), nerivo::IsErrorState(state), nerivo::ButtonModeOf(state),
                              static_cast<int32_t>(sys.mediaTesting));
  settingsExchange.OnSystemState();
  if (nerivo::HasReported(state)) ShowConnectedOnce();
  if (nerivo::DeviceButtonsAllowed(state)) {
    window->EnableDeviceButtons();
  } else {
    window->DisableDeviceButtons();
  }
  batch.reset();
}

// ---- Card information -----------------------------------------------------

void NerivoManager::OnCardInfoClick(const ClickInfo& click) {
  const auto rows = nerivo::BuildCardInfoRows(link->sys, click[1], click[2]);
  if (!rows) {
    Debug("No card port %d, %d\r\n", static_cast<int>(click[1]), static_cast<int>(click[2]));
    return;
  }
  auto* dialog = new CardInfo(nullptr, *rows);
  dialog->Show(true);
  SetTopWindow(dialog);
}

// ---- Firmware upgrade -----------------------------------------------------

void NerivoManager::OnFlashReport(const LinkMessage& message) {
  const auto* report = Body<nerivo::FlashReport>(message);
  if (report == nullptr) return;  // the dispatch has checked the lengths already
  firmware.Handle(FirmwareEvent(FirmwareKind::Report, [&](FirmwareEventData& e) {
    e.report = *report;
    e.reportLength = message.length;
  }));
}

void NerivoManager::PumpFirmwareData(std::FILE* image) {
  const int64_t r = link->PumpImageData(image);
  if (r == nerivo::kImageFailed) {
    link->ClearDataQuota();
    Debug("Cleared Quota because return = %lld\r\n", static_cast<long long>(r));
  } else if (r == nerivo::kImageEnded) {
    link->SendFillBlock(0xAA);
  }
}
