#include "sim/VirtualDuplicator.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "link/WireFormat.h"

namespace nerivo::sim {
namespace {

constexpr std::size_t kSendQueueLimit = 1u << 20;  // bytes the box holds for the host
constexpr std::size_t kCommandLogLimit = 4096;
constexpr std::size_t kDebugLogLimit = 1000;
constexpr int64_t kStepMs = 100;          // the box moves in steps of this much box time
constexpr int64_t kStatusPeriodMs = 2000;
constexpr int64_t kTickPeriodMs = 1000;
constexpr int64_t kTemperaturePeriodMs = 30000;
constexpr int64_t kFinishPhaseMs = 1000;
constexpr int64_t kEraseStepMs = 125;
constexpr int64_t kCardInitMs = 500;
constexpr double kFlashBytesPerSecond = 200000.0;
constexpr uint8_t kFillByte = 0xAA;
constexpr int kMotherboardModule = 30;
constexpr uint64_t kSectorBytes = 512;

enum class Phase { Idle, AwaitImageSize, MediaTest, Copy, CopyFinish, Verify, VerifyFinish, FwErase, FwProgram };

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::Idle: return "idle";
    case Phase::AwaitImageSize: return "awaiting-image-size";
    case Phase::MediaTest: return "media-test";
    case Phase::Copy: return "copy";
    case Phase::CopyFinish: return "copy-finish";
    case Phase::Verify: return "verify";
    case Phase::VerifyFinish: return "verify-finish";
    case Phase::FwErase: return "flash-erase";
    case Phase::FwProgram: return "flash-program";
  }
  return "?";
}

bool IsRunPhase(Phase phase) {
  return phase == Phase::MediaTest || phase == Phase::Copy || phase == Phase::CopyFinish ||
         phase == Phase::Verify || phase == Phase::VerifyFinish;
}

struct CardKind {
  const char* name;
  int32_t manufacturerId;
  int32_t revision;
  int64_t capacity;
  uint8_t specVersion;
};

// The master card is of the first kind; slave cards of any kind hold at least as much.
constexpr CardKind kCardKinds[] = {
    {"NV16G", 0x41, 0x20, 30318592, 2},
    {"QX16G", 0x5c, 0x31, 31116288, 3},
    {"LM32G", 0x6e, 0x12, 62333952, 3},
};

struct EndpointState {
  EndpointFault fault = EndpointFault::None;
  int remaining = -1;  // transfers the fault still affects; negative: no limit
  bool halted = false;
  int64_t unplugAfter = -1;
};

