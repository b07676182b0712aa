// The firmware upgrade workflow: its states, and the one function that moves
// it from one to the next.
#include "app/FirmwareUpgrade.h"

#include <wx/msgdlg.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "app/RunRecord.h"
#include "link/OutsideText.h"
#include "ui/DisplayCodes.h"
#include "ui/mainWindow.h"

namespace nerivo {
namespace {

// Gives the message type of a report step, used only in debug log lines. Done, and any value
// outside the enum, fall through to MSG_FLASH_DONE.
uint16_t ReportType(FlashReport::Step step) {
  switch (step) {
    case FlashReport::Step::Erase:
      return MSG_FLASH_ERASE;
    case FlashReport::Step::Program:
      return MSG_FLASH_PROGRAM;
    case FlashReport::Step::Done:
      break;
  }
  return MSG_FLASH_DONE;
}

}  // namespace

// FollowBoxAfterFailure puts this note where the window shows the device error, once per failure.
const char* const FirmwareUpgrade::kResetNote = "Upgrade cut short: press Reset, then upgrade again";

FirmwareUpgrade::FirmwareUpgrade(Services s) : services(std::move(s)) {}

FirmwareUpgrade::~FirmwareUpgrade() = default;

// A value beyond the table gives "?" instead of a read past its end; a new State needs its name
// inserted at the same position.
const char* FirmwareUpgrade::StateName(State s) {
  // In the order of State.
  static const char* const kNames[] = {"Idle",        "ChoosingFile", "Reading",    "Confirming", "Erasing",
                                       "Programming", "NextModule",   "Cancelling", "Done",       "Failed"};
  const auto index = static_cast<std::size_t>(s);
  return index < std::size(kNames) ? kNames[index] : "?";
}

// Done and Failed count as finished, so Start accepts a new upgrade after either one.
bool FirmwareUpgrade::InProgress() const {
  return state != State::Idle && state != State::Done && state != State::Failed;
}

// The states in which a module has been announced to the box and the upgrade still answers for it.
bool FirmwareUpgrade::Flashing() const {
  return state == State::Erasing || state == State::Programming || state == State::NextModule ||
         state == State::Cancelling;
}

// After a failure, this stays true for as long as the box reports its firmware state, so its
// leftover data requests still reach Handle, which drops them outside Erasing and Programming.
bool FirmwareUpgrade::OwnsDataRequests() const {
  if (Flashing()) return true;
  // A box still in its firmware state after the upgrade ended early asks
  // for bytes that no image file may answer.
  const DuplicatorLink* link = Link();
  return state == State::Failed && link != nullptr && link->Sys().systemState == kSystemStateFirmware;
}

// Null in NextModule and Cancelling, so no bytes are pumped between modules or after a cancel.
std::FILE* FirmwareUpgrade::SendFile() const {
  return state == State::Erasing || state == State::Programming ? image.Stream() : nullptr;
}

bool FirmwareUpgrade::Connected() const {
  const DuplicatorLink* link = Link();
  return link != nullptr && link->IsConnected();
}

// A box with no answer callback, so the operator's reply is not used.
void FirmwareUpgrade::Tell(const wxString& message, const wxString& caption, long style) {
  if (services.port != nullptr) services.port->Ask(OperatorBox{message, caption, style, {}, {}});
}

// The reply comes back as an Answered event, so it is handled against the state at the moment it
// arrives.
OperatorPort::Answer FirmwareUpgrade::Answered() {
  return [this](int answer) { Handle({.kind = Event::Kind::Answered, .answer = answer}); };
}

// ---- the transition function ---------------------------------------------

void FirmwareUpgrade::Handle(const Event& event) {
  using Kind = Event::Kind;
  // Each case checks the state itself, and an event that does not fit is ignored, so late answers,
  // reports and requests change nothing.
  switch (event.kind) {
    case Kind::Start:
      Start(event.upgradeKind);
      return;
    case Kind::FileChosen:
      if (state == State::ChoosingFile) FileChosen(event.path);
      return;
    case Kind::Answered:
      // In ChoosingFile an answer can only come from the retry box that ChosenFileRead opens; OK
      // reads the same path again.
      if (state == State::ChoosingFile) {
        // The retry box of a file that could not be opened.
        if (event.answer == wxID_OK) {
          Debug("Got wxID_OK\r\n");
          LoadChosenFile();
        } else {
          Debug("Got wxID_CANCEL\r\n");
          state = State::Idle;
        }
      } else if (state == State::Confirming) {
        Confirmed(event.answer);
      }
      return;
    case Kind::Report:
      OnReport(event.report, event.reportLength);
      return;
    case Kind::DataRequest:
      // Each request raises the link's send quota. It also counts as progress, because it moves
      // lastReport forward for the watchdog in OnTick.
      if (state == State::Erasing || state == State::Programming) {
        Debug("Request for %d data bytes\r\n", event.bytes);
        if (DuplicatorLink* link = Link()) link->AddDataQuota(event.bytes);
        Debug("Adding %d bytes to quota\r\n", event.bytes);
        lastReport = services.now();
      } else {
        Debug("Request for %d data bytes dropped: no module is being written\r\n", event.bytes);
      }
      return;
    case Kind::BoxState:
      // Seeing the firmware state during Erasing means the box took the announcement, so a later
      // device error is no longer treated as a refusal.
      if (state == State::Erasing && event.systemState == kSystemStateFirmware) boxAnswered = true;
      if (state == State::Failed) FollowBoxAfterFailure(event.systemState);
      // In Cancelling, any state whose magnitude differs from the firmware state is the box's
      // confirmation; a negated firmware state keeps it waiting.
      if (state == State::Cancelling && std::abs(event.systemState) != kSystemStateFirmware) {
        Debug("Firmware upgrade of module %d cancelled; the duplicator confirmed it\r\n", currentModule);
        Fail("The firmware upgrade was cancelled. The flash of " + FirmwareModuleName(currentModule) +
                 " is erased: upgrade it again before the duplicator is used.",
             true);
      }
      return;
    case Kind::DeviceError:
      // The text is kept for the timeout message. Only an error that arrives during Erasing before
      // any answer ends the upgrade; later errors are only logged.
      if (Flashing()) {
        lastBoxText = event.text;
        DeviceLog("Duplicator error during the firmware upgrade of module %d: %s\r\n", currentModule,
                  event.text.c_str());
        if (state == State::Erasing && !boxAnswered) {
          // Its answer to the announcement: the box will not program the
          // module, and says so at once.
          Debug("Firmware upgrade of module %d refused by the duplicator\r\n", currentModule);
          if (DuplicatorLink* link = Link()) link->ClearDataQuota();
          Fail(
              "The firmware upgrade of " + FirmwareModuleName(currentModule) +
                  " failed: the duplicator refused it, and nothing was programmed.\nThe duplicator said: " + event.text,
              true);
        }
      }
      return;
    case Kind::Tick:
      OnTick();
      return;
    case Kind::ConnectionLost:
      // Outside the flashing states, a lost connection gets no message here.
      if (Flashing()) {
        Debug("Firmware upgrade of module %d ended: the connection was lost\r\n", currentModule);
        Fail("The connection to the duplicator was lost during the firmware upgrade of " +
                 FirmwareModuleName(currentModule) +
                 ". Its flash may be left half-programmed: upgrade it again once the duplicator is connected.",
             true);
      }
      return;
  }
}

// ---- steps ----------------------------------------------------------------

void FirmwareUpgrade::Start(uint8_t upgradeKind) {
  // An unknown kind is ignored, with no message.
  const char* word = FirmwareNameWord(upgradeKind);
  if (word == nullptr) return;
  // The upgrade buttons are off during an upgrade, but a click queued
  // before that can still arrive: one upgrade at a time.
  if (InProgress()) {
    Debug("Firmware upgrade refused: an upgrade is in progress\r\n");
    Tell("A firmware upgrade is in progress: wait until it is complete.", "Info", wxOK | wxICON_INFORMATION);
    return;
  }
  // Without a box nothing would ever answer the announcement.
  if (!Connected()) {
    Debug("Firmware upgrade refused: no duplicator is connected\r\n");
    Tell("Connect a duplicator before upgrading its firmware.", "Info", wxOK | wxICON_INFORMATION);
    return;
  }
  mainWindow* window = services.port != nullptr ? services.port->Window() : nullptr;
  if (window == nullptr) return;

  // The range is 0..0 for the master, the window's range for slaves, and 30..30 for the
  // motherboard.
  int first = FIRMWARE_MODULE_MASTER;
  int last = first;
  if (upgradeKind == CLICK_UPGRADE_SLAVES) {
    window->GetUpgradeRange(first, last);
    // Example: a range of 5 to 3 is refused, while 4 to 4 upgrades one module.
    if (last < first) {
      Tell("Invalid Slave Module Range", "Info", wxOK);
      return;
    }
  } else if (upgradeKind == CLICK_UPGRADE_MOTHERBOARD) {
    first = last = FIRMWARE_MODULE_MOTHERBOARD;
  }
  // A module the box does not list would never answer: nothing is sent.
  const std::string problem = FirmwareRangeProblem(Link()->Sys(), first, last);
  if (!problem.empty()) {
    Debug("Firmware upgrade refused: range %d to %d runs past the modules present\r\n", first, last);
    Tell(wxString::FromUTF8(problem), "Error", wxOK | wxICON_ERROR);
    return;
  }

  // What an earlier upgrade left is reset before the chooser opens. The window's buttons stay held
  // from here until RestoreWindow.
  kind = upgradeKind;
  followingBox = false;
  firstModule = currentModule = first;
  lastModule = last;
  image.Forget();
  lastBoxText.clear();
  state = State::ChoosingFile;
  window->SetUpgradeRunning(true);
  // The chosen path comes back as a FileChosen event, which Handle ignores unless the state is
  // still ChoosingFile.
  services.port->ChooseFile(
      FileRequest{
          wxString::FromUTF8(FirmwareChooserTitle(kind)), wxString::FromUTF8(FirmwareChooserWildcard(kind)), {}},
      [this](const wxString& path) { Handle({.kind = Event::Kind::FileChosen, .path = path}); });
}

void FirmwareUpgrade::FileChosen(const wxString& path) {
  // An empty path means the chooser was cancelled: the state returns to Idle and the buttons are
  // freed.
  if (path.empty()) {
    Debug("No firmware file chosen\r\n");
    state = State::Idle;
    RestoreWindow();
    return;
  }
  image.Choose(path);
  Debug("%s\r\n", EscapeControlBytes(image.LogPath()).c_str());
  const char* word = FirmwareNameWord(kind);
  // The check runs on the UTF-8 form of the whole path, so a folder whose name holds the word
  // passes too. A mismatch ends in Failed, which RestoreWindow counts as ended.
  if (!FirmwareNameFits(std::string(path.utf8_str()), word)) {
    state = State::Failed;
    RestoreWindow();
    Tell(FirmwareNameMessage(word), "Error", wxOK);
    return;
  }
  LoadChosenFile();
}

void FirmwareUpgrade::LoadChosenFile() {
  // Read off the GUI thread; the tick takes the result in.
  state = State::Reading;
  image.StartLoading();
}

void FirmwareUpgrade::ChosenFileRead() {
  const FirmwareFile& file = image.File();
  Debug("File handle %d  E: %d P:%s\r\n", file.opened ? 1 : 0, file.errorNumber,
        EscapeControlBytes(image.LogPath()).c_str());
  // Only an open that failed with an errno offers a retry. A path that is not a regular file has
  // errorNumber 0 and falls to the error below.
  if (!file.opened && file.errorNumber != 0) {
    // Still choosing: the answer comes back through Handle.
    state = State::ChoosingFile;
    services.port->Ask(
        OperatorBox{"Could not open file. Try again?", "Error", wxOK | wxCANCEL | wxICON_ERROR, "&Retry", "&Cancel"},
        Answered());
    return;
  }
  Debug("File size %lld\r\n", static_cast<long long>(file.size));
  if (!file.Loaded()) {
    Debug("ERROR: %s\r\n", file.problem.c_str());
    state = State::Failed;
    RestoreWindow();
    Tell(wxString::FromUTF8(file.problem) + "\n" + image.Path(), "Error", wxOK | wxICON_ERROR);
    image.Forget();
    return;
  }
  Debug("Firmware SHA-256 %s\r\n", file.sha256.c_str());
  state = State::Confirming;
  // wxCANCEL_DEFAULT makes Cancel the default button, so a stray Enter sends nothing.
  services.port->Ask(
      OperatorBox{
          wxString::FromUTF8(FirmwareConfirmText(firstModule, lastModule, image.FileName(), file.size, file.sha256)),
          "Confirm firmware upgrade", wxOK | wxCANCEL | wxCANCEL_DEFAULT | wxICON_WARNING, "&Upgrade", "&Cancel"},
      Answered());
}

void FirmwareUpgrade::Confirmed(int answer) {
  if (answer != wxID_OK) {
    Debug("Firmware upgrade not confirmed: nothing was sent\r\n");
    state = State::Idle;
    image.Forget();
    RestoreWindow();
    return;
  }
  // The box may have gone or changed while the operator read the question.
  std::string problem;
  // Three checks in order: the box is still connected, its state still allows the device buttons,
  // and the range is still listed. The first that fails is reported, and nothing is sent.
  if (!Connected()) {
    problem = "The duplicator is no longer connected: nothing was sent.";
  } else if (const int boxState = Link()->Sys().systemState; !DeviceButtonsAllowed(boxState)) {
    // A run (or another upgrade) started while the question was open.
    problem = "The duplicator is no longer ready (" + SystemStateName(boxState) +
              "): nothing was sent. Upgrade once it is ready again.";
  } else {
    problem = FirmwareRangeProblem(Link()->Sys(), firstModule, lastModule);
  }
  if (!problem.empty()) {
    Debug("Firmware upgrade refused: %s\r\n", problem.c_str());
    state = State::Failed;
    image.Forget();
    RestoreWindow();
    Tell(wxString::FromUTF8(problem), "Error", wxOK | wxICON_ERROR);
    return;
  }
  // The pump sends from the bytes read and digested, never from the disk.
  image.StartSending();
  // Every upgrade starts again from the first module of the range.
  currentModule = firstModule;
  Announce();
}

// Each module starts here: the first from Confirmed, the rest from OnTick in NextModule. Fail with
// false keeps this failure out of the device log, and its message points to the debug log.
void FirmwareUpgrade::Announce() {
  DuplicatorLink* link = Link();
  lastBoxText.clear();
  boxAnswered = false;
  if (image.Stream() == nullptr || link == nullptr ||
      link->BeginModuleImage(image.Stream(), currentModule).IsFailed()) {
    Debug("ERROR: Firmware upgrade of module %d could not start\r\n", currentModule);
    char text[120];
    std::snprintf(text, sizeof text, "The firmware upgrade of module %d could not start; the debug log says why.",
                  currentModule);
    Fail(text, false);
    return;
  }
  Debug("%lld bytes\r\n", static_cast<long long>(image.File().size));
  // Erasing and the report watchdog start together, so a box that never answers fails after
  // kReportLimit.
  state = State::Erasing;
  lastReport = services.now();
  progress.Begin(currentModule, firstModule, lastModule);
}

void FirmwareUpgrade::OnReport(const FlashReport& report, uint32_t length) {
  const uint16_t type = ReportType(report.step);
  // Reports outside Erasing and Programming never reopen the dialog. In Failed with watchingHung
  // set, they push back the hung verdict.
  if (state != State::Erasing && state != State::Programming) {
    // A box that still reports progress is not hung.
    if (watchingHung) hungSince = services.now();
    // Late reports of an upgrade that has ended, or reports nobody asked
    // for: no dialog comes back for them.
    Debug("Flash report 0x%04x dropped: no module is being written (%s)\r\n", static_cast<unsigned>(type),
          StateName(state));
    return;
  }
  lastReport = services.now();
  // Any report counts as the box's answer, so later device errors are not taken as a refusal.
  boxAnswered = true;
  switch (report.step) {
    case FlashReport::Step::Erase:
      state = State::Erasing;
      progress.ShowStep(FlashStep::Erase, FlashPercent(report.done, report.total), currentModule, firstModule,
                        lastModule);
      return;
    case FlashReport::Step::Program:
      // Prints the high and low bytes of done and total; for example, done 0x0102 prints as 1 2.
      Debug("Update: T: %04x  L: %04d  D: %d %d %d %d\r\n", static_cast<unsigned>(type), static_cast<int>(length),
            report.done >> 8 & 0xFF, report.done & 0xFF, report.total >> 8 & 0xFF, report.total & 0xFF);
      state = State::Programming;
      progress.ShowStep(FlashStep::Program, FlashPercent(report.done, report.total), currentModule, firstModule,
                        lastModule);
      return;
    case FlashReport::Step::Done:
      ModuleDone();
      return;
  }
}

// The result is recorded for every module. Example with first 3 and last 5: when module 3 is done,
// the upgrade moves to 4 in NextModule, and when module 5 is done, Finish is called.
void FirmwareUpgrade::ModuleDone() {
  Debug("Firmware (module %d) Update Complete\r\n", currentModule);
  DeviceLog("Firmware of %s programmed from %s, SHA-256 %s\r\n", FirmwareModuleName(currentModule).c_str(),
            EscapeControlBytes(image.FileName()).c_str(), image.File().sha256.c_str());
  if (onModuleResult) onModuleResult(currentModule, image.FileName(), image.File().size, image.File().sha256, "done");
  if (DuplicatorLink* link = Link()) link->ClearDataQuota();
  if (currentModule >= lastModule) {
    Finish();
    return;
  }
  // The next module is announced at the next tick: a cancel asked for
  // until then means nothing is sent for it.
  currentModule += 1;
  state = State::NextModule;
  lastReport = services.now();
  progress.ShowStep(FlashStep::Erase, 0, currentModule, firstModule, lastModule);
}

void FirmwareUpgrade::OnTick() {
  // The cancel button is read once per tick, before the switch, so every branch sees the same
  // answer.
  const bool cancelAsked = progress.CancelAsked();
  const Clock::time_point now = services.now();
  switch (state) {
    case State::Reading:
      // TakeLoaded turns true once the thread has ended; ChosenFileRead then leads to a retry, a
      // failure or the confirmation question.
      if (image.TakeLoaded()) ChosenFileRead();
      return;
    case State::NextModule:
      // A cancel between modules sends nothing to the box, because currentModule was never
      // announced. Example: with first 3 and current 5, the message says modules 3 to 4 were
      // programmed.
      if (cancelAsked) {
        Debug("User Canceled Firmware Update\r\n");
        Fail("The firmware upgrade was cancelled before module " + std::to_string(currentModule) +
                 ": nothing was sent for it. Modules " + std::to_string(firstModule) + " to " +
                 std::to_string(currentModule - 1) + " were programmed.",
             true);
        return;
      }
      Debug("Rewinding file\r\n");
      Debug("Starting next module\r\n");
      Announce();
      return;
    case State::Erasing:
    case State::Programming:
      if (cancelAsked) {
        RequestCancel();
        return;
      }
      // The module fails after kReportLimit without any report or data request.
      if (now - lastReport >= kReportLimit) {
        const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now - lastReport).count();
        Debug("ERROR: no flash report for module %d for %lld s\r\n", currentModule, seconds);
        // The box is told to stop, should it still be listening.
        if (DuplicatorLink* link = Link()) {
          link->ClearDataQuota();
          link->CancelFirmwareUpdate();
        }
        std::string reason = "The firmware upgrade of " + FirmwareModuleName(currentModule) +
                             " failed: the duplicator sent no progress for " + std::to_string(seconds) + " s.";
        if (!lastBoxText.empty()) reason += "\nThe duplicator said: " + lastBoxText;
        Fail(reason, true);
        // A box that stays in its firmware state from here on is hung.
        watchingHung = true;
        hungSince = now;
      }
      return;
    case State::Failed:
      // Runs once per watch, because watchingHung is cleared first. The connection is closed only
      // if the box is still connected and still in its firmware state.
      if (watchingHung && now - hungSince >= kReportLimit) {
        watchingHung = false;
        const DuplicatorLink* link = Link();
        if (link == nullptr || !link->IsConnected() || link->Sys().systemState != kSystemStateFirmware) return;
        Debug("ERROR: the duplicator stays in its firmware state without progress; taken as lost\r\n");
        DeviceLog(
            "The duplicator stays in its firmware upgrade state and reports no progress: it is taken as lost, and the "
            "connection was closed. Switch the duplicator off and on, then connect again.\r\n");
        if (services.closeConnection) services.closeConnection();
      }
      return;
    case State::Cancelling:
      // The box has kCancelLimit to confirm. A confirming BoxState that arrives before then ends
      // the upgrade through Handle instead.
      if (now - cancelSent >= kCancelLimit) {
        Debug("ERROR: the duplicator did not confirm the cancel of module %d; closing the connection\r\n",
              currentModule);
        const std::string reason =
            "The duplicator did not confirm the cancel within " + std::to_string(kCancelLimit.count()) +
            " s, so the connection was closed. The flash of " + FirmwareModuleName(currentModule) +
            " may be left half-programmed: upgrade it again once the duplicator is connected.";
        if (services.closeConnection) services.closeConnection();
        Fail(reason, true);
      }
      return;
    default:
      return;
  }
}

