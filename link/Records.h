// The box's binary records, byte for byte. Every multi-byte field is stored
// little-endian in its bytes, whatever the host's byte order, so a record can
// be copied to and from the wire as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nerivo {

// A little-endian 32-bit field with alignment 1, so the records need no
// packing pragmas and have no padding.
template <typename T>
struct LittleEndian32 {
  static_assert(sizeof(T) == 4);
  uint8_t bytes[4];

  constexpr operator T() const {
    return static_cast<T>(static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                          (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24));
  }
  constexpr LittleEndian32& operator=(T value) {
    const auto v = static_cast<uint32_t>(value);
    bytes[0] = static_cast<uint8_t>(v);
    bytes[1] = static_cast<uint8_t>(v >> 8);
    bytes[2] = static_cast<uint8_t>(v >> 16);
    bytes[3] = static_cast<uint8_t>(v >> 24);
    return *this;
  }
};
using le_i32 = LittleEndian32<int32_t>;
using le_u32 = LittleEndian32<uint32_t>;

struct DuplicationSettings {
  le_i32 duplicate;             // 0: 1 to duplicate
  le_i32 verify;                // 4: 1 to verify
  le_i32 mediaTest;             // 8: non-zero runs the pre-duplication media test
  le_i32 dataSource;            // 12: 0 master card, 1 image file, 2 hex pattern
  uint8_t patternHigh;          // 16
  uint8_t patternLow;           // 17
  uint8_t reserved18;           // 18: kept as received
  uint8_t microSdMode;          // 19: 1 ignores the write-protect switch
  uint8_t masterSizeRule;       // 20
  uint8_t slaveSizeRule;        // 21
  uint8_t customSize;           // 22
  uint8_t customUnit;           // 23
  le_i32 customSizeValue;       // 24
  le_i32 customOffsetValue;     // 28
  le_i32 mediaTestThousandths;  // 32
  le_i32 recoveryAttempts;      // 36
  le_i32 allowedRecoveries;     // 40
};

struct CardState {
  uint8_t module;         // 0: 0 master, 1..20 slaves
  uint8_t port;           // 1: 0..5
  int8_t previousState;   // 2
  int8_t state;           // 3
  uint8_t reserved4[24];  // 4
  char productName[6];    // 28: not terminated
  uint8_t reserved34[6];  // 34
  le_i32 capacity;        // 40: 512-byte sectors
  le_i32 manufacturerId;  // 44
  le_i32 revision;        // 48
  le_u32 cardSerial;      // 52
  uint8_t mfgYear;        // 56: year - 2000
  uint8_t mfgMonth;       // 57: 1..12 where the box reports it
  uint8_t specVersion;    // 58
  uint8_t reserved59;     // 59
};

struct ModuleInfo {
  le_i32 valid;        // 0
  le_i32 moduleError;  // 4
  le_i32 fwMajor;      // 8: negative shows as "---"
  le_i32 fwMinor;      // 12
  le_i32 fwKind;       // 16: non-zero 'm', zero 's'
  le_i32 reserved20;   // 20
};

inline constexpr int kModuleCount = 21;  // master + 20 slaves
inline constexpr int kPortsPerModule = 6;
inline constexpr int kCardCount = kModuleCount * kPortsPerModule;

struct SystemState {
  char motherboardFirmware[24];      // 0
  uint8_t serialNumber[6];           // 24
  uint8_t reserved30[2];             // 30
  char model[24];                    // 32
  int8_t systemState;                // 56
  int8_t previousSystemState;        // 57
  uint8_t reserved58[6];             // 58
  le_i32 mediaTesting;               // 64
  DuplicationSettings settings;      // 68
  le_i32 duplicationCount;           // 112
  uint8_t reserved116[168];          // 116
  CardState cards[kCardCount];       // 284: element module * 6 + port
  uint8_t reserved7844[4];           // 7844
  ModuleInfo modules[kModuleCount];  // 7848
  uint8_t reserved8352[16];          // 8352
};

static_assert(sizeof(DuplicationSettings) == 44);
static_assert(sizeof(CardState) == 60);
static_assert(sizeof(ModuleInfo) == 24);
static_assert(sizeof(SystemState) == 8368);
static_assert(alignof(SystemState) == 1);

static_assert(offsetof(DuplicationSettings, duplicate) == 0);
static_assert(offsetof(DuplicationSettings, verify) == 4);
static_assert(offsetof(DuplicationSettings, mediaTest) == 8);
static_assert(offsetof(DuplicationSettings, dataSource) == 12);
static_assert(offsetof(DuplicationSettings, patternHigh) == 16);
static_assert(offsetof(DuplicationSettings, patternLow) == 17);
static_assert(offsetof(DuplicationSettings, reserved18) == 18);
static_assert(offsetof(DuplicationSettings, microSdMode) == 19);
static_assert(offsetof(DuplicationSettings, masterSizeRule) == 20);
static_assert(offsetof(DuplicationSettings, slaveSizeRule) == 21);
static_assert(offsetof(DuplicationSettings, customSize) == 22);
static_assert(offsetof(DuplicationSettings, customUnit) == 23);
static_assert(offsetof(DuplicationSettings, customSizeValue) == 24);
static_assert(offsetof(DuplicationSettings, customOffsetValue) == 28);
static_assert(offsetof(DuplicationSettings, mediaTestThousandths) == 32);
static_assert(offsetof(DuplicationSettings, recoveryAttempts) == 36);
static_assert(offsetof(DuplicationSettings, allowedRecoveries) == 40);