void PutText(char* field, std::size_t width, const std::string& text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

void PutLE32(std::vector<uint8_t>& v, int32_t value) {
  uint8_t b[4];
  WriteLE32(b, value);
  v.insert(v.end(), b, b + 4);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace

uint64_t VirtualDuplicator::Digest(const uint8_t* data, std::size_t length, uint64_t seed) {
  uint64_t h = seed;
  for (std::size_t i = 0; i < length; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ull;
  }
  return h;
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
  bool linkOpen = false;
  bool identityPending = false;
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
  uint64_t total = 0;       // sectors of the copy and verify passes
  uint64_t testTotal = 0;   // sectors of the media test
  double done = 0;          // sectors of the current phase
  double statusDone = 0;    // `done` at the last status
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

  // ---- helpers, all called with the mutex held ----

  void Debug(std::string line) {
    if (debugLog.size() >= kDebugLogLimit) debugLog.pop_front();
    debugLog.push_back(std::move(line));
  }

  void Sync() {
    if (config.manualClock) return;
    const auto now = std::chrono::steady_clock::now();
    pendingMs += std::chrono::duration<double, std::milli>(now - lastWall).count() * config.timeScale;
    lastWall = now;
    if (pendingMs >= 1.0) {
      const auto whole = static_cast<int64_t>(pendingMs);
      pendingMs -= static_cast<double>(whole);
      AdvanceBy(whole);
    }
  }

  void Queue(uint16_t type, const uint8_t* payload, std::size_t length) {
    if (!linkOpen || !attached) return;
    length = std::min<std::size_t>(length, 0xFFFF);
    if (toHost.size() + length + kFrameHeaderSize > kSendQueueLimit) {
      ++counters.droppedFrames;
      return;
    }
    uint8_t header[4];
    WriteBE16(header, type);
    WriteBE16(header + 2, static_cast<uint16_t>(length));
    toHost.insert(toHost.end(), header, header + 4);
    toHost.insert(toHost.end(), payload, payload + length);
  }
  void Queue(uint16_t type, const std::vector<uint8_t>& payload) { Queue(type, payload.data(), payload.size()); }
  void QueueText(uint16_t type, const std::string& text) {
    Queue(type, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  void QueueDataRequest(uint32_t count) {
    uint8_t p[4];
    WriteBE32(p, count);
    Queue(MSG_DATA_REQUEST, p, 4);
  }

  void QueueTemperature() {
    uint8_t p[4];
    WriteLE32(p, temperature);
    Queue(MSG_TEMPERATURE, p, 4);
  }

  void QueueModule(int m) {
    const ModuleInfo& info = sys.modules[m];
    std::vector<uint8_t> p;
    PutLE32(p, m);
    PutLE32(p, info.valid);
    PutLE32(p, info.moduleError);
    PutLE32(p, info.fwMajor);
    PutLE32(p, info.fwMinor);
    PutLE32(p, info.fwKind);
    Queue(MSG_MODULE_UPDATE, p);
  }

  void QueueSettings() {
    Queue(MSG_SETTINGS, reinterpret_cast<const uint8_t*>(&sys.settings), sizeof sys.settings);
  }

  void SetCard(int index, int8_t state) {
    CardState& card = sys.cards[index];
    card.previousState = card.state;
    card.state = state;
    Queue(MSG_CARD_STATE, reinterpret_cast<const uint8_t*>(&card), sizeof card);
  }

  void QueueStatus(int8_t newState) {
    const int64_t elapsed = IsRunPhase(phase) ? (nowMs - runStartMs) / 1000 : 0;
    const int64_t hours = std::min<int64_t>(elapsed / 3600, 127);
    const auto whole = static_cast<int>(std::min(speedMBps, 127.0));
    const auto tenths = static_cast<int>(std::min(speedMBps * 10.0, 1279.0)) % 10;
    const uint64_t phaseTotal = phase == Phase::MediaTest ? testTotal : total;
    uint8_t p[16];
    p[0] = static_cast<uint8_t>(reportedState);
    p[1] = static_cast<uint8_t>(newState);
    p[2] = static_cast<uint8_t>(hours);
    p[3] = static_cast<uint8_t>(elapsed / 60 % 60);
    p[4] = static_cast<uint8_t>(elapsed % 60);
    p[5] = phase == Phase::MediaTest ? 1 : 0;
    p[6] = static_cast<uint8_t>(whole);
    p[7] = static_cast<uint8_t>(tenths);
    WriteLE32(p + 8, static_cast<int32_t>(std::min<double>(done, 0x7FFFFFFF)));
    WriteLE32(p + 12, static_cast<int32_t>(std::min<uint64_t>(phaseTotal, 0x7FFFFFFF)));
    sys.previousSystemState = reportedState;
    sys.systemState = newState;
    sys.mediaTesting = p[5];
    reportedState = newState;
    Queue(MSG_PROCESS_STATUS, p, sizeof p);
  }

  // ---- construction of the box's contents ----

  void Build() {
    sys = SystemState{};
    PutText(sys.motherboardFirmware, sizeof sys.motherboardFirmware, config.motherboardFirmware);
    std::memcpy(sys.serialNumber, config.serialNumber.data(), 6);
    PutText(sys.model, sizeof sys.model, config.model);
    sys.systemState = kSystemStateIdle;
    sys.previousSystemState = 1;
    DuplicationSettings& s = sys.settings;
    s.duplicate = 1;
    s.verify = 0;
    s.mediaTest = 0;
    s.dataSource = 0;
    s.patternHigh = 0xA5;
    s.patternLow = 0x5A;
    s.customUnit = 2;
    s.mediaTestThousandths = 100;
    s.recoveryAttempts = 3;
    s.allowedRecoveries = 16;
    sys.duplicationCount = config.duplicationCount;
    temperature = config.temperature;
    targetTemperature = config.temperature;

    const int slaves = std::clamp(config.slaveModules, 0, kModuleCount - 1);
    const int cards = std::clamp(config.cardsPerModule, 0, kPortsPerModule);
    auto listed = [](const std::vector<int>& list, int m) { return std::find(list.begin(), list.end(), m) != list.end(); };
    for (int m = 0; m < kModuleCount; ++m) {
      ModuleInfo& info = sys.modules[m];
      const bool present = m == 0 || (m <= slaves && !listed(config.absentModules, m));
      const bool repeater = m > 0 && present && listed(config.repeaterModules, m);
      info.valid = present ? 1 : 0;
      if (present && !repeater) {
        info.fwMajor = m == 0 ? config.masterFirmwareMajor : config.slaveFirmwareMajor;
        info.fwMinor = m == 0 ? config.masterFirmwareMinor : config.slaveFirmwareMinor;
        info.fwKind = m == 0 ? 1 : 0;
      }
      for (int p = 0; p < kPortsPerModule; ++p) {
        CardState& card = sys.cards[m * kPortsPerModule + p];
        card.module = static_cast<uint8_t>(m);
        card.port = static_cast<uint8_t>(p);
        if (!present) continue;
        const bool inserted = !repeater && (m == 0 ? (p == 0 && config.masterCard) : p < cards);
        card.previousState = kCardNone;
        card.state = kCardNone;
        if (inserted) {
          FillCardIdentity(m * kPortsPerModule + p);
          card.previousState = kCardInit;
          card.state = kCardIdle;
        }
      }
    }
  }

  void FillCardIdentity(int index) {
    CardState& card = sys.cards[index];
    const uint8_t seedBytes[8] = {sys.serialNumber[0], sys.serialNumber[1], sys.serialNumber[2],
                                  sys.serialNumber[3], sys.serialNumber[4], sys.serialNumber[5],
                                  card.module,         card.port};
    uint64_t h = Digest(seedBytes, sizeof seedBytes);
    const uint32_t inserted = insertions[index]++;
    if (inserted > 0) h = Digest(reinterpret_cast<const uint8_t*>(&inserted), sizeof inserted, h);
    const CardKind& kind = card.module == 0 ? kCardKinds[0] : kCardKinds[h % std::size(kCardKinds)];
    std::memcpy(card.productName, kind.name, sizeof card.productName);
    const int64_t capacity = config.cardCapacitySectors > 0 ? config.cardCapacitySectors : kind.capacity;
    card.capacity = static_cast<int32_t>(std::min<int64_t>(capacity, INT32_MAX));
    card.manufacturerId = kind.manufacturerId;
    card.revision = kind.revision;
    card.cardSerial = static_cast<uint32_t>(h >> 16);
    card.mfgYear = static_cast<uint8_t>(19 + (h >> 8) % 6);
    card.mfgMonth = static_cast<uint8_t>(1 + (h >> 24) % 12);
    card.specVersion = kind.specVersion;
  }

  // ---- host commands ----

  void RecordCommand(uint8_t code, int32_t first, int32_t second) {
    ++counters.commands;
    if (commands.size() >= kCommandLogLimit) commands.pop_front();
    commands.push_back(CommandRecord{code, first, second, nowMs});
  }

  void HandleCommand(const uint8_t* frame, std::size_t length) {
    if (length != kCommandFrameSize) {
      ++counters.malformedCommands;
      Debug(Format("command transfer of %zu bytes ignored", length));
      return;
    }
    if (std::all_of(frame, frame + length, [](uint8_t b) { return b == 0; })) {
      ++counters.commands;
      return;  // the null frame
    }
    if (frame[0] != 0x01) {
      ++counters.malformedCommands;
      Debug(Format("command frame with lead byte 0x%02x ignored", frame[0]));
      return;
    }
    const uint8_t code = frame[1];
    const auto first = static_cast<int32_t>(ReadBE32(frame + 2));
    const auto second = static_cast<int32_t>(ReadBE32(frame + 6));
    switch (code) {
      case CMD_OPEN_LINK:
        RecordCommand(code, first, second);
        toHost.clear();
        identityPending = false;
        linkOpen = true;
        Queue(MSG_SERIAL_NUMBER, sys.serialNumber, 6);
        {
          const uint8_t internal[4] = {0x00, 0x01, static_cast<uint8_t>(reportedState), 0x00};
          Queue(MSG_IGNORED_010F, internal, sizeof internal);
        }
        QueueText(MSG_DEVICE_LOG, "Host link opened");
        return;
      case CMD_CLOSE_LINK:
        RecordCommand(code, first, second);
        linkOpen = false;
        identityPending = false;
        toHost.clear();
        return;
      case CMD_READ_REQUEST:
        RecordCommand(code, first, second);
        ++counters.readRequests;
        return;
      case CMD_GET_IDENTITY:
        RecordCommand(code, first, second);
        identityPending = true;
        return;
      case CMD_GET_SYSTEM_STATE:
        RecordCommand(code, first, second);
        Queue(MSG_SYSTEM_STATE, reinterpret_cast<const uint8_t*>(&sys), sizeof sys);
        QueueSettings();
        QueueTemperature();
        return;
      case CMD_SAVE_SETTINGS:
        RecordCommand(code, first, second);
        if (phase != Phase::Idle) {
          QueueText(MSG_DEVICE_ERROR, "Settings cannot be saved while busy");
          return;
        }
        Queue(MSG_SETTINGS_REQUEST, nullptr, 0);
        return;
      case CMD_SETTINGS_DATA:
        RecordCommand(code, first, second);
        if (first != static_cast<int32_t>(sizeof(DuplicationSettings))) {
          ++counters.malformedCommands;
          Debug(Format("settings data of %d bytes refused", first));
          settingsExpected = 0;
          return;
        }
        settingsExpected = sizeof(DuplicationSettings);
        settingsBuffer.clear();
        return;
      case CMD_READ_SETTINGS:
        RecordCommand(code, first, second);
        QueueSettings();
        return;
      case CMD_START_STOP:
        RecordCommand(code, first, second);
        StartStop();
        return;
      case CMD_IMAGE_SIZE:
        RecordCommand(code, first, second);
        ImageSize(static_cast<uint32_t>(first));
        return;
      case CMD_PROGRAM_MODULE:
        RecordCommand(code, first, second);
        ProgramModule(static_cast<uint32_t>(first), second);
        return;
      case CMD_CANCEL_FIRMWARE:
        RecordCommand(code, first, second);
        CancelFirmware();
        return;
      default:
        ++counters.malformedCommands;
        Debug(Format("unknown command 0x%02x ignored", code));
        return;
    }
  }

  // Takes data OUT bytes for whoever asked for them; the rest is unexpected.
  void HandleData(const uint8_t* data, std::size_t length) {
    counters.dataBytesFromHost += length;
    while (length > 0) {
      std::size_t used = 0;
      if (settingsExpected > 0) {
        used = std::min(length, settingsExpected - settingsBuffer.size());
        settingsBuffer.insert(settingsBuffer.end(), data, data + used);
        if (settingsBuffer.size() == settingsExpected) {
          std::memcpy(&sys.settings, settingsBuffer.data(), sizeof sys.settings);
          settingsExpected = 0;
          ++counters.settingsSaves;
          Queue(MSG_SETTINGS_SAVED, nullptr, 0);
        }
      } else if (phase == Phase::FwProgram && fwRequested > flashes.back().receivedBytes &&
                 fwProgramAtMs < 0) {
        FlashRecord& rec = flashes.back();
        used = static_cast<std::size_t>(std::min<uint64_t>(length, fwRequested - rec.receivedBytes));
        rec.digest = Digest(data, used, rec.digest);
        rec.receivedBytes += used;
        if (rec.receivedBytes == fwRequested) {
          const uint64_t block = fwRequested - static_cast<uint64_t>(fwBlocksDone) * config.firmwareBlockBytes;
          fwProgramAtMs = nowMs + static_cast<int64_t>(static_cast<double>(block) * 1000.0 / kFlashBytesPerSecond);
        }
      } else if ((phase == Phase::Copy || phase == Phase::Verify) && imageSource) {
        ImagePass& pass = CurrentPass();
        if (pass.requestedBytes > pass.receivedBytes) {
          used = static_cast<std::size_t>(std::min<uint64_t>(length, pass.requestedBytes - pass.receivedBytes));
          TakeImageData(pass, data, used);
        }
      }
      if (used == 0) {
        counters.unexpectedDataBytes += length;
        Debug(Format("%zu data bytes nobody asked for dropped", length));
        return;
      }
      data += used;
      length -= used;
    }
  }

  ImagePass NewPass() const {
    ImagePass pass;
    pass.digest = pass.expectedDigest = kDigestSeed;
    pass.expectedKnown = static_cast<bool>(expected);
    return pass;
  }

  ImagePass& CurrentPass() { return phase == Phase::Verify ? image.verify : image.copy; }

  void TakeImageData(ImagePass& pass, const uint8_t* data, std::size_t length) {
    pass.digest = Digest(data, length, pass.digest);
    if (pass.expectedKnown) {
      const uint64_t announcedBytes = static_cast<uint64_t>(std::max<int64_t>(image.announcedSectors, 0)) * kSectorBytes;
      std::size_t at = 0;
      while (at < length) {
        const std::size_t n = std::min<std::size_t>(length - at, 65536);
        expectedChunk.assign(n, kFillByte);
        const uint64_t offset = pass.receivedBytes + at;
        if (offset < announcedBytes) {
          const auto want = static_cast<std::size_t>(std::min<uint64_t>(n, announcedBytes - offset));
          std::size_t got = 0;
          while (got < want) {
            const std::size_t r = expected(offset + got, expectedChunk.data() + got, want - got);
            if (r == 0) break;
            got += std::min(r, want - got);
          }
        }
        pass.expectedDigest = Digest(expectedChunk.data(), n, pass.expectedDigest);
        if (pass.firstMismatch < 0 && std::memcmp(expectedChunk.data(), data + at, n) != 0) {
          std::size_t i = 0;
          while (expectedChunk[i] == data[at + i]) ++i;
          pass.firstMismatch = static_cast<int64_t>(offset + i);
        }
        at += n;
      }
    }
    pass.receivedBytes += length;
    pass.complete = pass.receivedBytes >= total * kSectorBytes;
  }

  // ---- runs ----

  std::vector<int> SlaveCards() const {
    std::vector<int> list;
    for (int m = 1; m < kModuleCount; ++m) {
      if (sys.modules[m].valid == 0) continue;
      for (int p = 0; p < kPortsPerModule; ++p) {
        const int i = m * kPortsPerModule + p;
        if (sys.cards[i].state == kCardIdle) list.push_back(i);
      }
    }
    return list;
  }

  int64_t CustomSectors() const {
    const DuplicationSettings& s = sys.settings;
    return static_cast<int64_t>(static_cast<int32_t>(s.customSizeValue)) * CustomUnitSectors(s.customUnit);
  }

  void Refuse(const char* text) {
    QueueText(MSG_DEVICE_ERROR, text);
    Debug(Format("start refused: %s", text));
    QueueStatus(-1);
  }

  void StartStop() {
    switch (phase) {
      case Phase::Idle:
        if (reportedState == kSystemStateIdle) {
          Start();
        } else {
          Reset();
        }
        return;
      case Phase::AwaitImageSize:
      case Phase::MediaTest:
      case Phase::Copy:
      case Phase::CopyFinish:
      case Phase::Verify:
      case Phase::VerifyFinish:
        Stop();
        return;
      case Phase::FwErase:
      case Phase::FwProgram:
        QueueText(MSG_DEVICE_ERROR, "Busy: firmware update in progress");
        return;
    }
  }

  void Start() {
    const DuplicationSettings& s = sys.settings;
    const bool duplicate = (s.duplicate & 1) != 0;
    doVerify = (s.verify & 1) != 0;
    if (!duplicate && !doVerify) return Refuse("No operation selected");
    const std::vector<int> slaves = SlaveCards();
    if (slaves.empty()) return Refuse("No slave cards inserted");
    const bool custom = s.customSize != 0;
    if (custom && CustomSectors() <= 0) return Refuse("Custom size is zero");
    imageSource = s.dataSource == 1;
    image.copy = NewPass();
    image.verify = NewPass();
    std::fill(inRun.begin(), inRun.end(), false);
    for (int i : slaves) inRun[i] = true;
    if (s.dataSource == 0) {
      const CardState& master = sys.cards[0];
      if (master.state != kCardIdle) return Refuse("No master card");
      total = static_cast<uint64_t>(custom ? CustomSectors() : static_cast<int32_t>(master.capacity));
    } else if (imageSource) {
      phase = Phase::AwaitImageSize;
      Queue(MSG_IMAGE_SIZE_REQUEST, nullptr, 0);
      QueueText(MSG_DEVICE_LOG, "Waiting for the image size");
      return;
    } else {
      int64_t smallest = INT64_MAX;
      for (int i : slaves) smallest = std::min<int64_t>(smallest, static_cast<int32_t>(sys.cards[i].capacity));
      total = static_cast<uint64_t>(custom ? CustomSectors() : smallest);
    }
    BeginRun();
  }

  void ImageSize(uint32_t sectors) {
    image.announcedSectors = sectors;
    if (phase != Phase::AwaitImageSize) {
      Debug(Format("image size of %u sectors outside a run start", sectors));
      return;
    }
    phase = Phase::Idle;
    const uint64_t block = std::max<uint32_t>(config.requestBlockSectors, 1);
    if (sys.settings.customSize != 0) {
      total = static_cast<uint64_t>(CustomSectors());
    } else {
      if (sectors == 0) return Refuse("Image is empty");
      total = (sectors + block - 1) / block * block;
    }
    image.totalSectors = total;
    BeginRun();
  }

  void BeginRun() {
    ++counters.runsStarted;
    runStartMs = nowMs;
    nextTickMs = nowMs + kTickPeriodMs;
    targetTemperature = config.temperature + 11;
    image.totalSectors = total;
    QueueText(MSG_DEVICE_LOG, Format("Run started: %" PRIu64 " sectors from %s", total,
                                     imageSource ? "the image file"
                                     : sys.settings.dataSource == 0 ? "the master card"
                                                                    : "the pattern"));
    for (int m = 1; m < kModuleCount; ++m)
      if (sys.modules[m].valid != 0) QueueModule(m);
    const DuplicationSettings& s = sys.settings;
    if ((s.duplicate & 1) != 0) {
      testTotal = s.mediaTest != 0 ? total * static_cast<uint64_t>(std::max<int32_t>(s.mediaTestThousandths, 0)) / 100000 : 0;
      EnterPhase(testTotal > 0 ? Phase::MediaTest : Phase::Copy);
    } else {
      EnterPhase(Phase::Verify);
    }
  }

  void EnterPhase(Phase next) {
    const Phase before = phase;
    phase = next;
    phaseStartMs = nowMs;
    // The finishing stages report the pass they finish as done.
    done = next == Phase::CopyFinish || next == Phase::VerifyFinish ? static_cast<double>(total) : 0;
    statusDone = done;
    statusMs = nowMs;
    speedMBps = 0;
    nextStatusMs = nowMs + kStatusPeriodMs;
    int8_t code = 0;
    int8_t cardCode = 0;
    switch (next) {
      case Phase::MediaTest: code = 4; cardCode = kCardCopy; break;
      case Phase::Copy: code = 4; cardCode = kCardCopy; break;
      case Phase::CopyFinish: code = 5; break;
      case Phase::Verify: code = 6; cardCode = kCardVerify; break;
      case Phase::VerifyFinish: code = 7; break;
      default: return;
    }
    if (cardCode != 0) {
      for (int i = 0; i < kCardCount; ++i)
        if (inRun[i] && sys.cards[i].state > 0 && sys.cards[i].state != cardCode) SetCard(i, cardCode);
    }
    if (next == Phase::Copy && before == Phase::MediaTest) QueueText(MSG_DEVICE_LOG, "Media test passed");
    if (next == Phase::Copy && total > 0) {
      for (int i = 0; i < kCardCount; ++i) {
        if (inRun[i] && sys.cards[i].state > 0 && static_cast<uint64_t>(static_cast<int32_t>(sys.cards[i].capacity)) < total) {
          SetCard(i, -kCardCopy);
          QueueText(MSG_DEVICE_ERROR, Format("Card %d.%d is too small", i / kPortsPerModule, i % kPortsPerModule));
        }
      }
    }
    QueueStatus(code);
    if (imageSource && (next == Phase::Copy || next == Phase::Verify)) {
      requestedSectors = 0;
      CurrentPass() = NewPass();
      RequestImageData();
    }
  }

  void RequestImageData() {
    const uint64_t block = std::max<uint32_t>(config.requestBlockSectors, 1);
    ImagePass& pass = CurrentPass();
    while (requestedSectors < total && requestedSectors < static_cast<uint64_t>(done) + 2 * block) {
      const uint64_t n = std::min(block, total - requestedSectors);
      QueueDataRequest(static_cast<uint32_t>(n));
      requestedSectors += n;
      pass.requestedBytes = requestedSectors * kSectorBytes;
    }
  }

  void Stop() {
    targetTemperature = config.temperature;
    if (phase != Phase::AwaitImageSize) {
      for (int i = 0; i < kCardCount; ++i)
        if (inRun[i] && sys.cards[i].state > 0) SetCard(i, -kCardIdle);
    }
    QueueText(MSG_DEVICE_LOG, "Stopped by operator");
    QueueStatus(-3);  // still in the run's stage: the status carries its elapsed time
    phase = Phase::Idle;
  }

  void Reset() {
    for (int i = 0; i < kCardCount; ++i) {
      const int8_t s = sys.cards[i].state;
      if (s == -kCardNone) SetCard(i, kCardNone);
      else if (s != kCardNone && s != kCardUndefined && s != kCardIdle && s != kCardInit) SetCard(i, kCardIdle);
    }
    std::fill(inRun.begin(), inRun.end(), false);
    QueueStatus(kSystemStateIdle);
  }

  void Finish() {
    int ok = 0;
    for (int i = 0; i < kCardCount; ++i) {
      if (!inRun[i] || sys.cards[i].state <= 0) continue;
      SetCard(i, kCardComplete);
      ++ok;
    }
    sys.duplicationCount = static_cast<int32_t>(sys.duplicationCount) + ok;
    ++counters.runsCompleted;
    targetTemperature = config.temperature;
    QueueText(MSG_DEVICE_LOG, Format("Run complete: %d cards good", ok));
    QueueStatus(ok > 0 ? kSystemStateDone : -kSystemStateDone);
    phase = Phase::Idle;
  }

  void FailBadCards() {
    const int8_t code = phase == Phase::Verify || phase == Phase::VerifyFinish ? -kCardVerify : -kCardCopy;
    for (int i = 0; i < kCardCount; ++i) {
      if (inRun[i] && badCards[i] && sys.cards[i].state > 0) {
        SetCard(i, code);
        QueueText(MSG_DEVICE_ERROR, Format("Card %d.%d failed", i / kPortsPerModule, i % kPortsPerModule));
      }
    }
  }

  bool AnyCardLeft() const {
    for (int i = 0; i < kCardCount; ++i)
      if (inRun[i] && sys.cards[i].state > 0) return true;
    return false;
  }

  void StepRun(int64_t dt) {
    FailBadCards();
    if (!AnyCardLeft()) {
      QueueText(MSG_DEVICE_ERROR, "Run aborted: no card left");
      Finish();
      return;
    }
    const double seconds = static_cast<double>(dt) / 1000.0;
    const uint64_t phaseTotal = phase == Phase::MediaTest ? testTotal : total;
    double speed = phase == Phase::MediaTest ? config.mediaTestSpeedMBps
                   : phase == Phase::Verify  ? config.verifySpeedMBps
                                             : config.copySpeedMBps;
    if (phase == Phase::MediaTest || phase == Phase::Copy || phase == Phase::Verify) {
      double limit = static_cast<double>(phaseTotal);
      if (imageSource && phase != Phase::MediaTest)
        limit = static_cast<double>(CurrentPass().receivedBytes / kSectorBytes);
      done = std::min(limit, done + speed * 1e6 / kSectorBytes * seconds);
      if (imageSource && phase != Phase::MediaTest) RequestImageData();
    }
    if (nowMs >= nextTickMs) {
      const int64_t elapsed = (nowMs - runStartMs) / 1000;
      const uint8_t tick[3] = {static_cast<uint8_t>(std::min<int64_t>(elapsed / 3600, 127)),
                               static_cast<uint8_t>(elapsed / 60 % 60), static_cast<uint8_t>(elapsed % 60)};
      Queue(MSG_TIME_TICK, tick, 3);
      nextTickMs += kTickPeriodMs;
    }
    const bool phaseDone = (phase == Phase::CopyFinish || phase == Phase::VerifyFinish)
                               ? nowMs - phaseStartMs >= kFinishPhaseMs
                               : done >= static_cast<double>(phaseTotal);
    if (nowMs >= nextStatusMs || phaseDone) {
      const double span = static_cast<double>(std::max<int64_t>(nowMs - statusMs, 1)) / 1000.0;
      speedMBps = (done - statusDone) * kSectorBytes / 1e6 / span;
      statusDone = done;
      statusMs = nowMs;
      nextStatusMs = nowMs + kStatusPeriodMs;
      QueueStatus(reportedState);
    }
    if (!phaseDone) return;
    switch (phase) {
      case Phase::MediaTest: EnterPhase(Phase::Copy); break;
      case Phase::Copy: EnterPhase(Phase::CopyFinish); break;
      case Phase::CopyFinish:
        if (doVerify) EnterPhase(Phase::Verify);
        else Finish();
        break;
      case Phase::Verify:
        if (imageSource && (image.verify.digest != image.copy.digest ||
                            image.verify.receivedBytes != image.copy.receivedBytes)) {
          QueueText(MSG_DEVICE_ERROR, "Verify failed: data differs from the copy pass");
          for (int i = 0; i < kCardCount; ++i)
            if (inRun[i] && sys.cards[i].state > 0) SetCard(i, -kCardVerify);
        }
        EnterPhase(Phase::VerifyFinish);
        break;
      case Phase::VerifyFinish: Finish(); break;
      default: break;
    }
  }

  // ---- firmware ----

  bool Flashable(int module) const {
    if (module == kMotherboardModule) return true;
    if (module < 0 || module >= kModuleCount) return false;
    const ModuleInfo& info = sys.modules[module];
    return info.valid != 0 && (static_cast<int32_t>(info.fwMajor) != 0 || static_cast<int32_t>(info.fwMinor) != 0);
  }

  void ProgramModule(uint32_t size, int32_t module) {
    if (phase != Phase::Idle) {
      QueueText(MSG_DEVICE_ERROR, "Busy: cannot program firmware now");
      return;
    }
    if (!Flashable(module)) {
      QueueText(MSG_DEVICE_ERROR, Format("Module %d cannot be programmed", module));
      Debug(Format("program request for module %d refused", module));
      return;
    }
    if (size == 0 || size / std::max<uint32_t>(config.firmwareBlockBytes, 1) >= 0xFFFF) {
      QueueText(MSG_DEVICE_ERROR, Format("Firmware image of %u bytes refused", size));
      return;
    }
    FlashRecord rec;
    rec.module = module;
    rec.announcedBytes = size;
    rec.digest = kDigestSeed;
    flashes.push_back(rec);
    fwModule = module;
    fwSize = size;
    fwRequested = 0;
    fwBlocksDone = 0;
    const uint32_t block = std::max<uint32_t>(config.firmwareBlockBytes, 1);
    fwBlocksWhole = (size + block - 1) / block;
    fwProgramAtMs = -1;
    eraseDone = 0;
    eraseWhole = module == kMotherboardModule ? 32 : 16;
    nextEraseMs = nowMs + kEraseStepMs;
    phase = Phase::FwErase;
    QueueStatus(kSystemStateFirmware);
    const uint8_t erase[2] = {0, static_cast<uint8_t>(eraseWhole)};
    Queue(MSG_FLASH_ERASE, erase, 2);
  }

  void RequestFirmwareBlock() {
    const uint32_t block = std::max<uint32_t>(config.firmwareBlockBytes, 1);
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(block, fwSize - fwRequested));
    fwRequested += n;
    QueueDataRequest(n);
  }

  void StepFirmware() {
    if (phase == Phase::FwErase) {
      while (nowMs >= nextEraseMs && eraseDone < eraseWhole) {
        ++eraseDone;
        nextEraseMs += kEraseStepMs;
        const uint8_t erase[2] = {static_cast<uint8_t>(eraseDone), static_cast<uint8_t>(eraseWhole)};
        Queue(MSG_FLASH_ERASE, erase, 2);
      }
      if (eraseDone >= eraseWhole) {
        phase = Phase::FwProgram;
        RequestFirmwareBlock();
      }
      return;
    }
    if (fwProgramAtMs < 0 || nowMs < fwProgramAtMs) return;
    fwProgramAtMs = -1;
    ++fwBlocksDone;
    uint8_t progress[4];
    WriteBE16(progress, static_cast<uint16_t>(fwBlocksDone));
    WriteBE16(progress + 2, static_cast<uint16_t>(fwBlocksWhole));
    Queue(MSG_FLASH_PROGRAM, progress, 4);
    if (fwRequested < fwSize) {
      RequestFirmwareBlock();
      return;
    }
    FlashRecord& rec = flashes.back();
    rec.completed = true;
    if (fwModule == kMotherboardModule) {
      std::string text = config.motherboardFirmware + "+";
      PutText(sys.motherboardFirmware, sizeof sys.motherboardFirmware, text);
      config.motherboardFirmware = text;
    } else {
      ModuleInfo& info = sys.modules[fwModule];
      info.fwMinor = static_cast<int32_t>(info.fwMinor) + 1;
      info.moduleError = 0;
    }
    const uint8_t doneByte = static_cast<uint8_t>(fwModule);
    Queue(MSG_FLASH_DONE, &doneByte, 1);
    QueueText(MSG_DEVICE_LOG, Format("Firmware of module %d programmed", fwModule));
    if (fwModule != kMotherboardModule) QueueModule(fwModule);
    phase = Phase::Idle;
    QueueStatus(kSystemStateIdle);
  }

  void CancelFirmware() {
    if (phase != Phase::FwErase && phase != Phase::FwProgram) {
      Debug("firmware cancel without an update in progress");
      return;
    }
    flashes.back().cancelled = true;
    if (fwModule != kMotherboardModule) sys.modules[fwModule].moduleError = 1;  // the flash is erased
    fwProgramAtMs = -1;
    phase = Phase::Idle;
    QueueText(MSG_DEVICE_LOG, Format("Firmware update of module %d cancelled", fwModule));
    QueueStatus(-kSystemStateIdle);
  }

  // ---- time ----

  // True while anything moves between the periodic temperature reports.
  bool Busy() const {
    if (phase != Phase::Idle) return true;
    return std::any_of(cardInitAt.begin(), cardInitAt.end(), [](int64_t at) { return at >= 0; });
  }

  void AdvanceBy(int64_t ms) {
    const int64_t target = nowMs + std::max<int64_t>(ms, 0);
    while (nowMs < target) {
      // An idle box jumps from one temperature report to the next.
      const int64_t until = Busy() ? nowMs + kStepMs : std::max(nextTemperatureMs, nowMs + 1);
      const int64_t dt = std::min(until, target) - nowMs;
      nowMs += dt;
      Step(dt);
    }
  }

  void Step(int64_t dt) {
    for (int i = 0; i < kCardCount; ++i) {
      if (cardInitAt[i] >= 0 && nowMs >= cardInitAt[i]) {
        cardInitAt[i] = -1;
        SetCard(i, kCardIdle);
      }
    }
    if (IsRunPhase(phase)) StepRun(dt);
    if (phase == Phase::FwErase || phase == Phase::FwProgram) StepFirmware();
    if (nowMs >= nextTemperatureMs) {
      nextTemperatureMs += kTemperaturePeriodMs;
      if (temperature < targetTemperature) ++temperature;
      else if (temperature > targetTemperature) --temperature;
      QueueTemperature();
    }
  }

  // ---- transfers ----

  EndpointState* EndpointFor(uint8_t endpoint) {
    switch (endpoint) {
      case kOutEndpointAddress: return &endpoints[0];
      case kCommandEndpointAddress: return &endpoints[1];
      case kInEndpointAddress: return &endpoints[2];
      default: return nullptr;
    }
  }

  // Applies faults; true when the transfer may go on.
  bool Admit(EndpointState& ep, TransferResult& result) {
    if (!attached) {
      result.status = TransferStatus::Gone;
      return false;
    }
    if (ep.halted) {
      result.status = TransferStatus::Stall;
      return false;
    }
    if (ep.fault == EndpointFault::None) return true;
    const EndpointFault fault = ep.fault;
    if (ep.remaining > 0 && --ep.remaining == 0) ep.fault = EndpointFault::None;
    switch (fault) {
      case EndpointFault::Error: result.status = TransferStatus::Error; return false;
      case EndpointFault::Timeout: result.status = TransferStatus::Timeout; return false;
      case EndpointFault::Halt:
        ep.halted = true;
        result.status = TransferStatus::Stall;
        return false;
      case EndpointFault::None: break;
    }
    return true;
  }

  // How many of `length` bytes move, with the bandwidth limit and a pending unplug.
  std::size_t Limit(EndpointState& ep, std::size_t length, int64_t timeoutMs, TransferResult& result) {
    if (bandwidth > 0) {
      if (timeoutMs >= 0) {
        const auto fits = static_cast<std::size_t>(static_cast<double>(bandwidth) * static_cast<double>(timeoutMs) / 1000.0);
        if (fits < length) {
          length = fits;
          result.status = TransferStatus::Timeout;
        }
      }
      result.busy = std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(length) * 1e6 / static_cast<double>(bandwidth)));
      if (result.status == TransferStatus::Timeout) result.busy = std::chrono::milliseconds(timeoutMs);
    }
    if (ep.unplugAfter >= 0) {
      if (static_cast<uint64_t>(ep.unplugAfter) <= length) {
        length = static_cast<std::size_t>(ep.unplugAfter);
        ep.unplugAfter = -1;
        result.status = TransferStatus::Gone;
      } else {
        ep.unplugAfter -= static_cast<int64_t>(length);
      }
    }
    return length;
  }

  void GoAway() {
    attached = false;
    linkOpen = false;
    identityPending = false;
    toHost.clear();
  }

  TransferResult Out(uint8_t endpoint, const uint8_t* data, std::size_t length, int64_t timeoutMs) {
    Sync();
    TransferResult result;
    EndpointState* ep = EndpointFor(endpoint);
    if (ep == nullptr || endpoint == kInEndpointAddress) {
      result.status = attached ? TransferStatus::Error : TransferStatus::Gone;
      return result;
    }
    if (!Admit(*ep, result)) return result;
    if (data == nullptr) length = 0;
    const std::size_t n = Limit(*ep, length, timeoutMs, result);
    result.bytes = n;
    if (endpoint == kCommandEndpointAddress) {
      if (n == length) {
        HandleCommand(data, n);
      } else {
        ++counters.malformedCommands;
        Debug(Format("command transfer cut after %zu of %zu bytes", n, length));
      }
    } else {
      HandleData(data, n);
    }
    if (result.status == TransferStatus::Gone) GoAway();
    return result;
  }

  TransferResult In(uint8_t endpoint, uint8_t* buffer, std::size_t capacity, int64_t timeoutMs) {
    Sync();
    TransferResult result;
    EndpointState* ep = EndpointFor(endpoint);
    if (ep == nullptr || endpoint != kInEndpointAddress) {
      result.status = attached ? TransferStatus::Error : TransferStatus::Gone;
      return result;
    }
    if (!Admit(*ep, result)) return result;
    if (silent || buffer == nullptr || capacity == 0) {
      result.status = TransferStatus::Timeout;
      return result;
    }
    std::vector<uint8_t> answer;
    bool filler = false;
    bool fromQueue = false;
    if (identityPending) {
      answer.assign(kIdentityReplySize, 0);
      answer[0] = 0x01;
      answer[1] = CMD_GET_IDENTITY;
      std::memcpy(answer.data() + 2, sys.serialNumber, 6);
      std::memcpy(answer.data() + 8, sys.model, sizeof sys.model);
      identityPending = false;
      ++counters.identityReplies;
    } else if (!toHost.empty()) {
      const std::size_t n = std::min({capacity, kMaxReadSize, toHost.size()});
      answer.assign(toHost.begin(), toHost.begin() + static_cast<std::ptrdiff_t>(n));
      fromQueue = true;
    } else {
      answer.assign(1, 0);
      filler = true;
    }
    const std::size_t n = Limit(*ep, std::min(answer.size(), capacity), timeoutMs, result);
    std::memcpy(buffer, answer.data(), n);
    // Frames leave the queue only as far as they moved.
    if (fromQueue) toHost.erase(toHost.begin(), toHost.begin() + static_cast<std::ptrdiff_t>(n));
    result.bytes = n;
    ++counters.inReads;
    if (filler) ++counters.fillerReads;
    counters.bytesToHost += n;
    if (result.status == TransferStatus::Gone) GoAway();
    return result;
  }
};

// ---- public operations ----

VirtualDuplicator::VirtualDuplicator(BoxConfig config) : state_(std::make_unique<State>()) {
  state_->config = std::move(config);
  state_->bandwidth = state_->config.bandwidthBytesPerSecond;
  state_->Build();
}

VirtualDuplicator::~VirtualDuplicator() = default;

#define NERIVO_LOCKED                            \
  std::lock_guard<std::mutex> lock(state_->mutex); \
  state_->Sync()

uint16_t VirtualDuplicator::VendorId() const { return kVendorId; }

uint16_t VirtualDuplicator::ProductId() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->config.productId;
}

