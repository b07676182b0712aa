// The read cycle and the parsing of the inbound frame stream.
#include <atomic>
#include <cstring>

#include "tests/link/LinkFixture.h"

namespace nerivo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Joins byte vectors end to end in the order listed, so several frames and filler can share one
// read.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Views the SystemState record as raw bytes, so tests can memcmp it whole or from a byte offset.
const uint8_t* SysBytes(const SystemState& sys) { return reinterpret_cast<const uint8_t*>(&sys); }

// Each entry is one poll; each poll gets the listed reads.
struct StreamCase {
  const char* name;
  std::vector<std::vector<std::vector<uint8_t>>> polls;
  std::vector<uint32_t> types;  // queued after the last poll, in order
  const char* debug;            // text the debug log must hold ("" for none)
};

// A frame is a four-byte header followed by its payload. The header holds the type in two bytes,
// then the length in two big-endian bytes. For example, 01 25 00 03 below is a time tick carrying
// 3 bytes.
TEST_F(LinkTest, StreamsCutIntoMessages) {
  const std::vector<uint8_t> tick = Frame(MSG_TIME_TICK, {0x00, 0x01, 0x02});
  const std::vector<uint8_t> saved = Frame(MSG_SETTINGS_SAVED, {});
  // Zero bytes between frames are filler and are skipped silently. Empty flash done, data request
  // or unknown-type frames are dropped without a line. An unknown type that carries bytes is
  // dumped, header included, as hex to the debug log.
  const StreamCase cases[] = {
      {"filler before a frame", {{{0x00, 0x00, 0x01, 0x05, 0x00, 0x00}}}, {MSG_SETTINGS_SAVED}, ""},
      {"two frames in one read", {{Concat({tick, saved})}}, {MSG_TIME_TICK, MSG_SETTINGS_SAVED}, ""},
      {"frame split over two polls",
       {{{tick.begin(), tick.begin() + 5}}, {{tick.begin() + 5, tick.end()}}},
       {MSG_TIME_TICK},
       ""},
      {"header split over two polls", {{{0x01}}, {{0x25, 0x00, 0x03, 9, 9, 9}}}, {MSG_TIME_TICK}, ""},
      {"empty flash done dropped", {{Concat({{0x01, 0x43, 0x00, 0x00}, saved})}}, {MSG_SETTINGS_SAVED}, ""},
      {"empty data request dropped", {{{0x01, 0x30, 0x00, 0x00}}}, {}, ""},
      {"empty unknown type dropped", {{{0x01, 0x77, 0x00, 0x00}}}, {}, ""},
      {"image size request", {{Frame(MSG_IMAGE_SIZE_REQUEST, {})}}, {MSG_IMAGE_SIZE_REQUEST}, ""},
      {"unknown type dumped",
       {{Concat({{0x01, 0x99, 0x00, 0x02, 0xAB, 0xCD}, saved})}},
       {MSG_SETTINGS_SAVED},
       "USB Type Unknown: 0x0199\r\n01 99 00 02 ab cd \r\n"},
      {"type 010F dropped", {{Concat({Frame(MSG_IGNORED_010F, 5), saved})}}, {MSG_SETTINGS_SAVED}, ""},
      {"pipe error", {{Frame(MSG_PIPE_ERROR, {})}}, {}, "ERROR: USB Pipe Error\r\n"},
      {"frames of every queued type",
       {{Concat({Frame(MSG_TEMPERATURE, 4), Frame(MSG_MODULE_UPDATE, 24), Frame(MSG_DATA_REQUEST, 4),
                 Frame(MSG_SERIAL_NUMBER, 6), Frame(MSG_FLASH_ERASE, 2), Frame(MSG_FLASH_PROGRAM, 4),
                 Frame(MSG_FLASH_DONE, 1)})}},
       {MSG_TEMPERATURE, MSG_MODULE_UPDATE, MSG_DATA_REQUEST, MSG_SERIAL_NUMBER, MSG_FLASH_ERASE, MSG_FLASH_PROGRAM,
        MSG_FLASH_DONE},
       ""},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    MakeConnected();
    for (const auto& reads : c.polls) {
      // Every read for a poll is queued before that poll runs. A frame or header cut across polls
      // must therefore wait in the parser between them.
      for (const auto& read : reads) usb->QueueRead({read});
      link->Poll();
    }
    EXPECT_THAT(MessageTypes(), ElementsAreArray(c.types));
    // HasSubstr with an empty string always matches, so a case whose debug is "" checks nothing in
    // the log.
    EXPECT_THAT(Debug(), HasSubstr(c.debug));
  }
}

