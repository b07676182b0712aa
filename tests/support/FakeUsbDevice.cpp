/*
 * Scripted USB device for tests: it holds a list of boxes that can be opened by index, and each
 * open builds endpoint objects (a 0x00 endpoint plus the box's own addresses) whose transfers all
 * go to DoTransfer under one mutex. Tests queue read results per box and write outcomes per box
 * and endpoint before the code under test runs. Reads or writes can be held on condition variables
 * to model blocking transfers, then released by HoldReads/HoldWrites, by a queued read, by Abort
 * or by Vanish. Every transfer is kept as a Record, and open, close, abort and reset are noted
 * separately in an event list.
 */
#include "tests/support/FakeUsbDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace nerivo::test {

// Holds a reference to its owner, so it must not outlive the FakeUsbDevice. Close destroys all
// endpoints, and each transfer passes the base class Timeout() into the record.
class FakeUsbDevice::FakeEndpoint final : public UsbEndpoint {
 public:
  FakeEndpoint(FakeUsbDevice& owner, uint8_t address) : owner_(owner), address_(address) {}
  uint8_t Address() const override { return address_; }
  bool Transfer(uint8_t* buffer, int32_t& length) override {
    return owner_.DoTransfer(address_, Timeout(), buffer, length);
  }
  void AbortTransfers() override {
    owner_.Note(Name("abort"));
    owner_.Abort(address_);
  }
  void ResetEndpoint() override { owner_.Note(Name("reset")); }

 private:
  // Produces event text such as "abort 0x81", with the address in two-digit hex.
  std::string Name(const char* what) const {
    char text[32];
    std::snprintf(text, sizeof text, "%s 0x%02x", what, address_);
    return text;
  }
  FakeUsbDevice& owner_;
  uint8_t address_;
};

FakeUsbDevice::FakeUsbDevice(std::vector<Box> boxes) : boxes_(std::move(boxes)) {}
FakeUsbDevice::~FakeUsbDevice() = default;

// The notify wakes a read held by HoldReads, because a queued read for the open box is one of its
// release conditions.
void FakeUsbDevice::QueueRead(Read read, int box) {
  std::lock_guard<std::mutex> lock(mutex_);
  reads_[box].push_back(std::move(read));
  released_.notify_all();
}

// Each chunk of at most kMaxReadSize bytes is used up by one read transfer. An empty vector queues
// nothing.
void FakeUsbDevice::QueueStream(const std::vector<uint8_t>& bytes, int box) {
  for (std::size_t at = 0; at < bytes.size(); at += kMaxReadSize) {
    const std::size_t n = std::min(kMaxReadSize, bytes.size() - at);
    QueueRead(Read{std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(at + n))},
              box);
  }
}

void FakeUsbDevice::QueueWrite(uint8_t address, Write write, int box) {
  std::lock_guard<std::mutex> lock(mutex_);
  writes_[{box, address}].push_back(write);
}

std::size_t FakeUsbDevice::PendingReads(int box) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = reads_.find(box);
  return it == reads_.end() ? 0 : it->second.size();
}

void FakeUsbDevice::HoldReads(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = hold;
  released_.notify_all();
}

int FakeUsbDevice::WaitingReads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

// A read endpoint (bit 7 set) is flagged only while some read is waiting, so an abort with no
// waiter has no effect on later reads. Write aborts are counted instead, and a held write sees the
// count change.
void FakeUsbDevice::Abort(uint8_t address) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (waiting_ > 0 && (address & 0x80)) {
    aborts_[address] = 1;
    released_.notify_all();
  }
  if ((address & 0x80) == 0) {
    ++writeAborts_[address];
    heldChanged_.notify_all();
  }
}

void FakeUsbDevice::StopReadingData(bool stop) {
  std::lock_guard<std::mutex> lock(mutex_);
  dataRefused_ = stop;
}

int FakeUsbDevice::RefusedDataTransfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refusedData_;
}

std::vector<FakeUsbDevice::Record> FakeUsbDevice::Transfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transfers_;
}

