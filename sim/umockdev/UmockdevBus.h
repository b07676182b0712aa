// Virtual boxes on a USB bus that real libusb sees through umockdev: each box
// is a device 2852:xxxx in umockdev's test bed whose usbdevfs ioctls a
// UsbdevfsDevice answers. Programs reach it when they run under umockdev's
// preload library with UMOCKDEV_DIR set, which the bus sets for this
// process and its children. One bus at a time in a process: umockdev keeps
// its test bed in the environment.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/umockdev/EndpointServer.h"
#include "sim/umockdev/UsbDescriptors.h"
#include "sim/umockdev/UsbdevfsDevice.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace nerivo::sim {

class UmockdevBus {
 public:
  // `onVanished` runs on umockdev's thread when a box vanishes by itself in
  // the middle of a transfer; the owner then calls Unplug from its own thread.
  explicit UmockdevBus(std::function<void(int number)> onVanished = {});
  ~UmockdevBus();
  UmockdevBus(const UmockdevBus&) = delete;
  UmockdevBus& operator=(const UmockdevBus&) = delete;

  // Plugs a new box into the next free port; returns its number (1, 2, ...).
  int Add(std::shared_ptr<EndpointServer> server, UsbIdentity identity);

  // Takes box `number` off the bus, as pulling its cable does: open handles
  // see "no device", and programs that watch for hot-plug events see it go.
  // False when there is no such box or it is unplugged already.
  bool Unplug(int number);
  // Plugs it back in, under a new device address. False as above.
  bool Plug(int number);

  bool IsPlugged(int number) const;
  int Count() const;
  // "/dev/bus/usb/001/002" style node of a plugged box; empty otherwise.
  std::string DeviceNode(int number) const;
  // URBs of a plugged box that are submitted and not reaped yet.
  std::size_t OutstandingUrbs(int number) const;
  // Files open on the device node of a plugged box.
  std::size_t OpenFiles(int number) const;
  // URB types seen on an endpoint of a plugged box since it was plugged in.
  UrbCounts CountsOn(int number, uint8_t endpoint) const;

 private:
  struct Box;
  Box* Find(int number);
  const Box* Find(int number) const;
  void PlugIn(Box& box);
  unsigned NextDeviceAddress();

  const std::function<void(int)> onVanished_;
  mutable std::mutex mutex_;
  UMockdevTestbed* testbed_ = nullptr;
  std::vector<std::unique_ptr<Box>> boxes_;
  unsigned lastAddress_ = 1;
};

}  // namespace nerivo::sim
