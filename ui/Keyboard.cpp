// The window with the keyboard alone: a first focus, the scrolling pages
// brought to the control that takes the focus, and shortcuts for the main
// actions (listed in the README).
#include <wx/accel.h>
#include <wx/notebook.h>
#include <wx/scrolwin.h>

#include <algorithm>
#include <utility>

#include "ui/mainWindow.h"

namespace {

// Ids of the shortcuts' commands, out of the toolkit's way.
enum : int {
  kShortcutConnect = wxID_HIGHEST + 700,
  kShortcutStart,
  kShortcutSaveSettings,
  kShortcutReadSettings,
  kShortcutFirstPage,  // and the six after it
};

constexpr int kShortcutPages = 7;

// The page scrolls as little as it must for `focused` to show whole.
void ScrollToShow(wxScrolledWindow* page, wxWindow* focused) {
  int unitX = 0;
  int unitY = 0;
  page->GetScrollPixelsPerUnit(&unitX, &unitY);
  if (unitY <= 0 || focused == nullptr || !page->IsDescendant(focused)) return;
  const wxPoint at = page->ScreenToClient(focused->GetScreenPosition());
  const int top = at.y;
  const int bottom = at.y + focused->GetSize().y;
  const int height = page->GetClientSize().y;
  int viewX = 0;
  int viewY = 0;
  page->GetViewStart(&viewX, &viewY);
  constexpr int kMargin = 6;
  int moveBy = 0;
  if (top < 0) {
    moveBy = top - kMargin;
  } else if (bottom > height) {
    // Never so far that the control's top would leave the view.
    moveBy = std::min(bottom - height + kMargin, top);
  }
  if (moveBy == 0) return;
  const int units = moveBy < 0 ? -((-moveBy + unitY - 1) / unitY) : (moveBy + unitY - 1) / unitY;
  page->Scroll(-1, std::max(0, viewY + units));
}

}  // namespace

void mainWindow::SetUpKeyboard() {
  // The page's own scrolling sees only the panel it holds, which is taller
  // than the view: it would scroll back to the panel's top. The control that
  // took the focus is shown once that is done.
  for (auto [page, panel] : {std::pair<wxScrolledWindow*, wxWindow*>{settingsPage, settingsPanel},
                             std::pair<wxScrolledWindow*, wxWindow*>{infoPage, infoPanel}}) {
    panel->Bind(wxEVT_CHILD_FOCUS, [this, page](wxChildFocusEvent& event) {
      event.Skip();
      wxWeakRef<wxScrolledWindow> scrolled = page;
      wxWeakRef<wxWindow> focused = event.GetWindow();
      CallAfter([scrolled, focused] {
        if (scrolled && focused) ScrollToShow(scrolled, focused);
      });
    });
  }

  wxAcceleratorEntry keys[4 + kShortcutPages];
  keys[0].Set(wxACCEL_CTRL, 'D', kShortcutConnect);
  keys[1].Set(wxACCEL_NORMAL, WXK_F5, kShortcutStart);
  keys[2].Set(wxACCEL_CTRL, 'S', kShortcutSaveSettings);
  keys[3].Set(wxACCEL_CTRL, 'R', kShortcutReadSettings);
  for (int i = 0; i < kShortcutPages; ++i) keys[4 + i].Set(wxACCEL_ALT, '1' + i, kShortcutFirstPage + i);
  SetAcceleratorTable(wxAcceleratorTable(4 + kShortcutPages, keys));
  Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { PressIfUsable(connectButton); }, kShortcutConnect);
  // F5 during a run is a Stop that asks first: a stray press of the usual
  // refresh key must not end a long run. Start and Reset go at once.
  Bind(
      wxEVT_MENU,
      [this](wxCommandEvent&) {
        if (startButton->GetLabel() != "Stop") {
          PressIfUsable(startButton);
        } else if (startButton->IsEnabled() && startButton->IsShownOnScreen()) {
          clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_START_STOP, {0, nerivo::kStopByKey}));
        }
      },
      kShortcutStart);
  Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { PressIfUsable(saveSettingsButton); }, kShortcutSaveSettings);
  Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { PressIfUsable(readSettingsButton); }, kShortcutReadSettings);
  Bind(
      wxEVT_MENU, [this](wxCommandEvent& event) { ShowPageByShortcut(event.GetId() - kShortcutFirstPage); },
      kShortcutFirstPage, kShortcutFirstPage + kShortcutPages - 1);

  // The master's tile, like the slaves' (made as modules come), opens its
  // card's information with Enter or Space.
  masterCardTile->Bind(wxEVT_KEY_DOWN, &mainWindow::OnCardTileKey, this);

  // A window brought back to the front gets its keys, even where the control
  // that had the focus has since been disabled.
  Bind(wxEVT_ACTIVATE, [this](wxActivateEvent& event) {
    event.Skip();
    if (event.GetActive()) CallAfter([this] { KeepKeyboardFocus(); });
  });

  // The first focus: the button that connects or disconnects the box.
  Bind(wxEVT_INIT_DIALOG, [this](wxInitDialogEvent& event) {
    event.Skip();
    CallAfter([this] { connectButton->SetFocus(); });
  });
}

bool mainWindow::PressIfUsable(wxButton* button) {
  if (!button->IsEnabled() || !button->IsShownOnScreen()) return false;
  wxCommandEvent click(wxEVT_BUTTON, button->GetId());
  click.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(click);
  return true;
}

bool mainWindow::ShowPageByShortcut(int index) {
  // The pages the notebook shows now, in tab order: a hidden page has no tab.
  if (index < 0 || static_cast<size_t>(index) >= mainNotebook->GetPageCount()) return false;
  mainNotebook->SetSelection(static_cast<size_t>(index));
  return true;
}

bool mainWindow::PressShortcut(int flags, int key) {
  // Looked up and delivered as the toolkit does for a key the window gets.
  wxAcceleratorTable* table = GetAcceleratorTable();
  if (table == nullptr || !table->IsOk()) return false;
  wxKeyEvent event(wxEVT_KEY_DOWN);
  event.m_keyCode = key;
  event.m_controlDown = (flags & wxACCEL_CTRL) != 0;
  event.m_altDown = (flags & wxACCEL_ALT) != 0;
  event.m_shiftDown = (flags & wxACCEL_SHIFT) != 0;
  const int command = table->GetCommand(event);
  if (command == -1) return false;
  wxCommandEvent menu(wxEVT_MENU, command);
  menu.SetEventObject(this);
  return HandleWindowEvent(menu);
}
