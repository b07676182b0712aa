// The firmware upgrade's texts and numbers: which module a click upgrades,
// the file name check, the status line and percentage of each flash report,
// and the file sizes the box can be told.
#pragma once

#include <cstdint>
#include <string>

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
};

// The status line of a flash report for `current`, of the range first..last.
FlashStepStatus FlashStatus(FlashStep step, int current, int first, int last);

// done * 100 / total in integer arithmetic; a total of 0 counts as 1.
int FlashPercent(int done, int total);

// Empty when a firmware file of `size` bytes can be announced to the box (its
// size travels as an unsigned 32-bit number); otherwise why not, in one sentence.
std::string FirmwareSizeProblem(int64_t size);

}  // namespace nerivo
