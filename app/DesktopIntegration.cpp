// What the program does as a citizen of the user's desktop: it tells an
// operator away from the window that a run has ended, brings its window
// forward when it is started a second time, and remembers its window's place
// and the folders the operator last chose files in.
#include <wx/display.h>

#include <algorithm>
#include <cstdio>

#include "app/NerivoManager.h"

void NerivoManager::AnnounceRunEnd(const nerivo::RunRecord& record) {
  wxWeakRef<mainWindow> shown = window.get();
  runAttention.RunEnded(record, [shown](const std::string& line) {
    if (shown) shown->AppendDebugLog("%s\r\n", line.c_str());
  });
}

void NerivoManager::ListenForSecondStarts() {
  const std::string path = nerivo::DefaultInstanceSocket();
  if (path.empty()) {
    Debug("No runtime folder ($XDG_RUNTIME_DIR): a second start cannot bring this window forward\r\n");
    return;
  }
  const std::string error = instanceChannel.Listen(path, [this] { BringWindowForward(); });
  if (!error.empty()) Debug("A second start cannot bring this window forward: %s\r\n", error.c_str());
}

void NerivoManager::BringWindowForward() {
  if (!window) return;
  if (window->IsIconized()) window->Iconize(false);
  window->Show();
  window->Raise();
  window->SetFocus();
  Debug("Window brought forward for a second start\r\n");
}

void NerivoManager::LoadUserConfig(const std::string& folder) {
  userConfig = nerivo::UserConfig(folder);
  const std::string problem = userConfig.Load();
  if (!window) return;
  if (!problem.empty()) Debug("%s\r\n", problem.c_str());
  window->SetImageStartFolder(userConfig.ImageFolder());
  const std::optional<nerivo::WindowPlace> place = userConfig.Window();
  if (!place) return;
  // Only where a screen shows it now, and no larger than that screen.
  const int display = wxDisplay::GetFromPoint(wxPoint(place->x + place->width / 2, place->y + place->height / 2));
  if (display == wxNOT_FOUND) return;
  const wxRect room = wxDisplay(static_cast<unsigned>(display)).GetClientArea();
  wxRect rect(place->x, place->y, std::min(place->width, room.width), std::min(place->height, room.height));
  rect.x = std::clamp(rect.x, room.x, room.GetRight() - rect.width + 1);
  rect.y = std::clamp(rect.y, room.y, room.GetBottom() - rect.height + 1);
  window->SetSize(rect);
  if (place->maximized) window->Maximize();
}

void NerivoManager::RememberWindowPlace() {
  if (!window || userConfig.Folder().empty()) return;
  nerivo::WindowPlace place;
  place.maximized = window->IsMaximized();
  const std::optional<nerivo::WindowPlace> before = userConfig.Window();
  if (place.maximized && before) {
    // The size to come back to from maximised is the one before.
    place = *before;
    place.maximized = true;
  } else {
    const wxRect rect = window->GetRect();
    place = {rect.x, rect.y, rect.width, rect.height, place.maximized};
  }
  userConfig.SetWindow(place);
  const std::string error = userConfig.Save();
  if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
}

void NerivoManager::RememberImageFolder(const std::string& path) {
  if (path.empty()) return;
  userConfig.SetImageFolder(nerivo::FolderOf(path));
  if (window) window->SetImageStartFolder(userConfig.ImageFolder());
  const std::string error = userConfig.Save();
  if (!error.empty()) Debug("%s\r\n", error.c_str());
}

wxString NerivoManager::RememberedFirmwareFolder() const {
  return wxString(userConfig.FirmwareFolder().c_str(), *wxConvFileName);
}

void NerivoManager::RememberFirmwareFolder(const wxString& chosenPath) {
  const wxCharBuffer bytes = chosenPath.fn_str();
  if (chosenPath.empty() || bytes.data() == nullptr) return;
  userConfig.SetFirmwareFolder(nerivo::FolderOf(bytes.data()));
  const std::string error = userConfig.Save();
  if (!error.empty()) Debug("%s\r\n", error.c_str());
}
