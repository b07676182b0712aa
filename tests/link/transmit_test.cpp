// Commands and the streaming of image and firmware files.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/link/LinkFixture.h"

namespace nerivo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A temporary file with known bytes: byte i is (i * 131 + i / 512) & 0xFF.
struct TempFile {
  explicit TempFile(std::size_t size) : file(std::tmpfile()) {
    bytes.resize(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + i / 512);
    if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);  // reads see a shrinking file at once
    if (file != nullptr && size > 0) std::fwrite(bytes.data(), 1, size, file);
    if (file != nullptr) std::fflush(file);
  }
  ~TempFile() {
    if (file != nullptr) std::fclose(file);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  std::FILE* file;
  std::vector<uint8_t> bytes;
};

TEST_F(LinkTest, CommandFramesWaitForABusyBox) {
  struct Case {
    uint8_t code;
    int32_t first, second;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {CMD_READ_SETTINGS, 0, 0, {0x01, 0x24, 0, 0, 0, 0, 0, 0, 0, 0}},
      {CMD_IMAGE_SIZE, 1953125, 0, {0x01, 0x31, 0x00, 0x1D, 0xCD, 0x65, 0, 0, 0, 0}},
      {CMD_START_STOP, -2, 0x01020304, {0x01, 0x21, 0xFF, 0xFF, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04}},
  };
  for (const Case& c : cases) {
    MakeConnected();
    EXPECT_EQ(link->SendCommand(c.code, c.first, c.second), SendResult::kDone);
    const auto sent = NewTransfersOn(kCommandEndpointAddress);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, c.bytes);
    EXPECT_EQ(sent[0].timeout, 30000u);  // on the command thread: a busy box is given its time
  }
}

TEST_F(LinkTest, SendCommandResults) {
  Make();
  EXPECT_EQ(link->SendCommand(CMD_START_STOP, 0, 0), SendResult::kNotConnected);
  EXPECT_EQ(link->RequestSettingsSave(), SendResult::kNotConnected);
  EXPECT_TRUE(usb->Transfers().empty());

  MakeConnected();
  usb->QueueWrite(kCommandEndpointAddress, {false, 0});
  EXPECT_EQ(link->SendCommand(CMD_START_STOP, 0, 0), SendResult::kFailed);
  usb->QueueWrite(kCommandEndpointAddress, {false, 0});
  EXPECT_EQ(link->RequestSettingsSave(), SendResult::kFailed);
  EXPECT_EQ(link->RequestSettingsSave(), SendResult::kDone);
  EXPECT_EQ(NewTransfersOn(kCommandEndpointAddress).back().bytes, Bytes(MakeCommandFrame(CMD_SAVE_SETTINGS)));
}

TEST_F(LinkTest, CancelFirmwareUpdateFrame) {
  MakeConnected();
  link->CancelFirmwareUpdate();
  const auto sent = NewTransfersOn(kCommandEndpointAddress);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{0x01, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sent[0].timeout, kDefaultEndpointTimeout);
  // The data endpoint's time-out is set for what follows.
  link->AddDataQuota(1);
  link->SendFillBlock(0);
  EXPECT_EQ(NewTransfersOn(kOutEndpointAddress)[0].timeout, 5000u);
}

TEST_F(LinkTest, ImageSizeRulesAndTheProgramModuleFrame) {
  MakeConnected();
  TempFile file(1000);
  EXPECT_EQ(link->BeginImageFile(file.file), ImageResult::Bytes(512));
  EXPECT_EQ(link->BeginModuleImage(file.file, 3), ImageResult::Bytes(1000));
  EXPECT_THAT(Debug(), HasSubstr("--- Programming Module 3 ---\r\n"));
  const auto sent = NewTransfersOn(kCommandEndpointAddress);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{0x01, 0x06, 0, 0, 0x03, 0xE8, 0, 0, 0, 0x03}));
  EXPECT_EQ(std::ftell(file.file), 0);
}

