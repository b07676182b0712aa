// What the port page says beyond colours: a mark on every card that passed
// or failed, so the result reads without telling green from red; the key to
// the tiles; and the summary of the last run with its record.
#pragma once

#include <wx/string.h>

#include <functional>
#include <string>

class wxButton;
class wxSizer;
class wxStaticText;
class wxWindow;

namespace nerivo {

enum class CardMark { None, Passed, Failed };

// Writes the mark on a card's tile (None: no mark).
void SetTileMark(wxWindow& tile, CardMark mark);

// The tile legend and the line of the last run under the tiles.
class RunNotes {
 public:
  // What the buttons ask of the window: open a record's page (false when it
  // could not be), tell the operator a problem, write the record again.
  struct Hooks {
    std::function<bool(const std::string& page)> openRecord;
    std::function<void(const wxString& message, const wxString& caption)> tell;
    std::function<void()> writeAgain;
  };

  // Built on `page`, in `pageSizer` before its last item (the page's lower
  // spacer); the summary line starts hidden.
  RunNotes(wxWindow* page, wxSizer* pageSizer, Hooks hooks);

  // The summary's text, the record's page for "Open Run Record" (empty: no
  // button) and whether "Write Record Again" is offered.
  void Show(const wxString& text, const std::string& recordPage, bool offerWriteAgain);
  // The summary as shown; empty while it is hidden.
  wxString Summary() const;

 private:
  wxWindow* page_;
  Hooks hooks_;
  wxStaticText* summaryText_ = nullptr;
  wxButton* openRecordButton_ = nullptr;
  wxButton* writeAgainButton_ = nullptr;
  std::string recordPage_;
};

}  // namespace nerivo
