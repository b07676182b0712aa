/*
 * Runs one command-line request against the manager and prints what comes back. A history request
 * never touches the socket: it opens the history store directly and prints runs or card hits.
 * Every other command connects to the Unix socket, sends one request line, then reads
 * newline-ended lines until the peer closes, the user interrupts, or an unfinished line passes 1
 * MiB. ReadAnswer classifies each line, and the answer line sets the exit code. In JSON mode lines
 * are echoed raw; otherwise AnswerText renders them.
 */
#include "app/cli/CommandClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/history/HistoryStore.h"
#include "app/history/HistoryWriter.h"

namespace nerivo::cli {

namespace {

using Json = nlohmann::json;

// A watch ends on Ctrl+C or SIGTERM: the client then hangs up and ends.
volatile std::sig_atomic_t interrupted = 0;
// Only sets the flag. The read loop polls with a 250 ms timeout, so it sees the flag within about
// a quarter second even when the signal does not cut poll short.
void OnInterrupt(int) { interrupted = 1; }

// Returns a connected stream socket or -1. The zeroed address needs one byte left for the
// terminator, so a path as long as sun_path is refused, as is an empty one.
int Connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Renders one field for display: "-" when the key is absent, the string itself for a string, and
// compact JSON for anything else, so 3 becomes "3".
std::string Text(const Json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end()) return "-";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// For {"ended":"done","passed":4,"failed":0} this gives "ended done, 4 passed, 0 failed". The ",
// record ..." part is added only when "path" is present and is neither empty nor "-".
std::string RecordText(const Json& record) {
  return "ended " + Text(record, "ended") + ", " + Text(record, "passed") + " passed, " + Text(record, "failed") +
         " failed" +
         (Text(record, "path").empty() || Text(record, "path") == "-" ? "" : ", record " + Text(record, "path"));
}

std::string DayText(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  // The 19 characters of this format plus the terminator fit the 32-byte buffer.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Gives local midnight of a YYYY-MM-DD day; the hour fields stay zero. It expects text in the form
// IsDay accepts, since std::stoi throws on non-digits.
std::time_t DayStart(const std::string& day) {
  std::tm local{};
  local.tm_year = std::stoi(day.substr(0, 4)) - 1900;
  local.tm_mon = std::stoi(day.substr(5, 2)) - 1;
  local.tm_mday = std::stoi(day.substr(8, 2));
  // -1 lets mktime decide whether summer time applies on that day.
  local.tm_isdst = -1;
  return std::mktime(&local);
}

// With a card serial it asks FindCard for at most 1000 hits. Otherwise it pages through Runs 500
// at a time, following each page's next mark until there is none, an error is set, or 100000 runs
// are gathered. The last page is appended whole, so the count can pass 100000 slightly.
int History(const ClientCall& call, std::FILE* out, std::FILE* err) {
  std::string problem;
  const std::string location = history::HistoryLocation(call.historyDb, call.configFolder, problem);
  history::OpenOutcome opened = history::OpenHistory(location);
  if (!opened.store) {
    std::fprintf(err, "nerivo-manager: the history cannot be read: %s\n", opened.error.c_str());
    return kExitRefused;
  }
  std::string error;
  history::RunFilter filter;
  if (!call.request.since.empty()) filter.from = DayStart(call.request.since);
  std::vector<history::RunSummary> runs;
  // Cards by serial: the runs that had the card, newest first.
  std::vector<history::CardHit> hits;
  if (!call.request.cardSerial.empty()) {
    hits = opened.store->FindCard(call.request.cardSerial, 1000, error);
  } else {
    std::optional<history::PageMark> after;
    do {
      history::RunPage page = opened.store->Runs(filter, after, 500, error);
      runs.insert(runs.end(), page.runs.begin(), page.runs.end());
      after = page.next;
    } while (after && error.empty() && runs.size() < 100000);
  }
  if (!error.empty()) {
    std::fprintf(err, "nerivo-manager: the history cannot be read: %s\n", error.c_str());
    return kExitRefused;
  }
  Json list = Json::array();
  for (const auto& run : runs) {
    list.push_back({{"key", run.key},
                    {"start", DayText(run.start)},
                    {"end", DayText(run.end)},
                    {"box", run.boxSerial},
                    {"model", run.model},
                    {"image", run.imageName},
                    {"image_sha256", run.imageSha256},
                    {"mode", run.modeText},
                    {"ended", RunEndKey(run.ended)},
                    {"passed", run.passed},
                    {"failed", run.failed},
                    {"stopped", run.stopped},
                    {"not_finished", run.notFinished}});
  }
  for (const auto& hit : hits) {
    // FindCard takes no filter, so the "since" day is applied to card hits here; a from of 0 means
    // no day was given.
    if (filter.from != 0 && hit.start < filter.from) continue;
    list.push_back({{"key", hit.runKey},
                    {"start", DayText(hit.start)},
                    {"box", hit.boxSerial},
                    {"image", hit.imageName},
                    {"module", hit.module},
                    {"port", hit.port},
                    {"card_serial", hit.cardSerial},
                    {"result", CardResultText(hit.result)}});
  }
  if (call.json) {
    const Json answer = {{"version", kProtocolVersion}, {"ok", true}, {"exit", kExitDone}, {"runs", list}};
    // The replace handler substitutes invalid UTF-8 in stored names instead of letting dump throw.
    std::fprintf(out, "%s\n", answer.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    return kExitDone;
  }
  for (const Json& run : list) {
    // Card hits are told apart from runs by their "card_serial" key.
    if (run.contains("card_serial")) {
      std::fprintf(out, "%s  box %s  module %s port %s  card %s  %s  %s\n", Text(run, "start").c_str(),
                   Text(run, "box").c_str(), Text(run, "module").c_str(), Text(run, "port").c_str(),
                   Text(run, "card_serial").c_str(), Text(run, "result").c_str(), Text(run, "image").c_str());
    } else {
      std::fprintf(out, "%s  box %s  %s  %s passed, %s failed  %s\n", Text(run, "start").c_str(),
                   Text(run, "box").c_str(), Text(run, "ended").c_str(), Text(run, "passed").c_str(),
                   Text(run, "failed").c_str(), Text(run, "image").c_str());
    }
  }
  if (list.empty()) std::fprintf(out, "No runs.\n");
  return kExitDone;
}

}  // namespace

// Non-JSON or non-object lines come back unchanged. Event lines become a time, box and event line
// with extras, e.g. a progress event at stage write, 40 and 90 gives "... progress write 40%, 90 s
// left". A failed answer gives empty text, because RunClient prints its error.
std::string AnswerText(Command command, const std::string& line) {
  const Json json = Json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return line;
  if (json.contains("event")) {
    std::string text = Text(json, "time") + "  " + Text(json, "box") + "  " + Text(json, "event");
    const std::string kind = Text(json, "event");
    if (kind == "progress") {
      text += " " + Text(json, "stage") + " " + Text(json, "progress") + "%, " + Text(json, "remaining_seconds") +
              " s left";
    } else if (kind == "card") {
      text += " module " + Text(json, "module") + " port " + Text(json, "port") + ": " + Text(json, "result");
    } else if (kind == "run-ended" && json.contains("record")) {
      text += ": " + RecordText(json["record"]);
    }
    return text + "\n";
  }
  if (!json.value("ok", false)) return {};
  switch (command) {
    case Command::List: {
      std::string text;
      if (json.contains("boxes") && json["boxes"].is_array()) {
        for (const Json& box : json["boxes"]) {
          text += Text(box, "serial") + "  " + Text(box, "name") + "  " + Text(box, "model") + "  " +
                  Text(box, "state") + "\n";
        }
      }
      return text.empty() ? "No boxes attached.\n" : text;
    }
    case Command::Status: {
      if (!json.contains("box")) return {};
      const Json& box = json["box"];
      return "Box:       " + Text(box, "serial") + " (" + Text(box, "model") + ")\nState:     " + Text(box, "state") +
             "\nStage:     " + Text(box, "stage") + "\nProgress:  " + Text(box, "progress") +
             " %\nRemaining: " + Text(box, "remaining_seconds") + " s\nPassed:    " + Text(box, "passed") +
             "\nFailed:    " + Text(box, "failed") + "\n";
    }
    case Command::Start:
      if (json.contains("record")) return "Run ended: " + RecordText(json["record"]) + "\n";
      return "Run started on box " + Text(json, "box") + "\n";
    // A watch's answer only acknowledges it; the events that follow carry the content.
    case Command::Watch:
      return {};
    default:
      return "Done.\n";
  }
}

int RunClient(const ClientCall& call, std::FILE* out, std::FILE* err) {
  // History never contacts the manager, so it works while the manager is not running.
  if (call.request.command == Command::History) return History(call, out, err);
  const int fd = Connect(call.socketPath);
  if (fd < 0) {
    std::fprintf(err, "nerivo-manager: the manager is not running (nothing answers at %s)\n",
                 call.socketPath.empty() ? "its socket" : call.socketPath.c_str());
    return kExitNotRunning;
  }
  const std::string request = RequestLine(call.request);
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE. A short send counts as
  // failure too.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    std::fprintf(err, "nerivo-manager: the manager is not running (it did not take the request)\n");
    return kExitNotRunning;
  }
  // The handlers are installed only after the request is sent. With no SA_RESTART, a signal makes
  // poll return EINTR.
  struct sigaction quit {};
  quit.sa_handler = OnInterrupt;
  sigaction(SIGINT, &quit, nullptr);
  sigaction(SIGTERM, &quit, nullptr);

  std::string pending;
  bool answered = false;
  // Stays "not running" unless an answer line arrives.
  int exitCode = kExitNotRunning;
  char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 250);
    if (interrupted) break;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the manager closed the connection, which is how a non-watch exchange normally
    // ends.
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    // Takes each complete line off the front. A partial line waits in pending for the next read.
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, newline + 1);
      pending.erase(0, newline + 1);
      const AnswerFacts facts = ReadAnswer(line);
      if (!facts.valid) continue;
      // Any non-event line counts as the answer. If several arrive, the last one's exit code wins.
      if (!facts.isEvent) {
        answered = true;
        exitCode = facts.exitCode;
        if (!facts.ok) std::fprintf(err, "nerivo-manager: %s\n", facts.error.c_str());
      }
      if (call.json) {
        std::fputs(line.c_str(), out);
      } else if (facts.ok || facts.isEvent) {
        std::fputs(AnswerText(call.request.command, line).c_str(), out);
      }
      std::fflush(out);
    }
    // An unfinished line over 1 MiB ends reading, so it cannot grow pending without bound.
    if (pending.size() > 1 << 20) break;
  }
  ::close(fd);
  // Interrupting an answered watch is its normal end. A start with wait, or anything not yet
  // answered, counts as refused. Otherwise the answer's code stands.
  if (interrupted) {
    if (answered && call.request.command == Command::Watch) return kExitDone;
    if (!answered || call.request.wait) {
      std::fprintf(err, "nerivo-manager: interrupted before the answer came\n");
      return kExitRefused;
    }
    return exitCode;
  }
  // Without an interrupt, a watch ends only when the socket closes, so a successful watch reaching
  // here means the manager went away.
  if (answered && call.request.command == Command::Watch && exitCode == kExitDone) {
    std::fprintf(err, "nerivo-manager: the manager has ended\n");
    return kExitNotRunning;
  }
  if (!answered) {
    std::fprintf(err, "nerivo-manager: the manager ended before it answered\n");
    return kExitNotRunning;
  }
  return exitCode;
}

}  // namespace nerivo::cli
