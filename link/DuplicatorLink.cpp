#include "link/DuplicatorLink.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "link/ImageSender.h"

namespace nerivo {

namespace {

constexpr uint32_t kIdleReadTimeout = 10000;      // in endpoint, first four empty reads
constexpr uint32_t kIdleCommandTimeout = 30;      // command endpoint, first four empty reads
constexpr uint32_t kSilentTimeout = 20;           // both, from the fifth empty read on
constexpr int32_t kIdleReadsBeforeShortWait = 4;
constexpr int32_t kIdleReadsBeforeDrop = 20;      // the 21st empty read in a row drops
constexpr int32_t kPollsBeforeStateRequest = 5;
constexpr uint32_t kEnumerateInTimeout = 3000;
constexpr uint32_t kEnumerateCommandTimeout = 1500;
constexpr int kIdentityAttempts = 5;
constexpr uint32_t kOutTimeout = 5000;
constexpr std::size_t kChecksumBlock = 128 * 1024;
constexpr int kChecksumBlocks = 8;
constexpr std::size_t kFirstChunkDumpBytes = 640;
constexpr std::size_t kProductNameLimit = 255;
// Bytes consumed from the front of the receive buffer before it is compacted.
constexpr std::size_t kCompactThreshold = 64 * 1024;
// Bytes of a hex dump per log entry, so an entry stays well inside the line limit.
constexpr std::size_t kDumpBytesPerEntry = 1024;

// The payload bytes anybody reads for a type: the link itself or the main
// loop. A shorter payload is dropped with a debug line, for every type alike.
std::size_t MinimumPayload(uint16_t type) {
  switch (type) {
    case MSG_TEMPERATURE: return 4;
    case MSG_PROCESS_STATUS: return 16;
    case MSG_CARD_STATE: return 4;  // module, port, previous and current state
    case MSG_MODULE_UPDATE: return 24;
    case MSG_TIME_TICK: return 3;
    case MSG_DATA_REQUEST: return 4;
    case MSG_SERIAL_NUMBER: return 6;
    case MSG_FLASH_ERASE: return 2;
    case MSG_FLASH_PROGRAM: return 4;
    default: return 1;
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

}  // namespace

struct DuplicatorLink::Impl {
  // Endpoint roles: empty, or an endpoint of the open device.
  UsbEndpoint* outEndpoint = nullptr;
  UsbEndpoint* commandEndpoint = nullptr;
  UsbEndpoint* inEndpoint = nullptr;
  std::string deviceName;

  // Received bytes; rx[rxRead..] are not consumed yet. The reader appends at
  // the end under rxMutex; the parser consumes by moving rxRead forward and
  // compacts only once a good share of the buffer has been consumed.
  std::vector<uint8_t> rx;
  std::size_t rxRead = 0;
  std::mutex rxMutex;
  std::array<uint8_t, kMaxReadSize> readBuffer{};

  std::atomic<bool> readerBusy{false};
  int32_t idleReads = 0;
  int32_t pollCountdown = 0;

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

  void ClearRoles() { outEndpoint = commandEndpoint = inEndpoint = nullptr; }
  void ClearRx() {
    rx.clear();
    rxRead = 0;
  }
};

DuplicatorLink::DuplicatorLink(std::unique_ptr<UsbDevice> usb) : device(std::move(usb)), impl(std::make_unique<Impl>()) {
  impl->imageBuffer.reset(new (std::nothrow) uint8_t[kImageBufferSize]);
  impl->sender = std::make_unique<ImageSender>(impl->imageBuffer.get(), kImageBufferSize);
  if (!impl->sender->Usable()) {
    errorFlag = true;
    LogDebug("ERROR: Image Buffer Memory Allocation Failed\r\n");
  }
}

DuplicatorLink::~DuplicatorLink() {
  if (connected) Disconnect();
  CloseDevice();
}

// ---------------------------------------------------------------- logging

void DuplicatorLink::AppendLog(std::deque<std::string>& log, const char* format, va_list args) {
  char text[kLogLineLimit];
  const int written = std::vsnprintf(text, sizeof text, format, args);
  if (written < 0) return;
  log.emplace_back(text, std::min<std::size_t>(static_cast<std::size_t>(written), sizeof text - 1));
}

void DuplicatorLink::LogEvent(const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendLog(deviceLog, format, args);
  va_end(args);
}

void DuplicatorLink::LogDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendLog(debugLog, format, args);
  va_end(args);
}

void DuplicatorLink::LogHexDump(const char* prefix, const uint8_t* bytes, std::size_t count, const char* byteFormat) {
  std::string entry = prefix;
  char hex[8];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(hex, sizeof hex, byteFormat, bytes[i]);
    entry += hex;
    if ((i + 1) % kDumpBytesPerEntry == 0 && i + 1 < count) {
      debugLog.push_back(std::move(entry));
      entry.clear();
    }
  }
  entry += "\r\n";
  debugLog.push_back(std::move(entry));
}

// ---------------------------------------------------------------- discovery and opening

int DuplicatorLink::AttachedCount() { return static_cast<uint8_t>(device->CountDevices()); }

void DuplicatorLink::CloseDevice() {
  // No transfer may run on an endpoint of a closed device.
  impl->sender->NewQuota();
  impl->sender->Halt();
  impl->ClearRoles();
  if (device->IsOpen()) device->Close();
}

bool DuplicatorLink::SendFrame(UsbEndpoint* endpoint, const CommandFrame& frame) {
  CommandFrame bytes = frame;
  int32_t length = static_cast<int32_t>(bytes.size());
  return Transfer(endpoint, bytes.data(), length);
}

int32_t DuplicatorLink::DiscoverEndpoints() {
  impl->ClearRoles();
  const int count = device->EndpointCount();
  LogDebug("Found %d endpoints\r\n", count);
  for (int i = 1; i < count; ++i) {
    UsbEndpoint* endpoint = device->Endpoint(i);
    if (endpoint == nullptr) continue;
    switch (endpoint->Address()) {
      case kOutEndpointAddress: impl->outEndpoint = endpoint; break;
      case kCommandEndpointAddress: impl->commandEndpoint = endpoint; break;
      case kInEndpointAddress: impl->inEndpoint = endpoint; break;
      default: LogDebug("Unexpected Endpoint at Address 0x%02x\r\n", endpoint->Address()); break;
    }
  }
  impl->deviceName = NarrowProductName(device->ProductName());

  int32_t missing = 1;
  if (impl->outEndpoint == nullptr) {
    LogDebug("Out Endpoint Missing\r\n");
    missing = -2;
  } else if (impl->commandEndpoint == nullptr) {
    LogDebug("Command Endpoint Missing\r\n");
    missing = -3;
  } else if (impl->inEndpoint == nullptr) {
    LogDebug("In Endpoint Missing\r\n");
    missing = -4;
  }
  if (missing < 0) {
    CloseDevice();
    connected = false;
    errorFlag = true;
    LogEvent("Connection to %s failed\r\n", impl->deviceName.c_str());
  }
  return missing;
}

void DuplicatorLink::EnumerateDevices(std::vector<DeviceEntry>& list) {
  const int count = static_cast<uint8_t>(device->CountDevices());
  list.clear();
  for (int i = 0; i < count; ++i) {
    impl->ClearRoles();  // Open closes whatever was open
    if (!device->Open(i)) {
      errorFlag = false;
      continue;
    }
    if (device->VendorId() != kVendorId || device->ProductId() != kProductId) continue;

    DeviceEntry entry;
    entry.index = i;
    entry.name = NarrowProductName(device->ProductName());
    LogDebug("Opened a device\r\n");
    if (DiscoverEndpoints() < 0) return;
    LogDebug("Found all expected endpoints <------------\r\n");
    SendFrame(impl->commandEndpoint, kNullFrame);
    SendFrame(impl->commandEndpoint, MakeCommandFrame(CMD_OPEN_LINK));

    impl->inEndpoint->SetTimeout(kEnumerateInTimeout);
    impl->commandEndpoint->SetTimeout(kEnumerateCommandTimeout);
    SendFrame(impl->commandEndpoint, MakeCommandFrame(CMD_GET_IDENTITY));

    std::array<uint8_t, kIdentityReplySize> reply{};
    bool answered = false;
    for (int attempt = 0; attempt < kIdentityAttempts; ++attempt) {
      reply.fill(0);
      int32_t length = static_cast<int32_t>(reply.size());
      const bool ok = Transfer(impl->inEndpoint, reply.data(), length);
      if (length != static_cast<int32_t>(kIdentityReplySize)) continue;
      std::memcpy(entry.serialNumber, &reply[2], sizeof entry.serialNumber);
      // The model fills its 24 bytes without a terminator when it is 24 long.
      std::memcpy(entry.model, &reply[8], sizeof entry.model - 1);
      entry.model[sizeof entry.model - 1] = '\0';
      const uint8_t* s = entry.serialNumber;
      LogDebug(
          "Got model: %s serial number: %02hhx%02hhx%02hhx%02hhx%02hhx%02hhx attempts: %d return code: %d \r\n",
          entry.model, s[0], s[1], s[2], s[3], s[4], s[5], attempt, ok ? 1 : 0);
      list.push_back(entry);
      LogDebug("I Found Device - VendorID: 0x%04X  ProductID: 0x%04X\r\n", device->VendorId(), device->ProductId());
      LogDebug("I Found Device - Name: %s\r\n", entry.name.c_str());
      answered = true;
      break;
    }
    if (!answered) LogDebug("Device is not responding\r\n");
    SendFrame(impl->commandEndpoint, MakeCommandFrame(CMD_CLOSE_LINK));
  }
  CloseDevice();
}

int32_t DuplicatorLink::Connect(int32_t index) {
  if (connected) Disconnect();
  CloseDevice();
  if (!device->Open(index)) {
    LogDebug("Could not open target device %d\r\n", index);
    connected = false;
    errorFlag = true;
    return 0;
  }
  LogDebug("Target device opened\r\n");
  const int32_t found = DiscoverEndpoints();
  if (found < 0) return found;
  LogDebug("Found all expected endpoints\r\n");
  SendFrame(impl->commandEndpoint, kNullFrame);
  SendFrame(impl->commandEndpoint, MakeCommandFrame(CMD_OPEN_LINK));

  errorFlag = false;
  connected = true;
  impl->idleReads = 0;
  LogEvent("Connected to %s\r\n", impl->deviceName.c_str());
  impl->ClearRx();
  impl->pollCountdown = kPollsBeforeStateRequest;
  return 1;
}

int DuplicatorLink::Disconnect() {
  SendFrame(impl->commandEndpoint, MakeCommandFrame(CMD_CLOSE_LINK));
  CloseDevice();
  connected = false;
  LogHexDump("Leftovers: ", impl->rx.data() + impl->rxRead, impl->rx.size() - impl->rxRead, "%02x ");
  impl->ClearRx();
  dataQuota = 0;
  return 1;
}

int DuplicatorLink::DropConnection() {
  if (device->IsOpen()) {
    UsbEndpoint* const roles[] = {impl->inEndpoint, impl->outEndpoint, impl->commandEndpoint};
    for (int round = 0; round < 2; ++round) {
      for (UsbEndpoint* endpoint : roles)
        if (endpoint != nullptr) endpoint->AbortTransfers();
      for (UsbEndpoint* endpoint : roles)
        if (endpoint != nullptr) endpoint->ResetEndpoint();
    }
  }
  CloseDevice();
  dataQuota = 0;
  connected = false;
  return 1;
}

// ---------------------------------------------------------------- reading

void DuplicatorLink::Poll() {
  if (!connected) return;
  SetTimeout(impl->inEndpoint, kNoTimeout);
  impl->readerBusy = true;
  try {
    std::thread reader([this] { ReadCycle(); });
    reader.join();  // returns once the cycle has ended and cleared readerBusy
  } catch (const std::system_error&) {
    LogDebug("No reader thread; reading on the calling thread\r\n");
    ReadCycle();
  }
  Parse();

  if (impl->pollCountdown > 0 && --impl->pollCountdown == 0) {
    SetTimeout(impl->commandEndpoint, kNoTimeout);
    LogDebug("Polling System State\r\n");
    SendFrame(impl->commandEndpoint, MakeCommandFrame(CMD_GET_SYSTEM_STATE));
  }
  // Image chunks that went out (or failed) since the last tick.
  TakeSentChunks();
}

void DuplicatorLink::ReadCycle() {
  for (;;) {
    if (impl->idleReads < kIdleReadsBeforeShortWait) {
      SetTimeout(impl->inEndpoint, kIdleReadTimeout);
      SetTimeout(impl->commandEndpoint, kIdleCommandTimeout);
    } else {
      SetTimeout(impl->inEndpoint, kSilentTimeout);
      SetTimeout(impl->commandEndpoint, kSilentTimeout);
    }
    SendFrame(impl->commandEndpoint, MakeCommandFrame(CMD_READ_REQUEST));

    int32_t length = static_cast<int32_t>(impl->readBuffer.size());
    const bool ok = Transfer(impl->inEndpoint, impl->readBuffer.data(), length);
    if (length > static_cast<int32_t>(kMaxReadSize)) {
      LogDebug("USB ERROR: rx length == %d > 4096\r\n", length);
    } else if (length > 0) {
      // Bytes that arrived are kept even when the transfer then failed, so
      // the stream stays whole.
      std::lock_guard<std::mutex> lock(impl->rxMutex);
      impl->rx.insert(impl->rx.end(), impl->readBuffer.begin(), impl->readBuffer.begin() + length);
    }
    if (ok && length > 0) {
      impl->idleReads = 0;
    } else {
      LogDebug(".");
      if (impl->idleReads++ >= kIdleReadsBeforeDrop) {
        LogEvent("USB ERROR: Device connection failure: Device Timeout\r\n");
        errorFlag = true;
        DropConnection();
      }
    }
    if (!ok || length != static_cast<int32_t>(kMaxReadSize)) break;
  }
  impl->readerBusy = false;
}

void DuplicatorLink::Parse() {
  std::vector<uint8_t>& rx = impl->rx;
  std::size_t& at = impl->rxRead;
  while (rx.size() - at >= kFrameHeaderSize) {
    const uint8_t* frame = rx.data() + at;
    if (frame[0] == 0) {  // filler
      ++at;
      continue;
    }
    const uint16_t type = ReadBE16(frame);
    const std::size_t length = ReadBE16(frame + 2);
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
    impl->ClearRx();
  } else if (at >= kCompactThreshold && at * 2 >= rx.size()) {
    std::lock_guard<std::mutex> lock(impl->rxMutex);
    rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(at));
    at = 0;
  }
}

