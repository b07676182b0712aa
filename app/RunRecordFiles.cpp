/*
 * Turns a run's RunRecord into text and files: a JSON record, a CSV table with one row per port,
 * and a printable HTML page, plus a pending-record JSON form that reads back into a RunRecord. The
 * three output texts are built in memory from the same record, then WriteRunRecordFiles writes
 * them as one set through WriteFileWhole, which writes a dotted temporary file and renames it into
 * place. SpoolRunRecord stores the pending form in a folder, SpooledRunRecords lists those files
 * by run start, and RunRecordFromSpoolText rebuilds a record from one. The record's parts convert
 * to and from JSON through nlohmann's to_json/from_json, which the JSON record and the pending
 * form both use.
 */
#include "app/RunRecordFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "link/OutsideText.h"
#include "ui/ProcessText.h"

namespace nerivo {

// The record's parts as JSON objects, their members by name (the document
// lists every object's members in alphabetical order).
void to_json(nlohmann::json& j, CardResult result) { j = CardResultText(result); }
// Reverses the to_json above: the text is matched against the display text of each of the five
// results, so a card result round-trips through the same words shown in the pages. An unknown text
// throws std::invalid_argument, which RunRecordFromSpoolText turns into a "damaged" message.
void from_json(const nlohmann::json& j, CardResult& result) {
  const std::string text = j.get<std::string>();
  for (const CardResult each :
       {CardResult::Passed, CardResult::Failed, CardResult::NoCard, CardResult::NotFinished, CardResult::Stopped}) {
    if (text == CardResultText(each)) {
      result = each;
      return;
    }
  }
  throw std::invalid_argument("unknown card result \"" + text + "\"");
}
// Each macro gives to_json and from_json for the listed members; its from_json reads each member
// with at(), so a missing member throws instead of leaving a default.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(CardRecord, module, port, result, state, stateName, capacity, capacitySectors,
                                   manufacturerId, productName, revision, cardSerial, manufacturingDate, specVersion)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ModuleRecord, module, name, firmware, error)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SettingsRecord, mode, modeText, dataSource, dataSourceText, pattern, microSdMode,
                                   masterSizeRule, masterSizeRuleText, slaveSizeRule, slaveSizeRuleText, customSize,
                                   customUnit, customUnitText, customSizeValue, customOffsetValue, customSizeSectors,
                                   customOffsetSectors, mediaTest, mediaTestThousandths, mediaTestShare, recovery,
                                   recoveryAttempts, allowedRecoveries)