TEST_F(LinkTest, QueuedMessagesCarryTheirPayload) {
  MakeConnected();
  // Both frames arrive in one read. The device error payload gains a trailing zero that length
  // does not count, and its text also reaches the events log.
  usb->QueueRead({Concat({Frame(MSG_TIME_TICK, {1, 2, 3, 4}), Frame(MSG_DEVICE_ERROR, {'b', 'a', 'd'})})});
  link->Poll();
  ASSERT_EQ(link->messages.size(), 2u);
  EXPECT_EQ(link->messages[0].length, 4u);
  EXPECT_THAT(link->messages[0].payload, ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(link->messages[1].length, 3u);
  EXPECT_THAT(link->messages[1].payload, ElementsAre('b', 'a', 'd', 0));
  EXPECT_EQ(Events(), "bad\r\n");
}

// Device log frames go only to deviceLog. A device error goes to deviceLog too and is also queued
// as a message.
TEST_F(LinkTest, DeviceLogTextIsOneLineAndNotQueued) {
  MakeConnected();
  // A text with its own line end is kept as it is; one without gets one.
  usb->QueueRead({Concat({Frame(MSG_DEVICE_LOG, {'h', 'i', '\r', '\n'}), Frame(MSG_DEVICE_LOG, {'h', 'o'}),
                          Frame(MSG_DEVICE_ERROR, {'b', 'a', 'd'})})});
  link->Poll();
  EXPECT_THAT(link->deviceLog, ElementsAre("hi\r\n", "ho\r\n", "bad\r\n"));
  ASSERT_EQ(link->messages.size(), 1u);
  EXPECT_EQ(link->messages[0].type, MSG_DEVICE_ERROR);
}

// Zero bytes that end a text are padding; one inside it is shown, so no
// part of what the box said goes missing without a word.
TEST_F(LinkTest, ZeroBytesInsideABoxTextAreShown) {
  // Trailing zero bytes are dropped as padding, even when they come after a line end. A zero with
  // text after it is written as the four characters \x00, and the rest of the line is kept.
  const struct {
    std::vector<uint8_t> text;
    std::string logged;
  } cases[] = {
      {{'h', 'i', 0, 0, 0}, "hi\r\n"},
      {{'h', 'i', '\r', '\n', 0}, "hi\r\n"},
      {{'o', 'k', 0, 'C', 'a', 'r', 'd', ' ', '3', ' ', 'b', 'a', 'd', 0}, "ok\\x00Card 3 bad\r\n"},
      {{0, 'x', '\r', '\n'}, "\\x00x\r\n"},
  };
  for (const auto& c : cases) {
    MakeConnected();
    usb->QueueStream(Frame(MSG_DEVICE_LOG, c.text));
    link->Poll();
    EXPECT_THAT(link->deviceLog, ElementsAre(c.logged));
  }
}

TEST_F(LinkTest, LongBoxTextIsCutBeforeItsLineEnd) {
  struct Case {
    std::size_t length;  // of the whole text, its line end included
    std::string end;     // the text's own line end
    std::size_t kept;    // characters of the text before the line end that are logged
    std::string logged;  // the line end logged
  };
  // At most 5117 characters are kept before a "\r\n" end, or 5118 before a lone "\n". For example,
  // 8000 bytes without an end log 5117 letters plus "\r\n", and a 5119-byte text ending "\r\n" is
  // logged whole.
  const Case cases[] = {
      {5116, "", 5116, "\r\n"},     {5117, "", 5117, "\r\n"}, {5118, "", 5117, "\r\n"},     {8000, "", 5117, "\r\n"},
      {8000, "\r\n", 5117, "\r\n"}, {5200, "\n", 5118, "\n"}, {5119, "\r\n", 5117, "\r\n"}, {40, "\r\n", 38, "\r\n"},
  };
  // Both text kinds go through the same cut.
  for (uint16_t type : {MSG_DEVICE_LOG, MSG_DEVICE_ERROR}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << type << std::dec << " " << c.length << " " << c.end.size());
      MakeConnected();
      std::string text;
      // Appends a repeating a-to-z run until, with the line end added next, the text is exactly
      // length bytes.
      for (std::size_t i = 0; text.size() + c.end.size() < c.length; ++i) text += static_cast<char>('a' + i % 26);
      text += c.end;
      usb->QueueStream(Frame(type, std::vector<uint8_t>(text.begin(), text.end())));
      link->Poll();
      ASSERT_EQ(link->deviceLog.size(), 1u);
      EXPECT_EQ(link->deviceLog[0], text.substr(0, c.kept) + c.logged);
      // The logged line, line end included, stays below kLogLineLimit in every row.
      EXPECT_LT(link->deviceLog[0].size(), kLogLineLimit);
    }
  }
}

// The frame is fed as 1000 bytes, then 27 more that end 1020 bytes into the payload. Neither the
// queue nor the system state record changes until the last byte lands. Then the whole payload is
// copied into Sys().
TEST_F(LinkTest, SystemStateAcrossReadsWaitsForItsLastByte) {
  MakeConnected();
  std::vector<uint8_t> payload(sizeof(SystemState));
  // The payload bytes differ from one to the next, so a shifted or partial copy shows up in the
  // memcmp below.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::vector<uint8_t> stream = Concat({{0x00, 0x00, 0x00}, Frame(MSG_SYSTEM_STATE, payload)});
  // The header and the first 1020 payload bytes come in one short poll.
  const std::size_t firstPart = 3 + 4 + 1020;
  usb->QueueRead({{stream.begin(), stream.begin() + 1000}});
  link->Poll();
  usb->QueueRead({{stream.begin() + 1000, stream.begin() + firstPart}});
  link->Poll();
  EXPECT_THAT(link->messages, IsEmpty());
  // systemState still zero shows that no partial payload was copied in.
  EXPECT_EQ(link->Sys().systemState, 0);

  usb->QueueStream({stream.begin() + firstPart, stream.end()});
  link->Poll();
  ASSERT_EQ(MessageTypes(), std::vector<uint32_t>{MSG_SYSTEM_STATE});
  EXPECT_EQ(link->messages[0].length, sizeof(SystemState));
  EXPECT_EQ(0, std::memcmp(SysBytes(link->Sys()), payload.data(), payload.size()));
}

