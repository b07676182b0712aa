// The virtual duplicator: a model of the box's side of the USB protocol, for
// running, testing, measuring and showing the manager without hardware.
// No wxWidgets here. Every public operation is thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nerivo::sim {

enum class TransferStatus {
  Ok,       // completed; `bytes` moved
  Timeout,  // nothing to say (a silent box) or a stalled transfer: 0 or some bytes moved
  Stall,    // the endpoint is halted until ClearHalt
  Gone,     // the box is unplugged
  Error,    // any other failure
};

struct TransferResult {
  TransferStatus status = TransferStatus::Ok;
  std::size_t bytes = 0;
};

// How a box looks and behaves when created. Further fields are the model's own.
struct BoxConfig {
  std::array<uint8_t, 6> serialNumber{0x00, 0x12, 0x34, 0x56, 0x78, 0x9a};
  std::string model = "SD-DUP 1x20";
  std::string productString = "SD Duplicator";
  uint16_t productId = 0x0002;
  int slaveModules = 3;     // 0..20
  int cardsPerModule = 6;   // ports with a card inserted, 0..6
  double timeScale = 1.0;   // box seconds per wall-clock second when the clock runs by itself
  bool manualClock = false; // true: time moves only through Advance()
};

class VirtualDuplicator {
 public:
  explicit VirtualDuplicator(BoxConfig config = {});
  ~VirtualDuplicator();
  VirtualDuplicator(const VirtualDuplicator&) = delete;
  VirtualDuplicator& operator=(const VirtualDuplicator&) = delete;

  // USB identity.
  uint16_t VendorId() const;
  uint16_t ProductId() const;
  std::u16string ProductString() const;

  // Host transfers by endpoint address (0x02 data OUT, 0x04 command OUT,
  // 0x86 IN). They never block: an IN read with nothing pending returns one
  // zero filler byte, a silent box returns Timeout with 0 bytes.
  TransferResult HostOut(uint8_t endpoint, const uint8_t* data, std::size_t length);
  TransferResult HostIn(uint8_t endpoint, uint8_t* buffer, std::size_t capacity);
  void ClearHalt(uint8_t endpoint);

  // Time: Advance steps the box by hand; with manualClock false the box also
  // moves by itself with wall-clock time times timeScale.
  void Advance(std::chrono::milliseconds boxTime);

  // The operator's side and faults on demand.
  void Unplug();
  void Plug();
  bool IsAttached() const;
  void SetSilent(bool silent);
  void PressStartKey();
  void FailCard(int module, int port);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nerivo::sim
