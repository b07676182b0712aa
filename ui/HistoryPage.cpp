/*
 * A history page that lists stored runs, finds cards by serial number, opens run records, exports
 * runs as CSV and shows per-port failure rates, with an option to mark worn ports on the grid.
 * Every history query runs on the worker thread of HistoryQueries and comes back as a closure that
 * the page runs on the UI thread through CallAfter. Two counters keep late answers out: `session`
 * drops every answer from a history that SetLocation has given up, and `generation` drops run
 * pages that belong to an earlier filter or reload. SetLocation must come first, since every
 * request returns at once while `queries` is empty.
 */
#include "ui/HistoryPage.h"

#include <wx/button.h>
#include <wx/dateevt.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/toplevel.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/RunRecordFiles.h"
#include "app/history/HistoryList.h"
#include "ui/layout/LayoutStyle.h"

namespace nerivo {

using history::HistoryStore;

// The page's queries, one after the other on a thread of their own. The
// history is opened there on the first query, and again after it failed.
class HistoryQueries {
 public:
  using Query = std::function<std::function<void()>(HistoryStore& store)>;
  using Deliver = std::function<void(std::function<void()>)>;

  // `thread` is declared after every member that Loop uses, so it starts only once the mutex,
  // queue and callbacks exist. `deliver` is called on the worker thread, and the closure it
  // carries is expected to run somewhere else.
  HistoryQueries(std::string location, Deliver deliver)
      : location(std::move(location)), deliver(std::move(deliver)), thread([this] { Loop(); }) {}
  // Ends after the query under way; the others are dropped.
  ~HistoryQueries() {
    {
      // The flag and the cleared queue are set under the lock, so Loop sees both together after it
      // wakes.
      std::lock_guard lock(mutex);
      stopping = true;
      queue.clear();
    }
    wake.notify_all();
    // The join waits for the query under way, whose answer still goes to `deliver`.
    thread.join();
  }
  HistoryQueries(const HistoryQueries&) = delete;
  HistoryQueries& operator=(const HistoryQueries&) = delete;

  // `failed` is what the window does when the history cannot be opened.
  void Post(Query query, std::function<std::function<void()>(const std::string& problem)> failed) {
    {
      std::lock_guard lock(mutex);
      queue.push_back({std::move(query), std::move(failed)});
    }
    wake.notify_all();
  }

 private:
  struct Job {
    Query query;
    std::function<std::function<void()>(const std::string& problem)> failed;
  };

  // The store lives only on this thread, so queries never touch it at the same time. The job is
  // taken under the lock and run without it, so Post never waits for a query to finish.
  void Loop() {
    std::unique_ptr<HistoryStore> store;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        // The predicate covers spurious wakeups and also notifications sent before this wait
        // began.
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        // A stop wins over jobs still queued, although the destructor has cleared them anyway.
        if (stopping) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      std::string problem;
      // Opening is tried again on each job while there is no store. A failed open leaves `store`
      // empty, so the next query retries it. A store that opened stays open even when its queries
      // report errors.
      if (!store) {
        history::OpenOutcome opened = history::OpenHistory(location);
        store = std::move(opened.store);
        problem = opened.error;
      }
      // `problem` is set only on a failed open. When a store exists the query's own closure goes
      // back, and it reports any query error itself.
      deliver(store ? job.query(*store) : job.failed(problem));
    }
  }

  const std::string location;
  const Deliver deliver;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;
  bool stopping = false;
  std::thread thread;
};

namespace {

// The list of runs: a virtual list that asks the page for its texts, and for
// the next page when its last rows come into view.
class RunListCtrl : public wxListCtrl {
 public:
  // The fixed height of 90 is only the starting size; Build later sets a smaller minimum.
  RunListCtrl(wxWindow* parent, HistoryPage* page)
      : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxSize(-1, 90), wxLC_REPORT | wxLC_VIRTUAL | wxLC_HRULES),
        page(page) {}

 protected:
  // Rows are asked for while they are drawn. A row within 20 of the end asks for the next page.
  // For example, with 100 runs loaded and more to come, drawing row 80 gives 80 + 20 >= 100.
  // LoadMore is deferred through CallAfter so it does not run in the middle of painting, and its
  // `pageAsked` check turns the many calls from one redraw into a single request.
  wxString OnGetItemText(long item, long column) const override {
    if (page->MoreRuns() && item + 20 >= static_cast<long>(page->RunCount())) {
      page->CallAfter([p = page] { p->LoadMore(); });
    }
    return page->ItemText(item, column);
  }

