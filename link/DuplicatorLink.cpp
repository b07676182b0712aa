#include "link/DuplicatorLink.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <new>
#include <system_error>
#include <thread>

#include "link/ImageSender.h"
#include "link/LinkWorker.h"

namespace nerivo {

namespace {

using Clock = LinkWorker::Clock;
using std::chrono::milliseconds;

constexpr uint32_t kIdleReadTimeout = 10000;  // in endpoint, first four empty reads
constexpr uint32_t kIdleCommandTimeout = 30;  // command endpoint, first four empty reads
constexpr uint32_t kSilentTimeout = 20;       // both, from the fifth empty read on
constexpr int32_t kIdleReadsBeforeShortWait = 4;
// The state request and the operator's commands, sent from the main loop. A
// box takes a command frame within milliseconds; one whose command endpoint
// takes nothing holds the window up this long (and the reader's requests,
// which wait for the endpoint, find it busy) instead of for ever.
constexpr uint32_t kCommandTimeout = 1000;
constexpr int32_t kIdleReadsBeforeDrop = 20;  // the 21st empty read in a row drops
constexpr int32_t kPollsBeforeStateRequest = 5;
constexpr uint32_t kEnumerateInTimeout = 3000;
constexpr uint32_t kEnumerateCommandTimeout = 1500;
constexpr int kIdentityAttempts = 5;
constexpr uint32_t kOutTimeout = 5000;
constexpr uint32_t kKeepTimeout = 0;  // SendCommandFrame: leave the time-out as it is
constexpr std::size_t kChecksumBlock = 128 * 1024;
constexpr int kChecksumBlocks = 8;
constexpr std::size_t kFirstChunkDumpBytes = 640;
constexpr std::size_t kProductNameLimit = 255;
// Bytes consumed from the front of the receive buffer before it is compacted.
constexpr std::size_t kCompactThreshold = 64 * 1024;
// Bytes of a hex dump per log entry, so an entry stays well inside the line limit.
constexpr std::size_t kDumpBytesPerEntry = 1024;
// The largest payload of any frame the box sends: the whole system state. A
// header announcing more cannot begin a real frame.
constexpr std::size_t kLargestPayload = sizeof(SystemState);

// How long the caller's thread waits for a job of a worker: as long as each
// step (a transfer, an open) ends within kStepWait, and kPollWaitLimit or
// kScanWaitLimit in all. A box that answers at once is waited for; a read that
// waits on a silent box is not, nor a box that never stops sending.
constexpr auto kStepWait = milliseconds(30);
constexpr auto kPollWaitLimit = milliseconds(60);
constexpr auto kScanWaitLimit = milliseconds(100);
// Received bytes the reader holds for Poll before it ends its cycle early, so
// that a box that never stops sending cannot fill the memory while the main
// loop is held up elsewhere (a message box).
constexpr std::size_t kReaderBacklog = 64 * 1024;
// A box that did not answer its identity query is asked again after this
// pause, doubled each further time up to the last.
constexpr auto kFirstRetry = std::chrono::seconds(5);
constexpr auto kLongestRetry = std::chrono::seconds(30);

// The types the box sends. Once the stream has lost its step, only a header
// of one of these (and of a possible length) is taken as a frame again.
bool KnownType(uint16_t type) {
  switch (type) {
    case MSG_PIPE_ERROR:
    case MSG_SETTINGS_REQUEST:
    case MSG_TEMPERATURE:
    case MSG_SETTINGS_SAVED:
    case MSG_DEVICE_LOG:
    case MSG_IGNORED_010F:
    case MSG_PROCESS_STATUS:
    case MSG_CARD_STATE:
    case MSG_MODULE_UPDATE:
    case MSG_SETTINGS:
    case MSG_TIME_TICK:
    case MSG_DATA_REQUEST:
    case MSG_IMAGE_SIZE_REQUEST:
    case MSG_SERIAL_NUMBER:
    case MSG_FLASH_ERASE:
    case MSG_FLASH_PROGRAM:
    case MSG_FLASH_DONE:
    case MSG_DEVICE_ERROR:
    case MSG_SYSTEM_STATE:
      return true;
    default:
      return false;
  }
}

std::string NarrowProductName(const std::u16string& units) {
  std::string name;
  for (char16_t unit : units) {
    if (unit == 0 || name.size() >= kProductNameLimit) break;
    name.push_back(static_cast<char>(static_cast<uint8_t>(unit & 0xFF)));
  }
  return name;
}

// Moves `length` bytes through an endpoint role; an empty role moves nothing
// and counts as a failed transfer.
bool Transfer(UsbEndpoint* endpoint, uint8_t* buffer, int32_t& length) {
  if (endpoint == nullptr) {
    length = 0;
    return false;
  }
  return endpoint->Transfer(buffer, length);
}

void SetTimeout(UsbEndpoint* endpoint, uint32_t milliseconds) {
  if (endpoint != nullptr) endpoint->SetTimeout(milliseconds);
}

bool SendFrame(UsbEndpoint* endpoint, const CommandFrame& frame) {
  CommandFrame bytes = frame;
  int32_t length = static_cast<int32_t>(bytes.size());
  return Transfer(endpoint, bytes.data(), length);
}

// printf-style into at most kLogLineLimit bytes (longer text is cut).
std::string FormatLine(const char* format, va_list args) {
  char text[kLogLineLimit];
  const int written = std::vsnprintf(text, sizeof text, format, args);
  if (written < 0) return {};
  return std::string(text, std::min<std::size_t>(static_cast<std::size_t>(written), sizeof text - 1));
}

// The three endpoint roles: empty, or endpoints of the open device.
struct Roles {
  UsbEndpoint* out = nullptr;
  UsbEndpoint* command = nullptr;
  UsbEndpoint* in = nullptr;
};

// A log line or a change of errorFlag, written where the logs cannot be
// touched (on a worker thread, or before the caller decides), applied later
// on the caller's thread in order.
struct Note {
  enum Kind { Debug, Event, SetError, ClearError } kind;
  std::string text;
};

class Notes {
 public:
  void Debug(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    list.push_back({Note::Debug, FormatLine(format, args)});
    va_end(args);
  }
  void Event(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    list.push_back({Note::Event, FormatLine(format, args)});
    va_end(args);
  }
  void Error(bool set) { list.push_back({set ? Note::SetError : Note::ClearError, {}}); }
  void MoveTo(Notes& other) {
    for (Note& note : list) other.list.push_back(std::move(note));
    list.clear();
  }
  std::vector<Note> list;
};

// Endpoint discovery, for a connection and for the identity query alike.
// Returns kConnected, or the missing out, command or in endpoint's result;
// on a missing one the caller closes the device.
int32_t DiscoverEndpoints(UsbDevice& device, Roles& roles, std::string& name, Notes& notes) {
  roles = Roles{};
  const int count = device.EndpointCount();
  notes.Debug("Found %d endpoints\r\n", count);
  for (int i = 1; i < count; ++i) {
    UsbEndpoint* endpoint = device.Endpoint(i);
    if (endpoint == nullptr) continue;
    switch (endpoint->Address()) {
      case kOutEndpointAddress:
        roles.out = endpoint;
        break;
      case kCommandEndpointAddress:
        roles.command = endpoint;
        break;
      case kInEndpointAddress:
        roles.in = endpoint;
        break;
      default:
        notes.Debug("Unexpected Endpoint at Address 0x%02x\r\n", endpoint->Address());
        break;
    }
  }
  name = NarrowProductName(device.ProductName());

  int32_t missing = kConnected;
  if (roles.out == nullptr) {
    notes.Debug("Out Endpoint Missing\r\n");
    missing = kOutEndpointMissing;
  } else if (roles.command == nullptr) {
    notes.Debug("Command Endpoint Missing\r\n");
    missing = kCommandEndpointMissing;
  } else if (roles.in == nullptr) {
    notes.Debug("In Endpoint Missing\r\n");
    missing = kInEndpointMissing;
  }
  if (missing != kConnected) {
    roles = Roles{};
    notes.Error(true);
    notes.Event("Connection to %s failed\r\n", name.c_str());
  }
  return missing;
}

// What the link learnt of an attached device at one place (UsbDevice::Location).
struct KnownDevice {
  enum Kind { Duplicator, Other, Unanswered } kind = Other;
  DeviceEntry entry;            // a duplicator's listing
  Clock::time_point retryAt{};  // an unanswered one is asked again from then on
  Clock::duration pause = kFirstRetry;
};

// What is kept of a device at `place` that did not answer: when to ask it
// again, a longer pause each time it stays silent.
KnownDevice Unanswered(const std::map<std::string, KnownDevice>& known, const std::string& place) {
  KnownDevice learnt;
  learnt.kind = KnownDevice::Unanswered;
  const auto it = known.find(place);
  if (it != known.end() && it->second.kind == KnownDevice::Unanswered)
    learnt.pause = std::min<Clock::duration>(it->second.pause * 2, kLongestRetry);
  learnt.retryAt = Clock::now() + learnt.pause;
  return learnt;
}

}  // namespace

struct DuplicatorLink::Impl {
  // The connection's endpoint roles; set by Connect, emptied when it ends.
  Roles roles;
  std::string deviceName;
  // Held while the command endpoint's time-out is set and a frame sent on it:
  // the reader thread sends its read requests there too.
  std::mutex commandMutex;

