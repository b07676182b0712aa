// DuplicatorLink against the virtual duplicator, attached in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "link/DuplicatorLink.h"
#include "sim/InProcessUsb.h"
#include "sim/VirtualDuplicator.h"
#include "tests/sim/HostLoop.h"

namespace nerivo::sim {
namespace {

using testing::HostLoop;

// Boxes differ only in serial byte 5 and model text, which the enumeration test checks. The block
// sizes and the five slave modules are shared by both boxes.
BoxConfig Box(uint8_t lastSerialByte, const char* model) {
  BoxConfig config;
  config.manualClock = true;
  config.serialNumber[5] = lastSerialByte;
  config.model = model;
  config.slaveModules = 5;
  config.requestBlockSectors = 8;
  config.firmwareBlockBytes = 4096;
  return config;
}

// Matches whole lines only, so an expected line must carry its trailing "\r\n" as the link logs
// it.
bool Contains(const std::deque<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

// Keeps a status code only when it differs from the previous kept one, so codes 4,4,5,5,6 give
// {4,5,6} while 4,5,4 gives {4,5,4}. Payload byte 1 is read as signed, so a byte above 0x7F
// becomes negative.
std::vector<int> DistinctStates(const std::vector<LinkMessage>& messages) {
  std::vector<int> states;
  for (const LinkMessage& m : messages) {
    if (m.type != MSG_PROCESS_STATUS) continue;
    const int code = static_cast<int8_t>(m.payload[1]);
    if (states.empty() || states.back() != code) states.push_back(code);
  }
  return states;
}

class LinkOnBoxTest : public ::testing::Test {
 protected:
  // Two boxes and a foreign device share one in-process bus. The foreign device takes index 0,
  // which is why the boxes enumerate as 1 and 2 and AttachedCount is 3. The host loop is tied to
  // the first box only.
  LinkOnBoxTest()
      : first(std::make_shared<VirtualDuplicator>(Box(0x01, "SD-DUP 1x20"))),
        second(std::make_shared<VirtualDuplicator>(Box(0x02, "SD-DUP 1x10"))) {
    InProcessOptions options;
    options.foreignDevice = true;  // counted first, ignored by the link
    link = std::make_unique<DuplicatorLink>(
        std::make_unique<InProcessUsb>(std::vector<std::shared_ptr<VirtualDuplicator>>{first, second}, options));
    host = std::make_unique<HostLoop>(*link, first);
  }

  // std::tmpfile files are removed when closed, so closing here also deletes the image or firmware
  // file that UseFile wrote.
  ~LinkOnBoxTest() override {
    if (file != nullptr) std::fclose(file);
  }

  // Connects to the first box and takes the system state.
  void Connect() {
    std::vector<DeviceEntry> list;
    link->EnumerateDevices(list);
    ASSERT_FALSE(list.empty());
    ASSERT_EQ(link->Connect(list[0].index), nerivo::ConnectResult::kConnected);
    // Six ticks cover the system state request, sent on the fifth poll, and its reply on the
    // sixth. Clearing seen afterwards leaves each test only the messages its own actions cause.
    for (int i = 0; i < 6; ++i) host->Tick();
    host->seen.clear();
  }

  // The write leaves the position at the end, so the rewind is needed for the host loop to read
  // from byte 0.
  void UseFile(const std::vector<uint8_t>& bytes) {
    file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::rewind(file);
    host->file = file;
  }

  // Changes the box's own settings, not the link's copy. Tests that need the two copies to match
  // copy them over with EditSettings afterwards. A custom size is enabled only when customSectors
  // is positive.
  void Settings(int duplicate, int verify, int source, int32_t customSectors) {
    DuplicationSettings s = first->Settings();
    s.duplicate = duplicate;
    s.verify = verify;
    s.dataSource = source;
    s.customSize = customSectors > 0 ? 1 : 0;
    s.customUnit = 0;
    s.customSizeValue = customSectors;
    first->SetSettings(s);
  }

  std::shared_ptr<VirtualDuplicator> first, second;
  std::unique_ptr<DuplicatorLink> link;
  std::unique_ptr<HostLoop> host;
  std::FILE* file = nullptr;
};

// Enumeration opens each box to read its identity and then closes it, so the first box ends closed
// after exactly one CMD_CLOSE_LINK.
TEST_F(LinkOnBoxTest, EnumeratesBothBoxesAndSkipsTheForeignDevice) {
  std::vector<DeviceEntry> list;
  link->EnumerateDevices(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].index, 1);
  EXPECT_EQ(list[1].index, 2);
  EXPECT_EQ(list[0].serialNumber[5], 0x01);
  EXPECT_EQ(list[1].serialNumber[5], 0x02);
  EXPECT_STREQ(list[0].model, "SD-DUP 1x20");
  EXPECT_STREQ(list[1].model, "SD-DUP 1x10");
  EXPECT_EQ(list[1].name, "SD Duplicator");
  EXPECT_FALSE(first->LinkOpen()) << "the identity exchange closes the link again";
  EXPECT_EQ(first->CommandCount(CMD_CLOSE_LINK), 1);
}

// Index 2 is the second box because the foreign device holds index 0. Only that box's link may be
// open afterwards.
TEST_F(LinkOnBoxTest, ConnectOpensTheLinkOfTheChosenBox) {
  ASSERT_EQ(link->AttachedCount(), 3);
  ASSERT_EQ(link->Connect(2), nerivo::ConnectResult::kConnected);
  EXPECT_TRUE(link->IsConnected());
  EXPECT_TRUE(second->LinkOpen());
  EXPECT_FALSE(first->LinkOpen());
  EXPECT_TRUE(Contains(link->deviceLog, "Connected to SD Duplicator\r\n"));
}

// Trace: ticks 1 to 4 send no request, tick 5 sends one, and a zero-delay tick delivers the reply.
// The memcmp covers the whole struct, so reserved bytes must match too. A later tick must not ask
// again.
TEST_F(LinkOnBoxTest, SystemStateIsAskedOnTheFifthPollAndArrivesWhole) {
  ASSERT_EQ(link->Connect(1), nerivo::ConnectResult::kConnected);
  for (int i = 0; i < 4; ++i) host->Tick();
  EXPECT_EQ(first->CommandCount(CMD_GET_SYSTEM_STATE), 0);
  host->Tick();
  EXPECT_EQ(first->CommandCount(CMD_GET_SYSTEM_STATE), 1);
  host->Tick(std::chrono::milliseconds(0));
  const SystemState expected = first->Snapshot();
  EXPECT_EQ(std::memcmp(&link->Sys(), &expected, sizeof expected), 0);
  EXPECT_EQ(FieldText(link->Sys().model), "SD-DUP 1x20");
  host->Tick();
  EXPECT_EQ(first->CommandCount(CMD_GET_SYSTEM_STATE), 1);
  EXPECT_FALSE(link->errorFlag);
}

TEST_F(LinkOnBoxTest, SavedSettingsAreReadBackByteForByte) {
  Connect();
  // Unusual values, including the reserved byte and allowedRecoveries, show that every byte of the
  // link's copy reaches the box.
  link->EditSettings([](DuplicationSettings& s) {
    s.verify = 1;
    s.dataSource = 2;
    s.patternHigh = 0x12;
    s.patternLow = 0x34;
    s.reserved18 = 0x77;
    s.customSize = 1;
    s.customUnit = 3;
    s.customSizeValue = 4;
    s.customOffsetValue = 1;
    s.allowedRecoveries = 0xBEEF;
  });
  const DuplicationSettings saved = link->Sys().settings;
  link->RequestSettingsSave();
  ASSERT_TRUE(host->TickUntil(
      [&] {
        return std::any_of(host->seen.begin(), host->seen.end(),
                           [](const LinkMessage& m) { return m.type == MSG_SETTINGS_SAVED; });
      },
      10));
  const DuplicationSettings held = first->Settings();
  EXPECT_EQ(std::memcmp(&held, &saved, sizeof saved), 0);

  // Zeroing the local copy before the read makes the comparison prove the values came back from
  // the box. The offset is checked after the read, so it comes from the read-back fields.
  link->EditSettings([](DuplicationSettings& s) { std::memset(&s, 0, sizeof s); });
  link->SendCommand(CMD_READ_SETTINGS, 0, 0);
  host->Tick();
  EXPECT_EQ(std::memcmp(&link->Sys().settings, &saved, sizeof saved), 0);
  EXPECT_EQ(link->ImageOffset(), 1953125);
}

TEST_F(LinkOnBoxTest, RunGoesFromStartToDoneWithEveryStage) {
  Connect();
  // Duplicate and verify are on, the source is 0 and the custom size is 30000 sectors. The final
  // status reports 30000 at payload offsets 8 and 12.
  Settings(1, 1, 0, 30000);
  link->SendCommand(CMD_START_STOP, 0, 0);
  ASSERT_TRUE(host->TickUntil([&] { return link->Sys().systemState == kSystemStateDone; }));
  // Each of the status codes 4 to 8 must appear, in this order, with no stage repeated after
  // another.
  EXPECT_EQ(DistinctStates(host->seen), (std::vector<int>{4, 5, 6, 7, 8}));
  EXPECT_TRUE(
      std::any_of(host->seen.begin(), host->seen.end(), [](const LinkMessage& m) { return m.type == MSG_TIME_TICK; }));
  const LinkMessage& last = *std::find_if(host->seen.rbegin(), host->seen.rend(),
                                          [](const LinkMessage& m) { return m.type == MSG_PROCESS_STATUS; });
  EXPECT_EQ(ReadLE32(last.payload.data() + 8), 30000);
  EXPECT_EQ(ReadLE32(last.payload.data() + 12), 30000);
  // The card must end complete and must have come there from the verify stage.
  EXPECT_EQ(CardAt(link->Sys(), 5, 5)->state, kCardComplete);
  EXPECT_EQ(CardAt(link->Sys(), 5, 5)->previousState, kCardVerify);
}

// bytes is the size of the file written for the run.
struct ImageCase {
  const char* name;
  std::size_t bytes;
  uint64_t fillBytes;  // 0xAA bytes the box must get after the image
};

class ImageRunTest : public LinkOnBoxTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageRunTest, BoxReceivesTheImageThenFillInBothPasses) {
  Connect();
  std::vector<uint8_t> image(GetParam().bytes);
  // A multiplicative pattern gives nearby offsets different bytes, so a shifted or repeated sector
  // changes the digest.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  UseFile(image);
  first->ExpectImage(image);
  Settings(1, 1, 1, 0);
  // The link's settings are made equal to the box's, so the start command runs with the file
  // source and sizes that the box expects.
  link->EditSettings([&](DuplicationSettings& s) { s = first->Settings(); });
  link->SendCommand(CMD_START_STOP, 0, 0);
  ASSERT_TRUE(host->TickUntil([&] { return link->Sys().systemState == kSystemStateDone; }));

