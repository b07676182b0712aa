// Firmware upgrades of the motherboard, the master module or a range of
// slave modules.
#include "app/NerivoManager.h"

bool NerivoManager::StartFirmwareUpgrade(uint8_t kind) {
  Debug("Firmware upgrade %d is not available in this build\r\n", static_cast<int>(kind));
  return false;
}

void NerivoManager::OnFlashErase(const nerivo::LinkMessage&) {}
void NerivoManager::OnFlashProgram(const nerivo::LinkMessage&) {}
void NerivoManager::OnFlashDone(const nerivo::LinkMessage&) {}
