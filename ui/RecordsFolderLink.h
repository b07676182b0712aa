// The About page's link to the run records folder: a click opens the folder
// in the desktop's file manager.
#pragma once

#include <wx/hyperlink.h>

#include <functional>
#include <string>

class RecordsFolderLink : public wxHyperlinkCtrl {
 public:
  static constexpr const char* kName = "recordsFolderLink";

  RecordsFolderLink(wxWindow* parent, const std::string& folder);

  void SetFolder(const std::string& folder);

  // Makes the folder when it is missing and opens it; false when it could
  // not be opened (the window then says so).
  bool OpenFolder();

  // How a folder is opened: the desktop's default application for it. Tests
  // replace it.
  std::function<bool(const std::string& folder)> open;

 private:
  void OnClick(wxHyperlinkEvent& event);

  std::string folder;
};
