// The box's endpoints: transfers with their faults, bandwidth limit and
// unplugging, the command frames and data the host sends, and the frames a
// test lays in the stream on demand.
#include "sim/VirtualDuplicatorPrivate.h"

#include <random>

namespace nerivo::sim {

// Maps the three endpoint addresses to their slots in endpoints. Any other address gives nullptr,
// which Out and In report as Error while attached, or Gone otherwise.
EndpointState* VirtualDuplicator::State::EndpointFor(uint8_t endpoint) {
  switch (endpoint) {
    case kOutEndpointAddress:
      return &endpoints[0];
    case kCommandEndpointAddress:
      return &endpoints[1];
    case kInEndpointAddress:
      return &endpoints[2];
    default:
      return nullptr;
  }
}

// The checks run in order: detached gives Gone, an existing halt gives Stall, and only then does a
// scripted fault apply. While halted, the fault's countdown does not move.
bool VirtualDuplicator::State::Admit(EndpointState& ep, TransferResult& result) {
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
  // The countdown runs after the fault is read, so the last affected transfer still fails. With
  // remaining = 2, two transfers fail and the third passes. A negative count never ends.
  if (ep.remaining > 0 && --ep.remaining == 0) ep.fault = EndpointFault::None;
  switch (fault) {
    case EndpointFault::Error:
      result.status = TransferStatus::Error;
      return false;
    case EndpointFault::Timeout:
      result.status = TransferStatus::Timeout;
      return false;
    // The halt stays after the countdown ends, and later transfers stall until ClearHalt.
    case EndpointFault::Halt:
      ep.halted = true;
      result.status = TransferStatus::Stall;
      return false;
    case EndpointFault::None:
      break;
  }
  return true;
}

// bandwidth is in bytes per second, and 0 means no limit. timeoutMs is -1 for transfers without a
// timeout. At 1000 B/s with a 250 ms timeout, a 400-byte transfer moves 250 bytes, reports Timeout
// and is busy for 250 ms. Without a timeout it is busy for 400000 µs.
std::size_t VirtualDuplicator::State::Limit(EndpointState& ep, std::size_t length, int64_t timeoutMs,
                                            TransferResult& result) {
  if (bandwidth > 0) {
    if (timeoutMs >= 0) {
      const auto fits =
          static_cast<std::size_t>(static_cast<double>(bandwidth) * static_cast<double>(timeoutMs) / 1000.0);
      if (fits < length) {
        length = fits;
        result.status = TransferStatus::Timeout;
      }
    }
    result.busy = std::chrono::microseconds(
        static_cast<int64_t>(static_cast<double>(length) * 1e6 / static_cast<double>(bandwidth)));
    if (result.status == TransferStatus::Timeout) result.busy = std::chrono::milliseconds(timeoutMs);
  }
  // A pending unplug counts bytes across transfers. With unplugAfter = 100, a 60-byte transfer
  // leaves 40. The next 60-byte transfer moves 40 bytes and returns Gone, which overrides any
  // Timeout.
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

// AbandonFirmware runs before the queue is cleared, so the status frame it queues is dropped with
// the host. A run phase is left as it is.
void VirtualDuplicator::State::GoAway() {
  AbandonFirmware();
  attached = false;
  linkOpen = false;
  identityPending = false;
  readsRequested = 0;
  toHost.clear();
}

// Sync first lets box time catch up before the transfer is judged.
TransferResult VirtualDuplicator::State::Out(uint8_t endpoint, const uint8_t* data, std::size_t length,
                                             int64_t timeoutMs) {
  Sync();
  TransferResult result;
  EndpointState* ep = EndpointFor(endpoint);
  if (ep == nullptr || endpoint == kInEndpointAddress) {
    result.status = attached ? TransferStatus::Error : TransferStatus::Gone;
    return result;
  }
  if (!Admit(*ep, result)) return result;
  // A null buffer sends nothing, but the transfer still passes through faults and limits.
  if (data == nullptr) length = 0;
  const std::size_t n = Limit(*ep, length, timeoutMs, result);
  result.bytes = n;
  if (endpoint == kCommandEndpointAddress) {
    // A command cut short by the bandwidth limit or an unplug is counted as malformed and never
    // handled.
    if (n == length) {
      HandleCommand(data, n);
    } else {
      ++counters.malformedCommands;
      Debug(Format("command transfer cut after %zu of %zu bytes", n, length));
    }
  } else {
    // The box reads its data endpoint only for what it asked for: the rest
    // of the transfer is not taken, and waits until the host gives up on it.
    const std::size_t taken = HandleData(data, n);
    // Bytes the box did not take are reported as not moved. The transfer is marked Timeout unless
    // Limit already set another status.
    if (taken < n && !config.takeUnrequestedData) {
      result.bytes = taken;
      if (result.status == TransferStatus::Ok) result.status = TransferStatus::Timeout;
    }
  }
  // The box detaches only after handling whatever moved before the unplug point.
  if (result.status == TransferStatus::Gone) GoAway();
  return result;
}

TransferResult VirtualDuplicator::State::In(uint8_t endpoint, uint8_t* buffer, std::size_t capacity,
                                            int64_t timeoutMs) {
  Sync();
  TransferResult result;
  EndpointState* ep = EndpointFor(endpoint);
  if (ep == nullptr || endpoint != kInEndpointAddress) {
    result.status = attached ? TransferStatus::Error : TransferStatus::Gone;
    return result;
  }
  if (!Admit(*ep, result)) return result;
  // These cases time out without using up a pending identity reply or read request.
  if (silent || buffer == nullptr || capacity == 0) {
    result.status = TransferStatus::Timeout;
    return result;
  }
  if (!identityPending && readsRequested == 0 && !config.answerUnrequestedReads) {
    // Nothing asked for this read: the box keeps it waiting.
    ++counters.unrequestedReads;
    result.status = TransferStatus::Timeout;
    return result;
  }
  std::vector<uint8_t> answer;
  bool fromQueue = false;
  // A pending identity reply comes before queued frames and uses no read request. It carries lead
  // byte 0x01 and the command code, then the 6-byte serial at offset 2 and the model at offset 8.
  if (identityPending) {
    answer.assign(kIdentityReplySize, 0);
    answer[0] = 0x01;
    answer[1] = CMD_GET_IDENTITY;
    std::memcpy(answer.data() + 2, sys.serialNumber, 6);
    std::memcpy(answer.data() + 8, sys.model, sizeof sys.model);
    identityPending = false;
    ++counters.identityReplies;
  } else {
    // Each IN answer uses one read request, even when the queue is empty. In that case the answer
    // is a single zero byte.
    if (readsRequested > 0) --readsRequested;
    if (!toHost.empty()) {
      const std::size_t n = std::min({capacity, kMaxReadSize, toHost.size()});
      answer.assign(toHost.begin(), toHost.begin() + static_cast<std::ptrdiff_t>(n));
      fromQueue = true;
    } else {
      answer.assign(1, 0);
    }
  }
  // The answer is cut to the buffer's capacity, and Limit may cut it further.
  const std::size_t n = Limit(*ep, std::min(answer.size(), capacity), timeoutMs, result);
  std::memcpy(buffer, answer.data(), n);
  // Frames leave the queue only as far as they moved.
  if (fromQueue) toHost.erase(toHost.begin(), toHost.begin() + static_cast<std::ptrdiff_t>(n));
  result.bytes = n;
  if (result.status == TransferStatus::Gone) GoAway();
  return result;
}

void VirtualDuplicator::State::RecordCommand(uint8_t code, int32_t first, int32_t second) {
  ++counters.commands;
  // The log keeps the newest kCommandLogLimit records, but counters.commands keeps counting.
  if (commands.size() >= kCommandLogLimit) commands.pop_front();
  commands.push_back(CommandRecord{code, first, second, nowMs});
}

// A command frame must be exactly kCommandFrameSize bytes. Byte 0 is the lead byte 0x01, byte 1
// the code, and bytes 2 and 6 start two big-endian 32-bit arguments. The all-zero frame is counted
// but not logged.
void VirtualDuplicator::State::HandleCommand(const uint8_t* frame, std::size_t length) {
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
    // Opening the link discards queued frames and any pending identity reply. linkOpen is set
    // before the opening frames are queued.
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
      // Closing the link during a flash leaves the module erased, as with an unplug, but the box
      // stays attached.
      AbandonFirmware();
      linkOpen = false;
      identityPending = false;
      readsRequested = 0;
      toHost.clear();
      return;
    case CMD_READ_REQUEST:
      RecordCommand(code, first, second);
      // Requests add up, and each allows one answered IN read.
      ++readsRequested;
      return;
    case CMD_GET_IDENTITY:
      RecordCommand(code, first, second);
      identityPending = true;
      return;
    case CMD_GET_SYSTEM_STATE:
      RecordCommand(code, first, second);
      // The payload is the SystemState struct's bytes exactly as held in memory.
      Queue(MSG_SYSTEM_STATE, reinterpret_cast<const uint8_t*>(&sys), sizeof sys);
      QueueSettings();
      QueueTemperature();
      return;
    case CMD_SAVE_SETTINGS:
      RecordCommand(code, first, second);
      // Settings can be saved only when idle. The host is then asked to send a settings-data
      // command followed by the bytes on the data endpoint.
      if (phase != Phase::Idle) {
        QueueText(MSG_DEVICE_ERROR, "Settings cannot be saved while busy");
        return;
      }
      Queue(MSG_SETTINGS_REQUEST, nullptr, 0);
      return;
    case CMD_SETTINGS_DATA:
      RecordCommand(code, first, second);
      // The announced size must equal sizeof(DuplicationSettings). A wrong size also cancels any
      // settings transfer in progress.
      if (first != static_cast<int32_t>(sizeof(DuplicationSettings))) {
        ++counters.malformedCommands;
        Debug(Format("settings data of %d bytes refused", first));
        settingsExpected = 0;
        return;
      }
      // A valid announcement discards any partly received settings and starts over.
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
      // A negative first argument becomes a large unsigned sector count.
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

// Offered bytes go to one consumer per pass of the loop: pending settings first, then the
// requested firmware block, then the current image pass. Every offered byte is counted in
// dataBytesFromHost, including refused ones.
std::size_t VirtualDuplicator::State::HandleData(const uint8_t* data, std::size_t length) {
  counters.dataBytesFromHost += length;
  std::size_t taken = 0;
  while (length > 0) {
    std::size_t used = 0;
    if (settingsExpected > 0) {
      used = std::min(length, settingsExpected - settingsBuffer.size());
      settingsBuffer.insert(settingsBuffer.end(), data, data + used);
      // The settings take effect only once every byte has arrived.
      if (settingsBuffer.size() == settingsExpected) {
        std::memcpy(&sys.settings, settingsBuffer.data(), sizeof sys.settings);
        settingsExpected = 0;
        ++counters.settingsSaves;
        Queue(MSG_SETTINGS_SAVED, nullptr, 0);
      }
    } else if (phase == Phase::FwProgram && fwRequested > flashes.back().receivedBytes && fwProgramAtMs < 0) {
      FlashRecord& rec = flashes.back();
      used = static_cast<std::size_t>(std::min<uint64_t>(length, fwRequested - rec.receivedBytes));
      rec.digest = Digest(data, used, rec.digest);
      rec.receivedBytes += used;
      if (rec.receivedBytes == fwRequested) {
        // Programming time follows this block's size. With 4096-byte blocks and a 10000-byte
        // image, the last block is 1808 bytes and is programmed 9 ms later (1808 × 1000 / 200000,
        // truncated).
        const uint64_t block = fwRequested - static_cast<uint64_t>(fwBlocksDone) * config.firmwareBlockBytes;
        fwProgramAtMs = nowMs + static_cast<int64_t>(static_cast<double>(block) * 1000.0 / kFlashBytesPerSecond);
      }
    } else if ((phase == Phase::Copy || phase == Phase::Verify) && imageSource) {
      ImagePass& pass = CurrentPass();
      // Image data beyond what this pass requested is not taken.
      if (pass.requestedBytes > pass.receivedBytes) {
        used = static_cast<std::size_t>(std::min<uint64_t>(length, pass.requestedBytes - pass.receivedBytes));
        TakeImageData(pass, data, used);
      }
    }
    // Whatever no consumer takes ends the loop. With takeUnrequestedData set, Out still reports
    // the whole transfer as moved; otherwise only the taken bytes count and the transfer times
    // out.
    if (used == 0) {
      // A fault of the host: it sends what the box did not ask for (after a
      // stop or reset, the box reads nothing more).
      counters.unexpectedDataBytes += length;
      if (config.takeUnrequestedData) {
        Debug(Format("%zu data bytes nobody asked for dropped", length));
        break;
      }
      ++counters.refusedDataTransfers;
      Debug(Format("%zu data bytes nobody asked for refused", length));
      break;
    }
    taken += used;
    data += used;
    length -= used;
  }
  return taken;
}

// ---- public operations ----

TransferResult VirtualDuplicator::HostOut(uint8_t endpoint, const uint8_t* data, std::size_t length) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // -1 tells Limit that there is no timeout. Out syncs the clock itself.
  return state_->Out(endpoint, data, length, -1);
}

TransferResult VirtualDuplicator::HostIn(uint8_t endpoint, uint8_t* buffer, std::size_t capacity) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->In(endpoint, buffer, capacity, -1);
}

TransferResult VirtualDuplicator::HostOut(uint8_t endpoint, const uint8_t* data, std::size_t length,
                                          std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Negative timeouts become 0. With a bandwidth limit, a zero timeout moves nothing and returns
  // Timeout.
  return state_->Out(endpoint, data, length, std::max<int64_t>(timeout.count(), 0));
}

TransferResult VirtualDuplicator::HostIn(uint8_t endpoint, uint8_t* buffer, std::size_t capacity,
                                         std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->In(endpoint, buffer, capacity, std::max<int64_t>(timeout.count(), 0));
}

// Clears a halt and a Halt fault, but leaves Error and Timeout faults in place.
void VirtualDuplicator::ClearHalt(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (EndpointState* ep = state_->EndpointFor(endpoint)) {
    ep->halted = false;
    if (ep->fault == EndpointFault::Halt) ep->fault = EndpointFault::None;
  }
}

void VirtualDuplicator::Unplug() {
  NERIVO_LOCKED;
  state_->GoAway();
}

// Re-plugging clears every endpoint's faults, halts and pending unplugs. The link stays closed
// until the host opens it again.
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

void VirtualDuplicator::SetFlashStalled(bool stalled) {
  NERIVO_LOCKED;
  state_->flashStalled = stalled;
  // A cancel that waited while the flash was stalled is carried out now.
  if (!stalled && state_->cancelWhileStalled) {
    state_->cancelWhileStalled = false;
    state_->CancelFirmware();
  }
}

// transfers == 0 clears the fault, and a negative count never runs out. Halt takes effect at once,
// and because Admit stops on the halt first, only ClearHalt or a None fault lifts it.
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
  // The count runs across transfers on this endpoint. Zero makes the next transfer that passes
  // Admit move nothing and detach.
  if (EndpointState* ep = state_->EndpointFor(endpoint)) ep->unplugAfter = static_cast<int64_t>(bytes);
}

