// Discovery, opening and closing of the link, and its log queues.
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "tests/link/LinkFixture.h"

namespace nerivo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a kIdentityReplySize-byte identity reply: the serial is copied from offset 2 and the
// model from offset 8, cut to 24 bytes, and every other byte stays zero. A model shorter than 24
// bytes is therefore followed by a zero byte, while a 24-byte model fills its field with none.
std::vector<uint8_t> IdentityReply(const std::vector<uint8_t>& serial, const std::string& model) {
  std::vector<uint8_t> reply(kIdentityReplySize, 0);
  reply[0] = 0xEE;  // bytes 0 and 1 are not read
  reply[1] = 0xEE;
  std::copy(serial.begin(), serial.end(), reply.begin() + 2);
  std::memcpy(reply.data() + 8, model.data(), std::min<std::size_t>(model.size(), 24));
  return reply;
}

// Six serial bytes, which the debug log prints as two lower-case hex digits each, "00123456789a",
// as the enumeration test expects.
const std::vector<uint8_t> kSerial{0x00, 0x12, 0x34, 0x56, 0x78, 0x9a};

TEST_F(LinkTest, NoDeviceListsNothingAndConnectFails) {
  // No boxes at all; the list is handed in with two entries so that the check below shows
  // EnumerateDevices empties it rather than appending to it.
  Make({});
  std::vector<DeviceEntry> list(2);
  link->EnumerateDevices(list);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(link->debugLog.empty());
  EXPECT_TRUE(link->deviceLog.empty());
  EXPECT_EQ(link->AttachedCount(), 0);

  // With nothing at index 0 the open fails, errorFlag is set, and the debug log holds exactly one
  // line.
  EXPECT_EQ(link->Connect(0), nerivo::ConnectResult::kOpenFailed);
  EXPECT_FALSE(link->IsConnected());
  EXPECT_TRUE(link->errorFlag);
  EXPECT_EQ(Debug(), "Could not open target device 0\r\n");
}

// Of the four boxes only index 3 has the duplicator's ids and opens. "other" has the wrong product
// id, "foreign" has the wrong vendor id and "broken" fails to open, so the identity reply is
// queued for box 3 alone.
TEST_F(LinkTest, EnumerationListsOnlyDuplicatorsThatAnswer) {
  FakeBox other;
  other.productId = 0x0003;
  FakeBox foreign;
  foreign.vendorId = 0x1234;
  FakeBox broken;
  broken.openFails = true;
  FakeBox box;
  // For example, U+0141 is 0x0141, and its low byte 0x41 is 'A', which gives "DupAX" below.
  box.productName = u"Dup\u0141X";  // narrowed to the low byte of each unit
  Make({other, foreign, broken, box});
  usb->QueueRead({IdentityReply(kSerial, "MODEL-A")}, 3);
  link->errorFlag = true;

  std::vector<DeviceEntry> list;
  link->EnumerateDevices(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].index, 3);
  EXPECT_EQ(std::string(list[0].model), "MODEL-A");
  EXPECT_EQ(0, std::memcmp(list[0].serialNumber, kSerial.data(), 6));
  EXPECT_EQ(list[0].name, "DupAX");
  EXPECT_FALSE(link->errorFlag);  // cleared by the box that would not open
  EXPECT_FALSE(usb->IsOpen());
  // The three lines come in this order: the identity reply, then the vendor and product ids, then
  // the narrowed name.
  EXPECT_THAT(Debug(), HasSubstr("Got model: MODEL-A serial number: 00123456789a attempts: 0 return code: 1 \r\n"
                                 "I Found Device - VendorID: 0x2852  ProductID: 0x0002\r\n"
                                 "I Found Device - Name: DupAX\r\n"));
  // Nothing but the matching box was talked to.
  for (const TransferRecord& t : usb->Transfers()) EXPECT_EQ(t.box, 3);
}

