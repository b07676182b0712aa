// The card tiles grow with the room the "Port Status" page has, so that the
// grid reads from across a bench on a large screen; they never shrink below
// their 14 pixels, where the page scrolls instead.
#include <algorithm>

#include "ui/layout/LayoutStyle.h"
#include "ui/mainWindow.h"

namespace {

constexpr int kSmallest = 14;
constexpr int kLargest = 48;
constexpr int kCellBorder = 5;
// Port rows 5 to 0 and the module number row.
constexpr int kRows = 7;

void SetCell(wxWindow* window, int side) {
  if (window != nullptr && window->GetMinSize() != wxSize(side, side)) window->SetMinSize(wxSize(side, side));
}

}  // namespace

int mainWindow::TileSide() const { return masterCardTile->GetMinSize().y; }

bool mainWindow::FitTilesToPage() {
  // Not IsShown: GTK counts a page as hidden whenever another is in front.
  if (portPageShown == 0) return false;
  const wxSize room = portStatusPanel->GetClientSize();
  if (room.x <= 0 || room.y <= 0) return false;
  int columns = 2;  // the master's and the port numbers'
  for (int m = 1; m < moduleCount; ++m) {
    if (moduleNumberLabels[m] != nullptr && moduleNumberLabels[m]->IsShown()) ++columns;
  }
  const int side = TileSide();
  // Each pixel more on a side widens every column and heightens every row
  // by one pixel.
  // A cell's border of room is kept free on each side.
  const int spareX = room.x - 2 * kCellBorder - portColumnsSizer->CalcMin().x;
  const int spareY = room.y - 2 * kCellBorder - portStatusSizer->CalcMin().y;
  const int wanted = std::clamp(side + std::min(spareX / columns, spareY / kRows), kSmallest, kLargest);
  if (wanted == side) return false;
  SetTileSide(wanted);
  return true;
}

void mainWindow::SetTileSide(int side) {
  SetCell(masterCardTile, side);
  SetCell(masterModuleLabel, side);
  for (wxStaticText* label : {slavePortLabel5, slavePortLabel4, slavePortLabel3, slavePortLabel2, slavePortLabel1,
                              slavePortLabel0, slaveModuleRowLabel}) {
    SetCell(label, side);
  }
  for (int m = 1; m < kMaxModules; ++m) {
    for (int p = 0; p < kPorts; ++p) SetCell(cardTiles[m][p], side);
    SetCell(moduleNumberLabels[m], side);
  }
  // The master's tile stays level with the slaves' port 0 row: five cells
  // above it.
  if (wxSizerItem* column = masterBox->GetItem(static_cast<size_t>(1)); column != nullptr && column->IsSizer()) {
    if (wxSizerItem* spacer = column->GetSizer()->GetItem(static_cast<size_t>(0)); spacer != nullptr) {
      spacer->AssignSpacer(wxSize(0, 5 * (side + 2 * kCellBorder)));
    }
  }
  // Numbers that read across the bench as well, never below their 10 points.
  wxFont font = nerivo::layout::PortLabelFont();
  font.SetPointSize(std::max(font.GetPointSize(), side * 9 / 20));
  for (wxStaticText* label : {masterModuleLabel, slavePortLabel5, slavePortLabel4, slavePortLabel3, slavePortLabel2,
                              slavePortLabel1, slavePortLabel0}) {
    if (label->GetFont() != font) label->SetFont(font);
  }
  for (int m = 1; m < kMaxModules; ++m) {
    if (moduleNumberLabels[m] != nullptr && moduleNumberLabels[m]->GetFont() != font) {
      moduleNumberLabels[m]->SetFont(font);
    }
  }
  portStatusPanel->Layout();
}
