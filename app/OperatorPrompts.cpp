// The operator's boxes and file chooser: queued by the workflows, shown one
// at a time once the loop tick that asked has returned, each answer handed
// to its workflow when it comes.
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/weakref.h>

#include "app/NerivoManager.h"

void NerivoManager::SetDefaultPresenters() {
  askOperator = [this](const nerivo::OperatorBox& box) {
    // The focus goes back where it was once the box is answered.
    const wxWeakRef<wxWindow> focused = wxWindow::FindFocus();
    wxMessageDialog dialog(window.get(), box.message, box.caption, box.style);
    if (!box.yesLabel.empty() && !box.noLabel.empty() && !box.cancelLabel.empty())
      dialog.SetYesNoCancelLabels(box.yesLabel, box.noLabel, box.cancelLabel);
    else if (!box.okLabel.empty() && !box.cancelLabel.empty())
      dialog.SetOKCancelLabels(box.okLabel, box.cancelLabel);
    else if (!box.okLabel.empty())
      dialog.SetOKLabel(box.okLabel);
    const int answer = dialog.ShowModal();
    if (focused) focused->SetFocus();
    return answer;
  };
  chooseFile = [this](const nerivo::FileRequest& request) {
    const wxWeakRef<wxWindow> focused = wxWindow::FindFocus();
    // The chooser opens where the operator last found a firmware file (the
    // image has the settings page's own picker).
    const wxString folder = request.folder.empty() ? desktop.RememberedFirmwareFolder() : request.folder;
    wxFileDialog dialog(window.get(), request.title, folder, wxEmptyString, request.wildcard,
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST, wxDefaultPosition, wxDefaultSize, "filedlg");
    const wxString path = dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
    if (focused) focused->SetFocus();
    desktop.RememberFirmwareFolder(path);
    return path;
  };
}

void NerivoManager::Ask(const nerivo::OperatorBox& box, Answer then) {
  prompts.Ask(box, std::move(then));
  SchedulePrompts();
}

void NerivoManager::ChooseFile(const nerivo::FileRequest& request, Chosen then) {
  prompts.ChooseFile(request, std::move(then));
  SchedulePrompts();
}

void NerivoManager::SchedulePrompts() {
  if (!prompts.Ready()) return;
  if (!deferPrompts) {
    // Shown at the end of the tick; outside a tick, at once.
    if (!inTick) PresentPrompts();
    return;
  }
  if (promptsScheduled) return;
  promptsScheduled = true;
  CallAfter([this] {
    promptsScheduled = false;
    PresentPrompts();
  });
}

void NerivoManager::PresentPrompts() {
  // A prompt's answer may queue the next one; a tick that runs while a
  // dialog is open may queue more. Each waits until the one before it is
  // answered.
  while (prompts.Ready() && window) prompts.ShowNext(askOperator, chooseFile);
}