std::u16string VirtualDuplicator::ProductString() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const std::string& text = state_->config.productString;
  return std::u16string(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(text.size(), 126)));
}

TransferResult VirtualDuplicator::HostOut(uint8_t endpoint, const uint8_t* data, std::size_t length) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->Out(endpoint, data, length, -1);
}

TransferResult VirtualDuplicator::HostIn(uint8_t endpoint, uint8_t* buffer, std::size_t capacity) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->In(endpoint, buffer, capacity, -1);
}

TransferResult VirtualDuplicator::HostOut(uint8_t endpoint, const uint8_t* data, std::size_t length,
                                          std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->Out(endpoint, data, length, std::max<int64_t>(timeout.count(), 0));
}

TransferResult VirtualDuplicator::HostIn(uint8_t endpoint, uint8_t* buffer, std::size_t capacity,
                                         std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->In(endpoint, buffer, capacity, std::max<int64_t>(timeout.count(), 0));
}

void VirtualDuplicator::ClearHalt(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (EndpointState* ep = state_->EndpointFor(endpoint)) {
    ep->halted = false;
    if (ep->fault == EndpointFault::Halt) ep->fault = EndpointFault::None;
  }
}

void VirtualDuplicator::Advance(std::chrono::milliseconds boxTime) {
  NERIVO_LOCKED;
  state_->AdvanceBy(boxTime.count());
}

