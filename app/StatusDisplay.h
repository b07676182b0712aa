// The box's reports on the window: the process box from its process
// statuses and time ticks (with the remaining-time estimate), the card tiles
// and their marks from card changes and module updates, and the whole
// window from a full system state.
#pragma once

#include <bitset>
#include <functional>

#include "app/OperatorPort.h"
#include "app/RunEstimate.h"
#include "link/DuplicatorLink.h"
#include "ui/LogText.h"

namespace nerivo {

class StatusDisplay {
 public:
  // `link` gives the link of the moment (none between two program runs).
  StatusDisplay(OperatorPort& port, std::function<DuplicatorLink*()> link);

  // As at start: no estimate, the slave range set anew at the next system state.
  void Reset() {
    estimate.Reset();
    rangeModules.reset();
  }
  const RunEstimate& Estimate() const { return estimate; }

  // A process status, in the debug log before anything else acts on it.
  void NoteStateChange(const ProcessStatus& status);
  // The same status on the window; `boxSettings`: the settings the box
  // holds. Returns the percentage shown.
  int OnProcessStatus(const ProcessStatus& status, const DuplicationSettings& boxSettings);
  void OnTimeTick(const TimeTick& tick);
  void OnCardState(const CardChange& change);
  void OnModuleUpdate(const ModuleUpdate& update);
  // A full system state; `showSettings` fills the settings page, before the
  // device buttons follow the box's state.
  void OnSystemState(const std::function<void()>& showSettings);
  // The operator's click on a card tile: that card's information, in a
  // window of its own.
  void ShowCardInfo(int module, int port);

 private:
  // The tile's pass/fail mark from the card's stored state.
  void MarkCard(int module, int port);
  void ShowConnectedOnce();
  // The firmware page's slave range: the slave modules present.
  void DefaultUpgradeRange(const SystemState& sys);
  // The device buttons as the box's state allows.
  void FollowButtons(int state);

  OperatorPort& operatorPort;
  std::function<DuplicatorLink*()> link;
  RunEstimate estimate;
  // The slave modules the range was last set for.
  std::bitset<kModuleCount> rangeModules;
  LogSink Debug;
};

}  // namespace nerivo
