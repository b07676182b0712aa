// The application's plain rules: build stamp, run estimate, settings clicks,
// device texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "app/BuildStamp.h"
#include "app/DeviceReportText.h"
#include "app/DeviceText.h"
#include "app/RunEstimate.h"
#include "app/SettingsClicks.h"

namespace nerivo {
namespace {

// Inputs have the form "Mmm dd yyyy". An unknown month name gives month 0 while day and year still
// parse, and so does a right name in the wrong case, since names are compared exactly. The empty
// string gives all zeros, and the title then prints the year unpadded as "0".
TEST(BuildStamp, DatesFromTheCompilerStamp) {
  const struct {
    const char* date;
    BuildDate parsed;
    const char* title;
  } cases[] = {
      {"Feb  3 2014", {2014, 2, 3}, "Nerivo Manager - 2014-02-03 - 15:52:19"},
      {"Dec 31 2026", {2026, 12, 31}, "Nerivo Manager - 2026-12-31 - 15:52:19"},
      {"Jan  1 2000", {2000, 1, 1}, "Nerivo Manager - 2000-01-01 - 15:52:19"},
      {"Foo 12 2013", {2013, 0, 12}, "Nerivo Manager - 2013-00-12 - 15:52:19"},
      {"feb 12 2013", {2013, 0, 12}, "Nerivo Manager - 2013-00-12 - 15:52:19"},  // compared exactly
      {"", {0, 0, 0}, "Nerivo Manager - 0-00-00 - 15:52:19"},
  };
  for (const auto& c : cases) {
    // TitleText takes the parsed value, so a wrong parse would also show up in the title.
    EXPECT_EQ(ParseBuildDate(c.date), c.parsed) << c.date;
    EXPECT_EQ(TitleText(ParseBuildDate(c.date), "15:52:19"), c.title) << c.date;
  }
  EXPECT_EQ(BuildLineText({2014, 2, 3}, "15:52:19"), "Build - 2014-02-03 - 15:52:19");
}

TEST(BuildStamp, EveryMonthName) {
  const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // names[i] must give month i + 1, e.g. "Sep" at index 8 gives 9.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(ParseBuildDate(std::string(names[i]) + " 10 2020").month, i + 1);
}

TEST(RunEstimate, FourthSampleGivesTheFirstEstimate) {
  RunEstimate run;
  // 10.0 MB/s, 1,000,000 of 3,000,000 sectors left to copy without verify:
  // (2,000,000 / 2) KB at 10,000 KB/s is 100 s.
  for (int i = 0; i < 3; ++i) {
    // The first three samples give no estimate whatever their numbers are; only the fourth
    // sample's done and total decide the work left.
    EXPECT_EQ(run.AddSample(10000, 2000000, 3000000, false), kUnknownTime) << i;
    EXPECT_EQ(run.remainingSeconds, -1);
  }
  EXPECT_EQ(run.AddSample(10000, 1000000, 3000000, false), (ClockTime{0, 1, 40}));
  EXPECT_EQ(run.remainingSeconds, 100);
  EXPECT_FLOAT_EQ(run.Average(), 10.0f);
}

TEST(RunEstimate, AverageOverTheSamples) {
  RunEstimate run;
  // Speeds of 20, 10, 5 and 5 MB/s sum to 40, which averages to 10.0. With done and total both 0
  // there is no work left, so the time is 0 rather than -1.
  for (int speed : {20000, 10000, 5000, 5000}) run.AddSample(speed, 0, 0, false);
  EXPECT_FLOAT_EQ(run.Average(), 10.0f);
  // Work 0: nothing left.
  EXPECT_EQ(run.remainingSeconds, 0);
}

TEST(RunEstimate, RateTruncatesTheFloatAverage) {
  // Each sample is added as speed / 1000.0 and kept as float; the rate is the
  // float average times 1000, truncated toward zero, and only 0 becomes 1.
  const struct {
    int32_t speed;
    int32_t total;
    int32_t seconds;
  } cases[] = {
      {1700, 339800, 100},   // 1.7 MB/s sums to a little under 6.8: rate 1699
      {10000, 200000, 10},   // exact: rate 10000
      {-1000, 100000, -50},  // a negative rate is kept: (100000 / 2) / -1000
  };
  // For 1700: 339800 sectors are 169900 KB, and at a rate of 1699 that takes 100 s exactly. A rate
  // of 1700 would give 99.
  for (const auto& c : cases) {
    RunEstimate run;
    for (int i = 0; i < 4; ++i) run.AddSample(c.speed, 0, c.total, false);
    EXPECT_EQ(run.remainingSeconds, c.seconds) << c.speed;
  }
}

// Work with verify is twice the total less what is done: 2 × 8000 − 1000 = 15000 sectors. Halving
// gives 7500 KB, and integer division by a rate of 1000 gives 7. Without verify it is 3500 KB,
// which gives 3.
TEST(RunEstimate, VerifyPassDoublesTheWork) {
  RunEstimate copyOnly, withVerify;
  for (int i = 0; i < 4; ++i) {
    copyOnly.AddSample(1000, 1000, 8000, false);
    withVerify.AddSample(1000, 1000, 8000, true);
  }
  EXPECT_EQ(copyOnly.remainingSeconds, 3);    // (7000 / 2) / 1000
  EXPECT_EQ(withVerify.remainingSeconds, 7);  // (15000 / 2) / 1000
  // 4 and −5 are before the verify pass and 6 is not; with 0 as the second argument 4 gives false
  // too.
  EXPECT_TRUE(VerifyPassAhead(4, 1));
  EXPECT_TRUE(VerifyPassAhead(-5, 1));
  EXPECT_FALSE(VerifyPassAhead(6, 1));
  EXPECT_FALSE(VerifyPassAhead(4, 0));
}

// An average of 0 becomes a rate of 1, so 2000 sectors are 1000 KB at 1 KB/s, or 1000 s. With
// verify and INT32_MAX sectors the work is twice INT32_MAX, more than int32 holds, yet the result
// still comes out exact.
TEST(RunEstimate, ZeroSpeedCountsAsOneAndHugeWorkStaysInRange) {
  RunEstimate run;
  for (int i = 0; i < 4; ++i) run.AddSample(0, 0, 2000, false);
  EXPECT_EQ(run.remainingSeconds, 1000);
  RunEstimate huge;
  for (int i = 0; i < 4; ++i) huge.AddSample(0, 0, INT32_MAX, true);
  EXPECT_EQ(huge.remainingSeconds, INT32_MAX - 1 + 1);  // (2 * (2^31 - 1)) / 2 = 2^31 - 1
}

// Each Tick takes a second off, with 0 and −1 seconds still shown. After that the time turns
// unknown. A rate of 1000 on 4000 sectors gives 2 s to start.
TEST(RunEstimate, TimeTicksCountDownThenUnknown) {
  RunEstimate run;
  EXPECT_EQ(run.Tick(), kUnknownTime);  // no estimate yet
  for (int i = 0; i < 4; ++i) run.AddSample(1000, 0, 4000, false);
  ASSERT_EQ(run.remainingSeconds, 2);
  EXPECT_EQ(run.Tick(), (ClockTime{0, 0, 1}));
  EXPECT_EQ(run.Tick(), (ClockTime{0, 0, 0}));
  EXPECT_EQ(run.Tick(), (ClockTime{0, 0, -1}));
  EXPECT_EQ(run.Tick(), kUnknownTime);
}

// Reset clears the samples, so the four-sample warm-up starts again and Tick has nothing to count
// down.
TEST(RunEstimate, ResetStartsTheAverageAgain) {
  RunEstimate run;
  for (int i = 0; i < 5; ++i) run.AddSample(1000, 0, 4000, false);
  run.Reset();
  EXPECT_EQ(run.AddSample(1000, 0, 4000, false), kUnknownTime);
  EXPECT_EQ(run.Tick(), kUnknownTime);
}

TEST(RunEstimate, SplitsAndPercent) {
  // 3725 s is 3600 + 120 + 5, that is 1 h 2 min 5 s.
  EXPECT_EQ(SplitSeconds(3725), (ClockTime{1, 2, 5}));
  const struct {
    int32_t done, total;
    int percent;
  } cases[] = {{0, 0, 0},
               {1, 3, 33},
               {99, 100, 99},
               {100, 100, 100},
               {5, 0, 0},
               {300, 100, 100},
               {-5, 100, 0},
               {29, 100, 29},
               {57, 100, 57},
               {870000, 3000000, 29},
               {INT32_MAX - 1, INT32_MAX, 99}};
  // Percent truncates, so 1/3 gives 33 and INT32_MAX − 1 of INT32_MAX gives 99. It stays within
  // 0..100, and a total of 0 gives 0.
  for (const auto& c : cases) EXPECT_EQ(PercentDone(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

// Each test starts from zeroed settings and an empty log; Apply passes both to ApplySettingsClick.
class SettingsClickTest : public ::testing::Test {
 protected:
  SettingsClickResult Apply(ClickInfo click) { return ApplySettingsClick(s, click, log); }
  DuplicationSettings s{};
  std::string log;
};

// Byte 0 of a click is its code and the rest its data. Multi-byte values are read most significant
// byte first: 00 0F 42 40 is 1,000,000, 00 01 86 A0 is 100,000, and 04 00 is 1024. Operation mode
// 3 sets both duplicate and verify; mode 2 sets only verify.
TEST_F(SettingsClickTest, EachClickSetsItsField) {
  EXPECT_EQ(Apply({CLICK_DATA_SOURCE, 2}), SettingsClickResult::Applied);
  EXPECT_EQ(s.dataSource, 2);
  Apply({CLICK_PATTERN, 0xAA, 0x55});
  EXPECT_EQ(s.patternHigh, 0xAA);
  EXPECT_EQ(s.patternLow, 0x55);
  Apply({CLICK_OPERATION_MODE, 3});
  EXPECT_EQ(s.duplicate, 1);
  EXPECT_EQ(s.verify, 1);
  Apply({CLICK_OPERATION_MODE, 2});
  EXPECT_EQ(s.duplicate, 0);
  EXPECT_EQ(s.verify, 1);
  Apply({CLICK_MICRO_SD_MODE, 0xFF});
  EXPECT_EQ(s.microSdMode, 1);
  Apply({CLICK_SLAVE_SIZE_RULE, 0xF1});
  EXPECT_EQ(s.slaveSizeRule, 1);
  Apply({CLICK_MASTER_SIZE_RULE, 0x32});
  EXPECT_EQ(s.masterSizeRule, 2);
  Apply({CLICK_CUSTOM_SIZE, 1});
  EXPECT_EQ(s.customSize, 1);
  Apply({CLICK_CUSTOM_SIZE_VALUE, 0x00, 0x0F, 0x42, 0x40});
  EXPECT_EQ(s.customSizeValue, 1000000);
  Apply({CLICK_MEDIA_TEST, 1});
  EXPECT_EQ(s.mediaTest, 1);
  Apply({CLICK_MEDIA_TEST_SIZE, 0, 1, 0x86, 0xA0});
  EXPECT_EQ(s.mediaTestThousandths, 100000);
  Apply({CLICK_RECOVERY_ATTEMPTS, 3});
  EXPECT_EQ(s.recoveryAttempts, 3);
  Apply({CLICK_ALLOWED_RECOVERIES, 4, 0});
  EXPECT_EQ(s.allowedRecoveries, 1024);
  // None of these clicks writes to the log.
  EXPECT_TRUE(log.empty());
}

// Unit and offset clicks also log their raw data bytes under the click's code. The four offset
// bytes are read as a signed 32-bit value, so FF FF FF FE is −2.
TEST_F(SettingsClickTest, UnitAndOffsetAreLogged) {
  Apply({CLICK_CUSTOM_UNIT, 3});
  Apply({CLICK_CUSTOM_OFFSET, 0xFF, 0xFF, 0xFF, 0xFE});
  EXPECT_EQ(s.customUnit, 3);
  EXPECT_EQ(s.customOffsetValue, -2);
  EXPECT_EQ(log, "Got 19: 3\r\nGot 20: 255 255 255 254\r\n");
}

// Short records return TooShort and leave every byte of the settings as it was, which memcmp
// checks; the log records why.
TEST_F(SettingsClickTest, ShortRecordsChangeNothing) {
  const DuplicationSettings before = s;
  for (ClickInfo click : {ClickInfo{CLICK_PATTERN, 1}, ClickInfo{CLICK_CUSTOM_OFFSET, 1, 2, 3},
                          ClickInfo{CLICK_ALLOWED_RECOVERIES, 1}, ClickInfo{CLICK_MEDIA_TEST_SIZE, 0}}) {
    EXPECT_EQ(Apply(click), SettingsClickResult::TooShort) << int(click[0]);
  }
  EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
  EXPECT_NE(log.find("too short"), std::string::npos);
}

// Any code outside the settings clicks, and an empty record, is handed back as NotASettingsClick.
TEST_F(SettingsClickTest, OtherCodesAreLeftToTheCaller) {
  for (int code : {1, 2, 3, 9, 7, 99}) {
    EXPECT_EQ(Apply({static_cast<uint8_t>(code), 0, 0}), SettingsClickResult::NotASettingsClick) << code;
  }
  EXPECT_EQ(Apply({}), SettingsClickResult::NotASettingsClick);
}

// The serial prints as twelve lowercase hex digits, with 0x00 as "00". CR, LF and ESC in the model
// become \xNN escapes, so the text stays on one line.
TEST(DeviceText, ModelAndSerial) {
  DeviceEntry e;
  std::strcpy(e.model, "SD-DUP 1x20");
  const uint8_t serial[6] = {0x00, 0x1A, 0xFF, 0x10, 0x02, 0xB3};
  std::memcpy(e.serialNumber, serial, 6);
  EXPECT_EQ(DeviceText(e), "SD-DUP 1x20 - SN: 001aff1002b3");
  std::strcpy(e.model, "=1\r\nDev 1 : \x1b[2J");
  EXPECT_EQ(DeviceText(e), "=1\\x0d\\x0aDev 1 : \\x1b[2J - SN: 001aff1002b3");
}

// The box's texts cannot add or break a line of the report: it keeps its
// 26 lines, each field on its own.
TEST(DeviceReport, BoxTextsStayInTheirLine) {
  const struct {
    const char* model;
    const char* firmware;
    const char* modelLine;
    const char* firmwareLine;
  } cases[] = {
      {"SD-DUP 1x20", "2.1", "Model: SD-DUP 1x20\r\n", "Motherboard Firmware: 2.1\r\n"},
      {"=1\r\nSerial Number: FAKE", "2.1\n\x1b[31m", "Model: =1\\x0d\\x0aSerial Number: FAKE\r\n",
       "Motherboard Firmware: 2.1\\x0a\\x1b[31m\r\n"},
      {"D\xc3\xbcp\xc2\x85x", "\xe2\x80\xa8", "Model: D\xc3\xbcp\\u0085x\r\n", "Motherboard Firmware: \\u2028\r\n"},
  };
  // strncpy stops one byte short of each zeroed array, so the copied text always ends in NUL.
  for (const auto& c : cases) {
    SystemState sys{};
    std::strncpy(sys.model, c.model, sizeof sys.model - 1);
    std::strncpy(sys.motherboardFirmware, c.firmware, sizeof sys.motherboardFirmware - 1);
    const std::string report = DeviceReportText(sys);
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 26) << report;
    EXPECT_NE(report.find(c.modelLine), std::string::npos) << report;
    EXPECT_NE(report.find(c.firmwareLine), std::string::npos) << report;
    // The injected text may appear in the report only inside the model line, never at the start of
    // a line of its own.
    EXPECT_EQ(report.find("\nSerial Number: FAKE"), std::string::npos) << report;
  }
}

}  // namespace
}  // namespace nerivo