// The quota is cleared before the cancel is sent, so no more bytes follow it. cancelSent starts
// the Cancelling deadline that OnTick checks.
void FirmwareUpgrade::RequestCancel() {
  Debug("User Canceled Firmware Update\r\n");
  if (DuplicatorLink* link = Link()) {
    link->ClearDataQuota();
    link->CancelFirmwareUpdate();
  }
  state = State::Cancelling;
  cancelSent = services.now();
  progress.ShowCancelling(currentModule);
}

// Every failure passes through here. The state becomes Failed before RestoreWindow, so the window
// treats the upgrade as ended. followingBox is set before the closing FollowBoxAfterFailure, so
// the box's current state is acted on at once.
void FirmwareUpgrade::Fail(const std::string& reason, bool toDeviceLog) {
  if (toDeviceLog) DeviceLog("Firmware upgrade stopped: %s\r\n", EscapeControlBytes(reason).c_str());
  if (onModuleResult) onModuleResult(currentModule, image.FileName(), image.File().size, image.File().sha256, reason);
  if (DuplicatorLink* link = Link()) link->ClearDataQuota();
  state = State::Failed;
  watchingHung = false;
  followingBox = true;
  WithdrawCloseQuestion();
  progress.Close();
  image.StopSending();
  RestoreWindow();
  Tell(wxString::FromUTF8(reason), "Error", wxOK | wxICON_ERROR);
  if (const DuplicatorLink* link = Link(); link != nullptr && link->IsConnected()) {
    FollowBoxAfterFailure(link->Sys().systemState);
  }
}