 private:
  HistoryPage* page;
};

// The position of each entry is the selection index that FilterNow switches on, so the order here
// and the cases there must change together.
const char* const kResultChoices[] = {"All results",
                                      "Done",
                                      "Ended with an error",
                                      "Stopped by the operator",
                                      "Cut short by a lost connection",
                                      "Not finished",
                                      "With failed cards"};

wxString Utf8(const std::string& text) { return wxString::FromUTF8(text); }

// Midnight of the picked day in local time, as seconds since the epoch.
std::time_t DayStart(const wxDateTime& day) {
  wxDateTime start = day;
  start.ResetTime();
  return start.GetTicks();
}

// From the third column on, narrow columns (70 or less) are right-aligned for their numbers. For
// example "Passed" (60) is right-aligned and "Date" (130) is left. A "Module" column of 60 is
// right-aligned in the card list, where it is the third column, but left-aligned in the health
// list, where it is the first.
void AddColumns(wxListCtrl* list, std::initializer_list<std::pair<const char*, int>> columns) {
  int i = 0;
  for (const auto& [title, width] : columns) {
    list->AppendColumn(title, i >= 2 && width <= 70 ? wxLIST_FORMAT_RIGHT : wxLIST_FORMAT_LEFT, width);
    ++i;
  }
}

}  // namespace

