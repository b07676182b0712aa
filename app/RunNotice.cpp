/*
 * Builds the texts of the run-end desktop notice and of the progress window title from a run
 * record. The summary reuses RunEndText with its first letter lowered, and the body counts the
 * record's ports by result.
 */
#include "app/RunNotice.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

namespace nerivo {

DesktopNotice RunEndNotice(const RunRecord& record) {
  std::string how = RunEndText(record.ended);
  // "Stopped by the operator" gives the summary "Run stopped by the operator".
  if (!how.empty()) how[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(how[0])));
  DesktopNotice notice;
  notice.summary = "Run " + how;
  const int failed = record.Count(CardResult::Failed);
  // A run the box finished with failed cards is not simply done.
  if (record.ended == RunEnd::Done && failed > 0) {
    notice.summary += ", " + std::to_string(failed) + (failed == 1 ? " card failed" : " cards failed");
  }
  notice.body = std::to_string(record.Count(CardResult::Passed)) + " passed, " + std::to_string(failed) + " failed";
  for (const auto& [result, words] :
       {std::pair{CardResult::Stopped, " stopped"}, std::pair{CardResult::NotFinished, " not finished"}}) {
    const int count = record.Count(result);
    if (count > 0) notice.body += ", " + std::to_string(count) + words;
  }
  notice.body += ".";
  if (!record.serialNumber.empty()) notice.body += " Box " + record.serialNumber;
  // A negative elapsed time leaves the time out; 3725 s prints as 01:02:05.
  if (record.elapsedSeconds >= 0) {
    const int64_t s = record.elapsedSeconds;
    char time[32];
    std::snprintf(time, sizeof time, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    notice.body += record.serialNumber.empty() ? std::string(" After ") : std::string(", after ");
    notice.body += time;
  }
  // The body ends with one full stop whether or not the serial or the time was added after the
  // first.
  if (notice.body.back() != '.') notice.body += ".";
  notice.urgent = record.ended == RunEnd::Error || record.ended == RunEnd::ConnectionLost;
  return notice;
}

std::string ProgressTitle(int percent, const std::string& title) {
  return std::to_string(std::clamp(percent, 0, 100)) + " % \u2013 " + title;
}

}  // namespace nerivo
