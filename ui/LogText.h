// Line texts of the two log views, without any window.
#pragma once

#include <cstdarg>
#include <ctime>
#include <string>

namespace nerivo {

// Room for one formatted log text, terminator included.
inline constexpr std::size_t kLogTextBuffer = 5120;

// printf-style into at most kLogTextBuffer - 1 characters; longer text is cut.
std::string FormatLogText(const char* format, std::va_list args);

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

}  // namespace nerivo
