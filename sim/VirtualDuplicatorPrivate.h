// The virtual duplicator's shared state, private to its own sources:
//   VirtualDuplicator.cpp           the clock, the frames queued for the host, identity, inspection
//   VirtualDuplicatorContents.cpp   the system state: modules, card ports and card identities
//   VirtualDuplicatorEndpoints.cpp  transfers, host commands and data, endpoint faults
//   VirtualDuplicatorRun.cpp        the run engine: start, passes, image data, stop, reset
//   VirtualDuplicatorFirmware.cpp   firmware flashing
//   VirtualDuplicatorCommands.cpp   the operator's text commands and the status line
// Every State method is called with the mutex held.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "link/WireFormat.h"
#include "sim/VirtualDuplicator.h"

namespace nerivo::sim {

inline constexpr std::size_t kSendQueueLimit = 1u << 20;  // bytes the box holds for the host
inline constexpr std::size_t kCommandLogLimit = 4096;
inline constexpr std::size_t kDebugLogLimit = 1000;
inline constexpr int64_t kStepMs = 100;  // the box moves in steps of this much box time
inline constexpr int64_t kStatusPeriodMs = 2000;
inline constexpr int64_t kTickPeriodMs = 1000;
inline constexpr int64_t kTemperaturePeriodMs = 30000;
inline constexpr int64_t kFinishPhaseMs = 1000;
inline constexpr int64_t kEraseStepMs = 125;
inline constexpr int64_t kCardInitMs = 500;
inline constexpr double kFlashBytesPerSecond = 200000.0;
inline constexpr uint8_t kFillByte = 0xAA;
inline constexpr int kMotherboardModule = 30;
inline constexpr uint64_t kSectorBytes = 512;

enum class Phase { Idle, AwaitImageSize, MediaTest, Copy, CopyFinish, Verify, VerifyFinish, FwErase, FwProgram };

inline const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::Idle:
      return "idle";
    case Phase::AwaitImageSize:
      return "awaiting-image-size";
    case Phase::MediaTest:
      return "media-test";
    case Phase::Copy:
      return "copy";
    case Phase::CopyFinish:
      return "copy-finish";
    case Phase::Verify:
      return "verify";
    case Phase::VerifyFinish:
      return "verify-finish";
    case Phase::FwErase:
      return "flash-erase";
    case Phase::FwProgram:
      return "flash-program";
  }
  return "?";
}

inline bool IsRunPhase(Phase phase) {
  return phase == Phase::MediaTest || phase == Phase::Copy || phase == Phase::CopyFinish || phase == Phase::Verify ||
         phase == Phase::VerifyFinish;
}

struct EndpointState {
  EndpointFault fault = EndpointFault::None;
  int remaining = -1;  // transfers the fault still affects; negative: no limit
  bool halted = false;
  int64_t unplugAfter = -1;
};

