// The operator's boxes and file chooser as the workflows queue them: one is
// open at a time, the others wait their turn in the order asked, and each
// answer goes to the workflow that asked.
#pragma once

#include <deque>
#include <functional>

#include "app/OperatorPort.h"

namespace nerivo {

class PromptQueue {
 public:
  using AskBox = std::function<int(const OperatorBox& box)>;
  using AskFile = std::function<wxString(const FileRequest& request)>;

  void Ask(const OperatorBox& box, OperatorPort::Answer then);
  void ChooseFile(const FileRequest& request, OperatorPort::Chosen then);
  // A prompt is open or waits its turn.
  bool Busy() const { return open || !waiting.empty(); }
  // The next one may be shown: none is open and one waits.
  bool Ready() const { return !open && !waiting.empty(); }
  // Shows the next one through `ask` or `choose` (none: cancelled) and
  // hands its answer on; it counts as open until it is answered.
  void ShowNext(const AskBox& ask, const AskFile& choose);
  // Drops what waits, unanswered.
  void Clear() { waiting.clear(); }

 private:
  struct Prompt {
    bool isFile = false;
    OperatorBox box;
    FileRequest file;
    OperatorPort::Answer answer;
    OperatorPort::Chosen chosen;
  };
  std::deque<Prompt> waiting;
  bool open = false;
};

}  // namespace nerivo