HistoryPage::HistoryPage(wxWindow* parent)
    : wxScrolledWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxHSCROLL | wxVSCROLL) {
  // Scrolls where the window is too small for it, as the other pages do;
  // it never makes the window larger than they do.
  SetScrollRate(10, 10);
  SetMinSize(wxSize(-1, 150));
  Build();
  // The dialogs are held in members that ExportCsv and ShowRun check before they use them. An
  // empty path means the operator cancelled.
  askCsvPath = [this](const wxString& suggested) {
    wxFileDialog dialog(this, "Export CSV", wxEmptyString, suggested, "CSV files (*.csv)|*.csv|All files|*",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
  };
  showRecord = [this](const wxString& title, const wxString& text) {
    wxDialog dialog(this, wxID_ANY, title, wxDefaultPosition, wxSize(640, 480),
                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* view = new wxTextCtrl(&dialog, wxID_ANY, text, wxDefaultPosition, wxDefaultSize,
                                wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL);
    layout::SetAccessibleName(view, "Run record");
    sizer->Add(view, 1, wxEXPAND | wxALL, 8);
    sizer->Add(dialog.CreateButtonSizer(wxCLOSE), 0, wxEXPAND | wxALL, 8);
    dialog.SetSizer(sizer);
    dialog.SetEscapeId(wxID_CLOSE);
    dialog.ShowModal();
  };
  // Starts with no history: the controls are disabled and no worker thread exists until
  // SetLocation is given a location.
  SetLocation({}, "No run history is kept.");
}

// The page takes the focus only while its window is the active one, and otherwise leaves the focus
// where it is.
void HistoryPage::SetFocus() {
  auto* top = dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(this));
  if (top != nullptr && !top->IsActive()) return;
  wxScrolledWindow::SetFocus();
}

HistoryPage::~HistoryPage() {
  // No answer comes after this: the thread ends first.
  queries.reset();
}

void HistoryPage::Build() {
  auto* page = new wxBoxSizer(wxVERTICAL);
  constexpr int kGap = 4;

  auto* filters = new wxBoxSizer(wxHORIZONTAL);
  auto label = [this](const char* text) { return new wxStaticText(this, wxID_ANY, text); };
  // The control's accessible name is the label without its colon, so "Card serial:" names the
  // control "Card serial".
  auto addLabelled = [&](wxSizer* row, const char* text, wxWindow* control, int proportion = 0) {
    wxStaticText* l = label(text);
    row->Add(l, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
    row->Add(control, proportion, wxALIGN_CENTER_VERTICAL | wxRIGHT, 2 * kGap);
    layout::SetAccessibleName(control, wxString(text).BeforeLast(':'));
  };
  fromPicker = new wxDatePickerCtrl(this, wxID_ANY, wxDefaultDateTime, wxDefaultPosition, wxDefaultSize,
                                    wxDP_DROPDOWN | wxDP_ALLOWNONE | wxDP_SHOWCENTURY);
  toPicker = new wxDatePickerCtrl(this, wxID_ANY, wxDefaultDateTime, wxDefaultPosition, wxDefaultSize,
                                  wxDP_DROPDOWN | wxDP_ALLOWNONE | wxDP_SHOWCENTURY);
  // With wxDP_ALLOWNONE an invalid date means "no bound", and FilterNow leaves that end of the
  // range unset.
  fromPicker->SetValue(wxInvalidDateTime);
  toPicker->SetValue(wxInvalidDateTime);
  boxCombo =
      new wxComboBox(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(140, -1), 0, nullptr, wxTE_PROCESS_ENTER);
  boxCombo->SetHint("all boxes");
  resultChoice = new wxChoice(this, wxID_ANY);
  for (const char* choice : kResultChoices) resultChoice->Append(choice);
  resultChoice->SetSelection(0);
  imageText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(170, -1), wxTE_PROCESS_ENTER);
  imageText->SetHint("all images");
  applyButton = new wxButton(this, wxID_ANY, "Apply Filters");
  addLabelled(filters, "From:", fromPicker);
  addLabelled(filters, "To:", toPicker);
  addLabelled(filters, "Box:", boxCombo);
  addLabelled(filters, "Result:", resultChoice);
  page->Add(filters, 0, wxEXPAND | wxALL, kGap);

  auto* searchRow = new wxBoxSizer(wxHORIZONTAL);
  addLabelled(searchRow, "Image:", imageText);
  searchRow->Add(applyButton, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6 * kGap);
  serialText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(160, -1), wxTE_PROCESS_ENTER);
  serialText->SetHint("card serial number");
  findButton = new wxButton(this, wxID_ANY, "Find Card");
  addLabelled(searchRow, "Card serial:", serialText);
  searchRow->Add(findButton, 0, wxALIGN_CENTER_VERTICAL);
  page->Add(searchRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, kGap);

  // The list's state and what was found, with the buttons for the chosen runs.
  auto* statusRow = new wxBoxSizer(wxHORIZONTAL);
  statusText = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
  layout::SetAccessibleName(statusText, "History status");
  statusRow->Add(statusText, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 2 * kGap);
  openButton = new wxButton(this, wxID_ANY, "Open Run");
  exportButton = new wxButton(this, wxID_ANY, "Export CSV...");
  refreshButton = new wxButton(this, wxID_ANY, "Refresh");
  statusRow->Add(openButton, 0, wxRIGHT, kGap);
  statusRow->Add(exportButton, 0, wxRIGHT, kGap);
  statusRow->Add(refreshButton, 0);
  page->Add(statusRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, kGap);

  runList = new RunListCtrl(this, this);
  AddColumns(runList, {{"Date", 130},
                       {"Box", 110},
                       {"Image", 170},
                       {"SHA-256", 110},
                       {"Mode", 120},
                       {"Passed", 60},
                       {"Failed", 60},
                       {"Stopped", 65},
                       {"Duration", 70}});
  layout::SetAccessibleName(runList, "Runs");
  page->Add(runList, 3, wxEXPAND | wxLEFT | wxRIGHT, kGap);

  auto* lower = new wxBoxSizer(wxHORIZONTAL);
  auto* cardsColumn = new wxBoxSizer(wxVERTICAL);
  cardsColumn->Add(label("Cards found:"), 0, wxBOTTOM, 2);
  cardList = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 64), wxLC_REPORT | wxLC_SINGLE_SEL);
  AddColumns(cardList, {{"Date", 130}, {"Box", 110}, {"Module", 60}, {"Port", 45}, {"Result", 80}, {"Image", 140}});
  layout::SetAccessibleName(cardList, "Cards found");
  cardsColumn->Add(cardList, 1, wxEXPAND);
  lower->Add(cardsColumn, 1, wxEXPAND | wxRIGHT, 2 * kGap);

  auto* healthColumn = new wxBoxSizer(wxVERTICAL);
  auto* healthRow = new wxBoxSizer(wxHORIZONTAL);
  healthLabel = new wxStaticText(this, wxID_ANY, "Port health", wxDefaultPosition, wxDefaultSize,
                                 wxST_ELLIPSIZE_END | wxST_NO_AUTORESIZE);
  healthRunsSpin =
      new wxSpinCtrl(this, wxID_ANY, "50", wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 1, 100000, 50);
  layout::SetAccessibleName(healthRunsSpin, "Runs looked at");
  healthRow->Add(healthLabel, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
  healthRow->Add(label("Last runs:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, kGap);
  healthRow->Add(healthRunsSpin, 0, wxALIGN_CENTER_VERTICAL);
  healthColumn->Add(healthRow, 0, wxEXPAND | wxBOTTOM, 2);
  healthList = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 64), wxLC_REPORT | wxLC_SINGLE_SEL);
  AddColumns(healthList, {{"Module", 60}, {"Port", 45}, {"Written", 65}, {"Failed", 60}, {"Rate", 65}, {"Mark", 70}});
  layout::SetAccessibleName(healthList, "Port health");
  healthColumn->Add(healthList, 1, wxEXPAND);
  markGridCheck = new wxCheckBox(this, wxID_ANY, "Mark worn ports on the grid");
  healthColumn->Add(markGridCheck, 0, wxTOP, 2);
  lower->Add(healthColumn, 1, wxEXPAND);
  // A box sizer keeps its items' proportions even at its least size: the lower
  // lists keep their height, the runs take the room there is.
  page->Add(lower, 0, wxEXPAND | wxALL, kGap);
  // The lists and texts shrink with the window (their columns scroll), so
  // that the page fits a small screen as the other pages do.
  runList->SetMinSize(wxSize(300, 80));
  cardList->SetMinSize(wxSize(200, 76));
  healthList->SetMinSize(wxSize(200, 76));
  statusText->SetMinSize(wxSize(100, -1));
  healthLabel->SetMinSize(wxSize(100, -1));
  SetSizer(page);

  applyButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Reload(); });
  boxCombo->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { Reload(); });
  boxCombo->Bind(wxEVT_COMBOBOX, [this](wxCommandEvent&) { Reload(); });
  imageText->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { Reload(); });
  resultChoice->Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { Reload(); });
  fromPicker->Bind(wxEVT_DATE_CHANGED, [this](wxDateEvent&) { Reload(); });
  toPicker->Bind(wxEVT_DATE_CHANGED, [this](wxDateEvent&) { Reload(); });
  findButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { FindCard(); });
  serialText->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { FindCard(); });
  refreshButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Reload(); });
  exportButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { ExportCsv(); });
  openButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    const std::vector<long> selected = SelectedRuns();
    // Only the first selected run is opened when several are chosen.
    if (!selected.empty()) OpenRun(runs[static_cast<std::size_t>(selected.front())].id);
  });
  runList->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& event) {
    // The index is checked against the loaded runs, since the virtual list can report a row that
    // `runs` no longer holds after a reload.
    if (event.GetIndex() >= 0 && static_cast<std::size_t>(event.GetIndex()) < runs.size()) {
      OpenRun(runs[static_cast<std::size_t>(event.GetIndex())].id);
    }
  });
  runList->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) {
    openButton->Enable(available);
    // The health list follows the selection only when the selection gives it another box. A box
    // typed in the Box field always wins, see HealthBox.
    if (available && HealthBox() != health.boxSerial) RequestHealth();
  });
  runList->Bind(wxEVT_LIST_ITEM_DESELECTED,
                [this](wxListEvent&) { openButton->Enable(available && !SelectedRuns().empty()); });
  cardList->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& event) {
    if (event.GetIndex() >= 0 && static_cast<std::size_t>(event.GetIndex()) < hits.size()) {
      OpenRun(hits[static_cast<std::size_t>(event.GetIndex())].runId);
    }
  });
  // The spin sets how many recent runs both the health list and the grid marks look at, so both
  // are asked for again.
  healthRunsSpin->Bind(wxEVT_SPINCTRL, [this](wxSpinEvent&) {
    RequestHealth();
    RequestGridMarks();
  });
  markGridCheck->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
    if (onMarkGridChanged) onMarkGridChanged(markGridCheck->GetValue());
    RequestGridMarks();
  });
}

