// The settings form on a real window under the test display: the records
// its handlers queue, how it shows a settings record, and the image path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/dnd.h>
#include <wx/spinctrl.h>
#include <wx/tooltip.h>
#include <wx/weakref.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/SettingsClicks.h"
#include "tests/ui/GuiTest.h"
#include "tests/ui/WindowControls.h"
#include "ui/mainWindow.h"

// Drives the settings form of a real main window under the test display and checks what each
// operator action leaves behind: the records in the window's click queue, entry colours and tool
// tips, the Save button, the debug log and the enabled state of dependent controls.
// SettingsFormTest builds and shows a window for every test and destroys it afterwards. Its Type,
// Choose, Check, Spin and Press helpers reach controls through member pointers and send the event
// the toolkit would send. TakeClicks drains the queue so each case starts empty.
// SettingsFormImagePath adds a temporary folder for image-path checks, and ImageDropTest captures
// the window's messages to check file drops.
wxApp* CreateTestApp() { return new wxApp; }

namespace {

using nerivo::ClickInfo;
using nerivo::DuplicationSettings;

using Controls = nerivo::test::WindowControls;

// Background of an entry whose text was taken; tests compare exact RGB values, so the form's
// colours and these constants must change together.
const wxColour kWhite(255, 255, 255);
// Background the form gives a refused entry, compared exactly against the entry's background
// colour.
const wxColour kError(255, 200, 200);

// Builds a settings record from fifteen values given in field order, so tables can list whole
// records on one line; values wider than a byte are cut by the uint8_t casts to their low eight
// bits.
DuplicationSettings Record(int duplicate, int verify, int source, int pattern, int microSd, int slaveRule,
                           int masterRule, int custom, int size, int unit, int offset, int mediaTest, int thousandths,
                           int attempts, int allowed) {
  // Value-initialised, so fields this helper never sets, such as reserved18, start as zero rather
  // than indeterminate.
  DuplicationSettings s{};
  s.duplicate = duplicate;
  s.verify = verify;
  s.dataSource = source;
  // The 16-bit pattern is split across two bytes, high first: 0xA55A gives patternHigh 0xA5 and
  // patternLow 0x5A.
  s.patternHigh = static_cast<uint8_t>(pattern >> 8);
  s.patternLow = static_cast<uint8_t>(pattern);
  s.microSdMode = static_cast<uint8_t>(microSd);
  s.slaveSizeRule = static_cast<uint8_t>(slaveRule);
  s.masterSizeRule = static_cast<uint8_t>(masterRule);
  s.customSize = static_cast<uint8_t>(custom);
  s.customSizeValue = size;
  s.customUnit = static_cast<uint8_t>(unit);
  s.customOffsetValue = offset;
  s.mediaTest = mediaTest;
  s.mediaTestThousandths = thousandths;
  s.recoveryAttempts = attempts;
  s.allowedRecoveries = allowed;
  return s;
}

// Formats one record as brace-wrapped hex bytes, e.g. {11, 0xAA, 0x55} becomes "{0B AA 55}", so a
// failed comparison prints every byte.
std::string Hex(const ClickInfo& click) {
  std::string text;
  char byte[4];
  for (const uint8_t b : click) {
    // The four-byte buffer holds a separating space, two hex digits and the terminator; the space
    // is left out before the first byte only.
    std::snprintf(byte, sizeof byte, "%s%02X", text.empty() ? "" : " ", b);
    text += byte;
  }
  return "{" + text + "}";
}

// Concatenates the records in queue order; an empty list gives an empty string, which differs from
// any queued record, so an unexpected or missing record always fails the comparison.
std::string Hex(const std::vector<ClickInfo>& clicks) {
  std::string text;
  for (const ClickInfo& c : clicks) text += Hex(c);
  return text;
}

// Fixture owning one shown main window per test, with helpers that act like the operator and read
// the form back.
class SettingsFormTest : public ::testing::Test {
 public:  // the table of cases acts through the fixture
  // Builds the window through BuildQuietly, shows it, and yields so events raised while building
  // and showing are handled before a test starts acting.
  void SetUp() override {
    window = BuildQuietly([] { return new mainWindow(nullptr); });
    window->Show();
    wxTheApp->Yield(true);
  }
  // The weak reference is null if the window is already gone; Destroy defers deletion, and
  // ProcessIdle lets that pending deletion run before the next test builds its own window.
  void TearDown() override {
    if (window) window->Destroy();
    wxTheApp->ProcessIdle();
  }

  // Reads a control through a member pointer, so tables can name a control before the window that
  // owns it exists and resolve it against the current window when the case runs.
  template <typename T>
  T* Get(T* mainWindowStatic::*member) {
    return window->*member;
  }

  // Fills in the id and source the toolkit would set, then processes the event synchronously, so
  // the form's handlers have run and queued their records before Send returns.
  void Send(wxWindow* control, wxCommandEvent& event) {
    event.SetId(control->GetId());
    event.SetEventObject(control);
    control->GetEventHandler()->ProcessEvent(event);
  }

  // The operator's actions, each with the event the toolkit sends for it.
  void Type(wxTextCtrl* text, const char* value) { text->SetValue(wxString::FromUTF8(value)); }
  // SetSelection raises no event, so the choice event is sent by hand with the item index as its
  // int, as a real selection would deliver it.
  void Choose(wxChoice* choice, int item) {
    choice->SetSelection(item);
    wxCommandEvent event(wxEVT_CHOICE);
    event.SetInt(item);
    Send(choice, event);
  }
  // Setting the box's value raises no event either; the checkbox event carries 1 or 0 to match the
  // new state.
  void Check(wxCheckBox* box, bool checked) {
    box->SetValue(checked);
    wxCommandEvent event(wxEVT_CHECKBOX);
    event.SetInt(checked ? 1 : 0);
    Send(box, event);
  }
  // The spin event carries the new value as its position, the value a handler reading the event
  // would see.
  void Spin(wxSpinCtrl* spin, int value) {
    spin->SetValue(value);
    wxSpinEvent event(wxEVT_SPINCTRL);
    event.SetPosition(value);
    Send(spin, event);
  }
  // A button press carries no value; the button's id and source identify it to the handler.
  void Press(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON);
    Send(button, event);
  }

  // Copies the queued records in order and empties the queue, so each check sees only the records
  // of one action and the next action starts from an empty queue.
  std::vector<ClickInfo> TakeClicks() {
    std::vector<ClickInfo> clicks(window->clickQueue.begin(), window->clickQueue.end());
    window->clickQueue.clear();
    return clicks;
  }

