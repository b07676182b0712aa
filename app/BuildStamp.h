// The window title and the About page's build line, from the date and time
// the compiler stamps into the program ("Feb  3 2014", "15:52:19").
#pragma once

#include <string>

namespace nerivo {

struct BuildDate {
  int year = 0;
  int month = 0;  // 1..12, 0 for a month name that is none of the twelve
  int day = 0;
  bool operator==(const BuildDate&) const = default;
};

// Words separated by runs of blanks: month name, day, year.
BuildDate ParseBuildDate(const std::string& dateText);

// "Nerivo Manager - %d-%02d-%02d - %s"
std::string TitleText(const BuildDate& date, const std::string& timeText);
// "Build - %d-%02d-%02d - %s"
std::string BuildLineText(const BuildDate& date, const std::string& timeText);

}  // namespace nerivo
