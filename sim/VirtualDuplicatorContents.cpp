// The box's contents: the system state it is built with, its modules and
// card ports, and the identity of every card inserted.
#include "sim/VirtualDuplicatorPrivate.h"

namespace nerivo::sim {
namespace {

// One kind of card that FillCardIdentity can give a slot. The capacity is used only when
// config.cardCapacitySectors is not positive.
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

}  // namespace

// Rebuilds the whole system state from config. sys is zeroed first, so anything not set here reads
// as zero. The serial number must be copied before the card loop, because FillCardIdentity seeds
// each card's identity from sys.serialNumber.
void VirtualDuplicator::State::Build() {
  sys = SystemState{};
  PutText(sys.motherboardFirmware, sizeof sys.motherboardFirmware, config.motherboardFirmware);
  std::memcpy(sys.serialNumber, config.serialNumber.data(), 6);
  PutText(sys.model, sizeof sys.model, config.model);
  // The box starts idle, with init recorded as the state it came from.
  sys.systemState = kSystemStateIdle;
  sys.previousSystemState = kSystemStateInit;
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

  // Module 0 is the master, so at most kModuleCount - 1 slaves can exist. Negative counts clamp to
  // zero: slaveModules = -3 leaves only the master present.
  const int slaves = std::clamp(config.slaveModules, 0, kModuleCount - 1);
  const int cards = std::clamp(config.cardsPerModule, 0, kPortsPerModule);
  auto listed = [](const std::vector<int>& list, int m) {
    return std::find(list.begin(), list.end(), m) != list.end();
  };
  for (int m = 0; m < kModuleCount; ++m) {
    ModuleInfo& info = sys.modules[m];
    // The master is always present. With slaves = 3 and absentModules = {2}, modules 1 and 3 are
    // present, and module 2 and every module above 3 are absent.
    const bool present = m == 0 || (m <= slaves && !listed(config.absentModules, m));
    // The master is never a repeater, even if it is listed.
    const bool repeater = m > 0 && present && listed(config.repeaterModules, m);
    info.valid = present ? 1 : 0;
    // Repeaters keep zero firmware fields, which is what makes Flashable refuse them.
    if (present && !repeater) {
      info.fwMajor = m == 0 ? config.masterFirmwareMajor : config.slaveFirmwareMajor;
      info.fwMinor = m == 0 ? config.masterFirmwareMinor : config.slaveFirmwareMinor;
      info.fwKind = m == 0 ? 1 : 0;
    }
    // Module and port numbers are written for every slot, including those of absent modules, which
    // otherwise keep the zeroed card state.
    for (int p = 0; p < kPortsPerModule; ++p) {
      CardState& card = sys.cards[m * kPortsPerModule + p];
      card.module = static_cast<uint8_t>(m);
      card.port = static_cast<uint8_t>(p);
      if (!present) continue;
      // The master holds at most one card, on port 0, and only when config.masterCard is set. A
      // present slave gets cards on ports below the clamped count, and a repeater gets none.
      const bool inserted = !repeater && (m == 0 ? (p == 0 && config.masterCard) : p < cards);
      card.previousState = kCardNone;
      card.state = kCardNone;
      if (inserted) {
        // The identity is filled before the states are set. This also counts one insertion for the
        // slot.
        FillCardIdentity(m * kPortsPerModule + p);
        card.previousState = kCardInit;
        card.state = kCardIdle;
      }
    }
  }
}

// Derives a card's identity from the box serial, module and port, so the first fill of a slot
// gives the same identity for the same serial. On later fills the slot's insertion count is
// chained into the digest, so a reinserted card gets a new identity.
void VirtualDuplicator::State::FillCardIdentity(int index) {
  CardState& card = sys.cards[index];
  const uint8_t seedBytes[8] = {sys.serialNumber[0], sys.serialNumber[1], sys.serialNumber[2], sys.serialNumber[3],
                                sys.serialNumber[4], sys.serialNumber[5], card.module,         card.port};
  uint64_t h = Digest(seedBytes, sizeof seedBytes);
  // Post-increment: the first fill sees 0 and keeps the plain seed digest.
  const uint32_t inserted = insertions[index]++;
  if (inserted > 0) h = Digest(reinterpret_cast<const uint8_t*>(&inserted), sizeof inserted, h);
  // The master always gets the first kind. A slave picks one of the three kinds by the digest
  // modulo 3.
  const CardKind& kind = card.module == 0 ? kCardKinds[0] : kCardKinds[h % std::size(kCardKinds)];
  std::memcpy(card.productName, kind.name, sizeof card.productName);
  const int64_t capacity = config.cardCapacitySectors > 0 ? config.cardCapacitySectors : kind.capacity;
  // The capacity field is 32-bit, so larger counts are held at INT32_MAX.
  card.capacity = static_cast<int32_t>(std::min<int64_t>(capacity, INT32_MAX));
  card.manufacturerId = kind.manufacturerId;
  card.revision = kind.revision;
  card.cardSerial = static_cast<uint32_t>(h >> 16);
  // The year is 19 to 24 and the month 1 to 12. For example, (h >> 8) % 6 == 5 gives year 24.
  card.mfgYear = static_cast<uint8_t>(19 + (h >> 8) % 6);
  card.mfgMonth = static_cast<uint8_t>(1 + (h >> 24) % 12);
  card.specVersion = kind.specVersion;
}

// ---- public operations ----

void VirtualDuplicator::FailCard(int module, int port) {
  // Out-of-range slots are ignored. Outside a run the mark only waits, and InsertCard clears it;
  // during a run the card fails at once.
  NERIVO_LOCKED;
  const int i = CardIndex(module, port);
  if (i < 0) return;
  state_->badCards[static_cast<std::size_t>(i)] = true;
  if (IsRunPhase(state_->phase)) state_->FailBadCards();
}

// Only an empty slot on a present module takes a card. The empty states are none, failed-none and
// undefined. CardIndex rejects a bad module before modules[module] is read.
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
  // The card leaves init kCardInitMs of box time later.
  s.cardInitAt[static_cast<std::size_t>(i)] = s.nowMs + kCardInitMs;
}

