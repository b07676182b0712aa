#include "app/NerivoManager.h"

#include <wx/log.h>

#include <chrono>
#include <csignal>
#include <variant>

#include "app/BuildStamp.h"
#include "app/UserConfig.h"
#include "app/UserFolders.h"
#include "app/WorkerThreads.h"
#include "app/history/HistoryWriter.h"
#include "ui/HistoryPage.h"
#include "ui/DisplayCodes.h"

using nerivo::ClickInfo;
using nerivo::LinkMessage;

wxBEGIN_EVENT_TABLE(NerivoManager, wxApp) EVT_TIMER(wxID_ANY, NerivoManager::OnTimer) wxEND_EVENT_TABLE()

    namespace {
  // The decoded body of a message, or null when it holds another kind.
  template <class T>
  const T* Body(const LinkMessage& message) {
    return std::get_if<T>(&message.body);
  }

  using FirmwareKind = nerivo::FirmwareUpgrade::Event::Kind;

  constexpr int kTickMs = 100;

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

bool NerivoManager::OnInit() {
  if (desktop.AnotherInstanceRuns()) return false;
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
  std::string historyProblem;
  const std::string historyLocation =
      nerivo::history::HistoryLocation(requestedHistoryDb, nerivo::DefaultConfigFolder(), historyProblem);
  // The History page reads the history on its own thread and looks again
  // whenever the writer stored a run.
  if (window) window->History()->SetLocation(historyLocation);
  runRecording.SetHistory(std::make_unique<nerivo::history::HistoryWriter>(
                              nerivo::history::WriterSettings{historyLocation,
                                                              nerivo::history::DefaultPendingFolder(),
                                                              {},
                                                              [] {
                                                                if (wxTheApp == nullptr) return;
                                                                wxTheApp->CallAfter([] {
                                                                  auto* app = dynamic_cast<NerivoManager*>(wxTheApp);
                                                                  if (app && app->window)
                                                                    app->window->History()->RunsStored();
                                                                });
                                                              }}),
                          historyProblem);
  std::string records = RecordsFolder();
  if (records.empty()) records = requestedRecordsFolder;
  SetRecordsFolder(records.empty() ? nerivo::DefaultRecordsFolder() : records);
  SetDeviceLogFolder(nerivo::DefaultDeviceLogFolder());
  runRecording.SetSpoolFolder(nerivo::DefaultSpoolFolder());
  desktop.LoadUserConfig(nerivo::DefaultConfigFolder());
  if (window) {
    // "Mark worn ports on the grid" as the operator left it; saved as it changes.
    window->History()->SetMarkGrid(desktop.Config().MarkWornPorts());
    window->History()->onMarkGridChanged = [this](bool mark) {
      desktop.Config().SetMarkWornPorts(mark);
      const std::string problem = desktop.Config().Save();
      if (!problem.empty() && link) link->LogDebug("%s\r\n", problem.c_str());
    };
  }
  desktop.ListenForSecondStarts();
  return true;
}

void NerivoManager::Start(std::unique_ptr<nerivo::UsbDevice> device, bool runTimers) {
  const nerivo::BuildDate date = nerivo::ParseBuildDate(__DATE__);
  const std::string title = nerivo::TitleText(date, __TIME__);

  connection.Reset();
  stopByKeyAsked = false;
  window = new mainWindow(nullptr);
  window->processPendingEvents = [this] { Yield(true); };
  window->endMainLoop = [this] {
    desktop.RememberWindowPlace();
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
  // On the reader's thread: the tick is asked for on the main loop's.
  link->OnLateRead([this] { CallAfter([this] { OnLateRead(); }); });
  MakeImageFeed();
  for (const auto& line : earlyUsbLines) link->LogDebug("%s", line.c_str());
  earlyUsbLines.clear();

  window->SetTitle(NarrowText(title));
  desktop.Attention().Watch(window.get(), NarrowText(title));
  window->SetBuildText(nerivo::BuildLineText(date, __TIME__));
  window->Show(true);
  SetTopWindow(window.get());

  Debug("Debug Log test from Top Level\r\n");
  Debug("Sizeof(sys) = %d bytes\r\n", static_cast<int>(sizeof(nerivo::SystemState)));

  settingsExchange.Reset();
  // A close during a run asks first; quitting anyway writes the run's record.
  window->keepOpenOnClose = [this] {
    return runRecording.HoldClose(link && link->IsConnected(), [this] {
      if (!window) return;
      if (link) runRecording.OnClosed(link->Sys());
      window->Close(true);
    });
  };
  window->onWriteRecordAgain = [this] { runRecording.WriteAgain(); };
  runRecording.onEnded = [this](const nerivo::RunRecord& record) { desktop.AnnounceRunEnd(record); };
  firmware.onModuleResult = [this](int module, const std::string& file, int64_t bytes, const std::string& sha256,
                                   const std::string& result) {
    if (link) runRecording.StoreUpgrade(nerivo::history::UpgradeOf(link->Sys(), module, file, bytes, sha256, result));
  };

  Debug("Number of USB devices: %d\r\n", link->AttachedCount());
  std::vector<nerivo::DeviceEntry> list;
  link->EnumerateDevices(list);
  Debug("USB List Size: %d\r\n", static_cast<int>(list.size()));
  for (std::size_t i = 0; i < list.size(); ++i) Debug("Dev %d : %s \r\n", static_cast<int>(i), list[i].name.c_str());

  statusDisplay.Reset();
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
  desktop.Close();
  runRecording.SetImageFeed(nullptr);
  imageFeed.reset();
  firmware.Reset();
  prompts.Clear();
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
  prompts.Clear();
  // A run still going is over for this program: the next Start begins afresh.
  // Its record states what the feed sent, so the feed goes after it.
  if (link) runRecording.OnConnectionLost(link->Sys());
  runRecording.SetImageFeed(nullptr);
  imageFeed.reset();
  settingsExchange.Reset();
  if (window) window->Destroy();
  DeletePendingObjects();
  link.reset();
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
  if (timersRunning && loopTimer) loopTimer->Start(kTickMs);
  if (!deferPrompts) PresentPrompts();
}

// A read cycle ended after its tick stopped waiting for it: it holds the
// box's next data requests. During a stream the next tick comes at once, so
// that the stream does not stand still until the tick after.
void NerivoManager::OnLateRead() {
  if (timersRunning && loopTimer && !inTick && link && link->StreamBusy()) loopTimer->StartOnce(1);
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
        // A run that ends with the box tells it in its own notice.
        const bool runGoing = runRecording.Running();
        runRecording.OnConnectionLost(link->Sys());
        if (!runGoing) desktop.AnnounceBoxLost();
        settingsExchange.Reset();
      }))
    firmware.Handle({.kind = FirmwareKind::ConnectionLost});
  // Commands the box did not take: the link's device log line says so, and
  // what waited for their answer comes back.
  while (!link->failedCommands.empty()) {
    settingsExchange.OnCommandFailed(link->failedCommands.front());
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
  firmware.Handle({.kind = FirmwareKind::Tick});

  while (!link->messages.empty()) {
    const LinkMessage message = std::move(link->messages.front());
    link->messages.pop_front();
    DispatchMessage(message);
  }
  // Image bytes the box asked for in these messages go out now rather than
  // a tick later, so that the link is not left idle between requests.
  if (link->GetDataQuota() != 0 && !firmware.SendFile()) PumpImageData();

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
        if (window) firmware.Handle({.kind = FirmwareKind::BoxState, .systemState = status->state});
      }
      break;
    case nerivo::MSG_CARD_STATE:
      if (const auto* change = Body<nerivo::CardChange>(message)) statusDisplay.OnCardState(*change);
      break;
    case nerivo::MSG_MODULE_UPDATE:
      if (const auto* update = Body<nerivo::ModuleUpdate>(message)) statusDisplay.OnModuleUpdate(*update);
      break;
    case nerivo::MSG_TIME_TICK:
      if (const auto* tick = Body<nerivo::TimeTick>(message)) statusDisplay.OnTimeTick(*tick);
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
        firmware.Handle({.kind = FirmwareKind::DeviceError, .text = error->text});
      }
      break;
    case nerivo::MSG_SYSTEM_STATE:
      statusDisplay.OnSystemState([this] { settingsExchange.OnSystemState(); });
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
          firmware.Handle({.kind = FirmwareKind::DataRequest, .bytes = request->count});
        } else {
          OnDataRequest(*request);
        }
      }
      break;
    case nerivo::MSG_FLASH_ERASE:
    case nerivo::MSG_FLASH_PROGRAM:
    case nerivo::MSG_FLASH_DONE:
      if (const auto* report = Body<nerivo::FlashReport>(message))
        firmware.Handle({.kind = FirmwareKind::Report, .report = *report, .reportLength = message.length});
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
  if (settingsExchange.OnClick(click)) return;
  switch (click[0]) {
    case nerivo::CLICK_CONNECT:
      OnConnectClick(click);
      break;
    case nerivo::CLICK_START_STOP:
      OnStartStopClick(click);
      break;
    case nerivo::CLICK_CARD_INFO:
      if (click.size() >= 3) statusDisplay.ShowCardInfo(click[1], click[2]);
      break;
    case nerivo::CLICK_UPGRADE_MOTHERBOARD:
    case nerivo::CLICK_UPGRADE_MASTER:
    case nerivo::CLICK_UPGRADE_SLAVES:
      firmware.Handle({.kind = FirmwareKind::Start, .upgradeKind = click[0]});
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
    runRecording.OnConnectionLost(link->Sys());
    settingsExchange.Reset();
    firmware.Handle({.kind = FirmwareKind::ConnectionLost});
  }
}

