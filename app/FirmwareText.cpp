/*
 * Builds the upgrade's operator texts and checks from plain inputs, and loads a firmware file
 * whole for sending. LoadFirmwareFile checks the path's type, opens it without blocking, checks
 * the type again on the open descriptor, bounds the size with FirmwareSizeProblem, reads exactly
 * that many bytes plus one to spot growth, and digests the result with Sha256Hex. Every failure
 * leaves a one-sentence problem, and any bytes read are dropped. The chooser title, the chooser
 * filter and the name check take their word from FirmwareNameWord, and the status and question
 * texts single out the master and motherboard numbers, treating every other number as a slave.
 */
#include "app/FirmwareText.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ui/ClickInfo.h"

namespace nerivo {

// Any code other than the three upgrade clicks yields null, which FirmwareChooserTitle and
// FirmwareChooserWildcard turn into an empty title and a catch-all filter.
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

// word must be non-null, since it is appended as a C string.
std::string FirmwareNameMessage(const char* word) { return std::string("File name must contain: \"") + word + "\""; }

// The words from FirmwareNameWord are all lower case, so this matching ignores case for ASCII
// letters only.
bool FirmwareNameFits(const std::string& path, const char* word) {
  // Only ASCII letters change: the bytes of other characters (UTF-8 or the
  // locale's) stay as they are and can never spell one of the words.
  std::string lower = path;
  // Example: "/media/USB/Slave_v2.bin" becomes "/media/usb/slave_v2.bin", in which "slave" is
  // found.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find(word) != std::string::npos;
}

// The motherboard and master numbers get fixed texts, and every other number is treated as a slave
// within first..last; only the motherboard forbids cancelling. Example: Erase, 4, 3, 5 gives the
// text "Module 4 in range [3, 5] - Erasing Flash" and the line "Module 4 (3-5): erasing".
FlashStepStatus FlashStatus(FlashStep step, int current, int first, int last) {
  const bool erase = step == FlashStep::Erase;
  const std::string doing = erase ? ": erasing" : ": programming";
  if (current == FIRMWARE_MODULE_MOTHERBOARD) {
    return {erase ? "Erasing Motherboard Flash" : "Programming Motherboard Flash", false, "Motherboard" + doing};
  }
  if (current == FIRMWARE_MODULE_MASTER) {
    return {erase ? "Erasing Master Flash" : "Programming Master Flash", true, "Master" + doing};
  }
  // Even three ints of eleven characters each fit in 96 bytes; snprintf would cut a longer text
  // rather than overrun the buffer.
  char text[96];
  std::snprintf(text, sizeof text, "Module %d in range [%d, %d] - %s Flash", current, first, last,
                erase ? "Erasing" : "Programming");
  return {
      text, true,
      "Module " + std::to_string(current) + " (" + std::to_string(first) + "-" + std::to_string(last) + ")" + doing};
}

std::string FirmwareModuleName(int module) {
  if (module == FIRMWARE_MODULE_MOTHERBOARD) return "the motherboard";
  if (module == FIRMWARE_MODULE_MASTER) return "the master module";
  return "slave module " + std::to_string(module);
}

std::string FirmwareCloseQuestion(int module) {
  if (module == FIRMWARE_MODULE_MOTHERBOARD) {
    return "The motherboard firmware is being written. Closing now cuts the upgrade short and may leave the "
           "duplicator unusable.\n\nKeep upgrading until it is complete?";
  }
  return "The firmware of " + FirmwareModuleName(module) +
         " is being written. Closing now cuts the upgrade short and leaves the module without usable "
         "firmware.\n\nKeep upgrading until it is complete?";
}

// Example: 50 done of 200 gives 25; with a total of 0, 0 done shows 0 %.
int FlashPercent(int done, int total) { return done * 100 / (total == 0 ? 1 : total); }

// A negative size is the -1 that FirmwareFile keeps when the size could not be read, so it is
// checked before the empty and over-limit cases.
std::string FirmwareSizeProblem(int64_t size) {
  if (size < 0) return "The size of the firmware file could not be read.";
  if (size == 0) return "The firmware file is empty.";
  if (size > kFirmwareFileLimit) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "The firmware file is too large: %lld bytes, firmware files of at most %lld MiB are taken.",
                  static_cast<long long>(size), static_cast<long long>(kFirmwareFileLimit >> 20));
    return text;
  }
  return {};
}

