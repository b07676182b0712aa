// An image file dropped on the window, or on the settings page's source
// field, is chosen as the picker would choose it: it becomes the picker's
// path, which the main loop reads as the operator's choice. What cannot be
// the image is refused with the reason.
#include <sys/stat.h>
#include <wx/dnd.h>
#include <wx/filepicker.h>

#include "ui/mainWindow.h"

namespace {

class ImageFileDrop : public wxFileDropTarget {
 public:
  explicit ImageFileDrop(mainWindow* window) : window(window) {}
  bool OnDropFiles(wxCoord, wxCoord, const wxArrayString& files) override {
    return window != nullptr && window->DropImageFiles(files);
  }

 private:
  wxWeakRef<mainWindow> window;
};

}  // namespace

void mainWindow::AcceptImageDrops() {
  SetDropTarget(new ImageFileDrop(this));
  // The field's own drop would type the file's address into it.
  sourceFilePicker->GetTextCtrl()->SetDropTarget(new ImageFileDrop(this));
}

wxString mainWindow::ImageDropRefusal(const wxArrayString& files) const {
  if (files.size() != 1) return "Drop one image file at a time.";
  const wxCharBuffer name = files[0].fn_str();
  struct stat info {};
  if (name.data() == nullptr || stat(name.data(), &info) != 0) return "The dropped file cannot be found.";
  if (S_ISDIR(info.st_mode)) return "A folder cannot be the image: drop the image file itself.";
  if (!S_ISREG(info.st_mode)) return "Only a regular file can be the image.";
  // Whatever page is on show: the settings page counts as hidden whenever
  // another page is in front.
  if (!boxConnected) return "Connect to a box first.";
  if (!sourceFilePicker->IsThisEnabled()) {
    return "To use an image, choose \"Image File\" as the data source on the Duplication Settings page.";
  }
  if (!sourceFilePicker->IsEnabled()) return "The image cannot be changed while the box is busy.";
  return {};
}

bool mainWindow::DropImageFiles(const wxArrayString& files) {
  const wxString refusal = ImageDropRefusal(files);
  if (!refusal.empty()) {
    if (showMessage) showMessage(refusal, "Message");
    return false;
  }
  sourceFilePicker->SetPath(files[0]);
  // As the picker's own dialog does when a file is chosen.
  wxFileDirPickerEvent changed(wxEVT_FILEPICKER_CHANGED, sourceFilePicker, sourceFilePicker->GetId(), files[0]);
  sourceFilePicker->GetEventHandler()->ProcessEvent(changed);
  return true;
}

void mainWindow::SetImageStartFolder(const std::string& folder) {
  if (!folder.empty()) sourceFilePicker->SetInitialDirectory(wxString(folder.c_str(), *wxConvFileName));
}
