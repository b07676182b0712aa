// The virtual duplicator: its clock, the frames it queues for the host, its
// USB identity and what a test can read. The other concerns live in the
// VirtualDuplicator*.cpp files named in VirtualDuplicatorPrivate.h.
#include "sim/VirtualDuplicatorPrivate.h"

namespace nerivo::sim {

// Each byte is XORed into the hash, which is then multiplied by the FNV prime; passing an earlier
// result as seed continues the digest, so digesting in pieces gives the same value as digesting
// all at once.
uint64_t VirtualDuplicator::Digest(const uint8_t* data, std::size_t length, uint64_t seed) {
  uint64_t h = seed;
  for (std::size_t i = 0; i < length; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Scaled wall-clock time accumulates in pendingMs and only whole milliseconds are advanced, the
// fraction carrying over: 2.7 ms advances 2 and keeps 0.7. With manualClock set, only Advance
// moves time.
void VirtualDuplicator::State::Sync() {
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

bool VirtualDuplicator::State::Busy() const {
  if (phase != Phase::Idle) return true;
  // A cardInitAt entry of -1 means no initialisation pending; any entry at or above 0 keeps the
  // box busy.
  return std::any_of(cardInitAt.begin(), cardInitAt.end(), [](int64_t at) { return at >= 0; });
}

void VirtualDuplicator::State::AdvanceBy(int64_t ms) {
  // A negative ms is clamped to zero, so box time never runs backwards.
  const int64_t target = nowMs + std::max<int64_t>(ms, 0);
  while (nowMs < target) {
    // An idle box jumps from one temperature report to the next.
    const int64_t until = Busy() ? nowMs + kStepMs : std::max(nextTemperatureMs, nowMs + 1);
    const int64_t dt = std::min(until, target) - nowMs;
    nowMs += dt;
    Step(dt);
  }
}

void VirtualDuplicator::State::Step(int64_t dt) {
  for (int i = 0; i < kCardCount; ++i) {
    // A card whose init time has passed becomes idle and reports its state; setting -1 keeps it
    // from firing again.
    if (cardInitAt[i] >= 0 && nowMs >= cardInitAt[i]) {
      cardInitAt[i] = -1;
      SetCard(i, kCardIdle);
    }
  }
  if (IsRunPhase(phase)) StepRun(dt);
  // Firmware steps are skipped while flashStalled is set, so an erase or programming freezes where
  // it is.
  if ((phase == Phase::FwErase || phase == Phase::FwProgram) && !flashStalled) StepFirmware();
  if (nowMs >= nextTemperatureMs) {
    // The next report time moves by a fixed period, not from now, so reports keep their grid; the
    // temperature moves one degree per report toward its target.
    nextTemperatureMs += kTemperaturePeriodMs;
    if (temperature < targetTemperature)
      ++temperature;
    else if (temperature > targetTemperature)
      --temperature;
    QueueTemperature();
  }
}

void VirtualDuplicator::State::Queue(uint16_t type, const uint8_t* payload, std::size_t length) {
  // Frames are dropped, not kept, while the link is closed or the box is unplugged.
  if (!linkOpen || !attached) return;
  // A longer payload is cut so its length fits the 16-bit length field.
  length = std::min<std::size_t>(length, 0xFFFF);
  // A full send queue drops the frame.
  if (toHost.size() + length + kFrameHeaderSize > kSendQueueLimit) return;
  uint8_t header[4];
  // The header is a big-endian type and length; the payload follows directly.
  WriteBE16(header, type);
  WriteBE16(header + 2, static_cast<uint16_t>(length));
  toHost.insert(toHost.end(), header, header + 4);
  toHost.insert(toHost.end(), payload, payload + length);
}

void VirtualDuplicator::State::QueueText(uint16_t type, const std::string& text) {
  Queue(type, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void VirtualDuplicator::State::QueueDataRequest(uint32_t count) {
  uint8_t p[4];
  // The data request count is big-endian, unlike the little-endian temperature and module fields.
  WriteBE32(p, count);
  Queue(MSG_DATA_REQUEST, p, 4);
}

void VirtualDuplicator::State::QueueTemperature() {
  uint8_t p[4];
  WriteLE32(p, temperature);
  Queue(MSG_TEMPERATURE, p, 4);
}

void VirtualDuplicator::State::QueueModule(int m) {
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

void VirtualDuplicator::State::QueueSettings() {
  // The settings record goes out as its raw in-memory bytes, so its memory layout is its layout on
  // the wire.
  Queue(MSG_SETTINGS, reinterpret_cast<const uint8_t*>(&sys.settings), sizeof sys.settings);
}

void VirtualDuplicator::State::SetCard(int index, int8_t state) {
  CardState& card = sys.cards[index];
  // previousState holds the state before this change, and the whole card record is sent.
  card.previousState = card.state;
  card.state = state;
  Queue(MSG_CARD_STATE, reinterpret_cast<const uint8_t*>(&card), sizeof card);
}

void VirtualDuplicator::State::QueueStatus(int8_t newState) {
  // Whole seconds since the run began, zero outside a run phase; 3725 s gives 1 hour, 2 minutes, 5
  // seconds in bytes 2 to 4.
  const int64_t elapsed = IsRunPhase(phase) ? (nowMs - runStartMs) / 1000 : 0;
  const int64_t hours = std::min<int64_t>(elapsed / 3600, 127);
  // Speed is split into whole MB/s and tenths, both capped: 12.34 gives 12 and 3, and 200 gives
  // 127 and 9.
  const auto whole = static_cast<int>(std::min(speedMBps, 127.0));
  const auto tenths = static_cast<int>(std::min(speedMBps * 10.0, 1279.0)) % 10;
  // During a media test, testTotal is reported as the total.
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
  // Progress and total are capped to fit signed 32-bit fields.
  WriteLE32(p + 8, static_cast<int32_t>(std::min<double>(done, 0x7FFFFFFF)));
  WriteLE32(p + 12, static_cast<int32_t>(std::min<uint64_t>(phaseTotal, 0x7FFFFFFF)));
  // The state pair is mirrored into sys so that Snapshot matches the last report; reportedState
  // becomes the previous state of the next report.
  sys.previousSystemState = reportedState;
  sys.systemState = newState;
  sys.mediaTesting = p[5];
  reportedState = newState;
  Queue(MSG_PROCESS_STATUS, p, sizeof p);
}

// ---- public operations ----

VirtualDuplicator::VirtualDuplicator(BoxConfig config) : state_(std::make_unique<State>()) {
  state_->config = std::move(config);
  // The limit starts from the config; SetBandwidthLimit can change it later.
  state_->bandwidth = state_->config.bandwidthBytesPerSecond;
  state_->Build();
}

VirtualDuplicator::~VirtualDuplicator() = default;

uint16_t VirtualDuplicator::VendorId() const { return kVendorId; }

uint16_t VirtualDuplicator::ProductId() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->config.productId;
}

std::u16string VirtualDuplicator::ProductString() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const std::string& text = state_->config.productString;
  // Each char is widened to char16_t as it stands, and the string is capped at 126 code units.
  return std::u16string(text.begin(),
                        text.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(text.size(), 126)));
}

void VirtualDuplicator::Advance(std::chrono::milliseconds boxTime) {
  NERIVO_LOCKED;
  state_->AdvanceBy(boxTime.count());
}

std::chrono::milliseconds VirtualDuplicator::BoxTime() const {
  NERIVO_LOCKED;
  return std::chrono::milliseconds(state_->nowMs);
}

BoxCounters VirtualDuplicator::Counters() const {
  NERIVO_LOCKED;
  return state_->counters;
}

std::vector<CommandRecord> VirtualDuplicator::Commands() const {
  NERIVO_LOCKED;
  // The copy is made under the lock, so the caller gets a list that later commands do not change.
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

bool VirtualDuplicator::LinkOpen() const {
  NERIVO_LOCKED;
  return state_->linkOpen;
}

}  // namespace nerivo::sim
