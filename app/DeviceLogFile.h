// The device log kept on disk as it is written: every line of the "Device
// Log" view, time stamp and all, appended to one file a day and handed to the
// system at once, so a program that is killed loses nothing it showed.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace nerivo {

// A log may have a size cap: a line that would take the day file past it
// first turns the file into the day's ".1" file ("debug-log-2026-12-15.1.txt",
// replacing an older one) and begins a new day file, so one day keeps at most
// twice the cap.
struct LogFileRule {
  int keepDays = 90;
  int64_t capBytes = 0;  // 0: no cap
};

class DeviceLogFile {
 public:
  static constexpr int kKeepDays = 90;
  // The debug log: a busy box writes megabytes of it an hour.
  static constexpr LogFileRule kDebugRule{14, 16 * 1024 * 1024};

  // Day files named `prefix` and the date, lines called `what` in reports
  // ("device log", "debug log").
  explicit DeviceLogFile(std::string prefix = "device-log-", std::string what = "device log",
                         LogFileRule rule = LogFileRule{});
  ~DeviceLogFile();
  DeviceLogFile(const DeviceLogFile&) = delete;
  DeviceLogFile& operator=(const DeviceLogFile&) = delete;

  // Keeps the log in `folder` from now on (empty: nowhere), makes the folder
  // and removes the day files (and their ".1" files) of more than the rule's
  // days before `now`. Returns what
  // went wrong, empty when nothing did.
  std::string Open(const std::string& folder, std::time_t now = std::time(nullptr));
  void Close();

  // Appends `line` as it stands to the file of the day of `when`. Returns
  // what went wrong the first time writing fails (again after it worked),
  // empty otherwise: one report, not one a line. A line is written whole or
  // not at all (a write cut short by a full disk is taken back), and the
  // first line written after a failure follows a gap line that counts the
  // lines missing.
  std::string Append(const std::string& line, std::time_t when = std::time(nullptr));
  // Lines not written since the last one that was.
  int64_t LostLines() const { return lost; }

  const std::string& Folder() const { return folder; }
  // "device-log-2026-12-15.txt" of the local date of `when`.
  static std::string FileName(std::time_t when);
  // This log's day file of `when`: "debug-log-2026-12-15.txt".
  std::string DayFileName(std::time_t when) const;

 private:
  std::string prefix;
  std::string what;
  LogFileRule rule;
  std::string folder;
  int fd = -1;
  std::string openName;
  bool failing = false;
  int64_t lost = 0;

  bool OpenDayFile(const std::string& name, std::string& error);
  // Moves a day file that `adding` more bytes would take past the cap aside
  // as its ".1" file (closed: the line then begins a new one). True when
  // it did.
  bool RotateIfFull(const std::string& name, std::size_t adding);
  // Writes all of `text` or, where the disk takes only part, takes that part
  // back; the errno of the failure, 0 on success.
  int WriteWhole(const std::string& text);
};

}  // namespace nerivo