void DuplicatorLink::Queue(uint16_t type, const uint8_t* payload, std::size_t length, bool appendZero) {
  LinkMessage message;
  message.type = type;
  message.length = static_cast<uint32_t>(length);
  message.payload.reserve(length + (appendZero ? 1 : 0));
  message.payload.assign(payload, payload + length);
  if (appendZero) message.payload.push_back(0);
  messages.push_back(std::move(message));
}

// A text of the box becomes one line of the device log. Boxes send some
// texts without a line end; the line then gets one, so the next entry does
// not run on after it.
void DuplicatorLink::LogBoxText(const uint8_t* text, std::size_t length) {
  const bool ended = length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r');
  LogEvent("%.*s%s", static_cast<int>(length), reinterpret_cast<const char*>(text), ended ? "" : "\r\n");
}

void DuplicatorLink::HandleEmptyFrame(uint16_t type) {
  switch (type) {
    case MSG_PIPE_ERROR:
      LogDebug("ERROR: USB Pipe Error\r\n");
      errorFlag = true;
      break;
    case MSG_SETTINGS_REQUEST: SendSettings(); break;
    case MSG_SETTINGS_SAVED:
    case MSG_IMAGE_SIZE_REQUEST: Queue(type, nullptr, 0); break;
    default: break;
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
    case MSG_FLASH_DONE: Queue(type, payload, length); return;

    case MSG_DEVICE_LOG: LogBoxText(payload, length); return;

    case MSG_IGNORED_010F: return;

    case MSG_PROCESS_STATUS:
      sys.previousSystemState = static_cast<int8_t>(payload[0]);
      sys.systemState = static_cast<int8_t>(payload[1]);
      sys.mediaTesting = static_cast<int32_t>(payload[5]);
      if (payload[1] == kSystemStateIdle) errorFlag = false;
      Queue(type, payload, length);
      return;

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
        LogHexDump("Copied settings to sys.settings: \r\n", payload, length, "%02X ");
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
      LogHexDump("", frame, std::min<std::size_t>(length + kFrameHeaderSize, 64), "%02x ");
      return;
  }
}