// Empty slots are ignored. A removed card ends as failed-none when it had already failed, or when
// it was part of the running job; otherwise it ends as none.
void VirtualDuplicator::RemoveCard(int module, int port) {
  NERIVO_LOCKED;
  State& s = *state_;
  const int i = CardIndex(module, port);
  if (i < 0) return;
  const int8_t now = s.sys.cards[i].state;
  if (now == kCardNone || now == -kCardNone || now == kCardUndefined) return;
  const bool failed = now < 0 || (IsRunPhase(s.phase) && s.inRun[static_cast<std::size_t>(i)]);
  // A healthy card pulled mid-run first shows a failure of the current pass, verify or copy,
  // before the slot is emptied.
  if (failed && now > 0) s.SetCard(i, s.phase == Phase::Verify ? -kCardVerify : -kCardCopy);
  s.inRun[static_cast<std::size_t>(i)] = false;
  s.cardInitAt[static_cast<std::size_t>(i)] = -1;
  CardState& card = s.sys.cards[i];
  // One memset clears reserved4, productName and reserved34 together, so it depends on these three
  // fields lying next to each other in that order.
  std::memset(card.reserved4, 0, sizeof card.reserved4 + sizeof card.productName + sizeof card.reserved34);
  card.capacity = 0;
  card.manufacturerId = 0;
  card.revision = 0;
  card.cardSerial = 0;
  card.mfgYear = card.mfgMonth = card.specVersion = 0;
  s.SetCard(i, failed ? -kCardNone : kCardNone);
}

// Unlike the save-settings command, this replaces the settings in any phase and queues no frame.
void VirtualDuplicator::SetSettings(const DuplicationSettings& settings) {
  NERIVO_LOCKED;
  state_->sys.settings = settings;
}

// The new reading is queued for the host at once instead of waiting for the periodic report.
void VirtualDuplicator::SetTemperature(int celsius) {
  NERIVO_LOCKED;
  state_->temperature = celsius;
  state_->QueueTemperature();
}

// The returned copy reflects box time, because NERIVO_LOCKED syncs the clock first.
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

}  // namespace nerivo::sim