  // What an operator who touches every control of the form, each left as
  // shown, queues: the form's whole record, as the main loop would apply it.
  DuplicationSettings TouchEveryControl(const DuplicationSettings& start) {
    // Each control is set to the value it already shows, so every handler queues the record for
    // what the form displays without changing anything on it.
    Choose(Get(&Controls::operationModeChoice), Get(&Controls::operationModeChoice)->GetSelection());
    Choose(Get(&Controls::dataSourceChoice), Get(&Controls::dataSourceChoice)->GetSelection());
    // The temporary from utf8_str lives until the end of the full expression, so the text pointer
    // stays valid while Type copies it back.
    Type(Get(&Controls::patternText), Get(&Controls::patternText)->GetValue().utf8_str());
    Check(Get(&Controls::microSdModeCheck), Get(&Controls::microSdModeCheck)->GetValue());
    Choose(Get(&Controls::slaveSizeChoice), Get(&Controls::slaveSizeChoice)->GetSelection());
    Choose(Get(&Controls::masterSizeChoice), Get(&Controls::masterSizeChoice)->GetSelection());
    Check(Get(&Controls::customSizeCheck), Get(&Controls::customSizeCheck)->GetValue());
    Type(Get(&Controls::customSizeText), Get(&Controls::customSizeText)->GetValue().utf8_str());
    Choose(Get(&Controls::customUnitsChoice), Get(&Controls::customUnitsChoice)->GetSelection());
    Type(Get(&Controls::customOffsetText), Get(&Controls::customOffsetText)->GetValue().utf8_str());
    Check(Get(&Controls::mediaTestCheck), Get(&Controls::mediaTestCheck)->GetValue());
    Type(Get(&Controls::mediaTestSizeText), Get(&Controls::mediaTestSizeText)->GetValue().utf8_str());
    Check(Get(&Controls::recoveryCheck), Get(&Controls::recoveryCheck)->GetValue());
    // The two spins come last; their records hold recovery attempts and allowed recoveries as the
    // form shows them.
    Spin(Get(&Controls::recoveryAttemptsSpin), Get(&Controls::recoveryAttemptsSpin)->GetValue());
    Spin(Get(&Controls::allowedRecoveriesSpin), Get(&Controls::allowedRecoveriesSpin)->GetValue());
    // Records are applied in queue order onto the caller's starting record, so a later record for
    // a field overrides an earlier one, just as the main loop would apply them.
    DuplicationSettings applied = start;
    std::string log;
    for (const ClickInfo& click : TakeClicks()) {
      // Each queued record must be accepted by the apply step; the hex dump names the record that
      // was not.
      EXPECT_EQ(nerivo::ApplySettingsClick(applied, click, log), nerivo::SettingsClickResult::Applied) << Hex(click);
    }
    return applied;
  }

  // Every control of the form: its value and whether it can be used.
  std::string FormState() {
    // Builds one line per control in a fixed order, so a whole form can be compared against a
    // single expected string.
    std::ostringstream out;
    // IsThisEnabled reads the control's own enabled flag, not its parents', so " (off)" marks only
    // controls the form itself switched off.
    const auto on = [](const wxWindow* w) { return w->IsThisEnabled() ? "" : " (off)"; };
    const auto choice = [&](const char* name, wxChoice* c) {
      // A choice with no selection prints "-", which keeps a value the form has no item for
      // distinguishable from item 0.
      out << name << ": " << (c->GetSelection() == wxNOT_FOUND ? "-" : c->GetStringSelection().utf8_str().data())
          << on(c) << "\n";
    };
    const auto text = [&](const char* name, wxTextCtrl* t) {
      out << name << ": " << t->GetValue().utf8_str().data() << on(t) << "\n";
    };
    const auto check = [&](const char* name, wxCheckBox* c) {
      out << name << ": " << (c->GetValue() ? "[x]" : "[ ]") << on(c) << "\n";
    };
    const auto spin = [&](const char* name, wxSpinCtrl* s) { out << name << ": " << s->GetValue() << on(s) << "\n"; };
    // Labels and the file picker have no value worth showing here, only whether they are usable.
    const auto label = [&](const char* name, wxWindow* l) { out << name << on(l) << "\n"; };
    // The expected strings in ShowsARecordInEveryControlWithoutQueueing list controls in this same
    // order, so both must change together.
    choice("mode", Get(&Controls::operationModeChoice));
    choice("source", Get(&Controls::dataSourceChoice));
    label("file label", Get(&Controls::sourceFileLabel));
    label("file picker", Get(&Controls::sourceFilePicker));
    label("pattern label", Get(&Controls::patternLabel));
    text("pattern", Get(&Controls::patternText));
    choice("slave rule", Get(&Controls::slaveSizeChoice));
    choice("master rule", Get(&Controls::masterSizeChoice));
    check("custom size", Get(&Controls::customSizeCheck));
    text("size", Get(&Controls::customSizeText));
    choice("units", Get(&Controls::customUnitsChoice));
    text("offset", Get(&Controls::customOffsetText));
    check("media test", Get(&Controls::mediaTestCheck));
    label("media size label", Get(&Controls::mediaTestSizeLabel));
    text("media size", Get(&Controls::mediaTestSizeText));
    label("percent label", Get(&Controls::mediaTestPercentLabel));
    check("recovery", Get(&Controls::recoveryCheck));
    label("attempts label", Get(&Controls::recoveryAttemptsLabel));
    spin("attempts", Get(&Controls::recoveryAttemptsSpin));
    label("allowed label", Get(&Controls::allowedRecoveriesLabel));
    spin("allowed", Get(&Controls::allowedRecoveriesSpin));
    check("micro SD", Get(&Controls::microSdModeCheck));
    return out.str();
  }

  // Weak reference to the window: it turns null once the window is destroyed, so TearDown never
  // destroys it twice.
  wxWeakRef<mainWindow> window;
};

// Duplicate & verify from a hex pattern, with every section switched on:
// every control of the form can be used.
const DuplicationSettings kEverythingOn = Record(1, 1, 2, 0xA55A, 0, 0, 0, 1, 1000, 2, 0, 1, 100, 2, 3);

