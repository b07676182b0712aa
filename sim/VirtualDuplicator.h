// The virtual duplicator: a model of the box's side of the USB protocol, for
// running, testing, measuring and showing the manager without hardware.
// No wxWidgets here. Every public operation is thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/Records.h"

namespace nerivo::sim {

enum class TransferStatus {
  Ok,       // completed; `bytes` moved
  Timeout,  // nothing to say (a silent box) or a stalled transfer: 0 or some bytes moved
  Stall,    // the endpoint is halted until ClearHalt
  Gone,     // the box is unplugged
  Error,    // any other failure
};

struct TransferResult {
  TransferStatus status = TransferStatus::Ok;
  std::size_t bytes = 0;
  // How long the transfer occupies the bus under a bandwidth limit (zero
  // without one). An attachment that mimics timing completes it that late.
  std::chrono::microseconds busy{0};
};

// How a box looks and behaves when created. Further fields are the model's own.
struct BoxConfig {
  std::array<uint8_t, 6> serialNumber{0x00, 0x12, 0x34, 0x56, 0x78, 0x9a};
  std::string model = "SD-DUP 1x20";
  std::string productString = "SD Duplicator";
  uint16_t productId = 0x0002;
  int slaveModules = 3;      // 0..20
  int cardsPerModule = 6;    // ports with a card inserted, 0..6
  double timeScale = 1.0;    // box seconds per wall-clock second when the clock runs by itself
  bool manualClock = false;  // true: time moves only through Advance()

  // Contents of the system state.
  std::string motherboardFirmware = "MB 3.2.7 2025-03-18";
  int masterFirmwareMajor = 2;
  int masterFirmwareMinor = 14;
  int slaveFirmwareMajor = 2;
  int slaveFirmwareMinor = 14;
  std::vector<int> repeaterModules;  // slave modules present with firmware 0.0 and no card ports
  std::vector<int> absentModules;    // slave modules left out although within slaveModules
  bool masterCard = true;            // a master card in port 0 of the master module
  int64_t cardCapacitySectors = 0;   // 0: every card the capacity of its kind
  int32_t duplicationCount = 1287;
  int temperature = 36;  // degrees Celsius at power-on

  // Behaviour.
  double copySpeedMBps = 20.0;  // box-time speed of writing cards (MB = 1,000,000 bytes)
  double verifySpeedMBps = 40.0;
  double mediaTestSpeedMBps = 60.0;
  uint32_t requestBlockSectors = 2048;   // sectors per image data request
  uint32_t firmwareBlockBytes = 16384;   // bytes per firmware data request
  uint64_t bandwidthBytesPerSecond = 0;  // 0: unlimited
  bool digestImageData = true;           // false: image data is counted, not digested (a box that takes data at once)
  // false: an IN read is answered only after a read request (one answer per
  // request, the identity reply after its query); an unrequested read waits
  // (Timeout, nothing moved). true: every IN read is answered at once, with
  // a filler byte when there is nothing to say.
  bool answerUnrequestedReads = false;
  // false: the data endpoint is read only for the bytes the box asked for;
  // the rest of a transfer is not taken (it times out on the host) and
  // counts as a host fault. true: data nobody asked for is taken and
  // dropped (for measuring the bare link).
  bool takeUnrequestedData = false;
};

// Faults that a test or the operator of duplicator-sim lays on one endpoint.
enum class EndpointFault {
  None,
  Error,    // transfers fail at once, nothing moved
  Halt,     // the endpoint halts: Stall until ClearHalt
  Timeout,  // transfers hang: Timeout, nothing moved
};

// One command frame as the box took it.
struct CommandRecord {
  uint8_t code = 0;
  int32_t first = 0;
  int32_t second = 0;
  int64_t boxTimeMs = 0;
};

// Traffic and misuse counters.
struct BoxCounters {
  uint64_t commands = 0;              // well-formed command frames, null frames included
  uint64_t unrequestedReads = 0;      // IN transfers left waiting: no read request came before them
  uint64_t dataBytesFromHost = 0;     // bytes the host sent on the data OUT endpoint, taken or not
  uint64_t malformedCommands = 0;     // wrong length, bad lead byte, unknown code, bad arguments
  uint64_t unexpectedDataBytes = 0;   // data OUT bytes nobody asked for, refused (not taken)
  uint64_t refusedDataTransfers = 0;  // data OUT transfers the box did not take whole: a host fault
  uint64_t identityReplies = 0;
  uint64_t settingsSaves = 0;
  uint64_t runsStarted = 0;
  uint64_t runsCompleted = 0;
};

// What arrived in one pass of an image-source run, with its digest (Digest()).
struct ImagePass {
  uint64_t requestedBytes = 0;
  uint64_t receivedBytes = 0;
  uint64_t digest = 0;          // of every byte received in this pass
  uint64_t expectedDigest = 0;  // of the same count of expected bytes, when an image is expected
  int64_t firstMismatch = -1;   // offset of the first byte unlike the expected stream
  bool expectedKnown = false;
  bool complete = false;  // every requested byte arrived
};

struct ImageReport {
  int64_t announcedSectors = -1;  // the last image size the host gave; -1 before any
  uint64_t totalSectors = 0;      // what the box copies from it
  ImagePass copy;
  ImagePass verify;
};

// One firmware image the host sent for a module (30 is the motherboard).
struct FlashRecord {
  int module = 0;
  uint32_t announcedBytes = 0;
  uint64_t receivedBytes = 0;
  uint64_t digest = 0;
  bool completed = false;
  bool cancelled = false;
};

// Gives up to `length` expected image bytes from `offset`; returns how many
// (0 past the end). Called with the box locked: it must not call the box.
using ImageSource = std::function<std::size_t(uint64_t offset, uint8_t* buffer, std::size_t length)>;

class VirtualDuplicator {
 public:
  explicit VirtualDuplicator(BoxConfig config = {});
  ~VirtualDuplicator();
  VirtualDuplicator(const VirtualDuplicator&) = delete;
  VirtualDuplicator& operator=(const VirtualDuplicator&) = delete;

