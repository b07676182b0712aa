/*
 * Shapes the text of the log views without any window: printf-style formatting into a fixed
 * buffer, which LogSink uses to hand each formatted text to its writer; local time stamps; cutting
 * a device text at its line breaks into stamped, escaped lines; and the names of saved log files.
 * The functions share no state, and DeviceLogLine and DeviceLogLines both build on TimeStampText
 * and SkipLeadingLineBreaks.
 */
#include "ui/LogText.h"

#include <cstdio>

namespace nerivo {

std::string FormatLogText(const char* format, std::va_list args) {
  char buffer[kLogTextBuffer];
  // vsnprintf returns the length the whole text would need, not what it wrote, so the length is
  // clamped: a 6000-character text keeps 5119 characters.
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) return {};
  const std::size_t length =
      static_cast<std::size_t>(n) < sizeof buffer ? static_cast<std::size_t>(n) : sizeof buffer - 1;
  return std::string(buffer, length);
}

void LogSink::operator()(const char* format, ...) const {
  if (!write_) return;
  std::va_list args;
  va_start(args, format);
  const std::string text = FormatLogText(format, args);
  va_end(args);
  write_(text);
}

std::string SkipLeadingLineBreaks(const std::string& text) {
  const std::size_t start = text.find_first_not_of("\r\n");
  return start == std::string::npos ? std::string() : text.substr(start);
}

std::string TimeStampText(std::time_t when) {
  char buffer[64] = {};
  std::tm local{};
  // The reentrant forms fill local buffers; "?" stands in when the time cannot be converted.
  if (localtime_r(&when, &local) == nullptr || asctime_r(&local, buffer) == nullptr) return "?";
  std::string text(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string DeviceLogLine(std::time_t when, const std::string& formatted) {
  return "[" + TimeStampText(when) + "] : " + SkipLeadingLineBreaks(formatted);
}

std::string SuggestedLogFileName(const char* kind, std::time_t when) {
  char stamp[32] = "unknown-time";
  std::tm local{};
  // If the local time cannot be found, the stamp stays "unknown-time".
  if (localtime_r(&when, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &local);
  return std::string(kind) + "-" + stamp + ".txt";
}

std::string WithTextExtension(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A leading dot names a hidden file, not an extension; a trailing one none.
  const std::size_t dot = name.rfind('.');
  // For example "log.txt" is kept, ".bashrc" becomes ".bashrc.txt", "notes." becomes "notes.txt",
  // and a path ending in a slash is kept as it is.
  if (name.empty() || (dot != std::string::npos && dot > 0 && dot + 1 < name.size())) return path;
  if (!name.empty() && name.back() == '.') return path + "txt";
  return path + ".txt";
}

std::vector<std::string> DeviceLogLines(std::time_t when, const std::string& formatted) {
  const std::string stamp = "[" + TimeStampText(when) + "] : ";
  const std::string text = SkipLeadingLineBreaks(formatted);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t stop = text.find_first_of("\r\n", start);
    if (stop == std::string::npos) {
      lines.push_back(stamp + EscapeControlBytes(text.substr(start)));
      break;
    }
    // An empty piece between two breaks, as in "a\n\nb", makes no line.
    if (stop > start) lines.push_back(stamp + EscapeControlBytes(text.substr(start, stop - start)) + "\r\n");
    // One break: CR LF, or a lone CR or LF.
    start = stop + (text.compare(stop, 2, "\r\n") == 0 ? 2 : 1);
  }
  // Only when the text held nothing but breaks, for example "\r\n".
  if (lines.empty()) lines.push_back(stamp);
  return lines;
}

}  // namespace nerivo
