/*
 * Runs one umockdev test bed per process and keeps a list of virtual USB boxes on bus 1, each
 * backed by a UsbdevfsDevice that answers the usbdevfs ioctls on its device node. Add creates a
 * box and plugs it in. PlugIn attaches the device's ioctl handler to a /dev/bus/usb node, then
 * adds a udev record with sysfs attributes and the descriptor blob. Unplug reverses those steps
 * but keeps the box, and Plug repeats PlugIn under a new address. Add, Plug, Unplug and the
 * queries all hold mutex_, which guards boxes_ and lastAddress_.
 */
#include "sim/umockdev/UmockdevBus.h"

#include <umockdev.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace nerivo::sim {
namespace {

// Every box sits on this one bus, so the number appears in each sysfs path, node name, BUSNUM and
// minor number built below.
constexpr int kBusNumber = 1;
// Highest USB device address. NextDeviceAddress hands out 2 through 127 and then wraps back to 2.
constexpr unsigned kMaxDeviceAddress = 127;

// Renders bytes as upper-case hex, two digits each with no separators; for example {0x12, 0x01}
// gives "1201". The buffer has room for two digits and the terminating NUL.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    text += digits;
  }
  return text;
}

// The product string as a sysfs attribute: printable ASCII, the rest as '?'.
std::string AsciiProduct(const std::u16string& product) {
  std::string text;
  // Each UTF-16 unit maps to one char. So u"SD Duplicator" is copied unchanged, while any unit
  // outside 0x20..0x7E becomes '?', including each half of a surrogate pair.
  for (char16_t unit : product) text += (unit >= 0x20 && unit < 0x7F) ? static_cast<char>(unit) : '?';
  return text;
}

}  // namespace

// Per-box state. Number, server and identity last for the life of the bus. Node, address and
// device are set by PlugIn and cleared by Unplug, and a non-null device is the test for plugged.
struct UmockdevBus::Box {
  int number = 0;
  std::shared_ptr<EndpointServer> server;
  UsbIdentity identity;
  std::string sysPath;  // /sys/devices/usb1/1-N
  std::string node;     // /dev/bus/usb/001/DDD while plugged
  unsigned address = 0;
  std::shared_ptr<UsbdevfsDevice> device;  // while plugged
};

namespace {
// The constructor sets this with exchange, so a second bus in the process throws. It is cleared
// again when test bed creation fails and in the destructor.
std::atomic<bool> g_busExists{false};  // umockdev keeps one test bed in the environment
}  // namespace

UmockdevBus::UmockdevBus(std::function<void(int number)> onVanished) : onVanished_(std::move(onVanished)) {
  if (g_busExists.exchange(true)) throw std::logic_error("a second umockdev bus in one process");
  testbed_ = umockdev_testbed_new();
  if (!testbed_) {
    g_busExists = false;
    throw std::runtime_error("umockdev could not create its test bed");
  }
}

// Plugged devices are disconnected before the test bed is released, which ends their pending URBs
// with -ENODEV. The flag is cleared last, so a new bus can be made afterwards.
UmockdevBus::~UmockdevBus() {
  for (auto& box : boxes_) {
    if (box->device) box->device->Disconnect();
  }
  g_object_unref(testbed_);
  g_busExists = false;
}

int UmockdevBus::Add(std::shared_ptr<EndpointServer> server, UsbIdentity identity) {
  std::lock_guard lock(mutex_);
  auto box = std::make_unique<Box>();
  // The number is the box's 1-based position. Because it is set before push_back, it matches
  // Find's index number - 1, and it is never reused. Example: with two boxes, the new one is 3 and
  // its sysfs path is /sys/devices/usb1/1-3.
  box->number = static_cast<int>(boxes_.size()) + 1;
  box->server = std::move(server);
  box->identity = std::move(identity);
  box->sysPath = "/sys/devices/usb" + std::to_string(kBusNumber) + "/" + std::to_string(kBusNumber) + "-" +
                 std::to_string(box->number);
  // If PlugIn throws, the box is never pushed, so Count and later numbers stay unchanged.
  PlugIn(*box);
  boxes_.push_back(std::move(box));
  return boxes_.back()->number;
}

unsigned UmockdevBus::NextDeviceAddress() {
  // Like the kernel, a device plugged in again gets a new address.
  for (unsigned tries = 0; tries < kMaxDeviceAddress; ++tries) {
    // Starting from lastAddress_ = 1, the first address is 2, and after 127 it wraps to 2. Only
    // plugged boxes hold an address, and 127 tries visit every candidate, so the throw below
    // happens only when 2 through 127 are all in use.
    lastAddress_ = lastAddress_ >= kMaxDeviceAddress ? 2 : lastAddress_ + 1;
    bool used = false;
    for (const auto& box : boxes_) used = used || (box->device && box->address == lastAddress_);
    if (!used) return lastAddress_;
  }
  throw std::runtime_error("no free USB device address");
}

