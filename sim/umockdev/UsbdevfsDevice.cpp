/*
 * Emulates usbdevfs for one virtual box: umockdev hands each ioctl on the device node to
 * HandleIoctl, which runs Dispatch under mutex_. Each open file has a Client holding its URBs in
 * submission order. Submit runs control requests at once and passes bulk and interrupt data to the
 * EndpointServer, Reap returns finished URBs in the order they finished, and Discard cancels one.
 * A transfer the server reports as Timeout stays pending and is asked again on each reap, and a
 * reported bus time holds a finished URB until its readyAt. Disconnect ends every pending URB with
 * -ENODEV.
 */
#include "sim/umockdev/UsbdevfsDevice.h"

#include <sys/ioctl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>
#include <algorithm>
#include <vector>

namespace nerivo::sim {
namespace {

// A reference to umockdev's view of client memory, released on scope exit.
class DataRef {
 public:
  // Takes over a reference the caller already owns. The destructor and move assignment drop it
  // with g_object_unref, and moves leave the source empty, so the reference is dropped exactly
  // once.
  explicit DataRef(UMockdevIoctlData* data = nullptr) : data_(data) {}
  ~DataRef() { Reset(); }
  DataRef(DataRef&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  DataRef& operator=(DataRef&& other) noexcept {
    if (this != &other) {
      Reset();
      data_ = other.data_;
      other.data_ = nullptr;
    }
    return *this;
  }
  DataRef(const DataRef&) = delete;
  DataRef& operator=(const DataRef&) = delete;

  UMockdevIoctlData* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }
  template <typename T>
  T* As() const {
    // Requires a non-empty reference covering at least sizeof(T) bytes; nothing here checks
    // either.
    return reinterpret_cast<T*>(data_->data);
  }

 private:
  void Reset() {
    if (data_) g_object_unref(data_);
    data_ = nullptr;
  }
  UMockdevIoctlData* data_;
};

// Resolves `length` bytes the pointer at `offset` of `data` points to. An
// empty result with `failed` false means a null pointer or a zero length.
DataRef Resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length, bool& failed) {
  GError* error = nullptr;
  UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(data, offset, length, &error);
  // Success is judged by the error, not the result, since a null pointer or zero length also
  // yields no data.
  failed = error != nullptr;
  if (error) g_error_free(error);
  return DataRef(resolved);
}

// Fail makes the program's ioctl return -1 with errno set to `error`; Succeed makes it return
// `result`, 0 by default.
void Fail(UMockdevIoctlClient* client, int error) { umockdev_ioctl_client_complete(client, -1, error); }
void Succeed(UMockdevIoctlClient* client, long result = 0) { umockdev_ioctl_client_complete(client, result, 0); }

// Maps a server outcome to the URB status a usbdevfs program reads: 0, -EPIPE for a stall, -ENODEV
// when the box went away, and -EPROTO otherwise.
int StatusOf(TransferStatus status) {
  switch (status) {
    case TransferStatus::Ok:
      return 0;
    case TransferStatus::Stall:
      return -EPIPE;
    case TransferStatus::Gone:
      return -ENODEV;
    case TransferStatus::Timeout:  // only at a discard
    case TransferStatus::Error:
      break;
  }
  return -EPROTO;
}

// Upper bound on the pause taken after a reap finds nothing ready.
constexpr std::chrono::microseconds kMostReapPause{1000};

// Reads a little-endian 16-bit field, as in a control setup packet: bytes 0x09 0x04 give 0x0409.
uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Completes an ioctl whose argument points to a T: `act` looks at it (and may
// fill it in) and returns 0 for success or an errno value.
template <typename T, typename Act>
void WithArgument(UMockdevIoctlClient* client, Act act) {
  // The argument is resolved as sizeof(T) bytes of client memory. A null pointer or a failed read
  // is answered with EFAULT before act runs.
  bool failed = false;
  DataRef data = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(T), failed);
  if (!data) return Fail(client, EFAULT);
  const int error = act(*data.As<T>());
  if (error != 0) return Fail(client, error);
  Succeed(client);
}

}  // namespace

