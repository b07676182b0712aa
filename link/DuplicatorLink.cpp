#include "link/DuplicatorLink.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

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
// within milliseconds, but one busy with something else may hold it for
// seconds: a frame is waited for far longer than that, on the command thread
// (the reader's requests wait behind it). Only a box that takes nothing for
// this long loses the command, and the device log says so.
constexpr uint32_t kCommandTimeout = 30000;
// The closing frame: the endpoint's own time-out, on the command thread.
constexpr uint32_t kCloseTimeout = kDefaultEndpointTimeout;
constexpr int32_t kPollsBeforeStateRequest = 5;
// How long the caller's thread waits for the reader's cycle and for a
// command, in all: each transfer no longer than kStepWait, so the limits
// count only where the thread is slow to wake (a loaded machine) or a
// command waits for the image chunks on their way.
constexpr auto kPollWaitLimit = milliseconds(60);
constexpr auto kCommandWaitLimit = milliseconds(250);
// How long a new connection (or the end of the program) gives the closing of
// the last one before cutting it short.
constexpr auto kCloseSettleLimit = milliseconds(250);
constexpr auto kExitCloseLimit = std::chrono::seconds(3);

// What the operator can do about a command the box did not take.
struct CommandText {
  const char* what;
  const char* todo;
};

CommandText TextOf(uint8_t code) {
  switch (code) {
    case CMD_START_STOP:
      return {"Start/Stop", "Click Start/Stop/Reset again."};
    case CMD_READ_SETTINGS:
      return {"Read Settings", "Click Read Settings again."};
    case CMD_SAVE_SETTINGS:
    case CMD_SETTINGS_DATA:
      return {"Save Settings", "Save the settings again."};
    case CMD_IMAGE_SIZE:
      return {"The image size", "It is sent again when the box answers again."};
    case CMD_GET_SYSTEM_STATE:
      return {"The system state request", "Disconnect and connect again to see the box's state."};
    case CMD_PROGRAM_MODULE:
      return {"Programming the module", "Start the firmware upgrade again."};
    case CMD_CANCEL_FIRMWARE:
      return {"Cancel", "Switch the box off and on before using it again."};
    default:
      return {"A command", "Try again."};
  }
}

CommandSender::Send CommandOf(const CommandFrame& frame, uint32_t timeout) {
  const CommandText text = TextOf(frame[1]);
  CommandSender::Send send{frame, timeout, text.what};
  send.todo = text.todo;
  return send;
}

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
  // The place of the last box whose refusal of the opening frame the device
  // log told (told once until it takes one).
  std::optional<std::string> refusalToldAt;
  // The closing frame of the last connection is on its way on the command
  // thread, which then closes the device: nothing else uses the device
  // until it has.
  bool closing = false;
  // The listing of the box of the connection, as the last look had it.
  std::optional<DeviceEntry> connectedEntry;
  // The last image size sent, and whether it is to be sent again because
  // the box did not take it.
  uint64_t imageSizeId = 0;
  CommandFrame imageSizeFrame{};
  bool imageSizeAgain = false;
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
  // The closing frame is given a few seconds to go out.
  if (impl->closing) impl->commands.StopWithin(kExitCloseLimit);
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
  SettleClose(kCloseSettleLimit);
  return static_cast<uint8_t>(device->CountDevices());
}

void DuplicatorLink::CloseDevice() {
  // No transfer may run on an endpoint of a closed device: neither the
  // commands, the reader nor the scanner is left on the device, the image
  // stream hands back what waits and the transfer under way is cut short.
  StopScanner();
  StopReader();
  SettleClose(kCloseSettleLimit);
  impl->commands.Stop();
  // The command thread may have closed the device: its endpoints are gone.
  UsbEndpoint* const out = device->IsOpen() ? impl->roles.out : nullptr;
  impl->image.EndConnection(out != nullptr ? std::function<void()>([out] { out->AbortTransfers(); })
                                           : std::function<void()>());
  TakeCommandResults();
  impl->roles = Roles{};
  impl->commands.SetRoles(Roles{});
  if (device->IsOpen()) device->Close();
}