TEST_F(LinkTest, ChunksFollowTheQuota) {
  struct Case {
    const char* name;
    std::size_t fileSize;
    std::vector<int32_t> sectorRequests;  // one request before each pump
    std::vector<std::size_t> chunks;      // bytes sent by each pump
    std::vector<ImageResult> results;
  };
  const Case cases[] = {
      {"16 sectors of 1 MiB", 1 << 20, {16}, {8192}, {ImageResult::Bytes(1040384)}},
      // The second chunk is read while the first is on its way.
      {"10000 sectors in two chunks",
       6 << 20,
       {10000, 0},
       {4194304, 925696},
       {ImageResult::Bytes(6 * 1048576 - 5120000), ImageResult::Bytes(6 * 1048576 - 5120000)}},
      {"quota larger than the image", 5000, {100, 0}, {4608}, {ImageResult::Bytes(0), ImageResult::Ended()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeConnected();
    TempFile file(c.fileSize);
    link->BeginImageFile(file.file);
    ForgetHistory();
    std::vector<ImageResult> results;
    for (int32_t sectors : c.sectorRequests) {
      link->AddDataQuota(sectors * 512);
      results.push_back(link->PumpImageData(file.file));
    }
    EXPECT_EQ(results, c.results);
    link->FlushImageData();
    const auto sent = NewTransfersOn(kOutEndpointAddress);
    ASSERT_EQ(sent.size(), c.chunks.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(sent[i].bytes.size(), c.chunks[i]);
      EXPECT_EQ(sent[i].timeout, 5000u);
      EXPECT_TRUE(std::equal(sent[i].bytes.begin(), sent[i].bytes.end(), file.bytes.begin() + at)) << i;
      at += c.chunks[i];
    }
    EXPECT_FALSE(link->errorFlag);
  }
}

// A data request read before the connection ended, however it ended, is
// never served: nothing goes out on the next pump, even after reconnecting.
TEST_F(LinkTest, NothingOfAnEndedConnectionOutlivesIt) {
  for (const bool byOperator : {true, false}) {
    SCOPED_TRACE(byOperator ? "Disconnect" : "DropConnection");
    MakeConnected();
    TempFile file(100000);
    link->BeginModuleImage(file.file, 0);
    link->AddDataQuota(16384);
    link->PumpImageData(file.file);  // one chunk on its way
    link->AddDataQuota(16384);
    link->messages.push_back(MakeLinkMessage(MSG_DATA_REQUEST, {0, 0, 0x40, 0}));
    if (byOperator) {
      link->Disconnect();
    } else {
      link->DropConnection();
    }
    EXPECT_TRUE(link->messages.empty());
    EXPECT_EQ(link->GetDataQuota(), 0);
    ForgetHistory();
    EXPECT_EQ(link->PumpImageData(file.file), ImageResult::Ended());
    EXPECT_EQ(link->Connect(0), ConnectResult::kConnected);
    link->AddDataQuota(16384);  // the new connection's own request: the old image is not resumed
    EXPECT_EQ(link->PumpImageData(file.file), ImageResult::Ended());
    link->FlushImageData();
    EXPECT_TRUE(NewTransfersOn(kOutEndpointAddress).empty());
    EXPECT_FALSE(link->errorFlag);
  }
}

TEST_F(LinkTest, ExhaustedImageIsFollowedByFillBlocks) {
  MakeConnected();
  TempFile file(1024);
  link->BeginImageFile(file.file);
  link->AddDataQuota(1024);
  EXPECT_EQ(link->PumpImageData(file.file), ImageResult::Bytes(0));
  EXPECT_EQ(link->GetDataQuota(), 0);
  link->FlushImageData();
  link->AddDataQuota(3000);
  ForgetHistory();
  EXPECT_EQ(link->PumpImageData(file.file), ImageResult::Ended());
  EXPECT_EQ(Debug(), "Send Image: DONE\r\nImage file exhausted\r\n");
  EXPECT_EQ(link->PumpImageData(file.file), ImageResult::Ended());  // stays exhausted
  EXPECT_EQ(link->SendFillBlock(0xAA), ImageResult::Bytes(3000));
  EXPECT_EQ(link->GetDataQuota(), 0);
  EXPECT_EQ(link->SendFillBlock(0xAA), ImageResult::Bytes(0));
  const auto sent = NewTransfersOn(kOutEndpointAddress);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, std::vector<uint8_t>(3000, 0xAA));
}

TEST_F(LinkTest, ChunkRetriesOnceThenFails) {
  struct Case {
    std::vector<FakeWrite> writes;
    ImageResult result;
    const char* lines;
    bool error;
  };
  // The result is that of the pump after the transfer: a failed chunk ends
  // the stream there.
  const Case cases[] = {
      {{}, ImageResult::Bytes(512 * 7), "Chunk 0, 512/512 Bytes\r\n", false},
      {{{false, 100}},
       ImageResult::Bytes(512 * 7),
       "Error on image TX. Retrying...\r\nChunk 0, 100/512 Bytes\r\n",
       false},
      {{{false, 0}, {false, 0}},
       ImageResult::Failed(),
       "Error on image TX. Retrying...\r\nERROR on image TX.\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    MakeConnected();
    TempFile file(4096);
    link->BeginImageFile(file.file);
    ForgetHistory();
    for (const FakeWrite& w : c.writes) usb->QueueWrite(kOutEndpointAddress, w);
    link->AddDataQuota(512);
    EXPECT_EQ(link->PumpImageData(file.file), ImageResult::Bytes(512 * 7)) << "the chunk is on its way";
    link->FlushImageData();
    EXPECT_THAT(Debug(), HasSubstr(c.lines));
    EXPECT_EQ(link->errorFlag, c.error);
    EXPECT_EQ(link->GetDataQuota(), c.error ? 512 : 0) << "a chunk that did not arrive is owed again";
    EXPECT_EQ(link->PumpImageData(file.file), c.result);
    link->FlushImageData();
    const auto sent = NewTransfersOn(kOutEndpointAddress);
    for (const auto& t : sent) EXPECT_EQ(t.bytes, std::vector<uint8_t>(file.bytes.begin(), file.bytes.begin() + 512));
  }
}

TEST_F(LinkTest, EarlierErrorEndsTheTransfer) {
  MakeConnected();
  TempFile file(4096);
  link->BeginImageFile(file.file);
  link->errorFlag = true;
  link->AddDataQuota(512);
  EXPECT_EQ(link->PumpImageData(file.file), ImageResult::Failed());
}

TEST_F(LinkTest, FirstChunkIsShownInTheDebugLog) {
  struct Case {
    std::size_t size;
    std::size_t lines;
  };
  for (const Case& c : {Case{1 << 20, 40}, Case{512, 32}}) {
    MakeConnected();
    TempFile file(c.size);
    link->BeginImageFile(file.file);
    link->AddDataQuota(1 << 20);
    ForgetHistory();
    link->PumpImageData(file.file);
    link->FlushImageData();
    std::string expected;
    char hex[4];
    for (std::size_t i = 0; i < c.lines * 16; ++i) {
      std::snprintf(hex, sizeof hex, "%02x ", file.bytes[i]);
      expected += hex;
      if (i % 16 == 15) expected += "\r\n";
    }
    EXPECT_EQ(Debug(), "Chunk 0, " + std::to_string(c.lines * 16 > 512 ? 1 << 20 : 512) + "/" +
                           std::to_string(c.lines * 16 > 512 ? 1 << 20 : 512) + " Bytes\r\n" + expected);
    // Only the first chunk is shown.
    ForgetHistory();
    link->AddDataQuota(512);
    link->PumpImageData(file.file);
    link->FlushImageData();
    EXPECT_THAT(Debug(), Not(HasSubstr(" \r\n")));
  }
}

TEST_F(LinkTest, FileThatShrinksIsAnError) {
  MakeConnected();
  TempFile file(8192);
  link->BeginImageFile(file.file);
  link->AddDataQuota(1024);
  EXPECT_EQ(link->PumpImageData(file.file), ImageResult::Bytes(8192 - 1024));
  ASSERT_EQ(ftruncate(fileno(file.file), 1536), 0);
  link->AddDataQuota(4096);
  // What is left in the file still goes out; then the end is an error.
  EXPECT_EQ(link->PumpImageData(file.file), ImageResult::Bytes(8192 - 1536));
  EXPECT_FALSE(link->errorFlag);
  link->FlushImageData();
  ForgetHistory();
  EXPECT_EQ(link->PumpImageData(file.file), ImageResult::Failed());
  EXPECT_TRUE(link->errorFlag);
  EXPECT_THAT(Debug(), HasSubstr("ERROR: image file ended with 6656 bytes still to send\r\n"));
  EXPECT_THAT(NewTransfersOn(kOutEndpointAddress), IsEmpty());
}

TEST_F(LinkTest, ChecksumsStartAtTheOffset) {
  struct Case {
    uint8_t unit;
    int32_t offset;
    std::size_t fileSize;
  };
  const Case cases[] = {
      {0, 0, 2 << 20},     // whole blocks from the start
      {1, 3, 2 << 20},     // 6 sectors in
      {2, 1, 1 << 20},     // 1953 sectors in: the last blocks are cut short or empty
      {0, 4000, 1 << 20},  // beyond the end: every sum is 0
      {0, -1, 1 << 20},    // a negative offset cannot be placed: every sum is 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.unit) << " " << c.offset);
    MakeConnected();
    link->EditSettings([&c](DuplicationSettings& s) {
      s.customSize = 1;
      s.customUnit = c.unit;
      s.customOffsetValue = c.offset;
    });
    link->SendSettings();
    TempFile file(c.fileSize);
    ForgetHistory();
    EXPECT_EQ(link->BeginImageFile(file.file), ImageResult::Bytes(static_cast<int64_t>(c.fileSize)));
    const int64_t start = c.offset < 0 ? -1 : int64_t{c.offset} * CustomUnitSectors(c.unit) * 512;
    std::string expected;
    for (int block = 0; block < 8; ++block) {
      uint32_t sum = 0;
      for (int64_t i = start + block * 131072; start >= 0 && i < start + (block + 1) * 131072; ++i)
        if (i < static_cast<int64_t>(file.bytes.size())) sum += file.bytes[static_cast<std::size_t>(i)];
      char line[40];
      std::snprintf(line, sizeof line, "Checksum %d : %08x\r\n", block, sum);
      expected += line;
    }
    char tail[96];
    std::snprintf(tail, sizeof tail, "Sending Image of %zu bytes\r\nRemaining bytes: %zu\r\n", c.fileSize, c.fileSize);
    EXPECT_EQ(Debug(), expected + tail);
    // The stream itself starts at the beginning of the file.
    link->AddDataQuota(512);
    link->PumpImageData(file.file);
    link->FlushImageData();
    const auto sent = NewTransfersOn(kOutEndpointAddress);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::equal(sent[0].bytes.begin(), sent[0].bytes.end(), file.bytes.begin()));
  }
}

TEST_F(LinkTest, FillBlockFailuresAndShortTransfers) {
  MakeConnected();
  link->AddDataQuota(5 << 20);
  usb->QueueWrite(kOutEndpointAddress, {false, 0});
  EXPECT_EQ(link->SendFillBlock(0xAA), ImageResult::Failed());
  EXPECT_EQ(Debug(), "Send Error block 170\r\n");
  EXPECT_EQ(link->GetDataQuota(), 5 << 20);

  ForgetHistory();
  usb->QueueWrite(kOutEndpointAddress, {true, 1000});
  EXPECT_EQ(link->SendFillBlock(0x55), ImageResult::Bytes(1000));
  EXPECT_EQ(Debug(), "Tx Length != Attemted Length 1000 vs 4194304\r\n");
  EXPECT_EQ(link->GetDataQuota(), (5 << 20) - 1000);
  EXPECT_EQ(link->SendFillBlock(0x55), ImageResult::Bytes(4194304));
  EXPECT_EQ(link->SendFillBlock(0x55), ImageResult::Bytes((5 << 20) - 1000 - 4194304));
  EXPECT_EQ(link->GetDataQuota(), 0);
}

TEST_F(LinkTest, QuotaWrapsAsA32BitValue) {
  Make();
  EXPECT_EQ(link->AddDataQuota(INT_MAX), INT_MAX);
  EXPECT_EQ(link->AddDataQuota(1), INT_MIN);
  link->ClearDataQuota();
  EXPECT_EQ(link->AddDataQuota(-5), -5);
  EXPECT_EQ(link->SendFillBlock(0), ImageResult::Bytes(0));  // nothing is owed
}

TEST_F(LinkTest, ImageOffsetProductWraps) {
  MakeConnected();
  link->EditSettings([](DuplicationSettings& s) {
    s.customSize = 1;
    s.customUnit = 3;
    s.customOffsetValue = 2000;  // 2000 * 1953125 wraps in 32 bits
  });
  link->SendSettings();
  EXPECT_EQ(link->ImageOffset(), static_cast<int32_t>(static_cast<uint32_t>(2000u * 1953125u)));
  link->EditSettings([](DuplicationSettings& s) { s.customSize = 0; });
  link->SendSettings();
  EXPECT_EQ(link->ImageOffset(), 0);
}

// A chunk stays on its way (its transfer held) while the main loop goes on.
class InFlightTest : public LinkTest {
 protected:
  static constexpr int32_t kChunk = 4 << 20;
  static constexpr int32_t kMiB = 1 << 20;

  // A 16 MiB image begun, the box asking for 5 MiB: 4 MiB on their way
  // (held), 1 MiB read and waiting behind them.
  void SetUp() override {
    MakeConnected();
    link->BeginImageFile(file.file);
    usb->HoldWrites(kOutEndpointAddress, true);
    link->AddDataQuota(kChunk + kMiB);
    EXPECT_EQ(link->PumpImageData(file.file), ImageResult::Bytes((16 << 20) - kChunk - kMiB));
    EXPECT_EQ(link->GetDataQuota(), 0);
    ASSERT_TRUE(usb->WaitForHeldWrites(1));
    ForgetHistory();
  }

  // Every byte sent on the data endpoint since SetUp, in order.
  std::vector<uint8_t> SentBytes() const {
    std::vector<uint8_t> bytes;
    for (const auto& t : usb->TransfersOn(kOutEndpointAddress))
      if (t.ok) bytes.insert(bytes.end(), t.bytes.begin(), t.bytes.end());
    return bytes;
  }
  bool SentIsTheImageUpTo(std::size_t n) const {
    const std::vector<uint8_t> sent = SentBytes();
    return sent.size() == n && std::equal(sent.begin(), sent.end(), file.bytes.begin());
  }

  TempFile file{16 << 20};
};

TEST_F(InFlightTest, TheBoxAskingAgainAddsToWhatIsOwed) {
  link->AddDataQuota(2 * kMiB);
  EXPECT_EQ(link->PumpImageData(file.file), ImageResult::Bytes((16 << 20) - kChunk - kMiB)) << "both buffers are taken";
  EXPECT_EQ(link->GetDataQuota(), 2 * kMiB);
  usb->HoldWrites(kOutEndpointAddress, false);
  link->FlushImageData();
  EXPECT_EQ(link->GetDataQuota(), 2 * kMiB);
  EXPECT_TRUE(SentIsTheImageUpTo(kChunk + kMiB));
  EXPECT_EQ(link->PumpImageData(file.file), ImageResult::Bytes((16 << 20) - kChunk - 3 * kMiB));
  link->FlushImageData();
  EXPECT_EQ(link->GetDataQuota(), 0);
  EXPECT_TRUE(SentIsTheImageUpTo(kChunk + 3 * kMiB));
  EXPECT_THAT(Debug(), HasSubstr("Chunk 0, 4194304/4194304 Bytes\r\n"));
  EXPECT_THAT(Debug(), HasSubstr("Chunk 1, 1048576/1048576 Bytes\r\n"));
  EXPECT_THAT(Debug(), HasSubstr("Chunk 2, 2097152/2097152 Bytes\r\n"));
}

// Start/Stop/Reset clears the quota: what waits behind the chunk on its way
// is not sent, the chunk on its way owes nothing to the new quota, and when
// the box asks again the image goes on where the box left it.
TEST_F(InFlightTest, ClearingTheQuotaStopsWhatWaits) {
  link->ClearDataQuota();
  usb->HoldWrites(kOutEndpointAddress, false);
  link->FlushImageData();
  EXPECT_EQ(link->GetDataQuota(), 0);
  EXPECT_TRUE(SentIsTheImageUpTo(kChunk));
  EXPECT_FALSE(link->errorFlag);

  link->AddDataQuota(512);
  EXPECT_EQ(link->PumpImageData(file.file), ImageResult::Bytes((16 << 20) - kChunk - 512));
  link->FlushImageData();
  EXPECT_EQ(link->GetDataQuota(), 0);
  EXPECT_TRUE(SentIsTheImageUpTo(kChunk + 512));

  // A new stream starts from the beginning of the file.
  link->BeginImageFile(file.file);
  link->AddDataQuota(1024);
  link->PumpImageData(file.file);
  link->FlushImageData();
  const auto last = usb->TransfersOn(kOutEndpointAddress).back();
  EXPECT_TRUE(std::equal(last.bytes.begin(), last.bytes.end(), file.bytes.begin()));
  EXPECT_EQ(last.bytes.size(), 1024u);
}

// The box vanishes with a chunk on its way: the connection is dropped as the
// reader does, the chunk fails, the quota stays cleared, nothing hangs.
TEST_F(InFlightTest, ABoxThatVanishesMidTransfer) {
  usb->Vanish();
  link->DropConnection();
  EXPECT_FALSE(link->IsConnected());
  EXPECT_EQ(link->GetDataQuota(), 0);
  link->FlushImageData();
  EXPECT_EQ(link->GetDataQuota(), 0);
  EXPECT_TRUE(link->errorFlag);
  EXPECT_THAT(Debug(), HasSubstr("Error on image TX. Retrying...\r\nERROR on image TX.\r\n"));
  EXPECT_THAT(SentBytes(), IsEmpty());
}

// A chunk that fails twice holds back the one read behind it; both are owed
// again and, when sent again, arrive in order with nothing left out.
TEST_F(InFlightTest, AFailedChunkIsNotOvertaken) {
  usb->QueueWrite(kOutEndpointAddress, {false, 0});
  usb->QueueWrite(kOutEndpointAddress, {false, 0});
  usb->HoldWrites(kOutEndpointAddress, false);
  link->FlushImageData();
  EXPECT_TRUE(link->errorFlag);
  EXPECT_EQ(link->GetDataQuota(), kChunk + kMiB);
  EXPECT_EQ(usb->TransfersOn(kOutEndpointAddress).size(), 2u) << "the first chunk twice, the second not at all";

  link->errorFlag = false;  // as a new connection would
  EXPECT_EQ(link->PumpImageData(file.file), ImageResult::Bytes((16 << 20) - kChunk - kMiB));
  link->FlushImageData();
  EXPECT_EQ(link->GetDataQuota(), 0);
  EXPECT_TRUE(SentIsTheImageUpTo(kChunk + kMiB));
}

// Fill through the transmit thread (the main loop's way): the caller never
// waits for a transfer; a block that failed or arrived short is said at a
// later step, and what did not arrive is owed again.
TEST_F(LinkTest, FillThroughTheTransmitThreadWaitsForNothing) {
  MakeConnected();
  link->AddDataQuota(5 << 20);
  usb->QueueWrite(kOutEndpointAddress, {false, 0});
  EXPECT_EQ(link->SendFillBlock(0xAA, false), ImageResult::Bytes(4194304));
  link->FlushImageData();
  EXPECT_EQ(Debug(), "Send Error block 170\r\n");
  EXPECT_EQ(link->GetDataQuota(), 5 << 20);
  EXPECT_EQ(NewTransfersOn(kOutEndpointAddress).size(), 1u) << "a fill block is not tried twice";

  ForgetHistory();
  usb->QueueWrite(kOutEndpointAddress, {true, 1000});
  EXPECT_EQ(link->SendFillBlock(0x55, false), ImageResult::Bytes(4194304));
  link->FlushImageData();
  EXPECT_EQ(Debug(), "Tx Length != Attemted Length 1000 vs 4194304\r\n");
  EXPECT_EQ(link->GetDataQuota(), (5 << 20) - 1000);

  ForgetHistory();
  EXPECT_EQ(link->SendFillBlock(0x55, false), ImageResult::Bytes(4194304));
  link->FlushImageData();
  EXPECT_EQ(link->SendFillBlock(0x55, false), ImageResult::Bytes((5 << 20) - 1000 - 4194304));
  link->FlushImageData();
  EXPECT_EQ(link->GetDataQuota(), 0);
  EXPECT_EQ(link->SendFillBlock(0x55, false), ImageResult::Bytes(0));
  const auto sent = NewTransfersOn(kOutEndpointAddress);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, std::vector<uint8_t>(4194304, 0x55));
  EXPECT_EQ(sent[1].bytes, std::vector<uint8_t>((5 << 20) - 1000 - 4194304, 0x55));
  EXPECT_EQ(Debug(), "");
}

}  // namespace
}  // namespace nerivo::test

