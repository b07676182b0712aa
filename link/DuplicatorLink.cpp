#include "link/DuplicatorLink.h"

#include <chrono>
#include <cstring>

#include "link/CommandSender.h"
#include "link/DeviceScanner.h"
#include "link/FrameParser.h"
#include "link/ImageStream.h"
#include "link/LinkParts.h"
#include "link/LinkReader.h"

namespace nerivo {

using namespace linkparts;

namespace {

// The state request and the operator's commands. A box takes a command frame
// within milliseconds; one whose command endpoint takes nothing holds up the
// command thread this long (and the reader's requests, which wait for the
// endpoint, find it busy) instead of for ever.
constexpr uint32_t kCommandTimeout = 1000;
constexpr int32_t kPollsBeforeStateRequest = 5;
// How long the caller's thread waits for the reader's cycle and for a
// command, in all: each transfer no longer than kStepWait, so the limits
// count only where the thread is slow to wake (a loaded machine) or a
// command waits for the image chunks on their way.
constexpr auto kPollWaitLimit = milliseconds(60);
constexpr auto kCommandWaitLimit = milliseconds(250);
// How long Disconnect lets the commands before its own, and its own, go out.
constexpr auto kCloseWaitLimit = milliseconds(200);

}  // namespace

struct DuplicatorLink::Impl {
  Impl(UsbDevice& device, std::deque<std::string>& debugLog, bool& errorFlag)
      : scanner(device, commands.EndpointLock()), reader(commands), image(debugLog, errorFlag) {}

  // The connection's endpoint roles; set by Connect, emptied when it ends.
  Roles roles;
  std::string deviceName;

  CommandSender commands;
  DeviceScanner scanner;
  FrameParser parser;
  LinkReader reader;
  ImageStream image;

