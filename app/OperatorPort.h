// How a workflow reaches the operator: questions and notices, the file
// chooser, and the window. Nothing here waits: a box or a chooser is shown
// after the loop tick that asked for it has returned, one at a time in the
// order asked, and its answer reaches the workflow later, on the GUI thread.
// The loop keeps polling the box and updating the window meanwhile.
#pragma once

#include <wx/string.h>

#include <functional>

#include "app/OperatorBox.h"

class mainWindow;

namespace nerivo {

// What the file chooser offers: its title, its filter ("Firmware files
// (*.bin)|*.bin|All files|*") and the folder it opens in (empty: the last
// one used, or the working folder).
struct FileRequest {
  wxString title;
  wxString wildcard = "*";
  wxString folder;
};

class OperatorPort {
 public:
  // The answer to a box: the toolkit's id of the button pressed (wxID_OK,
  // wxID_CANCEL, wxID_YES, wxID_NO); a box closed without an answer gives
  // wxID_CANCEL. What still waits when the program stops is dropped
  // unanswered.
  using Answer = std::function<void(int answer)>;
  // The chosen path; empty when the operator cancelled.
  using Chosen = std::function<void(const wxString& path)>;

  virtual ~OperatorPort() = default;

  // Queues a box; `then` (may be empty) gets its answer once the operator
  // has given it.
  virtual void Ask(const OperatorBox& box, Answer then = {}) = 0;
  // Queues the file chooser behind any box already waiting.
  virtual void ChooseFile(const FileRequest& request, Chosen then) = 0;
  // True while a box or chooser is open or waits its turn.
  virtual bool OperatorBusy() const = 0;
  // The main window, or null once it is gone.
  virtual mainWindow* Window() const = 0;
};

}  // namespace nerivo
