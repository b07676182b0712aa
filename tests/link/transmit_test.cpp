// Commands and the streaming of image and firmware files.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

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

TEST_F(LinkTest, CommandFramesGoOutWithoutTimeLimit) {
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
    EXPECT_EQ(link->SendCommand(c.code, c.first, c.second), 1);
    const auto sent = NewTransfersOn(kCommandEndpointAddress);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, c.bytes);
    EXPECT_EQ(sent[0].timeout, kNoTimeout);
  }
}

TEST_F(LinkTest, SendCommandResults) {
  Make();
  EXPECT_EQ(link->SendCommand(CMD_START_STOP, 0, 0), -1);
  EXPECT_TRUE(usb->Transfers().empty());

  MakeConnected();
  usb->QueueWrite(kCommandEndpointAddress, {false, 0});
  EXPECT_EQ(link->SendCommand(CMD_START_STOP, 0, 0), 0);
  EXPECT_EQ(link->RequestSettingsSave(), 1);
  EXPECT_EQ(NewTransfersOn(kCommandEndpointAddress).back().bytes, Bytes(MakeCommandFrame(CMD_SAVE_SETTINGS)));
}

TEST_F(LinkTest, CancelFirmwareUpdateFrame) {
  MakeConnected();
  EXPECT_EQ(link->CancelFirmwareUpdate(), 1);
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
  EXPECT_EQ(link->BeginImageFile(file.file), 512);
  EXPECT_EQ(link->BeginModuleImage(file.file, 3), 1000);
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
    std::vector<int64_t> results;
  };
  const Case cases[] = {
      {"16 sectors of 1 MiB", 1 << 20, {16}, {8192}, {1040384 + 1}},
      {"10000 sectors over two ticks", 6 << 20, {10000, 0}, {4194304, 925696}, {6 * 1048576 - 4194304 + 1,
                                                                               6 * 1048576 - 5120000 + 1}},
      {"quota larger than the image", 5000, {100, 0}, {4608}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeConnected();
    TempFile file(c.fileSize);
    link->BeginImageFile(file.file);
    ForgetHistory();
    std::vector<int64_t> results;
    for (int32_t sectors : c.sectorRequests) {
      link->AddDataQuota(sectors * 512);
      results.push_back(link->PumpImageData(file.file));
    }
    EXPECT_EQ(results, c.results);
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

TEST_F(LinkTest, ExhaustedImageIsFollowedByFillBlocks) {
  MakeConnected();
  TempFile file(1024);
  link->BeginImageFile(file.file);
  link->AddDataQuota(1024);
  EXPECT_EQ(link->PumpImageData(file.file), 1);
  EXPECT_EQ(link->GetDataQuota(), 0);
  link->AddDataQuota(3000);
  ForgetHistory();
  EXPECT_EQ(link->PumpImageData(file.file), 0);
  EXPECT_EQ(Debug(), "Send Image: DONE\r\nImage file exhausted\r\n");
  EXPECT_EQ(link->PumpImageData(file.file), 0);  // stays exhausted
  EXPECT_EQ(link->SendFillBlock(0xAA), 3000);
  EXPECT_EQ(link->GetDataQuota(), 0);
  EXPECT_EQ(link->SendFillBlock(0xAA), 0);
  const auto sent = NewTransfersOn(kOutEndpointAddress);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, std::vector<uint8_t>(3000, 0xAA));
}

TEST_F(LinkTest, ChunkRetriesOnceThenFails) {
  struct Case {
    std::vector<FakeWrite> writes;
    int64_t result;
    const char* lines;
    bool error;
  };
  const Case cases[] = {
      {{}, 512 * 7 + 1, "Chunk 0, 512/512 Bytes\r\n", false},
      {{{false, 100}}, 512 * 7 + 1, "Error on image TX. Retrying...\r\nChunk 0, 100/512 Bytes\r\n", false},
      {{{false, 0}, {false, 0}}, -1, "Error on image TX. Retrying...\r\nERROR on image TX.\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    MakeConnected();
    TempFile file(4096);
    link->BeginImageFile(file.file);
    ForgetHistory();
    for (const FakeWrite& w : c.writes) usb->QueueWrite(kOutEndpointAddress, w);
    link->AddDataQuota(512);
    EXPECT_EQ(link->PumpImageData(file.file), c.result);
    EXPECT_THAT(Debug(), HasSubstr(c.lines));
    EXPECT_EQ(link->errorFlag, c.error);
    const auto sent = NewTransfersOn(kOutEndpointAddress);
    for (const auto& t : sent) EXPECT_EQ(t.bytes, std::vector<uint8_t>(file.bytes.begin(), file.bytes.begin() + 512));
    EXPECT_EQ(link->GetDataQuota(), c.error ? 512 : 0);
  }
}

TEST_F(LinkTest, EarlierErrorEndsTheTransfer) {
  MakeConnected();
  TempFile file(4096);
  link->BeginImageFile(file.file);
  link->errorFlag = true;
  link->AddDataQuota(512);
  EXPECT_EQ(link->PumpImageData(file.file), -1);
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
    EXPECT_THAT(Debug(), Not(HasSubstr(" \r\n")));
  }
}

TEST_F(LinkTest, FileThatShrinksIsAnError) {
  MakeConnected();
  TempFile file(8192);
  link->BeginImageFile(file.file);
  link->AddDataQuota(1024);
  EXPECT_EQ(link->PumpImageData(file.file), 8192 - 1024 + 1);
  ASSERT_EQ(ftruncate(fileno(file.file), 1536), 0);
  link->AddDataQuota(4096);
  // What is left in the file still goes out; then the end is an error.
  EXPECT_EQ(link->PumpImageData(file.file), 8192 - 1536 + 1);
  EXPECT_FALSE(link->errorFlag);
  ForgetHistory();
  EXPECT_EQ(link->PumpImageData(file.file), -1);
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
      {0, 0, 2 << 20},           // whole blocks from the start
      {1, 3, 2 << 20},           // 6 sectors in
      {2, 1, 1 << 20},           // 1953 sectors in: the last blocks are cut short or empty
      {0, 4000, 1 << 20},        // beyond the end: every sum is 0
      {0, -1, 1 << 20},          // a negative offset cannot be placed: every sum is 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.unit) << " " << c.offset);
    MakeConnected();
    link->sys.settings.customSize = 1;
    link->sys.settings.customUnit = c.unit;
    link->sys.settings.customOffsetValue = c.offset;
    link->SendSettings();
    TempFile file(c.fileSize);
    ForgetHistory();
    EXPECT_EQ(link->BeginImageFile(file.file), static_cast<int64_t>(c.fileSize));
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
    const auto sent = NewTransfersOn(kOutEndpointAddress);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::equal(sent[0].bytes.begin(), sent[0].bytes.end(), file.bytes.begin()));
  }
}

