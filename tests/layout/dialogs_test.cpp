// The card information dialog's rows and the firmware download dialog's
// cancel, close-box and progress rules.
#include "ui/layout/CardInfoDialog.h"
#include "ui/layout/FirmwareDialog.h"

#include <gtest/gtest.h>

#include "tests/ui/WidgetPixels.h"

#include <wx/app.h>
#include <wx/button.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

// Lets pending events and layout run, so the effects of Show, a click or a Destroy are in place
// before the next check.
void Settle() { wxTheApp->Yield(true); }

// ---------------------------------------------------------------------------
// Card information dialog

class CardInfoProbe : public CardInfoDialog {
 public:
  // Uses a fixed 320 by 320 size with a caption and close box, so the test can check that the
  // dialog keeps this size instead of fitting itself to its contents.
  CardInfoProbe()
      : CardInfoDialog(nullptr, wxID_ANY, "Card Info", wxDefaultPosition, wxSize(320, 320),
                       wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {}
  struct Row {
    wxStaticText* label;
    wxStaticText* value;
  };
  // Pairs each caption with its value in the order the dialog should stack them; the test relies
  // on this order for its top-to-bottom and caption-text checks.
  std::vector<Row> Rows() const {
    return {{portNumberLabel, portNumberValue},
            {cardStateLabel, cardStateValue},
            {productNameLabel, productNameValue},
            {manufacturerIdLabel, manufacturerIdValue},
            {revisionLabel, revisionValue},
            {cardSerialLabel, cardSerialValue},
            {manufacturingDateLabel, manufacturingDateValue},
            {specVersionLabel, specVersionValue},
            {capacityLabel, capacityValue}};
  }
};

TEST(CardInfoDialogLayout, NineCaptionsLeftOfTheirValuesTopToBottom) {
  auto* dialog = new CardInfoProbe;
  dialog->Show();
  Settle();

  const char* const captions[] = {
      "Port Number:",   "Card State:",         "Product Name:",          "Manufacturer ID:", "Revision:",
      "Serial Number:", "Manufacturing Date:", "Specification Version:", "Capacity:"};
  // Nine rows are expected; the size assert stops the loop before it reads past the nine entries
  // in captions.
  const std::vector<CardInfoProbe::Row> rows = dialog->Rows();
  ASSERT_EQ(rows.size(), 9u);
  int previousTop = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(captions[i]);
    const wxRect label = rows[i].label->GetRect();
    const wxRect value = rows[i].value->GetRect();
    EXPECT_EQ(rows[i].label->GetLabel(), captions[i]);
    EXPECT_FALSE(rows[i].value->GetLabel().empty());
    // One column of captions, one of values, a row each.
    EXPECT_EQ(label.GetLeft(), rows[0].label->GetRect().GetLeft());
    EXPECT_EQ(value.GetLeft(), rows[0].value->GetRect().GetLeft());
    // A caption whose right edge reaches the value's left edge would overlap it, so this strict
    // test also fixes the caption column to the left.
    EXPECT_LT(label.GetRight(), value.GetLeft());
    EXPECT_NEAR(label.GetTop(), value.GetTop(), 2);
    // Each row's top must be strictly below the one before it; previousTop starts at -1 so that
    // row 0 at any top of 0 or more passes.
    EXPECT_GT(label.GetTop(), previousTop);
    previousTop = label.GetTop();
  }
  // The first row starts below the 12-pixel spacer and its border.
  EXPECT_GE(rows[0].label->GetRect().GetTop(), 12);

  // The given size, not fitted; no buttons.
  EXPECT_EQ(dialog->GetSize(), wxSize(320, 320));
  // A null dynamic_cast for every child means no child is a wxButton.
  for (wxWindow* child : dialog->GetChildren()) EXPECT_EQ(dynamic_cast<wxButton*>(child), nullptr);

  // The grid is centred horizontally and does not stretch.
  const int left = rows[0].label->GetRect().GetLeft();
  int right = 0;
  for (const auto& row : rows) right = std::max(right, row.value->GetRect().GetRight());
  // If the grid is centred, the left margin equals the client width minus the right edge, so left
  // + right is close to the width. For example, a grid from 40 to 280 in a 320-pixel client sums
  // to exactly 320.
  EXPECT_NEAR(left + right, dialog->GetClientSize().x, 12);

  dialog->Destroy();
  Settle();
}

// ---------------------------------------------------------------------------
// Firmware download dialog

class FirmwareProbe : public FirmwareDialog {
 public:
  FirmwareProbe() : FirmwareDialog(nullptr) {}
  using FirmwareDialogStatic::cancelButton;
  using FirmwareDialogStatic::downloadGauge;
  using FirmwareDialogStatic::downloadStatusText;
  using FirmwareDialogStatic::powerWarningText;