  // Received bytes; rx[rxRead..] are not consumed yet. Only the caller's
  // thread touches rx: Poll moves the reader's bytes in, the parser consumes
  // by moving rxRead forward and compacts once a good share is consumed.
  std::vector<uint8_t> rx;
  std::size_t rxRead = 0;
  // Bytes skipped since the stream lost its step; 0 while it is in step.
  std::size_t skipped = 0;

  // The reader thread, and what it hands over under reader.Lock(): the bytes
  // it read, its log lines, and a device time-out.
  LinkWorker reader;
  std::vector<uint8_t> incoming;
  Notes readerNotes;
  bool dropRequested = false;
  // The reader thread's own while a cycle runs.
  std::array<uint8_t, kMaxReadSize> readBuffer{};
  int32_t idleReads = 0;
  int32_t pollCountdown = 0;

  // The thread that looks for duplicators, and what it hands over under
  // scanner.Lock(): the list of its last complete look and its notes.
  LinkWorker scanner;
  std::vector<DeviceEntry> listed;
  Notes scanNotes;
  // The endpoints a look may be waiting on, for Stop to cut it short.
  std::mutex scanRolesMutex;
  Roles scanRoles;
  // By place; the scanner's own while it runs, else the caller's.
  std::map<std::string, KnownDevice> known;
  // The place of the connected box, forgotten when the connection ends.
  std::string connectedLocation;

  std::unique_ptr<uint8_t[]> imageBuffer;
  std::FILE* imageFile = nullptr;
  int64_t imageSize = 0;
  int64_t imageRemaining = 0;  // not yet handed to a transfer
  int32_t chunkIndex = 0;
  bool imageExhausted = false;

