// UsbDevice on libusb-1.0, with its synchronous transfer API.
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "link/UsbDevice.h"
#include "link/WireFormat.h"

namespace nerivo {

namespace {

constexpr int kInterface = 0;
constexpr int kMaxDevices = 255;
constexpr int kStringDescriptorBytes = 255;
constexpr uint16_t kFallbackLanguage = 0x0409;  // US English, when the device lists none

// One endpoint of the open device. It shares the device's context and handle, so it is only valid
// until Close, which clears endpoints_ before the handle is closed.
class LibusbEndpoint final : public UsbEndpoint {
 public:
  LibusbEndpoint(libusb_context* context, libusb_device_handle* handle, uint8_t address, uint8_t transferType)
      : context_(context), handle_(handle), address_(address), transferType_(transferType) {}

  uint8_t Address() const override { return address_; }

  // A transfer submitted and waited for the way libusb's own synchronous
  // calls do it, but kept where AbortTransfers can cancel it from another
  // thread: the link ends a read that waits on a silent box that way.
  bool Transfer(uint8_t* buffer, int32_t& length) override {
    // `length` goes in as the byte count wanted and comes back as the count moved; it is reset
    // here so that every early false reports 0 bytes.
    const int wanted = length;
    length = 0;
    if (wanted < 0 || buffer == nullptr) return false;
    if (transferType_ != LIBUSB_TRANSFER_TYPE_INTERRUPT && transferType_ != LIBUSB_TRANSFER_TYPE_BULK) {
      return false;  // control and isochronous endpoints carry nothing of ours
    }
    // libusb waits without limit for 0; a zero time-out of ours would mean
    // "do not wait", which a transfer that is waited for cannot do: wait 1 ms.
    const uint32_t ours = Timeout();
    // Worked cases: Timeout() of 500 gives 500 ms, 0 gives 1 ms, and kNoTimeout gives libusb's 0,
    // which waits without limit.
    const unsigned int timeout = ours == kNoTimeout ? 0u : (ours == 0 ? 1u : static_cast<unsigned int>(ours));
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr) return false;
    // Set to 1 by Finished, which libusb calls from the event handling done on this same thread in
    // the loop below; the loop polls it.
    int completed = 0;
    if (transferType_ == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
      libusb_fill_interrupt_transfer(transfer, handle_, address_, buffer, wanted, &Finished, &completed, timeout);
    } else {
      libusb_fill_bulk_transfer(transfer, handle_, address_, buffer, wanted, &Finished, &completed, timeout);
    }
    {
      // Submission and the push into pending_ happen under one lock, so AbortTransfers, which
      // takes the same lock, never finds a submitted transfer that is missing from pending_.
      std::lock_guard<std::mutex> lock(mutex_);
      if (libusb_submit_transfer(transfer) != LIBUSB_SUCCESS) {
        libusb_free_transfer(transfer);
        return false;
      }
      pending_.push_back(transfer);
    }
    // Each call handles events until `completed` is set or some event was processed;
    // LIBUSB_ERROR_INTERRUPTED only means it returned early, so the loop goes on.
    while (completed == 0) {
      const int result = libusb_handle_events_completed(context_, &completed);
      if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED) {
        // Event handling broke down: cancel, and wait for the cancellation.
        Cancel(transfer);
        // If event handling fails again while waiting for the cancellation, the wait is given up
        // and `completed` stays 0, so the call returns false.
        while (completed == 0)
          if (libusb_handle_events_completed(context_, &completed) < 0) break;
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Removed from pending_ before it is freed, so a later AbortTransfers cannot cancel a freed
      // transfer.
      pending_.erase(std::find(pending_.begin(), pending_.end(), transfer));
    }
    length = transfer->actual_length;  // also on time-out: what arrived or left before it
    // A transfer ended by time-out or by AbortTransfers has another status, so it returns false
    // while `length` still holds the partial count.
    const bool ok = completed != 0 && transfer->status == LIBUSB_TRANSFER_COMPLETED;
    libusb_free_transfer(transfer);
    return ok;
  }

  // Cancels the transfers that are being waited for on this endpoint; each
  // then returns with what had moved.
  void AbortTransfers() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // libusb_cancel_transfer only requests the cancellation; each waiting Transfer sees it finish
    // through its own event loop and returns false.
    for (libusb_transfer* transfer : pending_) libusb_cancel_transfer(transfer);
  }

  void ResetEndpoint() override {
    // Address 0 is the control endpoint, which has no halt to clear.
    if (address_ != 0) libusb_clear_halt(handle_, address_);
  }