  void ClickCancel() {
    wxCommandEvent event(wxEVT_COMMAND_BUTTON_CLICKED, cancelButton->GetId());
    event.SetEventObject(cancelButton);
    // Sends the click through the button's handler chain, as a real press would, so that any
    // handler the dialog has bound for the button runs.
    cancelButton->GetEventHandler()->ProcessEvent(event);
    Settle();
  }
  // The title bar's close box: a close the dialog may refuse.
  bool ClickCloseBox() {
    // Passing false makes the close one the dialog can veto. The result is true only if the close
    // was accepted.
    const bool closed = Close(false);
    Settle();
    return closed;
  }
};

class FirmwareDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog = new FirmwareProbe;
    dialog->Show();
    // Each test starts from the cancel-offered state, whatever the constructor left.
    dialog->SetCancelAllowed(true);
    Settle();
  }
  void TearDown() override {
    // The tests that close the dialog for good set the pointer to null once it is already
    // scheduled for destruction, so Destroy is not called a second time.
    if (dialog != nullptr) dialog->Destroy();
    Settle();
  }
  FirmwareProbe* dialog = nullptr;
};

TEST_F(FirmwareDialogTest, FreshDialogOffersCancelWithAnEmptyBar) {
  EXPECT_EQ(dialog->GetTitle(), "Firmware Download");
  EXPECT_EQ(dialog->downloadStatusText->GetLabel(), "Downloading firmware...");
  EXPECT_EQ(dialog->downloadStatusText->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
  EXPECT_EQ(dialog->powerWarningText->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
  EXPECT_EQ(dialog->downloadGauge->GetValue(), 0);
  EXPECT_EQ(dialog->downloadGauge->GetRange(), 100);
  EXPECT_TRUE(dialog->cancelButton->IsShown());
  EXPECT_FALSE(dialog->powerWarningText->IsShown());
  EXPECT_EQ(dialog->KeepGoing(), 1);
  EXPECT_EQ(dialog->CancelAllowed(), 1);
  EXPECT_GE(dialog->GetClientSize().x, 320);
  EXPECT_GE(dialog->GetClientSize().y, 120);
}

TEST_F(FirmwareDialogTest, BarIsDrawnEighteenPixelsHigh) {
  EXPECT_EQ(dialog->downloadGauge->GetSize().y, 18);
  dialog->UpdateProgress(0);
  // At 0 percent the whole 18-pixel height is painted but no row is filled.
  EXPECT_EQ(GaugeRows(dialog->downloadGauge).painted, 18);
  EXPECT_EQ(GaugeRows(dialog->downloadGauge).filled, 0);
  dialog->UpdateProgress(100);
  // At 16 or more of the 18 rows, the fill may leave a pixel at the top and bottom for the
  // trough's frame.
  EXPECT_GE(GaugeRows(dialog->downloadGauge).filled, 16) << "the fill inside the trough's frame";
}

// How each operator action changes the dialog, from a given cancel state.
struct CancelCase {
  const char* name;
  bool cancelAllowed;
  enum Action { kCancelButton, kCloseBox, kCancelTwice } action;
  // The value both UpdateProgress and KeepGoing must report after the action: 0 means a stop was
  // requested, 1 means keep going.
  int keepGoingAfter;
};

class FirmwareCancelRules : public FirmwareDialogTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(FirmwareCancelRules, ActionSetsTheStopRequestAndLeavesTheDialogOpen) {
  const CancelCase& c = GetParam();
  dialog->SetCancelAllowed(c.cancelAllowed);
  switch (c.action) {
    case CancelCase::kCancelButton:
      dialog->ClickCancel();
      break;
    case CancelCase::kCancelTwice:
      dialog->ClickCancel();
      dialog->ClickCancel();
      break;
    case CancelCase::kCloseBox:
      // The close box is refused in both cases; what differs is whether that refusal counts as a
      // stop request.
      EXPECT_FALSE(dialog->ClickCloseBox()) << "the close must be refused";
      break;
  }
  EXPECT_EQ(dialog->UpdateProgress(50), c.keepGoingAfter);
  EXPECT_EQ(dialog->KeepGoing(), c.keepGoingAfter);
  EXPECT_TRUE(dialog->IsShown());
  // Checks that no action in this table queued the dialog for deletion.
  EXPECT_FALSE(wxTheApp->IsScheduledForDestruction(dialog));
}

INSTANTIATE_TEST_SUITE_P(Actions, FirmwareCancelRules,
                         ::testing::Values(CancelCase{"cancel button", true, CancelCase::kCancelButton, 0},
                                           CancelCase{"cancel button twice", true, CancelCase::kCancelTwice, 0},
                                           CancelCase{"close box while cancel offered", true, CancelCase::kCloseBox, 0},
                                           CancelCase{"close box during the power warning", false,
                                                      CancelCase::kCloseBox, 1}),
                         [](const ::testing::TestParamInfo<CancelCase>& param) {
                           // gtest allows only letters, digits and underscores in parameter names,
                           // so for example "cancel button twice" becomes cancel_button_twice.
                           std::string name = param.param.name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST_F(FirmwareDialogTest, PowerWarningReplacesCancelAndAnEarlierCancelStands) {
  // The cancel comes before the power warning. The stop request must survive both the switch to
  // the warning and the return to cancel.
  dialog->ClickCancel();
  dialog->SetCancelAllowed(false);
  EXPECT_FALSE(dialog->cancelButton->IsShown());
  EXPECT_TRUE(dialog->powerWarningText->IsShown());
  EXPECT_EQ(dialog->CancelAllowed(), 0);
  EXPECT_EQ(dialog->UpdateProgress(10), 0);

  dialog->SetCancelAllowed(true);
  EXPECT_TRUE(dialog->cancelButton->IsShown());
  EXPECT_FALSE(dialog->powerWarningText->IsShown());
  EXPECT_EQ(dialog->KeepGoing(), 0) << "nothing sets the stop request back";
}

TEST_F(FirmwareDialogTest, StatusAndProgressShowWhatTheOwnerReports) {
  dialog->SetStatusMessage("Module 3 in range [1, 20] - Programming Flash");
  EXPECT_EQ(dialog->downloadStatusText->GetLabel(), "Module 3 in range [1, 20] - Programming Flash");
  // Each pair is a reported percent and the gauge value shown for it. Values outside 0 to 100 are
  // clamped: 150 shows as 100 and -5 shows as 0. With no cancel, every call returns 1.
  const int cases[][2] = {{0, 0}, {37, 37}, {100, 100}, {150, 100}, {-5, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(dialog->UpdateProgress(c[0]), 1);
    EXPECT_EQ(dialog->downloadGauge->GetValue(), c[1]) << "percent " << c[0];
  }
  // Updating the progress must leave the owner's status text unchanged.
  EXPECT_EQ(dialog->downloadStatusText->GetLabel(), "Module 3 in range [1, 20] - Programming Flash");
}

// Whatever the owner reports is shown whole, in bold, inside the dialog.
TEST_F(FirmwareDialogTest, LongStatusTextsAndTheWarningAreNeverCut) {
  auto fitsWhole = [this](wxStaticText* text) {
    const wxRect rect = text->GetRect();
    // A label narrower than its own text extent would be clipped.
    EXPECT_GE(rect.GetWidth(), text->GetTextExtent(text->GetLabel()).x) << text->GetLabel();
    EXPECT_LE(rect.GetRight(), dialog->GetClientSize().x) << text->GetLabel();
  };
  dialog->SetStatusMessage("Module 20 in range [1, 20] - Programming Flash");
  dialog->UpdateProgress(5);
  Settle();
  fitsWhole(dialog->downloadStatusText);
  // Recorded so the test can check that swapping the cancel button for the wider warning does not
  // make the dialog narrower.
  const int widthWithCancel = dialog->GetSize().x;

  dialog->SetCancelAllowed(false);
  dialog->UpdateProgress(6);
  Settle();
  fitsWhole(dialog->powerWarningText);
  EXPECT_GE(dialog->GetSize().x, widthWithCancel) << "the dialog never shrinks";
}

TEST_F(FirmwareDialogTest, CloseThatCannotBeVetoedTellsTheOwnerBeforeTheDialogGoes) {
  FirmwareDialog* told = nullptr;
  int calls = 0;
  // Checks inside the handler that the dialog is still alive when the owner hears of the close, so
  // the owner can still use the pointer during the call.
  dialog->SetClosedForGoodHandler([&](FirmwareDialog* gone) {
    told = gone;
    ++calls;
    EXPECT_FALSE(wxTheApp->IsScheduledForDestruction(gone)) << "told before Destroy";
  });
  // Passing true makes a close that cannot be vetoed. It must call the handler exactly once with
  // this dialog, then schedule the dialog's destruction.
  EXPECT_TRUE(dialog->Close(true));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(told, dialog);
  EXPECT_TRUE(wxTheApp->IsScheduledForDestruction(dialog));
  dialog = nullptr;  // what the owner does when told
  Settle();
}

TEST_F(FirmwareDialogTest, CloseThatCannotBeVetoedWithoutAnOwnerHandlerStillDestroys) {
  // With no handler set, a forced close must still schedule the dialog's destruction.
  EXPECT_TRUE(dialog->Close(true));
  EXPECT_TRUE(wxTheApp->IsScheduledForDestruction(dialog));
  dialog = nullptr;
  Settle();
}

TEST_F(FirmwareDialogTest, RefusedClosesDoNotTellTheOwner) {
  int calls = 0;
  dialog->SetClosedForGoodHandler([&](FirmwareDialog*) { ++calls; });
  // The first refusal comes while cancel is offered and records a stop. The second comes during
  // the power warning. Neither one may reach the handler.
  dialog->ClickCloseBox();
  dialog->SetCancelAllowed(false);
  dialog->ClickCloseBox();
  EXPECT_EQ(calls, 0);
}

}  // namespace
