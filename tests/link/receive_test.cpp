// The read cycle and the parsing of the inbound frame stream.
#include <cstring>

#include "tests/link/LinkFixture.h"

namespace nerivo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const uint8_t* SysBytes(const SystemState& sys) { return reinterpret_cast<const uint8_t*>(&sys); }

// Each entry is one poll; each poll gets the listed reads.
struct StreamCase {
  const char* name;
  std::vector<std::vector<std::vector<uint8_t>>> polls;
  std::vector<uint32_t> types;  // queued after the last poll, in order
  const char* debug;            // text the debug log must hold ("" for none)
};

TEST_F(LinkTest, StreamsCutIntoMessages) {
  const std::vector<uint8_t> tick = Frame(MSG_TIME_TICK, {0x00, 0x01, 0x02});
  const std::vector<uint8_t> saved = Frame(MSG_SETTINGS_SAVED, {});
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
      for (const auto& read : reads) usb->QueueRead({read});
      link->Poll();
    }
    EXPECT_THAT(MessageTypes(), ElementsAreArray(c.types));
    EXPECT_THAT(Debug(), HasSubstr(c.debug));
  }
}

TEST_F(LinkTest, QueuedMessagesCarryTheirPayload) {
  MakeConnected();
  usb->QueueRead({Concat({Frame(MSG_TIME_TICK, {1, 2, 3, 4}), Frame(MSG_DEVICE_ERROR, {'b', 'a', 'd'})})});
  link->Poll();
  ASSERT_EQ(link->messages.size(), 2u);
  EXPECT_EQ(link->messages[0].length, 4u);
  EXPECT_THAT(link->messages[0].payload, ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(link->messages[1].length, 3u);
  EXPECT_THAT(link->messages[1].payload, ElementsAre('b', 'a', 'd', 0));
  EXPECT_EQ(Events(), "bad\r\n");
}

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

TEST_F(LinkTest, SystemStateAcrossReadsWaitsForItsLastByte) {
  MakeConnected();
  std::vector<uint8_t> payload(sizeof(SystemState));
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::vector<uint8_t> stream = Concat({{0x00, 0x00, 0x00}, Frame(MSG_SYSTEM_STATE, payload)});
  // The header and the first 1020 payload bytes come in one short poll.
  const std::size_t firstPart = 3 + 4 + 1020;
  usb->QueueRead({{stream.begin(), stream.begin() + 1000}});
  link->Poll();
  usb->QueueRead({{stream.begin() + 1000, stream.begin() + firstPart}});
  link->Poll();
  EXPECT_THAT(link->messages, IsEmpty());
  EXPECT_EQ(link->sys.systemState, 0);

  usb->QueueStream({stream.begin() + firstPart, stream.end()});
  link->Poll();
  ASSERT_EQ(MessageTypes(), std::vector<uint32_t>{MSG_SYSTEM_STATE});
  EXPECT_EQ(link->messages[0].length, sizeof(SystemState));
  EXPECT_EQ(0, std::memcmp(SysBytes(link->sys), payload.data(), payload.size()));
}

TEST_F(LinkTest, StrayHeaderSwallowsTheNext65535Bytes) {
  MakeConnected();
  std::vector<uint8_t> stream{0x07, 0x00, 0xFF, 0xFF};
  stream.resize(4 + 65535, 0x01);
  const std::vector<uint8_t> saved = Frame(MSG_SETTINGS_SAVED, {});
  // All but the last byte: still waiting.
  usb->QueueStream({stream.begin(), stream.end() - 1});
  link->Poll();
  EXPECT_THAT(link->messages, IsEmpty());
  EXPECT_THAT(Debug(), Not(HasSubstr("Unknown")));

  usb->QueueRead({Concat({{stream.back()}, saved})});
  link->Poll();
  EXPECT_THAT(MessageTypes(), ElementsAre(MSG_SETTINGS_SAVED));
  std::string dump = "USB Type Unknown: 0x0700\r\n07 00 ff ff ";
  for (int i = 0; i < 60; ++i) dump += "01 ";
  EXPECT_THAT(Debug(), HasSubstr(dump + "\r\n"));
}

TEST_F(LinkTest, LongMixedStreamParsesTheSameInAnyCut) {
  // Frames of every size class, cut into reads of awkward sizes: the parser
  // must hand over exactly the frames sent, in order, whatever the cut.
  std::vector<uint8_t> stream;
  std::vector<uint32_t> types;
  for (int i = 0; i < 200; ++i) {
    const uint8_t b = static_cast<uint8_t>(i);
    std::vector<uint8_t> frame;
    uint16_t type = 0;
    switch (i % 4) {
      case 0: type = MSG_TIME_TICK; frame = Frame(type, {b, b, b}); break;
      case 1:
        type = MSG_CARD_STATE;
        frame = Frame(type, 60, b);
        frame[4] = b % 21;
        frame[5] = b % 6;
        break;
      case 2: type = MSG_PROCESS_STATUS; frame = Frame(type, 16, b); break;
      case 3: type = MSG_SETTINGS_SAVED; frame = Concat({{0, 0}, Frame(type, {})}); break;
    }
    if (i == 101) {
      type = MSG_SYSTEM_STATE;
      frame = Frame(type, sizeof(SystemState), 0x5A);
    }
    types.push_back(type);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  for (std::size_t cut : {37u, 333u, 1024u}) {
    SCOPED_TRACE(cut);
    MakeConnected();
    for (std::size_t at = 0; at < stream.size(); at += cut) {
      const std::size_t n = std::min(cut, stream.size() - at);
      usb->QueueRead({{stream.begin() + static_cast<std::ptrdiff_t>(at),
                       stream.begin() + static_cast<std::ptrdiff_t>(at + n)}});
    }
    while (usb->PendingReads() > 0) link->Poll();
    ASSERT_EQ(MessageTypes(), types);
    for (std::size_t i = 0; i < types.size(); ++i) {
      const std::size_t length = link->messages[i].payload.size();
      if (types[i] != MSG_SYSTEM_STATE && length > 0) {
        EXPECT_EQ(link->messages[i].payload[length - 1], i % 256) << i;
      }
    }
    // The last card state after the system state holds its own bytes.
    EXPECT_EQ(link->sys.cards[(197 % 21) * 6 + 197 % 6].state, static_cast<int8_t>(197));
    EXPECT_THAT(Debug(), Not(HasSubstr("Bad")));
  }
}

TEST_F(LinkTest, WrongLengthsKeepRecordsAndStillQueue) {
  struct Case {
    uint16_t type;
    std::size_t length;
    const char* line;
  };
  const Case cases[] = {
      {MSG_CARD_STATE, 59, "Bad card state length\r\n"},
      {MSG_CARD_STATE, 61, "Bad card state length\r\n"},
      {MSG_SETTINGS, 40, "Bad settings length\r\nOffset: 5859\r\n"},
      {MSG_SYSTEM_STATE, 8367, "Bad sys state length\r\n"},
      {MSG_SYSTEM_STATE, 9000, "Bad sys state length\r\n"},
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
    ASSERT_EQ(link->ImageOffset(), 5859);
    ForgetHistory();
    const SystemState before = link->sys;

    usb->QueueStream(Frame(c.type, c.length, 0x11));
    link->Poll();
    EXPECT_EQ(0, std::memcmp(&before, &link->sys, sizeof before));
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
    const SystemState before = link->sys;
    usb->QueueRead({Concat({Frame(c.type, c.length, 0x03), Frame(MSG_SETTINGS_SAVED, {})})});
    link->Poll();
    EXPECT_THAT(MessageTypes(), ElementsAre(MSG_SETTINGS_SAVED));
    EXPECT_THAT(Debug(), HasSubstr(std::string("Short payload dropped: ") + c.line + "\r\n"));
    EXPECT_EQ(0, std::memcmp(&before, &link->sys, sizeof before));
    EXPECT_FALSE(link->errorFlag);
  }
}

TEST_F(LinkTest, CardStateLandsAtItsPortOrNowhere) {
  struct Case {
    uint8_t module, port;
    bool stored;
  };
  const Case cases[] = {{2, 5, true}, {0, 0, true}, {20, 5, true}, {21, 0, false}, {0, 6, false}, {255, 255, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.module) << "." << int(c.port));
    MakeConnected();
    std::vector<uint8_t> card(60, 0);
    card[0] = c.module;
    card[1] = c.port;
    card[3] = 4;
    card[40] = 0x78;
    const SystemState before = link->sys;
    usb->QueueRead({Frame(MSG_CARD_STATE, card)});
    link->Poll();
    ASSERT_EQ(MessageTypes(), std::vector<uint32_t>{MSG_CARD_STATE});
    EXPECT_FALSE(link->errorFlag);
    if (c.stored) {
      const std::size_t offset = 284 + c.module * 360 + c.port * 60;
      EXPECT_EQ(0, std::memcmp(SysBytes(link->sys) + offset, card.data(), 60));
      EXPECT_EQ(0, std::memcmp(SysBytes(link->sys), SysBytes(before), offset));
      EXPECT_EQ(0, std::memcmp(SysBytes(link->sys) + offset + 60, SysBytes(before) + offset + 60,
                               sizeof(SystemState) - offset - 60));
    } else {
      EXPECT_EQ(0, std::memcmp(&before, &link->sys, sizeof before));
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
    EXPECT_EQ(link->sys.previousSystemState, c.previous);
    EXPECT_EQ(link->sys.systemState, c.next);
    EXPECT_EQ(static_cast<int32_t>(link->sys.mediaTesting), c.mediaTest);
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
  settings.customOffsetValue = 2;
  std::vector<uint8_t> bytes(sizeof settings);
  std::memcpy(bytes.data(), &settings, sizeof settings);
  usb->QueueRead({Frame(MSG_SETTINGS, bytes)});
  link->Poll();
  EXPECT_EQ(0, std::memcmp(&link->sys.settings, &settings, sizeof settings));
  EXPECT_EQ(link->ImageOffset(), 2 * 1953125);
  EXPECT_THAT(Debug(), HasSubstr("Copied settings to sys.settings: \r\n01 00 00 00 01 00 00 00 00 00 00 00 01 00 00 "
                                 "00 0A 5B 00 00 00 00 01 03 "));
  EXPECT_THAT(Debug(), HasSubstr("Duplicate: 1\r\nVerify: 1\r\nData Source: 1\r\nPattern:  A5B\r\nOffset: 3906250\r\n"));
  ASSERT_EQ(MessageTypes(), std::vector<uint32_t>{MSG_SETTINGS});
}

TEST_F(LinkTest, SettingsRequestSendsTheSettings) {
  MakeConnected();
  link->sys.settings.customSize = 1;
  link->sys.settings.customOffsetValue = 9;
  link->sys.settings.recoveryAttempts = 0x01020304;
  link->RequestSettingsSave();
  usb->QueueRead({Frame(MSG_SETTINGS_REQUEST, {})});
  link->Poll();

  const auto commands = NewTransfersOn(kCommandEndpointAddress);
  // save request, read request, settings data
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands.front().bytes, Bytes(MakeCommandFrame(CMD_SAVE_SETTINGS)));
  EXPECT_EQ(commands.back().bytes, (std::vector<uint8_t>{0x01, 0x01, 0, 0, 0, 0x2C, 0, 0, 0, 0x01}));
  const auto data = NewTransfersOn(kOutEndpointAddress);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].timeout, 5000u);
  ASSERT_EQ(data[0].bytes.size(), 44u);
  EXPECT_EQ(0, std::memcmp(data[0].bytes.data(), &link->sys.settings, 44));
  EXPECT_THAT(Debug(), HasSubstr("Finishing..\r\nFinished sending 44 bytes\r\nOffset: 9\r\n"));
  EXPECT_EQ(link->ImageOffset(), 9);
  EXPECT_THAT(link->messages, IsEmpty());
}

