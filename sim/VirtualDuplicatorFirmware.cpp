// Firmware flashing: a program-module command, erase progress, the image
// asked for in blocks, programming progress, done and cancel.
#include "sim/VirtualDuplicatorPrivate.h"

namespace nerivo::sim {

// The motherboard can always be flashed. Any other module must be in range, present and report a
// nonzero firmware version, which rules out repeaters and absent modules.
bool VirtualDuplicator::State::Flashable(int module) const {
  if (module == kMotherboardModule) return true;
  if (module < 0 || module >= kModuleCount) return false;
  const ModuleInfo& info = sys.modules[module];
  return info.valid != 0 && (static_cast<int32_t>(info.fwMajor) != 0 || static_cast<int32_t>(info.fwMinor) != 0);
}

void VirtualDuplicator::State::ProgramModule(uint32_t size, int32_t module) {
  // Flashing starts only from idle, so no run or other flash is in progress.
  if (phase != Phase::Idle) {
    QueueText(MSG_DEVICE_ERROR, "Busy: cannot program firmware now");
    return;
  }
  if (!Flashable(module)) {
    QueueText(MSG_DEVICE_ERROR, Format("Module %d cannot be programmed", module));
    Debug(Format("program request for module %d refused", module));
    return;
  }
  // Block counts must fit the 16-bit progress frame. With 4096-byte blocks, an image of 268431360
  // bytes gives 65535 and is refused. A block size of 0 is treated as 1.
  if (size == 0 || size / std::max<uint32_t>(config.firmwareBlockBytes, 1) >= 0xFFFF) {
    QueueText(MSG_DEVICE_ERROR, Format("Firmware image of %u bytes refused", size));
    return;
  }
  FlashRecord rec;
  rec.module = module;
  rec.announcedBytes = size;
  rec.digest = kDigestSeed;
  // Each accepted request appends a record, and flashes.back() is the record that HandleData,
  // StepFirmware and the cancel paths update.
  flashes.push_back(rec);
  fwModule = module;
  fwSize = size;
  fwRequested = 0;
  fwBlocksDone = 0;
  const uint32_t block = std::max<uint32_t>(config.firmwareBlockBytes, 1);
  // This rounds up: 10000 bytes in 4096-byte blocks is 3 blocks.
  fwBlocksWhole = (size + block - 1) / block;
  fwProgramAtMs = -1;
  eraseDone = 0;
  // The motherboard erases in 32 steps and other modules in 16, with one step every kEraseStepMs.
  // A 0-of-whole erase frame is queued right away.
  eraseWhole = module == kMotherboardModule ? 32 : 16;
  nextEraseMs = nowMs + kEraseStepMs;
  phase = Phase::FwErase;
  QueueStatus(kSystemStateFirmware);
  const uint8_t erase[2] = {0, static_cast<uint8_t>(eraseWhole)};
  Queue(MSG_FLASH_ERASE, erase, 2);
}

// Asks the host for the next block. Only the last block is shorter: 10000 bytes arrive as 4096,
// 4096 and 1808.
void VirtualDuplicator::State::RequestFirmwareBlock() {
  const uint32_t block = std::max<uint32_t>(config.firmwareBlockBytes, 1);
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(block, fwSize - fwRequested));
  fwRequested += n;
  QueueDataRequest(n);
}

void VirtualDuplicator::State::StepFirmware() {
  if (phase == Phase::FwErase) {
    // After a jump in box time, several erase steps are reported in one call, each with its own
    // frame.
    while (nowMs >= nextEraseMs && eraseDone < eraseWhole) {
      ++eraseDone;
      nextEraseMs += kEraseStepMs;
      const uint8_t erase[2] = {static_cast<uint8_t>(eraseDone), static_cast<uint8_t>(eraseWhole)};
      Queue(MSG_FLASH_ERASE, erase, 2);
    }
    // Once erasing is done, the first block is requested in the same step.
    if (eraseDone >= eraseWhole) {
      phase = Phase::FwProgram;
      RequestFirmwareBlock();
    }
    return;
  }
  // Nothing happens until the block in hand is fully received and its programming time has passed.
  if (fwProgramAtMs < 0 || nowMs < fwProgramAtMs) return;
  fwProgramAtMs = -1;
  ++fwBlocksDone;
  uint8_t progress[4];
  // Progress is sent as big-endian 16-bit counts, blocks done then blocks in total.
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
    // The "+" is written into config as well, so a later Build keeps the new motherboard version.
    std::string text = config.motherboardFirmware + "+";
    PutText(sys.motherboardFirmware, sizeof sys.motherboardFirmware, text);
    config.motherboardFirmware = text;
  } else {
    ModuleInfo& info = sys.modules[fwModule];
    // A slave shows its new firmware as a higher minor version, and its module error is cleared.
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

// Cancel works only during erase or programming. While the flash is stalled it is recorded and
// carried out when the stall ends. The record is marked cancelled and the box returns to idle with
// a failed status.
void VirtualDuplicator::State::CancelFirmware() {
  if (phase != Phase::FwErase && phase != Phase::FwProgram) {
    Debug("firmware cancel without an update in progress");
    return;
  }
  if (flashStalled) {
    Debug("firmware cancel not taken yet: the flash engine hangs");
    cancelWhileStalled = true;
    return;
  }
  flashes.back().cancelled = true;
  if (fwModule != kMotherboardModule) sys.modules[fwModule].moduleError = 1;  // the flash is erased
  fwProgramAtMs = -1;
  phase = Phase::Idle;
  QueueText(MSG_DEVICE_LOG, Format("Firmware update of module %d cancelled", fwModule));
  QueueStatus(-kSystemStateIdle);
}

// Unlike CancelFirmware, this ignores a stall and drops any deferred cancel. It is called when the
// host closes the link or goes away.
void VirtualDuplicator::State::AbandonFirmware() {
  if (phase != Phase::FwErase && phase != Phase::FwProgram) return;
  flashes.back().cancelled = true;
  if (fwModule != kMotherboardModule) sys.modules[fwModule].moduleError = 1;
  fwProgramAtMs = -1;
  cancelWhileStalled = false;
  phase = Phase::Idle;
  QueueStatus(-kSystemStateIdle);  // the frame goes with the host; the state stays
  Debug(Format("firmware update of module %d abandoned: the host went away", fwModule));
}

// ---- public operations ----

std::vector<FlashRecord> VirtualDuplicator::FlashedModules() const {
  NERIVO_LOCKED;
  // The copy holds every flash request since the box was made, including cancelled ones.
  return state_->flashes;
}

}  // namespace nerivo::sim
