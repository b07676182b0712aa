// The USB access the link needs, and nothing more. The product uses the
// libusb implementation (LibusbDevice); tests and benchmarks attach the
// virtual duplicator through the same interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nerivo {

inline constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;         // wait without limit
inline constexpr uint32_t kDefaultEndpointTimeout = 10000;  // ms, a new endpoint's time-out

class UsbEndpoint {
 public:
  virtual ~UsbEndpoint() = default;

  // Bit 7 set for IN endpoints; 0x00 for the control endpoint.
  virtual uint8_t Address() const = 0;

  // Milliseconds; kNoTimeout waits without limit.
  uint32_t Timeout() const { return timeout_; }
  void SetTimeout(uint32_t milliseconds) { timeout_ = milliseconds; }

  // Moves up to `length` bytes (OUT from `buffer`, IN into it) within the
  // time-out. `length` then holds the bytes actually moved, also on failure
  // or time-out. True only when the transfer completed without error.
  virtual bool Transfer(uint8_t* buffer, int32_t& length) = 0;

  // Cancels pending transfers.
  virtual void AbortTransfers() = 0;
  // Clears a halted endpoint.
  virtual void ResetEndpoint() = 0;

 private:
  uint32_t timeout_ = kDefaultEndpointTimeout;
};

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;

  // Number (0..255) of attached devices that may be duplicators. The indexes
  // stay valid until the next count.
  virtual int CountDevices() = 0;

  // Where the index-th device of the last count is attached, as a text that
  // changes when a device is plugged in again (bus and device address), read
  // without opening it; empty when the implementation cannot tell. The link
  // remembers what it learnt of a device under this name.
  virtual std::string Location(int index) const { return {}; }

  // Closes any open device, then opens the index-th one of the last count.
  virtual bool Open(int index) = 0;
  virtual bool IsOpen() const = 0;
  virtual void Close() = 0;

  // Valid while open.
  virtual uint16_t VendorId() const = 0;
  virtual uint16_t ProductId() const = 0;
  // The product string descriptor as UTF-16 units (at most 126), without
  // the terminating zero.
  virtual std::u16string ProductName() const = 0;
  // Endpoints of the active interface plus one; index 0 is the control endpoint.
  virtual int EndpointCount() const = 0;
  // nullptr for an index outside 0..EndpointCount()-1.
  virtual UsbEndpoint* Endpoint(int index) = 0;
};

// Receives plain-words diagnostics of the USB layer (a refused open, a
// failed claim), each a whole line ending in "\r\n".
using UsbDiagnosticSink = std::function<void(const std::string&)>;

// The product's implementation on libusb-1.0: counts the attached devices of
// vendor 0x2852, claims interface 0 on open.
std::unique_ptr<UsbDevice> CreateLibusbDevice(UsbDiagnosticSink sink = {});

}  // namespace nerivo
