// Line texts of the two log views, without any window.
#pragma once

#include <cstdarg>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "link/OutsideText.h"

namespace nerivo {

// Room for one formatted log text, terminator included.
inline constexpr std::size_t kLogTextBuffer = 5120;

// printf-style into at most kLogTextBuffer - 1 characters; longer text is cut.
std::string FormatLogText(const char* format, std::va_list args);

// Where a workflow's lines for one log go, called printf-style:
// `Debug("Adding %d bytes\r\n", n)` formats as FormatLogText does and hands
// the text on; without a sink the line goes nowhere.
class LogSink {
 public:
  using Write = std::function<void(const std::string& text)>;
  LogSink() = default;
  explicit LogSink(Write write) : write_(std::move(write)) {}
  void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  Write write_;
};

// The text after its leading carriage returns and line feeds.
std::string SkipLeadingLineBreaks(const std::string& text);

// The local time as the C library's ctime() writes it, without the line
// feed: "Sat Dec 14 09:22:00 2013".
std::string TimeStampText(std::time_t when);

// "[" time "] : " text, the device log's line form.
std::string DeviceLogLine(std::time_t when, const std::string& formatted);

// The name the save dialog suggests for a log: `kind` ("device-log"), the
// local date and time, ".txt": "device-log-2026-12-15-140210.txt".
std::string SuggestedLogFileName(const char* kind, std::time_t when);

// `path` with ".txt" added when its file name has no extension of its own.
std::string WithTextExtension(const std::string& path);

// A device log text as the lines the view shows, each with its own time
// stamp: the text is cut at its line breaks (CR LF, LF or CR), so a text of
// the box cannot make a line that looks like one of its own; each piece
// keeps "\r\n" after it, the last one only when the text ended in a break.
// Leading breaks are skipped, and a text of line breaks alone is one bare
// stamp. Control bytes are shown as escapes.
std::vector<std::string> DeviceLogLines(std::time_t when, const std::string& formatted);

}  // namespace nerivo
