// The window read under the theme the test runs with (GTK_THEME): every text
// the program puts on a background of its own choosing is drawn in a colour
// that reads on it, and what shows nothing does not glow. Run once under the
// light and once under the dark theme (NERIVO_EXPECT_THEME says which).
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "tests/ui/GuiTest.h"
#include "tests/ui/WindowControls.h"
#include "tests/ui/WidgetPixels.h"
#include "ui/layout/LayoutStyle.h"
#include "ui/mainWindow.h"

wxApp* CreateTestApp() { return new wxApp; }

namespace {

using nerivo::layout::ContrastRatio;

// The window itself, built as this type so that its controls can be named.
using Controls = nerivo::test::WindowControls;

bool ExpectDark() {
  const char* expected = std::getenv("NERIVO_EXPECT_THEME");
  return expected != nullptr && std::strcmp(expected, "dark") == 0;
}

// The colour most of the control is drawn in (its background), the colour
// that stands out most from it (the strongest stroke of its text), and their
// contrast.
struct TextOnGround {
  wxColour ground;
  wxColour ink;
  double contrast = 0;
  bool drawn = false;
};

TextOnGround ReadText(wxWindow* control) {
  const WidgetPixels pixels(control);
  TextOnGround read;
  if (!pixels.Drawn()) return read;
  std::map<unsigned long, int> counts;
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) {
      if (pixels.Painted(x, y)) ++counts[pixels.At(x, y).GetRGB()];
    }
  }
  if (counts.empty()) return read;
  unsigned long most = counts.begin()->first;
  for (const auto& [rgb, n] : counts) {
    if (n > counts[most]) most = rgb;
  }
  read.ground.SetRGB(most);
  read.drawn = true;
  // Inside the frame only, so that a border line is not taken for text.
  for (int y = 2; y < pixels.height - 2; ++y) {
    for (int x = 2; x < pixels.width - 2; ++x) {
      if (!pixels.Painted(x, y)) continue;
      const double contrast = ContrastRatio(pixels.At(x, y), read.ground);
      if (contrast > read.contrast) {
        read.contrast = contrast;
        read.ink = pixels.At(x, y);
      }
    }
  }
  return read;
}

// The control as drawn once it has settled: the theme may fade a new
// background in over a few frames, and a busy machine draws them late. Two
// looks a tenth of a second apart that agree, within three seconds.
TextOnGround ReadSettledText(wxWindow* control) {
  TextOnGround last = ReadText(control);
  for (int i = 0; i < 30; ++i) {
    wxMilliSleep(100);
    wxTheApp->Yield(true);
    const TextOnGround now = ReadText(control);
    if (now.drawn && last.drawn && now.ground == last.ground && now.ink == last.ink) return now;
    last = now;
  }
  return last;
}

std::string Describe(const TextOnGround& read) {
  return "text " + read.ink.GetAsString(wxC2S_HTML_SYNTAX).ToStdString() + " on " +
         read.ground.GetAsString(wxC2S_HTML_SYNTAX).ToStdString() + ", contrast " + std::to_string(read.contrast);
}

class ThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = BuildQuietly([] { return new Controls(nullptr); });
    window->SetSize(1000, 800);
    window->Show();
    window->ShowConnected(true);
    wxTheApp->Yield(true);
  }
  void TearDown() override {
    window->Destroy();
    wxTheApp->ProcessIdle();
  }
  void ShowPage(const wxString& label) {
    for (size_t i = 0; i < window->mainNotebook->GetPageCount(); ++i) {
      if (window->mainNotebook->GetPageText(i) == label) window->mainNotebook->ChangeSelection(i);
    }
    window->Layout();
    wxTheApp->Yield(true);
  }
  Controls* window = nullptr;
};

TEST_F(ThemeTest, TheThemeIsTheOneAskedFor) {
  EXPECT_EQ(nerivo::layout::DarkTheme(), ExpectDark());
  const wxColour ground = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
  EXPECT_EQ(nerivo::layout::TextOn(ground) == *wxWHITE, ExpectDark()) << ground.GetAsString().ToStdString();
}

