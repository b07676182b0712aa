/*
 * Carries out command-line requests inside the running program and sends answers and watch events
 * back over instance-socket sessions. OnRequest parses a line and Answer serves it; list, status,
 * stop and reset answer at once, while a watch or a start is kept as a Watcher or Waiter. A glib
 * timer calls LookAtBox every kLookMs while either list has entries or an ended run is still
 * untold. Look holds what the previous look saw, so events are sent only for changes. OnRunEnded
 * stores the ended run there, and the next look tells it once its record file appears.
 */
#include "app/cli/CommandServer.h"

#include <glib.h>
#include <wx/app.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/ImageDigest.h"
#include "app/NerivoManager.h"
#include "link/Records.h"
#include "ui/ClickInfo.h"
#include "ui/DisplayCodes.h"

namespace nerivo {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Session = InstanceChannel::Session;

// How long a run's record is waited for before a run's end is told without it.
constexpr auto kRecordWait = std::chrono::seconds(10);
// How long the box has to begin a run once Start was sent.
constexpr auto kStartWait = std::chrono::seconds(15);

// Null when wxTheApp is missing or is not a NerivoManager, so every caller checks the result.
NerivoManager* App() { return dynamic_cast<NerivoManager*>(wxTheApp); }

// Dumps the object without indentation so it fits on one line, as the protocol needs. Invalid
// UTF-8 is replaced rather than thrown, and the newline ends the line.
std::string Line(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

Json OkAnswer(int exitCode = cli::kExitDone) {
  return Json{{"version", cli::kProtocolVersion}, {"ok", true}, {"exit", exitCode}};
}

// Six bytes become 12 upper-case hex digits, e.g. {0x00,0x1B,0xC5,0x0A,0x10,0xFF} gives
// "001BC50A10FF". The 13th char holds the terminator.
std::string SerialText(const uint8_t (&bytes)[6]) {
  char text[13];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                bytes[5]);
  return text;
}

// Stops at the first NUL or after `most` chars, whichever comes first, so a fixed-size field that
// fills every byte is not read past its end.
std::string Terminated(const char* text, std::size_t most) {
  std::size_t n = 0;
  while (n < most && text[n] != '\0') ++n;
  return Utf8Text(std::string(text, n));
}

// Timestamps for watch events, as YYYY-MM-DDTHH:MM:SSZ in UTC.
std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The connected box, or null.
DuplicatorLink* Connected(NerivoManager* app) {
  DuplicatorLink* link = app ? app->Link() : nullptr;
  // A link counts only while it reports a connection and the window exists, so commands never
  // reach a box the window cannot act on.
  return link != nullptr && link->IsConnected() && app->Window() != nullptr ? link : nullptr;
}

std::string BoxSerial(const DuplicatorLink& link) { return SerialText(link.Sys().serialNumber); }

// What the box's ports hold now: passed and failed cards.
std::pair<int, int> CardCounts(const SystemState& sys) {
  int passed = 0;
  int failed = 0;
  for (int m = 0; m < kModuleCount; ++m) {
    for (int p = 0; p < kPortsPerModule; ++p) {
      const CardResult result = CardResultOf(CardAt(sys, m, p)->state);
      passed += result == CardResult::Passed ? 1 : 0;
      failed += result == CardResult::Failed ? 1 : 0;
    }
  }
  return {passed, failed};
}

// Folds a phase and its end phase into one word, so a script sees "duplicating" throughout that
// stage.
const char* Stage(int state) {
  switch (StatePhase(state)) {
    case kSystemStateDuplicating:
    case kSystemStateDuplicatingEnd:
      return "duplicating";
    case kSystemStateVerifying:
    case kSystemStateVerifyingEnd:
      return "verifying";
    case kSystemStateDone:
      return "done";
    case kSystemStateIdle:
      return "ready";
    case kSystemStateFirmware:
      return "firmware";
    default:
      return "other";
  }
}

Json RecordJson(const RunRecord& record, const std::string& path) {
  return Json{{"path", path},
              {"ended", RunEndKey(record.ended)},
              {"passed", record.Count(CardResult::Passed)},
              {"failed", record.Count(CardResult::Failed)},
              {"stopped", record.Count(CardResult::Stopped)},
              {"not_finished", record.Count(CardResult::NotFinished)}};
}

// What a script waiting for the run is told: 0 every card passed, 1 not.
int RunExit(const RunRecord& record) {
  // A lost connection gives exit 4 whatever the card counts were.
  if (record.ended == RunEnd::ConnectionLost) return cli::kExitNoBox;
  // Any stopped or unfinished card makes the run unclean too. For example, a run that ended Done
  // with 30 passed and 1 stopped gives exit 1.
  const bool clean = record.ended == RunEnd::Done && record.Count(CardResult::Failed) == 0 &&
                     record.Count(CardResult::Stopped) == 0 && record.Count(CardResult::NotFinished) == 0;
  return clean ? cli::kExitDone : cli::kExitCardsFailed;
}

}  // namespace