TEST_F(LinkTest, StrayHeaderIsSkippedAndTheNextFrameDelivered) {
  // 07 00 FF FF announces 65535 bytes, more than any frame holds: the stream
  // is out of step, and the frame behind it comes through in the same poll.
  MakeConnected();
  usb->QueueRead({{0x07, 0x00, 0xFF, 0xFF}});
  link->Poll();
  EXPECT_THAT(link->messages, IsEmpty());
  // The skip is not logged yet. It is reported only once a real frame lines up again, as the next
  // poll shows.
  EXPECT_EQ(Debug(), "");
  usb->QueueRead({Frame(MSG_SETTINGS_SAVED, {})});
  link->Poll();
  EXPECT_THAT(MessageTypes(), ElementsAre(MSG_SETTINGS_SAVED));
  EXPECT_EQ(Debug(), "Stream out of step: 4 bytes skipped\r\n");
}

// Bytes like those of the box's garbage fault. The first header they make
// announces more than any frame holds, so the parser knows it lost its step.
std::vector<uint8_t> Garbage(std::size_t n, uint32_t seed, bool withFiller = false) {
  std::vector<uint8_t> bytes(n);
  uint32_t x = seed;
  for (uint8_t& b : bytes) {
    // A linear congruential step with the well-known C rand constants. Because each call is
    // seeded, every run of garbage is fixed and repeatable. Bits 16 to 23 of the state become the
    // byte.
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  // These two bytes are forced so the first header reads as a 0x07xx type announcing at least
  // 0xFF00 bytes, beyond any frame.
  bytes[0] = 0x07;
  bytes[2] = 0xFF;
  // A zero every seventh byte from index 5 mimics filler inside the garbage. The expected skip
  // count treats these zeros as part of the run.
  if (withFiller)
    for (std::size_t i = 5; i < n; i += 7) bytes[i] = 0;
  return bytes;
}

TEST_F(LinkTest, OutOfStepStreamsFindTheirStepAgain) {
  // A 60-byte card state for module 1, port 2; every other byte is 0x22.
  std::vector<uint8_t> card(60, 0x22);
  card[0] = 1;
  card[1] = 2;
  const std::vector<std::vector<uint8_t>> real = {
      Frame(MSG_TIME_TICK, {0x00, 0x01, 0x02}), Frame(MSG_PROCESS_STATUS, 16, 0x04), Frame(MSG_CARD_STATE, card),
      Frame(MSG_SETTINGS_SAVED, {}), Frame(MSG_DEVICE_ERROR, {'e', 'r', 'r'})};
  const std::vector<uint8_t> frames = Concat({real[0], real[1], real[2], real[3], real[4]});
  const std::vector<uint32_t> types{MSG_TIME_TICK, MSG_PROCESS_STATUS, MSG_CARD_STATE, MSG_SETTINGS_SAVED,
                                    MSG_DEVICE_ERROR};
  auto twice = [&] {
    std::vector<uint32_t> t = types;
    t.insert(t.end(), types.begin(), types.end());
    return t;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    std::vector<uint32_t> types;
    std::vector<std::string> lines;  // the out-of-step lines, in order
  };
  // The skip count covers garbage plus the zero bytes after it, but not filler before it, so 40
  // garbage bytes between bursts of 2 and 3 zeros log 43. Garbage at the very end logs nothing,
  // since no frame lines up after it. A system state announcing 9000 bytes counts as out of step,
  // and 9000 + 4 header bytes = 9004 are skipped.
  const Case cases[] = {
      {"stray header before frames",
       Concat({{0x07, 0x00, 0xFF, 0xFF}, frames}),
       types,
       {"Stream out of step: 4 bytes skipped\r\n"}},
      {"garbage before frames", Concat({Garbage(64, 1), frames}), types, {"Stream out of step: 64 bytes skipped\r\n"}},
      {"garbage between frames",
       Concat({frames, Garbage(200, 2), frames}),
       twice(),
       {"Stream out of step: 200 bytes skipped\r\n"}},
      {"garbage with zero bytes",
       Concat({frames, Garbage(150, 3, true), frames}),
       twice(),
       {"Stream out of step: 150 bytes skipped\r\n"}},
      {"garbage inside a burst of filler",
       Concat({frames, {0, 0}, Garbage(40, 4), {0, 0, 0}, frames}),
       twice(),
       {"Stream out of step: 43 bytes skipped\r\n"}},
      {"two runs of garbage",
       Concat({Garbage(30, 5), frames, Garbage(31, 6), frames}),
       twice(),
       {"Stream out of step: 30 bytes skipped\r\n", "Stream out of step: 31 bytes skipped\r\n"}},
      {"garbage after frames", Concat({frames, Garbage(64, 7)}), types, {}},
      {"system state header of 9000 bytes",
       Concat({Frame(MSG_SYSTEM_STATE, 9000, 0x11), frames}),
       types,
       {"Stream out of step: 9004 bytes skipped\r\n"}},
  };
  for (const Case& c : cases) {
    // The cuts range from one byte up to the whole stream and go straight to ParseReceived without
    // a poll. Recovery and skip counts must not depend on where the pieces split.
    for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{64}, kMaxReadSize, c.stream.size()}) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << cut);
      MakeConnected();
      for (std::size_t at = 0; at < c.stream.size(); at += cut)
        link->ParseReceived(c.stream.data() + at, std::min(cut, c.stream.size() - at));
      ASSERT_EQ(MessageTypes(), c.types);
      // Each real frame arrives whole.
      for (std::size_t i = 0; i < c.types.size(); ++i) {
        // The expected frames repeat real, so index i maps back into real modulo its size.
        const std::vector<uint8_t>& sent = real[i % real.size()];
        std::vector<uint8_t> payload(sent.begin() + 4, sent.end());
        // A device error payload carries one extra zero byte after the text.
        if (c.types[i] == MSG_DEVICE_ERROR) payload.push_back(0);
        EXPECT_EQ(link->messages[i].payload, payload) << i;
      }
      std::vector<std::string> lines;
      for (const std::string& line : link->debugLog)
        if (line.rfind("Stream out of step", 0) == 0) lines.push_back(line);
      EXPECT_EQ(lines, c.lines);
      // The garbage must never be read as frames of an unknown type.
      EXPECT_THAT(Debug(), Not(HasSubstr("Unknown")));
    }
  }
}

