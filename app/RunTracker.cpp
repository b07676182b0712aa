#include "app/RunTracker.h"

#include "link/WireFormat.h"

namespace nerivo {

ProcessStatusSample ParseProcessStatus(const uint8_t* p) {
  ProcessStatusSample s;
  s.previousState = static_cast<int8_t>(p[0]);
  s.state = static_cast<int8_t>(p[1]);
  const int hours = static_cast<int8_t>(p[2]);
  const int minutes = static_cast<int8_t>(p[3]);
  const int seconds = static_cast<int8_t>(p[4]);
  s.elapsedSeconds = hours < 0 ? -1 : static_cast<int64_t>(hours) * 3600 + minutes * 60 + seconds;
  s.mediaTesting = p[5] != 0;
  s.speedThousandths = (static_cast<int8_t>(p[6]) * 10 + static_cast<int8_t>(p[7])) * 100;
  s.done = ReadLE32(p + 8);
  s.total = ReadLE32(p + 12);
  return s;
}

RunTracker::Step RunTracker::OnProcessStatus(const ProcessStatusSample& status, std::time_t now) {
  Step step = Step::None;
  if (!IsRunPhase(status.state)) {
    if (!running) return Step::None;
    facts.finalState = status.state;
    if (status.elapsedSeconds >= 0) facts.elapsedSeconds = status.elapsedSeconds;
    // The last status of a stopped run still counts its sectors.
    if (!status.mediaTesting && status.total > 0) {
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
    facts.start = now - (status.elapsedSeconds > 0 ? status.elapsedSeconds : 0);
    step = Step::Started;
  }
  facts.finalState = status.state;
  if (status.elapsedSeconds >= 0) facts.elapsedSeconds = status.elapsedSeconds;
  if (status.speedThousandths > 0) {
    facts.speedSumMBps += status.speedThousandths / 1000.0;
    facts.speedSamples += 1;
  }
  // The media test counts its own share of sectors: not the run's amount.
  if (!status.mediaTesting) {
    facts.doneSectors = status.done;
    facts.totalSectors = status.total;
  }
  return step;
}

void RunTracker::OnStartStopClick(const std::bitset<kModuleCount * kPortsPerModule>& failedNow) {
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