// ---------------------------------------------------------------- commands

int DuplicatorLink::SendCommand(uint8_t code, int32_t first, int32_t second) {
  if (!connected) return -1;
  SetTimeout(impl->commandEndpoint, kNoTimeout);
  return SendFrame(impl->commandEndpoint, MakeCommandFrame(code, first, second)) ? 1 : 0;
}

int DuplicatorLink::RequestSettingsSave() {
  SendCommand(CMD_SAVE_SETTINGS, 0, 0);
  return 1;
}

int DuplicatorLink::SendSettings() {
  LogDebug("Finishing..\r\n");
  SendCommand(CMD_SETTINGS_DATA, static_cast<int32_t>(sizeof(DuplicationSettings)), 1);
  impl->sender->WaitIdle();
  SetTimeout(impl->outEndpoint, kOutTimeout);
  std::array<uint8_t, sizeof(DuplicationSettings)> bytes;
  std::memcpy(bytes.data(), &sys.settings, bytes.size());
  int32_t length = static_cast<int32_t>(bytes.size());
  Transfer(impl->outEndpoint, bytes.data(), length);
  LogDebug("Finished sending %d bytes\r\n", length);
  RecomputeImageOffset();
  LogDebug("Offset: %d\r\n", static_cast<int>(imageOffset));
  return 1;
}