TEST_F(LinkTest, GarbageFromTheBoxIsSkippedByThePoll) {
  MakeConnected();
  // 3000 garbage bytes span several reads, so the test polls until the fake has no read left.
  usb->QueueStream(Concat({Frame(MSG_TIME_TICK, {0, 0, 1}), Garbage(3000, 8), Frame(MSG_TIME_TICK, {0, 0, 2})}));
  while (usb->PendingReads() > 0) link->Poll();
  EXPECT_THAT(MessageTypes(), ElementsAre(MSG_TIME_TICK, MSG_TIME_TICK));
  EXPECT_THAT(Debug(), HasSubstr("Stream out of step: 3000 bytes skipped\r\n"));
}

TEST_F(LinkTest, LongMixedStreamParsesTheSameInAnyCut) {
  // Frames of every size class, cut into reads of awkward sizes: the parser
  // must hand over exactly the frames sent, in order, whatever the cut.
  std::vector<uint8_t> stream;
  std::vector<uint32_t> types;
  // 200 frames cycle through four kinds. Frame i = 101 becomes a whole system state, so the card
  // states after it write into a freshly copied record.
  for (int i = 0; i < 200; ++i) {
    const uint8_t b = static_cast<uint8_t>(i);
    std::vector<uint8_t> frame;
    uint16_t type = 0;
    switch (i % 4) {
      case 0:
        type = MSG_TIME_TICK;
        frame = Frame(type, {b, b, b});
        break;
      case 1:
        type = MSG_CARD_STATE;
        frame = Frame(type, 60, b);
        // Payload bytes 0 and 1 are module and port. They are kept within 0..20 and 0..5 so every
        // card state is stored.
        frame[4] = b % 21;
        frame[5] = b % 6;
        break;
      case 2:
        type = MSG_PROCESS_STATUS;
        frame = Frame(type, 16, b);
        break;
      case 3:
        type = MSG_SETTINGS_SAVED;
        // Two filler bytes come before each settings-saved frame.
        frame = Concat({{0, 0}, Frame(type, {})});
        break;
    }
    if (i == 101) {
      type = MSG_SYSTEM_STATE;
      frame = Frame(type, sizeof(SystemState), 0x5A);
    }
    types.push_back(type);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // These cut sizes fall inside headers and payloads at many different places.
  for (std::size_t cut : {37u, 333u, 1024u}) {
    SCOPED_TRACE(cut);
    MakeConnected();
    for (std::size_t at = 0; at < stream.size(); at += cut) {
      const std::size_t n = std::min(cut, stream.size() - at);
      usb->QueueRead(
          {{stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(at + n)}});
    }
    while (usb->PendingReads() > 0) link->Poll();
    ASSERT_EQ(MessageTypes(), types);
    for (std::size_t i = 0; i < types.size(); ++i) {
      const std::size_t length = link->messages[i].payload.size();
      // Payloads are filled with their frame index byte, so the last byte matches i % 256. The
      // system state is skipped because it is filled with 0x5A, and settings saved has no bytes.
      if (types[i] != MSG_SYSTEM_STATE && length > 0) {
        EXPECT_EQ(link->messages[i].payload[length - 1], i % 256) << i;
      }
    }
    // The last card state after the system state holds its own bytes.
    EXPECT_EQ(link->Sys().cards[(197 % 21) * 6 + 197 % 6].state, static_cast<int8_t>(197));
    EXPECT_THAT(Debug(), Not(HasSubstr("Bad")));
  }
}

TEST_F(LinkTest, WrongLengthsKeepRecordsAndStillQueue) {
  struct Case {
    uint16_t type;
    std::size_t length;
    const char* line;
  };
  // Each frame's length differs from its record's size. The stored records and image offset must
  // stay as they were, errorFlag is set and a line is logged, yet the frame is still queued with
  // its full payload.
  const Case cases[] = {
      {MSG_CARD_STATE, 59, "Bad card state length\r\n"},
      {MSG_CARD_STATE, 61, "Bad card state length\r\n"},
      {MSG_SETTINGS, 40, "Bad settings length\r\nOffset: 5859\r\n"},
      {MSG_SYSTEM_STATE, 8367, "Bad sys state length\r\n"},
      {MSG_SYSTEM_STATE, 8000, "Bad sys state length\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MakeConnected();
    // A known offset first: MB unit, offset 3.
    DuplicationSettings settings{};
    settings.customSize = 1;
    settings.customUnit = 2;
    settings.customOffsetValue = 3;
    std::vector<uint8_t> good(sizeof settings);
    std::memcpy(good.data(), &settings, sizeof settings);
    usb->QueueRead({Frame(MSG_SETTINGS, good)});
    link->Poll();
    // 5859 is 3 times 1953, the per-unit factor the test expects for customUnit 2.
    ASSERT_EQ(link->ImageOffset(), 5859);
    ForgetHistory();
    const SystemState before = link->Sys();

    // Filled with 0x11, so any copy into the records would change them.
    usb->QueueStream(Frame(c.type, c.length, 0x11));
    link->Poll();
    EXPECT_EQ(0, std::memcmp(&before, &link->Sys(), sizeof before));
    EXPECT_EQ(link->ImageOffset(), 5859);
    EXPECT_TRUE(link->errorFlag);
    EXPECT_THAT(Debug(), HasSubstr(c.line));
    ASSERT_EQ(MessageTypes(), std::vector<uint32_t>{c.type});
    EXPECT_EQ(link->messages[0].payload.size(), c.length);
  }
}

TEST_F(LinkTest, ShortPayloadsAreDroppedWithTheirTypeAndLength) {
  struct Case {
    uint16_t type;
    std::size_t length;
    const char* line;
  };
  // Each row is below its kind's decode length. The frame is dropped unqueued and logged with its
  // type, length and the length needed, and errorFlag stays clear. The settings-saved frame behind
  // it shows parsing carried on.
  const Case cases[] = {
      {MSG_TEMPERATURE, 3, "type 0x0103, 3 bytes, 4 needed"},
      {MSG_PROCESS_STATUS, 15, "type 0x0121, 15 bytes, 16 needed"},
      {MSG_CARD_STATE, 3, "type 0x0122, 3 bytes, 4 needed"},
      {MSG_MODULE_UPDATE, 23, "type 0x0123, 23 bytes, 24 needed"},
      {MSG_TIME_TICK, 2, "type 0x0125, 2 bytes, 3 needed"},
      {MSG_DATA_REQUEST, 3, "type 0x0130, 3 bytes, 4 needed"},
      {MSG_SERIAL_NUMBER, 5, "type 0x0136, 5 bytes, 6 needed"},
      {MSG_FLASH_ERASE, 1, "type 0x0141, 1 bytes, 2 needed"},
      {MSG_FLASH_PROGRAM, 3, "type 0x0142, 3 bytes, 4 needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MakeConnected();
    const SystemState before = link->Sys();
    usb->QueueRead({Concat({Frame(c.type, c.length, 0x03), Frame(MSG_SETTINGS_SAVED, {})})});
    link->Poll();
    EXPECT_THAT(MessageTypes(), ElementsAre(MSG_SETTINGS_SAVED));
    EXPECT_THAT(Debug(), HasSubstr(std::string("Short payload dropped: ") + c.line + "\r\n"));
    EXPECT_EQ(0, std::memcmp(&before, &link->Sys(), sizeof before));
    EXPECT_FALSE(link->errorFlag);
  }
}

TEST_F(LinkTest, CardStateLandsAtItsPortOrNowhere) {
  struct Case {
    uint8_t module, port;
    bool stored;
  };
  // Modules 0 to 20 and ports 0 to 5 are stored. Module 21, port 6 and 255.255 are out of range
  // and are only logged as not stored.
  const Case cases[] = {{2, 5, true}, {0, 0, true}, {20, 5, true}, {21, 0, false}, {0, 6, false}, {255, 255, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.module) << "." << int(c.port));
    MakeConnected();
    std::vector<uint8_t> card(60, 0);
    card[0] = c.module;
    card[1] = c.port;
    card[3] = 4;
    card[40] = 0x78;
    const SystemState before = link->Sys();
    usb->QueueRead({Frame(MSG_CARD_STATE, card)});
    link->Poll();
    ASSERT_EQ(MessageTypes(), std::vector<uint32_t>{MSG_CARD_STATE});
    EXPECT_FALSE(link->errorFlag);
    if (c.stored) {
      // Each module takes 360 bytes, six ports of 60, after the first 284 bytes. Module 2, port 5
      // lands at 284 + 720 + 300 = 1304.
      const std::size_t offset = 284 + c.module * 360 + c.port * 60;
      EXPECT_EQ(0, std::memcmp(SysBytes(link->Sys()) + offset, card.data(), 60));
      // Bytes on both sides of the 60-byte slot must be unchanged, so the copy neither shifts nor
      // spills.
      EXPECT_EQ(0, std::memcmp(SysBytes(link->Sys()), SysBytes(before), offset));
      EXPECT_EQ(0, std::memcmp(SysBytes(link->Sys()) + offset + 60, SysBytes(before) + offset + 60,
                               sizeof(SystemState) - offset - 60));
    } else {
      EXPECT_EQ(0, std::memcmp(&before, &link->Sys(), sizeof before));
      EXPECT_THAT(Debug(), HasSubstr("not stored"));
    }
  }
}

TEST_F(LinkTest, ProcessStatusUpdatesTheSystemState) {
  struct Case {
    int8_t previous, next;
    uint8_t mediaTest;
    bool errorAfter;
  };
  // errorFlag starts true. In these rows it ends false only where the new state is 3. mediaTest
  // 200 reads back as 200, so the field is kept unsigned.
  const Case cases[] = {{4, 3, 0, false}, {3, 4, 1, true}, {3, -4, 200, true}, {-3, 3, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.previous) << "->" << int(c.next));
    MakeConnected();
    link->errorFlag = true;
    std::vector<uint8_t> status(16, 0);
    status[0] = static_cast<uint8_t>(c.previous);
    status[1] = static_cast<uint8_t>(c.next);
    status[5] = c.mediaTest;
    usb->QueueRead({Frame(MSG_PROCESS_STATUS, status)});
    link->Poll();
    EXPECT_EQ(link->Sys().previousSystemState, c.previous);
    EXPECT_EQ(link->Sys().systemState, c.next);
    EXPECT_EQ(static_cast<int32_t>(link->Sys().mediaTesting), c.mediaTest);
    EXPECT_EQ(link->errorFlag, c.errorAfter);
    ASSERT_EQ(MessageTypes(), std::vector<uint32_t>{MSG_PROCESS_STATUS});
  }
}

TEST_F(LinkTest, SettingsAreStoredAndSetTheImageOffset) {
  MakeConnected();
  DuplicationSettings settings{};
  settings.duplicate = 1;
  settings.verify = 1;
  settings.dataSource = 1;
  settings.patternHigh = 0x0A;
  settings.patternLow = 0x5B;
  settings.customSize = 1;
  settings.customUnit = 3;
  // customUnit 3 with value 2 expects an offset of 2 * 1953125 = 3906250.
  settings.customOffsetValue = 2;
  std::vector<uint8_t> bytes(sizeof settings);
  std::memcpy(bytes.data(), &settings, sizeof settings);
  usb->QueueRead({Frame(MSG_SETTINGS, bytes)});
  link->Poll();
  EXPECT_EQ(0, std::memcmp(&link->Sys().settings, &settings, sizeof settings));
  EXPECT_EQ(link->ImageOffset(), 2 * 1953125);
  // The settings are first dumped as hex, then summarised. patternHigh 0x0A and patternLow 0x5B
  // print together as A5B.
  EXPECT_THAT(Debug(), HasSubstr("Copied settings to sys.settings: \r\n01 00 00 00 01 00 00 00 00 00 00 00 01 00 00 "
                                 "00 0A 5B 00 00 00 00 01 03 "));
  EXPECT_THAT(Debug(),
              HasSubstr("Duplicate: 1\r\nVerify: 1\r\nData Source: 1\r\nPattern:  A5B\r\nOffset: 3906250\r\n"));
  ASSERT_EQ(MessageTypes(), std::vector<uint32_t>{MSG_SETTINGS});
}

TEST_F(LinkTest, SettingsRequestSendsTheSettings) {
  MakeConnected();
  link->EditSettings([](DuplicationSettings& s) {
    s.customSize = 1;
    s.customOffsetValue = 9;
    s.recoveryAttempts = 0x01020304;
  });
  // The save is requested first; the box's settings request then makes the link send the record on
  // the out endpoint.
  link->RequestSettingsSave();
  usb->QueueRead({Frame(MSG_SETTINGS_REQUEST, {})});
  link->Poll();

  const auto commands = NewTransfersOn(kCommandEndpointAddress);
  // save request, read request, settings data
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands.front().bytes, Bytes(MakeCommandFrame(CMD_SAVE_SETTINGS)));
  // The last command carries 0x2C = 44, the size of the settings record sent next.
  EXPECT_EQ(commands.back().bytes, (std::vector<uint8_t>{0x01, 0x01, 0, 0, 0, 0x2C, 0, 0, 0, 0x01}));
  const auto data = NewTransfersOn(kOutEndpointAddress);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].timeout, 5000u);
  ASSERT_EQ(data[0].bytes.size(), 44u);
  EXPECT_EQ(0, std::memcmp(data[0].bytes.data(), &link->Sys().settings, 44));
  EXPECT_THAT(Debug(), HasSubstr("Finishing..\r\nFinished sending 44 bytes\r\nOffset: 9\r\n"));
  // customUnit is left untouched, and the offset logged and stored is the raw value 9.
  EXPECT_EQ(link->ImageOffset(), 9);
  // The link answers a settings request itself and does not queue it.
  EXPECT_THAT(link->messages, IsEmpty());
}

