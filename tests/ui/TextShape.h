// Matches a text against a shape: 'A' an upper-case letter, 'a' a lower-case
// one, '9' a digit, '_' a digit or a blank, '*' any run of characters up to
// the rest of the shape; every other character stands for itself.
#pragma once

#include <cctype>
#include <string_view>

inline bool MatchesShape(std::string_view text, std::string_view shape) {
  if (shape.empty()) return text.empty();
  if (shape[0] == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (MatchesShape(text.substr(skip), shape.substr(1))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  const auto c = static_cast<unsigned char>(text[0]);
  bool ok;
  switch (shape[0]) {
    case 'A':
      ok = std::isupper(c) != 0;
      break;
    case 'a':
      ok = std::islower(c) != 0;
      break;
    case '9':
      ok = std::isdigit(c) != 0;
      break;
    case '_':
      ok = std::isdigit(c) != 0 || c == ' ';
      break;
    default:
      ok = shape[0] == text[0];
      break;
  }
  return ok && MatchesShape(text.substr(1), shape.substr(1));
}

// The device log's time stamp: "[Sat Dec 14 09:22:00 2013] : ".
inline constexpr std::string_view kStampShape = "[Aaa Aaa _9 99:99:99 9999] : ";
