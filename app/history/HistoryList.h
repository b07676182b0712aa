// The texts of the History page's lists, without any window: a run's row, a
// found card's row, a port's health, and the CSV export of runs.
#pragma once

#include <string>
#include <vector>

#include "app/history/HistoryStore.h"

namespace nerivo::history {

// "2026-12-15 14:30" in local time.
std::string RunDateText(std::time_t when);
// The first 12 hex digits of a SHA-256, "--" without one.
std::string ShortSha(const std::string& sha256);
// "1:05:07", "9:58": hours only when there are some.
std::string DurationText(int64_t seconds);
// "12.5 %".
std::string RateText(double rate);

// The columns of the list of runs, in order.
enum RunColumn { kColDate, kColBox, kColImage, kColSha, kColMode, kColPassed, kColFailed, kColStopped, kColDuration };
inline constexpr int kRunColumns = 9;
std::string RunColumnText(const RunSummary& run, int column);

// A port's health in words, for its tooltip and accessible name:
// "Module 3 port 2: 4 of 50 cards failed (8.0 %) over the last 20 runs;
// fails notably more than the other ports of the box".
std::string PortHealthText(const PortHealth& port, int runs);

// The runs as CSV, one row each after a header row, CRLF line ends, with
// the fields quoted as the run record's CSV quotes them.
std::string RunListCsv(const std::vector<RunSummary>& runs);

}  // namespace nerivo::history

namespace nerivo::history {

// A run's record in words, for a dialog when its files are not at hand:
// the box, the data source, the settings, the times, how it ended and one
// line per port that held a card.
std::string RunRecordText(const RunRecord& record);

}  // namespace nerivo::history
