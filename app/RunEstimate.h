// The run's speed average and remaining-time estimate, kept from the box's
// process status messages and counted down by its time ticks.
#pragma once

#include <cstdint>

#include "ui/ProcessText.h"

namespace nerivo {

// Speed samples needed before the remaining time is estimated.
inline constexpr uint32_t kSamplesForEstimate = 4;

struct RunEstimate {
  float speedSum = 0.0f;  // MB/s
  uint32_t speedSamples = 0;
  int32_t remainingSeconds = -1;

  // A new run leaves IDLE: the average starts again.
  void Reset();
  // Adds a speed sample (thousandths of MB/s) and estimates the time left
  // for `done` of `total` sectors; a verify pass still to come doubles the
  // work. Returns the remaining time, unknown before the fourth sample.
  ClockTime AddSample(int32_t speed, int32_t done, int32_t total, bool verifyPassAhead);
  // One second passed on the box.
  ClockTime Tick();
  float Average() const { return speedSamples == 0 ? 0.0f : speedSum / static_cast<float>(speedSamples); }
};

// Seconds as hours, minutes, seconds.
ClockTime SplitSeconds(int32_t seconds);

// Percent of done in total, truncated; 0 for a total of 0.
int PercentDone(int32_t done, int32_t total);

// Whether the verify pass is still ahead: the run copies or verifies
// (states 4, -4, 5, -5) and the settings ask for a verify.
bool VerifyPassAhead(int systemState, int32_t verifySetting);

}  // namespace nerivo