// The Refresh button is left out on purpose: ShowProblem disables everything else but keeps
// Refresh usable, so callers set it on their own. Open Run also needs a selected run.
void HistoryPage::EnableControls(bool enable) {
  for (wxWindow* control : std::initializer_list<wxWindow*>{fromPicker, toPicker, boxCombo, resultChoice, imageText,
                                                            applyButton, serialText, findButton, runList, exportButton,
                                                            cardList, healthRunsSpin, healthList, markGridCheck}) {
    control->Enable(enable);
  }
  openButton->Enable(enable && !SelectedRuns().empty());
}

// Resetting `queries` joins the old worker, and raising `session` makes the answers it has already
// handed to CallAfter drop themselves. Raising `generation` makes any run page still pending drop
// as well. An empty location means no history is kept: the page shows `why` and clears the grid
// marks.
void HistoryPage::SetLocation(const std::string& location, const std::string& why) {
  queries.reset();
  ++session;  // answers of the history given up are dropped
  ++generation;
  waiting = 0;
  runs.clear();
  next.reset();
  hits.clear();
  health = {};
  runList->SetItemCount(0);
  runList->Refresh();
  cardList->DeleteAllItems();
  healthList->DeleteAllItems();
  healthLabel->SetLabel("Port health");
  available = !location.empty();
  EnableControls(available);
  refreshButton->Enable(available);
  if (!available) {
    SetStatus(Utf8(why.empty() ? "No run history is kept." : why));
    if (onGridMarks) onGridMarks({}, 0);
    return;
  }
  const int asked = session;
  // Failure closures pass through this same callback, so they are also dropped once the session
  // has moved on.
  queries = std::make_unique<HistoryQueries>(location, [this, asked](std::function<void()> done) {
    CallAfter([this, asked, done = std::move(done)] {
      if (asked != session) return;
      // `waiting` counts requests posted and not yet answered in this session. It never goes below
      // zero, even when an answer arrives after SetLocation has reset it.
      Answered();
      done();
    });
  });
  Reload();
  RequestGridMarks();
}