// A start under way for a caller: its image checked, then the box's run
// begun, then (with --wait) the run's end.
struct CommandServer::Waiter {
  // Image waits for the image digest before Start is clicked. Starting waits for the run to begin,
  // and Running waits for its end (with --wait). The default is Starting because a start without
  // an image queues its click at once.
  enum class Phase { Image, Starting, Running };
  std::shared_ptr<Session> session;
  std::string box;
  std::string image;
  bool wait = false;
  Phase phase = Phase::Starting;
  // Reset when the click is queued, so kStartWait counts from the click and not from the time
  // spent digesting the image.
  Clock::time_point since = Clock::now();
};

// A caller following events; it stays until its session closes.
struct CommandServer::Watcher {
  std::shared_ptr<Session> session;
  std::string box;  // empty: every box
};

// LookAtBox reads cards[i] for each index of Look::results and splits i into module i /
// kPortsPerModule and port i % kPortsPerModule. This requires the card array to match that size
// and order.
static_assert(sizeof(SystemState::cards) / sizeof(CardState) == kModuleCount * kPortsPerModule);

// What the last look at the box saw.
struct CommandServer::Look {
  bool connected = false;
  std::string serial;
  bool running = false;
  // The result each port had at the last look. A card event is sent only when a port's result
  // differs from this.
  std::array<CardResult, kModuleCount * kPortsPerModule> results{};
  Clock::time_point lastProgress{};
  // A run that has ended, waiting for its record's path.
  std::optional<RunRecord> ended;
  // The last record path before the run ended. A different path later shows that this run's record
  // has been written.
  std::string recordBefore;
  Clock::time_point endedAt{};
};

CommandServer::CommandServer(std::function<int()> percent)
    : look(std::make_unique<Look>()), percent(std::move(percent)) {}

// The timer's callback holds this object as a raw pointer, so the timer must be removed before the
// object goes away.
CommandServer::~CommandServer() {
  if (lookTimer != 0) g_source_remove(lookTimer);
}

// Does nothing when the window is gone, so callers may log at any time.
void CommandServer::DeviceLog(const std::string& text) {
  if (NerivoManager* app = App(); app && app->Window())
    app->Window()->AppendDeviceLog("Command line: %s\r\n", text.c_str());
}

void CommandServer::StartLooking() {
  // At most one timer: lookTimer is nonzero while one is installed, and OnLook sets it back to 0
  // when it stops.
  if (lookTimer == 0) lookTimer = g_timeout_add(kLookMs, &CommandServer::OnLook, this);
}

