/*
 * A hyperlink on the About panel that opens the run records folder with the system's default
 * application instead of a browser, and the window method that adds, updates or removes it.
 * SetFolder keeps the path, URL and tool tip in step; OpenFolder creates the folder before opening
 * it.
 */
#include "ui/RecordsFolderLink.h"

#include "ui/HistoryPage.h"

#include <wx/filename.h>
#include <wx/utils.h>

#include <filesystem>
#include <system_error>

#include "ui/mainWindow.h"

RecordsFolderLink::RecordsFolderLink(wxWindow* parent, const std::string& folderPath)
    : wxHyperlinkCtrl(parent, wxID_ANY, "Run records folder", "file:///", wxDefaultPosition, wxDefaultSize,
                      wxHL_DEFAULT_STYLE, kName) {
  open = [](const std::string& path) { return wxLaunchDefaultApplication(wxString::FromUTF8(path)); };
  Bind(wxEVT_HYPERLINK, &RecordsFolderLink::OnClick, this);
  SetFolder(folderPath);
}

void RecordsFolderLink::SetFolder(const std::string& folderPath) {
  folder = folderPath;
  const wxString path = wxString::FromUTF8(folder);
  // DirName reads the path as a folder, so the URL names the folder itself.
  SetURL(wxFileName::FileNameToURL(wxFileName::DirName(path)));
  SetToolTip(path);
}

bool RecordsFolderLink::OpenFolder() {
  std::error_code ignored;
  // The error is ignored: whether the folder already existed or could not be made, the opener is
  // tried and reports the failure.
  std::filesystem::create_directories(folder, ignored);
  return open && open(folder);
}

void RecordsFolderLink::OnClick(wxHyperlinkEvent&) {
  // Handled here, never passed on: the toolkit would hand the URL to a web browser.
  if (OpenFolder()) return;
  auto* window = dynamic_cast<mainWindow*>(wxGetTopLevelParent(this));
  if (window != nullptr && window->showMessage) {
    window->showMessage(wxString::Format("Could not open the folder %s", wxString::FromUTF8(folder)), "Error");
  }
}

void mainWindow::ShowRecordsFolder(const std::string& folder) {
  // The History page opens a run's own record page from there.
  historyPage->SetRecordsFolder(folder);
  // Found by its name, so the panel holds at most one such link.
  auto* link = dynamic_cast<RecordsFolderLink*>(aboutPanel->FindWindow(RecordsFolderLink::kName));
  if (folder.empty()) {
    if (link != nullptr) link->Destroy();
  } else if (link != nullptr) {
    link->SetFolder(folder);
  } else if (wxSizer* box = aboutLink->GetContainingSizer()) {
    link = new RecordsFolderLink(aboutPanel, folder);
    box->Add(link, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxALIGN_CENTER_HORIZONTAL, 5);
  }
  aboutPanel->Layout();
}