std::chrono::milliseconds VirtualDuplicator::BoxTime() const {
  NERIVO_LOCKED;
  return std::chrono::milliseconds(state_->nowMs);
}

void VirtualDuplicator::Unplug() {
  NERIVO_LOCKED;
  state_->GoAway();
}

void VirtualDuplicator::Plug() {
  NERIVO_LOCKED;
  state_->attached = true;
  for (EndpointState& ep : state_->endpoints) ep = EndpointState{};
}

bool VirtualDuplicator::IsAttached() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->attached;
}

void VirtualDuplicator::SetSilent(bool silent) {
  NERIVO_LOCKED;
  state_->silent = silent;
}

void VirtualDuplicator::PressStartKey() {
  NERIVO_LOCKED;
  state_->StartStop();
}

namespace {
int CardIndex(int module, int port) {
  if (module < 0 || module >= kModuleCount || port < 0 || port >= kPortsPerModule) return -1;
  return module * kPortsPerModule + port;
}
}  // namespace

void VirtualDuplicator::FailCard(int module, int port) {
  NERIVO_LOCKED;
  const int i = CardIndex(module, port);
  if (i < 0) return;
  state_->badCards[static_cast<std::size_t>(i)] = true;
  if (IsRunPhase(state_->phase)) state_->FailBadCards();
}

