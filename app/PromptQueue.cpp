/*
 * Queues the operator's boxes and file choosers first in, first out, and shows the front one on
 * each ShowNext call. It shows them through presenter functions the caller passes in, so the queue
 * never touches the toolkit itself.
 */
#include "app/PromptQueue.h"

#include <wx/defs.h>

#include <utility>

namespace nerivo {

void PromptQueue::Ask(const OperatorBox& box, OperatorPort::Answer then) {
  Prompt prompt;
  prompt.box = box;
  prompt.answer = std::move(then);
  waiting.push_back(std::move(prompt));
}

void PromptQueue::ChooseFile(const FileRequest& request, OperatorPort::Chosen then) {
  Prompt prompt;
  prompt.isFile = true;
  prompt.file = request;
  prompt.chosen = std::move(then);
  waiting.push_back(std::move(prompt));
}

void PromptQueue::ShowNext(const AskBox& ask, const AskFile& choose) {
  if (!Ready()) return;
  Prompt prompt = std::move(waiting.front());
  waiting.pop_front();
  // Set before the presenter runs and cleared before the callback, so Ready stays false through
  // the modal wait, while an answer callback finds the queue ready again.
  open = true;
  if (prompt.isFile) {
    const wxString path = choose ? choose(prompt.file) : wxString();
    open = false;
    if (prompt.chosen) prompt.chosen(path);
  } else {
    // A question withdrawn while it waited is never shown.
    const bool withdrawn = prompt.box.withdrawn && *prompt.box.withdrawn;
    const int answer = ask && !withdrawn ? ask(prompt.box) : static_cast<int>(wxID_CANCEL);
    open = false;
    if (prompt.answer) prompt.answer(answer);
  }
}

}  // namespace nerivo
