// The virtual duplicator on its own, frame by frame through the in-process
// attachment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "sim/InProcessUsb.h"
#include "sim/VirtualDuplicator.h"
#include "tests/sim/FrameClient.h"

namespace nerivo::sim {
namespace {

using std::chrono::milliseconds;
using testing::Frame;
using testing::FrameClient;

// Box time moves only through Advance, so every test decides exactly how much time passes. Image
// data is asked for in blocks of 8 sectors, which is why ImageHostTest expects whole sectors
// rounded up to a multiple of 8. Firmware goes in blocks of 4096 bytes, so a 10000-byte image
// takes three program frames.
BoxConfig ManualConfig() {
  BoxConfig config;
  config.manualClock = true;
  config.requestBlockSectors = 8;
  config.firmwareBlockBytes = 4096;
  return config;
}

// Keeps the frames of one type in their arrival order; the result is empty when none match, so
// callers check its size before indexing.
std::vector<Frame> OfType(const std::vector<Frame>& frames, uint16_t type) {
  std::vector<Frame> out;
  std::copy_if(frames.begin(), frames.end(), std::back_inserter(out),
               [type](const Frame& f) { return f.type == type; });
  return out;
}

// Each test gets one manually clocked box, an in-process attachment that lists only that box, and
// a FrameClient on it.
class BoxTest : public ::testing::Test {
 protected:
  // The initializer hands box to usb and usb to client, so it works only because the three members
  // are declared in that order further down.
  explicit BoxTest(BoxConfig config = ManualConfig())
      : box(std::make_shared<VirtualDuplicator>(config)), usb({box}), client(usb) {}

  void SetUp() override {
    ASSERT_EQ(usb.CountDevices(), 1);
    ASSERT_TRUE(usb.Open(0));
    client.SendRawCommand(std::vector<uint8_t>(kCommandFrameSize, 0));
    // Opening the link queues frames of its own; this Drain reads them and throws them away, so
    // each test's first Drain holds only what the test caused.
    client.Send(CMD_OPEN_LINK);
    client.Drain();
  }

  // Settings for a short run: a custom size in sectors.
  DuplicationSettings ShortRun(int duplicate, int verify, int source = 0, int32_t sectors = 20000) {
    // Starts from the box's current record, so fields not named here keep their values. With
    // customSize set and the default of 20000, the run test later reads 20000 back from offset 12
    // of the last status frame.
    DuplicationSettings s = box->Settings();
    s.duplicate = duplicate;
    s.verify = verify;
    s.dataSource = source;
    s.customSize = 1;
    s.customUnit = 0;
    s.customSizeValue = sectors;
    s.mediaTest = 0;
    return s;
  }

  // Steps the box and drains the stream until `done` or a box-time limit.
  template <typename Done>
  std::vector<Frame> RunUntil(Done done, milliseconds limit = milliseconds(600000)) {
    // Drains before checking `done`, so the frames that made `done` true are in the result. The
    // box is stepped only afterwards. The default limit is 6000 steps of 100 ms. Reaching the
    // limit is not a failure here; the caller's expectations catch it.
    std::vector<Frame> all;
    for (milliseconds t{0}; t < limit; t += milliseconds(100)) {
      for (Frame& f : client.Drain()) {
        all.push_back(std::move(f));
        // Each frame is handed to OnFrame as soon as it is read, so a subclass can answer it
        // (size, data) before the box is stepped again.
        OnFrame(all.back());
      }
      if (done()) break;
      box->Advance(milliseconds(100));
    }
    return all;
  }
  // The base fixture answers nothing; the image and firmware fixtures override it to play the
  // host.
  virtual void OnFrame(const Frame&) {}

  // Starts a duplicate-only run from an image of 64 sectors and steps the
  // box until it asks for data; the bytes it asked for.
  std::size_t StartImageRun() {
    // Duplicate only, no verify, data source 1. With customSize cleared, the size comes from the
    // host's answer: 64 sectors here.
    DuplicationSettings s = ShortRun(1, 0, 1);
    s.customSize = 0;
    box->SetSettings(s);
    client.Send(CMD_START_STOP);
    // Gives up after 100 steps of 100 ms. In that case it returns 0, which the callers' ASSERT_GT
    // and ASSERT_GE turn into a failure.
    for (int i = 0; i < 100 && box->Image().copy.requestedBytes == 0; ++i) {
      for (const Frame& f : client.Drain())
        if (f.type == MSG_IMAGE_SIZE_REQUEST) client.Send(CMD_IMAGE_SIZE, 64);
      box->Advance(milliseconds(100));
    }
    return box->Image().copy.requestedBytes;
  }

  std::shared_ptr<VirtualDuplicator> box;
  InProcessUsb usb;
  FrameClient client;
};

TEST_F(BoxTest, IdentityReplyCarriesSerialAndModel) {
  client.Send(CMD_GET_IDENTITY);
  // The read has room for 32 bytes, but the reply must come back at its own fixed size.
  const std::vector<uint8_t> reply = client.ReadRaw(32);
  ASSERT_EQ(reply.size(), kIdentityReplySize);
  // Bytes 2 to 7 carry the serial. The model string starts at byte 8.
  const std::vector<uint8_t> serial(reply.begin() + 2, reply.begin() + 8);
  EXPECT_EQ(serial, (std::vector<uint8_t>{0x00, 0x12, 0x34, 0x56, 0x78, 0x9a}));
  EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 8), "SD-DUP 1x20");
  // "SD-DUP 1x20" takes 11 bytes, so from byte 19 on everything must be zero. That includes the
  // terminator EXPECT_STREQ relies on.
  EXPECT_TRUE(std::all_of(reply.begin() + 8 + 11, reply.end(), [](uint8_t b) { return b == 0; }));
}