void VirtualDuplicator::InsertCard(int module, int port) {
  NERIVO_LOCKED;
  State& s = *state_;
  const int i = CardIndex(module, port);
  if (i < 0 || s.sys.modules[module].valid == 0) return;
  const int8_t now = s.sys.cards[i].state;
  if (now != kCardNone && now != -kCardNone && now != kCardUndefined) return;
  s.badCards[static_cast<std::size_t>(i)] = false;
  s.FillCardIdentity(i);
  s.SetCard(i, kCardInit);
  s.cardInitAt[static_cast<std::size_t>(i)] = s.nowMs + kCardInitMs;
}

void VirtualDuplicator::RemoveCard(int module, int port) {
  NERIVO_LOCKED;
  State& s = *state_;
  const int i = CardIndex(module, port);
  if (i < 0) return;
  const int8_t now = s.sys.cards[i].state;
  if (now == kCardNone || now == -kCardNone || now == kCardUndefined) return;
  const bool failed = now < 0 || (IsRunPhase(s.phase) && s.inRun[static_cast<std::size_t>(i)]);
  if (failed && now > 0) s.SetCard(i, s.phase == Phase::Verify ? -kCardVerify : -kCardCopy);
  s.inRun[static_cast<std::size_t>(i)] = false;
  s.cardInitAt[static_cast<std::size_t>(i)] = -1;
  CardState& card = s.sys.cards[i];
  std::memset(card.reserved4, 0, sizeof card.reserved4 + sizeof card.productName + sizeof card.reserved34);
  card.capacity = 0;
  card.manufacturerId = 0;
  card.revision = 0;
  card.cardSerial = 0;
  card.mfgYear = card.mfgMonth = card.specVersion = 0;
  s.SetCard(i, failed ? -kCardNone : kCardNone);
}

