/*
 * Turns the compiler's date stamp into a year, month and day, then formats that date with a time
 * text into the window title or the About page's build line. ParseBuildDate is the only parser,
 * and both formatters share one layout through DateLine.
 */
#include "app/BuildStamp.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace nerivo {

namespace {

// The month number is the index of the matching name plus one, so "Jan" gives 1 and "Dec" gives
// 12.
constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A decimal number at the start of the word, as atoi reads it.
int Number(const std::string& word) { return static_cast<int>(std::strtol(word.c_str(), nullptr, 10)); }

std::string DateLine(const char* prefix, const BuildDate& d, const std::string& timeText) {
  char buffer[128];
  // For a date of 2014-2-3 this writes "2014-02-03 - ", and the time text goes after it.
  std::snprintf(buffer, sizeof buffer, "%d-%02d-%02d - ", d.year, d.month, d.day);
  return prefix + std::string(buffer) + timeText;
}

}  // namespace

BuildDate ParseBuildDate(const std::string& dateText) {
  std::istringstream words(dateText);
  std::vector<std::string> parts;
  // At most three words are kept, and runs of blanks between them count as one separator, so "Feb
  // 3 2014" gives "Feb", "3" and "2014".
  for (std::string word; words >> word && parts.size() < 3;) parts.push_back(word);
  // Any missing words become empty strings: a month matches no name and stays 0, and a day or year
  // reads as 0.
  parts.resize(3);

  BuildDate date;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (parts[0] == kMonths[i]) date.month = static_cast<int>(i) + 1;
  }
  date.day = Number(parts[1]);
  date.year = Number(parts[2]);
  return date;
}

std::string TitleText(const BuildDate& date, const std::string& timeText) {
  return DateLine("Nerivo Manager - ", date, timeText);
}

std::string BuildLineText(const BuildDate& date, const std::string& timeText) {
  return DateLine("Build - ", date, timeText);
}

}  // namespace nerivo
