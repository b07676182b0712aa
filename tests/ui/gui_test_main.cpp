// Entry point of the GUI test programs: the toolkit is started once on the
// test display, with the application object the program asks for.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>

// Each GUI test program says which application object it runs under.
wxApp* CreateTestApp();

// Cleared while a window is built: the layouts' own assertions are checked by
// their own tests, here only what the behaviour does counts.
bool gToolkitAssertsFail = true;

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A toolkit assertion is a test failure, never a dialog that waits.
  wxSetAssertHandler(
      [](const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
        if (!gToolkitAssertsFail) return;
        ADD_FAILURE() << "toolkit assertion " << cond << " " << msg << " in " << func << " at " << file << ":" << line;
      });
  wxApp::SetInstance(CreateTestApp());
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "The toolkit could not start (no display?)\n");
    return 1;
  }
  wxLog::SetActiveTarget(new wxLogStderr);
  const int result = RUN_ALL_TESTS();
  wxEntryCleanup();
  return result;
}