// Table of single edits, each starting from the all-on record; it checks the records queued, the
// entry's colour, whether Save ends up enabled, and the debug line the edit writes.
TEST_F(SettingsFormTest, EachEditQueuesItsRecordsColoursItsTextAndGatesSave) {
  using F = SettingsFormTest;
  // One edit and everything it must leave behind; the colour is compared only when text is set.
  struct Case {
    const char* what;
    std::function<void(F&)> act;
    std::vector<ClickInfo> clicks;
    wxTextCtrl* mainWindowStatic::*text;  // the entry whose colour is checked, or null
    wxColour colour;
    bool saveBefore, saveAfter;
    const char* debugLine;  // or null: no debug line
  };
  using nerivo::MakeClick;
  // Each helper returns an action that captures the member pointer and value by copy and runs
  // later against the fixture it is given.
  const auto type = [](auto member, const char* value) { return [=](F& f) { f.Type(f.Get(member), value); }; };
  const auto choose = [](auto member, int item) { return [=](F& f) { f.Choose(f.Get(member), item); }; };
  const auto check = [](auto member, bool on) { return [=](F& f) { f.Check(f.Get(member), on); }; };
  const auto spin = [](auto member, int value) { return [=](F& f) { f.Spin(f.Get(member), value); }; };
  const auto press = [](auto member) { return [=](F& f) { f.Press(f.Get(member)); }; };
  const auto pattern = &Controls::patternText;
  const auto size = &Controls::customSizeText;
  const auto offset = &Controls::customOffsetText;
  const auto media = &Controls::mediaTestSizeText;
  // Expected queue for refused entries: nothing is queued while the text cannot be taken.
  const std::vector<ClickInfo> none;
  // The pair of records queued whenever recovery is switched off: attempts 0 (one byte) and
  // allowed recoveries 0 (two bytes).
  const std::vector<ClickInfo> recoveryOff{MakeClick(nerivo::CLICK_RECOVERY_ATTEMPTS, {0}),
                                           MakeClick(nerivo::CLICK_ALLOWED_RECOVERIES, {0, 0})};
  // Joins record lists; the first list is taken by value so the table's constants are left
  // unchanged.
  const auto with = [](std::vector<ClickInfo> first, const std::vector<ClickInfo>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
  };
  const auto mode = &Controls::operationModeChoice;
  const auto source = &Controls::dataSourceChoice;
  // Named booleans so the Save before/after columns read as on/off.
  const bool on = true, off = false;
  // clang-format off
  const Case cases[] = {
      // what, action, records queued, entry, its colour, Save before, Save after, debug line
      {"pattern AA55", type(pattern, "AA55"), {{11, 0xAA, 0x55}}, pattern, kWhite, on, on, "Got pattern: AA55\r\n"},
      {"pattern 0x1f", type(pattern, "0x1f"), {{11, 0x00, 0x1F}}, pattern, kWhite, on, on, "Got pattern: 001F\r\n"},
      {"pattern xyz", type(pattern, "xyz"), {{11, 0xFF, 0xFF}}, pattern, kError, on, on, nullptr},
      {"pattern empty", type(pattern, ""), {{11, 0xFF, 0xFF}}, pattern, kError, on, on, nullptr},
      // The field holds four characters: a fifth typed is refused.
      {"pattern 1234 then 5",
       [](F& f) {
         // Types four characters, the most the pattern field holds.
         f.Type(f.Get(&Controls::patternText), "1234");
         // The fifth character is refused by the field, so the records and the debug line show
         // only "1234", its value 0x1234 split as 0x12 and 0x34.
         f.Get(&Controls::patternText)->AppendText("5");
       },
       {{11, 0x12, 0x34}}, pattern, kWhite, on, on, "Got pattern: 1234\r\n"},
      {"duplicate only", choose(mode, 0), with({{12, 1}}, recoveryOff), nullptr, {}, on, on, nullptr},
      {"verify only", choose(mode, 1), {{12, 2}, {21, 0}}, nullptr, {}, on, on, nullptr},
      {"duplicate & verify", choose(mode, 2), {{12, 3}}, nullptr, {}, on, on, nullptr},
      {"master card", choose(source, 0), {{8, 0}}, nullptr, {}, on, on, nullptr},
      // The media test the page unticks is switched off in the record as well.
      {"image file", choose(source, 1), with(with({{8, 1}}, recoveryOff), {{21, 0}}), nullptr, {}, on, on, nullptr},
      {"hex pattern", choose(source, 2), {{8, 2}}, nullptr, {}, on, on, nullptr},
      {"micro SD on", check(&Controls::microSdModeCheck, true), {{14, 1}}, nullptr, {}, on, on, nullptr},
      {"micro SD off", check(&Controls::microSdModeCheck, false), {{14, 0}}, nullptr, {}, on, on, nullptr},
      {"slave rule", choose(&Controls::slaveSizeChoice, 1), {{15, 1}}, nullptr, {}, on, on, nullptr},
      {"master rule", choose(&Controls::masterSizeChoice, 2), {{16, 2}}, nullptr, {}, on, on, nullptr},
      {"units", choose(&Controls::customUnitsChoice, 3), {{19, 3}}, nullptr, {}, on, on, nullptr},
      {"custom size off lets save", check(&Controls::customSizeCheck, false), {{17, 0}}, nullptr, {}, off, on, nullptr},
      {"custom size on", check(&Controls::customSizeCheck, true), {{17, 1}}, nullptr, {}, off, off, nullptr},
      {"size 1000000", type(size, "1000000"), {{18, 0x00, 0x0F, 0x42, 0x40}}, size, kWhite, off, on, nullptr},
      {"size 2147483647", type(size, "2147483647"), {{18, 0x7F, 0xFF, 0xFF, 0xFF}}, size, kWhite, off, on, nullptr},
      {"size 3000000000 would wrap", type(size, "3000000000"), none, size, kError, on, off, nullptr},
      {"size 4294967295", type(size, "4294967295"), none, size, kError, on, off, nullptr},
      {"size 0", type(size, "0"), none, size, kError, on, off, nullptr},
      {"size 4294967296", type(size, "4294967296"), none, size, kError, on, off, nullptr},
      {"size -5", type(size, "-5"), none, size, kError, on, off, nullptr},
      {"size 12MB", type(size, "12MB"), none, size, kError, on, off, nullptr},
      {"size empty", type(size, ""), none, size, kError, on, off, nullptr},
      {"offset 0", type(offset, "0"), {{20, 0, 0, 0, 0}}, offset, kWhite, off, on, nullptr},
      {"offset 2048", type(offset, "2048"), {{20, 0, 0, 0x08, 0x00}}, offset, kWhite, off, on, nullptr},
      {"offset x", type(offset, "x"), none, offset, kError, on, off, nullptr},
      {"media test off", check(&Controls::mediaTestCheck, false), {{21, 0}}, nullptr, {}, on, on, nullptr},
      {"media test on", check(&Controls::mediaTestCheck, true), {{21, 1}}, nullptr, {}, on, on, nullptr},
      {"media 0.1", type(media, "0.1"), {{22, 0, 0, 0, 100}}, media, kWhite, off, on,
       "Got value: 0.100000 => 100\r\n"},
      {"media 100", type(media, "100"), {{22, 0, 0x01, 0x86, 0xA0}}, media, kWhite, off, on,
       "Got value: 100.000000 => 100000\r\n"},
      {"media 1.001 as typed", type(media, "1.001"), {{22, 0, 0, 0x03, 0xE9}}, media, kWhite, off, on,
       "Got value: 1.001000 => 1001\r\n"},
      {"media 100.5", type(media, "100.5"), none, media, kError, on, off, nullptr},
      {"media 0", type(media, "0"), none, media, kError, on, off, nullptr},
      {"media -1", type(media, "-1"), none, media, kError, on, off, nullptr},
      {"media below a thousandth", type(media, "0.0004"), none, media, kError, on, off, nullptr},
      {"media 0,5 as meant", type(media, "0,5"), {{22, 0, 0, 0x01, 0xF4}}, media, kWhite, off, on,
       "Got value: 0.500000 => 500\r\n"},
      {"recovery off", check(&Controls::recoveryCheck, false), recoveryOff, nullptr, {}, on, on, nullptr},
      {"recovery on sends the spins", check(&Controls::recoveryCheck, true), {{24, 2}, {25, 0, 3}}, nullptr, {}, on,
       on, nullptr},
      {"attempts", spin(&Controls::recoveryAttemptsSpin, 3), {{24, 3}}, nullptr, {}, on, on, nullptr},
      {"allowed 1024", spin(&Controls::allowedRecoveriesSpin, 1024), {{25, 4, 0}}, nullptr, {}, on, on, nullptr},
      {"save", press(&Controls::saveSettingsButton), {{9, 0}}, nullptr, {}, on, on, nullptr},
      {"read", press(&Controls::readSettingsButton), {{10, 0}}, nullptr, {}, on, on, nullptr},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Names the case in any failure, since every case runs inside one test.
    SCOPED_TRACE(c.what);
    // Resets the whole form for each case, so one case's edits never carry into the next; showing
    // a record queues nothing, as asserted below.
    window->ShowSettings(kEverythingOn);
    // Save is forced to the case's starting state, so each case shows whether the edit enables or
    // disables it: "size 3000000000" starts enabled and must end disabled, "size 1000000" starts
    // disabled and must end enabled.
    Get(&Controls::saveSettingsButton)->Enable(c.saveBefore);
    // Only the line written by this case's edit may be in the log afterwards.
    window->DebugLogView()->Clear();
    // If showing the record had queued anything, the case stops here rather than blame the edit
    // for records it did not queue.
    ASSERT_TRUE(window->clickQueue.empty());

    c.act(*this);

    // Compared as hex text, so a mismatch prints both sides: e.g. size 1000000 is 0x000F4240, high
    // byte first, giving {12 00 0F 42 40}; media 100 is 100000 thousandths, 0x000186A0.
    EXPECT_EQ(Hex(TakeClicks()), Hex(c.clicks));
    // Cases that edit no text entry have a null member pointer and skip the colour check.
    if (c.text != nullptr) {
      EXPECT_EQ(Get(c.text)->GetBackgroundColour(), c.colour);
    }
    EXPECT_EQ(Get(&Controls::saveSettingsButton)->IsThisEnabled(), c.saveAfter);
    const std::string debug(window->DebugLogView()->GetValue().utf8_str());
    // A case without a debug line requires the log to stay empty, so refused entries must write
    // nothing there.
    EXPECT_EQ(debug, c.debugLine != nullptr ? c.debugLine : "");
  }
}

