// The product's UsbDevice on libusb against scripted boxes on a umockdev bus:
// what the link relies on, through the real library and usbdevfs ioctls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "link/WireFormat.h"
#include "tests/usb/UsbBusFixture.h"

namespace nerivo::test {
namespace {

using sim::InEndpointType;
using sim::UsbIdentity;

// Drives the product's UsbDevice through real libusb against ScriptedBox instances on this test's
// umockdev bus, and checks what the link relies on: enumeration by vendor, string descriptors,
// whole OUT transfers, per-endpoint bus time, time-outs, halts, abort and reset, unplug and plug.
// A test adds its boxes with AddBox before it creates the device, usually opens the only box with
// OpenOnly, and then moves bytes with Read and Write. It checks the bus's URB, file and
// transfer-type counters, always asked about box 1. Table tests call FreshBus for each case, so
// every case starts from a new bus and a new device. kShortTimeout is 30 ms, so an IN read on a
// box with nothing queued fails quickly.
constexpr uint32_t kShortTimeout = 30;  // ms: an empty read ends this soon

class LibusbLayerTest : public UmockdevBusTest {
 protected:
  // Adds a scripted box; returns it.
  std::shared_ptr<ScriptedBox> AddBox(UsbIdentity identity = {}) {
    auto box = std::make_shared<ScriptedBox>();
    // The bus and the test share the box, so the test can keep scripting it and reading what it
    // received after the bus has it.
    bus->Add(box, std::move(identity));
    return box;
  }

  // The libusb device, opened on the only box, endpoints with short time-outs.
  void OpenOnly() {
    // Every line the device reports is appended to said; the asserts print it when they fail.
    usb = CreateLibusbDevice([this](const std::string& line) { said += line; });
    ASSERT_EQ(usb->CountDevices(), 1);
    ASSERT_TRUE(usb->Open(0)) << said;
    // All three non-control endpoints must be found before Ep may be used; a fatal assert here
    // returns only from OpenOnly, not from the calling test.
    for (uint8_t address : {kOutEndpointAddress, kCommandEndpointAddress, kInEndpointAddress}) {
      ASSERT_NE(EndpointAt(*usb, address), nullptr) << int(address);
      EndpointAt(*usb, address)->SetTimeout(kShortTimeout);
    }
  }

  // Dereferences without a check, so it is only valid after OpenOnly has asserted that the
  // endpoint exists.
  UsbEndpoint& Ep(uint8_t address) { return *EndpointAt(*usb, address); }

  // Starts over on a bus of its own, for one case of a table.
  void FreshBus() {
    // The device goes before the bus, following the fixture's rule that libusb users go first. The
    // old bus is destroyed before the new one is made.
    usb.reset();
    bus.reset();  // one bus at a time
    bus = std::make_unique<sim::UmockdevBus>();
  }

  // One IN read of up to 1024 bytes; the bytes that came.
  std::vector<uint8_t> Read(bool& ok) {
    // The 0xEE fill marks bytes that were not written. The buffer is then cut to the length
    // Transfer reports, and a negative length is clamped to zero.
    std::vector<uint8_t> buffer(kMaxReadSize, 0xEE);
    int32_t length = static_cast<int32_t>(buffer.size());
    // length is in and out: the capacity goes in, and the number of bytes moved comes back.
    ok = Ep(kInEndpointAddress).Transfer(buffer.data(), length);
    buffer.resize(static_cast<std::size_t>(std::max(length, 0)));
    return buffer;
  }

  // Also reports the moved count through length when the transfer fails, which the time-out cases
  // compare.
  bool Write(uint8_t address, std::vector<uint8_t> bytes, int32_t& length) {
    length = static_cast<int32_t>(bytes.size());
    return Ep(address).Transfer(bytes.data(), length);
  }

