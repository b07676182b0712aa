// The operator's boxes and file chooser: queued by the workflows, shown one
// at a time once the loop tick that asked has returned, each answer handed
// to its workflow when it comes.
#include <dlfcn.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include "app/NerivoManager.h"

namespace {

// Ends an open message box as its Cancel would: the toolkit's box is GTK's
// own dialog, which runs its own loop.
void WithdrawOpenBox(wxMessageDialog& dialog) {
  using Respond = void (*)(void* dialog, int response);
  static const auto respond = reinterpret_cast<Respond>(dlsym(RTLD_DEFAULT, "gtk_dialog_response"));
  constexpr int kGtkResponseCancel = -6;
  if (respond != nullptr && dialog.GetHandle() != nullptr) respond(dialog.GetHandle(), kGtkResponseCancel);
}

}  // namespace

void NerivoManager::SetDefaultPresenters() {
  askOperator = [this](const nerivo::OperatorBox& box) {
    // The focus goes back where it was once the box is answered.
    const wxWeakRef<wxWindow> focused = wxWindow::FindFocus();
    // Over the window the question is about (a dialog of its own), else the
    // main window.
    wxWindow* parent = box.over ? box.over.get() : static_cast<wxWindow*>(window.get());
    wxMessageDialog dialog(parent, box.message, box.caption, box.style);
    if (!box.yesLabel.empty() && !box.noLabel.empty() && !box.cancelLabel.empty())
      dialog.SetYesNoCancelLabels(box.yesLabel, box.noLabel, box.cancelLabel);
    else if (!box.okLabel.empty() && !box.cancelLabel.empty())
      dialog.SetOKCancelLabels(box.okLabel, box.cancelLabel);
    else if (!box.okLabel.empty())
      dialog.SetOKLabel(box.okLabel);
    // A question the workflow withdraws while it is open closes by itself.
    wxTimer withdrawal;
    if (box.withdrawn) {
      withdrawal.SetOwner(&withdrawal);
      withdrawal.Bind(wxEVT_TIMER, [&dialog, withdrawn = box.withdrawn](wxTimerEvent&) {
        if (*withdrawn) WithdrawOpenBox(dialog);
      });
      withdrawal.Start(100);
    }
    const int answer = dialog.ShowModal();
    withdrawal.Stop();
    if (focused) focused->SetFocus();
    return box.withdrawn && *box.withdrawn ? static_cast<int>(wxID_CANCEL) : answer;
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
