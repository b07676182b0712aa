// A scripted stand-in for a USB device, for tests of code that talks through
// the UsbDevice interface. It holds any number of boxes (one per index), each
// with its own ids, product string and endpoint addresses. Every transfer is
// recorded with its endpoint, bytes and time-out; IN reads are answered from
// a script of chunks; OUT transfers succeed unless a failure is scripted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "link/UsbDevice.h"
#include "link/WireFormat.h"

namespace nerivo::test {

struct FakeBox {
  uint16_t vendorId = kVendorId;
  uint16_t productId = kProductId;
  std::u16string productName = u"SD Duplicator";
  std::vector<uint8_t> endpoints{kOutEndpointAddress, kCommandEndpointAddress, kInEndpointAddress};
  bool openFails = false;
  // An IN read with nothing scripted: a zero filler byte (a healthy idle
  // box) when true, else a time-out that moves nothing (a silent box).
  bool fillerWhenIdle = false;
  // Where the box is attached (UsbDevice::Location); empty: cannot tell.
  std::string location;
  // The box stops reading its data endpoint once it has taken a
  // CMD_START_STOP frame (see StopReadingData).
  bool stopsReadingAtStartStop = false;
};

// One scripted IN read.
struct FakeRead {
  std::vector<uint8_t> bytes;
  bool ok = true;
  int32_t reportedLength = -1;  // >= 0: the length reported instead of the bytes copied
};

// One scripted OUT result; unscripted OUT transfers succeed whole.
struct FakeWrite {
  bool ok = true;
  int32_t moved = -1;  // bytes reported moved; -1 for all of them
};

struct TransferRecord {
  int box = -1;
  uint8_t address = 0;
  std::vector<uint8_t> bytes;  // OUT: what was sent; IN: what was delivered
  uint32_t timeout = 0;
  bool ok = false;
};

class FakeUsbDevice : public UsbDevice {
 public:
  using Box = FakeBox;
  using Read = FakeRead;
  using Write = FakeWrite;
  using Record = TransferRecord;

  explicit FakeUsbDevice(std::vector<Box> boxes = {Box{}});
  ~FakeUsbDevice() override;

  // Script, per box (the box of index 0 when not given).
  void QueueRead(Read read, int box = 0);
  // Splits a byte stream into reads of at most 1024 bytes.
  void QueueStream(const std::vector<uint8_t>& bytes, int box = 0);
  void QueueWrite(uint8_t address, Write write, int box = 0);
  std::size_t PendingReads(int box = 0) const;
  // While held, an IN read with nothing scripted waits, as a read of a box
  // that says nothing does, until a read is scripted, the hold is released
  // or the read is aborted; an aborted read fails with nothing.
  void HoldReads(bool hold);
  // IN reads waiting now.
  int WaitingReads() const;
  Box& BoxAt(int box) { return boxes_.at(static_cast<std::size_t>(box)); }

  // While held, OUT transfers on `address` stay in flight until released,
  // aborted (they then fail with nothing moved) or the box vanishes. WaitForHeldWrites waits (up to 5 s) until `count` of
  // them are in flight; false when they did not come.
  void HoldWrites(uint8_t address, bool hold);
  bool WaitForHeldWrites(std::size_t count);
  // The open box is gone: every transfer fails at once, held ones too, until
  // a box is opened again.
  void Vanish();
  // While set, the box reads nothing on its data endpoint: a data transfer
  // (once released when held) fails with nothing moved, as one that timed
  // out, and is counted.
  void StopReadingData(bool stop);
  int RefusedDataTransfers() const;

  // What happened, in order.
  std::vector<Record> Transfers() const;
  std::vector<Record> TransfersOn(uint8_t address) const;
  // "open 0", "close", "abort 0x86", "reset 0x02", ... in order.
  std::vector<std::string> Events() const;
  int OpenBox() const { return open_; }

  // UsbDevice
  int CountDevices() override;
  std::string Location(int index) const override;
  bool Open(int index) override;
  bool IsOpen() const override { return open_ >= 0; }
  void Close() override;
  uint16_t VendorId() const override;
  uint16_t ProductId() const override;
  std::u16string ProductName() const override;
  int EndpointCount() const override;
  UsbEndpoint* Endpoint(int index) override;

 private:
  class FakeEndpoint;
  friend class FakeEndpoint;

  bool DoTransfer(uint8_t address, uint32_t timeout, uint8_t* buffer, int32_t& length);
  void Note(std::string event);
  void Abort(uint8_t address);

  mutable std::mutex mutex_;
  std::condition_variable heldChanged_;
  std::set<uint8_t> held_;
  std::size_t heldWrites_ = 0;
  bool vanished_ = false;
  std::condition_variable released_;
  bool hold_ = false;
  int waiting_ = 0;
  std::map<uint8_t, int> aborts_;            // 1: the read waiting on that endpoint is aborted
  std::map<uint8_t, uint64_t> writeAborts_;  // aborts of OUT endpoints so far
  bool dataRefused_ = false;
  int refusedData_ = 0;
  std::vector<Box> boxes_;
  std::map<int, std::deque<Read>> reads_;
  std::map<std::pair<int, uint8_t>, std::deque<Write>> writes_;
  std::vector<Record> transfers_;
  std::vector<std::string> events_;
  std::vector<std::unique_ptr<FakeEndpoint>> endpoints_;
  std::atomic<int> open_{-1};  // the link may close the device on a thread of its own
};

// Bytes of one inbound frame: type and length big-endian, then the payload.
std::vector<uint8_t> Frame(uint16_t type, const std::vector<uint8_t>& payload);
std::vector<uint8_t> Frame(uint16_t type, std::size_t payloadLength, uint8_t fill = 0);
// The concatenated text of a log queue.
std::string Joined(const std::deque<std::string>& log);
// A command frame as a byte vector.
std::vector<uint8_t> Bytes(const CommandFrame& frame);

}  // namespace nerivo::test