// One submitted URB. Finish sets finished and status, and finishOrder then fixes its place in reap
// order. A readyAt still in the future keeps a finished URB from being reaped.
struct UsbdevfsDevice::Urb {
  DataRef urb;     // the client's struct usbdevfs_urb
  DataRef buffer;  // its buffer; empty for a zero length
  // The URB's address in the client's memory, which DISCARDURB names and Discard matches.
  unsigned long clientAddress = 0;
  uint8_t type = 0;
  uint8_t endpoint = 0;
  std::size_t length = 0;
  bool in = false;
  bool finished = false;
  uint64_t finishOrder = 0;
  int status = 0;
  std::size_t moved = 0;  // bytes taken or produced so far
  // Under a bandwidth limit a finished transfer is handed back this late.
  std::chrono::steady_clock::time_point readyAt{};
  std::vector<uint8_t> inData;  // produced bytes, copied out at the reap
};

// One per open file of the node. A URB lives here from a successful SUBMITURB until it is reaped
// or the file closes.
struct UsbdevfsDevice::Client {
  std::vector<std::unique_ptr<Urb>> urbs;  // in submission order
};

UsbdevfsDevice::UsbdevfsDevice(std::shared_ptr<EndpointServer> server, UsbIdentity identity, unsigned devnum,
                               std::function<void()> onGone)
    : server_(std::move(server)), identity_(std::move(identity)), devnum_(devnum), onGone_(std::move(onGone)) {}

UsbdevfsDevice::~UsbdevfsDevice() = default;

// Each signal connection holds its own heap copy of a shared_ptr to this device, deleted by
// ReleaseHolder when the connection goes. This keeps the device alive as long as the handler can
// call it, even after the bus resets its pointer. shared_from_this requires the device to be owned
// by a shared_ptr already.
UMockdevIoctlBase* UsbdevfsDevice::NewHandler() {
  UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
  g_signal_connect_data(handler, "handle-ioctl", G_CALLBACK(&UsbdevfsDevice::OnHandleIoctl),
                        new std::shared_ptr<UsbdevfsDevice>(shared_from_this()),
                        reinterpret_cast<GClosureNotify>(&UsbdevfsDevice::ReleaseHolder), GConnectFlags(0));
  g_signal_connect_data(handler, "client-connected", G_CALLBACK(&UsbdevfsDevice::OnClientConnected),
                        new std::shared_ptr<UsbdevfsDevice>(shared_from_this()),
                        reinterpret_cast<GClosureNotify>(&UsbdevfsDevice::ReleaseHolder), GConnectFlags(0));
  return handler;
}

void UsbdevfsDevice::ReleaseHolder(void* holder, void*) {
  delete static_cast<std::shared_ptr<UsbdevfsDevice>*>(holder);
}

// Always reports the ioctl as handled, since HandleIoctl returns true in every case.
int UsbdevfsDevice::OnHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  return (*static_cast<std::shared_ptr<UsbdevfsDevice>*>(self))->HandleIoctl(client) ? TRUE : FALSE;
}

void UsbdevfsDevice::OnClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  (*static_cast<std::shared_ptr<UsbdevfsDevice>*>(self))->ClientConnected(client);
}

// Runs once per client through the weak reference set in ClientConnected, and deletes the holder
// passed there. The client is already being finalized, so only its address is used, as the map
// key.
void UsbdevfsDevice::OnClientFinalized(void* self, GObject* client) {
  // umockdev drops its client object when the program closes the file.
  auto* holder = static_cast<std::shared_ptr<UsbdevfsDevice>*>(self);
  (*holder)->ClientClosed(reinterpret_cast<UMockdevIoctlClient*>(client));
  delete holder;
}

void UsbdevfsDevice::ClientConnected(UMockdevIoctlClient* client) {
  {
    std::lock_guard lock(mutex_);
    // Assignment replaces any existing entry for this client pointer.
    clients_[client] = std::make_unique<Client>();
  }
  // umockdev never says that a client went away; its object going tells.
  g_object_weak_ref(G_OBJECT(client), &UsbdevfsDevice::OnClientFinalized,
                    new std::shared_ptr<UsbdevfsDevice>(shared_from_this()));
}

void UsbdevfsDevice::ClientClosed(UMockdevIoctlClient* client) {
  std::lock_guard lock(mutex_);
  // Dropping the Client frees its URBs and their DataRefs, so unreaped URBs of a closed file no
  // longer count in OutstandingUrbs.
  clients_.erase(client);
}

// Only the first call has an effect. Pending URBs are finished with -ENODEV so the next reap can
// return them; already finished ones keep their status.
void UsbdevfsDevice::Disconnect() {
  std::lock_guard lock(mutex_);
  if (gone_) return;
  gone_ = true;
  for (auto& [client, state] : clients_) {
    for (auto& urb : state->urbs) {
      if (!urb->finished) Finish(*urb, -ENODEV);
    }
  }
}