// Checks that patternValue and patternValid follow the pattern text on every edit, and that
// showing a record resets them and clears error colours.
TEST_F(SettingsFormTest, PatternMembersFollowTheText) {
  window->ShowSettings(kEverythingOn);
  EXPECT_EQ(window->patternValue, 0xA55A);
  EXPECT_EQ(window->patternValid, 1);
  Type(Get(&Controls::patternText), "xyz");
  // Text that is not hex leaves the value at 0xFFFF with the valid flag 0, the same bytes the
  // "pattern xyz" case queues.
  EXPECT_EQ(window->patternValue, 0xFFFF);
  EXPECT_EQ(window->patternValid, 0);
  Type(Get(&Controls::patternText), "12");
  // Fewer than four digits are taken as a smaller value: "12" gives 0x12.
  EXPECT_EQ(window->patternValue, 0x12);
  EXPECT_EQ(window->patternValid, 1);
  // Refilled from the box, the texts lose an earlier error colour.
  Type(Get(&Controls::customSizeText), "0");
  Type(Get(&Controls::patternText), "q");
  window->ShowSettings(kEverythingOn);
  // Only the absence of the error colour is asserted here, not a particular colour.
  EXPECT_NE(Get(&Controls::customSizeText)->GetBackgroundColour(), kError);
  EXPECT_NE(Get(&Controls::patternText)->GetBackgroundColour(), kError);
  EXPECT_EQ(window->patternValue, 0xA55A);
  EXPECT_EQ(window->patternValid, 1);
}