 private:
  // user_data points at the `completed` flag of the Transfer call that submitted this transfer.
  static void LIBUSB_CALL Finished(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

  void Cancel(libusb_transfer* transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    libusb_cancel_transfer(transfer);
  }

  libusb_context* context_;
  libusb_device_handle* handle_;
  uint8_t address_;
  uint8_t transferType_;
  std::mutex mutex_;
  std::vector<libusb_transfer*> pending_;
};

class LibusbDevice final : public UsbDevice {
 public:
  explicit LibusbDevice(UsbDiagnosticSink sink) : sink_(std::move(sink)) {
    const int result = libusb_init(&context_);
    if (result != LIBUSB_SUCCESS) {
      // With no context, CountDevices returns 0 and nothing can be opened; the destructor skips
      // libusb_exit.
      context_ = nullptr;
      Tell("USB: libusb could not start (%s); no duplicator can be reached\r\n", libusb_strerror(result));
    }
  }

  ~LibusbDevice() override {
    Close();
    ReleaseSnapshot();
    if (context_ != nullptr) libusb_exit(context_);
  }

  int CountDevices() override {
    // Each count drops the references of the previous snapshot, so indexes from an earlier count
    // no longer refer to the same devices.
    ReleaseSnapshot();
    if (context_ == nullptr) return 0;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    if (count < 0) {
      Tell("USB: cannot list the devices (%s)\r\n", libusb_strerror(static_cast<int>(count)));
      return 0;
    }
    for (ssize_t i = 0; i < count && static_cast<int>(snapshot_.size()) < kMaxDevices; ++i) {
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) continue;
      if (descriptor.idVendor != kVendorId) continue;
      // The extra reference keeps the device alive after the list is freed with unref set to 1
      // just below.
      snapshot_.push_back(libusb_ref_device(list[i]));  // kept until the next count
    }
    libusb_free_device_list(list, 1);
    return static_cast<int>(snapshot_.size());
  }

  std::string Location(int index) const override {
    if (index < 0 || index >= static_cast<int>(snapshot_.size())) return {};
    const auto [bus, address] = Where(snapshot_[static_cast<std::size_t>(index)]);
    return "bus " + std::to_string(bus) + " address " + std::to_string(address);
  }

  bool Open(int index) override {
    // Any open device is closed first; `index` refers to the snapshot of the last CountDevices.
    Close();
    if (index < 0 || index >= static_cast<int>(snapshot_.size())) return false;
    libusb_device* usb = snapshot_[static_cast<std::size_t>(index)];

    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(usb, &handle);
    if (opened != LIBUSB_SUCCESS) {
      ReportOpenFailure(usb, opened);
      return false;
    }
    libusb_set_auto_detach_kernel_driver(handle, 1);  // not supported everywhere; claiming tells
    const int claimed = libusb_claim_interface(handle, kInterface);
    if (claimed != LIBUSB_SUCCESS) {
      // refused_ is keyed by bus and address, and insert reports true only the first time, so the
      // message appears once per device until an Open succeeds and the entry is erased below.
      if (refused_.insert(Where(usb)).second) {
        Tell("USB: cannot claim interface 0 of the device at bus %d address %d (%s); is another program using it?\r\n",
             libusb_get_bus_number(usb), libusb_get_device_address(usb), libusb_strerror(claimed));
      }
      libusb_close(handle);
      return false;
    }
    // A device that opened is forgotten as refused, so a later failure on it is reported again.
    refused_.erase(Where(usb));
    handle_ = handle;
    // Close has zeroed descriptor_ beforehand, so if this read fails the vendor and product ids
    // read as 0.
    libusb_get_device_descriptor(usb, &descriptor_);
    ReadEndpoints(usb);
    ReadProductName();
    return true;
  }

  bool IsOpen() const override { return handle_ != nullptr; }

  void Close() override {
    // Endpoints are dropped even when no handle is open, since each one holds the handle that is
    // about to be closed.
    endpoints_.clear();
    productName_.clear();
    descriptor_ = {};
    if (handle_ == nullptr) return;
    libusb_release_interface(handle_, kInterface);  // gives a detached kernel driver back
    libusb_close(handle_);
    handle_ = nullptr;
  }

  uint16_t VendorId() const override { return descriptor_.idVendor; }
  uint16_t ProductId() const override { return descriptor_.idProduct; }
  std::u16string ProductName() const override { return productName_; }
  // Both counting and lookup report nothing while closed, even though endpoints_ might not be
  // empty.
  int EndpointCount() const override { return handle_ == nullptr ? 0 : static_cast<int>(endpoints_.size()); }
  UsbEndpoint* Endpoint(int index) override {
    if (handle_ == nullptr || index < 0 || index >= static_cast<int>(endpoints_.size())) return nullptr;
    return endpoints_[static_cast<std::size_t>(index)].get();
  }