// Counts URBs submitted and not yet reaped, finished or not, across all open files.
std::size_t UsbdevfsDevice::OutstandingUrbs() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [client, state] : clients_) n += state->urbs.size();
  return n;
}

std::size_t UsbdevfsDevice::OpenFiles() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

UrbCounts UsbdevfsDevice::CountsOn(uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(endpoint);
  return it == counts_.end() ? UrbCounts{} : it->second;
}

// Each ioctl first resets reapPause_, which only an empty reap sets. onGone_ runs at most once per
// device, after RunBulk has seen the server report Gone. It runs only after mutex_ is released, so
// the callback never runs while this device's lock is held.
bool UsbdevfsDevice::HandleIoctl(UMockdevIoctlClient* client) {
  bool announce = false;
  std::chrono::microseconds pause{0};
  {
    std::lock_guard lock(mutex_);
    reapPause_ = std::chrono::microseconds(0);
    Dispatch(client);
    pause = reapPause_;
    if (reportedGone_ && !announcedGone_) announce = announcedGone_ = true;
  }
  if (announce && onGone_) onGone_();
  // The answer is out; the next ioctl waits for this thread.
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
  return true;
}

void UsbdevfsDevice::Dispatch(UMockdevIoctlClient* client) {
  // operator[] inserts an empty slot for a client not yet seen; it is filled here so every ioctl
  // has a Client.
  std::unique_ptr<Client>& slot = clients_[client];
  if (!slot) slot = std::make_unique<Client>();
  Client& state = *slot;

  const unsigned long request = umockdev_ioctl_client_get_request(client);
  // Reaps are served even after Disconnect, so programs can collect URBs ended with -ENODEV; Reap
  // answers ENODEV once none are left.
  if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
    // Nothing here blocks: a blocking reap behaves like the non-blocking one.
    Reap(client, state);
    return;
  }
  if (gone_) {
    Fail(client, ENODEV);
    return;
  }

  switch (request) {
    case USBDEVFS_GET_CAPABILITIES:
      return WithArgument<uint32_t>(client, [](uint32_t& caps) {
        caps = kUsbdevfsCapabilities;
        return 0;
      });
    case USBDEVFS_GET_SPEED:
      // Returned as the ioctl result itself rather than through the argument. High speed matches
      // speed=480 in the sysfs record.
      return Succeed(client, USB_SPEED_HIGH);
    case USBDEVFS_CONNECTINFO:
      return WithArgument<usbdevfs_connectinfo>(client, [this](usbdevfs_connectinfo& info) {
        // devnum is the bus address given at construction, so it changes with each replug.
        info.devnum = devnum_;
        info.slow = 0;
        return 0;
      });
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
      return Fail(client, ENODATA);  // no kernel driver is bound to the interface
    case USBDEVFS_CLAIMINTERFACE:
      // Only interface 0 exists: claiming another gives ENOENT, and releasing another gives
      // EINVAL.
      return WithArgument<unsigned int>(client, [](unsigned int& number) { return number == 0 ? 0 : ENOENT; });
    case USBDEVFS_RELEASEINTERFACE:
      return WithArgument<unsigned int>(client, [](unsigned int& number) { return number == 0 ? 0 : EINVAL; });
    case USBDEVFS_DISCONNECT_CLAIM:
      return WithArgument<usbdevfs_disconnect_claim>(
          client, [](usbdevfs_disconnect_claim& claim) { return claim.interface == 0 ? 0 : ENOENT; });
    case USBDEVFS_SETINTERFACE:
      return WithArgument<usbdevfs_setinterface>(client, [](usbdevfs_setinterface& setting) {
        return setting.interface == 0 && setting.altsetting == 0 ? 0 : EINVAL;
      });
    case USBDEVFS_SETCONFIGURATION:
      // Accepts configuration 1, 0 or -1 without changing anything; any other value is EINVAL.
      return WithArgument<int>(client, [](int& value) { return value == 1 || value == 0 || value == -1 ? 0 : EINVAL; });
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
      // Only endpoints in the interface layout are known, so endpoint 0 and unknown addresses give
      // ENOENT. CLEAR_HALT also clears the server's halt, while RESETEP only checks the address.
      return WithArgument<unsigned int>(client, [this, request](unsigned int& endpoint) {
        bool known = false;
        for (const EndpointLayout& e : InterfaceEndpoints(identity_.inType)) known = known || e.address == endpoint;
        if (!known) return ENOENT;
        if (request == USBDEVFS_CLEAR_HALT) server_->ClearHalt(static_cast<uint8_t>(endpoint));
        return 0;
      });
    case USBDEVFS_RESET:
      // Accepted without effect: pending URBs and the server's state are left as they are.
      Succeed(client);
      return;
    case USBDEVFS_SUBMITURB:
      Submit(client, state);
      return;
    case USBDEVFS_DISCARDURB:
      Discard(client, state);
      return;
    default:
      // ENOTTY for any request not handled above.
      Fail(client, ENOTTY);
      return;
  }
}