void HistoryPage::SetRecordsFolder(const std::string& folder) { recordsFolder = folder; }

void HistoryPage::SetStatus(const wxString& text) {
  // The whole line in its tooltip, where the page is too narrow for it.
  statusText->SetLabel(text);
  statusText->SetToolTip(text);
}

void HistoryPage::Answered() {
  if (waiting > 0) --waiting;
}

// Refresh stays enabled so that Reload can post a new query. That query opens the history again
// when it had failed to open.
void HistoryPage::ShowProblem(const std::string& error) {
  SetStatus(Utf8("The history cannot be read: " + error));
  // The operator may try again once the history is back.
  EnableControls(false);
  refreshButton->Enable(true);
}

history::RunFilter HistoryPage::FilterNow() const {
  history::RunFilter filter;
  if (fromPicker->GetValue().IsValid()) filter.from = DayStart(fromPicker->GetValue());
  // The upper bound is midnight of the day after the picked one, so the chosen "to" day is covered
  // in full. For example, a "to" date of 5 March gives midnight at the start of 6 March.
  if (toPicker->GetValue().IsValid()) filter.to = DayStart(toPicker->GetValue() + wxDateSpan::Day());
  filter.boxSerial = boxCombo->GetValue().Trim().Trim(false).utf8_string();
  filter.imageName = imageText->GetValue().Trim().Trim(false).utf8_string();
  // Index 0, "All results", leaves the end state unset. Index 6 filters on failed cards rather
  // than on how the run ended.
  switch (resultChoice->GetSelection()) {
    case 1:
      filter.ended = RunEnd::Done;
      break;
    case 2:
      filter.ended = RunEnd::Error;
      break;
    case 3:
      filter.ended = RunEnd::Stopped;
      break;
    case 4:
      filter.ended = RunEnd::ConnectionLost;
      break;
    case 5:
      filter.ended = RunEnd::Closed;
      break;
    case 6:
      filter.withFailuresOnly = true;
      break;
    default:
      break;
  }
  return filter;
}

// Starts the list over from its first page under a new generation, so a page still on its way for
// the old filter is ignored.
void HistoryPage::Reload() {
  if (!queries) return;
  EnableControls(true);
  refreshButton->Enable(true);
  ++generation;
  runs.clear();
  next.reset();
  pageAsked = false;
  runList->SetItemCount(0);
  runList->Refresh();
  RequestRuns();
}

// A reload happens only when it loses nothing: no run is selected and no more than one page is
// loaded. With a pageSize of 100, for example, 100 loaded runs reload while 150 only show the
// message, so the operator's selection and scroll position stay where they are.
void HistoryPage::RunsStored() {
  if (!queries) return;
  if (SelectedRuns().empty() && runs.size() <= static_cast<std::size_t>(pageSize)) {
    Reload();
    return;
  }
  SetStatus("More runs were stored: Refresh shows them.");
}

// `pageAsked` keeps one page request out at a time. A missing `next` means the last page has
// arrived.
void HistoryPage::LoadMore() {
  if (!queries || !next || pageAsked) return;
  RequestRuns();
}