  // The transmit thread with its buffers (imageBuffer and one more), and the
  // bytes of the image not yet read from the file.
  std::unique_ptr<ImageSender> sender;
  int64_t imageUnread = 0;
  void ClearRx() {
    rx.clear();
    rxRead = 0;
    skipped = 0;
  }
};

DuplicatorLink::DuplicatorLink(std::unique_ptr<UsbDevice> usb)
    : device(std::move(usb)), impl(std::make_unique<Impl>()) {
  impl->imageBuffer.reset(new (std::nothrow) uint8_t[kImageBufferSize]);
  impl->sender = std::make_unique<ImageSender>(impl->imageBuffer.get(), kImageBufferSize);
  if (!impl->sender->Usable()) {
    errorFlag = true;
    LogDebug("ERROR: Image Buffer Memory Allocation Failed\r\n");
  }
}

DuplicatorLink::~DuplicatorLink() {
  StopScanner();
  if (connected) Disconnect();
  StopReader();
  CloseDevice();
}

// ---------------------------------------------------------------- logging

void DuplicatorLink::LogEvent(const char* format, ...) {
  va_list args;
  va_start(args, format);
  deviceLog.push_back(FormatLine(format, args));
  va_end(args);
}

void DuplicatorLink::LogDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  debugLog.push_back(FormatLine(format, args));
  va_end(args);
}

void DuplicatorLink::LogHexDump(const char* prefix, const uint8_t* bytes, std::size_t count, bool upperCase) {
  // Each byte as "%02x " or "%02X ", without a printf call per byte: a dump
  // of the leftovers can run to thousands of bytes.
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string entry = prefix;
  for (std::size_t done = 0;;) {
    const std::size_t n = std::min(count - done, kDumpBytesPerEntry);
    const std::size_t start = entry.size();
    entry.resize(start + 3 * n);
    char* out = entry.data() + start;
    for (const uint8_t* b = bytes + done; b != bytes + done + n; ++b) {
      *out++ = digits[*b >> 4];
      *out++ = digits[*b & 0x0F];
      *out++ = ' ';
    }
    done += n;
    if (done >= count) break;
    debugLog.push_back(std::move(entry));
    entry.clear();
  }
  entry += "\r\n";
  debugLog.push_back(std::move(entry));
}

namespace {

void Apply(Notes& notes, std::deque<std::string>& deviceLog, std::deque<std::string>& debugLog, bool& errorFlag) {
  for (Note& note : notes.list) {
    switch (note.kind) {
      case Note::Debug:
        debugLog.push_back(std::move(note.text));
        break;
      case Note::Event:
        deviceLog.push_back(std::move(note.text));
        break;
      case Note::SetError:
        errorFlag = true;
        break;
      case Note::ClearError:
        errorFlag = false;
        break;
    }
  }
  notes.list.clear();
}

}  // namespace

// ---------------------------------------------------------------- discovery and opening

int DuplicatorLink::AttachedCount() {
  StopScanner();
  return static_cast<uint8_t>(device->CountDevices());
}

void DuplicatorLink::CloseDevice() {
  // No transfer may run on an endpoint of a closed device: the sender hands
  // back what waits and the transfer under way ends first, and neither the
  // reader nor the scanner is left on the device.
  impl->sender->NewQuota();
  impl->sender->Halt();
  StopScanner();
  StopReader();
  impl->roles = Roles{};
  if (device->IsOpen()) device->Close();
}

bool DuplicatorLink::SendCommandFrame(const CommandFrame& frame, uint32_t timeout) {
  std::lock_guard<std::mutex> lock(impl->commandMutex);
  if (timeout != kKeepTimeout) SetTimeout(impl->roles.command, timeout);
  return SendFrame(impl->roles.command, frame);
}

void DuplicatorLink::StopScanner() {
  impl->scanner.Stop([this] {
    std::lock_guard<std::mutex> lock(impl->scanRolesMutex);
    for (UsbEndpoint* endpoint : {impl->scanRoles.in, impl->scanRoles.command})
      if (endpoint != nullptr) endpoint->AbortTransfers();
  });
  TakeScanResults();
}

void DuplicatorLink::EnumerateDevices(std::vector<DeviceEntry>& list) {
  list.clear();
  if (connected) return;  // the device is the connection's
  bool started = false;
  try {
    started = impl->scanner.Start([this] { Scan(); });
  } catch (const std::system_error&) {
    Scan();  // no thread to be had: look on this one
  }
  if (started || impl->scanner.Busy()) impl->scanner.Wait(kStepWait, kScanWaitLimit);
  TakeScanResults();
  std::lock_guard<std::mutex> lock(impl->scanner.Lock());
  list = impl->listed;
}

void DuplicatorLink::TakeScanResults() {
  Notes notes;
  {
    std::lock_guard<std::mutex> lock(impl->scanner.Lock());
    impl->scanNotes.MoveTo(notes);
  }
  Apply(notes, deviceLog, debugLog, errorFlag);
}

