/*
 * Presents a list of virtual duplicator boxes as a USB device through the UsbDevice interface.
 * CountDevices takes a snapshot of the attached boxes and can insert a foreign device as a slot
 * with no box. Open picks a slot by index from that snapshot and builds endpoint objects. Each
 * Endpoint_ forwards transfers to the open box's HostIn or HostOut and reads its owner's open_ and
 * current_ on every call. Close, which Open and the destructor also run, drops the slot and the
 * endpoints, so pointers from Endpoint() last only until the next Open or Close.
 */
#include "sim/InProcessUsb.h"

#include <algorithm>
#include <thread>

#include "link/WireFormat.h"

namespace nerivo::sim {

namespace {
constexpr uint16_t kForeignProductId = 0x0003;
const std::u16string kForeignName = u"USB Serial Bridge";
}  // namespace

class InProcessUsb::Endpoint_ : public UsbEndpoint {
 public:
  Endpoint_(InProcessUsb& owner, uint8_t address) : owner_(owner), address_(address) {}

  uint8_t Address() const override { return address_; }

  bool Transfer(uint8_t* buffer, int32_t& length) override {
    // A negative length counts as zero, and length is then reset so that every early return
    // reports zero bytes moved.
    const std::size_t wanted = length > 0 ? static_cast<std::size_t>(length) : 0;
    length = 0;
    // Address 0 is the control endpoint, which carries no transfers here.
    if (!owner_.open_ || address_ == 0) return false;
    const std::shared_ptr<VirtualDuplicator>& box = owner_.current_.box;
    if (!box) return false;  // the foreign device answers nothing
    const bool limited = Timeout() != kNoTimeout;
    const std::chrono::milliseconds timeout(Timeout());
    TransferResult r;
    // Bit 0x80 of the address marks an IN endpoint; without a time-out the untimed HostIn and
    // HostOut overloads are used.
    if ((address_ & 0x80) != 0) {
      r = limited ? box->HostIn(address_, buffer, wanted, timeout) : box->HostIn(address_, buffer, wanted);
    } else {
      r = limited ? box->HostOut(address_, buffer, wanted, timeout) : box->HostOut(address_, buffer, wanted);
    }
    // The sleep happens only when honourBandwidth is set, so the bus time the box reports is
    // waited out; otherwise transfers return at once.
    if (owner_.options_.honourBandwidth && r.busy.count() > 0) std::this_thread::sleep_for(r.busy);
    // The bytes moved are reported even when the status is not Ok, as with a partial Timeout or
    // Gone.
    length = static_cast<int32_t>(r.bytes);
    return r.status == TransferStatus::Ok;
  }

  void AbortTransfers() override {}

  void ResetEndpoint() override {
    // Only an open real box gets the ClearHalt; on the foreign device or when closed this does
    // nothing.
    if (owner_.open_ && owner_.current_.box) owner_.current_.box->ClearHalt(address_);
  }

 private:
  InProcessUsb& owner_;
  uint8_t address_;
};

InProcessUsb::InProcessUsb(std::vector<std::shared_ptr<VirtualDuplicator>> boxes, InProcessOptions options)
    : boxes_(std::move(boxes)), options_(std::move(options)) {}

InProcessUsb::~InProcessUsb() { Close(); }

void InProcessUsb::AddBox(std::shared_ptr<VirtualDuplicator> box) { boxes_.push_back(std::move(box)); }

// The snapshot fixes the indices that Open uses; a box unplugged later keeps its slot until the
// next count.
int InProcessUsb::CountDevices() {
  counted_ = true;
  snapshot_.clear();
  for (const auto& box : boxes_)
    if (box && box->IsAttached()) snapshot_.push_back(Slot{box});
  if (options_.foreignDevice) {
    // foreignPosition is clamped to 0..size, e.g. 7 with two attached boxes puts the foreign slot
    // last, at index 2.
    const auto at =
        static_cast<std::ptrdiff_t>(std::clamp<int>(options_.foreignPosition, 0, static_cast<int>(snapshot_.size())));
    snapshot_.insert(snapshot_.begin() + at, Slot{nullptr});
  }
  // The reported count is capped at 255, while the snapshot keeps every slot.
  return std::min<int>(static_cast<int>(snapshot_.size()), 255);
}

bool InProcessUsb::Open(int index) {
  Close();
  if (!counted_) CountDevices();
  if (index < 0 || index >= static_cast<int>(snapshot_.size())) return false;
  const Slot& slot = snapshot_[static_cast<std::size_t>(index)];
  // A box unplugged since the count cannot be opened.
  if (slot.box && !slot.box->IsAttached()) return false;
  current_ = slot;
  open_ = true;
  endpoints_.clear();
  // The control endpoint is always index 0; a box then gets options_.endpoints in order, the
  // foreign device the fixed pair 0x81 and 0x01.
  endpoints_.push_back(std::make_unique<Endpoint_>(*this, 0x00));
  if (slot.box) {
    for (uint8_t address : options_.endpoints) endpoints_.push_back(std::make_unique<Endpoint_>(*this, address));
  } else {
    endpoints_.push_back(std::make_unique<Endpoint_>(*this, 0x81));
    endpoints_.push_back(std::make_unique<Endpoint_>(*this, 0x01));
  }
  return true;
}

bool InProcessUsb::IsOpen() const { return open_; }

void InProcessUsb::Close() {
  open_ = false;
  current_ = Slot{};
  endpoints_.clear();
}

// The foreign device reports the same vendor id as the boxes.
uint16_t InProcessUsb::VendorId() const { return open_ ? kVendorId : 0; }

uint16_t InProcessUsb::ProductId() const {
  if (!open_) return 0;
  return current_.box ? current_.box->ProductId() : kForeignProductId;
}

std::u16string InProcessUsb::ProductName() const {
  if (!open_) return {};
  return current_.box ? current_.box->ProductString() : kForeignName;
}

int InProcessUsb::EndpointCount() const { return static_cast<int>(endpoints_.size()); }

UsbEndpoint* InProcessUsb::Endpoint(int index) {
  if (index < 0 || index >= static_cast<int>(endpoints_.size())) return nullptr;
  return endpoints_[static_cast<std::size_t>(index)].get();
}

std::shared_ptr<VirtualDuplicator> InProcessUsb::OpenBox() const { return open_ ? current_.box : nullptr; }

}  // namespace nerivo::sim
