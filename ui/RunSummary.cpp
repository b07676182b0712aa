/*
 * Draws the pass and fail marks on card tiles and builds the block of notes under the tiles: a
 * legend that is always visible and a summary line with two buttons. RunNotes adds itself to the
 * page's sizer in its constructor with the summary line hidden. Show then sets the text, the
 * record page the open button uses, and which of the line's parts are visible, and Summary reads
 * back what is shown. The buttons act only through the Hooks, and a record that cannot be opened
 * is reported through tell.
 */
#include "ui/RunSummary.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <utility>

namespace nerivo {

namespace {

const wxString kPassedMark = wxString::FromUTF8("\u2713");  // ✓
const wxString kFailedMark = wxString::FromUTF8("\u2715");  // ✕

}  // namespace

void SetTileMark(wxWindow& tile, CardMark mark) {
  // CardMark::None gives an empty label, which clears a mark already on the tile.
  const wxString label = mark == CardMark::Passed ? kPassedMark : mark == CardMark::Failed ? kFailedMark : wxString();
  // Returning early when the label is unchanged skips the relabel and the colour reset on repeated
  // calls with the same mark.
  if (tile.GetLabel() == label) return;
  tile.SetLabel(label);
  tile.SetForegroundColour(*wxBLACK);
}

RunNotes::RunNotes(wxWindow* page, wxSizer* pageSizer, Hooks hooks) : page_(page), hooks_(std::move(hooks)) {
  auto* notes = new wxBoxSizer(wxVERTICAL);
  auto* legend = new wxStaticText(page, wxID_ANY,
                                  kPassedMark + " passed    " + kFailedMark +
                                      " failed    green: ready or copying    red: error    grey: no card    "
                                      "blinking: in progress");
  legend->SetName("Tile legend");
  notes->Add(legend, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

  auto* line = new wxBoxSizer(wxHORIZONTAL);
  summaryText_ = new wxStaticText(page, wxID_ANY, wxEmptyString);
  summaryText_->SetName("Run summary");
  line->Add(summaryText_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  openRecordButton_ = new wxButton(page, wxID_ANY, "Open Run Record");
  openRecordButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    if (recordPage_.empty()) return;
    // A missing openRecord hook is treated like a failed open, so the operator is still told when
    // tell is set.
    if (hooks_.openRecord && hooks_.openRecord(recordPage_)) return;
    if (hooks_.tell) {
      hooks_.tell(wxString::Format("Could not open the run record %s", wxString::FromUTF8(recordPage_)), "Error");
    }
  });
  line->Add(openRecordButton_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  writeAgainButton_ = new wxButton(page, wxID_ANY, "Write Record Again");
  writeAgainButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    if (hooks_.writeAgain) hooks_.writeAgain();
  });
  line->Add(writeAgainButton_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  notes->Add(line, 0, wxALIGN_CENTER_HORIZONTAL);
  // Show makes these visible, each only when it has something to offer.
  summaryText_->Hide();
  openRecordButton_->Hide();
  writeAgainButton_->Hide();

  const std::size_t count = pageSizer->GetItemCount();
  // The notes go before the sizer's last item, so for a sizer of 4 items they land at index 3; an
  // empty sizer takes them at index 0.
  pageSizer->Insert(count > 0 ? count - 1 : 0, notes, 0, wxEXPAND | wxTOP, 5);
  page->Layout();
}

void RunNotes::Show(const wxString& text, const std::string& recordPage, bool offerWriteAgain) {
  recordPage_ = recordPage;
  summaryText_->SetLabelText(text);
  summaryText_->Show(!text.empty());
  openRecordButton_->Show(!recordPage.empty());
  writeAgainButton_->Show(offerWriteAgain);
  page_->Layout();
}

// Show hides the text when it is empty, so an empty summary and a hidden one both read as empty
// here.
wxString RunNotes::Summary() const { return summaryText_->IsShown() ? summaryText_->GetLabelText() : wxString(); }

}  // namespace nerivo