// One look at the attached devices, on the scanner thread. Devices known at
// their place are listed (or passed over) from memory; the others are opened
// and asked who they are. The notes go to the logs when the caller takes them.
void DuplicatorLink::Scan() {
  LinkWorker& worker = impl->scanner;
  Notes notes;
  std::vector<DeviceEntry> found;
  std::map<std::string, KnownDevice> seen;
  bool complete = true;
  Roles roles;
  auto setRoles = [&](const Roles& now) {
    roles = now;
    std::lock_guard<std::mutex> lock(impl->scanRolesMutex);
    impl->scanRoles = now;
  };
  auto close = [&] {
    setRoles(Roles{});
    if (device->IsOpen()) device->Close();
  };

  int count = 0;
  {
    LinkWorker::Step step(worker);
    count = static_cast<uint8_t>(device->CountDevices());
  }
  for (int i = 0; i < count; ++i) {
    if (worker.Stopping()) {
      complete = false;
      break;
    }
    const std::string place = device->Location(i);
    if (!place.empty()) {
      const auto it = impl->known.find(place);
      if (it != impl->known.end()) {
        const KnownDevice& was = it->second;
        const bool due = was.kind == KnownDevice::Unanswered && Clock::now() >= was.retryAt;
        if (!due) {
          if (was.kind == KnownDevice::Duplicator) {
            found.push_back(was.entry);
            found.back().index = i;
          }
          seen[place] = was;
          continue;
        }
      }
    }

    setRoles(Roles{});  // Open closes whatever was open
    bool opened = false;
    {
      LinkWorker::Step step(worker);
      opened = device->Open(i);
    }
    if (!opened) {
      notes.Error(false);
      continue;
    }
    KnownDevice learnt;
    if (device->VendorId() != kVendorId || device->ProductId() != kProductId) {
      if (!place.empty()) seen[place] = learnt;
      continue;
    }

    DeviceEntry entry;
    entry.index = i;
    entry.name = NarrowProductName(device->ProductName());
    notes.Debug("Opened a device\r\n");
    Roles discovered;
    std::string name;
    if (DiscoverEndpoints(*device, discovered, name, notes) < 0) {
      close();
      if (!place.empty()) seen[place] = Unanswered(impl->known, place);
      break;
    }
    setRoles(discovered);
    notes.Debug("Found all expected endpoints <------------\r\n");
    {
      LinkWorker::Step step(worker);
      std::lock_guard<std::mutex> lock(impl->commandMutex);
      SendFrame(roles.command, kNullFrame);
      SendFrame(roles.command, MakeCommandFrame(CMD_OPEN_LINK));
      roles.in->SetTimeout(kEnumerateInTimeout);
      roles.command->SetTimeout(kEnumerateCommandTimeout);
      SendFrame(roles.command, MakeCommandFrame(CMD_GET_IDENTITY));
    }

    std::array<uint8_t, kIdentityReplySize> reply{};
    bool answered = false;
    for (int attempt = 0; attempt < kIdentityAttempts && !worker.Stopping(); ++attempt) {
      reply.fill(0);
      int32_t length = static_cast<int32_t>(reply.size());
      bool ok = false;
      {
        LinkWorker::Step step(worker);
        ok = Transfer(roles.in, reply.data(), length);
      }
      if (length != static_cast<int32_t>(kIdentityReplySize)) continue;
      std::memcpy(entry.serialNumber, &reply[2], sizeof entry.serialNumber);
      // The model fills its 24 bytes without a terminator when it is 24 long.
      std::memcpy(entry.model, &reply[8], sizeof entry.model - 1);
      entry.model[sizeof entry.model - 1] = '\0';
      const uint8_t* s = entry.serialNumber;
      notes.Debug("Got model: %s serial number: %02hhx%02hhx%02hhx%02hhx%02hhx%02hhx attempts: %d return code: %d \r\n",
                  entry.model, s[0], s[1], s[2], s[3], s[4], s[5], attempt, ok ? 1 : 0);
      found.push_back(entry);
      notes.Debug("I Found Device - VendorID: 0x%04X  ProductID: 0x%04X\r\n", device->VendorId(), device->ProductId());
      notes.Debug("I Found Device - Name: %s\r\n", entry.name.c_str());
      answered = true;
      break;
    }
    if (worker.Stopping() && !answered) {
      complete = false;
      break;
    }
    if (!answered) notes.Debug("Device is not responding\r\n");
    {
      LinkWorker::Step step(worker);
      std::lock_guard<std::mutex> lock(impl->commandMutex);
      SendFrame(roles.command, MakeCommandFrame(CMD_CLOSE_LINK));
    }
    if (place.empty()) continue;
    if (answered) {
      learnt.kind = KnownDevice::Duplicator;
      learnt.entry = entry;
      seen[place] = learnt;
    } else {
      seen[place] = Unanswered(impl->known, place);
    }
  }
  close();

  // Places not looked at (the look ended early) keep what was known of them.
  if (!complete) seen.insert(impl->known.begin(), impl->known.end());
  impl->known = std::move(seen);
  std::lock_guard<std::mutex> lock(worker.Lock());
  notes.MoveTo(impl->scanNotes);
  if (complete) impl->listed = std::move(found);
}

int32_t DuplicatorLink::Connect(int32_t index) {
  StopScanner();
  if (connected) Disconnect();
  StopReader();
  CloseDevice();
  {
    // The box is asked who it is again once this connection has ended.
    std::lock_guard<std::mutex> lock(impl->scanner.Lock());
    std::vector<DeviceEntry>& listed = impl->listed;
    listed.erase(std::remove_if(listed.begin(), listed.end(), [&](const DeviceEntry& e) { return e.index == index; }),
                 listed.end());
  }
  if (!device->Open(index)) {
    LogDebug("Could not open target device %d\r\n", index);
    connected = false;
    errorFlag = true;
    return kOpenFailed;
  }
  LogDebug("Target device opened\r\n");
  Notes notes;
  const int32_t found = DiscoverEndpoints(*device, impl->roles, impl->deviceName, notes);
  Apply(notes, deviceLog, debugLog, errorFlag);
  if (found != kConnected) {
    CloseDevice();
    connected = false;
    return found;
  }
  LogDebug("Found all expected endpoints\r\n");
  SendCommandFrame(kNullFrame, kKeepTimeout);
  SendCommandFrame(MakeCommandFrame(CMD_OPEN_LINK), kKeepTimeout);

  errorFlag = false;
  connected = true;
  impl->idleReads = 0;
  impl->connectedLocation = device->Location(index);
  LogEvent("Connected to %s\r\n", impl->deviceName.c_str());
  impl->ClearRx();
  impl->incoming.clear();
  impl->readerNotes.list.clear();
  impl->dropRequested = false;
  impl->pollCountdown = kPollsBeforeStateRequest;
  return kConnected;
}

