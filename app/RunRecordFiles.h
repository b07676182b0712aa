// The three files of a run record: JSON for other programs, CSV for
// spreadsheets (one row per port), and a self-contained HTML page to read and
// print. Each is written whole under a temporary name and renamed into place,
// so a crash never leaves half a record.
#pragma once

#include <string>

#include "app/RunRecord.h"

namespace nerivo {

std::string RunRecordJson(const RunRecord& record);
// UTF-8 with a byte order mark, CRLF line ends, fields quoted where needed.
std::string RunRecordCsv(const RunRecord& record);
std::string RunRecordHtml(const RunRecord& record);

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

// Writes `text` to `path` through a temporary file in the same folder, synced
// and renamed into place. Empty on success, else what went wrong.
std::string WriteFileWhole(const std::string& path, const std::string& text);

}  // namespace nerivo
