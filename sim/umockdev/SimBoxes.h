// The boxes of a duplicator-sim run: options, the virtual duplicators on the
// umockdev bus, and the one-line commands of the control channel.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/VirtualDuplicator.h"
#include "sim/umockdev/UmockdevBus.h"
#include "sim/umockdev/UsbDescriptors.h"

namespace nerivo::sim {

inline constexpr int kMaxSimBoxes = 16;

struct SimOptions {
  int boxes = 1;
  int modules = 3;  // slave modules of each box
  int cards = 6;    // cards inserted per module
  double timeScale = 1.0;
  InEndpointType inType = InEndpointType::Bulk;
  std::vector<std::string> faults;   // box commands run on every box at start
  std::string controlPath;           // empty: the default path
  std::vector<std::string> program;  // PROGRAM and its arguments
  bool help = false;
};

// Parses duplicator-sim's command line (without the program name). False
// with `error` set when it is not usable.
bool ParseSimOptions(const std::vector<std::string>& args, SimOptions& options, std::string& error);
std::string SimUsage();

// $XDG_RUNTIME_DIR/duplicator-sim-PID.sock, or the same in /tmp.
std::string DefaultControlPath(int pid);

class SimBoxes {
 public:
  // Creates the boxes and plugs them into a new umockdev bus; runs the
  // start-up faults. Throws std::runtime_error when that fails.
  explicit SimBoxes(const SimOptions& options);
  ~SimBoxes();
  SimBoxes(const SimBoxes&) = delete;
  SimBoxes& operator=(const SimBoxes&) = delete;

  // One control line in, one reply line out (no line end): "unplug 1",
  // "plug 1", "boxes", "help", or "VERB BOX [ARGS]" for the box's own
  // commands ("start 1", "silent 1 on", "fail-card 1 M P", "fault 1 ...",
  // "status 1").
  std::string Execute(const std::string& line);

  // Readable when a box has vanished by itself; HandleVanished then takes
  // it off the bus. Call it from the thread that runs Execute.
  int VanishedFd() const { return vanishedPipe_[0]; }
  void HandleVanished();

  int Count() const { return static_cast<int>(boxes_.size()); }
  VirtualDuplicator& Box(int number) { return *boxes_.at(number - 1); }
  UmockdevBus& Bus() { return *bus_; }

 private:
  std::string Unplug(int number);
  std::string Plug(int number);
  std::string List() const;

  int vanishedPipe_[2] = {-1, -1};
  std::vector<std::unique_ptr<VirtualDuplicator>> boxes_;
  std::unique_ptr<UmockdevBus> bus_;
};

}  // namespace nerivo::sim