// A refused entry says why, on the page and in the field's tool tip, until a
// taken entry or the box's record replaces it; a wrapped value from the box
// is shown as refused with Save held back.
TEST_F(SettingsFormTest, RefusedEntriesSayWhyOnThePage) {
  // Starts from a record that enables every entry, so both refused texts below come from typing,
  // not from disabled controls.
  window->ShowSettings(kEverythingOn);
  wxTextCtrl* size = Get(&Controls::customSizeText);
  wxTextCtrl* media = Get(&Controls::mediaTestSizeText);
  // 3000000000 exceeds the largest value the size field accepts, 2147483647, so the page states
  // that limit.
  Type(size, "3000000000");
  Type(media, "abc");
  const wxString shown = window->EntryProblemsShown();
  EXPECT_TRUE(shown.Contains("Size: 3000000000 is too large: the box holds at most 2147483647.")) << shown;
  EXPECT_TRUE(shown.Contains("Media test size: enter a percent")) << shown;
  ASSERT_NE(size->GetToolTip(), nullptr);
  // The tool tip carries exactly the same text as the field's stated problem.
  EXPECT_EQ(size->GetToolTip()->GetTip(), window->EntryProblem(size));
  // A taken entry clears its own problem and drops its line from the page while the media problem
  // stays.
  Type(size, "3000");
  EXPECT_EQ(window->EntryProblem(size), "");
  EXPECT_FALSE(window->EntryProblemsShown().Contains("Size:"));
  // Showing a record clears every stated problem, including the one the media entry still had.
  window->ShowSettings(kEverythingOn);
  EXPECT_EQ(window->EntryProblemsShown(), "");
  // Drains the record queued by the taken "3000" entry, so the emptiness check below sees only
  // what showing the wrapped record queues.
  TakeClicks();

  DuplicationSettings wrapped = kEverythingOn;
  // 3000000000 minus 2^32 (4294967296) gives -1294967296, the value 3000000000 becomes in a signed
  // 32-bit field.
  wrapped.customSizeValue = -1294967296;
  window->ShowSettings(wrapped);
  EXPECT_EQ(size->GetValue(), "-1294967296");
  // The wrapped value is shown as typed-in text would be, but marked refused: error colour, a
  // stated problem naming the value, Save disabled.
  EXPECT_EQ(size->GetBackgroundColour(), kError);
  EXPECT_TRUE(window->EntryProblem(size).Contains("the box holds -1294967296")) << window->EntryProblem(size);
  EXPECT_FALSE(Get(&Controls::saveSettingsButton)->IsThisEnabled());
  // Showing even a refused record queues nothing.
  EXPECT_TRUE(window->clickQueue.empty());

  // The unsaved marker adds " *" to the Save button's label, and clearing it restores the plain
  // label.
  window->ShowSettingsUnsaved(true);
  EXPECT_TRUE(window->SettingsUnsavedShown());
  EXPECT_EQ(Get(&Controls::saveSettingsButton)->GetLabel(), "Save Settings *");
  window->ShowSettingsUnsaved(false);
  EXPECT_EQ(Get(&Controls::saveSettingsButton)->GetLabel(), "Save Settings");
}

// Checks how choosing a source or mode switches off, and in some cases clears, the controls that
// no longer apply, and which switch back on when the choice changes again.
TEST_F(SettingsFormTest, ChoicesSwitchTheControlsThatNoLongerApply) {
  window->ShowSettings(kEverythingOn);
  wxCheckBox* mediaTest = Get(&Controls::mediaTestCheck);
  wxCheckBox* recovery = Get(&Controls::recoveryCheck);
  wxSpinCtrl* attempts = Get(&Controls::recoveryAttemptsSpin);
  wxSpinCtrl* allowed = Get(&Controls::allowedRecoveriesSpin);

  // An image file source unticks and disables the media test, turns recovery off with both spins
  // at 0 and disabled, enables the file picker and disables the pattern entry.
  Choose(Get(&Controls::dataSourceChoice), 1);  // image file
  EXPECT_FALSE(mediaTest->GetValue());
  EXPECT_FALSE(mediaTest->IsThisEnabled());
  EXPECT_FALSE(Get(&Controls::mediaTestSizeText)->IsThisEnabled());
  EXPECT_FALSE(recovery->GetValue());
  EXPECT_FALSE(recovery->IsThisEnabled());
  EXPECT_EQ(attempts->GetValue(), 0);
  EXPECT_EQ(allowed->GetValue(), 0);
  EXPECT_FALSE(attempts->IsThisEnabled());
  EXPECT_FALSE(Get(&Controls::allowedRecoveriesLabel)->IsThisEnabled());
  EXPECT_TRUE(Get(&Controls::sourceFilePicker)->IsThisEnabled());
  EXPECT_FALSE(Get(&Controls::patternText)->IsThisEnabled());

  // Back to the master card: media test and recovery can be used again, while both the file picker
  // and the pattern entry stay off.
  Choose(Get(&Controls::dataSourceChoice), 0);  // master card
  EXPECT_TRUE(mediaTest->IsThisEnabled());
  EXPECT_TRUE(recovery->IsThisEnabled());
  EXPECT_TRUE(attempts->IsThisEnabled());
  EXPECT_FALSE(Get(&Controls::sourceFilePicker)->IsThisEnabled());
  EXPECT_FALSE(Get(&Controls::patternText)->IsThisEnabled());

  // Verify only clears and disables the media test but leaves recovery usable.
  Choose(Get(&Controls::operationModeChoice), 1);  // verify only
  EXPECT_FALSE(mediaTest->GetValue());
  EXPECT_FALSE(mediaTest->IsThisEnabled());
  EXPECT_FALSE(Get(&Controls::mediaTestPercentLabel)->IsThisEnabled());
  EXPECT_TRUE(recovery->IsThisEnabled());

  // Duplicate only brings the media test back and disables recovery instead.
  Choose(Get(&Controls::operationModeChoice), 0);  // duplicate only
  EXPECT_TRUE(mediaTest->IsThisEnabled());
  EXPECT_TRUE(Get(&Controls::mediaTestSizeText)->IsThisEnabled());
  EXPECT_FALSE(recovery->IsThisEnabled());
  EXPECT_FALSE(Get(&Controls::recoveryAttemptsLabel)->IsThisEnabled());

  // Recovery unchecked keeps the spins' values, only greyed out.
  window->ShowSettings(kEverythingOn);
  // Unticking recovery greys the spins but keeps the all-on record's values, attempts 2 and
  // allowed 3.
  Check(recovery, false);
  EXPECT_EQ(attempts->GetValue(), 2);
  EXPECT_EQ(allowed->GetValue(), 3);
  EXPECT_FALSE(allowed->IsThisEnabled());
  Check(recovery, true);
  EXPECT_TRUE(allowed->IsThisEnabled());

  // Custom size off disables its size, offset and units together.
  Check(Get(&Controls::customSizeCheck), false);
  EXPECT_FALSE(Get(&Controls::customSizeText)->IsThisEnabled());
  EXPECT_FALSE(Get(&Controls::customOffsetText)->IsThisEnabled());
  EXPECT_FALSE(Get(&Controls::customUnitsChoice)->IsThisEnabled());
  // Media test off disables its size label too.
  Check(mediaTest, false);
  EXPECT_FALSE(Get(&Controls::mediaTestSizeLabel)->IsThisEnabled());
}