std::vector<FakeUsbDevice::Record> FakeUsbDevice::TransfersOn(uint8_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Record> out;
  for (const Record& r : transfers_)
    if (r.address == address) out.push_back(r);
  return out;
}

std::vector<std::string> FakeUsbDevice::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void FakeUsbDevice::Note(std::string event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}

// The reported count is capped at 255.
int FakeUsbDevice::CountDevices() { return static_cast<int>(std::min<std::size_t>(boxes_.size(), 255)); }

std::string FakeUsbDevice::Location(int index) const {
  if (index < 0 || index >= static_cast<int>(boxes_.size())) return {};
  return boxes_[static_cast<std::size_t>(index)].location;
}

// Opening closes the previous box first, which destroys its endpoints. Vanish and refused-data
// state are reset on each successful open, and a failed open leaves the device closed.
bool FakeUsbDevice::Open(int index) {
  Close();
  if (index < 0 || index >= static_cast<int>(boxes_.size()) || boxes_[static_cast<std::size_t>(index)].openFails)
    return false;
  open_ = index;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    vanished_ = false;
    dataRefused_ = false;
  }
  Note("open " + std::to_string(index));
  endpoints_.push_back(std::make_unique<FakeEndpoint>(*this, 0x00));
  for (uint8_t address : boxes_[static_cast<std::size_t>(index)].endpoints)
    endpoints_.push_back(std::make_unique<FakeEndpoint>(*this, address));
  return true;
}

// Endpoints are cleared even when nothing is open, but "close" is noted only for an open box.
void FakeUsbDevice::Close() {
  endpoints_.clear();
  if (open_ < 0) return;
  open_ = -1;
  Note("close");
}

uint16_t FakeUsbDevice::VendorId() const { return open_ < 0 ? 0 : boxes_[static_cast<std::size_t>(open_)].vendorId; }
uint16_t FakeUsbDevice::ProductId() const { return open_ < 0 ? 0 : boxes_[static_cast<std::size_t>(open_)].productId; }
std::u16string FakeUsbDevice::ProductName() const {
  return open_ < 0 ? std::u16string() : boxes_[static_cast<std::size_t>(open_)].productName;
}
int FakeUsbDevice::EndpointCount() const { return static_cast<int>(endpoints_.size()); }
UsbEndpoint* FakeUsbDevice::Endpoint(int index) {
  if (index < 0 || index >= static_cast<int>(endpoints_.size())) return nullptr;
  return endpoints_[static_cast<std::size_t>(index)].get();
}

void FakeUsbDevice::HoldWrites(uint8_t address, bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (hold) {
    held_.insert(address);
  } else {
    held_.erase(address);
  }
  heldChanged_.notify_all();
}

// Waits up to 5 seconds until at least count writes are blocked, and returns false if that time
// runs out.
bool FakeUsbDevice::WaitForHeldWrites(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return heldChanged_.wait_for(lock, std::chrono::seconds(5), [&] { return heldWrites_ >= count; });
}

void FakeUsbDevice::Vanish() {
  std::lock_guard<std::mutex> lock(mutex_);
  vanished_ = true;
  heldChanged_.notify_all();
}