TEST_F(LinkTest, FillBlockFailuresAndShortTransfers) {
  MakeConnected();
  link->AddDataQuota(5 << 20);
  usb->QueueWrite(kOutEndpointAddress, {false, 0});
  EXPECT_EQ(link->SendFillBlock(0xAA), -1);
  EXPECT_EQ(Debug(), "Send Error block 170\r\n");
  EXPECT_EQ(link->GetDataQuota(), 5 << 20);

  ForgetHistory();
  usb->QueueWrite(kOutEndpointAddress, {true, 1000});
  EXPECT_EQ(link->SendFillBlock(0x55), 1000);
  EXPECT_EQ(Debug(), "Tx Length != Attemted Length 1000 vs 4194304\r\n");
  EXPECT_EQ(link->GetDataQuota(), (5 << 20) - 1000);
  EXPECT_EQ(link->SendFillBlock(0x55), 4194304);
  EXPECT_EQ(link->SendFillBlock(0x55), (5 << 20) - 1000 - 4194304);
  EXPECT_EQ(link->GetDataQuota(), 0);
}

TEST_F(LinkTest, QuotaWrapsAsA32BitValue) {
  Make();
  EXPECT_EQ(link->AddDataQuota(INT_MAX), INT_MAX);
  EXPECT_EQ(link->AddDataQuota(1), INT_MIN);
  link->ClearDataQuota();
  EXPECT_EQ(link->AddDataQuota(-5), -5);
  EXPECT_EQ(link->SendFillBlock(0), 0);  // nothing is owed
}

TEST_F(LinkTest, ImageOffsetProductWraps) {
  MakeConnected();
  link->sys.settings.customSize = 1;
  link->sys.settings.customUnit = 3;
  link->sys.settings.customOffsetValue = 2000;  // 2000 * 1953125 wraps in 32 bits
  link->SendSettings();
  EXPECT_EQ(link->ImageOffset(), static_cast<int32_t>(static_cast<uint32_t>(2000u * 1953125u)));
  link->sys.settings.customSize = 0;
  link->SendSettings();
  EXPECT_EQ(link->ImageOffset(), 0);
}

}  // namespace
}  // namespace nerivo::test