void NerivoManager::OnStartStopClick(const ClickInfo& click) {
  Debug("Clicked Start/Stop/Reset Button; Selection: %d\r\n", static_cast<int>(click[1]));
  if (nerivo::IsStopByKey(click) && nerivo::IsRunPhase(link->Sys().systemState)) {
    AskStopByKey();
    return;
  }
  // A damaged image is refused before anything is asked or sent.
  if (!ImageAllowsStart()) return;
  // A run starts from a ready box: with unsaved edits on the page, the
  // operator says first which settings it runs with.
  if (link->Sys().systemState == nerivo::kSystemStateIdle && !settingsExchange.StartNowOrAsk([this] {
        if (!link || !link->IsConnected() || link->Sys().systemState != nerivo::kSystemStateIdle) {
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

// The keyboard's Stop during a run: the run goes on unless the operator
// says to stop it, and a run that ended meanwhile gets no command.
void NerivoManager::AskStopByKey() {
  // F5 pressed again before the question is answered asks nothing more.
  if (stopByKeyAsked) return;
  stopByKeyAsked = true;
  nerivo::OperatorBox question;
  question.message = "F5 stops the run that is going on. Stop it now?";
  question.caption = "Stop the Run";
  // Enter keeps the run going.
  question.style = wxOK | wxCANCEL | wxCANCEL_DEFAULT | wxICON_QUESTION;
  question.okLabel = "Stop the Run";
  question.cancelLabel = "Keep Running";
  Ask(question, [this](int answer) {
    stopByKeyAsked = false;
    if (answer != wxID_OK) {
      Debug("Stop by F5 cancelled: the run goes on\r\n");
      return;
    }
    if (!link || !link->IsConnected() || !nerivo::IsRunPhase(link->Sys().systemState)) {
      Debug("Stop not sent: the run has already ended\r\n");
      return;
    }
    SendStartStop();
  });
}

void NerivoManager::SendStartStop() {
  link->SendCommand(nerivo::CMD_START_STOP, 0, 0);
  link->ClearDataQuota();
  runRecording.OnStartStopClick(link->Sys());
}

void NerivoManager::OnProcessStatus(const nerivo::ProcessStatus& status) {
  statusDisplay.NoteStateChange(status);
  const bool runBefore = runRecording.Running();
  runRecording.OnProcessStatus(status, link->Sys(), BoxSettings(), window->ImageFilePathForOpen());
  // A new run shows no error text of an old one.
  if (!runBefore && runRecording.Running()) window->ClearDeviceError();
  if (status.previousState == nerivo::kSystemStateFirmware) window->ClearImageFilePath();
  StartImageStream(status.previousState, status.state);
  if (!window) return;
  const int percent = statusDisplay.OnProcessStatus(status, BoxSettings());
  desktop.Attention().Progress(runRecording.Running(), percent);
}

const nerivo::DuplicationSettings& NerivoManager::BoxSettings() const {
  const nerivo::DuplicationSettings* box = settingsExchange.BoxSettings();
  return box != nullptr ? *box : link->Sys().settings;
}

// ---- Firmware upgrade -----------------------------------------------------

void NerivoManager::PumpFirmwareData(std::FILE* image) {
  const nerivo::ImageResult r = link->PumpImageData(image);
  if (r.IsFailed()) {
    link->ClearDataQuota();
    Debug("Cleared Quota because return = -1\r\n");
  } else if (r.IsEnded()) {
    link->SendFillBlock(0xAA);
  }
}
