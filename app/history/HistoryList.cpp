/*
 * Turns run summaries, port health figures and run records into the texts shown on the History
 * page and written to its CSV export. Dates are shown in local time through LocalText, and a
 * missing value shows as "--" in the list and record texts. Each helper is a pure function of its
 * arguments and keeps no state.
 */
#include "app/history/HistoryList.h"

#include <cstdio>

#include "app/RunRecordFiles.h"

namespace nerivo::history {

namespace {

// Returns "?" when the time cannot be converted or the formatted text does not fit, so a column is
// never left blank.
std::string LocalText(std::time_t when, const char* format) {
  std::tm local{};
  char buffer[64] = {};
  if (localtime_r(&when, &local) == nullptr || std::strftime(buffer, sizeof buffer, format, &local) == 0) return "?";
  return buffer;
}

// Runs from a pattern or a master card have no image name and show "--".
std::string ImageText(const RunSummary& run) { return run.imageName.empty() ? "--" : run.imageName; }

}  // namespace

std::string RunDateText(std::time_t when) { return LocalText(when, "%Y-%m-%d %H:%M"); }

std::string ShortSha(const std::string& sha256) { return sha256.empty() ? "--" : sha256.substr(0, 12); }

// Negative means unknown and shows "--". For example, 3907 s gives h=1, m=5, s=7, so "1:05:07";
// 598 s gives h=0, so "9:58" with no hour field.
std::string DurationText(int64_t seconds) {
  if (seconds < 0) return "--";
  char buffer[48];
  const long long h = seconds / 3600;
  const long long m = (seconds / 60) % 60;
  const long long s = seconds % 60;
  if (h > 0) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", h, m, s);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", m, s);
  }
  return buffer;
}

// Takes a fraction, not a percent: 0.125 gives "12.5 %".
std::string RateText(double rate) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f %%", rate * 100.0);
  return buffer;
}

// `column` is a RunColumn; any other value gives an empty text.
std::string RunColumnText(const RunSummary& run, int column) {
  switch (column) {
    case kColDate:
      return RunDateText(run.start);
    case kColBox:
      return run.boxSerial;
    case kColImage:
      return ImageText(run);
    case kColSha:
      return ShortSha(run.imageSha256);
    case kColMode:
      return run.modeText;
    case kColPassed:
      return std::to_string(run.passed);
    case kColFailed:
      return std::to_string(run.failed);
    case kColStopped:
      return std::to_string(run.stopped);
    case kColDuration:
      return DurationText(run.elapsedSeconds);
    default:
      return {};
  }
}

std::string PortHealthText(const PortHealth& port, int runs) {
  std::string text = "Module " + std::to_string(port.module) + " port " + std::to_string(port.port) + ": " +
                     std::to_string(port.failed) + " of " + std::to_string(port.written) + " cards failed (" +
                     RateText(port.failureRate) + ") over the last " + std::to_string(runs) + " runs";
  if (port.outlier) text += "; fails notably more than the other ports of the box";
  return text;
}

// Unlike the list, the CSV holds raw numbers: counts as integers and the duration in whole
// seconds, with no DurationText formatting.
std::string RunListCsv(const std::vector<RunSummary>& runs) {
  std::string csv =
      "Start,End,Box,Model,Image,Image SHA-256,Mode,Ended,Passed,Failed,Stopped,Not finished,No card,Duration "
      "(s)\r\n";
  for (const RunSummary& r : runs) {
    csv += CsvField(LocalText(r.start, "%Y-%m-%d %H:%M:%S")) + "," + CsvField(LocalText(r.end, "%Y-%m-%d %H:%M:%S")) +
           "," + CsvField(r.boxSerial) + "," + CsvField(r.model) + "," + CsvField(r.imageName, true) + "," +
           CsvField(r.imageSha256) + "," + CsvField(r.modeText) + "," + CsvField(RunEndKey(r.ended)) + "," +
           std::to_string(r.passed) + "," + std::to_string(r.failed) + "," + std::to_string(r.stopped) + "," +
           std::to_string(r.notFinished) + "," + std::to_string(r.noCard) + "," + std::to_string(r.elapsedSeconds) +
           "\r\n";
  }
  return csv;
}

}  // namespace nerivo::history

namespace nerivo::history {

// Each line is "Label: value", and an empty value is printed as "--".
std::string RunRecordText(const RunRecord& r) {
  std::string text;
  auto line = [&text](const std::string& label, const std::string& value) {
    text += label + ": " + (value.empty() ? "--" : value) + "\n";
  };
  line("Box", r.model + " " + r.serialNumber);
  line("Firmware", r.motherboardFirmware);
  line("Started", LocalText(r.start, "%Y-%m-%d %H:%M:%S"));
  line("Ended", LocalText(r.end, "%Y-%m-%d %H:%M:%S"));
  line("Duration", DurationText(r.elapsedSeconds));
  line("Result", RunEndText(r.ended));
  line("Mode", r.settings.modeText);
  line("Data source", r.source.text);
  // Source kind 1 is an image file and kind 2 a pattern; any other kind prints only the data
  // source text.
  if (r.source.kind == 1) {
    line("Image", r.source.image.imagePath);
    // A negative size goes in as empty and so prints "--".
    line("Image size", r.source.image.imageBytes < 0 ? "" : std::to_string(r.source.image.imageBytes) + " bytes");
    line("Image SHA-256", r.source.image.imageSha256);
  } else if (r.source.kind == 2) {
    line("Pattern", r.source.pattern);
  }
  text += "\nPorts:\n";
  for (const CardRecord& c : r.ports) {
    // Empty ports are left out, so the list shows only ports that held a card.
    if (c.result == CardResult::NoCard) continue;
    text += "  Module " + std::to_string(c.module) + " port " + std::to_string(c.port) + ": " +
            CardResultText(c.result) + ", serial " + c.cardSerial + ", " + c.productName + ", " + c.capacity + "\n";
  }
  return text;
}

}  // namespace nerivo::history