// If any OpenSSL step fails, the result is an empty string, which LoadFirmwareFile turns into a
// problem; the unique_ptr frees the context on every path. SHA-256 yields 32 bytes, so the result
// has 64 hex digits.
std::string Sha256Hex(const uint8_t* bytes, std::size_t count) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes, count) != 1 || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    return {};
  }
  std::string hex;
  // Two hex digits plus the terminator.
  char two[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

namespace {

// What a path that is no regular file names, for the operator.
const char* FileTypeWords(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Used for both type checks in LoadFirmwareFile, the one on the name and the one on the open
// descriptor.
std::string NotRegular(mode_t mode) {
  return std::string("The firmware file is not a regular file: it is ") + FileTypeWords(mode) + ".";
}

}  // namespace

// Each early return leaves sha256 empty and sets problem, so Loaded() is false on every path
// except a full read that was digested.
FirmwareFile LoadFirmwareFile(const std::string& path) {
  FirmwareFile file;
  // Looked at before opening: opening a pipe would wait for a writer, and a
  // device has no end to read to.
  struct stat named {};
  // An empty path skips stat and fails at open with ENOENT. A failing stat is not reported here;
  // open then fails and reports its own errno.
  if (!path.empty() && stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
    file.problem = NotRegular(named.st_mode);
    return file;
  }
  // Cleared so that the errno read below comes from open or fdopen.
  errno = 0;
  // Without waiting, should a pipe have taken the name since the look.
  const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // The stream owns fd from here on; fd is closed by hand only when fdopen fails.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> stream(fd < 0 ? nullptr : fdopen(fd, "rb"), std::fclose);
  if (!stream) {
    file.errorNumber = path.empty() ? ENOENT : errno;
    if (fd >= 0) close(fd);
    file.problem = std::string("The firmware file could not be opened: ") + std::strerror(file.errorNumber) + ".";
    return file;
  }
  struct stat opened {};
  // Checked again on the descriptor, because the name may have been replaced since stat. The
  // stream closes fd on this return. opened stays false with errorNumber 0, so the upgrade reports
  // a problem instead of offering a retry.
  if (fstat(fd, &opened) == 0 && !S_ISREG(opened.st_mode)) {
    file.problem = NotRegular(opened.st_mode);
    return file;
  }
  file.opened = true;
  // If seeking fails, size stays -1 and FirmwareSizeProblem reports it as unreadable. The rewind
  // puts the stream back at the start for the read.
  if (fseeko(stream.get(), 0, SEEK_END) == 0) file.size = static_cast<int64_t>(ftello(stream.get()));
  std::rewind(stream.get());
  file.problem = FirmwareSizeProblem(file.size);
  if (!file.problem.empty()) return file;
  file.bytes.resize(static_cast<std::size_t>(file.size));
  // One byte more than the size: a file that grew since is noticed too.
  std::vector<uint8_t> extra(1);
  errno = 0;
  // A short read with no stream error means the file shrank. A full read followed by one more byte
  // means it grew. Either case counts as a change.
  const std::size_t got = std::fread(file.bytes.data(), 1, file.bytes.size(), stream.get());
  const bool grew = got == file.bytes.size() && std::fread(extra.data(), 1, 1, stream.get()) == 1;
  if (std::ferror(stream.get()) != 0) {
    // EIO is used when the stream error left errno unset.
    file.errorNumber = errno != 0 ? errno : EIO;
    file.problem = std::string("The firmware file could not be read: ") + std::strerror(file.errorNumber) + ".";
  } else if (got != file.bytes.size() || grew) {
    file.problem = "The firmware file changed while it was read.";
  }
  if (!file.problem.empty()) {
    // The partly read bytes are dropped, so that no incomplete image can be sent.
    file.bytes.clear();
    return file;
  }
  file.sha256 = Sha256Hex(file.bytes.data(), file.bytes.size());
  // bytes stay filled here, but the problem makes Loaded() false.
  if (file.sha256.empty()) file.problem = "The SHA-256 of the firmware file could not be taken.";
  return file;
}

// Scans first..last and stops at the first missing number. The motherboard number is skipped, and
// any number outside 0..kModuleCount-1 counts as missing. Example: in range 3..5 with module 4 not
// valid, missing becomes "4", and the valid slaves are listed from 1 up.
std::string FirmwareRangeProblem(const SystemState& sys, int first, int last) {
  std::string missing;
  for (int m = first; m <= last && missing.empty(); ++m) {
    if (m == FIRMWARE_MODULE_MOTHERBOARD) continue;
    if (m < 0 || m >= kModuleCount || static_cast<int32_t>(sys.modules[m].valid) == 0) missing = std::to_string(m);
  }
  if (missing.empty()) return {};
  std::string present;
  // Starts at 1, so the master (0) is never listed among the slaves present.
  for (int m = 1; m < kModuleCount; ++m) {
    if (static_cast<int32_t>(sys.modules[m].valid) == 0) continue;
    if (!present.empty()) present += ", ";
    present += std::to_string(m);
  }
  // A master-only range gets its own sentence, since the slave wording would not fit.
  if (first == FIRMWARE_MODULE_MASTER && last == FIRMWARE_MODULE_MASTER) {
    return "The duplicator lists no master module: nothing was sent.";
  }
  char text[256];
  std::snprintf(text, sizeof text,
                "Slave module %s is not in the duplicator, so the range %d to %d cannot be upgraded: nothing was "
                "sent.\nSlave modules present: %s.",
                missing.c_str(), first, last, present.empty() ? "none" : present.c_str());
  return text;
}

std::string FirmwareConfirmText(int first, int last, const std::string& fileName, int64_t size,
                                const std::string& sha256) {
  std::string modules;
  // first alone decides the master and motherboard cases, as Start gives each of them a one-module
  // range.
  if (first == FIRMWARE_MODULE_MOTHERBOARD) {
    modules = "the motherboard";
  } else if (first == FIRMWARE_MODULE_MASTER) {
    modules = "the master module";
  } else if (first == last) {
    modules = "slave module " + std::to_string(first);
  } else {
    modules = "slave modules " + std::to_string(first) + " to " + std::to_string(last);
  }
  std::string text = "Upgrade the firmware of " + modules + "?\n\nFile: " + fileName +
                     "\nSize: " + std::to_string(size) + " bytes\nSHA-256: " + sha256 +
                     "\n\nThe flash of each module is erased, then programmed from this file.";
  if (first == FIRMWARE_MODULE_MOTHERBOARD) {
    text +=
        "\n\nDo not turn the duplicator off and do not close this program until the upgrade is complete: "
        "a motherboard upgrade cannot be cancelled, and one cut short may leave the duplicator unusable.";
  }
  return text;
}

std::string FirmwareChooserTitle(uint8_t kind) {
  const char* word = FirmwareNameWord(kind);
  if (word == nullptr) return {};
  // kind is one of the three codes here, because any other returned above; a code that is neither
  // slave nor master is the motherboard.
  const char* what = kind == CLICK_UPGRADE_SLAVES   ? "slave module"
                     : kind == CLICK_UPGRADE_MASTER ? "master module"
                                                    : "motherboard";
  return std::string("Choose the ") + what + " firmware file (its name must contain \"" + word + "\")";
}

std::string FirmwareChooserWildcard(uint8_t kind) {
  const char* word = FirmwareNameWord(kind);
  if (word == nullptr) return "*";
  std::string upper = word;
  // The words consist only of lower-case letters, so shifting each by 'a' - 'A' upper-cases it.
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  std::string capital = word;
  capital[0] = upper[0];
  const std::string patterns = std::string("*") + word + "*;*" + capital + "*;*" + upper + "*";
  // wxWidgets "description|patterns" pairs. Example for "master": "Firmware files
  // (*master*)|*master*;*Master*;*MASTER*|All files|*".
  return std::string("Firmware files (*") + word + "*)|" + patterns + "|All files|*";
}

}  // namespace nerivo
