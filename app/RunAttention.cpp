/*
 * Keeps the watched window's title in step with a run's progress, and sends the desktop notice and
 * urgency hint when a run ends or the box is lost. Watch comes first: it holds the window weakly,
 * stores its plain title and hooks the notifier's show action. Until then, title changes and
 * attention requests are skipped, though notices still go out.
 */
#include "app/RunAttention.h"

#include <wx/evtloop.h>

#include "app/RunNotice.h"

namespace nerivo {

void RunAttention::Watch(wxTopLevelWindow* topWindow, const wxString& ownTitle) {
  window = topWindow;
  title = ownTitle;
  // Resetting to -1 makes the next running Progress write the title even if its percent matches
  // the last one shown.
  shownPercent = -1;
  // The notice's Show brings the window up: the operator asked for it.
  notifier.OnShow([this] {
    if (!window) return;
    if (window->IsIconized()) window->Iconize(false);
    window->Show();
    window->Raise();
  });
}

void RunAttention::SetTitle(const wxString& text) {
  if (window && window->GetTitle() != text) window->SetTitle(text);
}

void RunAttention::Progress(bool running, int percent) {
  if (!running) {
    // The plain title is put back only when a progress title was shown.
    if (shownPercent >= 0) SetTitle(title);
    shownPercent = -1;
    return;
  }
  // Repeated statuses with the same percent leave the title alone: 42 then 42 sets it once.
  if (percent == shownPercent) return;
  shownPercent = percent;
  SetTitle(wxString::FromUTF8(ProgressTitle(percent, std::string(title.utf8_str()))));
}

void RunAttention::RunEnded(const RunRecord& record, std::function<void(const std::string& line)> log) {
  Progress(false, 0);
  // Stays until the operator comes back to the window. The toolkit lets
  // pending window events run first, which needs its event loop.
  if (window && wxEventLoopBase::GetActive() != nullptr) window->RequestUserAttention(wxUSER_ATTENTION_ERROR);
  Tell(RunEndNotice(record), std::move(log));
}

void RunAttention::BoxLost(std::function<void(const std::string& line)> log) {
  if (window && wxEventLoopBase::GetActive() != nullptr) window->RequestUserAttention(wxUSER_ATTENTION_ERROR);
  Tell(DesktopNotice{"Duplicator disconnected",
                     "The connection to the duplicator was lost. Check its cable and power; the program connects "
                     "again by itself when the box is back.",
                     true},
       std::move(log));
}

void RunAttention::Tell(const DesktopNotice& notice, std::function<void(const std::string& line)> log) {
  // Only a non-empty error is logged; a notice the desktop showed logs nothing.
  auto done = [log = std::move(log)](const std::string& error) {
    if (!error.empty() && log) log("Desktop notice not shown: " + error);
  };
  if (notify) {
    notify(notice, done);
  } else {
    notifier.Show(notice, done);
  }
}

}  // namespace nerivo