// One identity exchange makes five transfers. Four go out on the command endpoint: the null frame,
// the open frame, the identity query (1500 ms) and the close (1500 ms). The fifth is one read on
// the in endpoint (3000 ms).
TEST_F(LinkTest, EnumerationExchangeOnTheCommandEndpoint) {
  Make();
  usb->QueueRead({IdentityReply(kSerial, "M")});
  std::vector<DeviceEntry> list;
  link->EnumerateDevices(list);

  const auto commands = usb->TransfersOn(kCommandEndpointAddress);
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0].bytes, Bytes(kNullFrame));
  EXPECT_EQ(commands[1].bytes, Bytes(MakeCommandFrame(CMD_OPEN_LINK)));
  EXPECT_EQ(commands[2].bytes, Bytes(MakeCommandFrame(CMD_GET_IDENTITY)));
  EXPECT_EQ(commands[2].timeout, 1500u);
  EXPECT_EQ(commands[3].bytes, Bytes(MakeCommandFrame(CMD_CLOSE_LINK)));
  EXPECT_EQ(commands[3].timeout, 1500u);
  const auto reads = usb->TransfersOn(kInEndpointAddress);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].timeout, 3000u);
  // The identity is read between the identity query and the close.
  const auto all = usb->Transfers();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3].address, kInEndpointAddress);
}