void DuplicatorLink::StopReader() {
  impl->reader.Stop([this] {
    for (UsbEndpoint* endpoint : {impl->roles.in, impl->roles.command})
      if (endpoint != nullptr) endpoint->AbortTransfers();
  });
}

// The box of a connection that ended is asked who it is again at the next
// look, and is not listed before it has answered.
void DuplicatorLink::EndConnection() {
  if (!impl->connectedLocation.empty()) impl->known.erase(impl->connectedLocation);
  impl->connectedLocation.clear();
}

int DuplicatorLink::Disconnect() {
  StopScanner();
  StopReader();
  if (connected) EndConnection();
  SendCommandFrame(MakeCommandFrame(CMD_CLOSE_LINK), kKeepTimeout);
  CloseDevice();
  connected = false;
  // Bytes the reader took but no Poll parsed are leftovers too.
  impl->rx.insert(impl->rx.end(), impl->incoming.begin(), impl->incoming.end());
  impl->incoming.clear();
  LogHexDump("Leftovers: ", impl->rx.data() + impl->rxRead, impl->rx.size() - impl->rxRead, false);
  impl->ClearRx();
  dataQuota = 0;
  return kLinkDone;
}

int DuplicatorLink::DropConnection() {
  StopScanner();
  StopReader();
  if (connected) EndConnection();
  if (device->IsOpen()) {
    const Roles& roles = impl->roles;
    UsbEndpoint* const order[] = {roles.in, roles.out, roles.command};
    for (int round = 0; round < 2; ++round) {
      for (UsbEndpoint* endpoint : order)
        if (endpoint != nullptr) endpoint->AbortTransfers();
      for (UsbEndpoint* endpoint : order)
        if (endpoint != nullptr) endpoint->ResetEndpoint();
    }
  }
  CloseDevice();
  dataQuota = 0;
  connected = false;
  return kLinkDone;
}

// ---------------------------------------------------------------- reading

void DuplicatorLink::Poll() {
  if (!connected) return;
  bool running = impl->reader.Busy();
  if (!running) {
    try {
      running = impl->reader.Start([this] { ReadCycle(); });
    } catch (const std::system_error&) {
      LogDebug("No reader thread; reading on the calling thread\r\n");
      ReadCycle();
    }
  }
  if (running) impl->reader.Wait(kStepWait, kPollWaitLimit);
  TakeReaderResults();
  Parse();

  if (impl->pollCountdown > 0 && --impl->pollCountdown == 0) {
    LogDebug("Polling System State\r\n");
    SendCommandFrame(MakeCommandFrame(CMD_GET_SYSTEM_STATE), kCommandTimeout);
  }
  // Image chunks that went out (or failed) since the last tick.
  TakeSentChunks();
}

// What the reader has handed over so far: its bytes go behind the buffered
// ones, its lines to the logs, and a device time-out drops the connection.
void DuplicatorLink::TakeReaderResults() {
  Notes notes;
  bool drop = false;
  {
    std::lock_guard<std::mutex> lock(impl->reader.Lock());
    impl->rx.insert(impl->rx.end(), impl->incoming.begin(), impl->incoming.end());
    impl->incoming.clear();
    impl->readerNotes.MoveTo(notes);
    std::swap(drop, impl->dropRequested);
  }
  Apply(notes, deviceLog, debugLog, errorFlag);
  if (drop) {
    errorFlag = true;
    DropConnection();
  }
}

// One read cycle, on the reader thread: read requests and reads until a read
// fails or comes back short of 1024 bytes.
void DuplicatorLink::ReadCycle() {
  LinkWorker& worker = impl->reader;
  UsbEndpoint* const in = impl->roles.in;
  while (!worker.Stopping()) {
    const bool shortWait = impl->idleReads >= kIdleReadsBeforeShortWait;
    SetTimeout(in, shortWait ? kSilentTimeout : kIdleReadTimeout);
    int32_t length = static_cast<int32_t>(impl->readBuffer.size());
    bool ok = false;
    {
      LinkWorker::Step step(worker);
      SendCommandFrame(MakeCommandFrame(CMD_READ_REQUEST), shortWait ? kSilentTimeout : kIdleCommandTimeout);
    }
    {
      LinkWorker::Step step(worker);
      ok = Transfer(in, impl->readBuffer.data(), length);
    }
    bool full = false;
    {
      std::lock_guard<std::mutex> lock(worker.Lock());
      if (length > static_cast<int32_t>(kMaxReadSize)) {
        impl->readerNotes.Debug("USB ERROR: rx length == %d > 4096\r\n", length);
      } else if (length > 0) {
        // Bytes that arrived are kept even when the transfer then failed, so
        // the stream stays whole.
        impl->incoming.insert(impl->incoming.end(), impl->readBuffer.begin(), impl->readBuffer.begin() + length);
      }
      if (ok && length > 0) {
        impl->idleReads = 0;
      } else if (!worker.Stopping()) {  // a read cut short by Stop is no empty read of the box
        impl->readerNotes.Debug(".");
        if (impl->idleReads++ >= kIdleReadsBeforeDrop) {
          impl->readerNotes.Event("USB ERROR: Device connection failure: Device Timeout\r\n");
          impl->dropRequested = true;
        }
      }
      full = impl->incoming.size() >= kReaderBacklog;
    }
    if (!ok || length != static_cast<int32_t>(kMaxReadSize) || full) break;
  }
}

void DuplicatorLink::ParseReceived(const uint8_t* bytes, std::size_t count) {
  impl->rx.insert(impl->rx.end(), bytes, bytes + count);
  Parse();
}

