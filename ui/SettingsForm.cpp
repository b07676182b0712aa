// The "Duplication Settings" page: filled from the box's settings record,
// and every edit of the operator queued as a ClickInfo record for the main
// loop, which applies it to the host's copy of the record.
#include <wx/app.h>

#include <algorithm>
#include <cstring>

#include "ui/SettingsFormRules.h"
#include "ui/layout/LayoutStyle.h"
#include "ui/mainWindow.h"

using nerivo::ClickInfo;

namespace {

const wxColour kEntryWhite(255, 255, 255, 255);
const wxColour kEntryError(255, 200, 200, 255);

std::string TextOf(const wxTextCtrl* text) { return std::string(text->GetValue().utf8_str()); }

// An item position from the box that the choice does not have shows no item.
void SelectItem(wxChoice* choice, int item) {
  choice->SetSelection(item >= 0 && static_cast<unsigned>(item) < choice->GetCount() ? item : wxNOT_FOUND);
}

}  // namespace

// ---- Filling the form -------------------------------------------------------

void mainWindow::ShowSettings(const nerivo::DuplicationSettings& s) {
  ShowSettings((s.verify & 1) * 2 | (s.duplicate & 1), s.dataSource, s.patternHigh << 8 | s.patternLow, s.microSdMode,
               s.slaveSizeRule, s.masterSizeRule, s.customSize != 0 ? 1 : 0, s.customSizeValue, s.customUnit,
               s.customOffsetValue, s.mediaTest != 0 ? 1 : 0, s.mediaTestThousandths, s.recoveryAttempts,
               s.allowedRecoveries);
}

void mainWindow::ShowSettings(int mode, int dataSource, int pattern, int microSdMode, int slaveSizeRule,
                              int masterSizeRule, int customSize, int customSizeValue, int customUnit,
                              int customOffsetValue, int mediaTest, int mediaTestThousandths, int recoveryAttempts,
                              int allowedRecoveries) {
  // ChangeValue, SetValue of a check box or spin and SetSelection raise no
  // change events: nothing shown here is queued back.
  SelectItem(operationModeChoice, mode - 1);
  SelectItem(dataSourceChoice, dataSource);
  patternText->ChangeValue(wxString::Format("%04X", static_cast<unsigned>(pattern)));
  customSizeText->ChangeValue(wxString::Format("%d", customSizeValue));
  customSizeCheck->SetValue(customSize != 0);
  customOffsetText->ChangeValue(wxString::Format("%d", customOffsetValue));
  SelectItem(customUnitsChoice, customUnit);
  ApplyCustomSizeRule();

  microSdModeCheck->SetValue(microSdMode != 0);
  SelectItem(slaveSizeChoice, slaveSizeRule);
  SelectItem(masterSizeChoice, masterSizeRule);

  ApplyDataSourceRule(dataSourceChoice->GetSelection());
  mediaTestCheck->SetValue(mediaTest != 0);
  ApplyMediaTestRule();
  mediaTestSizeText->ChangeValue(nerivo::MediaTestSizeText(static_cast<uint32_t>(mediaTestThousandths)));

  const bool recovery = recoveryAttempts != 0 && allowedRecoveries != 0;
  recoveryCheck->SetValue(recovery);
  EnableRecoveryValues(recovery);
  recoveryAttemptsSpin->SetValue(recoveryAttempts);
  allowedRecoveriesSpin->SetValue(allowedRecoveries);

  // The texts now hold the box's values: each gets its own look back (grey
  // where it is disabled) instead of an error colour left from an earlier
  // entry, and the pattern members follow the shown pattern.
  const nerivo::PatternEntry shown = nerivo::PatternEntryFor(TextOf(patternText));
  patternValue = shown.value;
  patternValid = shown.valid ? 1 : 0;
  for (wxTextCtrl* text : {patternText, customSizeText, customOffsetText, mediaTestSizeText}) {
    nerivo::layout::SetReadableColours(text, wxNullColour);
    SetEntryProblem(text, {});
  }
  // A value the box holds that no entry could have made (a number that
  // wrapped on its way there) is shown as refused, and Save waits for a new one.
  const std::string sizeProblem = nerivo::BoxCustomValueProblem("Size", customSizeValue);
  const std::string offsetProblem = nerivo::BoxCustomValueProblem("Offset", customOffsetValue);
  for (const auto& [text, problem] :
       {std::pair{customSizeText, sizeProblem}, std::pair{customOffsetText, offsetProblem}}) {
    if (problem.empty()) continue;
    MarkEntry(text, false);
    SetEntryProblem(text, problem);
    saveSettingsButton->Disable();
  }

  RefreshWholeWindow();
}

