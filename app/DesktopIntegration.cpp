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
#include <memory>
#include <optional>

#include "app/UserFolders.h"
#include "ui/layout/LayoutStyle.h"
#include "ui/mainWindow.h"

namespace nerivo {

bool DesktopIntegration::raisedAnother = false;

namespace {

wxWindow* FirstNotebook(wxWindow* parent) {
  for (wxWindow* child : parent->GetChildren()) {
    if (dynamic_cast<wxNotebook*>(child) != nullptr) return child;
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

void DesktopIntegration::AnnounceBoxLost() {
  wxWeakRef<mainWindow> shown = port.Window();
  runAttention.BoxLost([shown](const std::string& line) {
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
  if (place) PlaceWindow(*window, *place);
}

wxRect PlaceOnScreen(const WindowPlace& place, const wxRect& room, const wxSize& least) {
  // No larger than the room, and no smaller than the window can be (where
  // that is larger than the room, the window manager has the last word).
  const auto fit = [](int wanted, int most, int atLeast) { return std::max(std::min(wanted, most), atLeast); };
  wxRect rect(place.x, place.y, fit(place.width, room.width, least.x), fit(place.height, room.height, least.y));
  // Whole on the screen where it fits, else from the room's top left corner.
  rect.x = std::max(room.x, std::min(rect.x, room.x + room.width - rect.width));
  rect.y = std::max(room.y, std::min(rect.y, room.y + room.height - rect.height));
  return rect;
}

void DesktopIntegration::PlaceWindow(wxTopLevelWindow& window, const WindowPlace& place) {
  // On the screen that holds the place's middle, or else on the window's own.
  const auto half = [](int at, int length) {
    const long long mid = static_cast<long long>(at) + length / 2;
    return static_cast<int>(std::clamp<long long>(mid, -1000000, 1000000));
  };
  const int middle = wxDisplay::GetFromPoint(wxPoint(half(place.x, place.width), half(place.y, place.height)));
  const int own = wxDisplay::GetFromWindow(&window);
  const int display = middle != wxNOT_FOUND ? middle : own != wxNOT_FOUND ? own : 0;
  const wxRect room = wxDisplay(static_cast<unsigned>(display)).GetClientArea();
  // The window opened maximised when its full layout did not fit the
  // screen; the operator's own size wins over that. Asked whatever the
  // window says of itself: the window manager may not have told it yet.
  if (!place.maximized) window.Maximize(false);
  const wxRect rect = PlaceOnScreen(place, room, window.GetMinSize());
  window.SetSize(rect);
  if (place.maximized) {
    window.Maximize();
    return;
  }
  // The window manager unmaximises in its own time and may then put the
  // window back where it first placed it: the first few sizes it gives the
  // window bring the place back with them.
  auto left = std::make_shared<int>(3);
  wxWeakRef<wxTopLevelWindow> placed = &window;
  window.Bind(wxEVT_SIZE, [placed, rect, left](wxSizeEvent& event) {
    event.Skip();
    // Only while the window has the size it was given: a size of the
    // operator's own ends it.
    if (*left <= 0 || !placed || placed->IsMaximized() || event.GetSize() != rect.GetSize()) return;
    --*left;
    placed->CallAfter([placed, rect] {
      if (placed && !placed->IsMaximized()) layout::MoveWindowTo(placed.get(), rect.GetPosition());
    });
  });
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