void VirtualDuplicator::SetSettings(const DuplicationSettings& settings) {
  NERIVO_LOCKED;
  state_->sys.settings = settings;
}

void VirtualDuplicator::SetTemperature(int celsius) {
  NERIVO_LOCKED;
  state_->temperature = celsius;
  state_->QueueTemperature();
}

void VirtualDuplicator::SetEndpointFault(uint8_t endpoint, EndpointFault fault, int transfers) {
  NERIVO_LOCKED;
  EndpointState* ep = state_->EndpointFor(endpoint);
  if (ep == nullptr) return;
  if (transfers == 0) fault = EndpointFault::None;
  ep->fault = fault;
  ep->remaining = fault == EndpointFault::None ? -1 : transfers;
  if (fault == EndpointFault::Halt) ep->halted = true;
  if (fault == EndpointFault::None) ep->halted = false;
}

void VirtualDuplicator::UnplugAfter(uint8_t endpoint, std::size_t bytes) {
  NERIVO_LOCKED;
  if (EndpointState* ep = state_->EndpointFor(endpoint)) ep->unplugAfter = static_cast<int64_t>(bytes);
}

void VirtualDuplicator::SetBandwidthLimit(uint64_t bytesPerSecond) {
  NERIVO_LOCKED;
  state_->bandwidth = bytesPerSecond;
}