 private:
  template <typename... Args>
  void Tell(const char* format, Args... args) {
    if (!sink_) return;
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    sink_(text);
  }

  static std::pair<int, int> Where(libusb_device* usb) {
    return {libusb_get_bus_number(usb), libusb_get_device_address(usb)};
  }

  // Said once per device until it opens, not on every look for duplicators.
  void ReportOpenFailure(libusb_device* usb, int error) {
    if (!refused_.insert(Where(usb)).second) return;
    const int bus = libusb_get_bus_number(usb);
    const int address = libusb_get_device_address(usb);
    if (error == LIBUSB_ERROR_ACCESS) {
      Tell(
          "USB: no permission to open the duplicator at bus %d address %d. Install the udev rule "
          "packaging/70-nerivo-duplicator.rules into /etc/udev/rules.d/, then reload the rules "
          "(udevadm control --reload-rules) and plug the duplicator in again.\r\n",
          bus, address);
    } else {
      Tell("USB: cannot open the device at bus %d address %d (%s)\r\n", bus, address, libusb_strerror(error));
    }
  }

  void ReadEndpoints(libusb_device* usb) {
    endpoints_.clear();
    // Index 0 is always the control endpoint at address 0, present even when the configuration
    // cannot be read; the interface's endpoints follow from index 1, in descriptor order.
    endpoints_.push_back(std::make_unique<LibusbEndpoint>(context_, handle_, 0x00, LIBUSB_TRANSFER_TYPE_CONTROL));
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(usb, &config) != LIBUSB_SUCCESS || config == nullptr) return;
    if (config->bNumInterfaces > kInterface && config->interface[kInterface].num_altsetting > 0) {
      const libusb_interface_descriptor& setting = config->interface[kInterface].altsetting[0];
      for (int i = 0; i < setting.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& endpoint = setting.endpoint[i];
        endpoints_.push_back(
            std::make_unique<LibusbEndpoint>(context_, handle_, endpoint.bEndpointAddress,
                                             static_cast<uint8_t>(endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK)));
      }
    }
    libusb_free_config_descriptor(config);
  }

  // The product string as the device holds it: UTF-16 units, at most 126.
  void ReadProductName() {
    productName_.clear();
    if (descriptor_.iProduct == 0) return;
    unsigned char data[kStringDescriptorBytes] = {};
    uint16_t language = kFallbackLanguage;
    const int languages = libusb_get_string_descriptor(handle_, 0, 0, data, sizeof data);
    // Descriptor 0 lists language ids as little-endian 16-bit words from byte 2, and the first one
    // is used: bytes 0x09 and 0x04 give 0x0409.
    if (languages >= 4 && data[1] == LIBUSB_DT_STRING) language = static_cast<uint16_t>(data[2] | (data[3] << 8));
    const int got = libusb_get_string_descriptor(handle_, descriptor_.iProduct, language, data, sizeof data);
    if (got < 2 || data[1] != LIBUSB_DT_STRING) return;
    // The count is bounded both by what arrived and by the descriptor's own length byte; units are
    // read in little-endian pairs from byte 2, and an odd last byte is dropped. For example, a
    // length of 10 yields the units at bytes 2, 4, 6 and 8, which makes four of them.
    const int bytes = std::min(got, static_cast<int>(data[0]));
    for (int i = 2; i + 1 < bytes; i += 2) productName_.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }

  void ReleaseSnapshot() {
    for (libusb_device* usb : snapshot_) libusb_unref_device(usb);
    snapshot_.clear();
  }

  UsbDiagnosticSink sink_;
  libusb_context* context_ = nullptr;
  std::vector<libusb_device*> snapshot_;
  // Bus and address of devices already reported as not openable or not claimable, so that repeated
  // scans stay quiet.
  std::set<std::pair<int, int>> refused_;
  libusb_device_handle* handle_ = nullptr;
  libusb_device_descriptor descriptor_{};
  std::u16string productName_;
  std::vector<std::unique_ptr<LibusbEndpoint>> endpoints_;
};

}  // namespace

// The returned device starts with no snapshot; CountDevices must run before Location or Open can
// find any index.
std::unique_ptr<UsbDevice> CreateLibusbDevice(UsbDiagnosticSink sink) {
  return std::make_unique<LibusbDevice>(std::move(sink));
}

}  // namespace nerivo