void HistoryPage::RequestRuns() {
  pageAsked = true;
  ++waiting;
  SetStatus("Loading...");
  // The filter and the page mark are copied now, so a later change of the fields does not reach
  // this query. `next` is empty on the first page.
  const int asked = generation;
  const history::RunFilter filter = FilterNow();
  const std::optional<history::PageMark> after = next;
  const int limit = pageSize;
  queries->Post(
      [this, asked, filter, after, limit](HistoryStore& store) -> std::function<void()> {
        std::string error;
        history::RunPage page = store.Runs(filter, after, limit, error);
        return [this, asked, page = std::move(page), error] { ShowRuns(asked, page, error); };
      },
      [this, asked](const std::string& problem) -> std::function<void()> {
        return [this, asked, problem] {
          if (asked == generation) ShowProblem(problem);
        };
      });
}

// Pages from an older generation are dropped. Before that, `pageAsked` stays set, so LoadMore
// cannot ask again for the same generation while its page is pending.
void HistoryPage::ShowRuns(int asked, history::RunPage page, const std::string& error) {
  if (asked != generation) return;
  pageAsked = false;
  if (!error.empty()) {
    ShowProblem(error);
    return;
  }
  const bool first = runs.empty();
  for (history::RunSummary& run : page.runs) {
    // The Box field's choices grow from the boxes seen in loaded runs, each added once.
    if (boxCombo->FindString(Utf8(run.boxSerial)) == wxNOT_FOUND) boxCombo->Append(Utf8(run.boxSerial));
    runs.push_back(std::move(run));
  }
  next = page.next;
  runList->SetItemCount(static_cast<long>(runs.size()));
  runList->Refresh();
  if (runs.empty()) {
    SetStatus("No runs match.");
  } else {
    const wxString count = runs.size() == 1 ? wxString("1 run") : wxString::Format("%zu runs", runs.size());
    SetStatus(count + (next ? " shown, more below." : "."));
  }
  // Health is asked for once per reload, after its first page, so that a default box can come from
  // the loaded runs.
  if (first) RequestHealth();
}

wxString HistoryPage::ItemText(long item, long column) const {
  if (item < 0 || static_cast<std::size_t>(item) >= runs.size()) return {};
  return Utf8(history::RunColumnText(runs[static_cast<std::size_t>(item)], static_cast<int>(column)));
}

// Selected indices beyond the loaded runs are left out, so callers can index `runs` with every
// value returned.
std::vector<long> HistoryPage::SelectedRuns() const {
  std::vector<long> selected;
  for (long i = runList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i != -1;
       i = runList->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
    if (static_cast<std::size_t>(i) < runs.size()) selected.push_back(i);
  }
  return selected;
}

// Up to 100 hits are asked for. Card answers carry no generation, so they are shown even after the
// filters change.
void HistoryPage::FindCard() {
  if (!queries) return;
  const std::string serial = serialText->GetValue().Trim().Trim(false).utf8_string();
  if (serial.empty()) {
    SetStatus("Type a card's serial number to find it.");
    return;
  }
  ++waiting;
  SetStatus("Loading...");
  queries->Post(
      [this, serial](HistoryStore& store) -> std::function<void()> {
        std::string error;
        std::vector<history::CardHit> found = store.FindCard(serial, 100, error);
        return [this, serial, found = std::move(found), error] { ShowHits(serial, found, error); };
      },
      [this](const std::string& problem) -> std::function<void()> {
        return [this, problem] { ShowProblem(problem); };
      });
}

void HistoryPage::ShowHits(const std::string& serial, std::vector<history::CardHit> found, const std::string& error) {
  if (!error.empty()) {
    ShowProblem(error);
    return;
  }
  hits = std::move(found);
  cardList->DeleteAllItems();
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const history::CardHit& hit = hits[i];
    const long row = cardList->InsertItem(static_cast<long>(i), Utf8(history::RunDateText(hit.start)));
    cardList->SetItem(row, 1, Utf8(hit.boxSerial));
    cardList->SetItem(row, 2, wxString::Format("%d", hit.module));
    cardList->SetItem(row, 3, wxString::Format("%d", hit.port));
    cardList->SetItem(row, 4, CardResultText(hit.result));
    cardList->SetItem(row, 5, Utf8(hit.imageName.empty() ? "--" : hit.imageName));
  }
  if (hits.empty()) {
    SetStatus(Utf8("No card with serial number " + serial + " in the history."));
  } else {
    const history::CardHit& hit = hits.front();
    SetStatus(Utf8("Card " + serial + ": run of " + history::RunDateText(hit.start) + " on box " + hit.boxSerial +
                   ", module " + std::to_string(hit.module) + " port " + std::to_string(hit.port) + ", " +
                   CardResultText(hit.result) +
                   (hits.size() > 1 ? " (and " + std::to_string(hits.size() - 1) + " more)" : "") + "."));
    // The first hit is selected in the card list. Its run is also selected and scrolled into view,
    // but only when that run is among the rows loaded so far.
    cardList->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                           wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    // The run in the list, when it is among those loaded.
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].id != hit.runId) continue;
      runList->SetItemState(static_cast<long>(i), wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                            wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
      runList->EnsureVisible(static_cast<long>(i));
      break;
    }
  }
}