TEST_F(LinkTest, ReadCycleGoesOnWhileReadsComeBackFull) {
  MakeConnected();
  // Two full 1024-byte reads keep the cycle going and the 10-byte read ends it. One poll thus
  // makes three request-and-read pairs and leaves the fourth read queued.
  usb->QueueRead({std::vector<uint8_t>(1024, 0)});
  usb->QueueRead({std::vector<uint8_t>(1024, 0)});
  usb->QueueRead({std::vector<uint8_t>(10, 0)});
  usb->QueueRead({std::vector<uint8_t>(10, 0)});  // for the next poll
  link->Poll();
  const auto all = usb->Transfers();
  std::vector<uint8_t> order;
  for (std::size_t i = seen; i < all.size(); ++i) order.push_back(all[i].address);
  EXPECT_THAT(order, ElementsAre(0x04, 0x86, 0x04, 0x86, 0x04, 0x86));
  for (const auto& request : NewTransfersOn(kCommandEndpointAddress)) {
    EXPECT_EQ(request.bytes, Bytes(MakeCommandFrame(CMD_READ_REQUEST)));
    EXPECT_EQ(request.timeout, 30u);
  }
  EXPECT_EQ(usb->PendingReads(), 1u);
  EXPECT_EQ(Debug(), "");
}