// Checks run in this order: the urb struct, its length, the type against the endpoint, then the
// buffer. Any failure completes the ioctl with an errno and queues nothing. Once queued, the ioctl
// succeeds even if the transfer fails, since the transfer's outcome arrives as the status at reap.
void UsbdevfsDevice::Submit(UMockdevIoctlClient* client, Client& state) {
  // On a real bus the transfer starts as it is submitted; the time the
  // emulation takes to copy the buffer is no part of it.
  const auto submittedAt = std::chrono::steady_clock::now();
  bool failed = false;
  auto urb = std::make_unique<Urb>();
  urb->urb = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_urb), failed);
  if (!urb->urb) return Fail(client, EFAULT);
  // `u` points into the resolved data, which stays in place when the unique_ptr moves into
  // state.urbs below.
  const usbdevfs_urb& u = *urb->urb.As<usbdevfs_urb>();
  urb->clientAddress = urb->urb.get()->client_addr;
  urb->type = u.type;
  urb->endpoint = u.endpoint;
  urb->in = (u.endpoint & USB_DIR_IN) != 0;
  if (u.buffer_length < 0) return Fail(client, EINVAL);
  urb->length = static_cast<std::size_t>(u.buffer_length);

  if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
    // A control URB must target endpoint 0 in either direction and hold at least the 8-byte setup
    // packet.
    if ((u.endpoint & 0x7F) != 0 || urb->length < sizeof(usb_ctrlrequest)) return Fail(client, EINVAL);
  } else if (u.type == USBDEVFS_URB_TYPE_BULK || u.type == USBDEVFS_URB_TYPE_INTERRUPT) {
    const EndpointLayout* endpoint = nullptr;
    const std::vector<EndpointLayout> endpoints = InterfaceEndpoints(identity_.inType);
    for (const EndpointLayout& e : endpoints) {
      // Exact address match, so the direction bit must agree: 0x06 does not find the IN endpoint
      // 0x86.
      if (e.address == u.endpoint) endpoint = &e;
    }
    if (!endpoint) return Fail(client, ENOENT);
    // Like the kernel: a bulk URB may go to an interrupt endpoint, not the
    // other way round.
    if (u.type == USBDEVFS_URB_TYPE_INTERRUPT && endpoint->kind != EndpointKind::Interrupt) {
      return Fail(client, EINVAL);
    }
  } else {
    return Fail(client, EINVAL);
  }
  // A non-zero length needs a buffer; a zero length may have none, which leaves urb->buffer empty.
  if (urb->length > 0 && u.buffer == nullptr) return Fail(client, EFAULT);

  // Resolved through the urb struct's buffer field. For a control URB it covers the setup packet
  // and the data stage.
  urb->buffer = Resolve(urb->urb.get(), offsetof(usbdevfs_urb, buffer), urb->length, failed);
  if (failed || (urb->length > 0 && !urb->buffer)) return Fail(client, EFAULT);

  // Counted only after every check passes; control URBs are not counted.
  if (u.type == USBDEVFS_URB_TYPE_BULK) ++counts_[u.endpoint].bulk;
  if (u.type == USBDEVFS_URB_TYPE_INTERRUPT) ++counts_[u.endpoint].interrupt;
  Urb& submitted = *urb;
  state.urbs.push_back(std::move(urb));
  if (submitted.type == USBDEVFS_URB_TYPE_CONTROL) {
    // Control requests finish during submit. A bulk or interrupt URB stays unfinished when RunBulk
    // returns nothing, and is asked for again at reap.
    Finish(submitted, RunControl(submitted));
  } else if (auto status = RunBulk(submitted, submittedAt)) {
    Finish(submitted, *status);
  }
  Succeed(client);
}

