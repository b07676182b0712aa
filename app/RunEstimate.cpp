#include "app/RunEstimate.h"

#include <algorithm>
#include <limits>

#include "link/Records.h"

namespace nerivo {

void RunEstimate::Reset() {
  speedSum = 0.0f;
  speedSamples = 0;
}

ClockTime SplitSeconds(int32_t s) { return ClockTime{s / 3600, s % 3600 / 60, s % 3600 % 60}; }

ClockTime RunEstimate::AddSample(int32_t speed, int32_t done, int32_t total, bool verifyPassAhead) {
  speedSamples += 1;
  // Summed in double and stored as float: the tenths that float cannot hold
  // exactly round as the estimate below expects (1.7 MB/s four times gives a
  // rate of 1699 KB/s, not 1700).
  speedSum = static_cast<float>(speedSum + speed / 1000.0);
  if (speedSamples < kSamplesForEstimate) {
    remainingSeconds = -1;
    return kUnknownTime;
  }
  // Worked in 64 bits: twice a large total does not fit 32.
  int64_t work = static_cast<int64_t>(total) - done;
  if (verifyPassAhead) work += total;
  // Truncated toward zero; a speed sample is at most about 140 MB/s either
  // way, so the rate always fits. A box reporting negative speeds gets a
  // negative estimate, which the time texts show as it is.
  int64_t rate = static_cast<int64_t>(speedSum * 1000.0f / static_cast<float>(speedSamples));
  if (rate == 0) rate = 1;
  const int64_t seconds = (work / 2) / rate;
  remainingSeconds = static_cast<int32_t>(
      std::clamp<int64_t>(seconds, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  return SplitSeconds(remainingSeconds);
}

ClockTime RunEstimate::Tick() {
  if (remainingSeconds >= 0 && speedSamples >= kSamplesForEstimate) {
    remainingSeconds -= 1;
    return SplitSeconds(remainingSeconds);
  }
  return kUnknownTime;
}

int PercentDone(int32_t done, int32_t total) {
  if (total == 0) return 0;
  // Exact in integers: a floating quotient such as 0.29 * 100 truncates to 28.
  // Kept within the gauge's range: a box may report more done than total.
  const int64_t percent = static_cast<int64_t>(done) * 100 / total;
  return static_cast<int>(std::clamp<int64_t>(percent, 0, 100));
}

bool VerifyPassAhead(int s, int32_t verify) {
  const int phase = StatePhase(s);
  return (phase == kSystemStateDuplicating || phase == kSystemStateDuplicatingEnd) && verify != 0;
}

}  // namespace nerivo