void VirtualDuplicator::SendPipeError() {
  NERIVO_LOCKED;
  state_->Queue(MSG_PIPE_ERROR, nullptr, 0);
}

void VirtualDuplicator::SendDeviceError(const std::string& text) {
  NERIVO_LOCKED;
  state_->QueueText(MSG_DEVICE_ERROR, text);
}

void VirtualDuplicator::SendDeviceLog(const std::string& text) {
  NERIVO_LOCKED;
  state_->QueueText(MSG_DEVICE_LOG, text);
}

void VirtualDuplicator::SendFrame(uint16_t type, const std::vector<uint8_t>& payload) {
  NERIVO_LOCKED;
  state_->Queue(type, payload);
}

void VirtualDuplicator::SendWrongLengthFrame(uint16_t type, std::size_t length) {
  std::vector<uint8_t> payload(std::min<std::size_t>(length, 0xFFFF));
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0x30 + i % 10);
  SendFrame(type, payload);
}

void VirtualDuplicator::SendRaw(const std::vector<uint8_t>& bytes) {
  NERIVO_LOCKED;
  State& s = *state_;
  if (!s.attached || !s.linkOpen) return;
  if (s.toHost.size() + bytes.size() > kSendQueueLimit) {
    ++s.counters.droppedFrames;
    return;
  }
  s.toHost.insert(s.toHost.end(), bytes.begin(), bytes.end());
}

void VirtualDuplicator::SendGarbage(std::size_t bytes, uint32_t seed) {
  std::minstd_rand random(seed == 0 ? 1 : seed);
  std::vector<uint8_t> garbage(bytes);
  for (uint8_t& b : garbage) b = static_cast<uint8_t>(random() >> 7);
  SendRaw(garbage);
}

SystemState VirtualDuplicator::Snapshot() const {
  NERIVO_LOCKED;
  return state_->sys;
}

int VirtualDuplicator::SystemStateCode() const {
  NERIVO_LOCKED;
  return state_->sys.systemState;
}

DuplicationSettings VirtualDuplicator::Settings() const {
  NERIVO_LOCKED;
  return state_->sys.settings;
}

BoxCounters VirtualDuplicator::Counters() const {
  NERIVO_LOCKED;
  return state_->counters;
}

std::vector<CommandRecord> VirtualDuplicator::Commands() const {
  NERIVO_LOCKED;
  return {state_->commands.begin(), state_->commands.end()};
}

int VirtualDuplicator::CommandCount(uint8_t code) const {
  NERIVO_LOCKED;
  return static_cast<int>(std::count_if(state_->commands.begin(), state_->commands.end(),
                                        [code](const CommandRecord& r) { return r.code == code; }));
}

std::vector<std::string> VirtualDuplicator::DebugLog() const {
  NERIVO_LOCKED;
  return {state_->debugLog.begin(), state_->debugLog.end()};
}

std::size_t VirtualDuplicator::PendingBytes() const {
  NERIVO_LOCKED;
  return state_->toHost.size();
}

bool VirtualDuplicator::LinkOpen() const {
  NERIVO_LOCKED;
  return state_->linkOpen;
}

ImageReport VirtualDuplicator::Image() const {
  NERIVO_LOCKED;
  return state_->image;
}

std::vector<FlashRecord> VirtualDuplicator::FlashedModules() const {
  NERIVO_LOCKED;
  return state_->flashes;
}

