// Decides from the box's process status, the operator's Start/Stop click and
// the connection when a duplication run starts and ends, and why, and keeps
// what the run's record needs of the statuses in between.
#pragma once

#include <cstdint>
#include <ctime>

#include "app/RunRecord.h"
#include "link/Messages.h"

namespace nerivo {

class RunTracker {
 public:
  enum class Step { None, Started, Ended };

  // A status in a run stage starts a run (its start is put back by the
  // elapsed time the box reports, for a box found in the middle of a run);
  // any other status ends the run in progress: Done for state 8, Stopped
  // when the operator pressed Start/Stop during the run, Error otherwise.
  Step OnProcessStatus(const ProcessStatus& status, std::time_t now);
  // The operator's Start/Stop click; during a run it asks the box to stop.
  // `failedNow`: the card ports that had failed by then (FailedCards).
  void OnStartStopClick(const std::bitset<kModuleCount* kPortsPerModule>& failedNow = {});
  // The operator closes the program in the middle of the run.
  Step OnClosed(std::time_t now);
  // The connection to the box ended (lost, or the operator's Disconnect).
  Step OnConnectionLost(std::time_t now);

  bool Running() const { return running; }
  // The run in progress, or the last one after it ended.
  const RunFacts& Facts() const { return facts; }

 private:
  Step End(RunEnd how, std::time_t now);

  bool running = false;
  bool stopAsked = false;
  RunFacts facts;
};

}  // namespace nerivo