// The closing of the last connection: given `limit` to end (zero: looked at
// only), then cut short. True when no closing is left.
bool DuplicatorLink::SettleClose(std::chrono::steady_clock::duration limit) {
  if (!impl->closing) return true;
  if (limit == std::chrono::steady_clock::duration::zero()) {
    if (!impl->commands.Idle()) return false;
    impl->commands.Stop();
  } else {
    impl->commands.StopWithin(limit);
  }
  impl->closing = false;
  TakeCommandResults();
  impl->roles = Roles{};
  impl->commands.SetRoles(Roles{});
  return true;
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
  // Until the last connection's closing frame has gone, the device is its:
  // the list is the last look's, with the box being closed where it was.
  if (!SettleClose(std::chrono::steady_clock::duration::zero())) {
    impl->scanner.Listed(list);
    if (const std::optional<DeviceEntry>& closing = impl->connectedEntry) {
      const auto at =
          std::find_if(list.begin(), list.end(), [&](const DeviceEntry& e) { return e.index > closing->index; });
      list.insert(at, *closing);
    }
    return;
  }
  impl->scanner.Look(list);
  Notes notes;
  impl->scanner.TakeNotes(notes);
  notes.Apply(deviceLog, debugLog, errorFlag);
}

ConnectResult DuplicatorLink::Connect(int32_t index) {
  StopScanner();
  if (connected) Disconnect();
  StopReader();
  CloseDevice();
  // The box is asked who it is again once this connection has ended.
  impl->connectedEntry = impl->scanner.Unlist(index);
  if (!device->Open(index)) {
    LogDebug("Could not open target device %d\r\n", index);
    connected = false;
    errorFlag = true;
    return ConnectResult::kOpenFailed;
  }
  LogDebug("Target device opened\r\n");
  Notes notes;
  const ConnectResult found = DiscoverEndpoints(*device, impl->roles, impl->deviceName, notes);
  notes.Apply(deviceLog, debugLog, errorFlag);
  if (found != ConnectResult::kConnected) {
    CloseDevice();
    connected = false;
    return found;
  }
  LogDebug("Found all expected endpoints\r\n");
  impl->commands.SetRoles(impl->roles);
  // Their results are not the connection's: a box that does not take the
  // opening frame but answers reads (a link left open by a host that ended
  // without closing it) is reached all the same; one that answers nothing is
  // dropped by the reader.
  impl->commands.Queue({kNullFrame, kKeepTimeout, ""});
  impl->openingId = impl->commands.Queue({MakeCommandFrame(CMD_OPEN_LINK), kKeepTimeout, ""});

  errorFlag = false;
  connected = true;
  impl->connectedLocation = device->Location(index);
  LogEvent("Connected to %s\r\n", impl->deviceName.c_str());
  impl->parser.Clear();
  impl->reader.Begin(impl->roles.in);
  impl->pollCountdown = kPollsBeforeStateRequest;
  impl->commands.Flush(kCommandWaitLimit);
  TakeCommandResults();
  return ConnectResult::kConnected;
}

void DuplicatorLink::StopReader() { impl->reader.Stop(impl->roles); }