  int32_t pollCountdown = 0;
  // The place of the connected box, forgotten when the connection ends.
  std::string connectedLocation;
  // The opening frames of the connection are on their way: no read request
  // may overtake them.
  uint64_t openingId = 0;
};

DuplicatorLink::DuplicatorLink(std::unique_ptr<UsbDevice> usb)
    : device(std::move(usb)), impl(std::make_unique<Impl>(*device, debugLog, errorFlag)) {
  if (!impl->image.Usable()) {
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

// ---------------------------------------------------------------- discovery and opening

int DuplicatorLink::AttachedCount() {
  StopScanner();
  return static_cast<uint8_t>(device->CountDevices());
}

void DuplicatorLink::CloseDevice() {
  // No transfer may run on an endpoint of a closed device: the image stream
  // hands back what waits and the transfer under way ends first, and neither
  // the commands, the reader nor the scanner is left on the device.
  impl->image.EndConnection();
  StopScanner();
  StopReader();
  impl->commands.Stop();
  TakeCommandResults();
  impl->roles = Roles{};
  impl->commands.SetRoles(Roles{});
  if (device->IsOpen()) device->Close();
}

void DuplicatorLink::StopScanner() {
  impl->scanner.Stop();
  Notes notes;
  impl->scanner.TakeNotes(notes);
  notes.Apply(deviceLog, debugLog, errorFlag);
}

void DuplicatorLink::EnumerateDevices(std::vector<DeviceEntry>& list) {
  list.clear();
  if (connected) return;  // the device is the connection's
  impl->scanner.Look(list);
  Notes notes;
  impl->scanner.TakeNotes(notes);
  notes.Apply(deviceLog, debugLog, errorFlag);
}

int32_t DuplicatorLink::Connect(int32_t index) {
  StopScanner();
  if (connected) Disconnect();
  StopReader();
  CloseDevice();
  // The box is asked who it is again once this connection has ended.
  impl->scanner.Unlist(index);
  if (!device->Open(index)) {
    LogDebug("Could not open target device %d\r\n", index);
    connected = false;
    errorFlag = true;
    return kOpenFailed;
  }
  LogDebug("Target device opened\r\n");
  Notes notes;
  const int32_t found = DiscoverEndpoints(*device, impl->roles, impl->deviceName, notes);
  notes.Apply(deviceLog, debugLog, errorFlag);
  if (found != kConnected) {
    CloseDevice();
    connected = false;
    return found;
  }
  LogDebug("Found all expected endpoints\r\n");
  impl->commands.SetRoles(impl->roles);
  impl->commands.Queue({kNullFrame, kKeepTimeout, ""});
  impl->openingId = impl->commands.Queue({MakeCommandFrame(CMD_OPEN_LINK), kKeepTimeout, "Connect"});

  errorFlag = false;
  connected = true;
  impl->connectedLocation = device->Location(index);
  LogEvent("Connected to %s\r\n", impl->deviceName.c_str());
  impl->parser.Clear();
  impl->reader.Begin(impl->roles.in);
  impl->pollCountdown = kPollsBeforeStateRequest;
  impl->commands.Flush(kCommandWaitLimit);
  TakeCommandResults();
  return connected ? kConnected : kOpeningRefused;
}

void DuplicatorLink::StopReader() { impl->reader.Stop(impl->roles); }

// The box of a connection that ended is asked who it is again at the next
// look, and is not listed before it has answered.
void DuplicatorLink::EndConnection() {
  impl->scanner.Forget(impl->connectedLocation);
  impl->connectedLocation.clear();
  impl->openingId = 0;
}

// Nothing of a connection outlives it: the messages it sent and the main
// loop has not taken yet, the quota it asked for, and the image it was
// sending (chunks not on their way are dropped, and the outcome of the one
// under way is never taken).
void DuplicatorLink::ForgetConnection() {
  messages.clear();
  impl->image.Forget();
}

void DuplicatorLink::Disconnect() {
  StopScanner();
  StopReader();
  if (connected) EndConnection();
  ForgetConnection();
  // The closing frame goes out behind the commands on their way; a box that
  // takes none of them is not waited for.
  impl->commands.Queue({MakeCommandFrame(CMD_CLOSE_LINK), kKeepTimeout, ""});
  impl->commands.Flush(kCloseWaitLimit);
  CloseDevice();
  connected = false;
  // Bytes the reader took but no Poll parsed are leftovers too; its lines go
  // with the connection.
  Notes dropped;
  impl->reader.Take(impl->parser, dropped);
  AppendHexDump(debugLog, "Leftovers: ", impl->parser.Unparsed(), impl->parser.UnparsedSize(), false);
  impl->parser.Clear();
  impl->image.ClearQuota();
  failedCommands.clear();
}

void DuplicatorLink::DropConnection() {
  StopScanner();
  StopReader();
  impl->commands.Stop();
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
  ForgetConnection();
  CloseDevice();
  impl->image.ClearQuota();
  connected = false;
}

// ---------------------------------------------------------------- reading

void DuplicatorLink::Poll() {
  if (!connected) return;
  TakeCommandResults();
  if (!connected) return;
  // No read request may overtake the opening frames.
  impl->reader.Cycle(impl->openingId == 0, kPollWaitLimit);
  TakeReaderResults();
  Parse();
  if (!connected) return;

  if (impl->pollCountdown > 0 && --impl->pollCountdown == 0) {
    LogDebug("Polling System State\r\n");
    impl->commands.Queue({MakeCommandFrame(CMD_GET_SYSTEM_STATE), kCommandTimeout, "The system state request"});
    impl->commands.Flush(kCommandWaitLimit);
    TakeCommandResults();
  } else {
    impl->commands.Flush(milliseconds(0));  // what waits behind a command that took long
  }
  // Image chunks that went out (or failed) since the last tick.
  impl->image.TakeSentChunks();
}

void DuplicatorLink::OnLateRead(std::function<void()> handler) { impl->reader.OnLateCycle(std::move(handler)); }

bool DuplicatorLink::StreamBusy() const { return connected && impl->image.Busy(); }

// What the reader has handed over so far: its bytes go behind the buffered
// ones, its lines to the logs, and a device time-out drops the connection.
void DuplicatorLink::TakeReaderResults() {
  Notes notes;
  const bool drop = impl->reader.Take(impl->parser, notes);
  notes.Apply(deviceLog, debugLog, errorFlag);
  if (drop) {
    errorFlag = true;
    DropConnection();
  }
}

void DuplicatorLink::ParseReceived(const uint8_t* bytes, std::size_t count) {
  impl->parser.Append(bytes, count);
  Parse();
}

void DuplicatorLink::Parse() {
  FrameParser& parser = impl->parser;
  FrameParser::Frame frame;
  for (;;) {
    std::size_t skipped = 0;
    const bool whole = parser.Next(frame, skipped);
    if (skipped > 0) LogDebug("Stream out of step: %d bytes skipped\r\n", static_cast<int>(skipped));
    if (!whole) break;
    if (frame.length == 0) {
      HandleEmptyFrame(frame.type);
    } else {
      HandleFrame(frame.type, frame.bytes, frame.length);
    }
  }
  parser.Compact();
}

// ---------------------------------------------------------------- commands

int DuplicatorLink::Command(const CommandFrame& frame, uint32_t timeout, const char* what) {
  const uint64_t id = impl->commands.Queue({frame, timeout, what});
  impl->commands.Flush(kCommandWaitLimit);
  bool ok = false;
  if (TakeCommandResults(id, &ok) && !ok) return kSendFailed;
  return kLinkDone;
}

int DuplicatorLink::SendCommand(uint8_t code, int32_t first, int32_t second) {
  if (!connected) return kNotConnected;
  const char* what = "A command";
  switch (code) {
    case CMD_START_STOP:
      what = "Start/Stop";
      break;
    case CMD_READ_SETTINGS:
      what = "Read Settings";
      break;
    case CMD_SAVE_SETTINGS:
      what = "Save Settings";
      break;
    case CMD_IMAGE_SIZE:
      what = "The image size";
      break;
    default:
      break;
  }
  return Command(MakeCommandFrame(code, first, second), kCommandTimeout, what);
}

int DuplicatorLink::RequestSettingsSave() { return SendCommand(CMD_SAVE_SETTINGS, 0, 0); }

// The record goes out on the command thread behind its command, once the
// image chunks on their way have arrived; the log lines of its end come with
// a later Poll when it takes longer than a few milliseconds.
void DuplicatorLink::SendSettings() {
  LogDebug("Finishing..\r\n");
  if (!connected) {
    // Nothing can be sent: the lines of a record that moved nothing.
    LogDebug("Finished sending %d bytes\r\n", 0);
    RecomputeImageOffset();
    LogDebug("Offset: %d\r\n", static_cast<int>(imageOffset));
    return;
  }
  CommandSender::Send send{MakeCommandFrame(CMD_SETTINGS_DATA, static_cast<int32_t>(sizeof(DuplicationSettings)), 1),
                           kCommandTimeout, "Save Settings"};
  send.hasData = true;
  send.data.resize(sizeof(DuplicationSettings));
  std::memcpy(send.data.data(), &sys.settings, send.data.size());
  ImageStream& image = impl->image;
  send.beforeData = [&image] { image.WaitIdle(); };
  impl->commands.Queue(std::move(send));
  impl->commands.Flush(kCommandWaitLimit);
  TakeCommandResults();
}

void DuplicatorLink::CancelFirmwareUpdate() {
  CommandSender::Send send{MakeCommandFrame(CMD_CANCEL_FIRMWARE), kKeepTimeout, "Cancel"};
  ImageStream& image = impl->image;
  send.before = [&image] { image.WaitIdle(); };
  send.setOutTimeout = true;
  impl->commands.Queue(std::move(send));
  impl->commands.Flush(kCommandWaitLimit);
  TakeCommandResults();
}

bool DuplicatorLink::TakeCommandResults(uint64_t id, bool* ok) {
  bool found = false;
  bool openingFailed = false;
  for (const CommandSender::Outcome& outcome : impl->commands.TakeOutcomes()) {
    if (outcome.id == id) {
      found = true;
      if (ok != nullptr) *ok = outcome.Ok();
    }
    if (outcome.id == impl->openingId) {
      impl->openingId = 0;
      openingFailed = !outcome.Ok();
    }
    if (outcome.hasData) {
      LogDebug("Finished sending %d bytes\r\n", outcome.moved);
      RecomputeImageOffset();
      LogDebug("Offset: %d\r\n", static_cast<int>(imageOffset));
    }
    if (outcome.Ok() || outcome.what[0] == '\0') continue;
    if (outcome.hasData && outcome.frameOk) {
      LogEvent("USB ERROR: %s failed: the box took %d of %d bytes of the settings\r\n", outcome.what, outcome.moved,
               outcome.dataSize);
    } else {
      LogEvent("USB ERROR: %s failed: the box did not take the command\r\n", outcome.what);
    }
    failedCommands.push_back(outcome.code);
  }
  // A box that did not take the opening frames has no link open to read.
  if (openingFailed && connected) {
    errorFlag = true;
    DropConnection();
  }
  return found;
}

// ---------------------------------------------------------------- image transmission

void DuplicatorLink::RecomputeImageOffset() { imageOffset = ImageOffsetSectors(sys.settings); }

int32_t DuplicatorLink::GetDataQuota() const { return impl->image.Quota(); }

void DuplicatorLink::ClearDataQuota() { impl->image.ClearQuota(); }

int32_t DuplicatorLink::AddDataQuota(int32_t n) { return impl->image.AddQuota(n); }

int64_t DuplicatorLink::BeginModuleImage(std::FILE* file, int module) {
  const int64_t size = impl->image.BeginModule(file, module);
  if (size == kImageFailed) return kImageFailed;
  CommandSender::Send send{MakeCommandFrame(CMD_PROGRAM_MODULE, static_cast<int32_t>(static_cast<uint32_t>(size)),
                                            static_cast<int32_t>(static_cast<uint8_t>(module))),
                           kKeepTimeout, "Programming the module"};
  send.setOutTimeout = true;
  impl->commands.Queue(std::move(send));
  impl->commands.Flush(kCommandWaitLimit);
  TakeCommandResults();
  return size;
}

int64_t DuplicatorLink::BeginImageFile(std::FILE* file) {
  return impl->image.BeginFile(file, imageOffset, impl->roles.out);
}

int64_t DuplicatorLink::PumpImageData(std::FILE* file, const std::function<bool(int64_t bytes)>& readable) {
  return impl->image.Pump(file, impl->roles.out, readable);
}

void DuplicatorLink::FlushImageData() { impl->image.Flush(); }

int64_t DuplicatorLink::SendFillBlock(uint8_t fill, bool wait) {
  return impl->image.SendFill(fill, impl->roles.out, wait);
}

}  // namespace nerivo
