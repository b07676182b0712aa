// The in-process attachment: a UsbDevice that presents virtual duplicators to
// the link without any USB stack, for tests and benchmarks. Transfers go
// straight to the boxes and never wait: a silent box times out at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "link/UsbDevice.h"
#include "sim/VirtualDuplicator.h"

namespace nerivo::sim {

struct InProcessOptions {
  // A device of the same vendor that is no duplicator (product id 0x0003),
  // counted at `foreignPosition` among the attached devices.
  bool foreignDevice = false;
  int foreignPosition = 0;
  // Endpoint addresses a box shows besides the control endpoint, in order.
  std::vector<uint8_t> endpoints{0x02, 0x04, 0x86};
  // Wait out the bus time of a bandwidth-limited box (off: tests stay fast).
  bool honourBandwidth = false;
};

class InProcessUsb : public UsbDevice {
 public:
  explicit InProcessUsb(std::vector<std::shared_ptr<VirtualDuplicator>> boxes = {}, InProcessOptions options = {});
  ~InProcessUsb() override;

  void AddBox(std::shared_ptr<VirtualDuplicator> box);

  int CountDevices() override;
  bool Open(int index) override;
  bool IsOpen() const override;
  void Close() override;
  uint16_t VendorId() const override;
  uint16_t ProductId() const override;
  std::u16string ProductName() const override;
  int EndpointCount() const override;
  UsbEndpoint* Endpoint(int index) override;

  // The box now open, or nullptr (closed, or the foreign device).
  std::shared_ptr<VirtualDuplicator> OpenBox() const;

 private:
  class Endpoint_;
  struct Slot {
    std::shared_ptr<VirtualDuplicator> box;  // nullptr: the foreign device
  };
  std::vector<std::shared_ptr<VirtualDuplicator>> boxes_;
  InProcessOptions options_;
  std::vector<Slot> snapshot_;
  bool counted_ = false;
  bool open_ = false;
  Slot current_;
  std::vector<std::unique_ptr<UsbEndpoint>> endpoints_;
};

}  // namespace nerivo::sim