  std::string said;
  std::unique_ptr<UsbDevice> usb;  // declared after the bus: goes first
};

TEST_F(LibusbLayerTest, CountsTheVendorsDevicesAndOpensEachWithItsIdentity) {
  UsbIdentity duplicator;
  duplicator.productString = u"SD Duplicator";
  UsbIdentity otherProduct;
  otherProduct.productId = 0x0003;
  otherProduct.productString = u"Other Product";
  otherProduct.inType = InEndpointType::Interrupt;
  UsbIdentity otherVendor;
  otherVendor.vendorId = 0x1d6b;
  otherVendor.productString = u"Not Ours";
  AddBox(duplicator);
  AddBox(otherVendor);
  AddBox(otherProduct);

  usb = CreateLibusbDevice([this](const std::string& line) { said += line; });
  // The box with vendor 0x1d6b is left out. The product 0x0003 box counts even though its IN
  // endpoint is an interrupt endpoint.
  ASSERT_EQ(usb->CountDevices(), 2) << "only vendor 0x2852 counts, whatever its product id";
  std::map<uint16_t, std::u16string> seen;
  for (int index = 0; index < 2; ++index) {
    ASSERT_TRUE(usb->Open(index)) << index << said;
    EXPECT_TRUE(usb->IsOpen());
    EXPECT_EQ(usb->VendorId(), kVendorId);
    seen[usb->ProductId()] = usb->ProductName();
    ASSERT_EQ(usb->EndpointCount(), 4);
    // Endpoint 0 is the control endpoint and comes first; index 4 is past the end and gives
    // nullptr.
    const uint8_t expected[] = {0x00, kOutEndpointAddress, kCommandEndpointAddress, kInEndpointAddress};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(usb->Endpoint(i)->Address(), expected[i]) << i;
    EXPECT_EQ(usb->Endpoint(4), nullptr);
  }
  // Keyed by product id, so the check does not depend on the order in which libusb lists the
  // boxes.
  EXPECT_EQ(seen, (std::map<uint16_t, std::u16string>{{0x0002, u"SD Duplicator"}, {0x0003, u"Other Product"}}));

  // Index 2 is past the count: the open fails and leaves the device closed with no endpoints.
  // Nothing was reported at any point in this test.
  EXPECT_FALSE(usb->Open(2));
  EXPECT_FALSE(usb->IsOpen());
  EXPECT_EQ(usb->EndpointCount(), 0);
  EXPECT_TRUE(said.empty()) << said;
}

TEST_F(LibusbLayerTest, OpeningAndClosingOverAndOverLeavesNothingBehind) {
  auto box = AddBox();
  usb = CreateLibusbDevice();
  // More rounds than umockdev has places for emulated files in a process.
  for (int round = 0; round < 60; ++round) {
    ASSERT_EQ(usb->CountDevices(), 1) << round;
    ASSERT_TRUE(usb->Open(0)) << round;
    // A 1 ms time-out makes every round leave a read that must be cancelled before Close.
    EndpointAt(*usb, kInEndpointAddress)->SetTimeout(1);
    std::vector<uint8_t> buffer(kMaxReadSize);
    int32_t length = static_cast<int32_t>(buffer.size());
    EndpointAt(*usb, kInEndpointAddress)->Transfer(buffer.data(), length);  // times out
    usb->Close();
  }
  // No URB of the 60 rounds stayed submitted.
  EXPECT_EQ(bus->OutstandingUrbs(1), 0u);
  // umockdev tells of a closed file a moment later.
  for (int i = 0; i < 1000 && bus->OpenFiles(1) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(bus->OpenFiles(1), 0u) << "state of closed files is kept";
}

TEST_F(LibusbLayerTest, ProductStringsArriveAsTheirUtf16Units) {
  // Includes characters outside Latin-1 and an empty string. The 126 units come from a one-byte
  // descriptor length: (255 − 2 header bytes) / 2 = 126 (rounded down).
  const std::u16string strings[] = {
      u"SD Duplicator",
      u"Copieur \u00e9\u00e8 \u4e2d\u6587",
      std::u16string(126, u'x'),  // the most a string descriptor holds
      u"",
  };
  for (std::size_t i = 0; i < std::size(strings); ++i) {
    UsbIdentity identity;
    // A distinct product id per box tells which string each opened box should report, since the
    // order of opening is not assumed.
    identity.productId = static_cast<uint16_t>(0x0010 + i);
    identity.productString = strings[i];
    AddBox(identity);
  }
  usb = CreateLibusbDevice();
  ASSERT_EQ(usb->CountDevices(), static_cast<int>(std::size(strings)));
  for (int index = 0; index < usb->CountDevices(); ++index) {
    ASSERT_TRUE(usb->Open(index));
    const std::size_t which = usb->ProductId() - 0x0010u;
    ASSERT_LT(which, std::size(strings));
    EXPECT_EQ(usb->ProductName(), strings[which]) << which;
  }
}

TEST_F(LibusbLayerTest, OutTransfersArriveWhole) {
  std::vector<uint8_t> image(4 * 1024 * 1024);
  // The value depends on both the offset and the 4 KiB block number, so a misplaced or repeated
  // block shows up: i = 0 gives 0, and i = 4096 gives (536576 & 0xFF) + 1 = 1.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 131 + (i >> 12)) & 0xFF);
  const CommandFrame frame = MakeCommandFrame(CMD_OPEN_LINK);
  struct Case {
    const char* what;
    uint8_t endpoint;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"command frame", kCommandEndpointAddress, {frame.begin(), frame.end()}},
      {"settings record", kOutEndpointAddress, std::vector<uint8_t>(44, 0x5A)},
      {"4 MiB image chunk", kOutEndpointAddress, image},
  };
  auto box = AddBox();
  OpenOnly();
  // The 4 MiB chunk needs more than the 30 ms short time-out.
  Ep(kOutEndpointAddress).SetTimeout(5000);
  for (const Case& c : cases) {
    int32_t length = 0;
    EXPECT_TRUE(Write(c.endpoint, c.bytes, length)) << c.what;
    EXPECT_EQ(length, static_cast<int32_t>(c.bytes.size())) << c.what;
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing both 4 MiB vectors.
    EXPECT_TRUE(box->TakeReceived(c.endpoint) == c.bytes) << c.what << ": the bytes differ";
  }
  EXPECT_EQ(bus->OutstandingUrbs(1), 0u);
}

// A transfer keeps its endpoint busy for its bus time, counted from its
// submission: two on one endpoint take their turns, while a command on
// another endpoint goes out at once.
TEST_F(LibusbLayerTest, TransfersOnOneEndpointTakeTurnsAndHoldUpNoOther) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kBusTime = std::chrono::seconds(1);
  auto box = AddBox();
  // Each OUT transfer on the data endpoint moves its bytes but keeps the endpoint busy for 1 s.
  box->SetBusy(kOutEndpointAddress, kBusTime);
  OpenOnly();
  Ep(kOutEndpointAddress).SetTimeout(20000);
  Ep(kCommandEndpointAddress).SetTimeout(20000);

