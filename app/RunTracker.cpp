/*
 * Keeps a running flag and the run's facts, and turns each status, click, close or lost connection
 * into a step for RunRecording to act on. End is the only way a run ends, and it also clears the
 * stop request.
 */
#include "app/RunTracker.h"

namespace nerivo {

RunTracker::Step RunTracker::OnProcessStatus(const ProcessStatus& status, std::time_t now) {
  const int64_t elapsedSeconds = status.ElapsedSeconds();
  const int32_t speedThousandths = status.SpeedThousandths();
  const bool mediaTesting = status.mediaTesting != 0;
  Step step = Step::None;
  if (!IsRunPhase(status.state)) {
    // Statuses outside a run stage are ignored while no run is under way.
    if (!running) return Step::None;
    facts.finalState = status.state;
    if (elapsedSeconds >= 0) facts.elapsedSeconds = elapsedSeconds;
    // The last status of a stopped run still counts its sectors.
    if (!mediaTesting && status.total > 0) {
      facts.doneSectors = status.done;
      facts.totalSectors = status.total;
    }
    if (status.state == kSystemStateDone) return End(RunEnd::Done, now);
    return End(stopAsked ? RunEnd::Stopped : RunEnd::Error, now);
  }
  if (!running) {
    running = true;
    stopAsked = false;
    facts = RunFacts{};
    // Example: now 1000 and 300 elapsed seconds give a start of 700, so a box found mid-run is
    // dated back.
    facts.start = now - (elapsedSeconds > 0 ? elapsedSeconds : 0);
    step = Step::Started;
  }
  facts.finalState = status.state;
  if (elapsedSeconds >= 0) facts.elapsedSeconds = elapsedSeconds;
  if (speedThousandths > 0) {
    // Summed in MB/s for an average: 2500 thousandths adds 2.5. Zero or negative readings are left
    // out of the average.
    facts.speedSumMBps += speedThousandths / 1000.0;
    facts.speedSamples += 1;
  }
  // The media test counts its own share of sectors: not the run's amount.
  if (!mediaTesting) {
    facts.doneSectors = status.done;
    facts.totalSectors = status.total;
  }
  return step;
}

void RunTracker::OnStartStopClick(const std::bitset<kModuleCount * kPortsPerModule>& failedNow) {
  // Only the first click of a run counts, so failedAtStop keeps the cards failed at that click.
  if (!running || stopAsked) return;
  stopAsked = true;
  facts.stopSeen = true;
  facts.failedAtStop = failedNow;
}

RunTracker::Step RunTracker::OnClosed(std::time_t now) {
  if (!running) return Step::None;
  return End(RunEnd::Closed, now);
}

RunTracker::Step RunTracker::OnConnectionLost(std::time_t now) {
  if (!running) return Step::None;
  return End(RunEnd::ConnectionLost, now);
}

RunTracker::Step RunTracker::End(RunEnd how, std::time_t now) {
  running = false;
  stopAsked = false;
  facts.end = now;
  facts.ended = how;
  return Step::Ended;
}

}  // namespace nerivo
