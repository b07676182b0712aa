#include "FirmwareDialog.h"

#include <wx/sizer.h>

#include <algorithm>
#include <utility>

FirmwareDialog::FirmwareDialog(wxWindow* parent)
    : FirmwareDialogStatic(parent, wxID_ANY, "Firmware Download", wxDefaultPosition, wxDefaultSize,
                           wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      keepGoing(1),
      cancelAllowed(1) {
  // Escape does what the close box does.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_ESCAPE) {
      Close();
      return;
    }
    event.Skip();
  });
}

FirmwareDialog::~FirmwareDialog() = default;

void FirmwareDialog::SetStatusMessage(const char* text) {
  downloadStatusText->SetLabel(wxString::FromUTF8(text ? text : ""));  // UTF-8 whatever the locale
  Repaint();
}

int32_t FirmwareDialog::UpdateProgress(int percent) {
  downloadGauge->SetValue(percent < 0 ? 0 : percent > 100 ? 100 : percent);
  Repaint();
  return keepGoing;
}

void FirmwareDialog::SetCancelAllowed(bool allowed) {
  // Laid out again by the next status or progress update.
  cancelButton->Show(allowed);
  powerWarningText->Show(!allowed);
  cancelAllowed = allowed ? 1 : 0;
}

void FirmwareDialog::SetClosedForGoodHandler(ClosedForGood handler) { closedForGood = std::move(handler); }

void FirmwareDialog::OnClose(wxCloseEvent& event) {
  if (!event.CanVeto()) {
    // The owner still holds a pointer to this dialog: tell it first, so
    // that it never calls a dialog that is about to go.
    if (closedForGood) {
      ClosedForGood handler = std::move(closedForGood);
      closedForGood = nullptr;
      handler(this);
    }
    Destroy();
    return;
  }
  event.Veto();
  if (cancelAllowed != 0) keepGoing = 0;
}

void FirmwareDialog::OnCancelClick(wxCommandEvent&) { keepGoing = 0; }

void FirmwareDialog::Repaint() {
  // Grows (never shrinks) when a longer status text or the power warning
  // needs more room than the dialog has.
  const wxSize needed = ClientToWindowSize(GetSizer()->GetMinSize());
  const wxSize now = GetSize();
  if (needed.x > now.x || needed.y > now.y) SetSize(std::max(needed.x, now.x), std::max(needed.y, now.y));

  // Drawn before returning: the owner may report several steps in one pass.
  Layout();
  Refresh(true);
  Update();
  // GTK 3 draws a progress bar forced out this early with its old fill and
  // then considers it drawn; ask again so the next frame shows the new value.
  downloadGauge->Refresh();
}