// LookAtBox runs first because it drops closed sessions; only then do the empty lists show that
// nothing is left to serve. Returning G_SOURCE_REMOVE ends the timer, and the next StartLooking
// begins a new one after LookAtBoxQuietly has reset the Look.
int CommandServer::OnLook(void* data) {
  auto* self = static_cast<CommandServer*>(data);
  self->LookAtBox();
  if (self->waiters.empty() && self->watchers.empty() && !self->look->ended) {
    self->lookTimer = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void CommandServer::OnRequest(const std::string& line, const std::shared_ptr<Session>& session) {
  const cli::ParsedRequest parsed = cli::ParseRequest(line);
  // A refused line gets one refusal answer with exit 2 and its session is finished; nothing else
  // is read from it.
  if (!parsed.request) {
    DeviceLog("a request was refused: " + parsed.error);
    session->Send(cli::RefusalLine(cli::kExitRefused, parsed.error));
    session->Finish();
    return;
  }
  Answer(session, *parsed.request);
}

void CommandServer::Answer(const std::shared_ptr<Session>& session, const cli::Request& request) {
  const std::string name = cli::CommandName(request.command);
  // The request in command-line form, as it appears in the Device Log for both answered and
  // refused requests.
  std::string said = name;
  if (!request.box.empty()) said += " --box " + request.box;
  if (!request.image.empty()) said += " --image " + Utf8Text(request.image);
  if (request.wait) said += " --wait";
  // Every refusal here logs, sends a single refusal line and finishes the session, so the caller
  // always gets exactly one answer.
  const auto refuse = [&](int exitCode, const std::string& reason) {
    DeviceLog(said + " refused: " + reason);
    session->Send(cli::RefusalLine(exitCode, reason));
    session->Finish();
  };
  NerivoManager* app = App();
  if (app == nullptr || app->Window() == nullptr) return refuse(cli::kExitRefused, "the program is not ready");
  DeviceLog(said);

  if (request.command == cli::Command::History)
    return refuse(cli::kExitRefused, "the history is read by the command line itself");

  DuplicatorLink* const link = Connected(app);
  // List is answered from the devices the link enumerates. Only the one whose serial equals the
  // connected box's serial is marked connected and given its live state.
  if (request.command == cli::Command::List) {
    Json boxes = Json::array();
    std::vector<DeviceEntry> list;
    if (app->Link() != nullptr) app->Link()->EnumerateDevices(list);
    const std::string connected = link ? BoxSerial(*link) : std::string();
    for (const DeviceEntry& entry : list) {
      const std::string serial = SerialText(entry.serialNumber);
      const bool isConnected = serial == connected;
      boxes.push_back({{"serial", serial},
                       {"name", Utf8Text(entry.name)},
                       {"model", Terminated(entry.model, sizeof entry.model)},
                       {"connected", isConnected},
                       {"state", isConnected ? SystemStateName(link->Sys().systemState) : "Not connected"}});
    }
    // The connected box, should the look for boxes not have listed it yet.
    if (link && std::none_of(boxes.begin(), boxes.end(), [&](const Json& b) { return b["serial"] == connected; }))
      boxes.push_back({{"serial", connected},
                       {"name", Terminated(link->Sys().model, sizeof link->Sys().model)},
                       {"model", Terminated(link->Sys().model, sizeof link->Sys().model)},
                       {"connected", true},
                       {"state", SystemStateName(link->Sys().systemState)}});
    Json answer = OkAnswer();
    answer["boxes"] = boxes;
    session->Send(Line(answer));
    session->Finish();
    return;
  }

  // A watch may begin before its box is there: it is told when it comes.
  if (request.command == cli::Command::Watch) {
    Json answer = OkAnswer();
    answer["watching"] = request.box;
    // If the answer cannot be sent the caller has gone, so the watch is not registered.
    if (!session->Send(Line(answer))) return;
    // Runs before the watcher is added, so that when no timer was running the box's current state
    // becomes the baseline and is not reported as new events.
    LookAtBoxQuietly();
    watchers.push_back(std::make_unique<Watcher>(Watcher{session, request.box}));
    StartLooking();
    return;
  }

  // The other commands are about one box: the one named, else the one
  // connected.
  if (!link) return refuse(cli::kExitNoBox, "no box is connected");
  const std::string serial = BoxSerial(*link);
  // A named box must be the connected one; otherwise exit 4, and the reason gives the connected
  // serial so the caller can correct the request.
  if (!request.box.empty() && request.box != serial)
    return refuse(cli::kExitNoBox, "no box " + request.box + " is connected (the connected box is " + serial + ")");
  const int state = link->Sys().systemState;

  if (request.command == cli::Command::Status) {
    const auto [passed, failed] = CardCounts(link->Sys());
    Json answer = OkAnswer();
    answer["box"] = {{"serial", serial},
                     {"model", Terminated(link->Sys().model, sizeof link->Sys().model)},
                     {"state", SystemStateName(state)},
                     {"stage", Stage(state)},
                     {"running", app->Recording().Running()},
                     {"progress", percent ? percent() : -1},
                     {"remaining_seconds", app->Estimate().remainingSeconds},
                     {"passed", passed},
                     {"failed", failed}};
    session->Send(Line(answer));
    session->Finish();
    return;
  }

  // Start, Stop, Reset: never over the operator's head.
  if (app->OperatorBusy())
    return refuse(cli::kExitRefused, "a question is open in the window: the operator answers first");
  if (app->Firmware().InProgress()) return refuse(cli::kExitRefused, "a firmware upgrade is under way");
  // Only one command-line start may be in its Image or Starting phase at a time. Waiters in the
  // Running phase and closed sessions do not block a new start.
  for (const auto& waiter : waiters)
    if (waiter->session->Open() && waiter->phase != Waiter::Phase::Running)
      return refuse(cli::kExitRefused, "another command-line start is under way");
  // The box's current button mode decides which of Start, Stop or Reset it accepts now.
  const int button = ButtonModeOf(state);

  if (request.command == cli::Command::Stop || request.command == cli::Command::Reset) {
    const bool stop = request.command == cli::Command::Stop;
    if (button != (stop ? kButtonStop : kButtonReset))
      return refuse(cli::kExitRefused, std::string(stop ? "no run to stop" : "nothing to reset") + ": the box is " +
                                           SystemStateName(state));
    // Stop and Reset queue the same start/stop click; the button-mode check above decides what
    // that click means. The answer is sent at once, without waiting to see the effect.
    app->Window()->clickQueue.push_back(MakeClick(CLICK_START_STOP, {0}));
    session->Send(Line(OkAnswer()));
    session->Finish();
    return;
  }

  // Start.
  if (button != kButtonStart) return refuse(cli::kExitRefused, "the box is not ready: " + SystemStateName(state));
  if (app->Settings().Unsaved())
    return refuse(cli::kExitRefused, "the settings page has unsaved edits: save them or read the box's settings first");
  auto waiter = std::make_unique<Waiter>();
  waiter->session = session;
  waiter->box = serial;
  waiter->wait = request.wait;
  // The image is checked with the window's drop check first, so a refused file changes nothing.
  // After the drop, the start click waits for the digest in the Image phase of LookAtBox.
  if (!request.image.empty()) {
    wxArrayString files;
    files.push_back(wxString(request.image.c_str(), *wxConvFileName));
    const wxString refusal = app->Window()->ImageDropRefusal(files);
    if (!refusal.empty()) return refuse(cli::kExitRefused, std::string(refusal.utf8_str()));
    app->Window()->DropImageFiles(files);
    waiter->image = request.image;
    waiter->phase = Waiter::Phase::Image;
  } else {
    // Without an image the click is queued now, and the waiter stays in Starting until the run
    // begins or kStartWait passes.
    app->Window()->clickQueue.push_back(MakeClick(CLICK_START_STOP, {0}));
  }
  LookAtBoxQuietly();
  waiters.push_back(std::move(waiter));
  StartLooking();
}

// Saves the path of the newest record now, before the new one is written, so LookAtBox can tell
// when the new file has appeared.
void CommandServer::OnRunEnded(const RunRecord& record) {
  NerivoManager* app = App();
  look->ended = record;
  look->recordBefore = app ? app->LastRunRecord() : std::string();
  look->endedAt = Clock::now();
  StartLooking();
}

// Adds the common fields and sends the same line to watchers of every box and to those watching
// this serial. A failed send is ignored here; the closed session is dropped at the next look.
void CommandServer::Event(const std::string& box, const std::string& kind, Json fields) {
  fields["version"] = cli::kProtocolVersion;
  fields["event"] = kind;
  fields["box"] = box;
  fields["time"] = UtcNow();
  const std::string line = Line(fields);
  for (const auto& watcher : watchers)
    if (watcher->box.empty() || watcher->box == box) watcher->session->Send(line);
}

void CommandServer::LookAtBoxQuietly() {
  // While the timer runs, Look already follows the box, and resetting it here would swallow
  // changes that have not yet been reported.
  if (lookTimer != 0) return;
  // The first look after a quiet while takes the box as it is, without events.
  NerivoManager* app = App();
  DuplicatorLink* link = Connected(app);
  look->connected = link != nullptr;
  look->serial = link ? BoxSerial(*link) : std::string();
  look->running = link && app->Recording().Running();
  for (std::size_t i = 0; i < look->results.size(); ++i)
    look->results[i] = link ? CardResultOf(link->Sys().cards[i].state) : CardResult::NoCard;
  look->lastProgress = Clock::now();
}

void CommandServer::LookAtBox() {
  NerivoManager* app = App();
  // Closed sessions are dropped first, so no event or answer is sent to a caller that has gone.
  std::erase_if(watchers, [](const auto& w) { return !w->session->Open(); });
  std::erase_if(waiters, [](const auto& w) { return !w->session->Open(); });
  DuplicatorLink* link = Connected(app);
  const std::string serial = link ? BoxSerial(*link) : std::string();

  // A different serial counts as the old box lost and the new one connected. For example, moving
  // from A to B sends "box-lost" for A and then "connected" for B, and start waiters for A get
  // exit 4.
  if (look->connected && (!link || serial != look->serial)) {
    Event(look->serial, "box-lost", Json::object());
    for (const auto& waiter : waiters) {
      if (waiter->box != look->serial) continue;
      DeviceLog("the box " + waiter->box + " was lost");
      waiter->session->Send(cli::RefusalLine(cli::kExitNoBox, "the box " + waiter->box + " was lost"));
      waiter->session->Finish();
    }
    // Cleared so that a run on the box now connected is reported as newly started.
    look->running = false;
  }
  if (link && (!look->connected || serial != look->serial))
    Event(serial, "connected", {{"model", Terminated(link->Sys().model, sizeof link->Sys().model)}});
  look->connected = link != nullptr;
  look->serial = serial;

  if (link) {
    const bool running = app->Recording().Running();
    // At a run's start the results are read again, so cards already seated then do not each send a
    // card event.
    if (running && !look->running) {
      Event(serial, "run-started", {{"state", SystemStateName(link->Sys().systemState)}});
      look->lastProgress = Clock::now();
      for (std::size_t i = 0; i < look->results.size(); ++i)
        look->results[i] = CardResultOf(link->Sys().cards[i].state);
    }
    // Runs once more on the look where the run stops (look->running still true), so card results
    // that settle at the end are not missed.
    if (running || look->running) {
      for (std::size_t i = 0; i < look->results.size(); ++i) {
        const CardResult result = CardResultOf(link->Sys().cards[i].state);
        if (result == look->results[i]) continue;
        look->results[i] = result;
        // Changes to other results update the baseline silently; only Passed and Failed are
        // reported.
        if (result != CardResult::Passed && result != CardResult::Failed) continue;
        Event(serial, "card",
              {{"module", static_cast<int>(i) / kPortsPerModule},
               {"port", static_cast<int>(i) % kPortsPerModule},
               {"result", CardResultText(result)}});
      }
    }
    // Throttled to one line every kProgressEverySeconds. With 3 s and a 250 ms look, that is about
    // every 12th look.
    if (running && Clock::now() - look->lastProgress >= std::chrono::seconds(kProgressEverySeconds)) {
      look->lastProgress = Clock::now();
      Event(serial, "progress",
            {{"stage", Stage(link->Sys().systemState)},
             {"progress", percent ? percent() : -1},
             {"remaining_seconds", app->Estimate().remainingSeconds}});
    }
    look->running = running;
  }

  // Starts under way.
  for (const auto& waiter : waiters) {
    if (!waiter->session->Open()) continue;
    const auto refuse = [&](int exitCode, const std::string& reason) {
      DeviceLog("start refused: " + reason);
      waiter->session->Send(cli::RefusalLine(exitCode, reason));
      waiter->session->Finish();
    };
    if (waiter->phase == Waiter::Phase::Image) {
      ImageFeed* feed = app ? app->Feed() : nullptr;
      // An empty optional when there is no app, so the box-lost check below applies then as well.
      const auto& result = app ? app->ImageDigestResult() : std::optional<DigestResult>();
      if (!link || !feed) {
        refuse(cli::kExitNoBox, "the box was lost");
        continue;
      }
      // Waits until a digest exists for this exact path and for the stamp the file has now, so a
      // digest of another file or of an older state of it does not count.
      if (!result || result->path != waiter->image || result->stamp != StampOf(waiter->image)) continue;
      if (!result->ok) {
        refuse(cli::kExitRefused, "The image file cannot be used: " + result->error);
        continue;
      }
      // The operator may have acted in between.
      if (app->OperatorBusy() || ButtonModeOf(link->Sys().systemState) != kButtonStart || app->Settings().Unsaved()) {
        refuse(cli::kExitRefused, "the operator has acted on the box meanwhile");
        continue;
      }
      app->Window()->clickQueue.push_back(MakeClick(CLICK_START_STOP, {0}));
      // From here on, the waiter is handled like a start without an image.
      waiter->phase = Waiter::Phase::Starting;
      waiter->since = Clock::now();
    } else if (waiter->phase == Waiter::Phase::Starting) {
      // A running recording is taken as the sign that the box has begun. Without --wait the caller
      // is answered now; with it, the answer comes at the run's end.
      if (link && app->Recording().Running()) {
        Json answer = OkAnswer();
        answer["started"] = true;
        answer["box"] = waiter->box;
        if (!waiter->wait) {
          waiter->session->Send(Line(answer));
          waiter->session->Finish();
        } else {
          waiter->phase = Waiter::Phase::Running;
        }
      } else if (app && app->OperatorBusy()) {
        refuse(cli::kExitRefused, "the box did not start: the window asks the operator");
      } else if (Clock::now() - waiter->since > kStartWait) {
        refuse(cli::kExitRefused, "the box did not start: it is " +
                                      (link ? SystemStateName(link->Sys().systemState) : std::string("gone")));
      }
    }
  }

  // A run's end, told once its record is written (or after a while without).
  if (look->ended) {
    const std::string path = app ? app->LastRunRecord() : std::string();
    // Written only when a record path exists and differs from the one before. Otherwise, after
    // kRecordWait (10 s), the end is told with an empty record path.
    const bool written = !path.empty() && path != look->recordBefore;
    if (written || Clock::now() - look->endedAt > kRecordWait) {
      const RunRecord record = *look->ended;
      look->ended.reset();
      // Record paths are stored without the extension; ".json" names the record's JSON file.
      const std::string recordPath = written ? path + ".json" : std::string();
      const std::string box = record.serialNumber;
      Event(cli::NormalSerial(box), "run-ended", {{"record", RecordJson(record, recordPath)}});
      for (const auto& waiter : waiters) {
        if (!waiter->session->Open() || waiter->phase != Waiter::Phase::Running) continue;
        // Only waiters for the run's box are answered; when the record carries no serial, every
        // Running waiter gets this answer.
        if (!box.empty() && cli::NormalSerial(box) != waiter->box) continue;
        const int exitCode = RunExit(record);
        Json answer = OkAnswer(exitCode);
        answer["box"] = waiter->box;
        answer["record"] = RecordJson(record, recordPath);
        DeviceLog("the run waited for has ended (exit " + std::to_string(exitCode) + ")");
        waiter->session->Send(Line(answer));
        waiter->session->Finish();
      }
    }
  }
  // Drops waiters answered or refused during this look, so OnLook can stop the timer once none are
  // left.
  std::erase_if(waiters, [](const auto& w) { return !w->session->Open(); });
}

}  // namespace nerivo