// Each case shows one record through the fourteen-value overload and compares every control's
// value and enabled state with the expected form, with nothing queued and nothing logged.
TEST_F(SettingsFormTest, ShowsARecordInEveryControlWithoutQueueing) {
  // One record as shown values and the whole form text FormState must produce.
  struct Case {
    const char* what;
    std::vector<int> args;  // the fourteen values of the record
    const char* form;
  };
  const Case cases[] = {
      {"hex pattern, everything on",
       {3, 2, 0xA55A, 1, 1, 2, 1, 1000000, 3, 2048, 1, 2500, 3, 1024},
       "mode: Duplicate & Verify\n"
       "source: Hex Pattern\n"
       "file label (off)\n"
       "file picker (off)\n"
       "pattern label\n"
       "pattern: A55A\n"
       "slave rule: All slave cards must have the same size\n"
       "master rule: Master capacity must be equal to slaves\n"
       "custom size: [x]\n"
       "size: 1000000\n"
       "units: GB (1000000000 bytes)\n"
       "offset: 2048\n"
       "media test: [x]\n"
       "media size label\n"
       "media size: 2.500\n"
       "percent label\n"
       "recovery: [x]\n"
       "attempts label\n"
       "attempts: 3\n"
       "allowed label\n"
       "allowed: 1024\n"
       "micro SD: [x]\n"},
      // 100 thousandths show as 0.100; attempts 2 with 0 allowed leaves
      // recovery off, its spins greyed out though attempts shows 2.
      {"master card, duplicate only",
       {1, 0, 0x00AA, 0, 0, 1, 0, 0, 2, 0, 0, 100, 2, 0},
       "mode: Duplicate Only\n"
       "source: Master Card\n"
       "file label (off)\n"
       "file picker (off)\n"
       "pattern label (off)\n"
       "pattern: 00AA (off)\n"
       "slave rule: No Restrictions\n"
       "master rule: Master must be equal or smaller than slaves\n"
       "custom size: [ ]\n"
       "size: 0 (off)\n"
       "units: MB (1000448 bytes) (off)\n"
       "offset: 0 (off)\n"
       "media test: [ ]\n"
       "media size label (off)\n"
       "media size: 0.100 (off)\n"
       "percent label (off)\n"
       "recovery: [ ]\n"
       "attempts label (off)\n"
       "attempts: 2 (off)\n"
       "allowed label (off)\n"
       "allowed: 0 (off)\n"
       "micro SD: [ ]\n"},
      // The image file greys out the media test box; a media test the
      // record holds still shows, with its size.
      {"image file, verify only",
       {2, 1, 0xFFFF, 0, 0, 0, 0, 0, 0, 0, 1, 100000, 0, 0},
       "mode: Verify Only\n"
       "source: Image File\n"
       "file label\n"
       "file picker\n"
       "pattern label (off)\n"
       "pattern: FFFF (off)\n"
       "slave rule: No Restrictions\n"
       "master rule: No Restrictions\n"
       "custom size: [ ]\n"
       "size: 0 (off)\n"
       "units: blocks (512 bytes) (off)\n"
       "offset: 0 (off)\n"
       "media test: [x] (off)\n"
       "media size label\n"
       "media size: 100.000\n"
       "percent label\n"
       "recovery: [ ]\n"
       "attempts label (off)\n"
       "attempts: 0 (off)\n"
       "allowed label (off)\n"
       "allowed: 0 (off)\n"
       "micro SD: [ ]\n"},
      // Values the form has no item for show no item, not another one.
      {"out of range",
       {0, 7, 0x1234, 0, 9, 9, 1, -1, 9, 0, 0, -1, 0, 0},
       "mode: -\n"
       "source: -\n"
       "file label (off)\n"
       "file picker (off)\n"
       "pattern label (off)\n"
       "pattern: 1234 (off)\n"
       "slave rule: -\n"
       "master rule: -\n"
       "custom size: [x]\n"
       "size: -1\n"
       "units: -\n"
       "offset: 0\n"
       "media test: [ ]\n"
       "media size label (off)\n"
       "media size: 4294967.295 (off)\n"
       "percent label (off)\n"
       "recovery: [ ]\n"
       "attempts label (off)\n"
       "attempts: 0 (off)\n"
       "allowed label (off)\n"
       "allowed: 0 (off)\n"
       "micro SD: [ ]\n"},
  };
  // In the last case thousandths -1 read as an unsigned 32-bit value is 4294967295, shown divided
  // by 1000 as 4294967.295; 2500 likewise shows as 2.500.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<int>& a = c.args;
    // This overload takes one mode number where Record takes duplicate and verify flags: 1 shows
    // Duplicate Only, 2 Verify Only, 3 Duplicate & Verify, and 0 selects no item.
    window->ShowSettings(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13]);
    EXPECT_EQ(FormState(), c.form);
    // Showing a record must never queue records; any that were queued are printed in hex.
    EXPECT_TRUE(window->clickQueue.empty()) << Hex(TakeClicks());
    // Nor may showing a record write to the debug log.
    EXPECT_EQ(window->DebugLogView()->GetValue(), "");
  }
}

// Round trip: each record is shown, every control is touched unchanged, and the queued records
// applied to a blank record must rebuild the original byte for byte.
TEST_F(SettingsFormTest, ARecordShownAndTouchedEverywhereComesBackTheSame) {
  // Records mixing sources, modes, unit choices, disabled sections and the largest size and offset
  // 2147483647 the form accepts.
  const DuplicationSettings records[] = {
      Record(1, 1, 2, 0xA55A, 1, 1, 2, 1, 1000000, 3, 2048, 1, 2500, 3, 1024),
      Record(1, 0, 0, 0x00AA, 0, 0, 1, 0, 0, 2, 0, 0, 100, 0, 0),
      Record(0, 1, 1, 0xFFFF, 0, 1, 0, 1, 7, 0, 0, 0, 100, 0, 0),
      Record(1, 1, 1, 0x0000, 1, 0, 0, 0, 0, 1, 0, 0, 100000, 0, 0),
      Record(1, 1, 0, 0x1234, 0, 0, 0, 1, 2147483647, 1, 2147483647, 1, 1, 2, 0),
  };
  // Index used to trace which record failed.
  int n = 0;
  for (const DuplicationSettings& record : records) {
    SCOPED_TRACE(n++);
    window->ShowSettings(record);
    // The start is blank except reserved18, which no control writes, so every other field that
    // matches must have been written by a queued record.
    DuplicationSettings start{};
    start.reserved18 = record.reserved18;
    const DuplicationSettings back = TouchEveryControl(start);
    // Compares the whole record as raw bytes and prints the form on failure, to show which control
    // disagreed.
    EXPECT_EQ(std::memcmp(&back, &record, sizeof record), 0) << FormState();
  }
}