// Checks run in order: a held write, refused data, a held read, then closed or vanished, then the
// scripted result. A released or vanished held write goes on to the later checks, so after Vanish
// it fails in the closed-or-vanished check. Only an abort fails it at once.
bool FakeUsbDevice::DoTransfer(uint8_t address, uint32_t timeout, uint8_t* buffer, int32_t& length) {
  std::unique_lock<std::mutex> lock(mutex_);
  if ((address & 0x80) == 0 && held_.count(address) != 0 && !vanished_) {
    const uint64_t aborts = writeAborts_[address];
    ++heldWrites_;
    heldChanged_.notify_all();
    heldChanged_.wait(lock, [&] { return held_.count(address) == 0 || vanished_ || writeAborts_[address] != aborts; });
    --heldWrites_;
    if (writeAborts_[address] != aborts) {
      length = 0;
      transfers_.push_back(Record{open_, address, {}, timeout, false});
      return false;
    }
  }
  if (address == kOutEndpointAddress && dataRefused_ && open_ >= 0 && !vanished_) {
    // Not read by the box: the transfer ends with nothing moved.
    ++refusedData_;
    length = 0;
    transfers_.push_back(Record{open_, address, {}, timeout, false});
    return false;
  }
  // A held read leaves its wait on release, on a queued read for the open box, or on an abort. The
  // abort flag is consumed, so it fails only one read.
  if ((address & 0x80) && hold_ && open_ >= 0) {
    ++waiting_;
    released_.wait(lock, [&] { return !hold_ || !reads_[open_].empty() || aborts_[address] > 0; });
    --waiting_;
    if (aborts_[address] > 0) {
      aborts_[address] = 0;
      length = 0;
      transfers_.push_back(Record{open_, address, {}, timeout, false});
      return false;
    }
  }
  Record record{open_, address, {}, timeout, false};
  // A negative length, a closed box or a vanished box fails with nothing moved, but the transfer
  // is still recorded.
  if (open_ < 0 || length < 0 || vanished_) {
    length = 0;
    transfers_.push_back(record);
    return false;
  }
  if (address & 0x80) {
    std::deque<Read>& script = reads_[open_];
    Read read;
    if (!script.empty()) {
      read = std::move(script.front());
      script.pop_front();
    } else if (boxes_[static_cast<std::size_t>(open_)].fillerWhenIdle) {
      read.bytes = {0x00};
    } else {
      read.ok = false;  // a silent box: the read times out with nothing
    }
    // The copy is cut to the caller's buffer, while reportedLength can make the returned length
    // differ from the bytes copied; for example, a reportedLength of 100 with 4 bytes copied
    // returns 100.
    const std::size_t n = std::min<std::size_t>(read.bytes.size(), static_cast<std::size_t>(length));
    if (n > 0) std::memcpy(buffer, read.bytes.data(), n);
    record.bytes.assign(read.bytes.begin(), read.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    length = read.reportedLength >= 0 ? read.reportedLength : static_cast<int32_t>(n);
    record.ok = read.ok;
  } else {
    // The full buffer is recorded before a scripted moved count shortens the returned length. An
    // empty script uses a default-constructed Write.
    record.bytes.assign(buffer, buffer + length);
    Write write;
    std::deque<Write>& script = writes_[{open_, address}];
    if (!script.empty()) {
      write = script.front();
      script.pop_front();
    }
    if (write.moved >= 0) length = std::min(length, write.moved);
    record.ok = write.ok;
    // A successful full-size frame whose first two bytes are 0x01 and CMD_START_STOP, sent to a
    // box with stopsReadingAtStartStop, makes every later data-out transfer refused until
    // StopReadingData(false) or the next Open.
    if (record.ok && address == kCommandEndpointAddress && length == static_cast<int32_t>(kCommandFrameSize) &&
        buffer[0] == 0x01 && buffer[1] == CMD_START_STOP &&
        boxes_[static_cast<std::size_t>(open_)].stopsReadingAtStartStop)
      dataRefused_ = true;
  }
  transfers_.push_back(std::move(record));
  return transfers_.back().ok;
}

// The frame type goes big-endian at offset 0 and the payload length big-endian at offset 2, cut to
// 16 bits. The payload follows the header.
std::vector<uint8_t> Frame(uint16_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> bytes(kFrameHeaderSize + payload.size());
  WriteBE16(bytes.data(), type);
  WriteBE16(bytes.data() + 2, static_cast<uint16_t>(payload.size()));
  if (!payload.empty()) std::memcpy(bytes.data() + kFrameHeaderSize, payload.data(), payload.size());
  return bytes;
}

std::vector<uint8_t> Frame(uint16_t type, std::size_t payloadLength, uint8_t fill) {
  return Frame(type, std::vector<uint8_t>(payloadLength, fill));
}

// Joins lines with no separator, since each log line carries its own line ending.
std::string Joined(const std::deque<std::string>& log) {
  std::string text;
  for (const std::string& line : log) text += line;
  return text;
}

std::vector<uint8_t> Bytes(const CommandFrame& frame) { return std::vector<uint8_t>(frame.begin(), frame.end()); }

}  // namespace nerivo::test
