/*
 * Unit tests for the wire records. They check the command frames that MakeCommandFrame builds, the
 * byte offsets of little-endian fields in SystemState, the bounds of CardAt and ModuleAt, the
 * sector offset from DuplicationSettings, and the text helpers. Each test builds its values in
 * place and compares them with literal bytes or strings.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "link/Records.h"
#include "link/WireFormat.h"

namespace nerivo {
namespace {

// A frame is 0x01, the code, then both arguments as 4-byte big-endian values; for example 1953125
// is 00 1D CD 65 and -1 is FF FF FF FF.
TEST(CommandFrame, BytesAreBigEndianArguments) {
  struct Case {
    uint8_t code;
    int32_t first, second;
    CommandFrame expected;
  };
  const Case cases[] = {
      {CMD_READ_SETTINGS, 0, 0, {0x01, 0x24, 0, 0, 0, 0, 0, 0, 0, 0}},
      {CMD_IMAGE_SIZE, 1953125, 0, {0x01, 0x31, 0x00, 0x1D, 0xCD, 0x65, 0, 0, 0, 0}},
      {CMD_PROGRAM_MODULE, 65536, 3, {0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0x03}},
      {CMD_SETTINGS_DATA, 44, 1, {0x01, 0x01, 0, 0, 0, 0x2C, 0, 0, 0, 0x01}},
      {CMD_GET_SYSTEM_STATE, -1, 0, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeCommandFrame(c.code, c.first, c.second), c.expected) << int(c.code);
  }
  EXPECT_EQ(kNullFrame, CommandFrame{});
}

TEST(Records, LittleEndianFieldsSitAtTheirOffsets) {
  SystemState sys{};
  // Distinct bytes show the order: on a little-endian layout the low byte 0x04 sits first, at
  // offset 112, and 0x01 sits last, at 115.
  sys.duplicationCount = 0x01020304;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&sys);
  EXPECT_EQ(bytes[112], 0x04);
  EXPECT_EQ(bytes[115], 0x01);

  CardState* card = CardAt(sys, 2, 5);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(card) - bytes, 1304);
  card->capacity = -2;
  EXPECT_EQ(static_cast<int32_t>(card->capacity), -2);
  // Here -2 is stored little-endian as FE FF FF FF in the card's bytes 40 to 43.
  EXPECT_EQ(bytes[1304 + 40], 0xFE);
  EXPECT_EQ(bytes[1304 + 43], 0xFF);

  // Indices past the last module or card, or negative ones, give nullptr rather than a pointer
  // outside the record.
  EXPECT_EQ(CardAt(sys, 21, 0), nullptr);
  EXPECT_EQ(CardAt(sys, 0, 6), nullptr);
  EXPECT_EQ(CardAt(sys, -1, 0), nullptr);
  EXPECT_EQ(ModuleAt(sys, 21), nullptr);
}

TEST(Records, ImageOffsetUsesTheUnitAndWrapsIn32Bits) {
  struct Case {
    uint8_t customSize, unit;
    int32_t offset;
    int64_t expected;
  };
  // The unit scales the offset, since 3 × 1953 = 5859 and 2 × 1953125 = 3906250; a customSize of 0
  // gives 0.
  const Case cases[] = {
      {1, 2, 3, 5859}, {1, 3, 2, 3906250},
      {0, 3, 2, 0},    {1, 9, 7, 7},                                          // unknown unit counts one sector
      {1, 1, -4, -8},  {1, 3, 2000, static_cast<int32_t>(2000u * 1953125u)},  // wraps like the box
  };
  for (const Case& c : cases) {
    DuplicationSettings s{};
    s.customSize = c.customSize;
    s.customUnit = c.unit;
    s.customOffsetValue = c.offset;
    EXPECT_EQ(ImageOffsetSectors(s), c.expected) << int(c.unit) << " " << c.offset;
  }
}

TEST(Records, NamesAndTexts) {
  EXPECT_STREQ(CardStateName(3), "IDLE");
  EXPECT_STREQ(CardStateName(-7), "PAUSE_w_ERROR");
  EXPECT_STREQ(CardStateName(-99), "UNKNOWN_ERROR");
  EXPECT_STREQ(CardStateName(8), "UNKNOWN_ERROR");
  EXPECT_EQ(SpecVersionText(3), "3.01");
  EXPECT_EQ(SpecVersionText(0x1f), "Unknown (0x1f)");

  ModuleInfo m{};
  m.fwMajor = 1;
  m.fwMinor = 2;
  EXPECT_EQ(ModuleVersionText(m), "1.2.s");
  m.fwKind = 5;
  EXPECT_EQ(ModuleVersionText(m), "1.2.m");
  m.fwMajor = -1;
  EXPECT_EQ(ModuleVersionText(m), "---");
}

// The trailing 'X' bytes would show in the result if FieldText read past the 24-byte field when it
// has no terminator.
TEST(Records, FullTextFieldIsNotReadPastItsWidth) {
  struct {
    char model[24];
    char after[8];
  } block;
  std::memset(block.model, 'M', sizeof block.model);
  std::memset(block.after, 'X', sizeof block.after);
  EXPECT_EQ(FieldText(block.model), std::string(24, 'M'));
  block.model[3] = 0;
  EXPECT_EQ(FieldText(block.model), "MMM");
}

}  // namespace
}  // namespace nerivo
