// Feeds arbitrary bytes to the link as the box's inbound stream, cut into
// reads at places the input chooses, and checks what the parser hands over.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "link/DuplicatorLink.h"

namespace {

using namespace nerivo;

class ScriptedBox final : public UsbDevice {
 public:
  class Pipe final : public UsbEndpoint {
   public:
    Pipe(ScriptedBox& box, uint8_t address) : box_(box), address_(address) {}
    uint8_t Address() const override { return address_; }
    bool Transfer(uint8_t* buffer, int32_t& length) override {
      if (!(address_ & 0x80)) return true;
      if (box_.reads.empty()) {
        length = 0;
        return false;
      }
      const std::vector<uint8_t> read = std::move(box_.reads.front());
      box_.reads.erase(box_.reads.begin());
      const std::size_t n = std::min<std::size_t>(read.size(), static_cast<std::size_t>(length));
      std::memcpy(buffer, read.data(), n);
      length = static_cast<int32_t>(n);
      return true;
    }
    void AbortTransfers() override {}
    void ResetEndpoint() override {}

   private:
    ScriptedBox& box_;
    uint8_t address_;
  };

  ScriptedBox() {
    for (uint8_t address : {uint8_t{0}, kOutEndpointAddress, kCommandEndpointAddress, kInEndpointAddress})
      pipes_.push_back(std::make_unique<Pipe>(*this, address));
  }
  int CountDevices() override { return 1; }
  bool Open(int index) override { return open_ = index == 0; }
  bool IsOpen() const override { return open_; }
  void Close() override { open_ = false; }
  uint16_t VendorId() const override { return kVendorId; }
  uint16_t ProductId() const override { return kProductId; }
  std::u16string ProductName() const override { return u"Fuzz"; }
  int EndpointCount() const override { return open_ ? static_cast<int>(pipes_.size()) : 0; }
  UsbEndpoint* Endpoint(int index) override { return open_ ? pipes_.at(static_cast<std::size_t>(index)).get() : nullptr; }

  std::vector<std::vector<uint8_t>> reads;

 private:
  bool open_ = false;
  std::vector<std::unique_ptr<Pipe>> pipes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // One link for every input (its 4 MiB buffer is made once); each input
  // starts on a fresh connection.
  static ScriptedBox* box = nullptr;
  static DuplicatorLink& link = *[] {
    auto device = std::make_unique<ScriptedBox>();
    box = device.get();
    return new DuplicatorLink(std::move(device));
  }();
  box->reads.clear();
  link.messages.clear();
  link.debugLog.clear();
  link.deviceLog.clear();
  if (link.Connect(0) != 1) std::abort();

  // The first byte of each piece gives the length of the read that follows it.
  std::size_t at = 0;
  while (at < size) {
    const std::size_t wanted = data[at++] * 5u;
    const std::size_t n = std::min(wanted, size - at);
    box->reads.emplace_back(data + at, data + at + n);
    at += n;
  }
  while (!box->reads.empty() && link.IsConnected()) link.Poll();

  for (const LinkMessage& m : link.messages) {
    const std::size_t extra = m.type == MSG_DEVICE_ERROR ? 1 : 0;
    if (m.payload.size() != m.length + extra) std::abort();
    if (extra && m.payload.back() != 0) std::abort();
  }
  link.Disconnect();
  return 0;
}