// ---- Image path -------------------------------------------------------------

class SettingsFormImagePath : public SettingsFormTest {
 protected:
  // mkdtemp replaces the X's with a unique name and creates the folder; the ASSERT in SetUp skips
  // a test whose folder could not be made.
  void SetUp() override {
    SettingsFormTest::SetUp();
    char templ[] = "/tmp/settings-form-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    folder = templ;
  }
  void TearDown() override {
    // Removes in reverse order of creation, so files and inner folders go before the folders that
    // hold them; std::remove on POSIX removes empty folders as well as files.
    for (auto it = made.rbegin(); it != made.rend(); ++it) std::remove(it->c_str());
    // The test folder itself goes last, once emptied.
    std::remove(folder.c_str());
    SettingsFormTest::TearDown();
  }
  // Makes a folder or (with contents) a file under the test folder.
  std::string Make(const std::string& relative, const char* contents = nullptr) {
    // Make creates no parent folders, so callers make each level in order before what goes inside
    // it.
    const std::string path = folder + "/" + relative;
    if (contents == nullptr) {
      // A folder is made with owner-only access, like the test folder.
      EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    } else {
      // A file is written in binary mode, so its bytes match what ReadAll returns.
      FILE* f = std::fopen(path.c_str(), "wb");
      EXPECT_NE(f, nullptr) << path;
      if (f != nullptr) {
        std::fputs(contents, f);
        std::fclose(f);
      }
    }
    // Recorded even if creation failed; removal of a path that does not exist only fails quietly.
    made.push_back(path);
    return path;
  }
  // What the file dialog hands the picker: the name read in the file
  // system's encoding.
  void Pick(const std::string& path) {
    // The wxString is built from the raw bytes with the file-name converter, so names with
    // non-ASCII bytes reach the picker the way the file system stores them.
    Get(&Controls::sourceFilePicker)->SetPath(wxString(path.c_str(), *wxConvFileName));
  }
  // Returns the file's whole contents, or "(cannot open)" so a failed open shows up as a mismatch
  // against the expected contents.
  static std::string ReadAll(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "(cannot open)";
    std::string text;
    // c is an int so EOF stays distinct from a byte of value 0xFF.
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
    return text;
  }

  // The unique test folder under /tmp that SetUp creates.
  std::string folder;
  // Every path Make created, in creation order, for TearDown to remove.
  std::vector<std::string> made;
};

// The path copy into a caller's buffer takes at most size minus one characters plus a terminator
// and writes nothing past the buffer.
TEST_F(SettingsFormImagePath, CutToTheBufferAndAlwaysTerminated) {
  Pick("/data/images/card.img");
  char buffer[32];
  std::memset(buffer, '#', sizeof buffer);
  // A size of 7 takes 6 characters of "/data/images/card.img", "/data/", and its terminator; byte
  // 7 still holds the filler.
  window->GetImageFilePath(buffer, 7);
  EXPECT_STREQ(buffer, "/data/");
  EXPECT_EQ(buffer[7], '#') << "nothing beyond the buffer";

  std::memset(buffer, '#', sizeof buffer);
  // A size of 0 leaves the buffer untouched, and a size of 1 writes only the terminator.
  window->GetImageFilePath(buffer, 0);
  EXPECT_EQ(buffer[0], '#') << "a buffer of 0 bytes gets nothing";
  window->GetImageFilePath(buffer, 1);
  EXPECT_STREQ(buffer, "");
  window->GetImageFilePath(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "/data/images/card.img");
  // The path for opening is never cut; it is the picker's full path.
  EXPECT_EQ(window->ImageFilePathForOpen(), "/data/images/card.img");

  // Clearing the path empties both the buffer copy and the path for opening.
  window->ClearImageFilePath();
  window->GetImageFilePath(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(window->ImageFilePathForOpen(), "");
}

// A file inside a folder whose names carry non-ASCII bytes must come back with the same bytes, so
// the main loop can open it.
TEST_F(SettingsFormImagePath, NonAsciiFolderOpensThePickedFile) {
  // The folder is made first, since Make creates no parent folders.
  Make("Bilder-\xC3\x9C");
  const std::string path = Make(
      "Bilder-\xC3\x9C/Karte \xE2\x84\x96"
      "1.img",
      "image bytes");
  Pick(path);
  const std::string forOpen = window->ImageFilePathForOpen();
  // The path for opening must equal the bytes as created, and opening it must read the file's
  // contents.
  EXPECT_EQ(forOpen, path);
  EXPECT_EQ(ReadAll(forOpen), "image bytes");
  char buffer[1024];
  window->GetImageFilePath(buffer, sizeof buffer);
  // The buffer copy holds the same bytes when the buffer is large enough.
  EXPECT_EQ(std::string(buffer), path);
}

// A path far longer than the main loop's 1024-byte buffer must still open in full, while only the
// buffer copy is cut.
TEST_F(SettingsFormImagePath, PathLongerThanTheMainLoopBufferIsNeverCut) {
  std::string relative;
  for (int level = 0; level < 5; ++level) {
    // Five nested folders of 220 letters each, with four slashes between them, make 1104
    // characters before the test folder and file name are added.
    relative += (level ? "/" : "") + std::string(220, static_cast<char>('a' + level));
    Make(relative);
  }
  const std::string path = Make(relative + "/card.img", "the long way");
  // Guards the premise: the path must exceed the 1024-byte buffer used below.
  ASSERT_GT(path.size(), 1100u);
  Pick(path);
  // The path for opening is the whole path, and reading it proves the file it names is the one
  // made.
  EXPECT_EQ(window->ImageFilePathForOpen(), path);
  EXPECT_EQ(ReadAll(window->ImageFilePathForOpen()), "the long way");
  char buffer[1024];
  window->GetImageFilePath(buffer, sizeof buffer);
  // The buffer copy keeps 1023 characters and the terminator, the path's first 1023 characters.
  EXPECT_EQ(std::strlen(buffer), 1023u);
  EXPECT_EQ(std::string(buffer), path.substr(0, 1023));
}

}  // namespace