namespace nerivo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Start/Stop/Reset, or Disconnect, with a 4 MiB chunk on its way (and 1 MiB
// read behind it). A box stops reading its data endpoint once it has taken
// CMD_START_STOP; one stopped by its own key reads nothing already.
struct EndCase {
  const char* name;
  bool disconnect;       // else CMD_START_STOP (Stop, or Reset of a stopped box)
  bool boxStoppedFirst;  // the box reads nothing from the start
};

class ChunkAtTheEndTest : public InFlightTest, public ::testing::WithParamInterface<EndCase> {};

// Nothing is handed over once the end is asked, the chunk on its way ends
// without being called an error (no retry, no red light), the frame that
// ends it all goes out after it, and the call waits for none of it.
TEST_P(ChunkAtTheEndTest, NoChunkAfterTheEndAndNoErrorForTheOneOnItsWay) {
  const EndCase& c = GetParam();
  usb->BoxAt(0).stopsReadingAtStartStop = true;
  if (c.boxStoppedFirst) usb->StopReadingData(true);
  // A call that waits for the chunk is shown up even if it never ends.
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    usb->HoldWrites(kOutEndpointAddress, false);
  });

  const Clock::time_point began = Clock::now();
  if (c.disconnect) {
    link->Disconnect();
  } else {
    EXPECT_EQ(link->SendCommand(CMD_START_STOP, 0, 0), SendResult::kDone);
    link->ClearDataQuota();
  }
  const double waited = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  std::printf("%s: the call returned after %.1f ms\n", c.name, waited);
  EXPECT_LT(waited, 100.0);
  // The box asked for more before it took the frame: nothing is served.
  if (!c.disconnect) {
    link->AddDataQuota(2 * kMiB);
    link->PumpImageData(file.file);
  }
  usb->HoldWrites(kOutEndpointAddress, false);
  const std::vector<uint8_t> last = Bytes(MakeCommandFrame(c.disconnect ? CMD_CLOSE_LINK : CMD_START_STOP));
  ASSERT_TRUE(Until([&] {
    if (!c.disconnect) link->Poll();
    const auto sent = usb->TransfersOn(kCommandEndpointAddress);
    return std::any_of(sent.begin(), sent.end(), [&](const TransferRecord& t) { return t.bytes == last; });
  }));
  if (c.disconnect) {
    ASSERT_TRUE(Until([&] { return usb->OpenBox() < 0; })) << "the device is closed after the closing frame";
  } else {
    link->AddDataQuota(kMiB);  // a request that crossed the frame
    link->PumpImageData(file.file);
    link->FlushImageData();
    link->Poll();
  }
  release.join();

  const std::vector<TransferRecord> all = usb->Transfers();
  std::size_t dataAt = all.size(), endAt = all.size(), data = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].address == kOutEndpointAddress && ++data == 1) dataAt = i;
    if (all[i].bytes == last) endAt = i;
  }
  EXPECT_EQ(data, 1u) << "only the chunk that was on its way, and no retry";
  EXPECT_LT(dataAt, endAt) << "the box meets no data after the frame";
  EXPECT_EQ(usb->RefusedDataTransfers(), c.boxStoppedFirst ? 1 : 0);
  EXPECT_TRUE(SentIsTheImageUpTo(c.boxStoppedFirst ? 0 : kChunk));
  EXPECT_THAT(Debug(), Not(HasSubstr("ERROR on image TX.")));
  EXPECT_THAT(Debug(), Not(HasSubstr("Retrying")));
  EXPECT_FALSE(link->errorFlag);
  EXPECT_EQ(link->GetDataQuota(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, ChunkAtTheEndTest,
                         ::testing::Values(EndCase{"Stop", false, false}, EndCase{"ResetOfAStoppedBox", false, true},
                                           EndCase{"Disconnect", true, false},
                                           EndCase{"DisconnectFromAStoppedBox", true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A new stream after a Stop is served again.
TEST_F(InFlightTest, ANewStreamAfterAStopIsServed) {
  usb->HoldWrites(kOutEndpointAddress, false);
  link->SendCommand(CMD_START_STOP, 0, 0);
  link->FlushImageData();
  link->AddDataQuota(kMiB);
  EXPECT_EQ(link->GetDataQuota(), 0);
  link->BeginImageFile(file.file);
  link->AddDataQuota(kMiB);
  link->PumpImageData(file.file);
  link->FlushImageData();
  const auto last = usb->TransfersOn(kOutEndpointAddress).back();
  EXPECT_EQ(last.bytes.size(), static_cast<std::size_t>(kMiB));
  EXPECT_TRUE(std::equal(last.bytes.begin(), last.bytes.end(), file.bytes.begin()));
}

}  // namespace
}  // namespace nerivo::test
