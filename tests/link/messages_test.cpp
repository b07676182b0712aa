// Each message kind decoded from its payload: the fields, their signs and
// byte orders, and what a payload too short for its kind gives.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "link/Messages.h"

namespace nerivo {
namespace {

// One row of the decode table. The type and payload go to MakeLinkMessage, and check, when set,
// inspects the decoded body. A row with an empty check expects Decoded() to be false instead.
struct DecodeCase {
  const char* name;
  uint32_t type;
  std::vector<uint8_t> payload;
  std::function<void(const MessageBody&)> check;  // empty: no body expected
};

// Reads alternative T out of the variant body. On a mismatch it records a non-fatal failure naming
// the index held and returns a default T. The caller's field checks then still run and fail on
// their own values, and no null pointer is dereferenced.
template <class T>
const T& As(const MessageBody& body) {
  const T* value = std::get_if<T>(&body);
  if (value == nullptr) {
    ADD_FAILURE() << "body of another kind (index " << body.index() << ")";
    // A function-local static, one per instantiation, so the reference returned outlives the call.
    static const T none{};
    return none;
  }
  return *value;
}

// The check of a flash report: its step, done and total.
std::function<void(const MessageBody&)> IsFlashReport(FlashReport::Step step, int done, int total) {
  // The lambda captures step, done and total by value, so it stays valid after this function
  // returns and can sit in the case table.
  return [=](const MessageBody& b) {
    const FlashReport& report = As<FlashReport>(b);
    EXPECT_EQ(report.step, step);
    EXPECT_EQ(report.done, done);
    EXPECT_EQ(report.total, total);
  };
}

TEST(Messages, EachKindDecodesItsFields) {
  // Multi-byte fields differ in order by kind. Process status and module update read
  // little-endian; data request and flash program read big-endian, so 00 01 00 02 gives 65538 and
  // 01 02 / FF 00 give 258 and 65280. Each short row is below the length its kind needs.
  const DecodeCase cases[] = {
      {"temperature, signed little-endian",
       MSG_TEMPERATURE,
       {0xfb, 0xff, 0xff, 0xff, 9},
       [](const MessageBody& b) { EXPECT_EQ(As<Temperature>(b).celsius, -5); }},
      {"process status",
       MSG_PROCESS_STATUS,
       {3, 0xFC, 1, 2, 3, 1, 12, 5, 0x10, 0x27, 0, 0, 0x20, 0x4E, 0, 0},
       [](const MessageBody& b) {
         // Byte 1, 0xFC, read signed gives state -4 while stateCode keeps 0xFC. Bytes 2 to 4 (1,
         // 2, 3) give 3723 s, which is 1 h 2 min 3 s. Bytes 6 and 7 (12, 5) give 12500
         // thousandths. Done and total read 0x2710 = 10000 and 0x4E20 = 20000.
         const ProcessStatus& s = As<ProcessStatus>(b);
         EXPECT_EQ(s.previousCode, 3);
         EXPECT_EQ(s.stateCode, 0xFC);
         EXPECT_EQ(s.previousState, 3);
         EXPECT_EQ(s.state, -4);
         EXPECT_EQ(s.ElapsedSeconds(), 3723);
         EXPECT_EQ(s.mediaTesting, 1);
         EXPECT_EQ(s.SpeedThousandths(), 12500);
         EXPECT_EQ(s.done, 10000);
         EXPECT_EQ(s.total, 20000);
       }},
      {"process status: unknown time, negative tenths, byte 0 unsigned",
       MSG_PROCESS_STATUS,
       {0xF9, 4, 0xFF, 0xFF, 0xFF, 0, 2, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80},
       [](const MessageBody& b) {
         // Hours 0xFF reads as -1, and ElapsedSeconds then gives -1 rather than a sum. Speed bytes
         // 2 and 0xFD (-3) give 2000 - 300 = 1700. previousCode keeps 0xF9 while previousState
         // reads it signed as -7.
         const ProcessStatus& s = As<ProcessStatus>(b);
         EXPECT_EQ(s.previousCode, 0xF9);
         EXPECT_EQ(s.previousState, -7);
         EXPECT_EQ(s.hours, -1);
         EXPECT_EQ(s.ElapsedSeconds(), -1);
         EXPECT_EQ(s.SpeedThousandths(), 1700);
         EXPECT_EQ(s.done, -1);
         EXPECT_EQ(s.total, INT32_MIN);
       }},
      {"card change: module and port unsigned, states signed",
       MSG_CARD_STATE,
       {200, 5, 0xFE, 0xFC},
       [](const MessageBody& b) {
         const CardChange& c = As<CardChange>(b);
         EXPECT_EQ(c.module, 200);
         EXPECT_EQ(c.port, 5);
         EXPECT_EQ(c.previousState, -2);
         EXPECT_EQ(c.state, -4);
       }},
      {"module update skips the second value",
       MSG_MODULE_UPDATE,
       {7, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0x0A, 1, 0, 0, 1, 0, 0, 0},
       [](const MessageBody& b) {
         // The 32-bit fields sit at offsets 0, 8, 12, 16 and 20, and bytes 4 to 7 are skipped.
         // Minor bytes 0x0A, 0x01 give 0x010A = 266.
         const ModuleUpdate& m = As<ModuleUpdate>(b);
         EXPECT_EQ(m.module, 7);
         EXPECT_EQ(m.error, -1);
         EXPECT_EQ(m.major, 2);
         EXPECT_EQ(m.minor, 266);
         EXPECT_EQ(m.kind, 1);
       }},
      {"time tick, signed",
       MSG_TIME_TICK,
       {0xFF, 59, 1},
       [](const MessageBody& b) {
         EXPECT_EQ(As<TimeTick>(b).hours, -1);
         EXPECT_EQ(As<TimeTick>(b).minutes, 59);
         EXPECT_EQ(As<TimeTick>(b).seconds, 1);
       }},
      {"data request, big-endian",
       MSG_DATA_REQUEST,
       {0x00, 0x01, 0x00, 0x02},
       [](const MessageBody& b) { EXPECT_EQ(As<DataRequest>(b).count, 65538); }},
      {"serial number",
       MSG_SERIAL_NUMBER,
       {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x77},
       [](const MessageBody& b) {
         // Only the first six bytes are kept; the seventh is ignored.
         EXPECT_EQ(As<SerialNumber>(b).bytes, (std::array<uint8_t, 6>{0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}));
       }},
      {"flash erase, two bytes", MSG_FLASH_ERASE, {200, 250}, IsFlashReport(FlashReport::Step::Erase, 200, 250)},
      {"flash program, big-endian 16-bit",
       MSG_FLASH_PROGRAM,
       {0x01, 0x02, 0xFF, 0x00},
       IsFlashReport(FlashReport::Step::Program, 258, 65280)},
      {"flash done", MSG_FLASH_DONE, {0}, IsFlashReport(FlashReport::Step::Done, 0, 0)},
      {"device error ends at its zero byte",
       MSG_DEVICE_ERROR,
       {'H', 'o', 't', 0, 'x'},
       [](const MessageBody& b) { EXPECT_EQ(As<DeviceError>(b).text, "Hot"); }},
      {"device error without a zero byte",
       MSG_DEVICE_ERROR,
       {'F', 'a', 'n'},
       [](const MessageBody& b) { EXPECT_EQ(As<DeviceError>(b).text, "Fan"); }},
      {"device error without text",
       MSG_DEVICE_ERROR,
       {},
       [](const MessageBody& b) { EXPECT_EQ(As<DeviceError>(b).text, ""); }},
      // Too short for their kind: no body.
      {"short temperature", MSG_TEMPERATURE, {1, 2, 3}, {}},
      {"short process status", MSG_PROCESS_STATUS, std::vector<uint8_t>(15, 1), {}},
      {"short card change", MSG_CARD_STATE, {1, 2, 3}, {}},
      {"short module update", MSG_MODULE_UPDATE, std::vector<uint8_t>(23, 1), {}},
      {"short time tick", MSG_TIME_TICK, {1, 2}, {}},
      {"short data request", MSG_DATA_REQUEST, {0, 1}, {}},
      {"short serial number", MSG_SERIAL_NUMBER, {1, 2, 3, 4, 5}, {}},
      {"short flash erase", MSG_FLASH_ERASE, {5}, {}},
      {"short flash program", MSG_FLASH_PROGRAM, {1, 0}, {}},
      // Read whole from the link's records, or not at all: no body.
      {"settings", MSG_SETTINGS, std::vector<uint8_t>(44, 1), {}},
      {"settings saved", MSG_SETTINGS_SAVED, {}, {}},
      {"unknown type", 0x0199, {1, 2, 3, 4}, {}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Type, length and the raw payload are kept for every row, decoded or not, so these checks run
    // before branching on check.
    const LinkMessage m = MakeLinkMessage(c.type, c.payload);
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.length, c.payload.size());
    EXPECT_EQ(m.payload, c.payload);
    if (c.check) {
      // A missing body ends the test here rather than handing check an empty variant.
      ASSERT_TRUE(m.Decoded());
      c.check(m.body);
    } else {
      EXPECT_FALSE(m.Decoded());
    }
  }
}

// With the third argument true, a zero byte follows the text in payload while length still counts
// only the three bytes sent.
TEST(Messages, AppendedZeroIsInThePayloadButNotInTheLength) {
  const LinkMessage m = MakeLinkMessage(MSG_DEVICE_ERROR, {'b', 'a', 'd'}, true);
  EXPECT_EQ(m.length, 3u);
  EXPECT_EQ(m.payload, (std::vector<uint8_t>{'b', 'a', 'd', 0}));
  EXPECT_EQ(As<DeviceError>(m.body).text, "bad");
}

}  // namespace
}  // namespace nerivo