// Two steps, each undone if the next one fails: the ioctl handler goes on the node, then the udev
// record goes into the test bed. On success box.device is set; on any throw it is reset, so the
// box stays unplugged.
void UmockdevBus::PlugIn(Box& box) {
  box.address = NextDeviceAddress();
  char node[64];
  // Example: address 2 gives /dev/bus/usb/001/002.
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03u", kBusNumber, box.address);
  box.node = node;
  std::function<void()> onGone;
  // The lambda captures the bus's callback and the box number, not the bus itself, so the device
  // can report the number from its own thread. It stays empty when no onVanished was given.
  if (onVanished_) onGone = [callback = onVanished_, number = box.number] { callback(number); };
  box.device = std::make_shared<UsbdevfsDevice>(box.server, box.identity, box.address, std::move(onGone));

  // The ioctl handler first, so that the device answers as soon as a
  // program hears of it.
  UMockdevIoctlBase* handler = box.device->NewHandler();
  GError* error = nullptr;
  const bool attached = umockdev_testbed_attach_ioctl(testbed_, box.node.c_str(), handler, &error);
  // The reference returned by NewHandler is dropped whether or not attach succeeded.
  g_object_unref(handler);
  if (!attached) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    box.device.reset();
    throw std::runtime_error("umockdev could not attach the device node: " + message);
  }

  // Minor number as usbdevfs numbers nodes under major 189: 128 per bus, then address minus one.
  // Example: bus 1, address 5 gives 4.
  const unsigned minor = (kBusNumber - 1) * 128 + (box.address - 1);
  char record[512];
  // P takes the sysfs path without "/sys" and N takes the node without "/dev/". E lines are udev
  // properties and A lines are sysfs attributes. The 100 in PRODUCT matches the device release
  // 0x0100 in the device descriptor.
  std::snprintf(record, sizeof record,
                "P: %s\n"
                "N: %s\n"
                "E: SUBSYSTEM=usb\n"
                "E: DEVTYPE=usb_device\n"
                "E: DEVNAME=%s\n"
                "E: PRODUCT=%x/%x/100\n"
                "E: BUSNUM=%03d\n"
                "E: DEVNUM=%03u\n"
                "E: MAJOR=189\n"
                "E: MINOR=%u\n"
                "A: busnum=%d\n"
                "A: devnum=%u\n"
                "A: dev=189:%u\n"
                "A: idVendor=%04x\n"
                "A: idProduct=%04x\n"
                "A: bConfigurationValue=1\n"
                "A: bNumConfigurations=1\n"
                "A: speed=480\n",
                box.sysPath.substr(4).c_str(), box.node.substr(5).c_str(), box.node.c_str(), box.identity.vendorId,
                box.identity.productId, kBusNumber, box.address, minor, kBusNumber, box.address, minor,
                box.identity.vendorId, box.identity.productId);
  // The H attribute carries binary content as hex, here the device and configuration descriptors
  // from DescriptorBlob.
  const std::string description = std::string(record) + "H: descriptors=" + Hex(DescriptorBlob(box.identity)) + "\n";
  // Under the preload library this also announces the device ("add").
  if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &error)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    // Undoes the first step, so the node no longer answers ioctls.
    umockdev_testbed_detach_ioctl(testbed_, box.node.c_str(), nullptr);
    box.device.reset();
    throw std::runtime_error("umockdev refused the device: " + message);
  }
  // Set after the record is added, because the attribute belongs to the sysfs path that record
  // created.
  umockdev_testbed_set_attribute(testbed_, box.sysPath.c_str(), "product",
                                 AsciiProduct(box.identity.productString).c_str());
}

// Reverse of PlugIn. Disconnect runs first, so pending URBs end and new ioctls fail with ENODEV.
// Then come the remove event (sent only under the preload library), the sysfs entry and the ioctl
// handler. The Box itself stays, so its number remains valid for Plug.
bool UmockdevBus::Unplug(int number) {
  std::lock_guard lock(mutex_);
  Box* box = Find(number);
  if (!box || !box->device) return false;
  box->device->Disconnect();
  if (umockdev_in_mock_environment()) umockdev_testbed_uevent(testbed_, box->sysPath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, box->sysPath.c_str());
  umockdev_testbed_detach_ioctl(testbed_, box->node.c_str(), nullptr);
  box->device.reset();
  // Cleared so that DeviceNode returns empty while the box is unplugged.
  box->node.clear();
  return true;
}

bool UmockdevBus::Plug(int number) {
  std::lock_guard lock(mutex_);
  Box* box = Find(number);
  if (!box || box->device) return false;
  // PlugIn picks a fresh address, so the node path differs from the one before.
  PlugIn(*box);
  return true;
}

bool UmockdevBus::IsPlugged(int number) const {
  std::lock_guard lock(mutex_);
  const Box* box = Find(number);
  return box && box->device;
}

// Counts boxes whether plugged or not, so it is also the highest valid number.
int UmockdevBus::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(boxes_.size());
}

std::string UmockdevBus::DeviceNode(int number) const {
  std::lock_guard lock(mutex_);
  const Box* box = Find(number);
  return box ? box->node : std::string();
}

std::size_t UmockdevBus::OutstandingUrbs(int number) const {
  std::lock_guard lock(mutex_);
  const Box* box = Find(number);
  return box && box->device ? box->device->OutstandingUrbs() : 0;
}

std::size_t UmockdevBus::OpenFiles(int number) const {
  std::lock_guard lock(mutex_);
  const Box* box = Find(number);
  return box && box->device ? box->device->OpenFiles() : 0;
}

UrbCounts UmockdevBus::CountsOn(int number, uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  const Box* box = Find(number);
  return box && box->device ? box->device->CountsOn(endpoint) : UrbCounts{};
}

// Numbers 1 to Count map to boxes_[number - 1]; zero, negatives and numbers past the end give
// null.
UmockdevBus::Box* UmockdevBus::Find(int number) {
  return number >= 1 && number <= static_cast<int>(boxes_.size()) ? boxes_[number - 1].get() : nullptr;
}

const UmockdevBus::Box* UmockdevBus::Find(int number) const {
  return number >= 1 && number <= static_cast<int>(boxes_.size()) ? boxes_[number - 1].get() : nullptr;
}

}  // namespace nerivo::sim