TEST_F(ThemeTest, InformationPageTextReadsOnItsFields) {
  window->SetModel("SD-DUP 1-20");
  const uint8_t serial[6] = {0x00, 0x1a, 0xff, 0x10, 0x02, 0xb3};
  window->SetSerialNumber(serial);
  window->SetDuplicationCount(48213);
  window->SetMotherboardFirmware("v2026.12.15.0800");
  window->AddModule(true, 1, 2, 1, 0);
  window->AddModule(true, 1, 3, 0, 0);
  window->AddModule(true, 1, 3, 0, 0);
  ShowPage("Information");
  const struct {
    const char* what;
    wxWindow* control;
  } fields[] = {
      {"model", window->modelText},
      {"serial number", window->serialNumberText},
      {"duplication count", window->duplicationCountText},
      {"motherboard firmware", window->motherboardFirmwareText},
      {"master module line", window->ModuleVersionLabel(0)->GetParent()},
      {"first slave line", window->ModuleVersionLabel(1)->GetParent()},
      {"second slave line", window->ModuleVersionLabel(2)->GetParent()},
  };
  for (const auto& field : fields) {
    const TextOnGround read = ReadText(field.control);
    ASSERT_TRUE(read.drawn) << field.what;
    std::printf("%s: %s\n", field.what, Describe(read).c_str());
    EXPECT_GE(read.contrast, 4.5) << field.what << ": " << Describe(read);
    // On a dark theme the fields are no light blocks.
    if (ExpectDark()) {
      EXPECT_EQ(nerivo::layout::TextOn(read.ground), *wxWHITE) << field.what << ": " << Describe(read);
    }
  }
}

TEST_F(ThemeTest, EditedNumberFieldsKeepTheirTextReadable) {
  // Ready: the page takes edits (a disabled field may be drawn faint).
  window->UpdateProcessStatus(nerivo::kUnknownTime, nerivo::kUnknownTime, nerivo::SizeProgress{0, 0}, -1, 0, 3, false,
                              nerivo::kButtonStart, 0);
  ShowPage("Duplication Settings");
  // The custom size is ticked as the operator would, so that its field takes
  // entries by the page's own rules.
  window->customSizeCheck->SetValue(true);
  wxCommandEvent ticked(wxEVT_CHECKBOX, window->customSizeCheck->GetId());
  ticked.SetEventObject(window->customSizeCheck);
  ticked.SetInt(1);
  window->customSizeCheck->GetEventHandler()->ProcessEvent(ticked);
  const struct {
    const char* what;
    wxTextCtrl* text;
    const char* typed;
  } entries[] = {
      {"pattern, valid", window->patternText, "55AA"},
      {"pattern, not a number", window->patternText, "55XZ"},
      {"custom size, valid", window->customSizeText, "1024"},
      {"custom size, not a number", window->customSizeText, "12q"},
  };
  for (const auto& entry : entries) {
    entry.text->Enable();
    entry.text->ChangeValue(entry.typed);
    wxCommandEvent typed(wxEVT_TEXT, entry.text->GetId());
    typed.SetEventObject(entry.text);
    entry.text->GetEventHandler()->ProcessEvent(typed);
    const TextOnGround read = ReadSettledText(entry.text);
    ASSERT_TRUE(read.drawn) << entry.what;
    std::printf("%s: %s\n", entry.what, Describe(read).c_str());
    EXPECT_GE(read.contrast, 4.5) << entry.what << ": " << Describe(read);
  }
  // The line that names the entries that do not parse, on the page's ground.
  wxWindow* note = wxWindow::FindWindowByName("Entry problems", window);
  ASSERT_NE(note, nullptr);
  const wxColour ground = note->GetParent()->GetBackgroundColour();
  EXPECT_GE(ContrastRatio(note->GetForegroundColour(), ground), 4.5)
      << note->GetForegroundColour().GetAsString().ToStdString() << " on " << ground.GetAsString().ToStdString();
}