void DuplicatorLink::Parse() {
  std::vector<uint8_t>& rx = impl->rx;
  std::size_t& at = impl->rxRead;
  std::size_t& skipped = impl->skipped;
  while (rx.size() - at >= kFrameHeaderSize) {
    const uint8_t* frame = rx.data() + at;
    if (frame[0] == 0) {  // filler
      ++at;
      if (skipped > 0) ++skipped;
      continue;
    }
    const uint16_t type = ReadBE16(frame);
    const std::size_t length = ReadBE16(frame + 2);
    // Out of step: a header announcing more than any frame holds cannot
    // begin one, and once the step is lost only a known type is trusted
    // again. Skip a byte and look again.
    if (length > kLargestPayload || (skipped > 0 && !KnownType(type))) {
      ++at;
      ++skipped;
      continue;
    }
    if (skipped > 0) {
      LogDebug("Stream out of step: %d bytes skipped\r\n", static_cast<int>(skipped));
      skipped = 0;
    }
    if (length == 0) {
      HandleEmptyFrame(type);
      at += kFrameHeaderSize;
      continue;
    }
    if (rx.size() - at < kFrameHeaderSize + length) break;  // the rest comes with a later read
    HandleFrame(type, frame, length);
    at += kFrameHeaderSize + length;
  }

  if (at == rx.size()) {
    rx.clear();
    at = 0;
  } else if (at >= kCompactThreshold && at * 2 >= rx.size()) {
    rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(at));
    at = 0;
  }
}

void DuplicatorLink::Queue(uint16_t type, const uint8_t* payload, std::size_t length, bool appendZero) {
  messages.push_back(MakeLinkMessage(type, payload, length, appendZero));
}

// A text of the box becomes one line of the device log, up to its first zero
// byte. Boxes send some texts without a line end; the line then gets one, so
// the next entry does not run on after it. A text too long for a log line is
// cut before its line end, which is kept.
void DuplicatorLink::LogBoxText(const uint8_t* text, std::size_t length) {
  const char* chars = reinterpret_cast<const char*>(text);
  const std::size_t visible = strnlen(chars, length);
  std::size_t body = visible;
  while (body > 0 && visible - body < 2 && (chars[body - 1] == '\n' || chars[body - 1] == '\r')) --body;
  const std::string end = body < visible ? std::string(chars + body, visible - body) : std::string("\r\n");
  std::string line(chars, std::min(body, kLogLineLimit - 1 - end.size()));
  line += end;
  deviceLog.push_back(std::move(line));
}

void DuplicatorLink::HandleEmptyFrame(uint16_t type) {
  switch (type) {
    case MSG_PIPE_ERROR:
      LogDebug("ERROR: USB Pipe Error\r\n");
      errorFlag = true;
      break;
    case MSG_SETTINGS_REQUEST:
      SendSettings();
      break;
    case MSG_SETTINGS_SAVED:
    case MSG_IMAGE_SIZE_REQUEST:
      Queue(type, nullptr, 0);
      break;
    default:
      break;
  }
}

void DuplicatorLink::HandleFrame(uint16_t type, const uint8_t* frame, std::size_t length) {
  const uint8_t* payload = frame + kFrameHeaderSize;
  // Frames handled here have a payload, so only the types whose readers need
  // more than one byte can fall short.
  if (length < MinimumPayload(type)) {
    LogDebug("Short payload dropped: type 0x%04x, %d bytes, %d needed\r\n", type, static_cast<int>(length),
             static_cast<int>(MinimumPayload(type)));
    return;
  }

  switch (type) {
    case MSG_TEMPERATURE:
    case MSG_MODULE_UPDATE:
    case MSG_TIME_TICK:
    case MSG_DATA_REQUEST:
    case MSG_SERIAL_NUMBER:
    case MSG_FLASH_ERASE:
    case MSG_FLASH_PROGRAM:
    case MSG_FLASH_DONE:
      Queue(type, payload, length);
      return;

    case MSG_DEVICE_LOG:
      LogBoxText(payload, length);
      return;

    case MSG_IGNORED_010F:
      return;

    case MSG_PROCESS_STATUS: {
      LinkMessage message = MakeLinkMessage(type, payload, length);
      const ProcessStatus& status = std::get<ProcessStatus>(message.body);
      sys.previousSystemState = static_cast<int8_t>(status.previousState);
      sys.systemState = static_cast<int8_t>(status.state);
      sys.mediaTesting = status.mediaTesting;
      if (status.state == kSystemStateIdle) errorFlag = false;
      messages.push_back(std::move(message));
      return;
    }

    case MSG_CARD_STATE:
      if (length == sizeof(CardState)) {
        CardState* card = CardAt(sys, payload[0], payload[1]);
        if (card != nullptr) {
          std::memcpy(card, payload, sizeof(CardState));
        } else {
          LogDebug("Card state for module %d port %d not stored: no such port\r\n", payload[0], payload[1]);
        }
      } else {
        LogDebug("Bad card state length\r\n");
        errorFlag = true;
      }
      Queue(type, payload, length);
      return;

    case MSG_SETTINGS:
      if (length == sizeof(DuplicationSettings)) {
        std::memcpy(&sys.settings, payload, sizeof(DuplicationSettings));
        LogHexDump("Copied settings to sys.settings: \r\n", payload, length, true);
        LogDebug("Duplicate: %d\r\n", static_cast<int>(static_cast<int32_t>(sys.settings.duplicate)));
        LogDebug("Verify: %d\r\n", static_cast<int>(static_cast<int32_t>(sys.settings.verify)));
        LogDebug("Data Source: %d\r\n", static_cast<int>(static_cast<int32_t>(sys.settings.dataSource)));
        LogDebug("Pattern: %2X%02X\r\n", sys.settings.patternHigh, sys.settings.patternLow);
        RecomputeImageOffset();
      } else {
        LogDebug("Bad settings length\r\n");
        errorFlag = true;
      }
      LogDebug("Offset: %d\r\n", static_cast<int>(imageOffset));
      Queue(type, payload, length);
      return;

    case MSG_DEVICE_ERROR:
      Queue(type, payload, length, true);
      LogBoxText(payload, length);
      return;

    case MSG_SYSTEM_STATE:
      if (length == sizeof(SystemState)) {
        std::memcpy(&sys, payload, sizeof(SystemState));
      } else {
        LogDebug("Bad sys state length\r\n");
        errorFlag = true;
      }
      Queue(type, payload, length);
      return;

    default:
      LogDebug("USB Type Unknown: 0x%04x\r\n", type);
      LogHexDump("", frame, std::min<std::size_t>(length + kFrameHeaderSize, 64), false);
      return;
  }
}