// ---- Image file -------------------------------------------------------------

void mainWindow::GetImageFilePath(char* dst, unsigned size) const {
  if (dst == nullptr || size == 0) return;
  const std::string path = ImageFilePathForOpen();
  const size_t length = std::min<size_t>(path.size(), size - 1);
  std::memcpy(dst, path.data(), length);
  dst[length] = '\0';
}

std::string mainWindow::ImageFilePathForOpen() const {
  // The file system's encoding: the bytes of the name the operator picked,
  // under a UTF-8 locale or the C locale alike.
  const wxCharBuffer path = sourceFilePicker->GetPath().fn_str();
  return path.data() != nullptr ? std::string(path.data(), path.length()) : std::string();
}

// ---- Enabling rules ---------------------------------------------------------

void mainWindow::ApplyDataSourceRule(int selection) {
  const nerivo::DataSourceLook look = nerivo::DataSourceLookFor(selection);
  sourceFileLabel->Enable(look.imageFile);
  sourceFilePicker->Enable(look.imageFile);
  patternLabel->Enable(look.pattern);
  patternText->Enable(look.pattern);
  if (!look.mediaTestCheck) mediaTestCheck->SetValue(false);
  mediaTestCheck->Enable(look.mediaTestCheck);
  EnableMediaTestSize(look.mediaTestSize);
}

void mainWindow::ApplyCustomSizeRule() {
  const bool on = customSizeCheck->GetValue();
  customSizeText->Enable(on);
  customOffsetText->Enable(on);
  customUnitsChoice->Enable(on);
}

void mainWindow::ApplyMediaTestRule() { EnableMediaTestSize(mediaTestCheck->GetValue()); }

void mainWindow::EnableMediaTestSize(bool enable) {
  mediaTestSizeText->Enable(enable);
  mediaTestSizeLabel->Enable(enable);
  mediaTestPercentLabel->Enable(enable);
}

void mainWindow::EnableRecoveryValues(bool enable) {
  recoveryAttemptsSpin->Enable(enable);
  allowedRecoveriesSpin->Enable(enable);
  recoveryAttemptsLabel->Enable(enable);
  allowedRecoveriesLabel->Enable(enable);
}

void mainWindow::EnableRecovery(bool enable) {
  if (!enable) {
    recoveryCheck->SetValue(false);
    recoveryAttemptsSpin->SetValue(0);
    allowedRecoveriesSpin->SetValue(0);
  }
  recoveryCheck->Enable(enable);
  EnableRecoveryValues(enable);
}

// ---- Handlers ---------------------------------------------------------------

void mainWindow::QueueClicks(const std::vector<ClickInfo>& clicks) {
  clickQueue.insert(clickQueue.end(), clicks.begin(), clicks.end());
}

void mainWindow::MarkEntry(wxTextCtrl* text, bool valid) {
  // Each colour with a text colour that reads on it; a valid entry on a dark
  // theme keeps the theme's own entry colours instead of a glaring white.
  if (valid && nerivo::layout::DarkTheme()) {
    nerivo::layout::SetReadableColours(text, wxNullColour);
  } else {
    nerivo::layout::SetReadableColours(text, valid ? kEntryWhite : kEntryError);
  }
}

void mainWindow::RelayoutAfterEntry(wxSizer* grid) {
  grid->Layout();
  RefreshWholeWindow();
  if (processPendingEvents) processPendingEvents();
}

void mainWindow::OnOperationModeChoice(wxCommandEvent&) {
  const int selection = operationModeChoice->GetSelection();
  if (selection == nerivo::kModeVerifyOnly) mediaTestCheck->SetValue(false);
  mediaTestCheck->Enable(selection != nerivo::kModeVerifyOnly);
  EnableMediaTestSize(selection != nerivo::kModeVerifyOnly);
  EnableRecovery(selection != nerivo::kModeDuplicateOnly);
  QueueClicks(nerivo::OperationModeClicks(selection));
}

void mainWindow::OnDataSourceChoice(wxCommandEvent&) {
  const int selection = dataSourceChoice->GetSelection();
  ApplyDataSourceRule(selection);
  EnableRecovery(selection != nerivo::kSourceImageFile);
  QueueClicks(nerivo::DataSourceClicks(selection));
}

