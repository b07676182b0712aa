#include "app/DesktopIntegration.h"

#include <sys/stat.h>
#include <wx/app.h>
#include <wx/display.h>
#include <wx/log.h>
#include <wx/notebook.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "app/UserFolders.h"
#include "ui/mainWindow.h"

namespace nerivo {

bool DesktopIntegration::raisedAnother = false;

namespace {

wxWindow* FirstNotebook(wxWindow* parent) {
  for (wxWindow* child : parent->GetChildren()) {
    if (wxDynamicCast(child, wxNotebook) != nullptr) return child;
    if (wxWindow* found = FirstNotebook(child)) return found;
  }
  return nullptr;
}

}  // namespace

DesktopIntegration::DesktopIntegration(OperatorPort& port)
    : port(port), Debug([this](const std::string& text) {
        if (mainWindow* window = this->port.Window()) window->AppendDebugLog("%s", text.c_str());
      }) {}

bool DesktopIntegration::AnotherInstanceRuns() {
  raisedAnother = false;
  instanceChecker = std::make_unique<wxSingleInstanceChecker>();
  // The guard's lock file lives beside the socket in the runtime folder, out
  // of the operator's sight; without one, hidden in the home folder.
  const std::string runtime = RuntimeFolder();
  const wxString user = wxGetUserId();
  const bool made = !runtime.empty() && (mkdir(runtime.c_str(), 0700) == 0 || errno == EEXIST)
                        ? instanceChecker->Create("lock", wxString::FromUTF8(runtime))
                        : instanceChecker->Create("." + wxTheApp->GetAppName() + "-" + user + ".lock");
  // A guard that cannot be made does not stop the program.
  if (!made) return false;
  if (!instanceChecker->IsAnotherRunning()) return false;
  // The running one brings its window forward: this start has done its job.
  if (InstanceChannel::AskToRaise(DefaultInstanceSocket(), 3000)) {
    instanceChecker.reset();
    raisedAnother = true;
    return true;
  }
  wxLogError("Another program instance is already running, aborting.");
  // Shown now, before the process ends.
  wxLog::FlushActive();
  instanceChecker.reset();
  return true;
}

void DesktopIntegration::AnnounceRunEnd(const RunRecord& record) {
  commandServer.OnRunEnded(record);
  wxWeakRef<mainWindow> shown = port.Window();
  runAttention.RunEnded(record, [shown](const std::string& line) {
    if (shown) shown->AppendDebugLog("%s\r\n", line.c_str());
  });
}

void DesktopIntegration::ListenForSecondStarts() {
  const std::string path = DefaultInstanceSocket();
  if (path.empty()) {
    Debug("No runtime folder ($XDG_RUNTIME_DIR): a second start cannot bring this window forward\r\n");
    return;
  }
  const std::string error = instanceChannel.Listen(
      path, [this] { BringWindowForward(); },
      [this](const std::string& line, const std::shared_ptr<InstanceChannel::Session>& session) {
        commandServer.OnRequest(line, session);
      },
      [this](const std::string& why) {
        Debug("Instance socket: %s\r\n", why.c_str());
        if (mainWindow* window = port.Window()) window->AppendDeviceLog("Command line: %s\r\n", why.c_str());
      });
  if (!error.empty()) Debug("A second start cannot bring this window forward: %s\r\n", error.c_str());
}

void DesktopIntegration::BringWindowForward() {
  mainWindow* window = port.Window();
  if (!window) return;
  if (window->IsIconized()) window->Iconize(false);
  // Showing the window again would start it afresh, its focus on Connect or
  // Disconnect among it: only a hidden one is shown.
  if (!window->IsShown()) window->Show();
  window->Raise();
  // On the page tabs, where a stray Enter or Space does nothing; after
  // whatever the window still has queued.
  wxWeakRef<mainWindow> raised = window;
  window->CallAfter([raised] {
    if (!raised) return;
    if (wxWindow* tabs = FirstNotebook(raised)) {
      tabs->SetFocus();
    } else {
      raised->SetFocus();
    }
  });
  Debug("Window brought forward for a second start\r\n");
}

void DesktopIntegration::LoadUserConfig(const std::string& folder) {
  mainWindow* window = port.Window();
  userConfig = UserConfig(folder);
  const std::string problem = userConfig.Load();
  if (!window) return;
  if (!problem.empty()) Debug("%s\r\n", problem.c_str());
  window->SetImageStartFolder(userConfig.ImageFolder());
  const std::optional<WindowPlace> place = userConfig.Window();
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

void DesktopIntegration::RememberWindowPlace() {
  mainWindow* window = port.Window();
  if (!window || userConfig.Folder().empty()) return;
  WindowPlace place;
  place.maximized = window->IsMaximized();
  const std::optional<WindowPlace> before = userConfig.Window();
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

void DesktopIntegration::RememberImageFolder(const std::string& path) {
  mainWindow* window = port.Window();
  if (path.empty()) return;
  userConfig.SetImageFolder(FolderOf(path));
  if (window) window->SetImageStartFolder(userConfig.ImageFolder());
  const std::string error = userConfig.Save();
  if (!error.empty()) Debug("%s\r\n", error.c_str());
}

wxString DesktopIntegration::RememberedFirmwareFolder() const {
  return wxString(userConfig.FirmwareFolder().c_str(), *wxConvFileName);
}

void DesktopIntegration::RememberFirmwareFolder(const wxString& chosenPath) {
  const wxCharBuffer bytes = chosenPath.fn_str();
  if (chosenPath.empty() || bytes.data() == nullptr) return;
  userConfig.SetFirmwareFolder(FolderOf(bytes.data()));
  const std::string error = userConfig.Save();
  if (!error.empty()) Debug("%s\r\n", error.c_str());
}

}  // namespace nerivo