// The box of a connection that ended is asked who it is again at the next
// look, and is not listed before it has answered.
void DuplicatorLink::EndConnection() {
  impl->scanner.Forget(impl->connectedLocation);
  impl->connectedLocation.clear();
  impl->openingId = 0;
  impl->imageSizeAgain = false;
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
  messages.clear();
  // No chunk is handed over any more; the one on its way ends on the
  // transmit thread, before the closing frame.
  impl->image.Drop();
  // (The device is looked at only while no closing runs on the command thread.)
  if (!impl->closing && device->IsOpen()) {
    // The closing frame goes out behind the commands on their way, with the
    // endpoint's own time-out, and the device is closed after it: all on the
    // command thread. Nothing here waits for the box.
    CommandSender::Send close{MakeCommandFrame(CMD_CLOSE_LINK), kCloseTimeout, ""};
    ImageStream& image = impl->image;
    close.before = [&image] { image.WaitIdle(); };
    close.closeDevice = [this] { device->Close(); };
    impl->commands.Queue(std::move(close));
    impl->closing = true;
    // A box that takes the frame at once is closed before this returns;
    // the wait is no longer than for any command.
    impl->commands.Flush(kCommandWaitLimit);
    SettleClose(std::chrono::steady_clock::duration::zero());
  } else {
    CloseDevice();
  }
  connected = false;
  // Bytes the reader took but no Poll parsed are leftovers too; its lines go
  // with the connection.
  Notes dropped;
  impl->reader.Take(impl->parser, dropped);
  AppendHexDump(debugLog, "Leftovers: ", impl->parser.Unparsed(), impl->parser.UnparsedSize(), false);
  impl->parser.Clear();
  impl->image.ClearQuota();
  // The commands that went before the closing frame are told in the device
  // log when they failed; nothing waits for their answers any more.
  TakeCommandResults();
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
    // A chunk on its way (or its retry) is cut short too.
    if (UsbEndpoint* const out = roles.out) impl->image.Cut([out] { out->AbortTransfers(); });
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
  const bool heard = TakeReaderResults();
  Parse();
  if (!connected) return;
  // An image size the box did not take goes again once it answers again.
  if (impl->imageSizeAgain && heard) {
    impl->imageSizeAgain = false;
    LogDebug("Sending the image size again\r\n");
    impl->imageSizeId = impl->commands.Queue(CommandOf(impl->imageSizeFrame, kCommandTimeout));
  }

  if (impl->pollCountdown > 0 && --impl->pollCountdown == 0) {
    LogDebug("Polling System State\r\n");
    impl->commands.Queue(CommandOf(MakeCommandFrame(CMD_GET_SYSTEM_STATE), kCommandTimeout));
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
// True when bytes came.
bool DuplicatorLink::TakeReaderResults() {
  Notes notes;
  const std::size_t before = impl->parser.UnparsedSize();
  const bool drop = impl->reader.Take(impl->parser, notes);
  const bool heard = impl->parser.UnparsedSize() > before;
  notes.Apply(deviceLog, debugLog, errorFlag);
  if (drop) {
    errorFlag = true;
    DropConnection();
  }
  return heard;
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

SendResult DuplicatorLink::Command(CommandSender::Send send) {
  const bool imageSize = send.frame[1] == CMD_IMAGE_SIZE;
  const uint64_t id = impl->commands.Queue(std::move(send));
  if (imageSize) impl->imageSizeId = id;
  impl->commands.Flush(kCommandWaitLimit);
  bool ok = false;
  if (TakeCommandResults(id, &ok) && !ok) return SendResult::kFailed;
  return SendResult::kDone;
}

SendResult DuplicatorLink::SendCommand(uint8_t code, int32_t first, int32_t second) {
  if (!connected) return SendResult::kNotConnected;
  CommandSender::Send send = CommandOf(MakeCommandFrame(code, first, second), kCommandTimeout);
  if (code == CMD_START_STOP) {
    // Start, Stop and Reset end the data the box asked for: no chunk is
    // handed over from now on, and the frame goes out once the chunk on its
    // way has ended, so the box never meets data after it.
    impl->image.Stop();
    impl->imageSizeAgain = false;
    ImageStream& image = impl->image;
    send.before = [&image] { image.WaitIdle(); };
  }
  if (code == CMD_IMAGE_SIZE) {
    impl->imageSizeFrame = send.frame;
    impl->imageSizeAgain = false;
  }
  return Command(std::move(send));
}

SendResult DuplicatorLink::RequestSettingsSave() { return SendCommand(CMD_SAVE_SETTINGS, 0, 0); }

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
  CommandSender::Send send = CommandOf(
      MakeCommandFrame(CMD_SETTINGS_DATA, static_cast<int32_t>(sizeof(DuplicationSettings)), 1), kCommandTimeout);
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
  CommandSender::Send send = CommandOf(MakeCommandFrame(CMD_CANCEL_FIRMWARE), kKeepTimeout);
  ImageStream& image = impl->image;
  send.before = [&image] { image.WaitIdle(); };
  send.setOutTimeout = true;
  impl->commands.Queue(std::move(send));
  impl->commands.Flush(kCommandWaitLimit);
  TakeCommandResults();
}

bool DuplicatorLink::TakeCommandResults(uint64_t id, bool* ok) {
  bool found = false;
  for (const CommandSender::Outcome& outcome : impl->commands.TakeOutcomes()) {
    if (outcome.id == id) {
      found = true;
      if (ok != nullptr) *ok = outcome.Ok();
    }
    if (outcome.id == impl->openingId && impl->openingId != 0) {
      impl->openingId = 0;
      NoteOpening(outcome.Ok());
    }
    if (outcome.id == impl->imageSizeId && !outcome.Ok() && connected) impl->imageSizeAgain = true;
    if (outcome.hasData) {
      LogDebug("Finished sending %d bytes\r\n", outcome.moved);
      RecomputeImageOffset();
      LogDebug("Offset: %d\r\n", static_cast<int>(imageOffset));
    }
    if (outcome.Ok() || outcome.what[0] == '\0') continue;
    if (outcome.hasData && outcome.frameOk) {
      LogEvent("USB ERROR: %s failed: the box took %d of %d bytes of the settings. %s\r\n", outcome.what, outcome.moved,
               outcome.dataSize, outcome.todo);
    } else {
      LogEvent("USB ERROR: %s failed: the box did not take the command. %s\r\n", outcome.what, outcome.todo);
    }
    failedCommands.push_back(outcome.code);
  }
  return found;
}

// The box took the opening frame, or did not: then the connection stays (the
// box may answer reads all the same), and the device log says so once for
// the box at that place until it takes one again.
void DuplicatorLink::NoteOpening(bool taken) {
  const std::string& place = impl->connectedLocation;
  if (taken) {
    if (impl->refusalToldAt == place) impl->refusalToldAt.reset();
    return;
  }
  LogDebug("The opening frame was not taken\r\n");
  if (!connected || impl->refusalToldAt == place) return;
  impl->refusalToldAt = place;
  LogEvent(
      "%s did not take the opening of the link: it stays connected while it answers, and is dropped when it "
      "does not\r\n",
      impl->deviceName.c_str());
}

// ---------------------------------------------------------------- image transmission

void DuplicatorLink::RecomputeImageOffset() { imageOffset = ImageOffsetSectors(sys.settings); }

int32_t DuplicatorLink::GetDataQuota() const { return impl->image.Quota(); }

void DuplicatorLink::ClearDataQuota() { impl->image.ClearQuota(); }

int32_t DuplicatorLink::AddDataQuota(int32_t n) { return impl->image.AddQuota(n); }

ImageResult DuplicatorLink::BeginModuleImage(std::FILE* file, int module) {
  const ImageResult begun = impl->image.BeginModule(file, module);
  if (begun.IsFailed()) return begun;
  const int64_t size = begun.Count();
  CommandSender::Send send =
      CommandOf(MakeCommandFrame(CMD_PROGRAM_MODULE, static_cast<int32_t>(static_cast<uint32_t>(size)),
                                 static_cast<int32_t>(static_cast<uint8_t>(module))),
                kKeepTimeout);
  send.setOutTimeout = true;
  impl->commands.Queue(std::move(send));
  impl->commands.Flush(kCommandWaitLimit);
  TakeCommandResults();
  return begun;
}

ImageResult DuplicatorLink::BeginImageFile(std::FILE* file) {
  return impl->image.BeginFile(file, imageOffset, impl->roles.out);
}

ImageResult DuplicatorLink::PumpImageData(std::FILE* file, const std::function<bool(int64_t bytes)>& readable) {
  return impl->image.Pump(file, impl->roles.out, readable);
}

void DuplicatorLink::FlushImageData() { impl->image.Flush(); }

ImageResult DuplicatorLink::SendFillBlock(uint8_t fill, bool wait) {
  return impl->image.SendFill(fill, impl->roles.out, wait);
}

}  // namespace nerivo
