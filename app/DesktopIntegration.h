// What the program does as a citizen of the user's desktop: it shows a run's
// progress in the window title and tells an operator away from the window
// that a run has ended, brings its window forward when it is started a second
// time, and remembers its window's place and the folders the operator last
// chose files in.
#pragma once

#include <wx/defs.h>
#include <wx/gdicmn.h>
#include <wx/snglinst.h>
#include <wx/toplevel.h>
#include <wx/string.h>

#include <memory>
#include <string>

#include "app/InstanceChannel.h"
#include "app/OperatorPort.h"
#include "app/RunAttention.h"
#include "app/RunRecord.h"
#include "app/UserConfig.h"
#include "ui/LogText.h"

namespace nerivo {

// The rectangle a remembered place takes in `room` (a screen's room for
// windows): no larger than the room, no smaller than `least`, moved only as
// far as it must to lie whole in the room.
wxRect PlaceOnScreen(const WindowPlace& place, const wxRect& room, const wxSize& least);

class DesktopIntegration {
 public:
  explicit DesktopIntegration(OperatorPort& port);

  // True when another instance holds the single-instance guard. That
  // instance is asked to bring its window forward; when it does not answer,
  // the operator is told through the toolkit's error log.
  bool AnotherInstanceRuns();
  void ReleaseInstanceGuard() { instanceChecker.reset(); }

  // The run's progress in the window title, the notice at its end.
  RunAttention& Attention() { return runAttention; }
  void AnnounceRunEnd(const RunRecord& record);
  // The box was lost: attention and a notice, never the focus.
  void AnnounceBoxLost();

  // Listens for a second start, which brings the window forward; Close
  // stops listening.
  void ListenForSecondStarts();
  void Close() { instanceChannel.Close(); }

  // What is remembered between runs, kept in `folder` (empty: nothing is
  // kept); the window takes its place and the image picker its folder.
  void LoadUserConfig(const std::string& folder);
  UserConfig& Config() { return userConfig; }
  void RememberWindowPlace();
  void RememberImageFolder(const std::string& path);
  // The firmware chooser's folder: where the last firmware file was chosen.
  wxString RememberedFirmwareFolder() const;
  void RememberFirmwareFolder(const wxString& chosenPath);

  // Gives the window the remembered place, bounded to the visible screen.
  static void PlaceWindow(wxTopLevelWindow& window, const WindowPlace& place);

 private:
  void BringWindowForward();

  OperatorPort& port;
  LogSink Debug;
  RunAttention runAttention;
  std::unique_ptr<wxSingleInstanceChecker> instanceChecker;
  InstanceChannel instanceChannel;
  UserConfig userConfig;
};

}  // namespace nerivo
