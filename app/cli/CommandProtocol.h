// The command line's protocol with the running program: one JSON object per
// line over the per-user instance socket, each carrying "version": 1. A
// request names a command; the program answers each request with one
// object, and a watch follows its answer with one event object per line
// until the caller hangs up. This part has no toolkit in it: the running
// program, the command-line client and the fuzz target share it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nerivo::cli {

inline constexpr int kProtocolVersion = 1;
// A request longer than this (its newline included) is refused unread.
inline constexpr std::size_t kMostRequestBytes = 4096;

// The exit codes a script relies on; an answer carries the one it means.
enum Exit : int {
  kExitDone = 0,         // done, and every card of the run passed
  kExitCardsFailed = 1,  // the run ended with failed cards
  kExitRefused = 2,      // bad usage or a refused request
  kExitNotRunning = 3,   // the manager is not running
  kExitNoBox = 4,        // no such box, or the box was lost
};

enum class Command { List, Status, Start, Stop, Reset, Watch, History };

// "list", "status", ...
const char* CommandName(Command command);

struct Request {
  Command command = Command::List;
  std::string box;         // a box's serial number (12 hex digits); empty: the one connected
  std::string image;       // start: the image file to make the data source first
  bool wait = false;       // start: answer when the run has ended
  std::string since;       // history: runs from this day on (YYYY-MM-DD)
  std::string cardSerial;  // history: runs that had this card
};

struct ParsedRequest {
  std::optional<Request> request;
  std::string error;  // why the line is refused when there is no request
};

// One request line (without its newline, or with it). Anything but a whole,
// well-formed request of this version is refused with the reason; nothing is
// taken from a refused line.
ParsedRequest ParseRequest(std::string_view line);

// The request as a line, newline included.
std::string RequestLine(const Request& request);

// An answer that refuses: {"version":1,"ok":false,"exit":code,"error":reason}
// and its newline.
std::string RefusalLine(int exitCode, const std::string& reason);

// What a client reads from an answer line.
struct AnswerFacts {
  bool valid = false;  // a JSON object of this version
  bool ok = false;
  int exitCode = kExitRefused;
  std::string error;
  bool isEvent = false;  // a watch's event line rather than an answer
};
AnswerFacts ReadAnswer(std::string_view line);

// A serial number as the command line may give it: 12 hex digits, either
// case. Returned in upper case, or empty when it is not one.
std::string NormalSerial(std::string_view text);

// YYYY-MM-DD of a real day.
bool IsDay(std::string_view text);

}  // namespace nerivo::cli
