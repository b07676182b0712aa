/*
 * Keeps a log as one file per local day in a chosen folder, appending each line with a plain write
 * on a descriptor opened with O_APPEND. Open sets the folder and deletes files of ours older than
 * the keep rule. Append opens the day's file when the date changes and rotates it aside once the
 * size cap would be passed. It writes each line whole or takes the partial write back. Lines that
 * fail are counted, then noted in a gap line before the next successful write. A failure is
 * reported once until a write succeeds again.
 */
#include "app/DeviceLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "ui/LogText.h"

namespace nerivo {

namespace {

// The rotated name replaces exactly this suffix, so the two must keep the same ".txt" ending.
constexpr const char* kSuffix = ".txt";

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as months 11 and 12 of the previous year, so a leap day falls at
  // the end of its year.
  y -= m <= 2 ? 1 : 0;
  // Floors the division for negative years so each 400-year era starts on a multiple of 400.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // The day of a March-based year: month 3 gives (153*0+2)/5 = 0 and month 1 gives (153*10+2)/5 =
  // 306, before adding d-1.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The offset makes the epoch's own day 0; tracing year 1970, month 1, day 1 gives 4*146097 +
  // 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// localtime_r writes into the caller's struct, so concurrent callers share no static buffer.
bool LocalDate(std::time_t when, std::tm& local) { return localtime_r(&when, &local) != nullptr; }

constexpr const char* kRotatedSuffix = ".1.txt";

// The day number of a file of ours (a day file or its ".1" file), or false
// for any other name.
bool DayOfFileName(const std::string& name, const std::string& wanted, int64_t& day) {
  const std::size_t prefix = wanted.size();
  // The ten characters after the prefix must be the date "YYYY-MM-DD", followed by exactly the
  // plain or the rotated suffix.
  const bool plain =
      name.size() == prefix + 10 + std::strlen(kSuffix) && name.compare(prefix + 10, std::string::npos, kSuffix) == 0;
  const bool rotated = name.size() == prefix + 10 + std::strlen(kRotatedSuffix) &&
                       name.compare(prefix + 10, std::string::npos, kRotatedSuffix) == 0;
  if ((!plain && !rotated) || name.compare(0, prefix, wanted) != 0) return false;
  int y = 0, m = 0, d = 0;
  char dash1 = 0, dash2 = 0;
  // Day numbers are not checked against the month's length, so a 31st in a shorter month maps to a
  // day of the following month.
  if (std::sscanf(name.c_str() + prefix, "%4d%c%2d%c%2d", &y, &dash1, &m, &dash2, &d) != 5 || dash1 != '-' ||
      dash2 != '-' || m < 1 || m > 12 || d < 1 || d > 31) {
    return false;
  }
  day = DaysFromCivil(y, m, d);
  return true;
}

std::string Capitalised(std::string text) {
  // Only an ASCII lower-case first letter is changed; the text is used at the start of reports.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

}  // namespace

DeviceLogFile::~DeviceLogFile() { Close(); }

void DeviceLogFile::Close() {
  if (fd >= 0) close(fd);
  fd = -1;
  openName.clear();
}

DeviceLogFile::DeviceLogFile(std::string prefix, std::string what, LogFileRule rule)
    : prefix(std::move(prefix)), what(std::move(what)), rule(rule) {}

std::string DeviceLogFile::DayFileName(std::time_t when) const {
  std::string name = FileName(when);
  // FileName's fixed "device-log-" is swapped for this log's prefix, keeping the date and suffix.
  return prefix + name.substr(std::strlen("device-log-"));
}

std::string DeviceLogFile::FileName(std::time_t when) {
  std::tm local{};
  char date[32] = "unknown-date";
  // When the local date cannot be found the name carries "unknown-date"; DayOfFileName rejects
  // such names, so they are never pruned.
  if (LocalDate(when, local)) std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return std::string("device-log-") + date + kSuffix;
}

std::string DeviceLogFile::Open(const std::string& newFolder, std::time_t now) {
  Close();
  failing = false;
  lost = 0;
  folder = newFolder;
  // An empty folder leaves logging off: Append then returns at once and writes nothing.
  if (folder.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    failing = true;
    return Capitalised(what) + " not kept on disk: cannot make the folder " + folder + ": " + ec.message();
  }
  std::tm today{};
  if (!LocalDate(now, today)) return {};
  // Files dated strictly before today minus keepDays go, so with 90 days, today and the 90 days
  // before it stay.
  const int64_t oldest = DaysFromCivil(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday) - rule.keepDays;
  // With an error code, an unreadable folder yields no entries, and pruning is skipped silently.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    int64_t day = 0;
    if (DayOfFileName(entry.path().filename().string(), prefix, day) && day < oldest) {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
    }
  }
  return {};
}

bool DeviceLogFile::OpenDayFile(const std::string& name, std::string& error) {
  // The descriptor is reused while the date is unchanged; a new day closes the old file first.
  if (fd >= 0 && name == openName) return true;
  Close();
  const std::string path = folder + "/" + name;
  // A link planted at the day file's name is not followed.
  fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    error = "cannot open " + path + ": " + (errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
    return false;
  }
  openName = name;
  return true;
}

bool DeviceLogFile::RotateIfFull(const std::string& name, std::size_t adding) {
  // A cap of 0 turns rotation off, and only the file that is currently open is ever measured.
  if (rule.capBytes <= 0 || fd < 0 || name != openName) return false;
  struct stat info {};
  // An empty file is never rotated, so a single line longer than the cap still goes into a fresh
  // day file.
  if (fstat(fd, &info) != 0 || info.st_size == 0 ||
      static_cast<int64_t>(info.st_size) + static_cast<int64_t>(adding) <= rule.capBytes) {
    return false;
  }
  const std::string path = folder + "/" + name;
  // For example, ".../debug-log-D.txt" is moved to ".../debug-log-D.1.txt", where rename replaces
  // any earlier ".1" file.
  const std::string aside = path.substr(0, path.size() - std::strlen(kSuffix)) + kRotatedSuffix;
  Close();
  // The name itself is moved (a link there would be moved, never followed);
  // where that fails the file goes on growing rather than lose a line.
  std::rename(path.c_str(), aside.c_str());
  return true;
}

int DeviceLogFile::WriteWhole(const std::string& text) {
  // The end offset before writing is what a partial write is truncated back to.
  const off_t before = lseek(fd, 0, SEEK_END);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes is reported as EIO so that the loop cannot spin.
      const int error = n < 0 ? errno : EIO;
      if (written > 0 && before >= 0 && ftruncate(fd, before) != 0) {
        // The part stays; the gap line that follows starts on a line of its own.
        [[maybe_unused]] const ssize_t ended = write(fd, "\r\n", 2);
      }
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

std::string DeviceLogFile::Append(const std::string& line, std::time_t when) {
  if (folder.empty()) return {};
  const std::string name = DayFileName(when);
  std::string error;
  int code = 0;
  // Order matters: open first so RotateIfFull can fstat the file, then reopen the same name as a
  // new file after a move.
  if (OpenDayFile(name, error) && RotateIfFull(name, line.size())) OpenDayFile(name, error);
  if (fd >= 0) {
    std::string text = line;
    if (lost > 0) {
      // The gap line goes in the same write as the line, so both land or neither does, and lost is
      // only cleared then.
      text = "[" + TimeStampText(when) + "] : --- " + std::to_string(lost) + " " + what +
             " line(s) missing here: they could not be written to this file ---\r\n" + line;
    }
    code = WriteWhole(text);
    if (code == 0) {
      failing = false;
      lost = 0;
      return {};
    }
    error = "cannot write " + folder + "/" + name + ": " + std::strerror(code);
    // Opened again for the next line: the disk may have room by then.
    Close();
  }
  // Counts lines that could not be opened for as well as lines that could not be written.
  ++lost;
  // While failing stays set, further failures are silent; only a successful write clears it.
  if (failing) return {};
  failing = true;
  return Capitalised(what) + " not kept on disk: " + error;
}

}  // namespace nerivo