// What IN reads get after which commands: an answer (one filler byte, with
// nothing to say) for each read request, and for the identity query; a read
// nobody asked for waits, unless the box answers every read.
TEST(BoxReadTest, InReadsAreAnsweredOnlyAfterARequest) {
  // Each case builds its own box, because whether unrequested reads are answered is fixed in the
  // config the box is made with.
  const struct {
    const char* name;
    bool answerUnrequested;
    std::vector<uint8_t> commands;   // sent before the reads
    std::vector<bool> readAnswered;  // one entry a read, in order
  } cases[] = {
      {"a read without a request waits", false, {}, {false, false}},
      {"one request, one answer", false, {CMD_READ_REQUEST}, {true, false}},
      {"two requests, two answers", false, {CMD_READ_REQUEST, CMD_READ_REQUEST}, {true, true, false}},
      {"the identity query is its own request", false, {CMD_GET_IDENTITY}, {true, false}},
      {"closing the link forgets the requests", false, {CMD_READ_REQUEST, CMD_CLOSE_LINK, CMD_OPEN_LINK}, {false}},
      {"the old box answers every read", true, {}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoxConfig config = ManualConfig();
    config.answerUnrequestedReads = c.answerUnrequested;
    auto box = std::make_shared<VirtualDuplicator>(config);
    InProcessUsb usb({box});
    FrameClient client(usb);
    ASSERT_EQ(usb.CountDevices(), 1);
    ASSERT_TRUE(usb.Open(0));
    client.Send(CMD_OPEN_LINK);
    // What opening the link queued goes first.
    client.Drain();
    // Only the reads in the loop below may add to this counter. Drain sends a request before each
    // of its reads, so taking the baseline after it isolates them.
    const uint64_t waitingBefore = box->Counters().unrequestedReads;
    for (const uint8_t code : c.commands) client.Send(code);
    uint64_t unanswered = 0;
    for (std::size_t i = 0; i < c.readAnswered.size(); ++i) {
      bool ok = false;
      const std::vector<uint8_t> got = client.ReadRaw(1024, &ok);
      EXPECT_EQ(ok, c.readAnswered[i]) << "read " << i;
      EXPECT_EQ(got.empty(), !c.readAnswered[i]) << "read " << i;
      // The identity reply has its own content, so only the answers to plain read requests are
      // checked against the single filler byte.
      if (c.readAnswered[i] && c.commands != std::vector<uint8_t>{CMD_GET_IDENTITY}) {
        EXPECT_EQ(got, std::vector<uint8_t>{0x00}) << "read " << i;
      }
      // The reads expected to go unanswered must match exactly what the box counts as unrequested.
      unanswered += c.readAnswered[i] ? 0 : 1;
    }
    EXPECT_EQ(box->Counters().unrequestedReads - waitingBefore, unanswered);
  }
}

TEST_F(BoxTest, SystemStateArrivesWholeInReadsOfAtMost1024Bytes) {
  client.Send(CMD_GET_SYSTEM_STATE);
  // Drain keeps reading while reads come back full. A state larger than one read therefore arrives
  // over several reads and is joined back into one frame.
  const std::vector<Frame> frames = client.Drain();
  const std::vector<Frame> states = OfType(frames, MSG_SYSTEM_STATE);
  ASSERT_EQ(states.size(), 1u);
  ASSERT_EQ(states[0].payload.size(), sizeof(SystemState));
  const SystemState snapshot = box->Snapshot();
  // The frame payload is the raw SystemState struct, compared byte for byte with the box's own
  // snapshot.
  EXPECT_EQ(std::memcmp(states[0].payload.data(), &snapshot, sizeof snapshot), 0);
  EXPECT_LE(client.largestRead, kMaxReadSize);
  // The settings record comes along with the system state as a frame of its own.
  EXPECT_EQ(OfType(frames, MSG_SETTINGS).size(), 1u);

  // Realistic content: a master, three slave modules of six cards, dated cards.
  EXPECT_EQ(FieldText(snapshot.model), "SD-DUP 1x20");
  EXPECT_NE(snapshot.modules[0].fwKind, 0);
  EXPECT_NE(snapshot.modules[3].valid, 0);
  EXPECT_EQ(snapshot.modules[4].valid, 0);
  // CardAt takes a module and a port; module 2, port 5 is the last card of a six-card module.
  const CardState& card = *CardAt(snapshot, 2, 5);
  EXPECT_EQ(card.state, kCardIdle);
  EXPECT_GE(card.mfgMonth, 1);
  EXPECT_LE(card.mfgMonth, 12);
  EXPECT_GT(static_cast<int32_t>(card.capacity), 0);
}

TEST_F(BoxTest, SavedSettingsAreReadBackByteForByte) {
  DuplicationSettings s{};
  // The pattern i*7+1 gives neighbouring bytes different values, so a shifted or swapped field
  // shows in the comparison.
  for (std::size_t i = 0; i < sizeof s; ++i) reinterpret_cast<uint8_t*>(&s)[i] = static_cast<uint8_t>(i * 7 + 1);
  client.Send(CMD_SAVE_SETTINGS);
  // Saving is a handshake. The box asks for the record, the host announces it with
  // CMD_SETTINGS_DATA, sends the bytes on the data endpoint, and the box confirms with
  // MSG_SETTINGS_SAVED.
  ASSERT_EQ(OfType(client.Drain(), MSG_SETTINGS_REQUEST).size(), 1u);
  // 44 matches the 88 hex digits set-settings demands at two digits a byte. BadCommandTest sends
  // 40 instead and is refused.
  client.Send(CMD_SETTINGS_DATA, 44, 1);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&s);
  client.SendData(std::vector<uint8_t>(bytes, bytes + sizeof s));
  ASSERT_EQ(OfType(client.Drain(), MSG_SETTINGS_SAVED).size(), 1u);
  client.Send(CMD_READ_SETTINGS);
  const std::vector<Frame> read = OfType(client.Drain(), MSG_SETTINGS);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].payload, std::vector<uint8_t>(bytes, bytes + sizeof s));
  // Zero here shows the box took all of the record's bytes as data it had asked for.
  EXPECT_EQ(box->Counters().unexpectedDataBytes, 0u);
}

// A settings record's bytes as hex digits, two a byte in `format`.
std::string Hex(const DuplicationSettings& settings, const char* format) {
  std::string hex;
  for (std::size_t i = 0; i < sizeof settings; ++i) {
    // Two hex digits plus the terminator that snprintf always writes.
    char two[3];
    std::snprintf(two, sizeof two, format, reinterpret_cast<const uint8_t*>(&settings)[i]);
    hex += two;
  }
  return hex;
}