// Only a read that returns the whole reply ends the query. "attempts" counts the reads before it,
// and "return code" is that read's success flag, so a whole reply flagged as failed is still
// listed with code 0. A 31-byte read counts as an attempt like a failed one.
TEST_F(LinkTest, IdentityReadCountsOnlyWholeReplies) {
  struct Case {
    const char* name;
    std::vector<FakeRead> reads;
    bool listed;
    const char* line;
  };
  const std::vector<uint8_t> reply = IdentityReply(kSerial, "M2");
  const FakeRead good{reply};
  const FakeRead shortRead{std::vector<uint8_t>(reply.begin(), reply.begin() + 31)};
  const FakeRead failed{{}, false};
  const FakeRead wholeButFailed{reply, false};
  const Case cases[] = {
      {"first", {good}, true, "attempts: 0 return code: 1 "},
      {"after short and failed", {shortRead, failed, good}, true, "attempts: 2 return code: 1 "},
      {"fifth", {failed, failed, failed, failed, good}, true, "attempts: 4 return code: 1 "},
      {"whole but reported failed", {wholeButFailed}, true, "attempts: 0 return code: 0 "},
      {"never", {failed, shortRead, failed, failed, failed, good}, false, "Device is not responding\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    for (const FakeRead& r : c.reads) usb->QueueRead(r);
    std::vector<DeviceEntry> list;
    link->EnumerateDevices(list);
    EXPECT_EQ(list.size(), c.listed ? 1u : 0u);
    EXPECT_THAT(Debug(), HasSubstr(c.line));
    // At most five reads are made: the "never" case queues six reads and expects five transfers.
    EXPECT_EQ(usb->TransfersOn(kInEndpointAddress).size(), std::min<std::size_t>(c.reads.size(), 5));
    // Whatever the identity reads bring, the exchange always ends with the close frame.
    EXPECT_EQ(usb->TransfersOn(kCommandEndpointAddress).back().bytes, Bytes(MakeCommandFrame(CMD_CLOSE_LINK)));
  }
}

// A model that fills all 24 bytes of its field has no terminating zero inside it; the listed model
// must still come out as exactly those 24 characters.
TEST_F(LinkTest, FullModelFieldIsNotReadPast) {
  Make();
  std::vector<uint8_t> reply = IdentityReply(kSerial, std::string(24, 'W'));
  usb->QueueRead({reply});
  std::vector<DeviceEntry> list;
  link->EnumerateDevices(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::string(list[0].model), std::string(24, 'W'));
}

// The debug log's "Connect attempt" line shows these numbers; each result
// has a text of its own.
TEST(ConnectResultTest, CodesAndTexts) {
  // These are the numeric codes the debug log shows for each result; kConnected is the only
  // positive one.
  const std::pair<ConnectResult, int32_t> cases[] = {
      {ConnectResult::kConnected, 1},           {ConnectResult::kOpenFailed, 0},
      {ConnectResult::kOutEndpointMissing, -2}, {ConnectResult::kCommandEndpointMissing, -3},
      {ConnectResult::kInEndpointMissing, -4},
  };
  std::set<std::string> texts;
  for (const auto& [result, code] : cases) {
    EXPECT_EQ(ResultCode(result), code) << result;
    texts.insert(ResultText(result));
  }
  // The set drops equal strings, so matching its size to the number of cases proves that each
  // result's text is different.
  EXPECT_EQ(texts.size(), std::size(cases));
  EXPECT_EQ(testing::PrintToString(ImageResult::Bytes(512)), "512 bytes");
  // A zero-byte result, the end of an image and a failure are three separate values and must not
  // compare equal.
  EXPECT_NE(ImageResult::Bytes(0), ImageResult::Ended());
  EXPECT_NE(ImageResult::Ended(), ImageResult::Failed());
}

// The endpoint lists are checked in a fixed order: out, then command, then in. An empty list
// therefore reports the out endpoint. An unknown extra endpoint such as 0x81, or a repeated 0x02,
// is only logged and still connects.
TEST_F(LinkTest, MissingOrUnexpectedEndpoints) {
  struct Case {
    std::vector<uint8_t> endpoints;
    ConnectResult result;
    const char* line;
  };
  const Case cases[] = {
      {{0x04, 0x86}, ConnectResult::kOutEndpointMissing, "Out Endpoint Missing\r\n"},
      {{0x02, 0x86}, ConnectResult::kCommandEndpointMissing, "Command Endpoint Missing\r\n"},
      {{0x02, 0x04}, ConnectResult::kInEndpointMissing, "In Endpoint Missing\r\n"},
      {{}, ConnectResult::kOutEndpointMissing, "Out Endpoint Missing\r\n"},
      {{0x02, 0x04, 0x86, 0x81}, ConnectResult::kConnected, "Unexpected Endpoint at Address 0x81\r\n"},
      {{0x81, 0x02, 0x04, 0x86, 0x02}, ConnectResult::kConnected, "Unexpected Endpoint at Address 0x81\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.endpoints));
    FakeBox box;
    box.endpoints = c.endpoints;
    Make({box});
    EXPECT_EQ(link->Connect(0), c.result);
    EXPECT_THAT(Debug(), HasSubstr(c.line));
    char found[32];
    // The debug count is one more than the listed endpoints: for example, two listed endpoints
    // give "Found 3 endpoints".
    std::snprintf(found, sizeof found, "Found %d endpoints\r\n", static_cast<int>(c.endpoints.size() + 1));
    EXPECT_THAT(Debug(), HasSubstr(found));
    EXPECT_EQ(link->IsConnected(), c.result == ConnectResult::kConnected);
    EXPECT_EQ(usb->IsOpen(), c.result == ConnectResult::kConnected);
    EXPECT_EQ(link->errorFlag, c.result != ConnectResult::kConnected);
    EXPECT_EQ(Events(), c.result == ConnectResult::kConnected ? "Connected to SD Duplicator\r\n"
                                                              : "Connection to SD Duplicator failed\r\n");
    // A box without its endpoints is told nothing.
    if (c.result != ConnectResult::kConnected) {
      EXPECT_TRUE(usb->Transfers().empty());
    }
  }
}

// Enumeration stops at the box that lacks endpoints. The first box is listed and errorFlag stays
// set. The third box is never asked, so its queued reply is still pending.
TEST_F(LinkTest, EnumerationStopsAtABoxWithoutItsEndpoints) {
  FakeBox lacking;
  lacking.endpoints = {0x02, 0x04};
  Make({FakeBox{}, lacking, FakeBox{}});
  usb->QueueRead({IdentityReply(kSerial, "FIRST")}, 0);
  usb->QueueRead({IdentityReply(kSerial, "THIRD")}, 2);
  std::vector<DeviceEntry> list;
  link->EnumerateDevices(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::string(list[0].model), "FIRST");
  EXPECT_TRUE(link->errorFlag);
  EXPECT_FALSE(usb->IsOpen());
  EXPECT_EQ(usb->PendingReads(2), 1u);
}

// Collects the model strings in list order, for comparing whole lists at once.
std::vector<std::string> Models(const std::vector<DeviceEntry>& list) {
  std::vector<std::string> models;
  for (const DeviceEntry& entry : list) models.push_back(entry.model);
  return models;
}

// A box with a given location. Locations are what the link uses to tell an already-known box from
// one plugged in again.
FakeBox At(const char* location) {
  FakeBox box;
  box.location = location;
  return box;
}

TEST_F(LinkTest, KnownBoxesAreListedWithoutBeingAskedAgain) {
  Make({At("bus 1 address 4"), At("bus 1 address 5")});
  usb->QueueRead({IdentityReply(kSerial, "A")}, 0);
  usb->QueueRead({IdentityReply(kSerial, "B")}, 1);
  std::vector<DeviceEntry> list;
  link->EnumerateDevices(list);
  ASSERT_EQ(Models(list), (std::vector<std::string>{"A", "B"}));

  // The same boxes at the same places: listed from what was learnt.
  ForgetHistory();
  // The fake's open/close event count is noted so the next look can show that no known box was
  // opened.
  const std::size_t events = usb->Events().size();
  link->EnumerateDevices(list);
  EXPECT_EQ(Models(list), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(list[1].index, 1);
  EXPECT_EQ(usb->Transfers().size(), seen);
  EXPECT_EQ(usb->Events().size(), events) << "a known box was opened";
  EXPECT_EQ(Debug(), "");

  // A box plugged in again gets a new address, and is asked again.
  usb->BoxAt(1).location = "bus 1 address 6";
  usb->QueueRead({IdentityReply(kSerial, "B2")}, 1);
  link->EnumerateDevices(list);
  EXPECT_EQ(Models(list), (std::vector<std::string>{"A", "B2"}));
  for (std::size_t i = seen; i < usb->Transfers().size(); ++i) EXPECT_EQ(usb->Transfers()[i].box, 1);

  // The box of a connection that ended is asked again, and only it.
  ASSERT_EQ(link->Connect(0), nerivo::ConnectResult::kConnected);
  link->Disconnect();
  ForgetHistory();
  usb->QueueRead({IdentityReply(kSerial, "A2")}, 0);
  link->EnumerateDevices(list);
  EXPECT_EQ(Models(list), (std::vector<std::string>{"A2", "B2"}));
  for (std::size_t i = seen; i < usb->Transfers().size(); ++i) EXPECT_EQ(usb->Transfers()[i].box, 0);
}

// A silent box is asked five times and reported as not responding. After that the same location is
// not asked again, so ten further looks make no transfers and no log lines.
TEST_F(LinkTest, BoxThatDoesNotAnswerIsNotAskedOnEveryLook) {
  Make({At("bus 2 address 9")});
  std::vector<DeviceEntry> list;
  link->EnumerateDevices(list);
  EXPECT_TRUE(list.empty());
  EXPECT_THAT(Debug(), HasSubstr("Device is not responding\r\n"));
  EXPECT_EQ(usb->TransfersOn(kInEndpointAddress).size(), 5u);

  ForgetHistory();
  for (int tick = 0; tick < 10; ++tick) link->EnumerateDevices(list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(usb->Transfers().size(), seen) << "asked again at once";
  EXPECT_EQ(Debug(), "");

  // Plugged in again, it is asked at once.
  usb->BoxAt(0).location = "bus 2 address 10";
  usb->QueueRead({IdentityReply(kSerial, "LATE")});
  link->EnumerateDevices(list);
  EXPECT_EQ(Models(list), std::vector<std::string>{"LATE"});
}

// With reads held, the first look returns while its identity read still waits. The second look
// must not start another query, so only one identity frame is counted.
TEST_F(LinkTest, IdentityQueryOfASilentBoxDoesNotHoldTheCaller) {
  Make({At("bus 1 address 2")});
  usb->HoldReads(true);
  std::vector<DeviceEntry> list;
  link->EnumerateDevices(list);  // returns while the identity read waits
  AwaitWaitingRead();
  link->EnumerateDevices(list);
  EXPECT_TRUE(list.empty());
  std::size_t queries = 0;
  for (const TransferRecord& t : usb->TransfersOn(kCommandEndpointAddress))
    queries += t.bytes == Bytes(MakeCommandFrame(CMD_GET_IDENTITY)) ? 1 : 0;
  EXPECT_EQ(queries, 1u) << "a second look began before the first ended";

  // The box answers: a later look lists it.
  usb->QueueRead({IdentityReply(kSerial, "SLOW")});
  // Until keeps looking until the answer read in the background shows up in the list.
  ASSERT_TRUE(Until([&] {
    link->EnumerateDevices(list);
    return !list.empty();
  }));
  EXPECT_EQ(Models(list), std::vector<std::string>{"SLOW"});
  EXPECT_THAT(Debug(), HasSubstr("Got model: SLOW"));
}

// Connect does not wait for a pending identity read. It aborts the in endpoint (0x86), leaves no
// read waiting, and ends with box 0 open.
TEST_F(LinkTest, ConnectCutsAWaitingIdentityQueryShort) {
  Make();
  usb->HoldReads(true);
  std::vector<DeviceEntry> list;
  link->EnumerateDevices(list);
  AwaitWaitingRead();
  EXPECT_EQ(link->Connect(0), nerivo::ConnectResult::kConnected);
  EXPECT_EQ(usb->WaitingReads(), 0);
  const std::vector<std::string> events = usb->Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "abort 0x86"), events.end());
  EXPECT_TRUE(link->IsConnected());
  EXPECT_EQ(usb->OpenBox(), 0);
}

TEST_F(LinkTest, ConnectOpensTheLink) {
  Make();
  // errorFlag is set beforehand to show that a successful Connect clears it.
  link->errorFlag = true;
  ASSERT_EQ(link->Connect(0), nerivo::ConnectResult::kConnected);
  EXPECT_TRUE(link->IsConnected());
  EXPECT_FALSE(link->errorFlag);
  const auto commands = usb->TransfersOn(kCommandEndpointAddress);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].bytes, Bytes(kNullFrame));
  EXPECT_EQ(commands[1].bytes, Bytes(MakeCommandFrame(CMD_OPEN_LINK)));
  // Connect sends exactly two frames, the null frame and then the open frame, the latter with the
  // default endpoint time-out.
  EXPECT_EQ(commands[1].timeout, kDefaultEndpointTimeout);
  EXPECT_EQ(Debug(), "Target device opened\r\nFound 4 endpoints\r\nFound all expected endpoints\r\n");
}