TEST_F(LinkTest, OverlongReadIsReportedAndDropped) {
  MakeConnected();
  usb->QueueRead({Frame(MSG_SETTINGS_SAVED, {}), true, 2000});
  link->Poll();
  // The read carries a whole frame, yet it yields no message once its length is rejected.
  EXPECT_EQ(Debug(), "USB ERROR: rx length == 2000 > 4096\r\n");
  EXPECT_THAT(link->messages, IsEmpty());
}

TEST_F(LinkTest, BytesOfAFailedReadAreKept) {
  MakeConnected();
  const std::vector<uint8_t> saved = Frame(MSG_SETTINGS_SAVED, {});
  // The read reports failure but still carries bytes. Those bytes are parsed, and only a "." marks
  // the failure.
  usb->QueueRead({saved, false});
  link->Poll();
  EXPECT_EQ(Debug(), ".");
  EXPECT_THAT(MessageTypes(), ElementsAre(MSG_SETTINGS_SAVED));
}

TEST_F(LinkTest, SilentBoxIsDroppedOnThe21stEmptyRead) {
  MakeConnected();
  std::vector<uint32_t> inTimeouts, commandTimeouts;
  // A successful empty read counts toward the limit just like a failed one. The 21st empty read in
  // a row ends the connection.
  for (int poll = 1; poll <= 21; ++poll) {
    SCOPED_TRACE(poll);
    if (poll == 8) usb->QueueRead({{}, true});  // an empty read that succeeded counts as well
    link->Poll();
    EXPECT_EQ(link->IsConnected(), poll < 21);
  }
  for (const auto& t : NewTransfersOn(kInEndpointAddress)) inTimeouts.push_back(t.timeout);
  for (const auto& t : NewTransfersOn(kCommandEndpointAddress))
    if (t.bytes == Bytes(MakeCommandFrame(CMD_READ_REQUEST))) commandTimeouts.push_back(t.timeout);
  ASSERT_EQ(inTimeouts.size(), 21u);
  ASSERT_EQ(commandTimeouts.size(), 21u);
  for (int i = 0; i < 21; ++i) {
    // The first four cycles use long timeouts, 10000 on the read and 30 on the request; after that
    // both drop to 20.
    EXPECT_EQ(inTimeouts[i], i < 4 ? 10000u : 20u) << i;
    EXPECT_EQ(commandTimeouts[i], i < 4 ? 30u : 20u) << i;
  }
  EXPECT_EQ(Events(), "USB ERROR: Device connection failure: Device Timeout\r\n");
  EXPECT_TRUE(link->errorFlag);
  EXPECT_FALSE(usb->IsOpen());
  EXPECT_EQ(link->GetDataQuota(), 0);
  // Dropping the link aborts, then resets, the in endpoint and both out endpoints, twice over,
  // before closing.
  EXPECT_THAT(usb->Events(),
              ElementsAre("open 0", "abort 0x86", "abort 0x02", "abort 0x04", "reset 0x86", "reset 0x02", "reset 0x04",
                          "abort 0x86", "abort 0x02", "abort 0x04", "reset 0x86", "reset 0x02", "reset 0x04", "close"));
  // Each of the 21 empty reads logs one ".".
  EXPECT_EQ(std::count(link->debugLog.begin(), link->debugLog.end(), "."), 21);

  // A dropped link polls no more.
  const std::size_t transfers = usb->Transfers().size();
  link->Poll();
  EXPECT_EQ(usb->Transfers().size(), transfers);
}

