/*
 * Parses the duplicator-sim command line into SimOptions, builds the virtual duplicators, and puts
 * each one on a new umockdev bus behind a DuplicatorEndpoints adapter. Start-up faults run as box
 * commands before the bus exists. When a box vanishes by itself, the bus callback writes its
 * number as one byte into a non-blocking pipe, and HandleVanished drains it on the command thread
 * and unplugs it from the bus. Execute answers control lines itself for boxes, help, unplug and
 * plug, and hands every other verb to the numbered box's Command.
 */
#include "sim/umockdev/SimBoxes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "sim/umockdev/DuplicatorEndpoints.h"

namespace nerivo::sim {
namespace {

// Takes only a whole base-10 number within [low, high]. Trailing text, overflow or an empty string
// leave value untouched and return false.
bool ParseInt(const std::string& text, int low, int high, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  value = static_cast<int>(parsed);
  return true;
}

bool ParseScale(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(text.c_str(), &end);
  // The negated comparison also rejects NaN, besides zero, negatives and values above 1e6.
  if (errno != 0 || *end != '\0' || !(parsed > 0.0) || parsed > 1e6) return false;
  value = parsed;
  return true;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The box commands of a --faults list, separated by ';'.
void SplitFaults(const std::string& list, std::vector<std::string>& out) {
  // Trims spaces and tabs around each item and drops blank ones. "silent on ; ;fault 0x86 halt 3"
  // gives two commands.
  std::string item;
  std::istringstream in(list);
  while (std::getline(in, item, ';')) {
    const auto first = item.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    out.push_back(item.substr(first, item.find_last_not_of(" \t") - first + 1));
  }
}

// The rest of `line` after its first `count` words, from the next word on.
std::string AfterWords(const std::string& line, std::size_t count) {
  // Skips count words with their spaces. AfterWords("fail-card 1  M P", 2) gives "M P", and
  // "status 1" gives an empty string.
  std::size_t at = 0;
  for (std::size_t i = 0; i < count && at != std::string::npos; ++i) {
    at = line.find_first_not_of(" \t", at);
    if (at != std::string::npos) at = line.find_first_of(" \t", at);
  }
  if (at != std::string::npos) at = line.find_first_not_of(" \t", at);
  return at == std::string::npos ? std::string() : line.substr(at);
}

// Control replies must fit on one line, so line breaks become spaces.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

std::string SimUsage() {
  return "Usage: duplicator-sim [options] -- PROGRAM [ARGS]\n"
         "Runs PROGRAM with virtual duplicators on its USB bus (umockdev), and ends\n"
         "with PROGRAM's exit code.\n"
         "  --boxes N           boxes on the bus, 1.." +
         std::to_string(kMaxSimBoxes) +
         " (default 1)\n"
         "  --modules N         slave modules per box, 0..20 (default 3)\n"
         "  --cards N           cards inserted per module, 0..6 (default 6)\n"
         "  --time-scale X      box seconds per second (default 1)\n"
         "  --in-type T         IN endpoint type: bulk or interrupt (default bulk)\n"
         "  --faults LIST       box commands run on every box at start, separated by ';'\n"
         "                      (e.g. \"silent on\" or \"fault 0x86 halt 3\")\n"
         "  --control PATH      control socket (default $XDG_RUNTIME_DIR or /tmp,\n"
         "                      duplicator-sim-PID.sock)\n"
         "  --help              this text\n"
         "Control socket: one command a line, one answer a line; send \"help\".\n";
}

// Starts from default options. value() consumes the next argument, so i skips it. "--help"
// succeeds at once, even with no program. Repeated --faults lists add up. Everything after "--"
// belongs to the program, even if it looks like an option.
bool ParseSimOptions(const std::vector<std::string>& args, SimOptions& options, std::string& error) {
  options = SimOptions{};
  std::size_t i = 0;
  auto value = [&](const std::string& name, std::string& out) {
    if (i + 1 >= args.size()) {
      error = name + " needs a value";
      return false;
    }
    out = args[++i];
    return true;
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string v;
    if (arg == "--") {
      options.program.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return true;
    }
    if (arg == "--boxes") {
      if (!value(arg, v)) return false;
      if (!ParseInt(v, 1, kMaxSimBoxes, options.boxes)) {
        error = "--boxes takes 1 to " + std::to_string(kMaxSimBoxes) + ", not " + v;
        return false;
      }
    } else if (arg == "--modules") {
      if (!value(arg, v)) return false;
      if (!ParseInt(v, 0, 20, options.modules)) {
        error = "--modules takes 0 to 20, not " + v;
        return false;
      }
    } else if (arg == "--cards") {
      if (!value(arg, v)) return false;
      if (!ParseInt(v, 0, 6, options.cards)) {
        error = "--cards takes 0 to 6, not " + v;
        return false;
      }
    } else if (arg == "--time-scale") {
      if (!value(arg, v)) return false;
      if (!ParseScale(v, options.timeScale)) {
        error = "--time-scale takes a number above 0, not " + v;
        return false;
      }
    } else if (arg == "--in-type") {
      if (!value(arg, v)) return false;
      const auto type = ParseInEndpointType(v);
      if (!type) {
        error = "--in-type takes bulk or interrupt, not " + v;
        return false;
      }
      options.inType = *type;
    } else if (arg == "--faults") {
      if (!value(arg, v)) return false;
      SplitFaults(v, options.faults);
    } else if (arg == "--control") {
      if (!value(arg, v)) return false;
      if (v.empty()) {
        error = "--control needs a path";
        return false;
      }
      options.controlPath = v;
    } else {
      error = "unknown option " + arg;
      return false;
    }
  }
  if (options.program.empty()) {
    error = "no program given (duplicator-sim [options] -- PROGRAM [ARGS])";
    return false;
  }
  return true;
}

std::string DefaultControlPath(int pid) {
  std::string folder = "/tmp";
  // XDG_RUNTIME_DIR is used only if it is an absolute path to an existing, writable directory.
  // Otherwise /tmp is used.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    struct stat st {};
    if (*runtime == '/' && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && access(runtime, W_OK) == 0) {
      folder = runtime;
    }
  }
  return folder + "/duplicator-sim-" + std::to_string(pid) + ".sock";
}

SimBoxes::SimBoxes(const SimOptions& options) {
  // The pipe comes first, because the bus callback writes into it.
  if (pipe2(vanishedPipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("no pipe");
  for (int i = 0; i < options.boxes; ++i) {
    BoxConfig config;
    config.slaveModules = options.modules;
    config.cardsPerModule = options.cards;
    config.timeScale = options.timeScale;
    // Each box gets a serial number that differs in byte 5, by its index.
    config.serialNumber[5] = static_cast<uint8_t>(config.serialNumber[5] + i);
    boxes_.push_back(std::make_unique<VirtualDuplicator>(config));
    for (const std::string& fault : options.faults) {
      std::string reply;
      if (!boxes_.back()->Command(fault, reply)) {
        throw std::runtime_error("fault \"" + fault + "\": " + reply);
      }
    }
  }
  const int writeEnd = vanishedPipe_[1];
  // The callback only writes one byte; the pipe is non-blocking, so it never blocks and its result
  // is ignored. Box numbers up to kMaxSimBoxes fit in a byte.
  bus_ = std::make_unique<UmockdevBus>([writeEnd](int number) {
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = write(writeEnd, &byte, 1);
  });
  for (auto& box : boxes_) {
    UsbIdentity identity;
    identity.vendorId = box->VendorId();
    identity.productId = box->ProductId();
    identity.productString = box->ProductString();
    identity.inType = options.inType;
    bus_->Add(std::make_shared<DuplicatorEndpoints>(*box), identity);
  }
}

SimBoxes::~SimBoxes() {
  // The bus, whose callback writes into the pipe, is released before the pipe's descriptors close.
  bus_.reset();
  for (int fd : vanishedPipe_) {
    if (fd >= 0) close(fd);
  }
}

void SimBoxes::HandleVanished() {
  unsigned char numbers[64];
  ssize_t n;
  // Reads until the non-blocking pipe is empty. Each byte is one box number.
  while ((n = read(vanishedPipe_[0], numbers, sizeof numbers)) > 0) {
    for (ssize_t i = 0; i < n; ++i) bus_->Unplug(numbers[i]);
  }
}

std::string SimBoxes::Unplug(int number) {
  // The box is unplugged before the bus is asked. If the bus reports the box already unplugged,
  // the box's own Unplug has still run.
  Box(number).Unplug();
  if (!bus_->Unplug(number)) return "error: box " + std::to_string(number) + " is unplugged already";
  return "ok box " + std::to_string(number) + " unplugged";
}

std::string SimBoxes::Plug(int number) {
  Box(number).Plug();
  if (!bus_->Plug(number)) return "error: box " + std::to_string(number) + " is plugged in already";
  return "ok box " + std::to_string(number) + " plugged in at " + bus_->DeviceNode(number);
}

std::string SimBoxes::List() const {
  // Gives, for example, "2 boxes: 1=NODE 2=unplugged", where NODE is the box's device node.
  std::string text = std::to_string(boxes_.size()) + (boxes_.size() == 1 ? " box:" : " boxes:");
  for (int number = 1; number <= Count(); ++number) {
    text += " " + std::to_string(number) + "=";
    text += bus_->IsPlugged(number) ? bus_->DeviceNode(number) : std::string("unplugged");
  }
  return text;
}

std::string SimBoxes::Execute(const std::string& line) {
  const std::vector<std::string> words = Words(line);
  if (words.empty()) return "error: empty command (try help)";
  const std::string& verb = words[0];
  if (verb == "help") {
    std::string boxHelp;
    // The help text comes from the first box's own help, with its "commands: " prefix stripped, so
    // the verbs are not repeated.
    boxes_.front()->Command("help", boxHelp);
    const std::string prefix = "commands: ";
    if (boxHelp.rfind(prefix, 0) == 0) boxHelp.erase(0, prefix.size());
    return OneLine("commands: boxes | help | VERB BOX [ARGS], VERB one of: " + boxHelp +
                   " (unplug and plug also take the box off and onto the bus)");
  }
  if (verb == "boxes") return List();

  int number = 0;
  if (words.size() < 2 || !ParseInt(words[1], 1, Count(), number)) {
    return "error: " + verb + " needs a box number from 1 to " + std::to_string(Count());
  }
  // unplug or plug followed by extra words is not a bus action; it falls through to the box's own
  // command.
  if (verb == "unplug" && words.size() == 2) return Unplug(number);
  if (verb == "plug" && words.size() == 2) return Plug(number);

  // The box's own command: the verb and, as typed, whatever follows the box
  // number (a path or a text may hold several spaces).
  std::string command = verb;
  const std::string args = AfterWords(line, 2);
  if (!args.empty()) command += " " + args;
  std::string reply;
  Box(number).Command(command, reply);
  // A bare status reply is prefixed with the box number and its bus node, or "unplugged".
  if (verb == "status" && words.size() == 2) {
    reply = "box " + std::to_string(number) +
            " usb=" + (bus_->IsPlugged(number) ? bus_->DeviceNode(number) : std::string("unplugged")) + " " + reply;
  }
  return OneLine(reply);
}

}  // namespace nerivo::sim
