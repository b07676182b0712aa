// One plugged-in box as the kernel's usbdevfs shows it to libusb: answers the
// ioctls on its device node (umockdev forwards them from the programs that
// opened it) and keeps the URBs of every open file until they are reaped.
#pragma once

#include <cstdint>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "sim/umockdev/EndpointServer.h"
#include "sim/umockdev/UsbDescriptors.h"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _GObject GObject;

namespace nerivo::sim {

// Capabilities reported to libusb. Scatter-gather lets a 4 MiB transfer
// travel as one URB.
inline constexpr uint32_t kUsbdevfsCapabilities = 0x01 | 0x02 | 0x04 | 0x08 | 0x10;

struct UrbCounts {
  uint64_t bulk = 0;
  uint64_t interrupt = 0;
};

class UsbdevfsDevice : public std::enable_shared_from_this<UsbdevfsDevice> {
 public:
  // `onGone` runs (on umockdev's thread, once) when the box itself reports
  // that it is gone in the middle of a transfer.
  UsbdevfsDevice(std::shared_ptr<EndpointServer> server, UsbIdentity identity, unsigned devnum,
                 std::function<void()> onGone = {});
  ~UsbdevfsDevice();
  UsbdevfsDevice(const UsbdevfsDevice&) = delete;
  UsbdevfsDevice& operator=(const UsbdevfsDevice&) = delete;

  // A new umockdev handler for the device node (the caller owns the
  // reference). It keeps this object alive while umockdev or a client uses it.
  UMockdevIoctlBase* NewHandler();

  // The box left the bus: pending URBs end with -ENODEV, every later ioctl
  // fails with ENODEV once the finished URBs are reaped.
  void Disconnect();

  // URBs submitted and not yet reaped, over all open files.
  std::size_t OutstandingUrbs() const;
  // Files open on the device node, as far as the device knows.
  std::size_t OpenFiles() const;
  // URBs accepted so far on `endpoint`, by usbdevfs type (bulk, interrupt).
  UrbCounts CountsOn(uint8_t endpoint) const;

 private:
  struct Urb;
  struct Client;

  bool HandleIoctl(UMockdevIoctlClient* client);
  void Dispatch(UMockdevIoctlClient* client);
  void ClientConnected(UMockdevIoctlClient* client);
  void ClientClosed(UMockdevIoctlClient* client);

  void Submit(UMockdevIoctlClient* client, Client& state);
  void Reap(UMockdevIoctlClient* client, Client& state);
  void Discard(UMockdevIoctlClient* client, Client& state);
  int RunControl(Urb& urb);  // the URB's status
  // Nothing while it stays pending. Under a bandwidth limit the transfer's
  // bus time counts from `start`.
  std::optional<int> RunBulk(Urb& urb, std::chrono::steady_clock::time_point start);
  void Finish(Urb& urb, int status);

  static int OnHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
  static void OnClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self);
  static void OnClientFinalized(void* self, GObject* client);
  static void ReleaseHolder(void* holder, void* closure);

  const std::shared_ptr<EndpointServer> server_;
  const UsbIdentity identity_;
  const unsigned devnum_;
  const std::function<void()> onGone_;

  mutable std::mutex mutex_;
  bool gone_ = false;           // off the bus: every ioctl fails
  bool reportedGone_ = false;   // the box said so during a transfer
  bool announcedGone_ = false;  // onGone_ ran
  uint64_t finishCounter_ = 0;
  // How long the reap that found nothing to hand back pauses before the
  // next ioctl is taken (see Reap).
  std::chrono::microseconds reapPause_{0};
  // Under a bandwidth limit: when each endpoint has carried what it was
  // given. An endpoint's transfers go one after another; the host
  // controller interleaves those of different endpoints.
  std::map<uint8_t, std::chrono::steady_clock::time_point> endpointFreeAt_;
  std::map<UMockdevIoctlClient*, std::unique_ptr<Client>> clients_;
  std::map<uint8_t, UrbCounts> counts_;
};

}  // namespace nerivo::sim