TEST_F(LinkTest, ReadCycleGoesOnWhileReadsComeBackFull) {
  MakeConnected();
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
  EXPECT_EQ(Debug(), "USB ERROR: rx length == 2000 > 4096\r\n");
  EXPECT_THAT(link->messages, IsEmpty());
}

TEST_F(LinkTest, BytesOfAFailedReadAreKept) {
  MakeConnected();
  const std::vector<uint8_t> saved = Frame(MSG_SETTINGS_SAVED, {});
  usb->QueueRead({saved, false});
  link->Poll();
  EXPECT_EQ(Debug(), ".");
  EXPECT_THAT(MessageTypes(), ElementsAre(MSG_SETTINGS_SAVED));
}

TEST_F(LinkTest, SilentBoxIsDroppedOnThe21stEmptyRead) {
  MakeConnected();
  std::vector<uint32_t> inTimeouts, commandTimeouts;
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
    EXPECT_EQ(inTimeouts[i], i < 4 ? 10000u : 20u) << i;
    EXPECT_EQ(commandTimeouts[i], i < 4 ? 30u : 20u) << i;
  }
  EXPECT_EQ(Events(), "USB ERROR: Device connection failure: Device Timeout\r\n");
  EXPECT_TRUE(link->errorFlag);
  EXPECT_FALSE(usb->IsOpen());
  EXPECT_EQ(link->GetDataQuota(), 0);
  EXPECT_THAT(usb->Events(), ElementsAre("open 0", "abort 0x86", "abort 0x02", "abort 0x04", "reset 0x86",
                                         "reset 0x02", "reset 0x04", "abort 0x86", "abort 0x02", "abort 0x04",
                                         "reset 0x86", "reset 0x02", "reset 0x04", "close"));
  EXPECT_EQ(std::count(link->debugLog.begin(), link->debugLog.end(), "."), 21);

  // A dropped link polls no more.
  const std::size_t transfers = usb->Transfers().size();
  link->Poll();
  EXPECT_EQ(usb->Transfers().size(), transfers);
}

TEST_F(LinkTest, DataResetsTheIdleCount) {
  MakeConnected();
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
  box.fillerWhenIdle = true;
  MakeConnected(box);
  for (int poll = 1; poll <= 6; ++poll) {
    SCOPED_TRACE(poll);
    ForgetHistory();
    link->Poll();
    const auto commands = NewTransfersOn(kCommandEndpointAddress);
    const bool asked = commands.back().bytes == Bytes(MakeCommandFrame(CMD_GET_SYSTEM_STATE));
    EXPECT_EQ(asked, poll == 5);
    if (asked) {
      EXPECT_EQ(commands.back().timeout, kNoTimeout);
      EXPECT_EQ(Debug(), "Polling System State\r\n");
    }
  }
}

}  // namespace
}  // namespace nerivo::test
