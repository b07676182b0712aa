// The two log views hold a bounded tail: past the limit the oldest lines
// make way, in steps of a tenth of it, and the first line of the view says
// where the whole log is kept. The program's memory stays bounded over a
// production week; the files keep everything. Also where a log is saved.
#include <wx/utils.h>

#include <algorithm>
#include <string>

#include "ui/mainWindow.h"

void mainWindow::KeepLogTail(wxTextCtrl* view, std::size_t& lines, const std::string& appended) {
  lines += static_cast<std::size_t>(std::count(appended.begin(), appended.end(), '\n'));
  if (logViewLineLimit == 0 || lines <= logViewLineLimit) return;
  // The count goes by what was appended; the view says what it holds (it
  // may have been cleared since). The last line has no line end yet.
  const int held = view->GetNumberOfLines();
  lines = held > 0 ? static_cast<std::size_t>(held - 1) : 0;
  if (lines <= logViewLineLimit) return;
  const std::size_t step = std::max<std::size_t>(logViewLineLimit / 10, 1);
  // Down to the limit less a step, the note line included.
  const std::size_t drop = lines - (logViewLineLimit - std::min(step, logViewLineLimit - 1)) + 1;
  const long end = view->XYToPosition(0, static_cast<long>(std::min(drop, lines)));
  if (end <= 0) return;
  const std::string& where = view == deviceLogText ? deviceLogFolder : debugLogFolder;
  const wxString note = where.empty() ? wxString("[Older lines are not shown here.]\r\n")
                                      : "[Older lines are not shown here; the whole log is kept in " +
                                            wxString::FromUTF8(where) + "]\r\n";
  view->Replace(0, end, note);
  view->SetInsertionPointEnd();
  lines = lines - std::min(drop, lines) + 1;
}

wxString mainWindow::LogSaveFolder() const {
  if (!lastLogSaveFolder.empty()) return lastLogSaveFolder;
  if (!deviceLogFolder.empty()) return wxString(deviceLogFolder.c_str(), *wxConvFileName);
  return wxGetHomeDir();
}

void mainWindow::ShowLogFolders(const std::string& deviceLog, const std::string& debugLog) {
  deviceLogFolder = deviceLog;
  debugLogFolder = debugLog;
}
