// Draws an operator who has walked away back to the window: while a run goes
// its progress leads the window title, and at its end (done, stopped, or on
// an error) the desktop shows a notice with the result and the window asks
// for attention (its urgency hint).
#pragma once

#include <wx/toplevel.h>
#include <wx/weakref.h>

#include <functional>
#include <string>

#include "app/DesktopNotifier.h"
#include "app/RunRecord.h"

namespace nerivo {

class RunAttention {
 public:
  // The window and the title it has when no run goes.
  void Watch(wxTopLevelWindow* window, const wxString& title);
  // A process status: the percentage done of a run under way, or none.
  void Progress(bool running, int percent);
  // The run has ended: the title is the window's own again, the notice goes
  // out and the window asks for attention. `log` gets a line when the
  // desktop could not show the notice.
  void RunEnded(const RunRecord& record, std::function<void(const std::string& line)> log);
  // The box was lost with no run going (a run's end says it itself): the
  // window asks for attention and the desktop shows a notice. The window is
  // never raised, nor given the focus, over the program the operator uses.
  void BoxLost(std::function<void(const std::string& line)> log);

  // Where notices go; tests may catch them here instead.
  std::function<void(const DesktopNotice& notice, std::function<void(const std::string& error)> done)> notify;

 private:
  void SetTitle(const wxString& title);
  void Tell(const DesktopNotice& notice, std::function<void(const std::string& line)> log);

  wxWeakRef<wxTopLevelWindow> window;
  wxString title;
  int shownPercent = -1;  // -1: the window's own title shows
  DesktopNotifier notifier;
};

}  // namespace nerivo