void HistoryPage::OpenRun(int64_t id) {
  if (!queries) return;
  ++waiting;
  SetStatus("Loading...");
  queries->Post(
      [this, id](HistoryStore& store) -> std::function<void()> {
        std::string error;
        std::optional<RunRecord> record = store.Run(id, error);
        return [this, record = std::move(record), error] { ShowRun(record, error); };
      },
      [this](const std::string& problem) -> std::function<void()> {
        return [this, problem] { ShowProblem(problem); };
      });
}

// A run may have been removed between the list query and this one, which gives no error and no
// record.
void HistoryPage::ShowRun(std::optional<RunRecord> record, const std::string& error) {
  if (!error.empty()) {
    ShowProblem(error);
    return;
  }
  if (!record) {
    SetStatus("That run is no longer in the history.");
    return;
  }
  SetStatus(Utf8("Run of " + history::RunDateText(record->start) + " on box " + record->serialNumber + "."));
  // When a records folder is set and holds the run's HTML page, `openPage` shows it. A false
  // return from `openPage`, or a missing file, falls back to the text dialog. The error_code
  // overload keeps an unreadable folder from throwing.
  if (!recordsFolder.empty()) {
    const std::filesystem::path page = std::filesystem::path(recordsFolder) / (RunRecordName(*record) + ".html");
    std::error_code ec;
    if (std::filesystem::is_regular_file(page, ec) && openPage && openPage(page.string())) return;
  }
  if (showRecord) {
    showRecord(Utf8("Run of " + history::RunDateText(record->start) + " on box " + record->serialNumber),
               Utf8(history::RunRecordText(*record)));
  }
}

// Selected runs are exported as loaded. With none selected, the worker exports the whole filtered
// list. The selection is read before the dialog opens, and an empty path returns before anything
// is posted.
void HistoryPage::ExportCsv() {
  if (!queries) return;
  const std::vector<long> selected = SelectedRuns();
  const wxString path = askCsvPath ? askCsvPath("runs.csv") : wxString();
  if (path.empty()) return;
  const std::string file = path.utf8_string();
  std::vector<history::RunSummary> chosen;
  for (long i : selected) chosen.push_back(runs[static_cast<std::size_t>(i)]);
  const bool whole = chosen.empty();
  const history::RunFilter filter = FilterNow();
  ++waiting;
  SetStatus("Loading...");
  queries->Post(
      [this, file, chosen = std::move(chosen), whole, filter](HistoryStore& store) mutable -> std::function<void()> {
        std::string error;
        if (whole) {
          // The filtered list, page by page: never the whole history at once
          // in a query.
          std::optional<history::PageMark> after;
          do {
            history::RunPage page = store.Runs(filter, after, 1000, error);
            if (!error.empty()) break;
            for (auto& run : page.runs) chosen.push_back(std::move(run));
            after = page.next;
          } while (after);
        }
        std::string outcome;
        if (error.empty()) {
          std::ofstream out(file, std::ios::binary | std::ios::trunc);
          out << history::RunListCsv(chosen);
          out.close();
          // The stream is tested after close, so a failed write or a failed flush both count as
          // "could not be written".
          outcome = out ? "Exported " + std::to_string(chosen.size()) + " runs to " + file + "."
                        : "The file " + file + " could not be written.";
        } else {
          outcome = "Nothing was exported: " + error;
        }
        return [this, outcome] { SetStatus(Utf8(outcome)); };
      },
      [this](const std::string& problem) -> std::function<void()> {
        return [this, problem] { ShowProblem(problem); };
      });
}

// The box whose health is shown: the typed Box filter first, then the first selected run's box,
// then the box of the first loaded run. It returns empty when none of these is there.
std::string HistoryPage::HealthBox() const {
  const std::string box = boxCombo->GetValue().Trim().Trim(false).utf8_string();
  if (!box.empty()) return box;
  const std::vector<long> selected = SelectedRuns();
  if (!selected.empty()) return runs[static_cast<std::size_t>(selected.front())].boxSerial;
  return runs.empty() ? std::string() : runs.front().boxSerial;
}