void mainWindow::OnPatternText(wxCommandEvent&) {
  const nerivo::PatternEntry entry = nerivo::PatternEntryFor(TextOf(patternText));
  patternValue = entry.value;
  patternValid = entry.valid ? 1 : 0;
  MarkEntry(patternText, entry.valid);
  SetEntryProblem(patternText, nerivo::PatternProblem(TextOf(patternText)));
  if (entry.valid) AppendDebugLog("Got pattern: %04X\r\n", static_cast<unsigned>(entry.value));
  clickQueue.push_back(entry.click);
  RelayoutAfterEntry(operatingParametersGrid);
}

void mainWindow::OnMicroSdModeCheck(wxCommandEvent&) {
  clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_MICRO_SD_MODE, {microSdModeCheck->GetValue() ? 1 : 0}));
}

void mainWindow::OnSlaveSizeChoice(wxCommandEvent&) {
  clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_SLAVE_SIZE_RULE, {slaveSizeChoice->GetSelection()}));
}

void mainWindow::OnMasterSizeChoice(wxCommandEvent&) {
  clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_MASTER_SIZE_RULE, {masterSizeChoice->GetSelection()}));
}

void mainWindow::OnCustomUnitsChoice(wxCommandEvent&) {
  clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_CUSTOM_UNIT, {customUnitsChoice->GetSelection()}));
}

void mainWindow::OnCustomSizeCheck(wxCommandEvent&) {
  const bool on = customSizeCheck->GetValue();
  clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_CUSTOM_SIZE, {on ? 1 : 0}));
  ApplyCustomSizeRule();
  if (!on) {
    saveSettingsButton->Enable();
    SetEntryProblem(customSizeText, {});
    SetEntryProblem(customOffsetText, {});
  }
}

void mainWindow::OnCustomSizeText(wxCommandEvent&) {
  const std::string text = TextOf(customSizeText);
  QueueEntry(customSizeText, nerivo::CustomSizeClick(text), nerivo::CustomSizeProblem(text));
  RelayoutAfterEntry(operatingParametersGrid);
}

void mainWindow::OnCustomOffsetText(wxCommandEvent&) {
  const std::string text = TextOf(customOffsetText);
  QueueEntry(customOffsetText, nerivo::CustomOffsetClick(text), nerivo::CustomOffsetProblem(text));
  RelayoutAfterEntry(operatingParametersGrid);
}

void mainWindow::OnMediaTestCheck(wxCommandEvent&) {
  clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_MEDIA_TEST, {mediaTestCheck->GetValue() ? 1 : 0}));
  ApplyMediaTestRule();
}

void mainWindow::OnMediaTestSizeText(wxCommandEvent&) {
  const std::string text = TextOf(mediaTestSizeText);
  const std::optional<nerivo::MediaTestEntry> entry = nerivo::ParseMediaTestPercent(text);
  if (entry) {
    AppendDebugLog("Got value: %f => %d\r\n", entry->percent, static_cast<int>(entry->thousandths));
    QueueEntry(mediaTestSizeText, nerivo::MediaTestSizeClick(*entry), {});
  } else {
    QueueEntry(mediaTestSizeText, std::nullopt, nerivo::MediaTestSizeProblem(text));
  }
  RelayoutAfterEntry(mediaTestGrid);
}

// A valid entry is queued and lets the settings be saved; a refused one is
// coloured, says why, queues nothing and keeps them from being saved.
void mainWindow::QueueEntry(wxTextCtrl* text, const std::optional<ClickInfo>& click, const std::string& problem) {
  MarkEntry(text, click.has_value());
  SetEntryProblem(text, click ? std::string() : problem);
  saveSettingsButton->Enable(click.has_value());
  if (click) clickQueue.push_back(*click);
}

void mainWindow::OnRecoveryCheck(wxCommandEvent&) {
  const bool on = recoveryCheck->GetValue();
  EnableRecoveryValues(on);
  QueueClicks(nerivo::RecoveryClicks(on, recoveryAttemptsSpin->GetValue(), allowedRecoveriesSpin->GetValue()));
}

void mainWindow::OnRecoveryAttemptsSpin(wxSpinEvent&) {
  clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_RECOVERY_ATTEMPTS, {recoveryAttemptsSpin->GetValue()}));
}

void mainWindow::OnAllowedRecoveriesSpin(wxSpinEvent&) {
  const int value = allowedRecoveriesSpin->GetValue();
  clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_ALLOWED_RECOVERIES, {value >> 8, value}));
}

void mainWindow::OnSaveSettingsClick(wxCommandEvent&) {
  clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_SAVE_SETTINGS, {0}));
}

void mainWindow::OnReadSettingsClick(wxCommandEvent&) {
  clickQueue.push_back(nerivo::MakeClick(nerivo::CLICK_READ_SETTINGS, {0}));
}