// A file dropped on the window or on the source field: one image file is
// chosen as the picker chooses it; anything else is refused with its reason.
class ImageDropTest : public SettingsFormImagePath {
 protected:
  // Replaces the window's message output with a recorder, so each refusal can be read back as
  // "caption: message", e.g. "Message: Connect to a box first.".
  void SetUp() override {
    SettingsFormImagePath::SetUp();
    window->showMessage = [this](const wxString& message, const wxString& caption) {
      said.push_back(caption + ": " + message);
    };
  }
  // The drop as the toolkit delivers it to the target of `where`.
  bool Drop(wxWindow* where, const std::vector<std::string>& paths) {
    // Names are converted with the file-name converter, as in Pick, so non-ASCII names arrive as
    // the file system stores them.
    wxArrayString files;
    for (const auto& path : paths) files.Add(wxString(path.c_str(), *wxConvFileName));
    // The target must be a file drop target; the cast gives null if the window has no target or
    // one of another kind.
    auto* target = dynamic_cast<wxFileDropTarget*>(where->GetDropTarget());
    EXPECT_NE(target, nullptr) << "no drop target";
    // Calls the target's drop handler directly at an arbitrary point inside the window; without a
    // target the drop counts as refused.
    return target != nullptr && target->OnDropFiles(10, 10, files);
  }
  // Every message the window showed since the last clear, in order.
  std::vector<wxString> said;
};

// A dropped image is refused until the source is an image file and the box is idle; each other
// refusal names its reason and keeps the earlier path, while a taken drop replaces it.
TEST_F(ImageDropTest, OneImageFileIsChosenAnythingElseIsRefusedWithAReason) {
  // A file name with a non-ASCII letter, so a taken drop also shows the name survives conversion.
  const std::string image = Make("card Ä.img", "raw image");
  const std::string other = Make("other.img", "raw image");
  const std::string inside = Make("images");
  // The window is marked connected, so the refusals below come from the source, the busy state or
  // the dropped paths, not from a missing box.
  window->ShowConnected(true);

  // Not an image source yet: the drop says what to change.
  EXPECT_FALSE(Drop(window, {image}));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].Contains("\"Image File\" as the data source")) << said[0];
  EXPECT_EQ(window->ImageFilePathForOpen(), "");

  // Switches the source to the image file, which the drop cases need.
  Choose(Get(&Controls::dataSourceChoice), 1);  // image file
  // A box that is busy keeps the image it has.
  window->UpdateProcessStatus(nerivo::kUnknownTime, nerivo::kUnknownTime, nerivo::SizeProgress{0, 0}, -1, 0, 4, false,
                              nerivo::kButtonStop, 0);
  said.clear();
  EXPECT_FALSE(Drop(window, {image}));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].Contains("while the box is busy")) << said[0];
  // A second status update, with the start button shown, makes the window idle again so the cases
  // below can be taken.
  window->UpdateProcessStatus(nerivo::kUnknownTime, nerivo::kUnknownTime, nerivo::SizeProgress{0, 0}, -1, 0, 3, false,
                              nerivo::kButtonStart, 0);
  // The picker's text entry is a second drop target, tried alongside the window itself.
  wxTextCtrl* field = Get(&Controls::sourceFilePicker)->GetTextCtrl();
  // One drop: where it lands, what is dropped, and the refusal text expected, if any.
  const struct {
    wxWindow* where;
    std::vector<std::string> paths;
    const char* refusal;  // nullptr: chosen
  } cases[] = {
      {window, {image, other}, "one image file at a time"},
      {field, {inside}, "A folder cannot be the image"},
      {window, {folder + "/gone.img"}, "cannot be found"},
      {window, {"/dev/null"}, "Only a regular file"},
      {window, {image}, nullptr},
      {field, {other}, nullptr},
  };
  // The two taken drops come last, so the later one shows that a taken drop replaces the path an
  // earlier one set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.front());
    said.clear();
    // A refusal must leave the path exactly as it was before the drop.
    const std::string before = window->ImageFilePathForOpen();
    const bool taken = Drop(c.where, c.paths);
    EXPECT_EQ(taken, c.refusal == nullptr);
    if (c.refusal != nullptr) {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_TRUE(said[0].Contains(c.refusal)) << said[0];
      EXPECT_EQ(window->ImageFilePathForOpen(), before);
    } else {
      // A taken drop shows no message.
      EXPECT_TRUE(said.empty());
      // What the main loop opens is the dropped file itself.
      EXPECT_EQ(window->ImageFilePathForOpen(), c.paths.front());
      EXPECT_EQ(ReadAll(window->ImageFilePathForOpen()), "raw image");
    }
  }
}

namespace {

// A box connected and idle takes a dropped image whatever page is in front;
// without a box the drop says to connect first.
TEST_F(ImageDropTest, TakenOnEveryPageWhileABoxIsConnected) {
  // A connected, idle box with the image file source takes a drop on every notebook page; once
  // disconnected, the drop is refused with a message to connect.
  const std::string image = Make("card.img", "raw image");
  window->ShowConnected(true);
  Choose(Get(&Controls::dataSourceChoice), 1);  // image file
  // Idle status, as in the previous test, so the drops are not refused as busy.
  window->UpdateProcessStatus(nerivo::kUnknownTime, nerivo::kUnknownTime, nerivo::SizeProgress{0, 0}, -1, 0, 3, false,
                              nerivo::kButtonStart, 0);
  wxNotebook* notebook = Get(&Controls::mainNotebook);
  // The loop below must visit at least six pages.
  ASSERT_GE(notebook->GetPageCount(), 6u);
  for (size_t page = 0; page < notebook->GetPageCount(); ++page) {
    SCOPED_TRACE(notebook->GetPageText(page).ToStdString());
    // Switches the page and yields so the change is handled before the drop.
    notebook->SetSelection(page);
    wxTheApp->Yield(true);
    // Cleared first, so each page's drop must set the path itself.
    window->ClearImageFilePath();
    said.clear();
    EXPECT_TRUE(Drop(window, {image}));
    EXPECT_TRUE(said.empty()) << said.front();
    EXPECT_EQ(window->ImageFilePathForOpen(), image);
  }
  // Once disconnected the drop is refused, and the message must match exactly.
  window->ShowDisconnected();
  window->ClearImageFilePath();
  said.clear();
  EXPECT_FALSE(Drop(window, {image}));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "Message: Connect to a box first.");
}

}  // namespace
