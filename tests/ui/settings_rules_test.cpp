// The settings form's rules without a window: reading its texts as numbers
// and the records that follow from them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ui/SettingsFormRules.h"

namespace nerivo {
namespace {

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
    EXPECT_EQ(ParseHexNumber(c.text), c.hex) << '"' << c.text << '"';
    EXPECT_EQ(ParseDecimalNumber(c.text), c.decimal) << '"' << c.text << '"';
  }
}

TEST(SettingsFormRules, PatternKeepsItsLowSixteenBitsOrGoesAsFFFF) {
  const PatternEntry wide = PatternEntryFor("12345");
  EXPECT_TRUE(wide.valid);
  EXPECT_EQ(wide.value, 0x12345);
  EXPECT_EQ(wide.click, (ClickInfo{CLICK_PATTERN, 0x23, 0x45}));
  const PatternEntry bad = PatternEntryFor("xyz");
  EXPECT_FALSE(bad.valid);
  EXPECT_EQ(bad.value, 0xFFFF);
  EXPECT_EQ(bad.click, (ClickInfo{CLICK_PATTERN, 0xFF, 0xFF}));
}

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
      {"0,5", std::nullopt},
      {"", std::nullopt},
      {"5%", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<MediaTestEntry> entry = ParseMediaTestPercent(c.text);
    EXPECT_EQ(entry ? std::optional<uint32_t>(entry->thousandths) : std::nullopt, c.thousandths) << c.text;
  }
  EXPECT_EQ(MediaTestSizeClick(*ParseMediaTestPercent("0.1")), (ClickInfo{CLICK_MEDIA_TEST_SIZE, 0, 0, 0, 100}));
}

TEST(SettingsFormRules, EveryShownMediaTestSizeReadsBackAsItself) {
  // The form shows three decimals; whatever it shows must give the same
  // value when the operator leaves it or types it again.
  for (uint32_t n = 1; n <= 100000; ++n) {
    const std::string shown = MediaTestSizeText(n);
    const std::optional<MediaTestEntry> entry = ParseMediaTestPercent(shown);
    ASSERT_TRUE(entry.has_value()) << shown;
    ASSERT_EQ(entry->thousandths, n) << shown;
  }
  EXPECT_EQ(MediaTestSizeText(100), "0.100");
  EXPECT_EQ(MediaTestSizeText(0), "0.000");
  EXPECT_EQ(MediaTestSizeText(0xFFFFFFFF), "4294967.295");
}

}  // namespace
}  // namespace nerivo
