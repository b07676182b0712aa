// The firmware upgrade's texts and numbers: which module a click upgrades,
// the file name check, the status line and percentage of each flash report,
// and the file sizes the box can be told.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/Records.h"

namespace nerivo {

// Module numbers of a firmware upgrade: 0 the master module, 1..20 the slave
// modules, 30 the motherboard.
inline constexpr int FIRMWARE_MODULE_MASTER = 0;
inline constexpr int FIRMWARE_MODULE_MOTHERBOARD = 30;

// The word a firmware file's path must contain for the upgrade of `kind`
// (CLICK_UPGRADE_SLAVES "slave", CLICK_UPGRADE_MASTER "master",
// CLICK_UPGRADE_MOTHERBOARD "motherboard"); null for any other code.
const char* FirmwareNameWord(uint8_t kind);

// "File name must contain: "<word>"", the box shown for a path without it.
std::string FirmwareNameMessage(const char* word);

// True when the path, its ASCII letters lower-cased, contains the word
// anywhere: a folder name counts as much as the file's own name.
bool FirmwareNameFits(const std::string& path, const char* word);

enum class FlashStep { Erase, Program };

struct FlashStepStatus {
  std::string text;    // e.g. "Module 4 in range [3, 5] - Erasing Flash"
  bool cancelAllowed;  // false while the motherboard is written
  std::string line;    // short, for the process box's one line: "Module 4 (3-5): erasing"
};

// The status line of a flash report for `current`, of the range first..last.
FlashStepStatus FlashStatus(FlashStep step, int current, int first, int last);

// "the motherboard", "the master module" or "slave module 4", as the
// upgrade's messages name a module.
std::string FirmwareModuleName(int module);

// The question a close of the window asks while `module` is written.
std::string FirmwareCloseQuestion(int module);

// done * 100 / total in integer arithmetic; a total of 0 counts as 1.
int FlashPercent(int done, int total);

// Empty when a firmware file of `size` bytes can be announced to the box and
// held in memory whole (at most kFirmwareFileLimit bytes); otherwise why
// not, in one sentence.
inline constexpr int64_t kFirmwareFileLimit = 64ll * 1024 * 1024;
std::string FirmwareSizeProblem(int64_t size);

// A firmware file read whole, once: what is sent is exactly what was read
// and digested, whatever happens to the file on disk afterwards.
struct FirmwareFile {
  std::vector<uint8_t> bytes;
  int64_t size = -1;    // the size found on disk; -1 when it could not be read
  std::string sha256;   // 64 lower-case hex digits of `bytes`, empty unless loaded
  bool opened = false;  // the file could be opened (a path that is no regular file is never opened)
  int errorNumber = 0;  // errno of a failed open or read, 0 otherwise
  std::string problem;  // empty once loaded; otherwise why not, in one sentence
  bool Loaded() const { return problem.empty(); }
};

// Refuses a path that is no regular file (a pipe, a device, a folder) by
// its type, without opening it; opens the rest (in the file system's
// bytes), takes its size, refuses what FirmwareSizeProblem refuses without
// reading it, and reads the rest whole. It may take a while on a slow disk:
// the program calls it off the GUI thread.
FirmwareFile LoadFirmwareFile(const std::string& path);

// SHA-256 of `count` bytes as 64 lower-case hex digits.
std::string Sha256Hex(const uint8_t* bytes, std::size_t count);

// Empty when every module of first..last is listed in the system state
// (the motherboard is always there); otherwise a box text naming the first
// missing module and the modules present.
std::string FirmwareRangeProblem(const SystemState& sys, int first, int last);

// The question asked before anything is sent: the file, its size and
// SHA-256, the modules, and for the motherboard the power warning.
std::string FirmwareConfirmText(int first, int last, const std::string& fileName, int64_t size,
                                const std::string& sha256);

// The file chooser's title and filter for an upgrade of `kind`: the title
// states the naming rule before the choice.
std::string FirmwareChooserTitle(uint8_t kind);
std::string FirmwareChooserWildcard(uint8_t kind);

}  // namespace nerivo
