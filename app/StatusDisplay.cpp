/*
 * Turns the box's reports into what the window shows. Each handler fetches the link and the window
 * of the moment through the two callbacks and does nothing, or only logs, when either is missing;
 * tiles, marks, the process box and the device buttons are then set from the link's stored system
 * state rather than the message alone. The remaining-time estimate lives here across reports: it
 * is cleared when a status follows idle and takes one sample per status. A full system state
 * rebuilds the module list while keeping paused tiles' earlier codes, and the firmware page's
 * slave range is reset only when the set of modules present changes.
 */
#include "app/StatusDisplay.h"

#include <wx/app.h>

#include <bitset>
#include <cstdlib>
#include <optional>
#include <utility>

#include "app/DeviceText.h"
#include "app/RunRecord.h"
#include "ui/CardInfo.h"
#include "ui/CardInfoRows.h"
#include "ui/DisplayCodes.h"
#include "ui/mainWindow.h"

namespace nerivo {

// The debug sink writes into the window's debug log; while there is no window the text is dropped.
StatusDisplay::StatusDisplay(OperatorPort& port, std::function<DuplicatorLink*()> link)
    : operatorPort(port), link(std::move(link)), Debug([this](const std::string& text) {
        if (mainWindow* window = operatorPort.Window()) window->AppendDebugLog("%s", text.c_str());
      }) {}

void StatusDisplay::NoteStateChange(const ProcessStatus& status) {
  const DuplicatorLink* l = link();
  // Without a link there is no stored state to put beside the status, so nothing is logged.
  if (l == nullptr) return;
  const SystemState& sys = l->Sys();
  Debug("System State Change: %d(%d) -> %d(%d) DS: %d %02d:%02d:%02d  %2d.%d MB/s  %8d/%d\r\n", sys.previousSystemState,
        status.previousCode, sys.systemState, status.stateCode, static_cast<int>(sys.settings.dataSource), status.hours,
        status.minutes, status.seconds, status.speedWhole, status.speedTenths, status.done, status.total);
}

// The percentage comes from PercentDone before anything is checked, so even without a link or
// window the caller gets a figure; on every return path a 99 becomes 100.
int StatusDisplay::OnProcessStatus(const ProcessStatus& status, const DuplicationSettings& boxSettings) {
  const DuplicatorLink* l = link();
  mainWindow* window = operatorPort.Window();
  const int newState = status.state;
  const int32_t done = status.done;
  const int32_t total = status.total;
  const int percent = PercentDone(done, total);
  // A status whose previous state was idle begins a new run, so the estimate drops the samples of
  // the last one; this is done before the link check so it happens even with no window.
  if (status.previousState == kSystemStateIdle) estimate.Reset();
  if (l == nullptr || window == nullptr) return percent == 99 ? 100 : percent;
  const SystemState& sys = l->Sys();

  const ClockTime elapsed{status.hours, status.minutes, status.seconds};
  const bool errorState = IsErrorState(newState);
  const int32_t speed = status.SpeedThousandths();
  // A ready box (after a Reset as well) shows no figures of an earlier run.
  const bool ready = newState == kSystemStateIdle;
  // Idle gives no estimate and adds no sample. Otherwise each status adds one speed sample, and
  // the box's verify setting, not the page's, goes into VerifyPassAhead, since the run follows
  // what the box holds.
  const ClockTime remaining =
      ready ? kUnknownTime
            : estimate.AddSample(speed, done, total,
                                 VerifyPassAhead(sys.systemState, static_cast<int32_t>(boxSettings.verify)));
  Debug("Speed: %d  AvgSpeed: %.2f\r\n", speed, static_cast<double>(estimate.Average()));
  Debug("Progress: %d  %d  %d\r\n", done, total, percent);

  // Idle shows zero progress, speed -1 and 0 percent. The state is shown as its absolute value,
  // while IsErrorState and ButtonModeOf are given the signed one.
  window->UpdateProcessStatus(
      elapsed, remaining, ready ? SizeProgress{0, 0} : SizeProgress{done, total}, ready ? -1 : speed,
      ready           ? 0
      : percent == 99 ? 100
                      : percent,
      std::abs(newState), errorState, ButtonModeOf(newState), static_cast<int32_t>(sys.mediaTesting));
  // The port status and the connected mark are shown once the box has reported, unless the port
  // page already shows.
  if (HasReported(sys.systemState) && !window->portPageShown) ShowConnectedOnce();
  FollowButtons(newState);
  return percent == 99 ? 100 : percent;
}

void StatusDisplay::OnTimeTick(const TimeTick& tick) {
  if (mainWindow* window = operatorPort.Window()) {
    // The elapsed time is the box's own; the remaining time is the estimate's Tick, called once
    // per tick between statuses.
    window->SetTimes(ClockTime{tick.hours, tick.minutes, tick.seconds}, estimate.Tick());
  }
}

void StatusDisplay::OnCardState(const CardChange& change) {
  const DuplicatorLink* l = link();
  mainWindow* window = operatorPort.Window();
  if (l == nullptr || window == nullptr) return;
  const int module = change.module;
  const int port = change.port;
  Debug("Card %2d.%d State Change: %d -> %d\r\n", module, port, change.previousState, change.state);
  const CardState* card = CardAt(l->Sys(), module, port);
  // The previous state stored in the link's card wins over the message's; the message's is used
  // only when no card exists at that place.
  const int storedPrevious = card != nullptr ? card->previousState : change.previousState;
  window->SetCardStatus(module, port, SingleCardDisplayCode(change.state, storedPrevious));
  // Only slave modules' tiles get a mark here; the master's (module 0) is never marked.
  if (module >= 1) MarkCard(module, port);
}

void StatusDisplay::OnModuleUpdate(const ModuleUpdate& update) {
  const DuplicatorLink* l = link();
  mainWindow* window = operatorPort.Window();
  if (l == nullptr || window == nullptr) return;
  const int m = update.module;
  Debug("Module Update: m = %d\r\n", m);
  // A firmware of 0.0 counts as unknown: the module is shown as not valid, with zeros for the
  // version.
  if (update.major == 0 && update.minor == 0) {
    window->UpdateModule(false, m, 0, 0, update.kind, update.error);
  } else {
    window->UpdateModule(true, m, update.major, update.minor, update.kind, update.error);
  }
  for (int port = 0; port < mainWindow::kPorts; ++port) {
    const CardState* card = CardAt(l->Sys(), m, port);
    if (card == nullptr) continue;  // no such module: nothing to read
    // The master tile always follows its own table: the module table's
    // code 7 for a finished master card would leave it without a colour.
    const int code = m == 0 ? MasterTileDisplayCode(card->state, card->previousState)
                            : ModulePortDisplayCode(card->state, card->previousState);
    // kTileUnchanged leaves the tile with whatever code it has.
    if (code != kTileUnchanged) window->SetCardStatus(m, port, code);
    if (m >= 1) MarkCard(m, port);
  }
  if (HasReported(l->Sys().systemState) && !window->portPageShown) ShowConnectedOnce();
}

void StatusDisplay::OnSystemState(const std::function<void()>& showSettings) {
  const DuplicatorLink* l = link();
  mainWindow* window = operatorPort.Window();
  if (l == nullptr || window == nullptr) return;
  const SystemState& sys = l->Sys();
  // The window's module controls are reused, not rebuilt: the whole pass is
  // short and draws once, at the end, so the window is neither frozen nor
  // yielded to on the way (a frozen window is drawn black by the X server).
  // A paused card keeps the code its tile had before.
  int keptCodes[kModuleCount][mainWindow::kPorts] = {};
  // The window's module count is read before ClearModules, so codes are kept only for slaves that
  // already had tiles; the master's tile is handled on its own below.
  const int keptModules = window->ModuleCount();
  for (int j = 1; j < keptModules; ++j) {
    for (int port = 0; port < mainWindow::kPorts; ++port) keptCodes[j][port] = window->TileDisplayCode(j, port);
  }
  // Held in an optional so the batch can be ended explicitly by reset() after the buttons are set,
  // not only when the method returns.
  std::optional<mainWindow::RedrawBatch> batch(std::in_place, *window);
  window->ClearModules();
  const ModuleInfo& master = sys.modules[0];
  Debug("Master Firmware: %d.%d.%c\r\n", static_cast<int>(master.fwMajor), static_cast<int>(master.fwMinor),
        static_cast<int32_t>(master.fwKind) != 0 ? 'm' : 's');
  window->HidePortStatus();
  window->SetMotherboardFirmware(FieldText(sys.motherboardFirmware).c_str());
  window->SetDuplicationCount(sys.duplicationCount);
  window->SetModel(FieldText(sys.model).c_str());
  window->SetSerialNumber(sys.serialNumber);

  for (int j = 0; j < kModuleCount; ++j) {
    const ModuleInfo& module = sys.modules[j];
    Debug("Module %d valid: %d  Module Error: %d\r\n", j, static_cast<int>(module.valid),
          static_cast<int>(module.moduleError));
    if (module.valid != 0) {
      const int major = module.fwMajor;
      const int minor = module.fwMinor;
      window->AddModule(major != 0 || minor != 0, major, minor, module.fwKind, module.moduleError);
      for (int port = 0; port < mainWindow::kPorts; ++port) {
        const CardState* card = CardAt(sys, j, port);
        if (j >= 1) MarkCard(j, port);
        // Worked: with three modules in the window and a paused card on module 2, the tile gets
        // keptCodes[2][port]; the same case on a new module 4 is skipped and the tile keeps its
        // fresh state.
        int code = ModulePortDisplayCode(card->state, card->previousState);
        if (code == kTileUnchanged) {
          if (j == 0 || j >= keptModules) continue;  // the master's is kept as it is; a new tile has none
          code = keptCodes[j][port];
        }
        window->SetCardStatus(j, port, code);
      }
    } else {
      // An invalid module still takes its slot, added with -1 for the firmware, so the modules
      // after it keep their numbers.
      window->AddModule(false, -1, 0, 0, 0);
    }
  }

  DefaultUpgradeRange(sys);

  const CardState* masterCard = CardAt(sys, 0, 0);
  // Port 0 of the master is set again from its own table after the loop, replacing the module
  // table's code for it unless that table says unchanged.
  const int masterCode = MasterTileDisplayCode(masterCard->state, masterCard->previousState);
  if (masterCode != kTileUnchanged) window->SetCardStatus(0, 0, masterCode);

  const int state = sys.systemState;
  // A full state carries no run figures: both times unknown, progress -1 of 1, speed -1 and 0
  // percent, until the next process status.
  window->UpdateProcessStatus(kUnknownTime, kUnknownTime, SizeProgress{-1, 1}, -1, 0, std::abs(state),
                              IsErrorState(state), ButtonModeOf(state), static_cast<int32_t>(sys.mediaTesting));
  if (showSettings) showSettings();
  if (HasReported(state)) ShowConnectedOnce();
  FollowButtons(state);
  batch.reset();
}

void StatusDisplay::ShowCardInfo(int module, int port) {
  const DuplicatorLink* l = link();
  if (l == nullptr) return;
  const auto rows = BuildCardInfoRows(l->Sys(), module, port);
  if (!rows) {
    Debug("No card port %d, %d\r\n", module, port);
    return;
  }
  // Each click opens a new window with no parent, made the application's top window; an earlier
  // one is not reused.
  auto* dialog = new CardInfo(nullptr, *rows);
  dialog->Show(true);
  wxTheApp->SetTopWindow(dialog);
}

void StatusDisplay::MarkCard(int module, int port) {
  const DuplicatorLink* l = link();
  mainWindow* window = operatorPort.Window();
  if (l == nullptr || window == nullptr) return;
  const CardState* card = CardAt(l->Sys(), module, port);
  if (card == nullptr) return;
  // Any result other than passed or failed clears the tile's mark.
  const CardResult result = CardResultOf(card->state);
  window->SetCardMark(module, port,
                      result == CardResult::Passed   ? CardMark::Passed
                      : result == CardResult::Failed ? CardMark::Failed
                                                     : CardMark::None);
}

// Worked: slaves 2, 3 and 5 present give the range 2 to 3, stopping at the gap at 4. With no slave
// present nothing is set, though the empty set is remembered.
void StatusDisplay::DefaultUpgradeRange(const SystemState& sys) {
  mainWindow* window = operatorPort.Window();
  if (window == nullptr) return;
  // The slave modules present, from the first to the last of its unbroken
  // run: a range the box can take. Set again only when the modules present
  // change, so that the operator's own range stays.
  std::bitset<kModuleCount> present;
  for (int m = 1; m < kModuleCount; ++m) present[m] = sys.modules[m].valid != 0;
  // The same set as last time leaves the operator's own range alone.
  if (present == rangeModules) return;
  rangeModules = present;
  int first = 1;
  while (first < kModuleCount && !present[first]) ++first;
  if (first >= kModuleCount) return;
  int last = first;
  while (last + 1 < kModuleCount && present[last + 1]) ++last;
  window->SetUpgradeRange(first, last);
}

void StatusDisplay::ShowConnectedOnce() {
  if (mainWindow* window = operatorPort.Window()) {
    window->ShowPortStatus();
    window->ShowConnected(true);
  }
}

void StatusDisplay::FollowButtons(int state) {
  mainWindow* window = operatorPort.Window();
  if (window == nullptr) return;
  // Enabled or disabled on every call, so the buttons always match the latest state given.
  if (DeviceButtonsAllowed(state)) {
    window->EnableDeviceButtons();
  } else {
    window->DisableDeviceButtons();
  }
}

}  // namespace nerivo
