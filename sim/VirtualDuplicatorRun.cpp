// The run engine: start and its refusals, the media test, copy and verify
// passes with their status, image data asked for and checked, stop, reset and
// the end of a run.
#include "sim/VirtualDuplicatorPrivate.h"

#include <cinttypes>
#include <fstream>

namespace nerivo::sim {

// Both digests start from the same seed, so two passes over the same bytes end with equal digests.
// Whether an expected source is set is fixed when the pass is made; a source set later only
// affects later passes.
ImagePass VirtualDuplicator::State::NewPass() const {
  ImagePass pass;
  pass.digest = pass.expectedDigest = kDigestSeed;
  pass.expectedKnown = static_cast<bool>(expected);
  return pass;
}

// Adds one block of received image bytes to a pass. When an expected source is known, the block is
// checked against it in pieces of at most 65536 bytes, and the pass keeps the absolute offset of
// the first byte that differs.
void VirtualDuplicator::State::TakeImageData(ImagePass& pass, const uint8_t* data, std::size_t length) {
  if (config.digestImageData) pass.digest = Digest(data, length, pass.digest);
  if (pass.expectedKnown) {
    // A negative announced size counts as zero, so every byte is then expected to be kFillByte.
    const uint64_t announcedBytes = static_cast<uint64_t>(std::max<int64_t>(image.announcedSectors, 0)) * kSectorBytes;
    std::size_t at = 0;
    while (at < length) {
      const std::size_t n = std::min<std::size_t>(length - at, 65536);
      // Prefilling with kFillByte means bytes past the announced size, or not returned by the
      // source, are expected as fill. With 13 announced sectors and total rounded to 16, the last
      // 3 sectors must be fill.
      expectedChunk.assign(n, kFillByte);
      const uint64_t offset = pass.receivedBytes + at;
      if (offset < announcedBytes) {
        const auto want = static_cast<std::size_t>(std::min<uint64_t>(n, announcedBytes - offset));
        std::size_t got = 0;
        while (got < want) {
          // Reads until the wanted span is filled or the source returns 0. The min keeps an
          // oversized return from pushing got past want.
          const std::size_t r = expected(offset + got, expectedChunk.data() + got, want - got);
          if (r == 0) break;
          got += std::min(r, want - got);
        }
      }
      // The expected digest also covers the fill padding, because it hashes all n bytes of the
      // chunk.
      pass.expectedDigest = Digest(expectedChunk.data(), n, pass.expectedDigest);
      // Only the first mismatch of a pass is kept. memcmp has already found a difference within n
      // bytes, so the scan below stops inside the chunk.
      if (pass.firstMismatch < 0 && std::memcmp(expectedChunk.data(), data + at, n) != 0) {
        std::size_t i = 0;
        while (expectedChunk[i] == data[at + i]) ++i;
        pass.firstMismatch = static_cast<int64_t>(offset + i);
      }
      at += n;
    }
  }
  pass.receivedBytes += length;
  // A pass counts as complete once it has received total sectors' worth of bytes, including any
  // padding up to the rounded total.
  pass.complete = pass.receivedBytes >= total * kSectorBytes;
}

// Lists the idle cards of valid slave modules as flat card indexes. Module 0 is skipped because
// card 0 is read as the master in Start. Module m, port p maps to m * kPortsPerModule + p, which
// the "Card %d.%d" texts split back apart.
std::vector<int> VirtualDuplicator::State::SlaveCards() const {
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

int64_t VirtualDuplicator::State::CustomSectors() const {
  const DuplicationSettings& s = sys.settings;
  // The stored value is read as signed 32 bits, so a value with the top bit set gives a negative
  // count, which Start refuses.
  return static_cast<int64_t>(static_cast<int32_t>(s.customSizeValue)) * CustomUnitSectors(s.customUnit);
}

// Has no return value, so the checks in Start can end with `return Refuse(...)`.
void VirtualDuplicator::State::Refuse(const char* text) {
  QueueText(MSG_DEVICE_ERROR, text);
  Debug(Format("start refused: %s", text));
  QueueStatus(kSystemStateInitError);
}

// Pressing the key in Idle starts a run only if the last reported state is plain idle. After a
// finished, stopped or refused run, the first press resets and a second press starts.
void VirtualDuplicator::State::StartStop() {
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

// The refusals are checked in this order: no operation, no slaves, zero custom size, and, for a
// master source, no master. Data source 0 is the master card, 1 is the image file, and any other
// value is the pattern. An image run waits in AwaitImageSize for ImageSize to call BeginRun.
void VirtualDuplicator::State::Start() {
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
  // inRun marks the cards taking part. Every later card change in the run only touches these.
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
    // The pattern run is bounded by the smallest slave. slaves is not empty here, so INT64_MAX
    // never survives.
    for (int i : slaves) smallest = std::min<int64_t>(smallest, static_cast<int32_t>(sys.cards[i].capacity));
    total = static_cast<uint64_t>(custom ? CustomSectors() : smallest);
  }
  BeginRun();
}

// The announced size is stored even outside a run start, so a later TakeImageData still pads
// against it.
void VirtualDuplicator::State::ImageSize(uint32_t sectors) {
  image.announcedSectors = sectors;
  if (phase != Phase::AwaitImageSize) {
    Debug(Format("image size of %u sectors outside a run start", sectors));
    return;
  }
  phase = Phase::Idle;
  // A block of at least 1 keeps the round-up from dividing by zero.
  const uint64_t block = std::max<uint32_t>(config.requestBlockSectors, 1);
  if (sys.settings.customSize != 0) {
    total = static_cast<uint64_t>(CustomSectors());
  } else {
    if (sectors == 0) return Refuse("Image is empty");
    // Rounds up to whole request blocks. With block 8 and 13 sectors, total is (13 + 7) / 8 * 8 =
    // 16.
    total = (sectors + block - 1) / block * block;
  }
  image.totalSectors = total;
  BeginRun();
}

void VirtualDuplicator::State::BeginRun() {
  ++counters.runsStarted;
  runStartMs = nowMs;
  nextTickMs = nowMs + kTickPeriodMs;
  // The target temperature rises 11 above the configured one for the run. Stop and Finish put it
  // back.
  targetTemperature = config.temperature + 11;
  image.totalSectors = total;
  QueueText(MSG_DEVICE_LOG, Format("Run started: %" PRIu64 " sectors from %s", total,
                                   imageSource                    ? "the image file"
                                   : sys.settings.dataSource == 0 ? "the master card"
                                                                  : "the pattern"));
  for (int m = 1; m < kModuleCount; ++m)
    if (sys.modules[m].valid != 0) QueueModule(m);
  const DuplicationSettings& s = sys.settings;
  if ((s.duplicate & 1) != 0) {
    // For example, total 1,000,000 sectors with a setting of 500 gives 1,000,000 * 500 / 100000 =
    // 5000 test sectors. A result of 0 skips straight to Copy.
    testTotal =
        s.mediaTest != 0 ? total * static_cast<uint64_t>(std::max<int32_t>(s.mediaTestThousandths, 0)) / 100000 : 0;
    EnterPhase(testTotal > 0 ? Phase::MediaTest : Phase::Copy);
  } else {
    // Runs that only verify go straight to Verify, with no media test or copy.
    EnterPhase(Phase::Verify);
  }
}

// Resets the progress and speed bookkeeping for the new phase, moves the cards in the run into the
// phase's card state, and reports the phase status. Idle, AwaitImageSize and the firmware phases
// return before any status is sent.
void VirtualDuplicator::State::EnterPhase(Phase next) {
  const Phase before = phase;
  phase = next;
  phaseStartMs = nowMs;
  // The finishing stages report the pass they finish as done.
  done = next == Phase::CopyFinish || next == Phase::VerifyFinish ? static_cast<double>(total) : 0;
  statusDone = done;
  statusMs = nowMs;
  speedMBps = 0;
  nextStatusMs = nowMs + kStatusPeriodMs;
  int8_t code = kSystemStateUndefined;
  int8_t cardCode = kCardUndefined;
  switch (next) {
    case Phase::MediaTest:
    case Phase::Copy:
      code = kSystemStateDuplicating;
      cardCode = kCardCopy;
      break;
    case Phase::CopyFinish:
      code = kSystemStateDuplicatingEnd;
      break;
    case Phase::Verify:
      code = kSystemStateVerifying;
      cardCode = kCardVerify;
      break;
    case Phase::VerifyFinish:
      code = kSystemStateVerifyingEnd;
      break;
    default:
      return;
  }
  if (cardCode != kCardUndefined) {
    for (int i = 0; i < kCardCount; ++i)
      if (inRun[i] && sys.cards[i].state > 0 && sys.cards[i].state != cardCode) SetCard(i, cardCode);
  }
  if (next == Phase::Copy && before == Phase::MediaTest) QueueText(MSG_DEVICE_LOG, "Media test passed");
  // On entering Copy, cards in the run smaller than total fail as copy errors. A card whose state
  // is not positive is no longer counted in the run.
  if (next == Phase::Copy && total > 0) {
    for (int i = 0; i < kCardCount; ++i) {
      if (inRun[i] && sys.cards[i].state > 0 &&
          static_cast<uint64_t>(static_cast<int32_t>(sys.cards[i].capacity)) < total) {
        SetCard(i, -kCardCopy);
        QueueText(MSG_DEVICE_ERROR, Format("Card %d.%d is too small", i / kPortsPerModule, i % kPortsPerModule));
      }
    }
  }
  QueueStatus(code);
  // Each image Copy or Verify pass starts with a fresh pass and a zero request count, then asks
  // for its first blocks.
  if (imageSource && (next == Phase::Copy || next == Phase::Verify)) {
    requestedSectors = 0;
    CurrentPass() = NewPass();
    RequestImageData();
  }
}

// Keeps image requests at most two blocks ahead of progress. With block 64 and done at 100, it
// asks for whole blocks until 256 sectors are requested. The last block is cut short at total.
void VirtualDuplicator::State::RequestImageData() {
  const uint64_t block = std::max<uint32_t>(config.requestBlockSectors, 1);
  ImagePass& pass = CurrentPass();
  while (requestedSectors < total && requestedSectors < static_cast<uint64_t>(done) + 2 * block) {
    const uint64_t n = std::min(block, total - requestedSectors);
    QueueDataRequest(static_cast<uint32_t>(n));
    requestedSectors += n;
    pass.requestedBytes = requestedSectors * kSectorBytes;
  }
}

void VirtualDuplicator::State::Stop() {
  targetTemperature = config.temperature;
  // While waiting for the image size, no card has been switched yet, so the cards are left alone.
  if (phase != Phase::AwaitImageSize) {
    for (int i = 0; i < kCardCount; ++i)
      if (inRun[i] && sys.cards[i].state > 0) SetCard(i, -kCardIdle);
  }
  QueueText(MSG_DEVICE_LOG, "Stopped by operator");
  QueueStatus(-kSystemStateIdle);  // still in the run's stage: the status carries its elapsed time
  phase = Phase::Idle;
}

// Marked-removed cards (-kCardNone) become kCardNone, and every other leftover run state returns
// to idle. Cards that are none, undefined, idle or init are untouched.
void VirtualDuplicator::State::Reset() {
  for (int i = 0; i < kCardCount; ++i) {
    const int8_t s = sys.cards[i].state;
    if (s == -kCardNone)
      SetCard(i, kCardNone);
    else if (s != kCardNone && s != kCardUndefined && s != kCardIdle && s != kCardInit)
      SetCard(i, kCardIdle);
  }
  std::fill(inRun.begin(), inRun.end(), false);
  QueueStatus(kSystemStateIdle);
}

void VirtualDuplicator::State::Finish() {
  // Each card still positive in the run counts as good and is added to the lifetime duplication
  // count. If no card is good, the status is the negative Done code.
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

void VirtualDuplicator::State::FailBadCards() {
  // Cards flagged bad fail with the verify code during the verify phases and with the copy code
  // otherwise.
  const int8_t code = phase == Phase::Verify || phase == Phase::VerifyFinish ? -kCardVerify : -kCardCopy;
  for (int i = 0; i < kCardCount; ++i) {
    if (inRun[i] && badCards[i] && sys.cards[i].state > 0) {
      SetCard(i, code);
      QueueText(MSG_DEVICE_ERROR, Format("Card %d.%d failed", i / kPortsPerModule, i % kPortsPerModule));
    }
  }
}

bool VirtualDuplicator::State::AnyCardLeft() const {
  for (int i = 0; i < kCardCount; ++i)
    if (inRun[i] && sys.cards[i].state > 0) return true;
  return false;
}

// Advances the run by dt milliseconds. It fails flagged cards, aborts the run when none are left,
// moves progress at the phase's speed, sends the elapsed-time tick and the periodic status, and
// steps to the next phase when this one is done.
void VirtualDuplicator::State::StepRun(int64_t dt) {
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
    // The speed in MB/s becomes sectors. With 512-byte sectors, 50 MB/s over 100 ms adds about
    // 9765.6 sectors. For image passes, progress can never pass the sectors received so far.
    done = std::min(limit, done + speed * 1e6 / kSectorBytes * seconds);
    if (imageSource && phase != Phase::MediaTest) RequestImageData();
  }
  if (nowMs >= nextTickMs) {
    const int64_t elapsed = (nowMs - runStartMs) / 1000;
    // The tick is hours, minutes and seconds, with hours capped at 127. For example, 3725 s gives
    // {1, 2, 5}. One tick is sent per step even if several periods have passed.
    const uint8_t tick[3] = {static_cast<uint8_t>(std::min<int64_t>(elapsed / 3600, 127)),
                             static_cast<uint8_t>(elapsed / 60 % 60), static_cast<uint8_t>(elapsed % 60)};
    Queue(MSG_TIME_TICK, tick, 3);
    nextTickMs += kTickPeriodMs;
  }
  // The finishing phases end after a fixed kFinishPhaseMs. The others end when done reaches the
  // phase total.
  const bool phaseDone = (phase == Phase::CopyFinish || phase == Phase::VerifyFinish)
                             ? nowMs - phaseStartMs >= kFinishPhaseMs
                             : done >= static_cast<double>(phaseTotal);
  if (nowMs >= nextStatusMs || phaseDone) {
    // The span is at least 1 ms, so the speed never divides by zero.
    const double span = static_cast<double>(std::max<int64_t>(nowMs - statusMs, 1)) / 1000.0;
    speedMBps = (done - statusDone) * kSectorBytes / 1e6 / span;
    statusDone = done;
    statusMs = nowMs;
    nextStatusMs = nowMs + kStatusPeriodMs;
    QueueStatus(reportedState);
  }
  if (!phaseDone) return;
  switch (phase) {
    case Phase::MediaTest:
      EnterPhase(Phase::Copy);
      break;
    case Phase::Copy:
      EnterPhase(Phase::CopyFinish);
      break;
    case Phase::CopyFinish:
      if (doVerify)
        EnterPhase(Phase::Verify);
      else
        Finish();
      break;
    case Phase::Verify:
      // An image verify pass must match the copy pass in both digest and byte count. Otherwise
      // every card still in the run fails verify.
      if (imageSource &&
          (image.verify.digest != image.copy.digest || image.verify.receivedBytes != image.copy.receivedBytes)) {
        QueueText(MSG_DEVICE_ERROR, "Verify failed: data differs from the copy pass");
        for (int i = 0; i < kCardCount; ++i)
          if (inRun[i] && sys.cards[i].state > 0) SetCard(i, -kCardVerify);
      }
      EnterPhase(Phase::VerifyFinish);
      break;
    case Phase::VerifyFinish:
      Finish();
      break;
    default:
      break;
  }
}

// ---- public operations ----

void VirtualDuplicator::PressStartKey() {
  // Takes the duplicator's lock before touching the run state.
  NERIVO_LOCKED;
  state_->StartStop();
}

ImageReport VirtualDuplicator::Image() const {
  NERIVO_LOCKED;
  // Returns a snapshot of the image report, taken under the lock.
  return state_->image;
}

void VirtualDuplicator::ExpectImage(std::vector<uint8_t> image) {
  // The shared_ptr keeps the bytes alive for as long as the source is held. Reads at or past the
  // end return 0, so TakeImageData leaves the rest as fill.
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
    // clear() drops the end-of-file flag from an earlier short read, so that seekg and read work
    // again. gcount gives the short count near the file end.
    file->clear();
    file->seekg(static_cast<std::streamoff>(offset));
    file->read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(length));
    return static_cast<std::size_t>(std::max<std::streamsize>(file->gcount(), 0));
  });
  return true;
}

void VirtualDuplicator::ExpectImageSource(ImageSource source) {
  NERIVO_LOCKED;
  // Replaces the expected source. Only passes made after this call see it, because NewPass reads
  // it.
  state_->expected = std::move(source);
}

}  // namespace nerivo::sim
