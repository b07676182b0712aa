// The running program's side of the command line: requests that came over the
// instance socket carried out on the main loop, and the events a watch
// follows. Every request shows in the Device Log as coming from the command
// line. The operator comes first: a request is refused while a question is
// open, a firmware upgrade goes on, or the settings page holds unsaved edits,
// and a request never answers a question in the operator's place.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/InstanceChannel.h"
#include "app/RunRecord.h"
#include "app/cli/CommandProtocol.h"

class NerivoManager;

namespace nerivo {

class CommandServer {
 public:
  // `percent`: the run's progress as the window shows it, -1 when none.
  explicit CommandServer(std::function<int()> percent);
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // A request line from a caller of the instance socket.
  void OnRequest(const std::string& line, const std::shared_ptr<InstanceChannel::Session>& session);
  // The run has ended and its record is being written.
  void OnRunEnded(const RunRecord& record);
  // How often the box is looked at for a watch's events.
  static constexpr unsigned kLookMs = 250;
  // A watch's progress lines come this often during a run.
  static constexpr int kProgressEverySeconds = 3;

 private:
  struct Waiter;
  struct Watcher;
  struct Look;
  static int OnLook(void* self);
  void LookAtBox();
  void StartLooking();
  void Answer(const std::shared_ptr<InstanceChannel::Session>& session, const cli::Request& request);
  void Event(const std::string& box, const std::string& kind, nlohmann::json fields);
  void LookAtBoxQuietly();
  void DeviceLog(const std::string& text);

  std::unique_ptr<Look> look;
  std::vector<std::unique_ptr<Waiter>> waiters;
  std::vector<std::unique_ptr<Watcher>> watchers;
  std::function<int()> percent;
  unsigned lookTimer = 0;
};

}  // namespace nerivo