inline void PutText(char* field, std::size_t width, const std::string& text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

inline void PutLE32(std::vector<uint8_t>& v, int32_t value) {
  uint8_t b[4];
  WriteLE32(b, value);
  v.insert(v.end(), b, b + 4);
}

inline std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

inline int CardIndex(int module, int port) {
  if (module < 0 || module >= kModuleCount || port < 0 || port >= kPortsPerModule) return -1;
  return module * kPortsPerModule + port;
}

struct VirtualDuplicator::State {
  mutable std::mutex mutex;
  BoxConfig config;
  SystemState sys{};

  // Clock.
  int64_t nowMs = 0;
  double pendingMs = 0;
  std::chrono::steady_clock::time_point lastWall = std::chrono::steady_clock::now();
  int64_t nextTemperatureMs = kTemperaturePeriodMs;
  int temperature = 36;
  int targetTemperature = 36;

  // USB side.
  bool attached = true;
  bool silent = false;
  bool flashStalled = false;
  bool cancelWhileStalled = false;  // taken once the flash engine runs again
  bool linkOpen = false;
  bool identityPending = false;
  uint64_t readsRequested = 0;  // read requests not answered by an IN read yet
  std::deque<uint8_t> toHost;
  EndpointState endpoints[3];  // 0x02, 0x04, 0x86
  uint64_t bandwidth = 0;

  // Host data expected on the data endpoint for the settings.
  std::size_t settingsExpected = 0;
  std::vector<uint8_t> settingsBuffer;

  // Run.
  Phase phase = Phase::Idle;
  int8_t reportedState = kSystemStateIdle;
  int64_t runStartMs = 0;
  int64_t phaseStartMs = 0;
  int64_t nextTickMs = 0;
  int64_t nextStatusMs = 0;
  uint64_t total = 0;      // sectors of the copy and verify passes
  uint64_t testTotal = 0;  // sectors of the media test
  double done = 0;         // sectors of the current phase
  double statusDone = 0;   // `done` at the last status
  int64_t statusMs = 0;
  double speedMBps = 0;
  bool imageSource = false;
  bool doVerify = false;
  uint64_t requestedSectors = 0;  // image data asked for in this pass
  std::vector<bool> badCards = std::vector<bool>(kCardCount, false);
  std::vector<int64_t> cardInitAt = std::vector<int64_t>(kCardCount, -1);
  std::vector<bool> inRun = std::vector<bool>(kCardCount, false);
  std::vector<uint32_t> insertions = std::vector<uint32_t>(kCardCount, 0);

  // Image check.
  ImageReport image;
  ImageSource expected;
  std::vector<uint8_t> expectedChunk;

  // Firmware.
  std::vector<FlashRecord> flashes;
  int fwModule = 0;
  int eraseDone = 0;
  int eraseWhole = 16;
  int64_t nextEraseMs = 0;
  uint32_t fwSize = 0;
  uint64_t fwRequested = 0;
  uint32_t fwBlocksWhole = 0;
  uint32_t fwBlocksDone = 0;
  int64_t fwProgramAtMs = -1;  // when the block in hand is programmed

  // Inspection.
  BoxCounters counters;
  std::deque<CommandRecord> commands;
  std::deque<std::string> debugLog;

  void Debug(std::string line) {
    if (debugLog.size() >= kDebugLogLimit) debugLog.pop_front();
    debugLog.push_back(std::move(line));
  }

  // ---- clock (VirtualDuplicator.cpp) ----
  void Sync();
  // True while anything moves between the periodic temperature reports.
  bool Busy() const;
  void AdvanceBy(int64_t ms);
  void Step(int64_t dt);

  // ---- frames for the host (VirtualDuplicator.cpp) ----
  void Queue(uint16_t type, const uint8_t* payload, std::size_t length);
  void Queue(uint16_t type, const std::vector<uint8_t>& payload) { Queue(type, payload.data(), payload.size()); }
  void QueueText(uint16_t type, const std::string& text);
  void QueueDataRequest(uint32_t count);
  void QueueTemperature();
  void QueueModule(int m);
  void QueueSettings();
  void SetCard(int index, int8_t state);
  void QueueStatus(int8_t newState);

  // ---- the box's contents (VirtualDuplicatorContents.cpp) ----
  void Build();
  void FillCardIdentity(int index);

  // ---- transfers and host commands (VirtualDuplicatorEndpoints.cpp) ----
  EndpointState* EndpointFor(uint8_t endpoint);
  // Applies faults; true when the transfer may go on.
  bool Admit(EndpointState& ep, TransferResult& result);
  // How many of `length` bytes move, with the bandwidth limit and a pending unplug.
  std::size_t Limit(EndpointState& ep, std::size_t length, int64_t timeoutMs, TransferResult& result);
  void GoAway();
  TransferResult Out(uint8_t endpoint, const uint8_t* data, std::size_t length, int64_t timeoutMs);
  TransferResult In(uint8_t endpoint, uint8_t* buffer, std::size_t capacity, int64_t timeoutMs);
  void RecordCommand(uint8_t code, int32_t first, int32_t second);
  void HandleCommand(const uint8_t* frame, std::size_t length);
  // Takes data OUT bytes for whoever asked for them; the rest is unexpected.
  // Takes what the box asked for of `length` data bytes; returns how many.
  std::size_t HandleData(const uint8_t* data, std::size_t length);

  // ---- runs (VirtualDuplicatorRun.cpp) ----
  ImagePass NewPass() const;
  ImagePass& CurrentPass() { return phase == Phase::Verify ? image.verify : image.copy; }
  void TakeImageData(ImagePass& pass, const uint8_t* data, std::size_t length);
  std::vector<int> SlaveCards() const;
  int64_t CustomSectors() const;
  void Refuse(const char* text);
  void StartStop();
  void Start();
  void ImageSize(uint32_t sectors);
  void BeginRun();
  void EnterPhase(Phase next);
  void RequestImageData();
  void Stop();
  void Reset();
  void Finish();
  void FailBadCards();
  bool AnyCardLeft() const;
  void StepRun(int64_t dt);

  // ---- firmware (VirtualDuplicatorFirmware.cpp) ----
  bool Flashable(int module) const;
  void ProgramModule(uint32_t size, int32_t module);
  void RequestFirmwareBlock();
  void StepFirmware();
  void CancelFirmware();
  // The host went away during a flash: the module is left erased.
  void AbandonFirmware();
};

#define NERIVO_LOCKED                              \
  std::lock_guard<std::mutex> lock(state_->mutex); \
  state_->Sync()

}  // namespace nerivo::sim
