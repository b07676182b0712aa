// Texts, display codes and blinking of the window, checked without a window.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/ui/TextShape.h"
#include "ui/CardInfoRows.h"
#include "ui/DisplayCodes.h"
#include "ui/LogText.h"
#include "ui/ProcessText.h"

namespace nerivo {
namespace {

struct CapacityCase {
  int32_t sectors;
  const char* text;
};

// The argument is a sector count. These cases pin the exact texts: 0 and 1 sectors both give "0
// KB", and the unit switches from KB to MB between 19531 and 19600 sectors.
TEST(FormatCapacity, DecimalKilobytesThenMegabytes) {
  const CapacityCase cases[] = {
      {0, "0 KB"},
      {1, "0 KB"},
      {2, "1 KB"},
      {511, "261 KB"},
      {512, "262 KB"},
      {19531, "9988 KB"},
      {19600, "10 MB"},
      {2097152, "1074 MB"},
      {7744512, "3967 MB"},
      {50000000, "25608 MB"},
      {2147483647, "1099876 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatCapacity(c.sectors), c.text) << c.sectors;
}

TEST(FormatCapacity, NegativeCountsGiveATextWithoutOverflow) {
  // A confused box may send any 32-bit value; the text is nonsense but the
  // arithmetic must stay defined (the sanitizer build checks this).
  EXPECT_EQ(FormatCapacity(-2), "-2 KB");
  // For INT32_MIN only a non-empty text is required. The real check is that no signed overflow
  // happens on the way.
  EXPECT_FALSE(FormatCapacity(INT32_MIN).empty());
}

TEST(LogText, SavedLogNames) {
  // UTC is set so that the stamp in the file name does not depend on the machine's zone. This
  // changes the environment for every later test in the process.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(SuggestedLogFileName("device-log", 1797336130), "device-log-2026-12-15-120210.txt");
  EXPECT_EQ(SuggestedLogFileName("debug-log", 0), "debug-log-1970-01-01-000000.txt");
  const struct {
    const char* chosen;
    const char* saved;
  } cases[] = {
      {"/home/op/run", "/home/op/run.txt"},
      {"/home/op/run.txt", "/home/op/run.txt"},
      {"/home/op/run.log", "/home/op/run.log"},
      {"/home/op/run.", "/home/op/run.txt"},
      {"/home/op/.hidden", "/home/op/.hidden.txt"},
      {"/home/op.d/run", "/home/op.d/run.txt"},
      {"run", "run.txt"},
  };
  // ".txt" is added only when the last path part has no extension. A trailing dot gets "txt" after
  // it, a name that only starts with a dot counts as having none, and a dot in a directory name is
  // ignored.
  for (const auto& c : cases) EXPECT_EQ(WithTextExtension(c.chosen), c.saved) << c.chosen;
}

TEST(ProcessText, ClockTexts) {
  const struct {
    ClockTime time;
    const char* text;
  } cases[] = {
      {{0, 4, 38}, "00:04:38"}, {{100, 0, 5}, "100:00:05"}, {{-1, 12, 13}, "--:--:--"}, {{0, 0, -1}, "00:00:-1"}};
  // Hours are not held to two digits. A negative hour turns the whole text into dashes, but a
  // negative second is printed as it is.
  for (const auto& c : cases) EXPECT_EQ(ClockText(c.time), c.text);
}

TEST(ProcessText, SpeedTextsTruncate) {
  const struct {
    int32_t speed;
    const char* text;
  } cases[] = {{0, "0.0 MB/s"},      {99, "0.0 MB/s"},       {1000, "1.0 MB/s"},
               {23456, "23.4 MB/s"}, {123456, "123.4 MB/s"}, {-1, "-- MB/s"}};
  // The speed is in thousandths of a MB/s, so 23456 shows as 23.4, cut rather than rounded. Any
  // negative speed shows dashes.
  for (const auto& c : cases) EXPECT_EQ(SpeedText(c.speed), c.text) << c.speed;
}

TEST(ProcessText, SizeTexts) {
  // Both values pass through FormatCapacity. A first value of zero or below gives dashes for both
  // halves, whatever the second value is.
  EXPECT_EQ(SizeText({0, 7744512}), "-- MB of -- MB");
  EXPECT_EQ(SizeText({-1, 1}), "-- MB of -- MB");
  EXPECT_EQ(SizeText({512, 7744512}), "262 KB of 3967 MB");
}

TEST(ProcessText, DeviceErrorIsCutAfterEightyCharacters) {
  const std::string eighty(80, 'x');
  EXPECT_EQ(DeviceErrorLabel(""), "Error");
  EXPECT_EQ(DeviceErrorToolTip(""), "Error: ");
  EXPECT_EQ(DeviceErrorLabel(eighty), "Error: " + eighty);
  // The label is cut after 80 characters and marked with "...", while the tooltip keeps the whole
  // text. An empty message still gets "Error: " in the tooltip.
  EXPECT_EQ(DeviceErrorLabel(eighty + "y"), "Error: " + eighty + "...");
  EXPECT_EQ(DeviceErrorToolTip(eighty + "y"), "Error: " + eighty + "y");
}

TEST(ProcessText, ModuleVersionLines) {
  const struct {
    int major, minor, kind, error;
    const char* text;
  } cases[] = {
      {1, 4, 0, 2, "1.4.s UPDATE"}, {1, 2, 0, 1, "1.2.s UPDATE"},
      {0, 0, 0, 1, "ERROR"},        {-1, 0, 0, 0, "---"},
      {0, 0, 1, 0, "Repeater"},     {2, 7, 1, 0, "2.7.m"},
      {-1, 1, 0, 5, "ERROR"},       {INT32_MAX, INT32_MAX, 0, 1, "2147483647.2147483647.s UPDATE"},
  };
  // A version reads as major.minor plus s for kind 0 or m for kind 1, with " UPDATE" added for
  // errors 1 and 2. Version 0.0 with error 1, or any version with error 5, reads ERROR. INT32_MAX
  // prints without overflow.
  for (const auto& c : cases) EXPECT_EQ(ModuleVersionLine(c.major, c.minor, c.kind, c.error), c.text) << c.text;
  EXPECT_EQ(ModuleNameText(0), "Master Module:");
  EXPECT_EQ(ModuleNameText(7), "Slave Module 7:");
}

TEST(DisplayCodes, ButtonModeOfEveryState) {
  const struct {
    int state, mode;
  } cases[] = {{1, 0}, {2, 0},  {9, 0},  {3, 1}, {4, 2},  {7, 2},  {-4, 2}, {-7, 2},
               {0, 3}, {-1, 3}, {-3, 3}, {8, 3}, {-8, 3}, {10, 3}, {-99, 3}};
  // States 1, 2 and 9 give mode 0 and state 3 gives mode 1. States of magnitude 4 or 7, of either
  // sign, give mode 2, and any other state gives mode 3.
  for (const auto& c : cases) EXPECT_EQ(ButtonModeOf(c.state), c.mode) << c.state;
}

TEST(DisplayCodes, ThreeTablesDifferOnlyWhereTheyShould) {
  constexpr int U = kTileUnchanged;
  const struct {
    int state, previous;
    int single, modulePort, master;
  } cases[] = {
      {1, 0, 3, 3, 3},  {5, 0, 3, 3, 3},  {2, 0, 0, 0, 0},   {3, 0, 1, 1, 1},   {4, 0, 2, 2, 2},
      {6, 0, 1, 7, 1},  {7, 4, 0, U, U},  {-1, 0, 4, 4, 4},  {-3, 0, 4, 4, 4},  {-99, 0, 4, 4, 4},
      {-6, 0, 0, 4, 4}, {-7, 0, 0, 4, 4}, {-2, -4, 5, 5, 5}, {-2, -5, 6, 6, 6}, {-2, 3, 4, 4, 4},
      {-4, 0, 5, 5, 5}, {-5, 0, 6, 6, 6}, {0, 0, 0, 0, 0},   {42, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // The three tables agree except in three places. State 6 gives 7 on a module port. State 7
    // after 4 leaves module and master tiles unchanged. States -6 and -7 give 0 on a single card.
    // State -2 takes its code from the previous state: 5 after -4, 6 after -5, otherwise 4.
    EXPECT_EQ(SingleCardDisplayCode(c.state, c.previous), c.single) << c.state;
    EXPECT_EQ(ModulePortDisplayCode(c.state, c.previous), c.modulePort) << c.state;
    EXPECT_EQ(MasterTileDisplayCode(c.state, c.previous), c.master) << c.state;
  }
}

TEST(DisplayCodes, TileColours) {
  EXPECT_EQ(TileColourOf(0), TileColour::Grey);
  for (int code : {1, 2, 3}) EXPECT_EQ(TileColourOf(code), TileColour::Green);
  for (int code : {4, 5, 6}) EXPECT_EQ(TileColourOf(code), TileColour::Red);
  EXPECT_EQ(TileColourOf(7), TileColour::Default);
}

// The colour a tile of `code` shows after each of `ticks` blink ticks from
// the process start; '.' where the tick leaves it alone.
std::string BlinkTrace(int code, int ticks) {
  // A fresh BlinkState per trace makes each trace start at tick one of a process.
  BlinkState blink;
  std::string trace;
  for (int i = 0; i < ticks; ++i) {
    const bool slowToggled = blink.Step();
    const auto colour = BlinkColour(code, blink, slowToggled);
    // '-' stands for a colour that is neither green nor red, and '.' for a tick on which
    // BlinkColour returns nothing.
    trace += !colour ? '.' : *colour == TileColour::Green ? 'G' : *colour == TileColour::Red ? 'R' : '-';
  }
  return trace;
}

TEST(Blinking, PeriodsOfTheBlinkingCodes) {
  const struct {
    int code;
    const char* trace;  // 16 ticks of 125 ms
  } cases[] = {
      {2, "G-G-G-G-G-G-G-G-"},                           // 250 ms period
      {5, "R-R-R-R-R-R-R-R-"}, {3, "...G...-...G...-"},  // changes on every fourth tick: 1 s period
      {6, "...R...-...R...-"}, {7, "GGGGGGGRGGGGGGGR"},  // red one tick in eight
      {0, "................"}, {1, "................"}, {4, "................"},
  };
  for (const auto& c : cases) EXPECT_EQ(BlinkTrace(c.code, 16), c.trace) << c.code;
}

TEST(Blinking, LateTicksCatchUpWithTheClock) {
  using std::chrono::milliseconds;
  // Ticks that come every 138 ms, as on a loaded machine: counting them would
  // blink 10 % slow; following the clock keeps 8 blink ticks a second.
  BlinkState blink;
  int calls = 0;
  // The phase follows the clock, not the call count. Ten calls at 138 ms steps reach 1380 ms, and
  // 1380/125 is 11 in integer division, one phase more than the calls.
  for (int t = 138; t <= 10 * 138; t += 138, ++calls) blink.StepTo(BlinkPhaseOf(milliseconds(t)));
  EXPECT_EQ(calls, 10);
  EXPECT_EQ(blink.phase, 1380 / 125);

  // A late tick lands on the colours that ticking through would have shown.
  for (int64_t target : {2, 5, 8, 13, 27}) {
    BlinkState jumped;
    jumped.Step();
    // Jumping straight to a phase must leave every flag as stepping there tick by tick would.
    const bool jumpedSlow = jumped.StepTo(target);
    BlinkState stepped;
    bool steppedSlow = false;
    stepped.Step();
    // The slow flag toggles when phase/4 changes, so a jump across a multiple of four must report
    // a toggle just as stepping does.
    const int64_t slowBefore = stepped.phase / 4;
    while (stepped.phase < target) stepped.Step();
    steppedSlow = stepped.phase / 4 != slowBefore;
    SCOPED_TRACE(target);
    EXPECT_EQ(jumped.counter, stepped.counter);
    EXPECT_EQ(jumped.fastOn, stepped.fastOn);
    EXPECT_EQ(jumped.slowOn, stepped.slowOn);
    EXPECT_EQ(jumped.flashRed, stepped.flashRed);
    EXPECT_EQ(jumpedSlow, steppedSlow);
  }

  // An early or repeated tick still moves one tick on; the clock never runs back.
  BlinkState early;
  early.StepTo(BlinkPhaseOf(milliseconds(130)));
  early.StepTo(BlinkPhaseOf(milliseconds(140)));
  // 130 ms and 140 ms both map to phase 1, yet the second StepTo still advances, so the phase
  // becomes 2 rather than staying put.
  EXPECT_EQ(early.phase, 2);
  // Negative times are clamped to phase 0.
  EXPECT_EQ(BlinkPhaseOf(milliseconds(-5)), 0);
}

TEST(StageLights, ByStateMagnitude) {
  EXPECT_EQ(StageLightsOf(3), (StageLights{true, false, false, false}));
  EXPECT_EQ(StageLightsOf(4), (StageLights{false, true, false, false}));
  EXPECT_EQ(StageLightsOf(5), (StageLights{false, true, false, false}));
  EXPECT_EQ(StageLightsOf(6), (StageLights{false, false, true, false}));
  EXPECT_EQ(StageLightsOf(7), (StageLights{false, false, true, false}));
  EXPECT_EQ(StageLightsOf(8), (StageLights{false, false, false, true}));
  // Only 3 to 8 light a stage: 3 the first, 4 and 5 the second, 6 and 7 the third, 8 the fourth.
  // Any other value lights none.
  for (int m : {0, 1, 2, 9}) EXPECT_EQ(StageLightsOf(m), StageLights{}) << m;
}

class CardInfoRowsTest : public ::testing::Test {
 protected:
  // CardAt's result is dereferenced without a check, so only positions inside the records may be
  // passed here.
  CardState& Card(int module, int port) { return *CardAt(sys, module, port); }
  // Value-initialised, so each card starts with zero fields and an all-zero name.
  SystemState sys{};
};

TEST_F(CardInfoRowsTest, EmptyPortShowsDashes) {
  Card(1, 5).state = 2;
  const auto rows = BuildCardInfoRows(sys, 1, 5);
  ASSERT_TRUE(rows);
  // An empty port keeps its position and state text but shows dashes in all seven card fields.
  EXPECT_EQ(*rows, (CardInfoRows{"(1, 5)", "NONE", "--", "--", "--", "--", "--", "--", "--"}));
  Card(1, 5).state = -2;
  EXPECT_EQ(BuildCardInfoRows(sys, 1, 5)->at(1), "NONE_w_ERROR");
  EXPECT_EQ(BuildCardInfoRows(sys, 1, 5)->at(8), "--");
}

TEST_F(CardInfoRowsTest, CardIdentity) {
  CardState& c = Card(2, 3);
  c.state = -5;
  std::memcpy(c.productName, "SD16GB", 6);
  c.manufacturerId = 0x1AB;
  c.revision = 16;
  c.cardSerial = 0xFFFFFFF0u;
  c.mfgYear = 19;
  c.mfgMonth = 7;
  c.specVersion = 3;
  c.capacity = 7744512;
  const auto rows = BuildCardInfoRows(sys, 2, 3);
  ASSERT_TRUE(rows);
  // 0x1AB prints in lowercase with three digits. The serial prints as unsigned decimal, 0xFFFFFFF0
  // as 4294967280. The year byte 19 with month 7 reads 7/2019, and 7744512 sectors go through
  // FormatCapacity as 3967 MB.
  EXPECT_EQ(*rows, (CardInfoRows{"(2, 3)", "VERIFY_w_ERROR", "SD16GB", "0x1ab", "16", "4294967280", "7/2019", "3.01",
                                 "3967 MB"}));
}

TEST_F(CardInfoRowsTest, SmallFieldsAndUnknownCodes) {
  CardState& c = Card(0, 0);
  c.state = 9;
  c.manufacturerId = 3;
  c.specVersion = 4;
  std::memcpy(c.productName, "AB\0\0\0\0", 6);
  const auto rows = BuildCardInfoRows(sys, 0, 0);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at(1), "UNKNOWN_ERROR");
  // The six-byte name is not NUL-terminated in general; here it ends at the first NUL, giving
  // "AB".
  EXPECT_EQ(rows->at(2), "AB");
  EXPECT_EQ(rows->at(3), "0x03");
  // A manufacturer id is padded to two hex digits. A spec version without a known name shows as
  // "Unknown" with its hex code.
  EXPECT_EQ(rows->at(7), "Unknown (0x04)");
}

TEST_F(CardInfoRowsTest, PortsOutsideTheRecordsGiveNoRows) {
  for (auto [module, port] : {std::pair{21, 0}, {0, 6}, {-1, 0}, {0, -1}, {255, 255}}) {
    EXPECT_FALSE(BuildCardInfoRows(sys, module, port)) << module << "," << port;
  }
  // Modules 0 to 20 and ports 0 to 5 exist, so (20, 5) is the last position with rows.
  EXPECT_TRUE(BuildCardInfoRows(sys, 20, 5));
}

TEST(ManufacturingDate, MonthWhenTheByteIsAMonth) {
  EXPECT_EQ(ManufacturingDateText(10, 7), "7/2010");
  EXPECT_EQ(ManufacturingDateText(10, 12), "12/2010");
  EXPECT_EQ(ManufacturingDateText(10, 1), "1/2010");
  EXPECT_EQ(ManufacturingDateText(10, 0), "2010");
  // The year is 2000 plus the byte. A month is shown only for 1 to 12, so 0 and 13 give the year
  // alone, 255 giving 2255.
  EXPECT_EQ(ManufacturingDateText(255, 13), "2255");
}

TEST(LogText, LeadingLineBreaksAreDroppedTrailingKept) {
  EXPECT_EQ(SkipLeadingLineBreaks("\r\n\r\nHello\r\n"), "Hello\r\n");
  EXPECT_EQ(SkipLeadingLineBreaks("\r\n"), "");
  // Only line breaks before the first other character are dropped. A text made only of breaks
  // becomes empty.
  EXPECT_EQ(SkipLeadingLineBreaks("a\r\nb"), "a\r\nb");
}

// Wraps the variadic call so that FormatLogText can be tested with a real va_list.
std::string Formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatLogText(format, args);
  va_end(args);
  return text;
}

TEST(LogText, FormattingIsCutAtTheBuffer) {
  EXPECT_EQ(Formatted("%02x ", 10), "0a ");
  const std::string big(10000, 'z');
  const std::string cut = Formatted("%s", big.c_str());
  // Output longer than the buffer is cut to kLogTextBuffer - 1 characters, and 10000 characters
  // exceeds it.
  EXPECT_EQ(cut.size(), kLogTextBuffer - 1);
  EXPECT_EQ(cut, big.substr(0, kLogTextBuffer - 1));
}

TEST(LogText, DeviceLineShape) {
  const std::string line = DeviceLogLine(0, "\r\n\r\nHello\r\n");
  EXPECT_TRUE(MatchesShape(line, std::string(kStampShape) + "Hello\r\n")) << line;
  // A stamp missing its seconds does not match the shape, so the shape pins the full stamp.
  EXPECT_FALSE(MatchesShape("[Sat Dec 14 09:22 2013] : Hello\r\n", std::string(kStampShape) + "Hello\r\n"));
  EXPECT_EQ(TimeStampText(0).size(), 24u);
}

// A box text is cut at its line breaks, each piece stamped on its own, and its
// control bytes shown: it cannot forge a line of the log or steer a terminal.
TEST(LogText, BoxTextsAreCutAtLineBreaksAndTheirControlBytesShown) {
  // Each line gets the stamp of the time passed in, here 0.
  const std::string stamp = "[" + TimeStampText(0) + "] : ";
  const struct {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"Hello\r\n", {"Hello\r\n"}},
      {"\r\n\r\nHello\r\n", {"Hello\r\n"}},
      {"\r\n", {""}},
      {"no break", {"no break"}},
      {"Card 3 failed\r\n[Sat Dec 14 09:22:00 2013] : Run complete: 18 cards good\r\n",
       {"Card 3 failed\r\n", "[Sat Dec 14 09:22:00 2013] : Run complete: 18 cards good\r\n"}},
      {"a\rb\nc\r\n\r\nd", {"a\r\n", "b\r\n", "c\r\n", "d"}},
      {"red \x1b[31mtext\x1b[0m\ttab\x7f\r\n", {"red \\x1b[31mtext\\x1b[0m\ttab\\x7f\r\n"}},
      {std::string("nul\0byte", 8), {"nul\\x00byte"}},
      // Breaks of Unicode are no line break of the log: shown, not obeyed.
      {"name\u2028[Sat Dec 14 09:22:00 2013] : forged\u2029\u0085end\r\n",
       {"name\\u2028[Sat Dec 14 09:22:00 2013] : forged\\u2029\\u0085end\r\n"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected;
    for (const std::string& line : c.lines) expected.push_back(stamp + line);
    // A lone CR, a lone LF and a CR LF each end a line, and every line that has a break ends in CR
    // LF. Empty lines between pieces are dropped. ESC, DEL and NUL are shown as \x escapes, while
    // tab stays. A stamp inside the box text lands after the real stamp on its own line.
    EXPECT_EQ(DeviceLogLines(0, c.text), expected) << EscapeControlBytes(c.text);
  }
}

// Text from outside becomes one safe line: controls of every kind are shown
// as escapes; letters of any script, and bytes that are only not UTF-8, stay.
TEST(LogText, OutsideTextShowsEveryControlAndKeepsEveryLetter) {
  const struct {
    std::string text;
    bool keepLineBreaks;
    std::string shown;
  } cases[] = {
      {"slave_\xc3\xbcn\xc3\xaf.bin", false, "slave_\xc3\xbcn\xc3\xaf.bin"},
      {"a\nforged.bin\r\n", false, "a\\x0aforged.bin\\x0d\\x0a"},
      {"a\nb\r\n", true, "a\nb\r\n"},
      {"tab\tdel\x7f esc\x1b[2J", true, "tab\tdel\\x7f esc\\x1b[2J"},
      {"csi \xc2\x9b"
       "31m nel \xc2\x85 nbsp \xc2\xa0",
       false, "csi \\u009b31m nel \\u0085 nbsp \xc2\xa0"},
      {"ls \xe2\x80\xa8 ps \xe2\x80\xa9 rlo \xe2\x80\xae x", false, "ls \\u2028 ps \\u2029 rlo \\u202e x"},
      {"lone \x9b"
       "31m latin \xfc",
       false, "lone \\x9b31m latin \xfc"},
      {"\xe2\x80", false, "\xe2\\x80"},
      {"\xf0\x9f\x98\x80 emoji", false, "\xf0\x9f\x98\x80 emoji"},
  };
  for (const auto& c : cases) {
    const std::string shown = EscapeControlBytes(c.text, c.keepLineBreaks);
    EXPECT_EQ(shown, c.shown) << c.shown;
    // Shown once is shown for good.
    EXPECT_EQ(EscapeControlBytes(shown, c.keepLineBreaks), shown) << c.shown;
  }
}

TEST(LogText, BytesThatAreNotUtf8ReadAsLatin1) {
  const struct {
    std::string text;
    std::string utf8;
  } cases[] = {
      {"slave_\xc3\xbcn\xc3\xaf.bin", "slave_\xc3\xbcn\xc3\xaf.bin"},
      {"M\xfcller", "M\xc3\xbcller"},
      {"mixed \xc3\xbc and \xfc", "mixed \xc3\xbc and \xc3\xbc"},
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
      {"", ""},
  };
  // Valid UTF-8 passes unchanged. Any other byte is read as a Latin-1 character and encoded, so
  // 0xFC becomes C3 BC. ED A0 80 encodes a surrogate, which is not valid UTF-8, so each of its
  // three bytes is converted alone.
  for (const auto& c : cases) EXPECT_EQ(Utf8OrLatin1(c.text), c.utf8) << c.utf8;
}

}  // namespace
}  // namespace nerivo
