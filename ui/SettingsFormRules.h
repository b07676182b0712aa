// The rules of the duplication settings form without any window: how its
// texts are read as numbers, which records each of its handlers queues, and
// which controls the chosen data source leaves usable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/ClickInfo.h"

namespace nerivo {

// A text read as a number: the whole text is the number (blanks before it
// are allowed, nothing after it), no sign, at most 32 bits. The hex form
// takes an optional 0x prefix.
std::optional<uint32_t> ParseHexNumber(std::string_view text);
std::optional<uint32_t> ParseDecimalNumber(std::string_view text);
// A decimal fraction with a point, whatever the locale; "1e2" is 100. A
// single comma and no point is read as the decimal point ("0,5" is 0.5), as
// an operator used to a comma locale means it.
std::optional<double> ParseFractionNumber(std::string_view text);

// The largest custom size or offset the box's record holds (a signed 32-bit
// field): a larger number would reach the box negative.
inline constexpr uint32_t kLargestCustomValue = 2147483647u;

// A media test size typed as a percent, in thousandths of a percent: the
// text must be a number above 0 and at most 100 that comes to at least one
// thousandth. Three decimals are taken as typed (1.001 is 1001, although
// 1.001 * 1000 is a hair below 1001 in binary).
struct MediaTestEntry {
  double percent;
  uint32_t thousandths;
};
std::optional<MediaTestEntry> ParseMediaTestPercent(std::string_view text);

// How the form shows a media test size of `thousandths` (100 is "0.100").
std::string MediaTestSizeText(uint32_t thousandths);

// The records the form's handlers queue, in order.
// The pattern is queued even when the text is no number: as 0xFFFF.
struct PatternEntry {
  bool valid;
  int value;  // the number, or 0xFFFF
  ClickInfo click;
};
PatternEntry PatternEntryFor(std::string_view text);
// Nothing when the text is refused (no number, a size of 0, or more than
// kLargestCustomValue).
std::optional<ClickInfo> CustomSizeClick(std::string_view text);
std::optional<ClickInfo> CustomOffsetClick(std::string_view text);

// Why a field's text is refused, in words for the operator; empty when it is
// taken.
std::string CustomSizeProblem(std::string_view text);
std::string CustomOffsetProblem(std::string_view text);
std::string MediaTestSizeProblem(std::string_view text);
std::string PatternProblem(std::string_view text);
// Why a value the box sent for the custom size or offset cannot stand
// (negative: it wrapped on its way); empty when it can.
std::string BoxCustomValueProblem(const char* field, int32_t value);
ClickInfo MediaTestSizeClick(const MediaTestEntry& entry);
// "Verify Only" also switches the media test off, "Duplicate Only" the
// verification recovery.
std::vector<ClickInfo> OperationModeClicks(int selection);
// The image file switches the verification recovery and the media test off.
std::vector<ClickInfo> DataSourceClicks(int selection);
// Unchecked: both recovery values go as 0, whatever the spins show.
std::vector<ClickInfo> RecoveryClicks(bool checked, int attempts, int allowed);

// Which controls a data source leaves usable.
struct DataSourceLook {
  bool imageFile;       // source file label and picker
  bool pattern;         // pattern label and text
  bool mediaTestCheck;  // false: unchecked and disabled
  bool mediaTestSize;   // size text and its two labels
};
DataSourceLook DataSourceLookFor(int selection);

// The data sources' item positions in the form.
inline constexpr int kSourceMasterCard = 0;
inline constexpr int kSourceImageFile = 1;
inline constexpr int kSourceHexPattern = 2;
// The operation modes' item positions.
inline constexpr int kModeDuplicateOnly = 0;
inline constexpr int kModeVerifyOnly = 1;

}  // namespace nerivo
