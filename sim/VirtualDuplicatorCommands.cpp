// The operator's text commands (duplicator-sim's control channel) and the
// one-line status.
#include "sim/VirtualDuplicatorPrivate.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <sstream>

namespace nerivo::sim {
namespace {

// This text is returned as it stands by "help"; it lists the verbs that Command parses below.
const char kCommandHelp[] =
    "commands: start | unplug | plug | silent on|off | flash-stall on|off | fail-card M P | insert-card M P | "
    "remove-card M P | "
    "fault EP none|error|halt|timeout [N] | clear-halt EP | unplug-after EP BYTES | bandwidth BYTES_PER_S | "
    "pipe-error | device-error TEXT | device-log TEXT | garbage N [SEED] | wrong-length TYPE LEN | "
    "temperature C | advance MS | settings | set-settings HEX44 | expect-image PATH | status | help";

// Base 0 lets strtoll take decimal, 0x-prefixed hex or leading-zero octal, so "0x86" and "134"
// give the same value. The whole word must be consumed without range error: "12abc" or an
// overflowing value gives false.
bool ParseNumber(const std::string& word, long long& value) {
  if (word.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(word.c_str(), &end, 0);
  return errno == 0 && end != nullptr && *end == '\0';
}

// The settings record's fields by name, then its 44 bytes in hex.
std::string SettingsLine(const DuplicationSettings& s, uint64_t saves) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&s);
  std::string hex;
  // The hex dump covers the record byte by byte in memory order, in the form that set-settings
  // reads back.
  for (std::size_t i = 0; i < sizeof s; ++i) hex += Format("%02X", bytes[i]);
  return Format(
      "duplicate=%d verify=%d mediaTest=%d dataSource=%d patternHigh=0x%02X patternLow=0x%02X "
      "reserved18=%u microSdMode=%u masterSizeRule=%u slaveSizeRule=%u customSize=%u customUnit=%u "
      "customSizeValue=%d customOffsetValue=%d mediaTestThousandths=%d recoveryAttempts=%d "
      "allowedRecoveries=%d saves=%" PRIu64 " hex=%s",
      static_cast<int32_t>(s.duplicate), static_cast<int32_t>(s.verify), static_cast<int32_t>(s.mediaTest),
      static_cast<int32_t>(s.dataSource), s.patternHigh, s.patternLow, s.reserved18, s.microSdMode, s.masterSizeRule,
      s.slaveSizeRule, s.customSize, s.customUnit, static_cast<int32_t>(s.customSizeValue),
      static_cast<int32_t>(s.customOffsetValue), static_cast<int32_t>(s.mediaTestThousandths),
      static_cast<int32_t>(s.recoveryAttempts), static_cast<int32_t>(s.allowedRecoveries), saves, hex.c_str());
}

// Exactly two hex digits per byte of the record, nothing else.
bool ParseSettingsHex(const std::string& hex, DuplicationSettings& settings) {
  // Length and characters are both checked before any byte is written, so a bad string leaves
  // settings untouched.
  if (hex.size() != 2 * sizeof settings) return false;
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
    return false;
  auto* bytes = reinterpret_cast<uint8_t*>(&settings);
  for (std::size_t i = 0; i < sizeof settings; ++i)
    bytes[i] = static_cast<uint8_t>(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
  return true;
}

// What the image check says of the last image-source run: none (no run asked
// for image data, or no image was expected when it started), pending (data
// still missing), ok (every pass that asked for data got all of it, equal to
// the expected stream) or differs.
const char* ImageCheck(const ImageReport& im) {
  // Copy is checked before verify, and a pass that requested nothing is skipped. An asking pass
  // with no expected image returns none at once, and a mismatch returns differs at once. If copy
  // matched in full but verify has only half its requested bytes, the result is pending.
  bool any = false;
  bool pending = false;
  for (const ImagePass* pass : {&im.copy, &im.verify}) {
    if (pass->requestedBytes == 0) continue;
    if (!pass->expectedKnown) return "none";
    if (pass->firstMismatch >= 0) return "differs";
    any = true;
    pending = pending || !pass->complete || pass->receivedBytes != pass->requestedBytes;
  }
  return !any ? "none" : pending ? "pending" : "ok";
}

}  // namespace

// ---- public operations ----

std::string VirtualDuplicator::StatusLine() const {
  // The whole line is formatted under one lock, so all its counters come from the same moment.
  NERIVO_LOCKED;
  const State& s = *state_;
  const ImageReport& im = s.image;
  return Format(
      "state=%d phase=%s time=%.1fs attached=%d link=%d silent=%d pending=%zu commands=%" PRIu64 " malformed=%" PRIu64
      " unexpected=%" PRIu64 " refused=%" PRIu64 " data=%" PRIu64 " image=%" PRId64 " copy=%" PRIu64 "/%" PRIu64
      " digest=%016" PRIx64 " expected=%016" PRIx64 " mismatch=%" PRId64 " verify=%" PRIu64 "/%" PRIu64
      " digest=%016" PRIx64 " expected=%016" PRIx64 " mismatch=%" PRId64 " image-check=%s flashed=%zu",
      s.sys.systemState, PhaseName(s.phase), static_cast<double>(s.nowMs) / 1000.0, s.attached ? 1 : 0,
      s.linkOpen ? 1 : 0, s.silent ? 1 : 0, s.toHost.size(), s.counters.commands, s.counters.malformedCommands,
      s.counters.unexpectedDataBytes, s.counters.refusedDataTransfers, s.counters.dataBytesFromHost,
      im.announcedSectors, im.copy.receivedBytes, im.copy.requestedBytes, im.copy.digest, im.copy.expectedDigest,
      im.copy.firstMismatch, im.verify.receivedBytes, im.verify.requestedBytes, im.verify.digest,
      im.verify.expectedDigest, im.verify.firstMismatch, ImageCheck(im), s.flashes.size());
}

bool VirtualDuplicator::Command(const std::string& line, std::string& reply) {
  // Whitespace splits the words used for verbs and numbers; rest() recovers the raw text after
  // some words, so texts and paths keep their inner spaces.
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  // For each skipped word, this moves past leading blanks and then past the word: rest(1) of
  // "device-log  disk  full" gives "disk  full". It returns empty when the line runs out first.
  auto rest = [&line](std::size_t skipWords) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < skipWords; ++i) {
      at = line.find_first_not_of(" \t", at);
      at = line.find_first_of(" \t", at);
      if (at == std::string::npos) return std::string();
    }
    at = line.find_first_not_of(" \t", at);
    return at == std::string::npos ? std::string() : line.substr(at);
  };
  long long a = 0, b = 0;
  // num fails for a missing word as well as for a bad number, so size checks and parsing combine
  // in one condition.
  auto num = [&words](std::size_t i, long long& v) { return i < words.size() && ParseNumber(words[i], v); };
  auto ok = [&reply](std::string text) {
    reply = std::move(text);
    return true;
  };
  if (words.empty()) {
    reply = "error: empty command";
    return false;
  }
  const std::string& verb = words[0];
  if (verb == "help") return ok(kCommandHelp);
  if (verb == "status") return ok(StatusLine());
  // "settings" with extra words falls through to the not-understood reply.
  if (verb == "settings" && words.size() == 1) {
    NERIVO_LOCKED;
    // The lock is held only while the record is read and formatted.
    return ok(SettingsLine(state_->sys.settings, state_->counters.settingsSaves));
  }
  if (verb == "set-settings" && words.size() == 2) {
    DuplicationSettings settings{};
    if (!ParseSettingsHex(words[1], settings)) {
      // The reply names the required digit count, twice the record's size.
      reply = "error: set-settings takes the record's " + std::to_string(2 * sizeof settings) + " hex digits";
      return false;
    }
    SetSettings(settings);
    return ok("ok");
  }
  if (verb == "expect-image" && words.size() >= 2) {
    // The path is the rest of the line, so it may contain spaces.
    const std::string path = rest(1);
    if (!ExpectImageFile(path)) {
      reply = "error: cannot open " + path;
      return false;
    }
    return ok("ok: image runs are checked against " + path);
  }
  if (verb == "start") {
    PressStartKey();
    return ok("ok");
  }
  if (verb == "unplug") {
    Unplug();
    return ok("ok");
  }
  if (verb == "plug") {
    Plug();
    return ok("ok");
  }
  if (verb == "silent" && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
    SetSilent(words[1] == "on");
    return ok("ok");
  }
  if (verb == "flash-stall" && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
    SetFlashStalled(words[1] == "on");
    return ok("ok");
  }
  // Pairs for which CardIndex gives a negative index are rejected before any card action and end
  // as not understood.
  if ((verb == "fail-card" || verb == "insert-card" || verb == "remove-card") && words.size() == 3 && num(1, a) &&
      num(2, b) && CardIndex(static_cast<int>(a), static_cast<int>(b)) >= 0) {
    if (verb == "fail-card") FailCard(static_cast<int>(a), static_cast<int>(b));
    if (verb == "insert-card") InsertCard(static_cast<int>(a), static_cast<int>(b));
    if (verb == "remove-card") RemoveCard(static_cast<int>(a), static_cast<int>(b));
    return ok("ok");
  }
  // Only the three endpoint addresses are accepted; this is computed once for fault, clear-halt
  // and unplug-after.
  const bool endpointArg =
      num(1, a) && (a == kOutEndpointAddress || a == kCommandEndpointAddress || a == kInEndpointAddress);
  // An optional fourth word counts transfers; without it, -1 keeps the fault until it is set to
  // none. An unknown fault name leaves the loop and falls through to the not-understood reply.
  if (verb == "fault" && endpointArg && (words.size() == 3 || (words.size() == 4 && num(3, b)))) {
    static const std::pair<const char*, EndpointFault> kFaults[] = {{"none", EndpointFault::None},
                                                                    {"error", EndpointFault::Error},
                                                                    {"halt", EndpointFault::Halt},
                                                                    {"timeout", EndpointFault::Timeout}};
    for (const auto& [name, fault] : kFaults) {
      if (words[2] == name) {
        SetEndpointFault(static_cast<uint8_t>(a), fault, words.size() == 4 ? static_cast<int>(b) : -1);
        return ok("ok");
      }
    }
  }
  if (verb == "clear-halt" && endpointArg && words.size() == 2) {
    ClearHalt(static_cast<uint8_t>(a));
    return ok("ok");
  }
  // A negative byte count is rejected.
  if (verb == "unplug-after" && endpointArg && words.size() == 3 && num(2, b) && b >= 0) {
    UnplugAfter(static_cast<uint8_t>(a), static_cast<std::size_t>(b));
    return ok("ok");
  }
  if (verb == "bandwidth" && words.size() == 2 && num(1, a) && a >= 0) {
    SetBandwidthLimit(static_cast<uint64_t>(a));
    return ok("ok");
  }
  if (verb == "pipe-error" && words.size() == 1) {
    SendPipeError();
    return ok("ok");
  }
  if ((verb == "device-error" || verb == "device-log") && words.size() >= 2) {
    if (verb == "device-error")
      SendDeviceError(rest(1));
    else
      SendDeviceLog(rest(1));
    return ok("ok");
  }
  // The garbage size must be 1..65536; the seed defaults to 1.
  if (verb == "garbage" && (words.size() == 2 || (words.size() == 3 && num(2, b))) && num(1, a) && a > 0 &&
      a <= 65536) {
    SendGarbage(static_cast<std::size_t>(a), words.size() == 3 ? static_cast<uint32_t>(b) : 1);
    return ok("ok");
  }
  // Type and length must each fit in 16 bits.
  if (verb == "wrong-length" && words.size() == 3 && num(1, a) && num(2, b) && a >= 0 && a <= 0xFFFF && b >= 0 &&
      b <= 0xFFFF) {
    SendWrongLengthFrame(static_cast<uint16_t>(a), static_cast<std::size_t>(b));
    return ok("ok");
  }
  // Only temperatures from -99 to 199 are accepted.
  if (verb == "temperature" && words.size() == 2 && num(1, a) && a > -100 && a < 200) {
    SetTemperature(static_cast<int>(a));
    return ok("ok");
  }
  // Advance takes box time in milliseconds; a negative count is rejected here.
  if (verb == "advance" && words.size() == 2 && num(1, a) && a >= 0) {
    Advance(std::chrono::milliseconds(a));
    return ok("ok");
  }
  // Any verb with the wrong argument count or values ends here, and the reply echoes the whole
  // line.
  reply = "error: not understood: " + line + " (try help)";
  return false;
}

}  // namespace nerivo::sim