static_assert(offsetof(CardState, module) == 0);
static_assert(offsetof(CardState, port) == 1);
static_assert(offsetof(CardState, previousState) == 2);
static_assert(offsetof(CardState, state) == 3);
static_assert(offsetof(CardState, productName) == 28);
static_assert(offsetof(CardState, capacity) == 40);
static_assert(offsetof(CardState, manufacturerId) == 44);
static_assert(offsetof(CardState, revision) == 48);
static_assert(offsetof(CardState, cardSerial) == 52);
static_assert(offsetof(CardState, mfgYear) == 56);
static_assert(offsetof(CardState, mfgMonth) == 57);
static_assert(offsetof(CardState, specVersion) == 58);

static_assert(offsetof(ModuleInfo, valid) == 0);
static_assert(offsetof(ModuleInfo, moduleError) == 4);
static_assert(offsetof(ModuleInfo, fwMajor) == 8);
static_assert(offsetof(ModuleInfo, fwMinor) == 12);
static_assert(offsetof(ModuleInfo, fwKind) == 16);

static_assert(offsetof(SystemState, motherboardFirmware) == 0);
static_assert(offsetof(SystemState, serialNumber) == 24);
static_assert(offsetof(SystemState, model) == 32);
static_assert(offsetof(SystemState, systemState) == 56);
static_assert(offsetof(SystemState, previousSystemState) == 57);
static_assert(offsetof(SystemState, mediaTesting) == 64);
static_assert(offsetof(SystemState, settings) == 68);
static_assert(offsetof(SystemState, duplicationCount) == 112);
static_assert(offsetof(SystemState, cards) == 284);
static_assert(offsetof(SystemState, modules) == 7848);

// System state codes (SystemState::systemState and the process status). A
// negative code is the phase of its absolute value with an error.
inline constexpr int kSystemStateUndefined = 0;
inline constexpr int kSystemStateInit = 1;  // connecting: the box has not reported yet
inline constexpr int kSystemStateNone = 2;
inline constexpr int kSystemStateIdle = 3;  // ready for a run
inline constexpr int kSystemStateDuplicating = 4;
inline constexpr int kSystemStateDuplicatingEnd = 5;  // the duplicating pass finishes
inline constexpr int kSystemStateVerifying = 6;
inline constexpr int kSystemStateVerifyingEnd = 7;  // the verifying pass finishes
inline constexpr int kSystemStateDone = 8;
inline constexpr int kSystemStateFirmware = 9;  // data requests count bytes
inline constexpr int kSystemStateInitError = -kSystemStateInit;

// The phase of a system state code, with or without its error.
constexpr int StatePhase(int systemState) { return systemState < 0 ? -systemState : systemState; }
// A run is under way: duplicating or verifying, with or without an error
// (4 to 7, -7 to -4).
constexpr bool IsRunPhase(int systemState) {
  const int phase = StatePhase(systemState);
  return phase >= kSystemStateDuplicating && phase <= kSystemStateVerifyingEnd;
}

// Card state codes.
inline constexpr int kCardUndefined = 0;
inline constexpr int kCardInit = 1;
inline constexpr int kCardNone = 2;
inline constexpr int kCardIdle = 3;
inline constexpr int kCardCopy = 4;
inline constexpr int kCardVerify = 5;
inline constexpr int kCardComplete = 6;
inline constexpr int kCardPause = 7;
inline constexpr int kCardFault = -99;  // a port that failed outright

// The card record of a module and port, or nullptr when the address lies
// outside the 21 x 6 ports.
CardState* CardAt(SystemState& sys, int module, int port);
const CardState* CardAt(const SystemState& sys, int module, int port);
// The module entry, or nullptr outside 0..20.
const ModuleInfo* ModuleAt(const SystemState& sys, int module);

// "IDLE", "COPY_w_ERROR", ... and "UNKNOWN_ERROR" for other codes.
const char* CardStateName(int code);
// "1.0", "1.1", "2.0", "3.01", or "Unknown (0x%02x)".
std::string SpecVersionText(uint8_t code);
// Size of a custom-size unit in 512-byte sectors: 1, 2, 1953, 1953125; 1 for other codes.
int32_t CustomUnitSectors(uint8_t unit);
// The image offset in sectors: customOffsetValue times the unit's sectors,
// formed as a wrapping 32-bit product and widened; 0 without custom size.
int64_t ImageOffsetSectors(const DuplicationSettings& settings);
// Firmware version text "%d.%d.%c"; "---" where the major is negative.
std::string ModuleVersionText(const ModuleInfo& module);

// A text field that is zero-terminated unless it fills its width: never reads
// past the field.
std::string FieldText(const char* field, std::size_t width);
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  return FieldText(field, N);
}

}  // namespace nerivo
