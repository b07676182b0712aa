#include "app/FirmwareText.h"

#include <cstdio>

#include "ui/ClickInfo.h"

namespace nerivo {

const char* FirmwareNameWord(uint8_t kind) {
  switch (kind) {
    case CLICK_UPGRADE_SLAVES:
      return "slave";
    case CLICK_UPGRADE_MASTER:
      return "master";
    case CLICK_UPGRADE_MOTHERBOARD:
      return "motherboard";
    default:
      return nullptr;
  }
}

std::string FirmwareNameMessage(const char* word) { return std::string("File name must contain: \"") + word + "\""; }

bool FirmwareNameFits(const std::string& path, const char* word) {
  // Only ASCII letters change: the bytes of other characters (UTF-8 or the
  // locale's) stay as they are and can never spell one of the words.
  std::string lower = path;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find(word) != std::string::npos;
}

FlashStepStatus FlashStatus(FlashStep step, int current, int first, int last) {
  const bool erase = step == FlashStep::Erase;
  if (current == FIRMWARE_MODULE_MOTHERBOARD) {
    return {erase ? "Erasing Motherboard Flash" : "Programming Motherboard Flash", false};
  }
  if (current == FIRMWARE_MODULE_MASTER) return {erase ? "Erasing Master Flash" : "Programming Master Flash", true};
  char text[96];
  std::snprintf(text, sizeof text, "Module %d in range [%d, %d] - %s Flash", current, first, last,
                erase ? "Erasing" : "Programming");
  return {text, true};
}

int FlashPercent(int done, int total) { return done * 100 / (total == 0 ? 1 : total); }

std::string FirmwareSizeProblem(int64_t size) {
  if (size < 0) return "The size of the firmware file could not be read.";
  if (size == 0) return "The firmware file is empty.";
  if (size > static_cast<int64_t>(UINT32_MAX)) {
    char text[128];
    std::snprintf(text, sizeof text, "The firmware file is too large: %lld bytes, the duplicator takes at most %lu.",
                  static_cast<long long>(size), static_cast<unsigned long>(UINT32_MAX));
    return text;
  }
  return {};
}

}  // namespace nerivo