  // Only whole 512-byte sectors are sent. With 64*512+300 bytes that is 32768 bytes and the
  // 300-byte tail is dropped. With 61*512 it is 31232 bytes plus 1536 fill bytes, so both cases
  // come to 32768 bytes.
  const std::size_t sent = image.size() / 512 * 512;
  std::vector<uint8_t> stream(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(sent));
  stream.resize(sent + GetParam().fillBytes, 0xAA);
  const uint64_t digest = VirtualDuplicator::Digest(stream.data(), stream.size());
  const ImageReport report = first->Image();
  // The copy pass and the verify pass must each receive the same stream in full, with no mismatch
  // (-1) and a matching digest.
  for (const ImagePass& pass : {report.copy, report.verify}) {
    EXPECT_TRUE(pass.complete);
    EXPECT_EQ(pass.receivedBytes, stream.size());
    EXPECT_EQ(pass.firstMismatch, -1);
    EXPECT_EQ(pass.digest, digest);
    EXPECT_EQ(pass.expectedDigest, digest);
  }
  EXPECT_EQ(first->Counters().unexpectedDataBytes, 0u);
  EXPECT_EQ(CardAt(link->Sys(), 1, 0)->state, kCardComplete);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageRunTest,
                         ::testing::Values(ImageCase{"TailBeyondTheLastSector", 64 * 512 + 300, 0},
                                           ImageCase{"SmallerThanTheBoxAsks", 61 * 512, 3 * 512}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(LinkOnBoxTest, FirmwareGoesToThreeModulesInTurn) {
  Connect();
  // The firmware length is not a multiple of the 4096-byte firmware block, so the last block is
  // partial.
  std::vector<uint8_t> firmware(9000);
  for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  UseFile(firmware);
  // Modules 3 to 5 must each be flashed in turn with the same 9000 bytes. After the finish, one
  // more tick must bring the system state back to idle.
  host->StartFirmware(3, 5);
  ASSERT_TRUE(host->TickUntil([&] { return host->firmwareFinished; }));
  const std::vector<FlashRecord> flashed = first->FlashedModules();
  ASSERT_EQ(flashed.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(flashed[i].module, 3 + i);
    EXPECT_EQ(flashed[i].announcedBytes, 9000u);
    EXPECT_TRUE(flashed[i].completed);
    EXPECT_EQ(flashed[i].digest, VirtualDuplicator::Digest(firmware.data(), firmware.size()));
  }
  EXPECT_EQ(first->Counters().unexpectedDataBytes, 0u);
  host->Tick();
  EXPECT_EQ(link->Sys().systemState, kSystemStateIdle);
}

TEST_F(LinkOnBoxTest, SilentBoxIsDroppedOnThe21stEmptyRead) {
  Connect();
  first->SetSilent(true);
  // Twenty empty reads in a row are tolerated. The 21st drops the connection, sets errorFlag and
  // logs a timeout.
  for (int i = 0; i < 20; ++i) host->Tick();
  EXPECT_TRUE(link->IsConnected());
  host->Tick();
  EXPECT_FALSE(link->IsConnected());
  EXPECT_TRUE(link->errorFlag);
  EXPECT_TRUE(Contains(link->deviceLog, "USB ERROR: Device connection failure: Device Timeout\r\n"));
}

// A box whose command endpoint takes nothing gets no read request through,
// so it answers no read: the link gives it up as it does a silent box.
TEST_F(LinkOnBoxTest, BoxWhoseCommandEndpointTakesNothingIsDropped) {
  Connect();
  first->SetEndpointFault(kCommandEndpointAddress, EndpointFault::Timeout);
  // The loop stops once the link drops, and 40 ticks bound the wait.
  for (int i = 0; i < 40 && link->IsConnected(); ++i) host->Tick();
  EXPECT_FALSE(link->IsConnected());
  EXPECT_TRUE(Contains(link->deviceLog, "USB ERROR: Device connection failure: Device Timeout\r\n"));
  EXPECT_GT(first->Counters().unrequestedReads, 0u);
}

// Data must already be flowing before the box is unplugged after 1000 more bytes on the data-out
// endpoint. The link then logs an image TX error and drops the connection, and the detached box
// disappears from a new enumeration.
TEST_F(LinkOnBoxTest, UnplugMidTransferFailsTheStreamAndDropsTheConnection) {
  Connect();
  std::vector<uint8_t> image(200 * 512, 0x3C);
  UseFile(image);
  Settings(1, 0, 1, 0);
  link->EditSettings([&](DuplicationSettings& s) { s = first->Settings(); });
  link->SendCommand(CMD_START_STOP, 0, 0);
  ASSERT_TRUE(host->TickUntil([&] { return first->Image().copy.receivedBytes > 0; }, 50));
  first->UnplugAfter(kOutEndpointAddress, 1000);
  ASSERT_TRUE(host->TickUntil([&] { return !link->IsConnected(); }, 50));
  EXPECT_TRUE(Contains(link->debugLog, "ERROR on image TX.\r\n"));
  EXPECT_FALSE(first->IsAttached());
  std::vector<DeviceEntry> list;
  link->EnumerateDevices(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].serialNumber[5], 0x02);
}

// debugLine is expected in the link's debugLog. errorFlag tells whether the fault must set the
// link's error flag.
struct InjectedCase {
  const char* name;
  const char* command;  // the box's text command
  const char* debugLine;
  bool errorFlag;
};

class InjectedFaultTest : public LinkOnBoxTest, public ::testing::WithParamInterface<InjectedCase> {};

TEST_P(InjectedFaultTest, LinkReportsItAndGoesOnReading) {
  Connect();
  // The log and the flag are reset after Connect, so only the injected fault's effects are
  // checked.
  link->debugLog.clear();
  link->errorFlag = false;
  std::string reply;
  ASSERT_TRUE(first->Command(GetParam().command, reply)) << reply;
  // A log line sent after the fault must still be parsed, which shows that the link keeps reading
  // the frames that follow.
  first->SendDeviceLog("after the fault");
  host->Tick();
  EXPECT_TRUE(Contains(link->debugLog, GetParam().debugLine));
  EXPECT_EQ(link->errorFlag, GetParam().errorFlag);
  EXPECT_TRUE(link->IsConnected());
  EXPECT_EQ(link->deviceLog.back(), "after the fault\r\n");
}

// Short card and system state frames, and pipe errors, set errorFlag. An unknown frame type is
// only logged, with its type in hex.
INSTANTIATE_TEST_SUITE_P(
    Faults, InjectedFaultTest,
    ::testing::Values(InjectedCase{"PipeError", "pipe-error", "ERROR: USB Pipe Error\r\n", true},
                      InjectedCase{"ShortCardState", "wrong-length 0x0122 40", "Bad card state length\r\n", true},
                      InjectedCase{"ShortSystemState", "wrong-length 0x01FF 100", "Bad sys state length\r\n", true},
                      InjectedCase{"UnknownType", "wrong-length 0x0199 2", "USB Type Unknown: 0x0199\r\n", false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace nerivo::sim