void VirtualDuplicator::ExpectImage(std::vector<uint8_t> image) {
  auto data = std::make_shared<const std::vector<uint8_t>>(std::move(image));
  ExpectImageSource([data](uint64_t offset, uint8_t* buffer, std::size_t length) -> std::size_t {
    if (offset >= data->size()) return 0;
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(length, data->size() - offset));
    std::memcpy(buffer, data->data() + offset, n);
    return n;
  });
}

bool VirtualDuplicator::ExpectImageFile(const std::string& path) {
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*file) return false;
  ExpectImageSource([file](uint64_t offset, uint8_t* buffer, std::size_t length) -> std::size_t {
    file->clear();
    file->seekg(static_cast<std::streamoff>(offset));
    file->read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(length));
    return static_cast<std::size_t>(std::max<std::streamsize>(file->gcount(), 0));
  });
  return true;
}

void VirtualDuplicator::ExpectImageSource(ImageSource source) {
  NERIVO_LOCKED;
  state_->expected = std::move(source);
}

std::string VirtualDuplicator::StatusLine() const {
  NERIVO_LOCKED;
  const State& s = *state_;
  const ImageReport& im = s.image;
  return Format("state=%d phase=%s time=%.1fs attached=%d link=%d silent=%d pending=%zu commands=%" PRIu64
                " malformed=%" PRIu64 " unexpected=%" PRIu64 " data=%" PRIu64 " image=%" PRId64
                " copy=%" PRIu64 "/%" PRIu64 " digest=%016" PRIx64 " expected=%016" PRIx64 " mismatch=%" PRId64
                " verify=%" PRIu64 "/%" PRIu64 " digest=%016" PRIx64 " flashed=%zu",
                s.sys.systemState, PhaseName(s.phase), static_cast<double>(s.nowMs) / 1000.0, s.attached ? 1 : 0,
                s.linkOpen ? 1 : 0, s.silent ? 1 : 0, s.toHost.size(), s.counters.commands,
                s.counters.malformedCommands, s.counters.unexpectedDataBytes, s.counters.dataBytesFromHost,
                im.announcedSectors, im.copy.receivedBytes, im.copy.requestedBytes, im.copy.digest,
                im.copy.expectedDigest, im.copy.firstMismatch, im.verify.receivedBytes, im.verify.requestedBytes,
                im.verify.digest, s.flashes.size());
}

namespace {

const char kCommandHelp[] =
    "commands: start | unplug | plug | silent on|off | fail-card M P | insert-card M P | remove-card M P | "
    "fault EP none|error|halt|timeout [N] | clear-halt EP | unplug-after EP BYTES | bandwidth BYTES_PER_S | "
    "pipe-error | device-error TEXT | device-log TEXT | garbage N [SEED] | wrong-length TYPE LEN | "
    "temperature C | advance MS | status | help";

bool ParseNumber(const std::string& word, long long& value) {
  if (word.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(word.c_str(), &end, 0);
  return errno == 0 && end != nullptr && *end == '\0';
}

}  // namespace

bool VirtualDuplicator::Command(const std::string& line, std::string& reply) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  auto rest = [&line](std::size_t skipWords) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < skipWords; ++i) {
      at = line.find_first_not_of(" \t", at);
      at = line.find_first_of(" \t", at);
      if (at == std::string::npos) return std::string();
    }
    at = line.find_first_not_of(" \t", at);
    return at == std::string::npos ? std::string() : line.substr(at);
  };
  long long a = 0, b = 0;
  auto num = [&words](std::size_t i, long long& v) { return i < words.size() && ParseNumber(words[i], v); };
  auto ok = [&reply](std::string text) {
    reply = std::move(text);
    return true;
  };
  if (words.empty()) {
    reply = "error: empty command";
    return false;
  }
  const std::string& verb = words[0];
  if (verb == "help") return ok(kCommandHelp);
  if (verb == "status") return ok(StatusLine());
  if (verb == "start") {
    PressStartKey();
    return ok("ok");
  }
  if (verb == "unplug") {
    Unplug();
    return ok("ok");
  }
  if (verb == "plug") {
    Plug();
    return ok("ok");
  }
  if (verb == "silent" && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
    SetSilent(words[1] == "on");
    return ok("ok");
  }
  if ((verb == "fail-card" || verb == "insert-card" || verb == "remove-card") && words.size() == 3 && num(1, a) &&
      num(2, b) && CardIndex(static_cast<int>(a), static_cast<int>(b)) >= 0) {
    if (verb == "fail-card") FailCard(static_cast<int>(a), static_cast<int>(b));
    if (verb == "insert-card") InsertCard(static_cast<int>(a), static_cast<int>(b));
    if (verb == "remove-card") RemoveCard(static_cast<int>(a), static_cast<int>(b));
    return ok("ok");
  }
  const bool endpointArg = num(1, a) && (a == kOutEndpointAddress || a == kCommandEndpointAddress || a == kInEndpointAddress);
  if (verb == "fault" && endpointArg && (words.size() == 3 || (words.size() == 4 && num(3, b)))) {
    static const std::pair<const char*, EndpointFault> kFaults[] = {{"none", EndpointFault::None},
                                                                    {"error", EndpointFault::Error},
                                                                    {"halt", EndpointFault::Halt},
                                                                    {"timeout", EndpointFault::Timeout}};
    for (const auto& [name, fault] : kFaults) {
      if (words[2] == name) {
        SetEndpointFault(static_cast<uint8_t>(a), fault, words.size() == 4 ? static_cast<int>(b) : -1);
        return ok("ok");
      }
    }
  }
  if (verb == "clear-halt" && endpointArg && words.size() == 2) {
    ClearHalt(static_cast<uint8_t>(a));
    return ok("ok");
  }
  if (verb == "unplug-after" && endpointArg && words.size() == 3 && num(2, b) && b >= 0) {
    UnplugAfter(static_cast<uint8_t>(a), static_cast<std::size_t>(b));
    return ok("ok");
  }
  if (verb == "bandwidth" && words.size() == 2 && num(1, a) && a >= 0) {
    SetBandwidthLimit(static_cast<uint64_t>(a));
    return ok("ok");
  }
  if (verb == "pipe-error" && words.size() == 1) {
    SendPipeError();
    return ok("ok");
  }
  if ((verb == "device-error" || verb == "device-log") && words.size() >= 2) {
    if (verb == "device-error") SendDeviceError(rest(1));
    else SendDeviceLog(rest(1));
    return ok("ok");
  }
  if (verb == "garbage" && (words.size() == 2 || (words.size() == 3 && num(2, b))) && num(1, a) && a > 0 &&
      a <= 65536) {
    SendGarbage(static_cast<std::size_t>(a), words.size() == 3 ? static_cast<uint32_t>(b) : 1);
    return ok("ok");
  }
  if (verb == "wrong-length" && words.size() == 3 && num(1, a) && num(2, b) && a >= 0 && a <= 0xFFFF && b >= 0 &&
      b <= 0xFFFF) {
    SendWrongLengthFrame(static_cast<uint16_t>(a), static_cast<std::size_t>(b));
    return ok("ok");
  }
  if (verb == "temperature" && words.size() == 2 && num(1, a) && a > -100 && a < 200) {
    SetTemperature(static_cast<int>(a));
    return ok("ok");
  }
  if (verb == "advance" && words.size() == 2 && num(1, a) && a >= 0) {
    Advance(std::chrono::milliseconds(a));
    return ok("ok");
  }
  reply = "error: not understood: " + line + " (try help)";
  return false;
}

}  // namespace nerivo::sim