  // The digest used in the reports: 64-bit FNV-1a, chainable through `seed`.
  static constexpr uint64_t kDigestSeed = 0xcbf29ce484222325ull;
  static uint64_t Digest(const uint8_t* data, std::size_t length, uint64_t seed = kDigestSeed);

  // USB identity.
  uint16_t VendorId() const;
  uint16_t ProductId() const;
  std::u16string ProductString() const;

  // Host transfers by endpoint address (0x02 data OUT, 0x04 command OUT,
  // 0x86 IN). They never block: an IN read after a read request with nothing
  // pending returns one zero filler byte; a silent box, and an IN read that
  // no read request asked for, return Timeout with 0 bytes.
  TransferResult HostOut(uint8_t endpoint, const uint8_t* data, std::size_t length);
  TransferResult HostIn(uint8_t endpoint, uint8_t* buffer, std::size_t capacity);
  // The same within a time-out, which only a bandwidth limit can exceed: the
  // transfer then moves what fits in it and reports Timeout.
  TransferResult HostOut(uint8_t endpoint, const uint8_t* data, std::size_t length, std::chrono::milliseconds timeout);
  TransferResult HostIn(uint8_t endpoint, uint8_t* buffer, std::size_t capacity, std::chrono::milliseconds timeout);
  void ClearHalt(uint8_t endpoint);

  // Time: Advance steps the box by hand; with manualClock false the box also
  // moves by itself with wall-clock time times timeScale.
  void Advance(std::chrono::milliseconds boxTime);
  std::chrono::milliseconds BoxTime() const;

  // The operator's side and faults on demand.
  void Unplug();
  void Plug();
  bool IsAttached() const;
  void SetSilent(bool silent);
  // The flash engine hangs: the box keeps answering, but an erase or
  // programming under way sends no more reports or data requests and a
  // cancel is not confirmed.
  void SetFlashStalled(bool stalled);
  void PressStartKey();
  void FailCard(int module, int port);
  void InsertCard(int module, int port);
  void RemoveCard(int module, int port);
  // Settings as if entered on the box's own panel (no message to the host).
  void SetSettings(const DuplicationSettings& settings);
  void SetTemperature(int celsius);  // also reported to the host

  // Faults on an endpoint, for the next `transfers` transfers (negative: until
  // set to None). Halt halts at once; ClearHalt lifts it.
  void SetEndpointFault(uint8_t endpoint, EndpointFault fault, int transfers = -1);
  // The box vanishes once `bytes` more bytes have moved on `endpoint`; the
  // transfer in which that happens moves only part and reports Gone.
  void UnplugAfter(uint8_t endpoint, std::size_t bytes);
  void SetBandwidthLimit(uint64_t bytesPerSecond);  // 0: unlimited
  // Frames queued for the host.
  void SendPipeError();
  void SendDeviceError(const std::string& text);
  void SendDeviceLog(const std::string& text);
  void SendFrame(uint16_t type, const std::vector<uint8_t>& payload);  // any type, any length
  void SendWrongLengthFrame(uint16_t type, std::size_t length);        // patterned payload
  void SendRaw(const std::vector<uint8_t>& bytes);                     // bytes as they stand
  void SendGarbage(std::size_t bytes, uint32_t seed = 1);              // random bytes

  // One text command of the operator or a control channel, e.g. "start",
  // "fail-card 1 3", "fault 0x86 halt", "garbage 64", "silent on", "status";
  // "help" lists them. True when understood; `reply` gets one line.
  bool Command(const std::string& line, std::string& reply);
  // One line: state, time, traffic, image digests.
  std::string StatusLine() const;

  // Inspection.
  SystemState Snapshot() const;
  int SystemStateCode() const;
  DuplicationSettings Settings() const;  // the settings the box holds
  BoxCounters Counters() const;
  std::vector<CommandRecord> Commands() const;  // the last 4096 command frames
  int CommandCount(uint8_t code) const;
  std::vector<std::string> DebugLog() const;  // the box's own diagnostics of bad host input
  bool LinkOpen() const;
  ImageReport Image() const;
  std::vector<FlashRecord> FlashedModules() const;
  // The image an image-source run should receive; the report compares every
  // byte against it (then 0xAA past the announced sectors).
  void ExpectImage(std::vector<uint8_t> image);
  bool ExpectImageFile(const std::string& path);
  void ExpectImageSource(ImageSource source);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nerivo::sim