  const Clock::time_point start = Clock::now();
  std::atomic<int> chunksDone{0};
  std::vector<std::thread> chunks;
  for (int i = 0; i < 2; ++i) {
    chunks.emplace_back([&] {
      std::vector<uint8_t> bytes(1000, 0x5A);
      int32_t length = static_cast<int32_t>(bytes.size());
      EXPECT_TRUE(Ep(kOutEndpointAddress).Transfer(bytes.data(), length));
      ++chunksDone;
    });
  }
  while (box->TakeReceived(kOutEndpointAddress).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const CommandFrame frame = MakeCommandFrame(CMD_OPEN_LINK);
  int32_t length = 0;
  EXPECT_TRUE(Write(kCommandEndpointAddress, {frame.begin(), frame.end()}, length));
  // Sampled as soon as the command returns: 0 means the command did not wait for either 1 s chunk.
  const int doneAtCommand = chunksDone.load();
  const double commandMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  for (std::thread& t : chunks) t.join();
  const auto both = Clock::now() - start;
  std::printf("command after %.0f ms; both chunks after %.0f ms\n", commandMs,
              std::chrono::duration<double, std::milli>(both).count());
  EXPECT_EQ(doneAtCommand, 0) << "the command waited for the data endpoint";
  // Taking turns, the two chunks need at least 2 × 1 s in total.
  EXPECT_GE(both, 2 * kBusTime) << "the two chunks shared the bus time";
}

TEST_F(LibusbLayerTest, InReadsGiveWhatTheBoxHasAndNothingOnATimeOut) {
  auto box = AddBox();
  OpenOnly();
  bool ok = false;

  box->QueueIn({0x01, 0x05, 0x00, 0x00});
  EXPECT_EQ(Read(ok), (std::vector<uint8_t>{0x01, 0x05, 0x00, 0x00}));
  EXPECT_TRUE(ok);

  // An empty queue makes the read time out and fail with no bytes.
  EXPECT_TRUE(Read(ok).empty());
  EXPECT_FALSE(ok) << "a read the box has nothing for times out";

  // The read given up on must not swallow what the box says next.
  std::vector<uint8_t> frame(kMaxReadSize);
  // Bytes 0 to 255 repeat over the whole maximum-size read, so a dropped or shifted byte changes
  // the result.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  box->QueueIn(frame);
  EXPECT_EQ(Read(ok), frame);
  EXPECT_TRUE(ok);

  // A read already waiting gets what the box says while it waits.
  Ep(kInEndpointAddress).SetTimeout(kNoTimeout);
  std::vector<uint8_t> late;
  std::atomic<bool> lateOk{false};
  std::thread reader([&] {
    bool readOk = false;
    late = Read(readOk);
    lateOk = readOk;
  });
  while (bus->OutstandingUrbs(1) == 0) std::this_thread::yield();
  box->QueueIn({0x01, 0x25, 0x00, 0x01, 0x07});
  reader.join();
  EXPECT_TRUE(lateOk);
  EXPECT_EQ(late, (std::vector<uint8_t>{0x01, 0x25, 0x00, 0x01, 0x07}));
  EXPECT_EQ(bus->OutstandingUrbs(1), 0u);
}

TEST_F(LibusbLayerTest, TheInEndpointTransfersAsItsDescriptorDeclares) {
  for (InEndpointType type : {InEndpointType::Bulk, InEndpointType::Interrupt}) {
    FreshBus();
    UsbIdentity identity;
    identity.inType = type;
    auto box = AddBox(identity);
    OpenOnly();
    box->QueueIn({0x00});
    bool ok = false;
    EXPECT_EQ(Read(ok), std::vector<uint8_t>{0x00});
    EXPECT_TRUE(ok);
    // Counts the URB types submitted to the IN endpoint of box 1 on this case's new bus.
    const sim::UrbCounts counts = bus->CountsOn(1, kInEndpointAddress);
    if (type == InEndpointType::Interrupt) {
      EXPECT_GT(counts.interrupt, 0u) << "interrupt endpoint read with bulk transfers";
      EXPECT_EQ(counts.bulk, 0u);
    } else {
      EXPECT_GT(counts.bulk, 0u);
      EXPECT_EQ(counts.interrupt, 0u) << "bulk endpoint read with interrupt transfers";
    }
  }
}

TEST_F(LibusbLayerTest, AHaltedEndpointFailsUntilReset) {
  for (uint8_t endpoint : {kInEndpointAddress, kCommandEndpointAddress, kOutEndpointAddress}) {
    FreshBus();
    auto box = AddBox();
    OpenOnly();
    // Queued so that the IN case has something to read once the halt is cleared.
    box->QueueIn({0x00});
    box->Halt(endpoint);
    auto transfer = [&] {
      if (endpoint == kInEndpointAddress) {
        bool ok = false;
        Read(ok);
        return ok;
      }
      int32_t length = 0;
      return Write(endpoint, std::vector<uint8_t>(10, 0x01), length);
    };
    EXPECT_FALSE(transfer()) << int(endpoint);
    EXPECT_FALSE(transfer()) << int(endpoint) << ": a halt lasts until it is cleared";
    // Must send exactly one clear-halt to the box, and after that the same transfer succeeds.
    Ep(endpoint).ResetEndpoint();
    EXPECT_EQ(box->ClearHalts(endpoint), 1) << int(endpoint);
    EXPECT_TRUE(transfer()) << int(endpoint);
  }
}

TEST_F(LibusbLayerTest, TransfersTheBoxHoldsBackTimeOutWithWhatMoved) {
  const auto hour = std::chrono::hours(1);
  struct Case {
    const char* what;
    uint8_t endpoint;
    bool hang;                       // the box takes nothing
    std::chrono::microseconds busy;  // the box takes it all but keeps the bus this long
    int32_t moved;
  };
  // A hanging endpoint moves nothing. A slow endpoint accepts the 10 OUT bytes or hands over the
  // 4-byte IN chunk, then holds the bus for an hour, so the transfer times out but still reports
  // what moved.
  const Case cases[] = {
      {"command endpoint hangs", kCommandEndpointAddress, true, {}, 0},
      {"data endpoint hangs", kOutEndpointAddress, true, {}, 0},
      {"slow data endpoint", kOutEndpointAddress, false, hour, 10},
      {"slow in endpoint", kInEndpointAddress, false, hour, 4},
  };
  for (const Case& c : cases) {
    FreshBus();
    auto box = AddBox();
    OpenOnly();
    box->Hang(c.endpoint, c.hang);
    box->SetBusy(c.endpoint, c.busy);
    // Only the IN cases read this chunk; in the other cases it stays queued.
    box->QueueIn({0x01, 0x05, 0x00, 0x00});
    bool ok = true;
    int32_t length = -1;
    if (c.endpoint == kInEndpointAddress) {
      length = static_cast<int32_t>(Read(ok).size());
    } else {
      ok = Write(c.endpoint, std::vector<uint8_t>(10, 0x33), length);
    }
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(length, c.moved) << c.what;
    // A timed-out transfer must leave no URB submitted.
    EXPECT_EQ(bus->OutstandingUrbs(1), 0u) << c.what;

    // Undoes the case's script so the same endpoint, without a reset, can be checked with one more
    // transfer.
    box->Hang(c.endpoint, false);
    box->SetBusy(c.endpoint, {});
    box->QueueIn({0x00});
    if (c.endpoint == kInEndpointAddress) {
      Read(ok);
    } else {
      ok = Write(c.endpoint, std::vector<uint8_t>(10, 0x33), length);
    }
    EXPECT_TRUE(ok) << c.what << ": the endpoint stays usable";
  }
}

TEST_F(LibusbLayerTest, AbortAndResetAfterATimeOutLeaveTheDeviceUsable) {
  auto box = AddBox();
  OpenOnly();
  bool ok = true;
  // Starts from a timed-out read, as the link would see before it aborts.
  Read(ok);
  ASSERT_FALSE(ok);
  // Two rounds show that abort and reset can be repeated on endpoints that have nothing pending.
  for (int round = 0; round < 2; ++round) {
    for (uint8_t address : {kInEndpointAddress, kOutEndpointAddress, kCommandEndpointAddress}) {
      Ep(address).AbortTransfers();
    }
    for (uint8_t address : {kInEndpointAddress, kOutEndpointAddress, kCommandEndpointAddress}) {
      Ep(address).ResetEndpoint();
    }
  }
  EXPECT_EQ(bus->OutstandingUrbs(1), 0u);

  int32_t length = 0;
  EXPECT_TRUE(Write(kCommandEndpointAddress, std::vector<uint8_t>(10, 0x01), length));
  box->QueueIn({0x01, 0x05, 0x00, 0x00});
  EXPECT_EQ(Read(ok).size(), 4u);
  EXPECT_TRUE(ok);
}

TEST_F(LibusbLayerTest, UnplugWhileOpenEndsTheWaitingReadAndPlugBackIsFoundAgain) {
  auto box = AddBox();
  OpenOnly();
  Ep(kInEndpointAddress).SetTimeout(kNoTimeout);

  // A read that would wait for ever on the silent box.
  std::atomic<bool> readOk{true};
  std::atomic<bool> readDone{false};
  std::atomic<int32_t> readLength{-1};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(kMaxReadSize);
    int32_t length = static_cast<int32_t>(buffer.size());
    readOk = Ep(kInEndpointAddress).Transfer(buffer.data(), length);
    readLength = length;
    readDone = true;
  });
  while (!readDone && bus->OutstandingUrbs(1) == 0) std::this_thread::yield();
  EXPECT_FALSE(readDone) << "the read ended before the unplug";
  ASSERT_TRUE(bus->Unplug(1));
  reader.join();
  EXPECT_FALSE(readOk);
  // The unplug ends the read that had no time-out, with a failure and zero bytes.
  EXPECT_EQ(readLength, 0);

  int32_t length = 0;
  EXPECT_FALSE(Write(kCommandEndpointAddress, std::vector<uint8_t>(10, 0x01), length));
  // After the unplug the box is neither counted nor openable.
  EXPECT_EQ(usb->CountDevices(), 0) << "the unplugged box is still counted";
  EXPECT_FALSE(usb->Open(0));

  ASSERT_TRUE(bus->Plug(1));
  ASSERT_EQ(usb->CountDevices(), 1) << "the box plugged back in is not found";
  ASSERT_TRUE(usb->Open(0));
  // Opening again gives new endpoints, so the short time-out is set again here; OpenOnly is not
  // used because it would create a new device.
  EndpointAt(*usb, kCommandEndpointAddress)->SetTimeout(kShortTimeout);
  EXPECT_TRUE(Write(kCommandEndpointAddress, std::vector<uint8_t>(10, 0x01), length));
  EXPECT_EQ(box->TakeReceived(kCommandEndpointAddress).size(), 10u);
}

}  // namespace
}  // namespace nerivo::test