TEST_F(LinkTest, PollDoesNotWaitForAReadThatWaitsOnTheBox) {
  MakeConnected();
  // The read cycle runs apart from Poll. Poll starts a cycle and returns, and a later Poll picks
  // up what that cycle read.
  usb->HoldReads(true);  // a box that says nothing: its reads wait
  link->Poll();
  AwaitWaitingRead();
  for (int i = 0; i < 3; ++i) link->Poll();  // each returns although the read goes on
  EXPECT_THAT(link->messages, IsEmpty());
  // One cycle at a time: the later polls asked for nothing more.
  EXPECT_EQ(NewTransfersOn(kCommandEndpointAddress).size(), 1u);
  EXPECT_EQ(Debug(), "");

  // The box speaks up: the waiting read brings it, and a later poll parses it.
  usb->QueueRead({Frame(MSG_TIME_TICK, {0, 0, 7})});
  // The held read now returns the frame. Poll repeats until the frame is parsed, since the reader
  // finishes in its own time.
  ASSERT_TRUE(Until([&] {
    link->Poll();
    return !link->messages.empty();
  }));
  EXPECT_THAT(MessageTypes(), ElementsAre(MSG_TIME_TICK));
  EXPECT_TRUE(link->IsConnected());
}

// A read cycle that ends after the poll stopped waiting for it says so, for
// the program to poll again at once; one that ends while the poll waits
// does not.
TEST_F(LinkTest, AReadCycleThatEndsAfterThePollGaveUpSaysSo) {
  MakeConnected();
  // The callback can fire while no Poll is running, so the counter is atomic.
  std::atomic<int> late{0};
  link->OnLateRead([&] { ++late; });
  usb->QueueRead({Frame(MSG_TIME_TICK, {0, 0, 1})});
  link->Poll();
  EXPECT_THAT(MessageTypes(), ElementsAre(MSG_TIME_TICK));

  usb->HoldReads(true);
  link->Poll();
  AwaitWaitingRead();
  usb->QueueRead({Frame(MSG_TIME_TICK, {0, 0, 2})});
  // The late read fires the callback once. The next Poll parses its frame without firing it again.
  ASSERT_TRUE(Until([&] { return late.load() == 1; }));
  link->Poll();
  EXPECT_THAT(MessageTypes(), ElementsAre(MSG_TIME_TICK, MSG_TIME_TICK));
  EXPECT_EQ(late.load(), 1);
  // Clears the callback before the counter it captured goes out of scope.
  link->OnLateRead({});
}