int UsbdevfsDevice::RunControl(Urb& urb) {
  // Submit ensured urb.length is at least 8, so the setup packet can be read.
  const auto* setup = reinterpret_cast<const uint8_t*>(urb.buffer.get()->data);
  const uint8_t requestType = setup[0];
  const uint8_t request = setup[1];
  const uint16_t value = LE16(setup + 2);
  const uint16_t index = LE16(setup + 4);
  // The reply is cut to the smaller of wLength and the buffer room after the setup packet.
  // Example: wLength 255 with a 26-byte buffer allows 18 bytes, exactly one device descriptor.
  const std::size_t wanted = std::min<std::size_t>(LE16(setup + 6), urb.length - 8);

  auto reply = [&](std::vector<uint8_t> bytes) {
    bytes.resize(std::min(bytes.size(), wanted));
    urb.inData = std::move(bytes);
    urb.moved = urb.inData.size();
    return 0;
  };
  // GET_DESCRIPTOR is served only to the device recipient, while GET_STATUS takes any recipient
  // and answers two zero bytes. A descriptor StandardDescriptor lacks falls through to the stall
  // below.
  if (requestType == USB_DIR_IN && request == USB_REQ_GET_DESCRIPTOR) {
    auto answer = StandardDescriptor(identity_, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value), index);
    if (answer) return reply(std::move(*answer));
  } else if ((requestType & ~USB_RECIP_MASK) == USB_DIR_IN && request == USB_REQ_GET_STATUS) {
    return reply({0, 0});
  } else if (requestType == USB_DIR_IN && request == USB_REQ_GET_CONFIGURATION) {
    return reply({1});
  } else if ((requestType == USB_RECIP_DEVICE && request == USB_REQ_SET_CONFIGURATION && value == 1) ||
             (requestType == USB_RECIP_INTERFACE && request == USB_REQ_SET_INTERFACE && value == 0 && index == 0)) {
    // SET_CONFIGURATION 1 and SET_INTERFACE 0/0 succeed with no data and change nothing.
    return 0;
  } else if (requestType == USB_RECIP_ENDPOINT && request == USB_REQ_CLEAR_FEATURE && value == USB_ENDPOINT_HALT) {
    // wIndex carries the endpoint address whose halt is cleared on the server.
    server_->ClearHalt(static_cast<uint8_t>(index));
    return 0;
  }
  return -EPIPE;  // anything not understood stalls
}

// Calls the server once for the whole URB. It returns nothing while the server reports Timeout,
// leaving the URB pending; otherwise it returns the status for Finish. Byte counts from the server
// are capped at the URB's length.
std::optional<int> UsbdevfsDevice::RunBulk(Urb& urb, std::chrono::steady_clock::time_point start) {
  TransferResult result;
  if (urb.in) {
    // IN data lands in inData first, sized to the request and then trimmed to what the server
    // produced; Reap copies it into the client's buffer.
    urb.inData.resize(urb.length);
    result = server_->HostIn(urb.endpoint, urb.inData.data(), urb.length);
    result.bytes = std::min(result.bytes, urb.length);
    urb.inData.resize(result.bytes);
  } else {
    const auto* data = urb.buffer ? reinterpret_cast<const uint8_t*>(urb.buffer.get()->data) : nullptr;
    result = server_->HostOut(urb.endpoint, data, urb.length);
    result.bytes = std::min(result.bytes, urb.length);
  }
  urb.moved = result.bytes;
  // Transfers on one endpoint use the bus one after another: each starts at the later of its
  // submit time and the end of the previous one. Example: endpoint free at start + 2 ms and busy 1
  // ms gives readyAt start + 3 ms, which becomes the new free time.
  if (result.busy.count() > 0) {
    std::chrono::steady_clock::time_point& freeAt = endpointFreeAt_[urb.endpoint];
    urb.readyAt = std::max(start, freeAt) + result.busy;
    freeAt = urb.readyAt;
  }
  // Recorded under mutex_ so that HandleIoctl can run onGone_ after releasing the lock.
  if (result.status == TransferStatus::Gone) reportedGone_ = true;
  if (result.status == TransferStatus::Timeout) return std::nullopt;  // pending
  return StatusOf(result.status);
}

void UsbdevfsDevice::Finish(Urb& urb, int status) {
  urb.status = status;
  urb.finished = true;
  // finishCounter_ only grows, so finishOrder sets reap order; a URB finished again by Discard
  // moves behind all earlier ones.
  urb.finishOrder = ++finishCounter_;
}