TEST_F(ThemeTest, LampsThatShowNothingDoNotGlow) {
  window->SetErrorLed(false);
  const wxColour ground = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
  for (wxWindow* lamp : {static_cast<wxWindow*>(window->connectedLed), static_cast<wxWindow*>(window->errorLed)}) {
    window->ShowDisconnected();
    const wxColour off = lamp->GetBackgroundColour();
    // Nearer the window's own ground than white is, and still seen on it.
    if (ExpectDark()) {
      EXPECT_LT(ContrastRatio(off, ground), ContrastRatio(off, *wxWHITE)) << off.GetAsString().ToStdString();
    } else {
      EXPECT_EQ(off, wxColour(230, 230, 230));
    }
    EXPECT_GT(ContrastRatio(off, ground), 1.05) << off.GetAsString().ToStdString();
  }
  // The colours of states stay what they are under every theme.
  window->SetErrorLed(true);
  EXPECT_EQ(window->errorLed->GetBackgroundColour(), wxColour(255, 113, 91));
  window->ShowConnected(true);
  EXPECT_EQ(window->connectedLed->GetBackgroundColour(), wxColour(113, 255, 91));
}

}  // namespace

namespace {

// Pixels inside a tile's frame that stand out from its fill (contrast 3:1 or
// more): the strokes of its mark.
int MarkPixels(wxWindow* tile, const wxColour& fill) {
  const WidgetPixels pixels(tile);
  int marked = 0;
  for (int y = 2; y < pixels.height - 2; ++y) {
    for (int x = 2; x < pixels.width - 2; ++x) {
      if (pixels.Painted(x, y) && ContrastRatio(pixels.At(x, y), fill) >= 3.0) ++marked;
    }
  }
  return marked;
}

// The passed and failed marks show on the tiles' own colours, so the result
// reads without telling green from red.
TEST_F(ThemeTest, CardMarksAreDrawnOverTheTileColour) {
  window->AddModule(true, 2, 14, 1, 0);  // master
  window->AddModule(true, 2, 14, 0, 0);  // slave 1
  ShowPage("Port Status");
  const struct {
    int port;
    int code;  // display code: 1 green, 4 red, 0 grey
    nerivo::CardMark mark;
    wxColour fill;
  } cases[] = {
      {0, 1, nerivo::CardMark::Passed, wxColour(113, 255, 91)},
      {1, 4, nerivo::CardMark::Failed, wxColour(255, 113, 91)},
      {2, 1, nerivo::CardMark::None, wxColour(113, 255, 91)},
      {3, 4, nerivo::CardMark::None, wxColour(255, 113, 91)},
  };
  for (const auto& c : cases) {
    window->SetCardStatus(1, c.port, c.code);
    window->SetCardMark(1, c.port, c.mark);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    wxWindow* tile = window->CardTile(1, c.port);
    ASSERT_EQ(tile->GetBackgroundColour(), c.fill);
    const int marked = MarkPixels(tile, c.fill);
    std::printf("port %d: %d mark pixels on a %dx%d tile\n", c.port, marked, tile->GetSize().x, tile->GetSize().y);
    if (c.mark == nerivo::CardMark::None) {
      EXPECT_EQ(marked, 0) << "a tile without a mark is its colour alone";
    } else {
      EXPECT_GE(marked, 6) << "the mark stands out from the fill";
    }
  }
}

}  // namespace

namespace {

// The choice is disabled while a box is connected, yet its text names that
// box: it reads as text, not as the theme's faint grey.
TEST_F(ThemeTest, TheConnectedBoxNameReadsInTheDeviceChoice) {
  window->SetDeviceList({"SD-DUP 1x20 00123456789a"});
  window->ShowConnected(true);
  ASSERT_FALSE(window->deviceChoice->IsEnabled());
  const TextOnGround read = ReadSettledText(window->deviceChoice);
  ASSERT_TRUE(read.drawn);
  std::printf("device choice: %s\n", Describe(read).c_str());
  EXPECT_GE(read.contrast, 4.5) << Describe(read);
}

}  // namespace