// ---------------------------------------------------------------- commands

int DuplicatorLink::SendCommand(uint8_t code, int32_t first, int32_t second) {
  if (!connected) return kNotConnected;
  return SendCommandFrame(MakeCommandFrame(code, first, second), kCommandTimeout) ? kLinkDone : kSendFailed;
}

int DuplicatorLink::RequestSettingsSave() {
  SendCommand(CMD_SAVE_SETTINGS, 0, 0);
  return kLinkDone;
}

int DuplicatorLink::SendSettings() {
  LogDebug("Finishing..\r\n");
  SendCommand(CMD_SETTINGS_DATA, static_cast<int32_t>(sizeof(DuplicationSettings)), 1);
  impl->sender->WaitIdle();
  SetTimeout(impl->roles.out, kOutTimeout);
  std::array<uint8_t, sizeof(DuplicationSettings)> bytes;
  std::memcpy(bytes.data(), &sys.settings, bytes.size());
  int32_t length = static_cast<int32_t>(bytes.size());
  Transfer(impl->roles.out, bytes.data(), length);
  LogDebug("Finished sending %d bytes\r\n", length);
  RecomputeImageOffset();
  LogDebug("Offset: %d\r\n", static_cast<int>(imageOffset));
  return kLinkDone;
}

int DuplicatorLink::CancelFirmwareUpdate() {
  impl->sender->WaitIdle();
  SetTimeout(impl->roles.out, kOutTimeout);
  SendCommandFrame(MakeCommandFrame(CMD_CANCEL_FIRMWARE), kKeepTimeout);
  return kLinkDone;
}

// ---------------------------------------------------------------- image transmission

void DuplicatorLink::RecomputeImageOffset() { imageOffset = ImageOffsetSectors(sys.settings); }

void DuplicatorLink::ClearDataQuota() {
  dataQuota = 0;
  impl->sender->NewQuota();
}

int32_t DuplicatorLink::AddDataQuota(int32_t n) {
  dataQuota = static_cast<int32_t>(static_cast<uint32_t>(dataQuota) + static_cast<uint32_t>(n));
  return dataQuota;
}

namespace {

// The size of an open file, or -1.
int64_t FileSize(std::FILE* file) {
  if (file == nullptr || fseeko(file, 0, SEEK_END) != 0) return -1;
  const off_t size = ftello(file);
  std::rewind(file);
  return size;
}

}  // namespace

void DuplicatorLink::RestartImageTransfers() {
  impl->sender->Halt();
  TakeSentChunks();
  impl->sender->Restart();
}

int64_t DuplicatorLink::BeginModuleImage(std::FILE* file, int module) {
  RestartImageTransfers();
  const int64_t size = FileSize(file);
  dataQuota = 0;
  impl->chunkIndex = 0;
  impl->imageExhausted = false;
  // Without the transmit buffer no byte of the image could follow: the box
  // is then not told to erase the module for it.
  if (size < 0 || !impl->imageBuffer) {
    LogDebug(size < 0 ? "ERROR: cannot read the size of the firmware file\r\n"
                      : "ERROR: no image buffer for the firmware file\r\n");
    errorFlag = true;
    impl->imageSize = impl->imageRemaining = 0;
    return kImageFailed;
  }
  impl->imageSize = size;
  LogDebug("--- Programming Module %d ---\r\n", module);
  impl->imageRemaining = impl->imageUnread = impl->imageSize;
  std::rewind(file);
  SetTimeout(impl->roles.out, kOutTimeout);
  SendCommandFrame(MakeCommandFrame(CMD_PROGRAM_MODULE, static_cast<int32_t>(static_cast<uint32_t>(size)),
                                    static_cast<int32_t>(static_cast<uint8_t>(module))),
                   kKeepTimeout);
  return impl->imageRemaining;
}

int64_t DuplicatorLink::BeginImageFile(std::FILE* file) {
  RestartImageTransfers();
  const int64_t size = FileSize(file);
  impl->chunkIndex = 0;
  impl->imageExhausted = false;
  dataQuota = 0;
  if (size < 0 || !impl->imageBuffer) {
    LogDebug("ERROR: cannot read the image file\r\n");
    errorFlag = true;
    impl->imageSize = impl->imageRemaining = 0;
    return kImageFailed;
  }
  impl->imageSize = size / 512 * 512;
  SetTimeout(impl->roles.out, kOutTimeout);

  // Checksums of the first 1 MiB from the offset, for the debug log. A block
  // that the end of the file cuts short sums only the bytes read.
  const bool placed = imageOffset >= 0 && fseeko(file, static_cast<off_t>(imageOffset * 512), SEEK_SET) == 0;
  uint8_t* const block = impl->imageBuffer.get();
  for (int i = 0; i < kChecksumBlocks; ++i) {
    const std::size_t got = placed ? std::fread(block, 1, kChecksumBlock, file) : 0;
    uint32_t sum = 0;
    for (std::size_t k = 0; k < got; ++k) sum += block[k];
    LogDebug("Checksum %d : %08x\r\n", i, sum);
  }
  std::rewind(file);

  LogDebug("Sending Image of %lld bytes\r\n", static_cast<long long>(impl->imageSize));
  impl->imageRemaining = impl->imageUnread = impl->imageSize;
  LogDebug("Remaining bytes: %lld\r\n", static_cast<long long>(impl->imageRemaining));
  return impl->imageRemaining;
}