// RFC 4180: a field with a comma, quote or line break is quoted, its quotes
// doubled. A text from a card that a spreadsheet would take for a formula
// is shown as text.
std::string CsvField(const std::string& text, bool fromCard) {
  // Control characters are written as escapes, so a card's text cannot
  // break a row.
  std::string value = EscapeControlBytes(text);
  // Blanks before the sign do not stop a spreadsheet from reading a formula.
  const std::size_t first = value.find_first_not_of(" \t");
  // A bare "--" is left as it is. Otherwise a leading tab or CR, or a sign after blanks, gets an
  // apostrophe: "=SUM(A1)" becomes "'=SUM(A1)", and "  +1" (first is 2, value[2] is '+') becomes
  // "'  +1". Only texts passed with fromCard are checked.
  if (fromCard && first != std::string::npos && value != "--" &&
      (std::strchr("\t\r", value[0]) != nullptr || std::strchr("=+-@", value[first]) != nullptr)) {
    value.insert(0, "'");
  }
  // Example: a,"b needs quoting and comes out as "a,""b"; a field with none of comma, quote, CR or
  // LF is returned unquoted.
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

namespace {

using Json = nlohmann::json;

// Formats into a 160-byte stack buffer; a result longer than 159 characters is cut there. The
// callers here pass only ints, long longs, doubles and C strings.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

// Returns "?" when the time cannot be converted or strftime writes nothing (it returns 0 when the
// text does not fit the 64 bytes), so callers always get some text.
std::string LocalTime(std::time_t when, const char* format) {
  std::tm local{};
  char buffer[64] = {};
  if (localtime_r(&when, &local) == nullptr || std::strftime(buffer, sizeof buffer, format, &local) == 0) return "?";
  return buffer;
}

// ISO 8601 with the local offset: "2026-12-15T14:30:12+01:00".
std::string IsoTime(std::time_t when) {
  // %z gives "+0100"; the colon goes in before its last two digits, giving "+01:00". A failed "?"
  // is left alone.
  std::string text = LocalTime(when, "%Y-%m-%dT%H:%M:%S%z");
  if (text.size() > 2 && text != "?") text.insert(text.size() - 2, ":");
  return text;
}

std::string ReadableTime(std::time_t when) { return LocalTime(when, "%Y-%m-%d %H:%M:%S"); }

// Negative durations show as 00:00:00. Example: 3725 seconds gives 3725/3600 = 1, 3725/60%60 = 2,
// 3725%60 = 5, so "01:02:05".
std::string ElapsedText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  return Format("%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
}

std::string SpeedMBpsText(double mbps) { return Format("%.1f MB/s", mbps); }

// A total of zero or less means the amount is not known, shown as "--" rather than "0 of 0".
std::string AmountText(const RunRecord& r) {
  if (r.totalSectors <= 0) return "--";
  return FormatCapacity(r.doneSectors) + " of " + FormatCapacity(r.totalSectors);
}

// The source as the JSON record shows it: image details only for kind 1 and the pattern only for
// kind 2. The path goes through Utf8Text so the JSON holds text.
Json SourceJson(const SourceRecord& s) {
  Json j;
  j["kind"] = s.kind;
  j["text"] = s.text;
  if (s.masterCard) {
    j["masterCard"] = *s.masterCard;
    j["masterCard"].erase("result");  // the source is read, not written
  }
  if (s.kind == 1) {
    j["imagePath"] = Utf8Text(s.image.imagePath);
    j["imageBytes"] = s.image.imageBytes;
    j["imageSha256"] = s.image.imageSha256;
    j["imageFileBytes"] = s.image.fileBytes;
    j["imageFileChanged"] = s.image.fileChanged;
    j["imageNote"] = s.image.imageNote;
  }
  if (s.kind == 2) j["pattern"] = s.pattern;
  return j;
}

// ---- CSV ----

// ---- HTML ----

std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Control characters have no place in a page: shown as a replacement mark.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  return out;
}

// CSS class for a card's cell and row, matching the colour classes in kStyle; Stopped shares the
// yellow "unfinished" with NotFinished. The return after the switch covers values outside the
// enumerators.
const char* ResultClass(CardResult result) {
  switch (result) {
    case CardResult::Passed:
      return "passed";
    case CardResult::Failed:
      return "failed";
    case CardResult::NoCard:
      return "nocard";
    case CardResult::NotFinished:
    case CardResult::Stopped:
      return "unfinished";
  }
  return "unfinished";
}

// CSS class for the page's outcome box: only Done is green, Stopped and Closed are yellow, errors
// and a lost connection are red.
const char* EndClass(RunEnd end) {
  switch (end) {
    case RunEnd::Done:
      return "passed";
    case RunEnd::Stopped:
    case RunEnd::Closed:
      return "unfinished";
    case RunEnd::Error:
    case RunEnd::ConnectionLost:
      return "failed";
  }
  return "failed";
}

// Both the caption and the value are escaped, so callers pass raw texts.
void Row(std::string& html, const std::string& caption, const std::string& value) {
  html += "<tr><th>" + Escape(caption) + "</th><td>" + Escape(value) + "</td></tr>\n";
}

const char* YesNo(bool on) { return on ? "Yes" : "No"; }

// Inline style so the page stands alone. print-color-adjust keeps the result colours when printed,
// and rows of the port table do not split across pages.
constexpr const char* kStyle = R"(
body { font-family: "DejaVu Sans", Arial, sans-serif; font-size: 10pt; color: #222; margin: 16px; }
h1 { font-size: 16pt; margin: 0 0 4px 0; }
h2 { font-size: 12pt; margin: 18px 0 6px 0; border-bottom: 1px solid #999; }
.outcome { display: inline-block; padding: 4px 10px; border: 1px solid #888; font-weight: bold; margin: 6px 0; }
.columns { display: flex; flex-wrap: wrap; gap: 24px; }
table.facts th { text-align: left; font-weight: normal; color: #555; padding: 1px 12px 1px 0; vertical-align: top; }
table.facts td { padding: 1px 0; }
.counts span { display: inline-block; padding: 3px 10px; margin-right: 8px; border: 1px solid #888; }
table.grid { border-collapse: separate; border-spacing: 4px; }
table.grid td { width: 16px; height: 16px; border: 1px solid #666; padding: 0; }
table.grid td.label { border: none; text-align: center; font-size: 8pt; color: #555; }
table.ports { border-collapse: collapse; width: 100%; }
table.ports th, table.ports td { border: 1px solid #999; padding: 2px 6px; text-align: left; }
table.ports td { white-space: nowrap; }
table.ports thead th { background: #ddd; }
table.ports tr { page-break-inside: avoid; }
.passed { background: #71ff5b; }
.failed { background: #ff715b; }
.nocard { background: #e6e6e6; color: #666; }
.unfinished { background: #fff2b3; }
footer { margin-top: 16px; color: #777; font-size: 8pt; }
* { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
@page { size: A4; margin: 12mm; }
@media print { body { margin: 0; } }
)";

// Modules are collected by dropping adjacent repeats, so a module's ports are expected to sit
// together in r.ports. For each port row every port record is scanned: a missing port gives no
// cell in that column and a repeated one gives two. Module numbers form a label row at the bottom.
void GridOverview(std::string& html, const RunRecord& r) {
  // Modules as columns, port 5 at the top as in the window's port grid.
  std::vector<int> modules;
  for (const CardRecord& c : r.ports) {
    if (modules.empty() || modules.back() != c.module) modules.push_back(c.module);
  }
  if (modules.empty()) return;
  html += "<table class=\"grid\">\n";
  for (int p = kPortsPerModule - 1; p >= 0; --p) {
    html += "<tr>";
    for (const int m : modules) {
      for (const CardRecord& c : r.ports) {
        if (c.module != m || c.port != p) continue;
        html += Format("<td class=\"%s\" title=\"(%d, %d) ", ResultClass(c.result), m, p) +
                Escape(CardResultText(c.result)) + "\"></td>";
      }
    }
    html += "</tr>\n";
  }
  html += "<tr>";
  for (const int m : modules) html += Format("<td class=\"label\">%d</td>", m);
  html += "</tr>\n</table>\n";
}

// A bare file name has an empty parent, so "." is used: "run.json" gives "./.run.json.part-<pid>"
// as its temporary.
std::string FolderOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::string ErrorText(int error) { return std::strerror(error); }

}  // namespace

// The exported record: "record" and "recordVersion" name the format, times are given both as local
// ISO text and as Unix seconds, and byte amounts are sectors times 512 (for example 2048 sectors
// give 1048576 bytes).
std::string RunRecordJson(const RunRecord& r) {
  Json j;
  j["record"] = "duplication run";
  j["recordVersion"] = 1;
  j["ended"] = RunEndKey(r.ended);
  j["endedText"] = RunEndText(r.ended);
  j["start"] = IsoTime(r.start);
  j["end"] = IsoTime(r.end);
  j["startUnix"] = static_cast<int64_t>(r.start);
  j["endUnix"] = static_cast<int64_t>(r.end);
  j["elapsedSeconds"] = r.elapsedSeconds;
  j["doneSectors"] = r.doneSectors;
  j["totalSectors"] = r.totalSectors;
  j["doneBytes"] = static_cast<int64_t>(r.doneSectors) * 512;
  j["totalBytes"] = static_cast<int64_t>(r.totalSectors) * 512;
  j["averageSpeedMBps"] = r.averageSpeedMBps;
  j["finalState"] = r.finalState;
  j["finalStateName"] = r.finalStateName;

  Json box;
  box["model"] = r.model;
  box["serialNumber"] = r.serialNumber;
  box["motherboardFirmware"] = r.motherboardFirmware;
  box["duplicationCount"] = r.duplicationCount;
  box["modules"] = r.modules;
  j["box"] = box;
  j["settings"] = r.settings;
  j["dataSource"] = SourceJson(r.source);
  // Counts per result so a reader need not tally the ports array.
  j["summary"] = Json{{"passed", r.Count(CardResult::Passed)},
                      {"failed", r.Count(CardResult::Failed)},
                      {"noCard", r.Count(CardResult::NoCard)},
                      {"notFinished", r.Count(CardResult::NotFinished)},
                      {"stopped", r.Count(CardResult::Stopped)}};
  j["ports"] = r.ports;
  // Every text is valid UTF-8 already; replace keeps a stray byte from ever
  // stopping the record.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Starts with the byte order mark the header describes, then one header row and one row per port.
// The run start and box serial repeat on every row so rows still say which run they belong to when
// sheets are merged. Numbers go in unquoted through to_string.
std::string RunRecordCsv(const RunRecord& r) {
  std::string csv = "\xEF\xBB\xBF";
  csv +=
      "Run start,Box serial,Module,Port,Result,State,State name,Capacity,Capacity (sectors),Manufacturer ID,"
      "Product name,Revision,Card serial,Manufacturing date,SD specification\r\n";
  const std::string start = ReadableTime(r.start);
  for (const CardRecord& c : r.ports) {
    // Only the product name is passed with fromCard, so it alone gets the formula guard.
    csv += CsvField(start) + "," + CsvField(r.serialNumber) + "," + std::to_string(c.module) + "," +
           std::to_string(c.port) + "," + CsvField(CardResultText(c.result)) + "," + std::to_string(c.state) + "," +
           CsvField(c.stateName) + "," + CsvField(c.capacity) + "," + std::to_string(c.capacitySectors) + "," +
           CsvField(c.manufacturerId) + "," + CsvField(c.productName, true) + "," + CsvField(c.revision) + "," +
           CsvField(c.cardSerial) + "," + CsvField(c.manufacturingDate) + "," + CsvField(c.specVersion) + "\r\n";
  }
  return csv;
}

// Layout: title, outcome box, result counts, then a flex row of Run with Data source, Box and
// Settings, then the port grid and the full port table. Every record text passes through Escape,
// directly or through Row.
std::string RunRecordHtml(const RunRecord& r) {
  const std::string title = "Duplication run " + ReadableTime(r.start) + " - box " + r.serialNumber;
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n<title>" + Escape(title) +
                     "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  html += "<h1>" + Escape(title) + "</h1>\n";
  html += std::string("<div class=\"outcome ") + EndClass(r.ended) + "\">" + Escape(RunEndText(r.ended)) + "</div>\n";

  html += "<div class=\"counts\">";
  html += Format("<span class=\"passed\">Passed: %d</span>", r.Count(CardResult::Passed));
  html += Format("<span class=\"failed\">Failed: %d</span>", r.Count(CardResult::Failed));
  html += Format("<span class=\"nocard\">No card: %d</span>", r.Count(CardResult::NoCard));
  // Stopped and Not finished appear only when some port has them; Passed, Failed and No card
  // always show, even at zero.
  if (r.Count(CardResult::Stopped) > 0) {
    html += Format("<span class=\"unfinished\">Stopped: %d</span>", r.Count(CardResult::Stopped));
  }
  if (r.Count(CardResult::NotFinished) > 0) {
    html += Format("<span class=\"unfinished\">Not finished: %d</span>", r.Count(CardResult::NotFinished));
  }
  html += "</div>\n<div class=\"columns\">\n";

  html += "<div>\n<h2>Run</h2>\n<table class=\"facts\">\n";
  Row(html, "Started", ReadableTime(r.start));
  Row(html, "Ended", ReadableTime(r.end));
  Row(html, "Elapsed", ElapsedText(r.elapsedSeconds));
  Row(html, "Amount", AmountText(r));
  Row(html, "Average speed", SpeedMBpsText(r.averageSpeedMBps));
  Row(html, "How it ended", RunEndText(r.ended));
  Row(html, "Final state", Format("%d ", r.finalState) + r.finalStateName);
  html += "</table>\n";

  html += "<h2>Data source</h2>\n<table class=\"facts\">\n";
  Row(html, "Source", r.source.text);
  if (r.source.masterCard) {
    const CardRecord& c = *r.source.masterCard;
    Row(html, "Master card", c.productName + " " + c.capacity + " (" + c.stateName + ")");
    Row(html, "Master card serial", c.cardSerial);
  }
  if (r.source.kind == 1) {
    Row(html, "Image file", Utf8Text(r.source.image.imagePath));
    // A negative size means it is not known, and an empty hash means none was computed.
    Row(html, "Image size",
        r.source.image.imageBytes >= 0 ? Format("%lld bytes", static_cast<long long>(r.source.image.imageBytes))
                                       : std::string("not known"));
    Row(html, "Image SHA-256", r.source.image.imageSha256.empty() ? "not computed" : r.source.image.imageSha256);
    Row(html, "Image file size",
        r.source.image.fileBytes >= 0 ? Format("%lld bytes", static_cast<long long>(r.source.image.fileBytes))
                                      : std::string("not known"));
    if (!r.source.image.imageNote.empty()) Row(html, "Image note", r.source.image.imageNote);
  }
  if (r.source.kind == 2) Row(html, "Pattern", r.source.pattern);
  html += "</table>\n</div>\n";

  html += "<div>\n<h2>Box</h2>\n<table class=\"facts\">\n";
  Row(html, "Model", r.model);
  Row(html, "Serial number", r.serialNumber);
  Row(html, "Motherboard firmware", r.motherboardFirmware);
  Row(html, "Duplication count", std::to_string(r.duplicationCount));
  for (const ModuleRecord& m : r.modules) Row(html, m.name, m.firmware);
  html += "</table>\n</div>\n";

  const SettingsRecord& s = r.settings;
  html += "<div>\n<h2>Settings</h2>\n<table class=\"facts\">\n";
  Row(html, "Operation mode", s.modeText);
  Row(html, "Data source", s.dataSourceText);
  Row(html, "Micro SD mode", YesNo(s.microSdMode));
  Row(html, "Master size rule", s.masterSizeRuleText);
  Row(html, "Slave size rule", s.slaveSizeRuleText);
  Row(html, "Custom size",
      s.customSize ? Format("%d ", s.customSizeValue) + s.customUnitText + Format(", offset %d ", s.customOffsetValue) +
                         s.customUnitText
                   : std::string("No"));
  Row(html, "Media test", s.mediaTest ? "Yes, " + s.mediaTestShare : std::string("No"));
  Row(html, "Verification recovery",
      s.recovery ? Format("%d attempts, %d allowed recoveries", s.recoveryAttempts, s.allowedRecoveries)
                 : std::string("No"));
  html += "</table>\n</div>\n</div>\n";

  html += "<h2>Ports</h2>\n";
  GridOverview(html, r);
  html +=
      "<table class=\"ports\">\n<thead><tr><th>Module</th><th>Port</th><th>Result</th><th>Card state</th>"
      "<th>Product name</th><th>Manufacturer ID</th><th>Revision</th><th>Serial number</th>"
      "<th>Manufacturing date</th><th>Specification</th><th>Capacity</th></tr></thead>\n<tbody>\n";
  // Row class colours the whole row by result; the nine text cells follow the header's column
  // order.
  for (const CardRecord& c : r.ports) {
    html += std::string("<tr class=\"") + ResultClass(c.result) + "\">" +
            Format("<td>%d</td><td>%d</td>", c.module, c.port);
    const std::string result = CardResultText(c.result);
    for (const std::string* text : {&result, &c.stateName, &c.productName, &c.manufacturerId, &c.revision,
                                    &c.cardSerial, &c.manufacturingDate, &c.specVersion, &c.capacity}) {
      html += "<td>" + Escape(*text) + "</td>";
    }
    html += "</tr>\n";
  }
  html += "</tbody>\n</table>\n";
  html += "<footer>Written by Nerivo Manager at the end of the run.</footer>\n</body>\n</html>\n";
  return html;
}

std::string RunRecordName(const RunRecord& record) {
  // Colons are left out so the name works as a file name; the date-first form makes names sort by
  // start time. A failed time conversion gives "?" in its place.
  return LocalTime(record.start, "%Y-%m-%d_%H%M%S") + "_" + record.serialNumber;
}

// The temporary name starts with a dot and carries the process id, which SpooledRunRecords relies
// on to skip it. The caller gets "" on success or one line of error text; the target name only
// appears once the whole text is on disk.
std::string WriteFileWhole(const std::string& path, const std::string& text) {
  // Beside the file, so the rename stays within one file system; made anew
  // (never an old file followed), with the permissions the user's mask gives.
  const std::string temporary =
      FolderOf(path) + "/." + std::filesystem::path(path).filename().string() + ".part-" + std::to_string(getpid());
  // Removes a leftover temporary from a process with the same id, so O_EXCL below does not fail on
  // it.
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return "cannot write " + path + ": " + ErrorText(errno);
  std::size_t written = 0;
  int error = 0;
  // write may write less than asked: the loop continues from where it stopped, retries on EINTR,
  // and treats a zero-byte write as EIO so it cannot spin.
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // fsync before rename, so after a crash the target holds either the old content or the full new
  // one. Each step runs only while no error is set, and the first error is the one reported.
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error == 0) return {};
  // Any failure removes the temporary, so no dotted part-file is left behind.
  unlink(temporary.c_str());
  return "cannot write " + path + ": " + ErrorText(error);
}

// Folder creation failures come back as error text rather than exceptions. All three texts are
// built before anything is written, so a failure while building leaves no files.
RecordFilesResult WriteRunRecordFiles(const RunRecord& record, const std::string& folder) {
  RecordFilesResult result;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    result.error = "cannot make the folder " + folder + ": " + ec.message();
    return result;
  }
  const std::string base = folder + "/" + RunRecordName(record);
  std::string stem = base;
  // Only the .json name is checked for being taken; suffixes run from _2 to _999. An existence
  // check that itself fails counts as free.
  for (int n = 2; std::filesystem::exists(stem + ".json", ec) && n < 1000; ++n) stem = base + "_" + std::to_string(n);

  const std::pair<const char*, std::string> files[] = {
      {".json", RunRecordJson(record)}, {".csv", RunRecordCsv(record)}, {".html", RunRecordHtml(record)}};
  // One set: where a file cannot be written, those of the set already in
  // place are taken away again.
  std::vector<std::string> done;
  for (const auto& [extension, text] : files) {
    const std::string error = WriteFileWhole(stem + extension, text);
    if (!error.empty()) {
      // A later file failing removes the earlier ones of the set, so the folder holds all three or
      // none of this run's files.
      for (const std::string& path : done) unlink(path.c_str());
      result.error = error;
      return result;
    }
    done.push_back(stem + extension);
  }
  result.written = true;
  result.stem = stem;
  return result;
}

// ---- pending records ----

namespace {

constexpr const char* kSpoolKind = "pending duplication run record";

// Unlike SourceJson, every field is written whatever the kind, the path is kept as the path type,
// and the master card keeps its result, so SourceFromSpool can restore the source completely.
Json SpoolSource(const SourceRecord& s) {
  Json j;
  j["kind"] = s.kind;
  j["text"] = s.text;
  if (s.masterCard) j["masterCard"] = *s.masterCard;
  j["imagePath"] = s.image.imagePath;
  j["imageBytes"] = s.image.imageBytes;
  j["imageSha256"] = s.image.imageSha256;
  j["fileBytes"] = s.image.fileBytes;
  j["fileChanged"] = s.image.fileChanged;
  j["imageNote"] = s.image.imageNote;
  j["pattern"] = s.pattern;
  return j;
}

// Every field except masterCard is required; at() throws on a missing key, and
// RunRecordFromSpoolText reports that as damage.
SourceRecord SourceFromSpool(const Json& j) {
  SourceRecord s;
  s.kind = j.at("kind").get<int>();
  s.text = j.at("text").get<std::string>();
  if (j.contains("masterCard")) s.masterCard = j.at("masterCard").get<CardRecord>();
  s.image.imagePath = j.at("imagePath").get<std::string>();
  s.image.imageBytes = j.at("imageBytes").get<int64_t>();
  s.image.imageSha256 = j.at("imageSha256").get<std::string>();
  s.image.fileBytes = j.at("fileBytes").get<int64_t>();
  s.image.fileChanged = j.at("fileChanged").get<bool>();
  s.image.imageNote = j.at("imageNote").get<std::string>();
  s.pattern = j.at("pattern").get<std::string>();
  return s;
}

}  // namespace

// Times are kept as Unix seconds rather than local text, so they read back exactly whatever the
// time zone; the end of run is stored by key.
std::string RunRecordSpoolText(const RunRecord& r) {
  Json j;
  j["record"] = kSpoolKind;
  j["spoolVersion"] = 1;
  j["model"] = r.model;
  j["serialNumber"] = r.serialNumber;
  j["motherboardFirmware"] = r.motherboardFirmware;
  j["duplicationCount"] = r.duplicationCount;
  j["modules"] = r.modules;
  j["settings"] = r.settings;
  j["source"] = SpoolSource(r.source);
  j["start"] = static_cast<int64_t>(r.start);
  j["end"] = static_cast<int64_t>(r.end);
  j["elapsedSeconds"] = r.elapsedSeconds;
  j["doneSectors"] = r.doneSectors;
  j["totalSectors"] = r.totalSectors;
  j["averageSpeedMBps"] = r.averageSpeedMBps;
  j["finalState"] = r.finalState;
  j["finalStateName"] = r.finalStateName;
  j["ended"] = RunEndKey(r.ended);
  j["ports"] = r.ports;
  // Byte for byte: the texts go back into the record as they were.
  return j.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string RunRecordFromSpoolText(const std::string& text, RunRecord& r) {
  try {
    // Parse errors, missing keys and wrong types all throw and end in the catch below. value()
    // gives an empty text when "record" is missing, so other JSON files are refused as "not a
    // pending run record".
    const Json j = Json::parse(text);
    if (!j.is_object() || j.value("record", std::string()) != kSpoolKind) return "not a pending run record";
    if (j.at("spoolVersion").get<int>() != 1) return "a pending run record of another version";
    // Filled in a local record and moved into r only after every field has read, so r is untouched
    // on every failure path.
    RunRecord record;
    record.model = j.at("model").get<std::string>();
    record.serialNumber = j.at("serialNumber").get<std::string>();
    record.motherboardFirmware = j.at("motherboardFirmware").get<std::string>();
    record.duplicationCount = j.at("duplicationCount").get<int32_t>();
    record.modules = j.at("modules").get<std::vector<ModuleRecord>>();
    record.settings = j.at("settings").get<SettingsRecord>();
    record.source = SourceFromSpool(j.at("source"));
    record.start = static_cast<std::time_t>(j.at("start").get<int64_t>());
    record.end = static_cast<std::time_t>(j.at("end").get<int64_t>());
    record.elapsedSeconds = j.at("elapsedSeconds").get<int64_t>();
    record.doneSectors = j.at("doneSectors").get<int32_t>();
    record.totalSectors = j.at("totalSectors").get<int32_t>();
    record.averageSpeedMBps = j.at("averageSpeedMBps").get<double>();
    record.finalState = j.at("finalState").get<int>();
    record.finalStateName = j.at("finalStateName").get<std::string>();
    const std::string ended = j.at("ended").get<std::string>();
    bool known = false;
    // The text is matched against each end's key; a text that matches none is refused rather than
    // given a default.
    for (const RunEnd each : {RunEnd::Done, RunEnd::Error, RunEnd::Stopped, RunEnd::ConnectionLost, RunEnd::Closed}) {
      if (ended == RunEndKey(each)) {
        record.ended = each;
        known = true;
      }
    }
    if (!known) return "an unknown end of run \"" + ended + "\"";
    record.ports = j.at("ports").get<std::vector<CardRecord>>();
    r = std::move(record);
    return {};
  } catch (const std::exception& error) {
    return std::string("damaged (") + error.what() + ")";
  }
}

SpoolResult SpoolRunRecord(const RunRecord& record, const std::string& folder) {
  SpoolResult result;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    result.error = "cannot make the folder " + folder + ": " + ec.message();
    return result;
  }
  // Same naming as the record set, but only one .json file is written, with _2 to _999 appended
  // when the name is taken.
  const std::string base = folder + "/" + RunRecordName(record);
  std::string path = base + ".json";
  for (int n = 2; std::filesystem::exists(path, ec) && n < 1000; ++n) path = base + "_" + std::to_string(n) + ".json";
  result.error = WriteFileWhole(path, RunRecordSpoolText(record));
  if (result.error.empty()) result.path = path;
  return result;
}

// A folder that is missing or cannot be read gives an empty list, or the files found before the
// error; this never throws.
std::vector<std::string> SpooledRunRecords(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    // A file still being written is named with a leading dot.
    if (path.extension() != ".json" || path.filename().string().rfind('.', 0) == 0) continue;
    if (!it->is_regular_file(ec)) continue;
    found.push_back(path.string());
  }
  // Their names start with the run's start: oldest first.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace nerivo