// Connecting again while connected first sends the close frame and closes the device. Only then
// does it reopen, giving three frames and the open/close/open device events.
TEST_F(LinkTest, SecondConnectClosesTheRunningConnectionFirst) {
  MakeConnected();
  ASSERT_EQ(link->Connect(0), nerivo::ConnectResult::kConnected);
  const auto commands = NewTransfersOn(kCommandEndpointAddress);
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].bytes, Bytes(MakeCommandFrame(CMD_CLOSE_LINK)));
  EXPECT_EQ(commands[1].bytes, Bytes(kNullFrame));
  EXPECT_EQ(commands[2].bytes, Bytes(MakeCommandFrame(CMD_OPEN_LINK)));
  EXPECT_THAT(usb->Events(), ElementsAre("open 0", "close", "open 0"));
}

TEST_F(LinkTest, DisconnectLogsLeftoversAndEmptiesTheLink) {
  MakeConnected();
  // These three bytes are too few for a whole header, so Poll keeps them buffered instead of
  // making a message out of them.
  usb->QueueRead({{0x01, 0x21, 0x00}});  // an unfinished header stays buffered
  link->Poll();
  link->AddDataQuota(4096);
  ForgetHistory();

  link->Disconnect();
  EXPECT_FALSE(link->IsConnected());
  EXPECT_FALSE(usb->IsOpen());
  EXPECT_EQ(link->GetDataQuota(), 0);
  // Disconnect prints the leftover bytes as hex, each followed by a space. It also resets the data
  // quota to zero and sends one close frame.
  EXPECT_EQ(Debug(), "Leftovers: 01 21 00 \r\n");
  ASSERT_EQ(NewTransfersOn(kCommandEndpointAddress).size(), 1u);
  EXPECT_EQ(NewTransfersOn(kCommandEndpointAddress)[0].bytes, Bytes(MakeCommandFrame(CMD_CLOSE_LINK)));

  // Nothing is left for a later connection, and sends do not take place.
  ForgetHistory();
  // A second Disconnect finds nothing buffered and makes no transfer, since the device is already
  // closed.
  link->Disconnect();
  EXPECT_EQ(Debug(), "Leftovers: \r\n");
  EXPECT_TRUE(usb->Transfers().size() == seen);
}

// A debug line longer than the limit keeps kLogLineLimit - 1 characters. LogEvent takes
// printf-style arguments, so "%d-%s" with 7 and "seven" gives "7-seven".
TEST_F(LinkTest, LogLinesAreCutAtTheLimit) {
  Make();
  const std::string longText(kLogLineLimit + 100, 'x');
  link->LogDebug("%s", longText.c_str());
  link->LogEvent("%d-%s\r\n", 7, "seven");
  ASSERT_EQ(link->debugLog.size(), 1u);
  EXPECT_EQ(link->debugLog[0], std::string(kLogLineLimit - 1, 'x'));
  ASSERT_EQ(link->deviceLog.size(), 1u);
  EXPECT_EQ(link->deviceLog[0], "7-seven\r\n");
}

}  // namespace
}  // namespace nerivo::test