int64_t DuplicatorLink::PumpImageData(std::FILE* file) {
  TakeSentChunks();
  if (impl->imageExhausted) return kImageEnded;
  if (dataQuota > 0) {
    impl->imageFile = file;
    ChunkStep();
    if (errorFlag) return kImageFailed;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (impl->imageExhausted) {
      LogDebug("Image file exhausted\r\n");
      return kImageEnded;
    }
  }
  return impl->imageRemaining + 1;
}

void DuplicatorLink::FlushImageData() {
  impl->sender->WaitIdle();
  TakeSentChunks();
}

// Hands chunks to the transmit thread while the quota asks for more and a
// buffer is free: one chunk is on its way while the next is read.
void DuplicatorLink::ChunkStep() {
  if (impl->imageExhausted) return;
  if (impl->imageRemaining == 0) {
    // The image is through once its last chunks have arrived.
    FlushImageData();
    if (impl->imageRemaining == 0) {
      impl->imageExhausted = true;
      LogDebug("Send Image: DONE\r\n");
    }
    return;
  }
  if (!impl->sender->Usable() || impl->imageFile == nullptr) {
    LogDebug("ERROR: no image buffer or file to send from\r\n");
    errorFlag = true;
    return;
  }
  while (dataQuota > 0 && impl->imageRemaining > 0) {
    bool shortRead = false;
    if (!impl->sender->HasReadChunk() && !ReadChunk(shortRead)) return;
    const int32_t n = impl->sender->HandOver(impl->roles.out, dataQuota);
    impl->imageRemaining -= n;
    dataQuota -= n;
    // The file gave less than asked: its end is for the next step to find.
    if (shortRead) return;
  }
}

// Reads the next chunk of the file into a free buffer: false when none is
// free, or (with the error flag) when the file gives nothing. `shortRead`:
// the file gave less than asked.
bool DuplicatorLink::ReadChunk(bool& shortRead) {
  uint8_t* const buffer = impl->sender->FreeBuffer();
  if (buffer == nullptr) return false;
  const int64_t n = std::min<int64_t>({impl->imageUnread, static_cast<int64_t>(kImageBufferSize), dataQuota});
  const std::size_t got = n > 0 ? std::fread(buffer, 1, static_cast<std::size_t>(n), impl->imageFile) : 0;
  if (got == 0) {
    // The file ended before the image was sent: it shrank or cannot be read.
    LogDebug(std::ferror(impl->imageFile) != 0 ? "ERROR: image file could not be read with %lld bytes still to send\r\n"
                                               : "ERROR: image file ended with %lld bytes still to send\r\n",
             static_cast<long long>(impl->imageRemaining));
    errorFlag = true;
    return false;
  }
  shortRead = static_cast<int64_t>(got) < n;
  impl->imageUnread -= static_cast<int64_t>(got);
  impl->sender->AddReadChunk(buffer, static_cast<int32_t>(got));
  return true;
}

// The outcomes of the chunks that were on their way, in order. Bytes that
// did not arrive are to be sent again, and are owed again to the quota they
// were taken from while it holds.
void DuplicatorLink::TakeSentChunks() {
  for (const ImageSender::Outcome& outcome : impl->sender->TakeOutcomes()) {
    if (outcome.started && !outcome.firstOk) LogDebug("Error on image TX. Retrying...\r\n");
    if (outcome.started && !outcome.ok) {
      LogDebug("ERROR on image TX.\r\n");
      errorFlag = true;
    } else if (outcome.started) {
      LogDebug("Chunk %d, %d/%d Bytes\r\n", impl->chunkIndex, outcome.first, outcome.moved);
      if (impl->chunkIndex == 0) {
        const std::size_t shown = std::min(static_cast<std::size_t>(outcome.length), kFirstChunkDumpBytes);
        for (std::size_t line = 0; line < shown; line += 16)
          LogHexDump("", outcome.data + line, std::min<std::size_t>(16, shown - line), false);
      }
      ++impl->chunkIndex;
    }
    impl->imageRemaining += outcome.missing;
    if (outcome.owed) dataQuota += outcome.missing;
  }
}

int64_t DuplicatorLink::SendFillBlock(uint8_t fill) {
  const int32_t n = std::min<int32_t>(dataQuota, static_cast<int32_t>(kImageBufferSize));
  if (n <= 0) return 0;
  impl->sender->WaitIdle();
  uint8_t* const buffer = impl->imageBuffer.get();
  if (buffer == nullptr) {
    LogDebug("Send Error block %d\r\n", fill);
    return kImageFailed;
  }
  std::memset(buffer, fill, static_cast<std::size_t>(n));
  SetTimeout(impl->roles.out, kOutTimeout);
  int32_t moved = n;
  if (!Transfer(impl->roles.out, buffer, moved)) {
    LogDebug("Send Error block %d\r\n", fill);
    return kImageFailed;
  }
  if (moved != n) LogDebug("Tx Length != Attemted Length %d vs %d\r\n", moved, n);
  dataQuota -= moved;
  return moved;
}

}  // namespace nerivo
