#include "app/CommandLine.h"

#include <wx/cmdline.h>
#include <wx/msgout.h>

namespace nerivo {

namespace {

// Catches what the parser prints (its error messages) instead of letting it
// reach the terminal in between the usage lines.
class CapturedOutput : public wxMessageOutput {
 public:
  void Output(const wxString& text) override { captured += text; }
  wxString captured;
};

const wxCmdLineEntryDesc kOptions[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "show this help and exit", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_SWITCH, "V", "version", "show the version and exit", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "records-dir", "keep the run records in DIR (e.g. a shared drive)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "history-db", "keep the run history in DB (a file, or postgresql://...)",
     wxCMD_LINE_VAL_STRING, 0},
    wxCMD_LINE_DESC_END,
};

std::string Utf8(const wxString& text) { return std::string(text.utf8_str()); }

// The parser names an option's value by its type ("<str>"); the operator
// reads what it is.
std::string Usage(const wxCmdLineParser& parser) {
  wxString usage = parser.GetUsageString();
  usage.Replace("[--records-dir <str>]", "[--records-dir DIR]");
  // In the option list the column stays as wide as the parser made it.
  usage.Replace("--records-dir=<str>", "--records-dir=DIR  ");
  usage.Replace("[--history-db <str>]", "[--history-db DB]");
  usage.Replace("--history-db=<str>", "--history-db=DB   ");
  return Utf8(usage);
}

}  // namespace

CommandLineAnswer ReadCommandLine(int argc, char** argv) {
  CommandLineAnswer answer;
  if (argc <= 1) return answer;

  wxCmdLineParser parser(kOptions, argc, argv);
  parser.SetLogo("Nerivo Manager " NERIVO_VERSION
                 ": runs an SD and flash-card duplicator over USB.\n"
                 "Started without options it opens its window and connects to the box.\n");

  CapturedOutput capture;
  wxMessageOutput* const previous = wxMessageOutput::Set(&capture);
  const int parsed = parser.Parse(false);
  wxMessageOutput::Set(previous);

  answer.startProgram = false;
  if (parsed < 0) {
    answer.out = Usage(parser);
  } else if (parsed > 0) {
    answer.exitCode = 2;
    answer.err = Utf8(capture.captured) + Usage(parser);
  } else if (parser.Found("V")) {
    answer.out = "nerivo-manager " NERIVO_VERSION "\n";
  } else {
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
  }
  return answer;
}

}  // namespace nerivo