TEST_F(BoxTest, SettingsCommandShowsTheSavedRecordAndSetSettingsTakesItsHexBack) {
  DuplicationSettings s = box->Settings();
  s.verify = 1;
  s.dataSource = 2;
  s.patternHigh = 0x12;
  s.patternLow = 0xEF;
  s.customSize = 1;
  // A negative size value is kept as given and printed back signed in the reply.
  s.customSizeValue = -5;
  s.customOffsetValue = 70000;
  client.Send(CMD_SAVE_SETTINGS);
  client.Send(CMD_SETTINGS_DATA, 44, 1);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&s);
  client.SendData(std::vector<uint8_t>(bytes, bytes + sizeof s));
  ASSERT_EQ(OfType(client.Drain(), MSG_SETTINGS_SAVED).size(), 1u);

  std::string reply;
  ASSERT_TRUE(box->Command("settings", reply)) << reply;
  // The reply names each field with its value, then the saved count, then the whole record in
  // upper-case hex.
  EXPECT_EQ(reply,
            "duplicate=1 verify=1 mediaTest=0 dataSource=2 patternHigh=0x12 patternLow=0xEF reserved18=0 "
            "microSdMode=0 masterSizeRule=0 slaveSizeRule=0 customSize=1 customUnit=2 customSizeValue=-5 "
            "customOffsetValue=70000 mediaTestThousandths=100 recoveryAttempts=3 allowedRecoveries=16 saves=1 hex=" +
                Hex(s, "%02X"));

  // Another record set from its hex (lower case taken too) is held byte for byte.
  DuplicationSettings other{};
  for (std::size_t i = 0; i < sizeof other; ++i)
    reinterpret_cast<uint8_t*>(&other)[i] = static_cast<uint8_t>(0xF0 - i * 5);
  const std::string otherHex = Hex(other, "%02x");
  ASSERT_TRUE(box->Command("set-settings " + otherHex, reply)) << reply;
  const DuplicationSettings held = box->Settings();
  EXPECT_EQ(std::memcmp(&held, &other, sizeof other), 0);
  // Four refusals: one byte short, one byte long, a non-hex first digit, and a record far too
  // short. Each must name the required 88 digits.
  for (const std::string& bad : {otherHex.substr(2), otherHex + "00", "g" + otherHex.substr(1), std::string("0102")}) {
    EXPECT_FALSE(box->Command("set-settings " + bad, reply)) << bad;
    EXPECT_NE(reply.find("88 hex digits"), std::string::npos) << reply;
  }
  // The refused lines must leave the record exactly as the good set-settings left it.
  const DuplicationSettings after = box->Settings();
  EXPECT_EQ(std::memcmp(&after, &other, sizeof other), 0) << "a refused record changes nothing";
}

// ---- runs ----

struct RunCase {
  const char* name;
  int duplicate, verify, mediaTest;
  // A new state is listed only when it differs from the one before it, so repeated status frames
  // collapse into one entry.
  std::vector<int> states;  // the distinct new system states reported, in order
};

class BoxRunTest : public BoxTest, public ::testing::WithParamInterface<RunCase> {};

// Byte 1 of a status frame is read as the new state and byte 0 as the previous one, both signed.
// Statuses reporting 4, 4, 5, 8, 8 give {4, 5, 8}. A nonzero byte 5 in any frame marks the media
// test.
std::vector<int> DistinctStates(const std::vector<Frame>& frames, bool* mediaTestSeen = nullptr) {
  std::vector<int> states;
  for (const Frame& f : OfType(frames, MSG_PROCESS_STATUS)) {
    const int code = static_cast<int8_t>(f.payload[1]);
    if (states.empty() || states.back() != code) states.push_back(code);
    if (mediaTestSeen != nullptr && f.payload[5] != 0) *mediaTestSeen = true;
  }
  return states;
}

TEST_P(BoxRunTest, RunGoesThroughTheStagesOfItsSettings) {
  const RunCase& c = GetParam();
  DuplicationSettings s = ShortRun(c.duplicate, c.verify);
  s.mediaTest = c.mediaTest;
  // A large per-thousand value, set in every case; only MediaTestFirst turns the media test on.
  s.mediaTestThousandths = 50000;
  box->SetSettings(s);
  const int32_t countBefore = box->Snapshot().duplicationCount;
  client.Send(CMD_START_STOP);
  const std::vector<Frame> frames = RunUntil([&] { return box->SystemStateCode() == kSystemStateDone; });
  bool mediaTestSeen = false;
  // MediaTestFirst expects the same states as DuplicateOnly; its media test shows only through
  // byte 5 of the status frames.
  EXPECT_EQ(DistinctStates(frames, &mediaTestSeen), c.states);
  EXPECT_EQ(mediaTestSeen, c.mediaTest != 0);
  EXPECT_FALSE(OfType(frames, MSG_TIME_TICK).empty());
  const SystemState sys = box->Snapshot();
  EXPECT_EQ(CardAt(sys, 1, 0)->state, kCardComplete);
  // Every card of three modules of six completes, so the count grows by 18.
  EXPECT_EQ(static_cast<int32_t>(sys.duplicationCount), countBefore + 18);
  const Frame last = OfType(frames, MSG_PROCESS_STATUS).back();
  EXPECT_EQ(ReadLE32(last.payload.data() + 12), 20000);
}