TEST_F(LinkTest, PollParsesWhatArrivedWhileTheCycleGoesOn) {
  MakeConnected();
  usb->HoldReads(true);
  // A full read keeps the cycle going; the next read then waits on the box.
  std::vector<uint8_t> full = Frame(MSG_TIME_TICK, {0, 0, 1});
  // Padding to kMaxReadSize makes the read full, so the cycle sends a second request whose read
  // then waits.
  full.resize(kMaxReadSize, 0);
  usb->QueueRead({full});
  ASSERT_TRUE(Until([&] {
    link->Poll();
    return !link->messages.empty();
  }));
  EXPECT_THAT(MessageTypes(), ElementsAre(MSG_TIME_TICK));
  AwaitWaitingRead();
  // Two read requests: one for each read of the cycle still running.
  EXPECT_EQ(NewTransfersOn(kCommandEndpointAddress).size(), 2u);
}

TEST_F(LinkTest, EndingTheConnectionCutsAWaitingReadShort) {
  // Each way of ending the connection must cut the held read short: Disconnect, DropConnection and
  // destroying the link.
  for (const char* how : {"disconnect", "drop", "destroy"}) {
    SCOPED_TRACE(how);
    MakeConnected();
    usb->HoldReads(true);
    link->Poll();
    AwaitWaitingRead();
    const std::string way = how;
    if (way == "disconnect") {
      link->Disconnect();
      // Disconnect logs the leftover bytes it discards, here none.
      EXPECT_EQ(Debug(), "Leftovers: \r\n");
    } else if (way == "drop") {
      link->DropConnection();
    } else {
      link.reset();  // returns: the reader was stopped and joined (the fake box went with the link)
      // The link no longer exists, so the checks below are skipped.
      continue;
    }
    EXPECT_EQ(usb->WaitingReads(), 0);
    EXPECT_FALSE(usb->IsOpen());
    const std::vector<std::string> events = usb->Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "abort 0x86"), events.end());
    EXPECT_FALSE(link->IsConnected());
    link->Poll();  // nothing is left running to poll

    // A new connection starts clean: the cut read left nothing behind.
    ASSERT_EQ(link->Connect(0), nerivo::ConnectResult::kConnected);
    ForgetHistory();
    usb->QueueRead({Frame(MSG_SETTINGS_SAVED, {})});
    ASSERT_TRUE(Until([&] {
      link->Poll();
      return !link->messages.empty();
    }));
    EXPECT_EQ(Debug(), "");
  }
}

TEST_F(LinkTest, DataResetsTheIdleCount) {
  MakeConnected();
  // 20 idle polls, then one carrying a byte, then 20 idle polls again, and the link is still
  // connected because the data reset the count. The next empty poll is the 21st in a row and drops
  // it.
  for (int i = 0; i < 20; ++i) link->Poll();
  usb->QueueRead({{0x00}});
  link->Poll();
  for (int i = 0; i < 20; ++i) link->Poll();
  EXPECT_TRUE(link->IsConnected());
  link->Poll();
  EXPECT_FALSE(link->IsConnected());
}

TEST_F(LinkTest, FifthPollAsksForTheSystemState) {
  FakeBox box;
  // The fake box answers idle reads with filler.
  box.fillerWhenIdle = true;
  MakeConnected(box);
  for (int poll = 1; poll <= 6; ++poll) {
    SCOPED_TRACE(poll);
    ForgetHistory();
    link->Poll();
    const auto commands = NewTransfersOn(kCommandEndpointAddress);
    // Only on the fifth poll is the last command transfer the system state request.
    const bool asked = commands.back().bytes == Bytes(MakeCommandFrame(CMD_GET_SYSTEM_STATE));
    EXPECT_EQ(asked, poll == 5);
    if (asked) {
      EXPECT_EQ(commands.back().timeout, 30000u);  // far longer than a busy box holds it
      EXPECT_EQ(Debug(), "Polling System State\r\n");
    }
  }
}

}  // namespace
}  // namespace nerivo::test
