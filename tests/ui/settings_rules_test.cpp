// The settings form's rules without a window: reading its texts as numbers
// and the records that follow from them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ui/SettingsFormRules.h"

namespace nerivo {
namespace {

// Each case pins both parsers on the same text, and nullopt means refused. Leading spaces are
// taken but trailing or inner ones are not, and a sign is never taken. Only the hex reader takes a
// 0x prefix. Both readers stop at 32 bits: the nine hex digits "100000000" would be 0x100000000
// and are refused, while decimal tops out at 4294967295.
TEST(SettingsFormRules, WholeTextsAreNumbersOrNothing) {
  struct Case {
    const char* text;
    std::optional<uint32_t> hex, decimal;
  };
  const Case cases[] = {
      {"AA55", 0xAA55, std::nullopt},
      {"aa55", 0xAA55, std::nullopt},
      {"0x1f", 0x1F, std::nullopt},
      {"0x", std::nullopt, std::nullopt},
      {"12345", 0x12345, 12345},
      {"  42", 0x42, 42},
      {"42 ", std::nullopt, std::nullopt},
      {"4 2", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" ", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {"0", 0, 0},
      {"FFFFFFFF", 0xFFFFFFFF, std::nullopt},
      {"100000000", std::nullopt, 100000000},
      {"4294967295", std::nullopt, 4294967295u},
      {"4294967296", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The text is quoted in the failure message so that cases made only of spaces can be told
    // apart from the empty one.
    EXPECT_EQ(ParseHexNumber(c.text), c.hex) << '"' << c.text << '"';
    EXPECT_EQ(ParseDecimalNumber(c.text), c.decimal) << '"' << c.text << '"';
  }
}

TEST(SettingsFormRules, PatternKeepsItsLowSixteenBitsOrGoesAsFFFF) {
  const PatternEntry wide = PatternEntryFor("12345");
  EXPECT_TRUE(wide.valid);
  EXPECT_EQ(wide.value, 0x12345);
  // The click keeps only the low sixteen bits, high byte first. 0x12345 keeps 0x2345 and so sends
  // 0x23 then 0x45, while the entry still reports the whole 0x12345.
  EXPECT_EQ(wide.click, (ClickInfo{CLICK_PATTERN, 0x23, 0x45}));
  const PatternEntry bad = PatternEntryFor("xyz");
  EXPECT_FALSE(bad.valid);
  // Text that is no hex number is marked invalid but still gives 0xFFFF, which the click sends as
  // two 0xFF bytes.
  EXPECT_EQ(bad.value, 0xFFFF);
  EXPECT_EQ(bad.click, (ClickInfo{CLICK_PATTERN, 0xFF, 0xFF}));
}

// Percents become thousandths of a percent, so "0.1" is 100 and 100 percent is 100000. Digits past
// the third decimal are dropped, not rounded, so "0.0019" gives 1. The range is judged on the full
// value, so "100.0001" is refused. A single comma stands for the point, but a comma together with
// a point, or a second comma, is refused.
TEST(SettingsFormRules, MediaTestPercentInThousandths) {
  struct Case {
    const char* text;
    std::optional<uint32_t> thousandths;
  };
  const Case cases[] = {
      {"0.1", 100},
      {"100", 100000},
      {"1e2", 100000},
      {".5", 500},
      {"0.001", 1},
      {"1.001", 1001},
      {"0.0019", 1},
      {"99.9999", 99999},
      {"100.5", std::nullopt},
      {"100.0001", std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"0.0004", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"0,5", 500},
      {"12,25", 12250},
      {"1,000.5", std::nullopt},
      {"0,5,1", std::nullopt},
      {"", std::nullopt},
      {"5%", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<MediaTestEntry> entry = ParseMediaTestPercent(c.text);
    EXPECT_EQ(entry ? std::optional<uint32_t>(entry->thousandths) : std::nullopt, c.thousandths) << c.text;
  }
  // The click carries the thousandths in its last field, here 100 for 0.1 percent.
  EXPECT_EQ(MediaTestSizeClick(*ParseMediaTestPercent("0.1")), (ClickInfo{CLICK_MEDIA_TEST_SIZE, 0, 0, 0, 100}));
}

TEST(SettingsFormRules, EveryShownMediaTestSizeReadsBackAsItself) {
  // The form shows three decimals; whatever it shows must give the same
  // value when the operator leaves it or types it again.
  for (uint32_t n = 1; n <= 100000; ++n) {
    // Covers every value from 0.001 to 100 percent. ASSERT stops at the first mismatch instead of
    // reporting thousands of them.
    const std::string shown = MediaTestSizeText(n);
    const std::optional<MediaTestEntry> entry = ParseMediaTestPercent(shown);
    ASSERT_TRUE(entry.has_value()) << shown;
    ASSERT_EQ(entry->thousandths, n) << shown;
  }
  // The text always has three decimals, and the formatter also takes values the parser refuses,
  // such as 0, or 4294967295 shown as 4294967.295.
  EXPECT_EQ(MediaTestSizeText(100), "0.100");
  EXPECT_EQ(MediaTestSizeText(0), "0.000");
  EXPECT_EQ(MediaTestSizeText(0xFFFFFFFF), "4294967.295");
}

// A number the box's signed 32-bit field cannot hold is refused, and every
// refused entry says why.
TEST(SettingsFormRules, RefusedEntriesSayWhy) {
  // The size goes as four bytes, high byte first. 2147483647 is 0x7FFFFFFF, the largest signed
  // 32-bit value, and one more is refused.
  EXPECT_EQ(CustomSizeClick("2147483647"), (ClickInfo{CLICK_CUSTOM_SIZE_VALUE, 0x7F, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(CustomSizeClick("2147483648"), std::nullopt);
  EXPECT_EQ(CustomSizeClick("3000000000"), std::nullopt) << "would reach the box as -1294967296";
  EXPECT_EQ(CustomOffsetClick("3000000000"), std::nullopt);
  const struct {
    std::string (*check)(std::string_view);
    const char* text;
    const char* problem;  // "" when taken
  } cases[] = {
      {CustomSizeProblem, "1000", ""},
      {CustomSizeProblem, "2147483647", ""},
      {CustomSizeProblem, "3000000000", "Size: 3000000000 is too large: the box holds at most 2147483647."},
      {CustomSizeProblem, "99999999999999999999", "Size: 99999999999999999999 is too large"},
      {CustomSizeProblem, "0", "Size: must be at least 1."},
      {CustomSizeProblem, "", "Size: enter a whole number."},
      {CustomSizeProblem, "1,5", "Size: \"1,5\" is not a whole number"},
      {CustomSizeProblem, "-3", "Size: \"-3\" is not a whole number"},
      {CustomOffsetProblem, "0", ""},
      {CustomOffsetProblem, "3000000000", "Offset: 3000000000 is too large"},
      {MediaTestSizeProblem, "0,5", ""},
      {MediaTestSizeProblem, "0.5", ""},
      {MediaTestSizeProblem, "abc", "Media test size: enter a percent above 0 and at most 100, with a point"},
      {MediaTestSizeProblem, "150", "Media test size: must be above 0 and at most 100 percent."},
      {MediaTestSizeProblem, "0.0001", "Media test size: must be at least 0.001 percent."},
      {PatternProblem, "AA55", ""},
      {PatternProblem, "xyz", "Pattern: enter one to four hexadecimal digits"},
  };
  for (const auto& c : cases) {
    const std::string problem = c.check(c.text);
    if (std::string(c.problem).empty()) {
      EXPECT_EQ(problem, "") << c.text;
    } else {
      // Only the start of each message is pinned, so the wording after it may grow.
      EXPECT_TRUE(problem.starts_with(c.problem)) << c.text << ": " << problem;
    }
  }
  // This judges a value read back from the box rather than typed text. A negative value, such as
  // 3000000000 wrapped to -1294967296, gets a message asking for a new entry.
  EXPECT_EQ(BoxCustomValueProblem("Size", 5), "");
  EXPECT_EQ(BoxCustomValueProblem("Size", -1294967296),
            "Size: the box holds -1294967296, which is no valid value; enter a new one before saving.");
}

}  // namespace
}  // namespace nerivo