// watchingHung stops as soon as the box leaves its firmware state. Until the first state that is
// neither an error nor the firmware state, an error other than the init error posts kResetNote
// once. That note is cleared when a state that is no error arrives.
void FirmwareUpgrade::FollowBoxAfterFailure(int systemState) {
  if (systemState != kSystemStateFirmware) watchingHung = false;
  // Only up to the box's first state that is no error: what comes after
  // (a run's own errors) is not the upgrade's.
  if (!followingBox) return;
  mainWindow* window = services.port != nullptr ? services.port->Window() : nullptr;
  if (window == nullptr) return;
  if (!IsErrorState(systemState) && systemState != kSystemStateFirmware) followingBox = false;
  if (IsErrorState(systemState) && systemState != kSystemStateInitError && !resetTold) {
    // The box holds its error after the cut-short upgrade, and its buttons
    // stay off until it is reset: the window says so where the error shows.
    resetTold = true;
    window->ShowDeviceError(kResetNote);
    DeviceLog(
        "The duplicator reports an error after the firmware upgrade was cut short: press Reset on the Port "
        "Status page, then upgrade again.\r\n");
  } else if (resetTold && !IsErrorState(systemState)) {
    resetTold = false;
    window->ClearDeviceError();
  }
}

// Reached only from ModuleDone on the last module. The dialog closes before the completion box is
// shown, and that box needs only the port, not the link.
void FirmwareUpgrade::Finish() {
  state = State::Done;
  WithdrawCloseQuestion();
  progress.Close();
  image.StopSending();
  RestoreWindow();
  if (services.port != nullptr) {
    services.port->Ask(OperatorBox{"Firmware upgrade is complete, reboot duplicator for new firmware to take effect",
                                   "Process Complete",
                                   wxOK | wxICON_INFORMATION,
                                   "&Close",
                                   {}});
  }
}

void FirmwareUpgrade::RestoreWindow() {
  // ended is true only in Done and Failed. After a cancelled chooser or confirmation the state is
  // Idle, so the process box's step line is left as it is.
  progress.RestoreWindow(state == State::Done || state == State::Failed, Connected() ? Link() : nullptr);
}

// Release comes before Close so that Close destroys the dialog instead of only hiding it. Every
// flag is cleared, so the next Start begins from Idle.
void FirmwareUpgrade::Reset() {
  WithdrawCloseQuestion();
  progress.Release();
  progress.Close();
  image.Forget();
  state = State::Idle;
  watchingHung = false;
  followingBox = false;
  resetTold = false;
  askingClose = false;
}

}  // namespace nerivo