void VirtualDuplicator::SetBandwidthLimit(uint64_t bytesPerSecond) {
  NERIVO_LOCKED;
  // Zero turns the limit off.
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
  // The payload is capped at 0xFFFF bytes and filled with a repeating run of ten byte values.
  std::vector<uint8_t> payload(std::min<std::size_t>(length, 0xFFFF));
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(0x30 + i % 10);
  SendFrame(type, payload);
}

// Raw bytes bypass framing and are dropped unless the box is attached with the link open.
void VirtualDuplicator::SendRaw(const std::vector<uint8_t>& bytes) {
  NERIVO_LOCKED;
  State& s = *state_;
  if (!s.attached || !s.linkOpen) return;
  // A full send queue drops what would overfill it.
  if (s.toHost.size() + bytes.size() > kSendQueueLimit) return;
  s.toHost.insert(s.toHost.end(), bytes.begin(), bytes.end());
}

void VirtualDuplicator::SendGarbage(std::size_t bytes, uint32_t seed) {
  // The bytes depend only on the seed, and seed 0 is used as 1. Each byte takes bits 7 to 14 of a
  // draw.
  std::minstd_rand random(seed == 0 ? 1 : seed);
  std::vector<uint8_t> garbage(bytes);
  for (uint8_t& b : garbage) b = static_cast<uint8_t>(random() >> 7);
  SendRaw(garbage);
}

}  // namespace nerivo::sim
