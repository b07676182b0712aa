#include "ui/SettingsFormRules.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace nerivo {

namespace {

std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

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
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  return ParseWhole(text, 16);
}

std::optional<uint32_t> ParseDecimalNumber(std::string_view text) { return ParseWhole(SkipBlanks(text), 10); }

std::optional<double> ParseFractionNumber(std::string_view text) {
  text = SkipBlanks(text);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

std::optional<MediaTestEntry> ParseMediaTestPercent(std::string_view text) {
  const std::optional<double> percent = ParseFractionNumber(text);
  if (!percent || !(*percent > 0.0 && *percent <= 100.0)) return std::nullopt;
  const double scaled = *percent * 1000.0;
  const double nearest = std::round(scaled);
  const double whole = std::fabs(scaled - nearest) < 1e-6 ? nearest : std::trunc(scaled);
  if (whole < 1.0) return std::nullopt;
  return MediaTestEntry{*percent, static_cast<uint32_t>(whole)};
}

std::string MediaTestSizeText(uint32_t thousandths) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%03u", thousandths / 1000, thousandths % 1000);
  return text;
}

PatternEntry PatternEntryFor(std::string_view text) {
  const std::optional<uint32_t> number = ParseHexNumber(text);
  const int value = number ? static_cast<int>(*number) : 0xFFFF;
  return PatternEntry{number.has_value(), value, MakeClick(CLICK_PATTERN, {value >> 8, value})};
}

std::optional<ClickInfo> CustomSizeClick(std::string_view text) {
  const std::optional<uint32_t> size = ParseDecimalNumber(text);
  if (!size || *size == 0) return std::nullopt;
  return MakeClick32(CLICK_CUSTOM_SIZE_VALUE, *size);
}

std::optional<ClickInfo> CustomOffsetClick(std::string_view text) {
  const std::optional<uint32_t> offset = ParseDecimalNumber(text);
  if (!offset) return std::nullopt;
  return MakeClick32(CLICK_CUSTOM_OFFSET, *offset);
}

ClickInfo MediaTestSizeClick(const MediaTestEntry& entry) {
  return MakeClick32(CLICK_MEDIA_TEST_SIZE, entry.thousandths);
}

std::vector<ClickInfo> OperationModeClicks(int selection) {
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
  }
  return clicks;
}

std::vector<ClickInfo> RecoveryClicks(bool checked, int attempts, int allowed) {
  if (!checked) attempts = allowed = 0;
  return {MakeClick(CLICK_RECOVERY_ATTEMPTS, {attempts}), MakeClick(CLICK_ALLOWED_RECOVERIES, {allowed >> 8, allowed})};
}

DataSourceLook DataSourceLookFor(int selection) {
  switch (selection) {
    case kSourceImageFile:
      return DataSourceLook{true, false, false, false};
    case kSourceHexPattern:
      return DataSourceLook{false, true, true, true};
    default:
      return DataSourceLook{false, false, true, true};
  }
}

}  // namespace nerivo