// The lambda makes each case's name the test name, so a failure names the mode.
INSTANTIATE_TEST_SUITE_P(Modes, BoxRunTest,
                         ::testing::Values(RunCase{"DuplicateOnly", 1, 0, 0, {4, 5, 8}},
                                           RunCase{"DuplicateAndVerify", 1, 1, 0, {4, 5, 6, 7, 8}},
                                           RunCase{"VerifyOnly", 0, 1, 0, {6, 7, 8}},
                                           RunCase{"MediaTestFirst", 1, 0, 1, {4, 5, 8}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(BoxTest, CardsComeAndGoWithTheirStates) {
  box->RemoveCard(1, 4);
  box->InsertCard(1, 4);
  // Sixty seconds pass before the run starts; the final clock check adds the single 100 ms step
  // after Start, giving 60100.
  box->Advance(milliseconds(60000));  // idle time passes in long strides
  box->SetSettings(ShortRun(1, 0));
  box->FailCard(1, 2);
  client.Send(CMD_START_STOP);
  box->Advance(milliseconds(100));
  box->RemoveCard(1, 2);
  // Pairs from both cards are kept in frame order, interleaved as they arrive: the removal and
  // insertion of 1.4, then the start, then the failure and removal of 1.2.
  std::vector<std::pair<int, int>> changes;  // (previous, state) of cards 1.4 and 1.2
  for (const Frame& f : OfType(client.Drain(), MSG_CARD_STATE))
    if (f.payload[0] == 1 && (f.payload[1] == 4 || f.payload[1] == 2))
      changes.emplace_back(static_cast<int8_t>(f.payload[2]), static_cast<int8_t>(f.payload[3]));
  const std::vector<std::pair<int, int>> expected{{3, 2}, {2, 1}, {1, 3}, {3, 4}, {3, 4}, {4, -4}, {-4, -2}};
  EXPECT_EQ(changes, expected);
  const SystemState sys = box->Snapshot();
  // The removed card reports no capacity, while the reinserted one has some again.
  EXPECT_EQ(CardAt(sys, 1, 2)->capacity, 0);
  EXPECT_GT(static_cast<int32_t>(CardAt(sys, 1, 4)->capacity), 0);
  EXPECT_EQ(box->BoxTime(), milliseconds(60100));
}

TEST_F(BoxTest, CardFailedOnDemandEndsInErrorWhileTheOthersComplete) {
  box->SetSettings(ShortRun(1, 0));
  box->FailCard(2, 3);
  client.Send(CMD_START_STOP);
  const std::vector<Frame> frames = RunUntil([&] { return box->SystemStateCode() == kSystemStateDone; });
  const SystemState sys = box->Snapshot();
  // The failed card ends in the negated copy state; its neighbour on the same module still
  // completes.
  EXPECT_EQ(CardAt(sys, 2, 3)->state, -kCardCopy);
  EXPECT_EQ(CardAt(sys, 2, 4)->state, kCardComplete);
  EXPECT_FALSE(OfType(frames, MSG_DEVICE_ERROR).empty());
}

TEST_F(BoxTest, RunWithEveryCardFailedEndsAtOnceInError) {
  // At 2000000 sectors a normal run could not finish within the one second of box time given
  // below. An end in error inside that time can come only from every card having failed.
  box->SetSettings(ShortRun(1, 0, 0, 2000000));
  for (int m = 1; m <= 3; ++m)
    for (int p = 0; p < kPortsPerModule; ++p) box->FailCard(m, p);
  client.Send(CMD_START_STOP);
  // Waits until the state leaves 4, the first state a run reports in the run tests.
  RunUntil([&] { return box->SystemStateCode() != 4; }, milliseconds(1000));
  EXPECT_EQ(box->SystemStateCode(), -kSystemStateDone);
  // A run ended in error still counts as completed.
  EXPECT_EQ(box->Counters().runsCompleted, 1u);
}

TEST_F(BoxTest, StopEndsTheRunInErrorAndResetReturnsToIdle) {
  box->SetSettings(ShortRun(1, 0, 0, 2000000));
  client.Send(CMD_START_STOP);
  // Three seconds in, the run is under way when the second Start/Stop arrives.
  box->Advance(milliseconds(3000));
  client.Send(CMD_START_STOP);
  // Start/Stop acts at once, without stepping the box. The second press stops the run in -3 and
  // negates the card states. The third resets to idle.
  EXPECT_EQ(box->SystemStateCode(), -3);
  EXPECT_EQ(CardAt(box->Snapshot(), 1, 1)->state, -kCardIdle);
  client.Send(CMD_START_STOP);
  EXPECT_EQ(box->SystemStateCode(), kSystemStateIdle);
  EXPECT_EQ(CardAt(box->Snapshot(), 1, 1)->state, kCardIdle);
  // The three presses show up as exactly these three distinct states in the queued status frames.
  EXPECT_EQ(DistinctStates(client.Drain()), (std::vector<int>{4, -3, 3}));
}

TEST_F(BoxTest, StartWithoutAnOperationIsRefusedWithADeviceError) {
  box->SetSettings(ShortRun(0, 0));
  client.Send(CMD_START_STOP);
  const std::vector<Frame> frames = client.Drain();
  // With neither duplicate nor verify set there is nothing to run. The box reports -1 and one
  // device error.
  EXPECT_EQ(DistinctStates(frames), std::vector<int>{-1});
  EXPECT_EQ(OfType(frames, MSG_DEVICE_ERROR).size(), 1u);
}

// ---- image source ----

// Answers the box like a host streaming `image`: size, then data, then 0xAA.
class ImageHostTest : public BoxTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // Sizes are answered in whole sectors, cutting off any tail. A 1000-byte image is announced as 1
  // sector.
  void OnFrame(const Frame& f) override {
    if (f.type == MSG_IMAGE_SIZE_REQUEST) {
      client.Send(CMD_IMAGE_SIZE, static_cast<int32_t>(image.size() / 512));
    } else if (f.type == MSG_PROCESS_STATUS && static_cast<int8_t>(f.payload[1]) == 6 &&
               static_cast<int8_t>(f.payload[0]) != 6) {
      // Only `sent` goes back to zero; `stream` keeps growing, so its first bytes are still the
      // copy pass.
      sent = 0;  // the verify pass streams from the start again
    } else if (f.type == MSG_DATA_REQUEST) {
      // In image runs the request counts sectors, so n is in bytes here.
      const std::size_t n = ReadBE32(f.payload.data()) * 512u;
      std::vector<uint8_t> chunk(n, 0xAA);
      const std::size_t announced = image.size() / 512 * 512;
      // Bytes past the announced whole sectors stay 0xAA. For 1000 bytes and a request of 8
      // sectors, bytes 512 to 4095 are fill.
      for (std::size_t i = 0; i < n && sent + i < announced; ++i) chunk[i] = image[sent + i];
      // The byte is flipped only if corruptAt falls inside this chunk. The flag limits it to one
      // chunk, so the verify pass gets the clean byte.
      if (corruptAt < chunk.size() + sent && corruptAt >= sent && !corrupted) {
        chunk[corruptAt - sent] ^= 0xFF;
        corrupted = true;
      }
      stream.insert(stream.end(), chunk.begin(), chunk.end());
      sent += n;
      client.SendData(chunk);
    }
  }

  std::vector<uint8_t> image;
  std::vector<uint8_t> stream;  // everything sent in the copy pass and after
  std::size_t sent = 0;
  std::size_t corruptAt = SIZE_MAX;
  bool corrupted = false;
};

// The i>>9 term changes the pattern from one sector to the next, so a sector sent twice or out of
// order changes the digest.
TEST_P(ImageHostTest, EveryImageByteArrivesThenFill) {
  image.resize(GetParam());
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  box->ExpectImage(image);
  DuplicationSettings s = ShortRun(1, 1, 1);
  s.customSize = 0;
  box->SetSettings(s);
  client.Send(CMD_START_STOP);
  RunUntil([&] { return box->SystemStateCode() == kSystemStateDone; });
  const ImageReport report = box->Image();
  // Announced sectors rounded up to the box's 8-sector blocks: 1000 bytes give 1 and then 8
  // sectors, 1536 give 3 and then 8, 70000 give 136, already a multiple of 8.
  const uint64_t sectors = (image.size() / 512 + 7) / 8 * 8;
  EXPECT_EQ(report.announcedSectors, static_cast<int64_t>(image.size() / 512));
  EXPECT_EQ(report.copy.receivedBytes, sectors * 512);
  EXPECT_TRUE(report.copy.complete);
  EXPECT_EQ(report.copy.firstMismatch, -1);
  EXPECT_EQ(report.copy.digest, report.copy.expectedDigest);
  // The box's digest must equal the digest of the copy-pass bytes the host sent, fill included.
  EXPECT_EQ(report.copy.digest, VirtualDuplicator::Digest(stream.data(), sectors * 512));
  EXPECT_EQ(report.verify.digest, report.copy.digest);
  EXPECT_EQ(CardAt(box->Snapshot(), 3, 5)->state, kCardComplete);
}

// A size that is not a multiple of 512, one that is, and one spanning many requests.
INSTANTIATE_TEST_SUITE_P(Sizes, ImageHostTest, ::testing::Values(1000u, 3 * 512u, 70000u));

TEST_F(ImageHostTest, CorruptedByteIsFoundAndFailsTheVerify) {
  // 20000 bytes give 39 announced sectors, rounded up to 40.
  image.assign(20000, 0x5C);
  corruptAt = 777;
  box->ExpectImage(image);
  DuplicationSettings s = ShortRun(1, 1, 1);
  s.customSize = 0;
  box->SetSettings(s);
  client.Send(CMD_START_STOP);
  // A failed verify may end the run in -8 instead of done, so the wait accepts either.
  RunUntil([&] { return box->SystemStateCode() == kSystemStateDone || box->SystemStateCode() == -8; });
  const ImageReport report = box->Image();
  // The mismatch is reported as the offset of the flipped byte in the stream.
  EXPECT_EQ(report.copy.firstMismatch, 777);
  EXPECT_NE(report.copy.digest, report.copy.expectedDigest);
  EXPECT_EQ(CardAt(box->Snapshot(), 1, 0)->state, -kCardVerify);
}

// The image as a file in a folder with a non-ASCII name and a file name
// with two spaces, checked through the text command as an operator would.
class ImageFileCheckTest : public ImageHostTest {
 protected:
  void SetUp() override {
    ImageHostTest::SetUp();
    // The process id keeps concurrent runs of the suite apart. The Ü puts a non-ASCII name in the
    // path.
    folder = std::filesystem::temp_directory_path() / ("nerivo-box-test-" + std::to_string(getpid())) / "Bilder-\u00dc";
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    std::error_code ignored;
    // The whole per-process folder is removed; errors are ignored so a failed cleanup cannot fail
    // the test.
    std::filesystem::remove_all(folder.parent_path(), ignored);
  }

  // Runs duplicate and verify from the image file; the status line after it.
  std::string RunFromFile() {
    image.resize(5000);  // not a multiple of 512: the box gets 9 sectors of it, then 0xAA
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    // Two spaces in the file name check that the text command takes the rest of the line as the
    // path.
    const std::string path = (folder / "card  image.bin").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    std::string reply;
    // The box is told to expect the file's contents through the text command instead of
    // ExpectImage.
    EXPECT_TRUE(box->Command("expect-image " + path, reply)) << reply;
    DuplicationSettings s = ShortRun(1, 1, 1);
    s.customSize = 0;
    box->SetSettings(s);
    client.Send(CMD_START_STOP);
    RunUntil([&] { return box->SystemStateCode() == kSystemStateDone || box->SystemStateCode() == -8; });
    return box->StatusLine();
  }

  std::filesystem::path folder;
};

TEST_F(ImageFileCheckTest, StatusSaysOkWhenBothPassesEqualTheFileThenFill) {
  // Before any run nothing has been checked.
  EXPECT_NE(box->StatusLine().find("image-check=none"), std::string::npos);
  const std::string status = RunFromFile();
  EXPECT_NE(status.find("state=8 "), std::string::npos) << status;
  EXPECT_NE(status.find("image-check=ok"), std::string::npos) << status;
  // 9 announced sectors round up to 16, so 8192 bytes in each pass.
  EXPECT_NE(status.find("copy=8192/8192 "), std::string::npos) << status;
  EXPECT_NE(status.find("verify=8192/8192 "), std::string::npos) << status;
  const ImageReport report = box->Image();
  EXPECT_EQ(report.verify.firstMismatch, -1);
  EXPECT_EQ(report.verify.digest, report.verify.expectedDigest);
}

TEST_F(ImageFileCheckTest, StatusSaysDiffersAtTheFirstWrongByte) {
  corruptAt = 4600;  // in the last sector of the file
  const std::string status = RunFromFile();
  EXPECT_NE(status.find("image-check=differs"), std::string::npos) << status;
  // 4600 lies before the 4608 bytes of the nine whole sectors, so the flipped byte is sent and
  // found.
  EXPECT_NE(status.find("mismatch=4600 "), std::string::npos) << status;
}

TEST_F(BoxTest, ExpectImageOfAMissingFileIsRefused) {
  std::string reply;
  EXPECT_FALSE(box->Command("expect-image /nonexistent/nerivo image.bin", reply));
  // The refusal quotes the path in full, spaces included.
  EXPECT_EQ(reply, "error: cannot open /nonexistent/nerivo image.bin");
  // A missing path argument is refused as well.
  EXPECT_FALSE(box->Command("expect-image", reply));
}

// ---- firmware ----

class FirmwareTest : public BoxTest {
 protected:
  void OnFrame(const Frame& f) override {
    if (f.type == MSG_DATA_REQUEST) {
      // ASSERT inside OnFrame ends only this call, not RunUntil; the failure is still recorded.
      ASSERT_EQ(box->SystemStateCode(), kSystemStateFirmware);
      // In firmware state the request counts bytes, not sectors.
      const std::size_t n = ReadBE32(f.payload.data());
      ASSERT_LE(sent + n, firmware.size());
      client.SendData(std::vector<uint8_t>(firmware.begin() + static_cast<std::ptrdiff_t>(sent),
                                           firmware.begin() + static_cast<std::ptrdiff_t>(sent + n)));
      sent += n;
    }
  }
  // All zero unless a test fills it.
  std::vector<uint8_t> firmware = std::vector<uint8_t>(10000);
  std::size_t sent = 0;
};

TEST_F(FirmwareTest, ModuleIsErasedFedInBytesProgrammedAndDone) {
  // The i>>8 term makes each 256-byte stretch differ from the last.
  for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<uint8_t>(i ^ (i >> 8));
  const int minorBefore = box->Snapshot().modules[2].fwMinor;
  client.Send(CMD_PROGRAM_MODULE, static_cast<int32_t>(firmware.size()), 2);
  const std::vector<Frame> frames = RunUntil([&] { return box->SystemStateCode() == kSystemStateIdle; });
  const std::vector<Frame> erase = OfType(frames, MSG_FLASH_ERASE);
  ASSERT_FALSE(erase.empty());
  // In the last erase frame the first two bytes are equal, as are the two 16-bit values of the
  // last program frame.
  EXPECT_EQ(erase.back().payload[0], erase.back().payload[1]);
  const std::vector<Frame> program = OfType(frames, MSG_FLASH_PROGRAM);
  // 4096 + 4096 + 1808 bytes.
  ASSERT_EQ(program.size(), 3u);  // 10000 bytes in blocks of 4096
  EXPECT_EQ(ReadBE16(program.back().payload.data()), ReadBE16(program.back().payload.data() + 2));
  EXPECT_EQ(OfType(frames, MSG_FLASH_DONE).size(), 1u);
  EXPECT_EQ(sent, firmware.size());
  const std::vector<FlashRecord> flashed = box->FlashedModules();
  ASSERT_EQ(flashed.size(), 1u);
  EXPECT_TRUE(flashed[0].completed);
  // The flashed module's digest must match the whole image the host sent.
  EXPECT_EQ(flashed[0].digest, VirtualDuplicator::Digest(firmware.data(), firmware.size()));
  EXPECT_EQ(static_cast<int>(box->Snapshot().modules[2].fwMinor), minorBefore + 1);
}

TEST_F(FirmwareTest, CancelStopsTheUpdateAndLeavesTheModuleInError) {
  client.Send(CMD_PROGRAM_MODULE, static_cast<int32_t>(firmware.size()), 1);
  // Cancels only after the first data has been sent, so the update is under way.
  RunUntil([&] { return sent > 0; });
  client.Send(CMD_CANCEL_FIRMWARE);
  // Three seconds of box time with a `done` that never holds, to see that no further requests or
  // completion follow.
  const std::vector<Frame> after = RunUntil([] { return false; }, milliseconds(3000));
  EXPECT_TRUE(OfType(after, MSG_FLASH_DONE).empty());
  EXPECT_TRUE(OfType(after, MSG_DATA_REQUEST).empty());
  EXPECT_TRUE(box->FlashedModules().at(0).cancelled);
  EXPECT_NE(box->Snapshot().modules[1].moduleError, 0);
  EXPECT_EQ(box->SystemStateCode(), -kSystemStateIdle);
}

TEST_F(FirmwareTest, AbsentModuleIsRefused) {
  client.Send(CMD_PROGRAM_MODULE, 1000, 9);
  // There is no module 9. The command draws one device error and never reaches the erase step.
  const std::vector<Frame> frames = RunUntil([] { return false; }, milliseconds(1000));
  EXPECT_EQ(OfType(frames, MSG_DEVICE_ERROR).size(), 1u);
  EXPECT_TRUE(OfType(frames, MSG_FLASH_ERASE).empty());
}

// ---- faults and bad input ----

struct FaultCase {
  const char* name;
  EndpointFault fault;
  bool transferOk;
};

class EndpointFaultTest : public BoxTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(EndpointFaultTest, FaultHitsOnlyItsEndpointForTheGivenTransfers) {
  // The fault applies to the next transfer on the IN endpoint. Commands go through the command
  // endpoint, so the sends around it still succeed.
  box->SetEndpointFault(kInEndpointAddress, GetParam().fault, 1);
  bool ok = false;
  EXPECT_TRUE(client.Send(CMD_READ_REQUEST));
  client.ReadRaw(1024, &ok);
  EXPECT_EQ(ok, GetParam().transferOk);
  // A halt outlasts its transfer count; only ResetEndpoint clears it before the final read.
  if (GetParam().fault == EndpointFault::Halt) {
    client.ReadRaw(1024, &ok);
    EXPECT_FALSE(ok) << "a halted endpoint stays halted";
    client.EndpointAt(kInEndpointAddress)->ResetEndpoint();
  }
  EXPECT_TRUE(client.Send(CMD_READ_REQUEST));
  client.ReadRaw(1024, &ok);
  EXPECT_TRUE(ok);
}

INSTANTIATE_TEST_SUITE_P(Faults, EndpointFaultTest,
                         ::testing::Values(FaultCase{"None", EndpointFault::None, true},
                                           FaultCase{"Error", EndpointFault::Error, false},
                                           FaultCase{"Timeout", EndpointFault::Timeout, false},
                                           FaultCase{"Halt", EndpointFault::Halt, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(BoxTest, SilentBoxTimesOutButStillTakesCommands) {
  box->SetSilent(true);
  bool ok = true;
  EXPECT_TRUE(client.Send(CMD_GET_SYSTEM_STATE));
  // The command is taken but the read gets nothing.
  EXPECT_TRUE(client.ReadRaw(1024, &ok).empty());
  EXPECT_FALSE(ok);
  box->SetSilent(false);
  // The state asked for while silent is held back, not dropped, and arrives once the box speaks
  // again.
  EXPECT_EQ(OfType(client.Drain(), MSG_SYSTEM_STATE).size(), 1u);
}

TEST_F(BoxTest, UnplugMidTransferMovesPartAndTheBoxIsGoneUntilPluggedBack) {
  // At least 300 bytes must be asked for, so the transfer below fails because of the unplug and
  // not because the data was unrequested.
  ASSERT_GE(StartImageRun(), 300u);  // data the box asked for
  box->UnplugAfter(kOutEndpointAddress, 100);
  std::vector<uint8_t> data(300, 1);
  int32_t length = 300;
  EXPECT_FALSE(client.EndpointAt(kOutEndpointAddress)->Transfer(data.data(), length));
  // The transfer reports failure yet updates length to the 100 bytes that moved before the unplug.
  EXPECT_EQ(length, 100);
  EXPECT_FALSE(client.Send(CMD_READ_REQUEST));
  // An unplugged box vanishes from the device count until Plug.
  EXPECT_EQ(usb.CountDevices(), 0);
  box->Plug();
  EXPECT_EQ(usb.CountDevices(), 1);
}

TEST_F(BoxTest, BandwidthLimitCutsATransferLongerThanItsTimeout) {
  // At least 2000 bytes must be asked for, so only the bandwidth limit can cut the transfer.
  ASSERT_GE(StartImageRun(), 2000u);  // data the box asked for
  box->SetBandwidthLimit(1000);       // bytes per second
  UsbEndpoint* out = client.EndpointAt(kOutEndpointAddress);
  out->SetTimeout(500);
  std::vector<uint8_t> data(2000, 0xAA);
  int32_t length = 2000;
  EXPECT_FALSE(out->Transfer(data.data(), length));
  // 1000 bytes a second for a 500 ms timeout move 500 bytes before the transfer fails.
  EXPECT_EQ(length, 500);
}

struct BadCommand {
  const char* name;
  std::vector<uint8_t> bytes;
};

class BadCommandTest : public BoxTest, public ::testing::WithParamInterface<BadCommand> {};

TEST_P(BadCommandTest, IsCountedAndTheBoxGoesOn) {
  client.SendRawCommand(GetParam().bytes);
  // Each malformed frame counts once and leaves a debug log entry.
  EXPECT_EQ(box->Counters().malformedCommands, 1u);
  EXPECT_FALSE(box->DebugLog().empty());
  client.Send(CMD_GET_IDENTITY);
  // The box still answers a well-formed identity query afterwards.
  EXPECT_EQ(client.ReadRaw(32).size(), kIdentityReplySize);
}

// Proper frames are 10 bytes: a lead byte, a code and two 4-byte values. The cases are too short,
// too long, empty, a wrong lead byte, an unknown code, and a settings announcement of 40 bytes
// where the record has 44.
INSTANTIATE_TEST_SUITE_P(Frames, BadCommandTest,
                         ::testing::Values(BadCommand{"Short", {0x01, 0x21, 0, 0}},
                                           BadCommand{"Long", std::vector<uint8_t>(11, 0x01)}, BadCommand{"Empty", {}},
                                           BadCommand{"BadLeadByte", {0x02, 0x21, 0, 0, 0, 0, 0, 0, 0, 0}},
                                           BadCommand{"UnknownCode", {0x01, 0x77, 0, 0, 0, 0, 0, 0, 0, 0}},
                                           BadCommand{"SettingsOfWrongSize", {0x01, 0x01, 0, 0, 0, 40, 0, 0, 0, 1}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(BoxTest, DataNobodyAskedForIsRefusedAndCounted) {
  // With no data request outstanding, the whole transfer is refused.
  EXPECT_FALSE(client.SendData(std::vector<uint8_t>(64, 0x11)));
  EXPECT_EQ(box->Counters().unexpectedDataBytes, 64u);
  EXPECT_EQ(box->Counters().refusedDataTransfers, 1u);
  // The status line carries both counters.
  EXPECT_NE(box->StatusLine().find(" unexpected=64 refused=1 "), std::string::npos) << box->StatusLine();
  // The refused data does not disturb the idle box.
  EXPECT_EQ(box->SystemStateCode(), kSystemStateIdle);
}

// The box reads its data endpoint only for what it asked for: beyond its
// requests, after Stop, and after Reset the rest of a transfer is not taken
// (the transfer fails, having moved what the box took) and is counted as a
// fault of the host.
TEST_F(BoxTest, AnImageRunReadsNoDataItDidNotAskFor) {
  const struct {
    const char* name;
    int startStops;     // after the data requests: 1 stops the run, 2 stops and resets it
    std::size_t extra;  // bytes sent beyond what was asked for
  } cases[] = {{"beyond the requests", 0, 512}, {"after Stop", 1, 0}, {"after Reset", 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t asked = StartImageRun();
    ASSERT_GT(asked, 0u);
    for (int i = 0; i < c.startStops; ++i) client.Send(CMD_START_STOP);
    const BoxCounters before = box->Counters();
    const std::size_t length = asked + c.extra;
    EXPECT_FALSE(client.SendData(std::vector<uint8_t>(length, 0x5A)));
    // Only a running box takes the data it asked for. With asked bytes plus 512 extra, 512 are
    // counted as unexpected; after Stop or Reset, every byte is.
    const std::size_t taken = c.startStops == 0 ? asked : 0;
    EXPECT_EQ(box->Image().copy.receivedBytes, taken);
    EXPECT_EQ(box->Counters().unexpectedDataBytes - before.unexpectedDataBytes, length - taken);
    EXPECT_EQ(box->Counters().refusedDataTransfers - before.refusedDataTransfers, 1u);
    // Back to idle for the next case.
    for (int i = 0; i < 2 && box->SystemStateCode() != kSystemStateIdle; ++i) client.Send(CMD_START_STOP);
    ASSERT_EQ(box->SystemStateCode(), kSystemStateIdle);
    // Clears the frames this case queued before the next case starts.
    client.Drain();
  }
}

TEST_F(BoxTest, InjectedFramesReachTheHostInOrder) {
  box->SendPipeError();
  box->SendWrongLengthFrame(MSG_CARD_STATE, 40);
  box->SendDeviceError("Fan failure");
  const std::vector<Frame> frames = client.Drain();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, MSG_PIPE_ERROR);
  EXPECT_EQ(frames[1].type, MSG_CARD_STATE);
  // FrameClient cuts the frame by the length in its header, so the wrong-length frame arrives with
  // its 40 bytes intact.
  EXPECT_EQ(frames[1].payload.size(), 40u);
  EXPECT_EQ(std::string(frames[2].payload.begin(), frames[2].payload.end()), "Fan failure");
}

TEST_F(BoxTest, FramesQueuedOnOneThreadArriveWholeAndInOrderOnAnother) {
  constexpr int kLines = 2000;
  // Lines are queued and the box stepped on this thread while the main thread drains, so queuing
  // and reading overlap.
  std::thread producer([this] {
    for (int i = 0; i < kLines; ++i) {
      box->SendDeviceLog("line " + std::to_string(i));
      box->Advance(milliseconds(1));
    }
  });
  std::vector<Frame> received;
  while (received.size() < static_cast<std::size_t>(kLines)) {
    for (Frame& f : client.Drain())
      if (f.type == MSG_DEVICE_LOG) received.push_back(std::move(f));
    // Yields to the producer between drains while lines are still missing.
    if (received.size() < static_cast<std::size_t>(kLines)) std::this_thread::yield();
  }
  producer.join();
  // Every line must arrive whole and in the order it was queued.
  for (int i = 0; i < kLines; ++i)
    ASSERT_EQ(std::string(received[i].payload.begin(), received[i].payload.end()), "line " + std::to_string(i));
}

TEST(BoxClockTest, RunsByItselfUnlessSteppedByHand) {
  BoxConfig config;
  // At a scale of 1000, 3 ms of real time is at least 3000 ms of box time.
  config.timeScale = 1000.0;
  VirtualDuplicator running(config);
  config.manualClock = true;
  VirtualDuplicator manual(config);
  std::this_thread::sleep_for(milliseconds(3));
  EXPECT_GE(running.BoxTime(), milliseconds(3000));
  // The manual box stays at zero until stepped.
  EXPECT_EQ(manual.BoxTime(), milliseconds(0));
  manual.Advance(milliseconds(1500));
  EXPECT_EQ(manual.BoxTime(), milliseconds(1500));
}

TEST(InProcessUsbTest, ForeignDeviceIsCountedWhereAsked) {
  auto a = std::make_shared<VirtualDuplicator>(ManualConfig());
  auto b = std::make_shared<VirtualDuplicator>(ManualConfig());
  InProcessOptions options;
  options.foreignDevice = true;
  // Position 1 puts the foreign device between the two boxes.
  options.foreignPosition = 1;
  InProcessUsb usb({a, b}, options);
  ASSERT_EQ(usb.CountDevices(), 3);
  // Same vendor id for all three devices; the middle one has another product id.
  const uint16_t expected[] = {0x0002, 0x0003, 0x0002};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(usb.Open(i));
    EXPECT_EQ(usb.VendorId(), 0x2852);
    EXPECT_EQ(usb.ProductId(), expected[i]);
  }
  // The last open was index 2, the second box.
  EXPECT_EQ(usb.OpenBox(), b);
  EXPECT_FALSE(usb.Open(3));
  // A failed Open leaves no device open, even after a successful one.
  EXPECT_FALSE(usb.IsOpen());
}

struct TextCase {
  const char* line;
  bool understood;
};

class TextCommandTest : public BoxTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextCommandTest, IsUnderstoodOrRefusedWithAReply) {
  std::string reply;
  EXPECT_EQ(box->Command(GetParam().line, reply), GetParam().understood) << reply;
  // Every line, understood or refused, gets a reply.
  EXPECT_FALSE(reply.empty());
}

INSTANTIATE_TEST_SUITE_P(Lines, TextCommandTest,
                         ::testing::Values(TextCase{"help", true}, TextCase{"status", true},
                                           TextCase{"fault 0x86 halt 2", true}, TextCase{"fault 0x85 halt", false},
                                           TextCase{"fail-card 1 5", true}, TextCase{"fail-card 21 0", false},
                                           TextCase{"silent maybe", false}, TextCase{"garbage 64 7", true},
                                           TextCase{"garbage 0", false}, TextCase{"device-error Fan failure", true},
                                           TextCase{"wrong-length 0x0122 40", true}, TextCase{"bandwidth -1", false},
                                           TextCase{"", false}, TextCase{"settings", true},
                                           TextCase{"settings 1", false}, TextCase{"set-settings", false},
                                           TextCase{"frobnicate", false}));

TEST_F(BoxTest, TextCommandsActOnTheBox) {
  std::string reply;
  ASSERT_TRUE(box->Command("device-error Fan failure on module 2", reply));
  ASSERT_TRUE(box->Command("fault 0x02 error 1", reply));
  const std::vector<Frame> frames = client.Drain();
  // The fault command queues no frame, so only the device error arrives.
  ASSERT_EQ(frames.size(), 1u);
  // The text after device-error is taken whole, spaces included.
  EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()), "Fan failure on module 2");
  EXPECT_FALSE(client.SendData({1, 2, 3}));
}

}  // namespace
}  // namespace nerivo::sim