void UsbdevfsDevice::Reap(UMockdevIoctlClient* client, Client& state) {
  if (!gone_) {
    // Ask the box again for reads it had nothing for, oldest first on each
    // endpoint, so that replies keep their order.
    std::vector<uint8_t> asked;
    for (auto& urb : state.urbs) {
      if (urb->finished || !urb->in || urb->type == USBDEVFS_URB_TYPE_CONTROL) continue;
      if (std::find(asked.begin(), asked.end(), urb->endpoint) != asked.end()) continue;
      asked.push_back(urb->endpoint);
      // The endpoint is marked as asked even when this URB is skipped for having moved bytes, so
      // later reads on that endpoint wait behind it.
      if (urb->moved > 0) continue;
      if (auto status = RunBulk(*urb, std::chrono::steady_clock::now())) Finish(*urb, *status);
    }
  }

  const auto now = std::chrono::steady_clock::now();
  auto next = state.urbs.end();
  for (auto it = state.urbs.begin(); it != state.urbs.end(); ++it) {
    const Urb& urb = **it;
    // A finished URB qualifies only once its readyAt has passed, except after Disconnect, when
    // every finished URB qualifies. Among those the lowest finishOrder wins, so URBs come back in
    // finishing order, not submission order.
    if (!urb.finished || (urb.readyAt > now && !gone_)) continue;
    if (next == state.urbs.end() || urb.finishOrder < (*next)->finishOrder) next = it;
  }
  if (next == state.urbs.end()) {
    // umockdev does not intercept poll(), so libusb asks again at once while
    // a transfer is on the bus or a read waits for the box. A real bus costs
    // the host no CPU meanwhile: the next ask is taken a little later (until
    // the transfer's bus time ends, at most 1 ms), so that the loop does not
    // take the CPU from the program on the other end.
    if (!gone_ && !state.urbs.empty()) {
      // Example: with one finished URB ready in 300 µs the pause is 300 µs; with only pending
      // reads it is the full 1 ms. HandleIoctl sleeps it after sending the answer.
      std::chrono::microseconds pause = kMostReapPause;
      for (const auto& urb : state.urbs)
        if (urb->finished && urb->readyAt > now)
          pause = std::min(pause, std::chrono::duration_cast<std::chrono::microseconds>(urb->readyAt - now));
      reapPause_ = pause;
    }
    // EAGAIN makes libusb ask again; ENODEV after Disconnect means nothing is left to reap.
    return Fail(client, gone_ ? ENODEV : EAGAIN);
  }

  bool failed = false;
  // The REAPURB argument points to a void* slot, where the URB's address is handed back.
  DataRef slot = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), failed);
  if (!slot) return Fail(client, EFAULT);

  Urb& urb = **next;
  auto* u = urb.urb.As<usbdevfs_urb>();
  // Results go into the client's usbdevfs_urb through the DataRef kept since submit.
  u->status = urb.status;
  u->actual_length = static_cast<int>(urb.moved);
  u->error_count = 0;
  if (urb.buffer && !urb.inData.empty()) {
    // A control URB's data stage follows the 8-byte setup packet, so the copy starts after it and
    // is cut to the room left.
    const std::size_t offset = urb.type == USBDEVFS_URB_TYPE_CONTROL ? sizeof(usb_ctrlrequest) : 0;
    const std::size_t n = std::min(urb.inData.size(), urb.length - offset);
    std::memcpy(urb.buffer.get()->data + offset, urb.inData.data(), n);
  }
  // Stores the client-side address of the usbdevfs_urb in the slot, so the program gets back the
  // pointer it submitted.
  umockdev_ioctl_data_set_ptr(slot.get(), 0, urb.urb.get());
  // Erasing frees the Urb and its DataRefs, so this URB is no longer reported or touched.
  state.urbs.erase(next);
  Succeed(client);
}

// Looks for a URB whose client address matches. If it is still pending, or finished but before its
// readyAt, it is finished again with -ENOENT and made ready now, so the next reap returns it. A
// URB already reapable, or an unknown address, gives EINVAL.
void UsbdevfsDevice::Discard(UMockdevIoctlClient* client, Client& state) {
  const unsigned long address = *reinterpret_cast<unsigned long*>(umockdev_ioctl_client_get_arg(client)->data);
  const auto now = std::chrono::steady_clock::now();
  for (auto& urb : state.urbs) {
    if (urb->clientAddress != address) continue;
    // Still on the bus, as far as the host can tell: cancelled.
    if (!urb->finished || urb->readyAt > now) {
      Finish(*urb, -ENOENT);
      urb->readyAt = now;
      return Succeed(client);
    }
  }
  Fail(client, EINVAL);
}

}  // namespace nerivo::sim
