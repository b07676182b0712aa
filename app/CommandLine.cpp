/*
 * Reads the program's arguments with wxCmdLineParser before anything else runs and returns a
 * CommandLineAnswer. --help, --version and parse errors give text and an exit code. Otherwise
 * --records-dir and --history-db are read first, and ReadCommand then checks whether a socket
 * command was asked and how its options fit together. A valid command is encoded and parsed again
 * through the cli protocol, so the client is only started with a request the running program would
 * also accept. While parsing, the toolkit's message output is swapped for a capture and then
 * restored.
 */
#include "app/CommandLine.h"

#include <wx/cmdline.h>
#include <wx/msgout.h>

#include <filesystem>
#include <utility>

namespace nerivo {

namespace {

// Catches what the parser prints (its error messages) instead of letting it
// reach the terminal in between the usage lines.
class CapturedOutput : public wxMessageOutput {
 public:
  // Appends rather than replaces, so every message printed during one Parse is kept in order.
  void Output(const wxString& text) override { captured += text; }
  wxString captured;
};

// Switches take no value, and options take a string value that may be empty. --help carries
// wxCMD_LINE_OPTION_HELP, so Parse reports it as a request for help rather than as a value.
const wxCmdLineEntryDesc kOptions[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "show this help and exit", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_SWITCH, "V", "version", "show the version and exit", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "records-dir", "keep the run records in DIR (e.g. a shared drive)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "history-db", "keep the run history in DB (a file, or postgresql://...)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "list", "list the attached boxes (serial, name, model, state)", wxCMD_LINE_VAL_NONE,
     0},
    {wxCMD_LINE_SWITCH, nullptr, "status", "show a box's state, stage, progress, time left and card counts",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "start", "start a run", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "stop", "stop the run", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "reset", "reset the box after a run", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "watch", "print a line per event until interrupted", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "history", "print the runs of the history", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "box", "the box, by its serial number (default: the connected box)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "image", "--start: make FILE the data source first", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "wait", "--start: return when the run has ended", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "since", "--history: runs from DATE (YYYY-MM-DD) on", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "serial", "--history: runs that had the card CARD", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "json", "print the answer as JSON (one object per line)", wxCMD_LINE_VAL_NONE, 0},
    wxCMD_LINE_DESC_END,
};

// The text converted to UTF-8 bytes.
std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

// What a script reads from the command's exit status.
constexpr char kExitCodes[] = R"(
Commands (--list, --status, --start, --stop, --reset, --watch) ask the running
program over its socket; --history reads the run history. Exit status:
  0  done, and every card of the run passed
  1  the run ended with failed cards
  2  bad usage or a refused request (the reason on standard error)
  3  the manager is not running
  4  no such box, or the box was lost
)";

// The parser names an option's value by its type ("<str>"); the operator
// reads what it is.
std::string Usage(const wxCmdLineParser& parser) {
  // The parser writes each value as "<str>", both in the bracketed synopsis and as "--name=<str>"
  // in the option list, so each option needs two replacements.
  wxString usage = parser.GetUsageString();
  usage.Replace("[--records-dir <str>]", "[--records-dir DIR]");
  // In the option list the column stays as wide as the parser made it.
  usage.Replace("--records-dir=<str>", "--records-dir=DIR  ");
  usage.Replace("[--history-db <str>]", "[--history-db DB]");
  // "DB" is three characters shorter than "<str>", so it gets three spaces.
  usage.Replace("--history-db=<str>", "--history-db=DB   ");
  // The same for the commands' values; SERIAL, one wider than "<str>",
  // takes one of the spaces after it.
  usage.Replace("[--box <str>]", "[--box SERIAL]");
  // The trailing space in the pattern is replaced as well, so both sides are 12 characters long.
  usage.Replace("--box=<str> ", "--box=SERIAL");
  // Each entry is the option's name and its shown value, split at '='. All of these values are
  // four characters long, so one space pads each.
  for (const char* option : {"image=FILE", "since=DATE", "serial=CARD"}) {
    const wxString shown(option);
    const wxString name = shown.BeforeFirst('=');
    // For "image=FILE" this turns "[--image <str>]" into "[--image FILE]".
    usage.Replace("[--" + name + " <str>]", "[--" + shown.BeforeFirst('=') + " " + shown.AfterFirst('=') + "]");
    // For "image=FILE" this turns "--image=<str>" into "--image=FILE ", with the space making up
    // the width.
    usage.Replace("--" + name + "=<str>", "--" + shown + " ");
  }
  // The exit status table is added after the parser's usage text.
  return Utf8(usage) + kExitCodes;
}

// The command for the running program, when the line names one: the answer
// then runs the client. Returns why the line is refused, or empty.
std::string ReadCommand(const wxCmdLineParser& parser, CommandLineAnswer& answer) {
  using cli::Command;
  // The table's order decides which name is reported first: --stop --start is refused as "--start
  // and --stop cannot go together".
  const std::pair<const char*, Command> commands[] = {
      {"list", Command::List},   {"status", Command::Status}, {"start", Command::Start},     {"stop", Command::Stop},
      {"reset", Command::Reset}, {"watch", Command::Watch},   {"history", Command::History},
  };
  std::optional<Command> chosen;
  std::string chosenName;
  for (const auto& [name, command] : commands) {
    if (!parser.Found(name)) continue;
    // A second command found makes the line invalid, whichever two they are.
    if (chosen) return "--" + chosenName + " and --" + name + " cannot go together";
    chosen = command;
    chosenName = name;
  }
  wxString box;
  wxString image;
  wxString since;
  wxString serial;
  const bool hasBox = parser.Found("box", &box);
  const bool hasImage = parser.Found("image", &image);
  const bool hasSince = parser.Found("since", &since);
  const bool hasSerial = parser.Found("serial", &serial);
  const bool wait = parser.Found("wait");
  const bool json = parser.Found("json");
  // With no command, each of the modifiers is refused. An empty result leaves `answer` untouched,
  // so the program starts as usual.
  if (!chosen) {
    if (hasBox || hasImage || hasSince || hasSerial || wait || json)
      return "--box, --image, --wait, --since, --serial and --json go with a command (--list, --status, --start, "
             "--stop, --reset, --watch, --history)";
    return {};
  }
  const Command command = *chosen;
  // recordsFolder and historyDb were already filled in by ReadCommandLine, so this check only
  // works if ReadCommand is called after them.
  if (!answer.recordsFolder.empty()) return "--records-dir is for starting the program, not for --" + chosenName;
  if (!answer.historyDb.empty() && command != Command::History) return "--history-db goes with --history";
  if (hasBox && (command == Command::List || command == Command::History)) return "--" + chosenName + " takes no --box";
  if ((hasImage || wait) && command != Command::Start) return "--image and --wait go with --start";
  if ((hasSince || hasSerial) && command != Command::History) return "--since and --serial go with --history";
  cli::Request request;
  request.command = command;
  if (hasBox) {
    // An empty result from NormalSerial is taken to mean the text was not a valid serial number.
    request.box = cli::NormalSerial(Utf8(box));
    if (request.box.empty()) return "--box needs the box's serial number, 12 hex digits (see --list)";
  }
  if (hasImage) {
    const auto bytes = image.fn_str();
    // Uses the path's bytes in the file-name encoding. When that conversion yields nothing, it
    // falls back to the UTF-8 text.
    const std::string path = bytes.data() != nullptr ? std::string(bytes.data()) : Utf8(image);
    if (path.empty()) return "--image needs a file";
    std::error_code error;
    // The path is made absolute against this process's working directory and then normalised, so
    // "a/../b.img" becomes "<cwd>/b.img".
    const std::filesystem::path whole = std::filesystem::absolute(path, error);
    if (error) return "--image: " + error.message();
    request.image = whole.lexically_normal().string();
  }
  request.wait = wait;
  if (hasSince) {
    request.since = Utf8(since);
    if (!cli::IsDay(request.since)) return "--since needs a day, YYYY-MM-DD";
  }
  if (hasSerial) {
    request.cardSerial = Utf8(serial);
    if (request.cardSerial.empty()) return "--serial needs a card's serial number";
  }
  // What the program would refuse is refused here already.
  const cli::ParsedRequest check = cli::ParseRequest(cli::RequestLine(request));
  if (!check.request) return check.error;
  // exitCode stays 0 here, because the outcome of the command is only known once the client has
  // run.
  answer.startProgram = false;
  answer.command = request;
  answer.json = json;
  return {};
}

}  // namespace

CommandLineAnswer ReadCommandLine(int argc, char** argv) {
  CommandLineAnswer answer;
  // The program name alone leaves the default answer, which starts the program.
  if (argc <= 1) return answer;

  wxCmdLineParser parser(kOptions, argc, argv);
  parser.SetLogo("Nerivo Manager " NERIVO_VERSION
                 ": runs an SD and flash-card duplicator over USB.\n"
                 "Started without options it opens its window and connects to the box.\n");

  CapturedOutput capture;
  // Set returns the output that was active before, and the next step puts it back, so the capture
  // is only in place during Parse.
  wxMessageOutput* const previous = wxMessageOutput::Set(&capture);
  // Passing false stops Parse from printing the usage itself. The result is negative for --help,
  // positive for an error, and 0 on success.
  const int parsed = parser.Parse(false);
  wxMessageOutput::Set(previous);

  answer.startProgram = false;
  if (parsed < 0) {
    answer.out = Usage(parser);
  } else if (parsed > 0) {
    answer.exitCode = 2;
    // The parser's captured messages come first, followed by the full usage.
    answer.err = Utf8(capture.captured) + Usage(parser);
  } else if (parser.Found("V")) {
    answer.out = "nerivo-manager " NERIVO_VERSION "\n";
  } else {
    // The program starts unless a later step finds a problem. Each step checks startProgram first,
    // so only the first problem is reported.
    answer.startProgram = true;
    wxString folder;
    if (parser.Found("records-dir", &folder)) {
      if (folder.empty()) {
        answer.startProgram = false;
        answer.exitCode = 2;
        answer.err = "--records-dir needs a folder\n" + Usage(parser);
      } else {
        const auto bytes = folder.fn_str();
        answer.recordsFolder = bytes.data() != nullptr ? std::string(bytes.data()) : Utf8(folder);
      }
    }
    wxString history;
    if (answer.startProgram && parser.Found("history-db", &history)) {
      if (history.empty()) {
        answer.startProgram = false;
        answer.exitCode = 2;
        answer.err = "--history-db needs a file or a postgresql:// connection\n" + Usage(parser);
      } else {
        answer.historyDb = Utf8(history);
      }
    }
    if (answer.startProgram) {
      const std::string problem = ReadCommand(parser, answer);
      if (!problem.empty()) {
        answer.startProgram = false;
        answer.exitCode = 2;
        // A refused line carries no command, so the caller cannot start the client for it.
        answer.command.reset();
        answer.err = "nerivo-manager: " + problem + "\n";
      }
    }
  }
  return answer;
}

}  // namespace nerivo