void HistoryPage::RequestHealth() {
  if (!queries) return;
  const std::string box = HealthBox();
  // Without a box the health view is cleared and nothing is posted.
  if (box.empty()) {
    health = {};
    healthList->DeleteAllItems();
    healthLabel->SetLabel("Port health");
    return;
  }
  const int count = healthRunsSpin->GetValue();
  ++waiting;
  queries->Post(
      [this, box, count](HistoryStore& store) -> std::function<void()> {
        std::string error;
        history::BoxHealth found = store.Health(box, count, error);
        return [this, found = std::move(found), count, error] { ShowHealth(found, count, error); };
      },
      [this](const std::string& problem) -> std::function<void()> {
        return [this, problem] { ShowProblem(problem); };
      });
}

void HistoryPage::ShowHealth(history::BoxHealth found, int count, const std::string& error) {
  if (!error.empty()) {
    ShowProblem(error);
    return;
  }
  health = std::move(found);
  healthRuns = count;
  healthList->DeleteAllItems();
  int worn = 0;
  // The worn ports first, where a small page shows them without scrolling.
  std::vector<const history::PortHealth*> order;
  for (const history::PortHealth& port : health.ports) {
    if (port.outlier) order.push_back(&port);
  }
  for (const history::PortHealth& port : health.ports) {
    if (!port.outlier) order.push_back(&port);
  }
  for (const history::PortHealth* shown : order) {
    const history::PortHealth& port = *shown;
    const long row = healthList->InsertItem(healthList->GetItemCount(), wxString::Format("%d", port.module));
    healthList->SetItem(row, 1, wxString::Format("%d", port.port));
    healthList->SetItem(row, 2, wxString::Format("%d", port.written));
    healthList->SetItem(row, 3, wxString::Format("%d", port.failed));
    healthList->SetItem(row, 4, Utf8(history::RateText(port.failureRate)));
    healthList->SetItem(row, 5, port.outlier ? "WORN" : "");
    if (port.outlier) {
      ++worn;
      wxFont bold = healthList->GetFont();
      bold.SetWeight(wxFONTWEIGHT_BOLD);
      healthList->SetItemFont(row, bold);
    }
  }
  const wxString healthLine =
      Utf8("Port health of box " + health.boxSerial + ": " + std::to_string(health.runs) + " runs, " +
           history::RateText(health.pooledRate) + " failed" + (worn > 0 ? ", " + std::to_string(worn) + " worn" : ""));
  healthLabel->SetLabel(healthLine);
  healthLabel->SetToolTip(healthLine);
}

// Asking for the same box again does nothing. A new box clears the old box's marks at once, before
// its own answer arrives.
void HistoryPage::SetGridBox(const std::string& boxSerial) {
  if (boxSerial == gridBox) return;
  // Another box: the marks of the one before go at once.
  if (onGridMarks) onGridMarks({}, 0);
  gridBox = boxSerial;
  RequestGridMarks();
}

void HistoryPage::SetMarkGrid(bool mark) {
  markGridCheck->SetValue(mark);
  RequestGridMarks();
}

// Marks are cleared instead of requested when there is no history, when marking is off or when no
// box is on the grid.
void HistoryPage::RequestGridMarks() {
  if (!onGridMarks) return;
  if (!queries || !markGridCheck->GetValue() || gridBox.empty()) {
    onGridMarks({}, 0);
    return;
  }
  const std::string box = gridBox;
  const int count = healthRunsSpin->GetValue();
  ++waiting;
  queries->Post(
      [this, box, count](HistoryStore& store) -> std::function<void()> {
        std::string error;
        history::BoxHealth found = store.Health(box, count, error);
        std::vector<history::PortHealth> worn;
        for (const auto& port : found.ports) {
          if (port.outlier) worn.push_back(port);
        }
        // `looked` is the number of runs the store actually found, which can be fewer than
        // `count`.
        const int looked = found.runs;
        return [this, box, worn = std::move(worn), looked] {
          // The answer for a box that is still the grid's, while marks are wanted.
          if (box == gridBox && markGridCheck->GetValue() && onGridMarks) onGridMarks(worn, looked);
        };
      },
      [this](const std::string& problem) -> std::function<void()> {
        // A grid-marks query that fails shows the same problem line as any other query.
        return [this, problem] { ShowProblem(problem); };
      });
}

}  // namespace nerivo
