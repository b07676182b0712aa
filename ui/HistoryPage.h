// The "History" page: the runs kept in the run history, newest first, a page
// at a time; filters, a search by card serial, a run's record, the CSV
// export, and the health of a box's ports. Every query runs on a thread of
// the page's own (a shared server may be slow); the answer comes back to the
// window by CallAfter.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/datectrl.h>
#include <wx/listctrl.h>
#include <wx/scrolwin.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/history/HistoryStore.h"

namespace nerivo {

class HistoryQueries;

class HistoryPage : public wxScrolledWindow {
 public:
  explicit HistoryPage(wxWindow* parent);
  ~HistoryPage() override;
  HistoryPage(const HistoryPage&) = delete;
  HistoryPage& operator=(const HistoryPage&) = delete;

  // Only while its window is the active one, as the other pages: GTK would
  // bring a window in the background to the front.
  void SetFocus() override;

  // Where the history is (an SQLite file or a PostgreSQL connection); an
  // empty location means there is none, `why` says so on the page.
  void SetLocation(const std::string& location, const std::string& why = {});
  // Where the run record files are: a run whose HTML page is there opens it.
  void SetRecordsFolder(const std::string& folder);
  // Reads the list again from its top (Refresh, a filter applied).
  void Reload();
  // A run was stored: the list is read again, unless the operator has
  // chosen runs or gone past the first page (the page then says so and
  // Refresh shows it), so that nothing moves under their hand.
  void RunsStored();
  // The box whose worn ports the port grid marks when the operator asks.
  void SetGridBox(const std::string& boxSerial);
  // Whether the grid marks worn ports (the remembered setting).
  void SetMarkGrid(bool mark);
  bool MarkGrid() const { return markGridCheck->GetValue(); }
  // Loads the next page of runs, when there is one.
  void LoadMore();

  // How the page reaches the operator and the window; tests replace them.
  std::function<wxString(const wxString& suggestedName)> askCsvPath;
  std::function<void(const wxString& title, const wxString& text)> showRecord;
  std::function<bool(const std::string& page)> openPage;
  // The worn ports of the grid's box (none: no marks) and the runs looked at.
  std::function<void(const std::vector<history::PortHealth>& worn, int runs)> onGridMarks;
  // The operator turned "Mark worn ports on the grid" on or off.
  std::function<void(bool mark)> onMarkGridChanged;

  int pageSize = 200;

  // For the window and tests.
  bool Busy() const { return waiting > 0; }
  std::size_t RunCount() const { return runs.size(); }
  const history::RunSummary& RunAt(std::size_t i) const { return runs[i]; }
  bool MoreRuns() const { return next.has_value(); }
  const std::vector<history::CardHit>& CardHits() const { return hits; }
  const history::BoxHealth& Health() const { return health; }
  wxString StatusText() const { return statusText->GetLabel(); }
  wxString ItemText(long item, long column) const;

  // The page's controls, for the window's keys and tests.
  wxDatePickerCtrl* fromPicker;
  wxDatePickerCtrl* toPicker;
  wxComboBox* boxCombo;
  wxChoice* resultChoice;
  wxTextCtrl* imageText;
  wxButton* applyButton;
  wxTextCtrl* serialText;
  wxButton* findButton;
  wxListCtrl* runList;
  wxButton* openButton;
  wxButton* exportButton;
  wxButton* refreshButton;
  wxStaticText* statusText;
  wxListCtrl* cardList;
  wxStaticText* healthLabel;
  wxSpinCtrl* healthRunsSpin;
  wxListCtrl* healthList;
  wxCheckBox* markGridCheck;

 private:
  void Build();
  void EnableControls(bool enable);
  history::RunFilter FilterNow() const;
  void Answered();
  void SetStatus(const wxString& text);
  void ShowProblem(const std::string& error);
  void RequestRuns();
  void ShowRuns(int generation, history::RunPage page, const std::string& error);
  void FindCard();
  void ShowHits(const std::string& serial, std::vector<history::CardHit> found, const std::string& error);
  void OpenRun(int64_t id);
  void ShowRun(std::optional<RunRecord> record, const std::string& error);
  void ExportCsv();
  std::string HealthBox() const;
  void RequestHealth();
  void ShowHealth(history::BoxHealth found, int healthRuns, const std::string& error);
  void RequestGridMarks();
  std::vector<long> SelectedRuns() const;

  std::unique_ptr<HistoryQueries> queries;
  std::string recordsFolder;
  std::string gridBox;
  bool available = false;
  int session = 0;
  int waiting = 0;
  int generation = 0;
  bool pageAsked = false;
  std::vector<history::RunSummary> runs;
  std::optional<history::PageMark> next;
  std::vector<history::CardHit> hits;
  history::BoxHealth health;
  int healthRuns = 0;
};

}  // namespace nerivo