int DuplicatorLink::CancelFirmwareUpdate() {
  impl->sender->WaitIdle();
  SetTimeout(impl->outEndpoint, kOutTimeout);
  SendFrame(impl->commandEndpoint, MakeCommandFrame(CMD_CANCEL_FIRMWARE));
  return 1;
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
  if (size < 0) {
    LogDebug("ERROR: cannot read the size of the firmware file\r\n");
    errorFlag = true;
    impl->imageSize = impl->imageRemaining = 0;
    return -1;
  }
  impl->imageSize = size;
  LogDebug("--- Programming Module %d ---\r\n", module);
  impl->imageRemaining = impl->imageUnread = impl->imageSize;
  std::rewind(file);
  SetTimeout(impl->outEndpoint, kOutTimeout);
  SendFrame(impl->commandEndpoint, MakeCommandFrame(CMD_PROGRAM_MODULE, static_cast<int32_t>(static_cast<uint32_t>(size)),
                                                    static_cast<int32_t>(static_cast<uint8_t>(module))));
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
    return -1;
  }
  impl->imageSize = size / 512 * 512;
  SetTimeout(impl->outEndpoint, kOutTimeout);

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
  if (impl->imageExhausted) return 0;
  if (dataQuota > 0) {
    impl->imageFile = file;
    ChunkStep();
    if (errorFlag) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (impl->imageExhausted) {
      LogDebug("Image file exhausted\r\n");
      return 0;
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
    const int32_t n = impl->sender->HandOver(impl->outEndpoint, dataQuota);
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
          LogHexDump("", outcome.data + line, std::min<std::size_t>(16, shown - line), "%02x ");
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
    return -1;
  }
  std::memset(buffer, fill, static_cast<std::size_t>(n));
  SetTimeout(impl->outEndpoint, kOutTimeout);
  int32_t moved = n;
  if (!Transfer(impl->outEndpoint, buffer, moved)) {
    LogDebug("Send Error block %d\r\n", fill);
    return -1;
  }
  if (moved != n) LogDebug("Tx Length != Attemted Length %d vs %d\r\n", moved, n);
  dataQuota -= moved;
  return moved;
}

}  // namespace nerivo
