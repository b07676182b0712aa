// The three files of a run record: JSON for other programs, CSV for
// spreadsheets (one row per port), and a self-contained HTML page to read and
// print. Each is written whole under a temporary name and renamed into place,
// so a crash never leaves half a record.
#pragma once

#include <string>
#include <vector>

#include "app/RunRecord.h"

namespace nerivo {

std::string RunRecordJson(const RunRecord& record);
// UTF-8 with a byte order mark, CRLF line ends, fields quoted where needed.
std::string RunRecordCsv(const RunRecord& record);
std::string RunRecordHtml(const RunRecord& record);

// One CSV field as the record's CSV writes it: quoted where a comma, quote or
// line break needs it; a card's text that a spreadsheet would take for a
// formula (`fromCard`) shown as text.
std::string CsvField(const std::string& text, bool fromCard = false);

// "2026-12-15_143012_00123456789a": the run's start in local time and the
// box's serial number.
std::string RunRecordName(const RunRecord& record);

struct RecordFilesResult {
  bool written = false;
  // The files' common path without extension; the files add .json, .csv, .html.
  std::string stem;
  // One line saying what could not be written, and why.
  std::string error;
};

// Writes the three files into `folder`, creating it when missing: all three
// or none (a set cut short by a full disk is taken away again). A name
// already taken (two runs in one second) gets "_2", "_3", ... appended.
RecordFilesResult WriteRunRecordFiles(const RunRecord& record, const std::string& folder);

// A record that could not be written to the records folder waits in a
// folder of pending records, one file each, written whole (a new file
// renamed into place) as soon as the run ends, and taken out once its set
// is in the records folder.
std::string RunRecordSpoolText(const RunRecord& record);
// Reads a pending record back into `record`: empty on success, else what is
// wrong with the text (`record` is then left as it was).
std::string RunRecordFromSpoolText(const std::string& text, RunRecord& record);
struct SpoolResult {
  std::string path;   // the pending record's file; empty when not written
  std::string error;  // why not
};
SpoolResult SpoolRunRecord(const RunRecord& record, const std::string& folder);
// The pending records' files in `folder`, oldest run first.
std::vector<std::string> SpooledRunRecords(const std::string& folder);

// Writes `text` to `path` through a temporary file in the same folder, synced
// and renamed into place. Empty on success, else what went wrong.
std::string WriteFileWhole(const std::string& path, const std::string& text);

}  // namespace nerivo
