/*
 * Reads the settings form's texts as numbers, builds the click records each edit queues, and words
 * the reasons an entry is refused. The hex and decimal readers share ParseWhole, and the media
 * test size is built on ParseFractionNumber. Each problem function runs the same parser and limits
 * as its click builder, so a message appears exactly when no click is made. The mode and data
 * source functions add the extra clicks that keep the record in line with controls the page
 * switches off.
 */
#include "ui/SettingsFormRules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace nerivo {

namespace {

std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// The whole text must be digits of `base`: an empty text, trailing characters or a value beyond 32
// bits (from_chars then reports out of range) all give nothing.
std::optional<uint32_t> ParseWhole(std::string_view text, int base) {
  // from_chars takes neither blanks nor a sign before the digits.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  uint32_t value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint32_t> ParseHexNumber(std::string_view text) {
  text = SkipBlanks(text);
  // A bare "0x" is not stripped, and it then fails because parsing stops at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  return ParseWhole(text, 16);
}

std::optional<uint32_t> ParseDecimalNumber(std::string_view text) { return ParseWhole(SkipBlanks(text), 10); }

std::optional<double> ParseFractionNumber(std::string_view text) {
  text = SkipBlanks(text);
  // A leading '-' gets through to from_chars, so negative numbers parse here and only the percent
  // range refuses them.
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::string number(text);
  // "0,5" becomes "0.5", but "1,000.5" or "1,2,3" are left as typed and then fail to parse.
  if (std::count(number.begin(), number.end(), ',') == 1 && number.find('.') == std::string::npos) {
    number[number.find(',')] = '.';
  }
  double value = 0;
  const char* const end = number.data() + number.size();
  const auto [stop, error] = std::from_chars(number.data(), end, value);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

std::optional<MediaTestEntry> ParseMediaTestPercent(std::string_view text) {
  const std::optional<double> percent = ParseFractionNumber(text);
  if (!percent || !(*percent > 0.0 && *percent <= 100.0)) return std::nullopt;
  // A result within 1e-6 of a whole number is taken as that number, and anything else is cut down.
  // For "1.001", 1000.99999… rounds to 1001; for "0.0015", 1.5 becomes 1; for "0.0005", 0.5
  // becomes 0 and is refused.
  const double scaled = *percent * 1000.0;
  const double nearest = std::round(scaled);
  const double whole = std::fabs(scaled - nearest) < 1e-6 ? nearest : std::trunc(scaled);
  if (whole < 1.0) return std::nullopt;
  return MediaTestEntry{*percent, static_cast<uint32_t>(whole)};
}

std::string MediaTestSizeText(uint32_t thousandths) {
  char text[32];
  // For example, 1500 thousandths gives "1.500" and 7 gives "0.007".
  std::snprintf(text, sizeof text, "%u.%03u", thousandths / 1000, thousandths % 1000);
  return text;
}

PatternEntry PatternEntryFor(std::string_view text) {
  const std::optional<uint32_t> number = ParseHexNumber(text);
  // A refused text queues 0xFFFF, so the record still gets a pattern value.
  const int value = number ? static_cast<int>(*number) : 0xFFFF;
  // The click carries value >> 8 and then value, so 0x1A2B gives 0x1A and 0x1A2B.
  return PatternEntry{number.has_value(), value, MakeClick(CLICK_PATTERN, {value >> 8, value})};
}

std::optional<ClickInfo> CustomSizeClick(std::string_view text) {
  const std::optional<uint32_t> size = ParseDecimalNumber(text);
  // A size must be at least 1, while an offset of 0 is allowed.
  if (!size || *size == 0 || *size > kLargestCustomValue) return std::nullopt;
  return MakeClick32(CLICK_CUSTOM_SIZE_VALUE, *size);
}

std::optional<ClickInfo> CustomOffsetClick(std::string_view text) {
  const std::optional<uint32_t> offset = ParseDecimalNumber(text);
  if (!offset || *offset > kLargestCustomValue) return std::nullopt;
  return MakeClick32(CLICK_CUSTOM_OFFSET, *offset);
}

namespace {

// Why a whole number of units is refused; `zeroAllowed` for the offset.
std::string WholeNumberProblem(const char* field, std::string_view text, bool zeroAllowed) {
  // Only leading blanks are skipped, so "12 " counts as having a non-digit, matching
  // ParseDecimalNumber's refusal.
  const std::string_view digits = SkipBlanks(text);
  const std::string what = std::string(field) + ": ";
  if (digits.empty()) return what + "enter a whole number.";
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return what + "\"" + std::string(digits) + "\" is not a whole number: use the digits 0 to 9 only, " +
           "without sign, point or separators.";
  }
  // Only digits remain here, so a failed parse means a value beyond 32 bits. Both "5000000000" and
  // "3000000000" (which fits 32 bits but exceeds kLargestCustomValue) get the too-large message.
  const std::optional<uint32_t> value = ParseDecimalNumber(digits);
  if (!value || *value > kLargestCustomValue) {
    return what + std::string(digits) + " is too large: the box holds at most " + std::to_string(kLargestCustomValue) +
           ".";
  }
  if (*value == 0 && !zeroAllowed) return what + "must be at least 1.";
  return {};
}

}  // namespace

std::string CustomSizeProblem(std::string_view text) { return WholeNumberProblem("Size", text, false); }

std::string CustomOffsetProblem(std::string_view text) { return WholeNumberProblem("Offset", text, true); }

std::string MediaTestSizeProblem(std::string_view text) {
  if (ParseMediaTestPercent(text)) return {};
  const std::optional<double> percent = ParseFractionNumber(text);
  const std::string what = "Media test size: ";
  // Gives one message for each way ParseMediaTestPercent refuses a text: no number, out of range,
  // or less than one thousandth after rounding.
  if (!percent) {
    return what + "enter a percent above 0 and at most 100, with a point before any decimals (for example 0.5).";
  }
  if (!(*percent > 0.0 && *percent <= 100.0)) return what + "must be above 0 and at most 100 percent.";
  return what + "must be at least 0.001 percent.";
}

std::string PatternProblem(std::string_view text) {
  if (ParseHexNumber(text)) return {};
  return "Pattern: enter one to four hexadecimal digits (0 to 9, A to F); until then the pattern FFFF is used.";
}

std::string BoxCustomValueProblem(const char* field, int32_t value) {
  // Only negative values are flagged, because a number above kLargestCustomValue arrives from the
  // box wrapped below zero.
  if (value >= 0) return {};
  return std::string(field) + ": the box holds " + std::to_string(value) +
         ", which is no valid value; enter a new one before saving.";
}

ClickInfo MediaTestSizeClick(const MediaTestEntry& entry) {
  return MakeClick32(CLICK_MEDIA_TEST_SIZE, entry.thousandths);
}

std::vector<ClickInfo> OperationModeClicks(int selection) {
  // The record's mode counts from 1, and ShowSettings subtracts 1 to select the item again.
  std::vector<ClickInfo> clicks{MakeClick(CLICK_OPERATION_MODE, {selection + 1})};
  if (selection == kModeVerifyOnly) clicks.push_back(MakeClick(CLICK_MEDIA_TEST, {0}));
  if (selection == kModeDuplicateOnly) {
    const std::vector<ClickInfo> off = RecoveryClicks(false, 0, 0);
    clicks.insert(clicks.end(), off.begin(), off.end());
  }
  return clicks;
}

std::vector<ClickInfo> DataSourceClicks(int selection) {
  std::vector<ClickInfo> clicks{MakeClick(CLICK_DATA_SOURCE, {selection})};
  if (selection == kSourceImageFile) {
    const std::vector<ClickInfo> off = RecoveryClicks(false, 0, 0);
    clicks.insert(clicks.end(), off.begin(), off.end());
    // The page unticks the media test: the record follows it.
    clicks.push_back(MakeClick(CLICK_MEDIA_TEST, {0}));
  }
  return clicks;
}

std::vector<ClickInfo> RecoveryClicks(bool checked, int attempts, int allowed) {
  // An unchecked recovery sends zeros whatever the spins hold; the second click is split as high
  // part then value, like the pattern.
  if (!checked) attempts = allowed = 0;
  return {MakeClick(CLICK_RECOVERY_ATTEMPTS, {attempts}), MakeClick(CLICK_ALLOWED_RECOVERIES, {allowed >> 8, allowed})};
}

DataSourceLook DataSourceLookFor(int selection) {
  switch (selection) {
    case kSourceImageFile:
      return DataSourceLook{true, false, false, false};
    case kSourceHexPattern:
      return DataSourceLook{false, true, true, true};
    // The master card and any other position, including no selection (-1), get the master card's
    // look.
    default:
      return DataSourceLook{false, false, true, true};
  }
}

}  // namespace nerivo
