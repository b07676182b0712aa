// The main window's controls for the window tests: the window keeps them
// protected, and this peephole names them. Read one of any main window
// through a pointer to member, window->*(&WindowControls::startButton), or
// build the window as this type (new WindowControls(nullptr)) and name them.
#pragma once

#include "ui/mainWindow.h"

namespace nerivo::test {

// Inherits mainWindow's constructors and adds no data members, so one built as this type is an
// ordinary main window. Each using-declaration makes a protected member of the base
// mainWindowStatic public here. Because `&WindowControls::startButton` then names the base's
// member, the pointer it gives can be applied with `->*` to any mainWindow object, not only to one
// built as this type.
struct WindowControls : mainWindow {
  using mainWindow::mainWindow;
  using mainWindowStatic::allowedRecoveriesLabel;
  using mainWindowStatic::allowedRecoveriesSpin;
  using mainWindowStatic::connectButton;
  using mainWindowStatic::connectedLed;
  using mainWindowStatic::copyInfoButton;
  using mainWindowStatic::currentTempValue;
  using mainWindowStatic::customOffsetText;
  using mainWindowStatic::customSizeCheck;
  using mainWindowStatic::customSizeText;
  using mainWindowStatic::customUnitsChoice;
  using mainWindowStatic::dataSourceChoice;
  using mainWindowStatic::deviceChoice;
  using mainWindowStatic::deviceLogClearButton;
  using mainWindowStatic::deviceLogSaveButton;
  using mainWindowStatic::doneLed;
  using mainWindowStatic::duplicatingLabel;
  using mainWindowStatic::duplicatingLed;
  using mainWindowStatic::duplicationCountText;
  using mainWindowStatic::elapsedTimeText;
  using mainWindowStatic::errorLed;
  using mainWindowStatic::fanOffValue;
  using mainWindowStatic::fanOnValue;
  using mainWindowStatic::infoPanel;
  using mainWindowStatic::mainNotebook;
  using mainWindowStatic::masterCardTile;
  using mainWindowStatic::masterSizeChoice;
  using mainWindowStatic::mediaTestCheck;
  using mainWindowStatic::mediaTestPercentLabel;
  using mainWindowStatic::mediaTestSizeLabel;
  using mainWindowStatic::mediaTestSizeText;
  using mainWindowStatic::microSdModeCheck;
  using mainWindowStatic::modelText;
  using mainWindowStatic::moduleFirmwareWindow;
  using mainWindowStatic::motherboardFirmwareText;
  using mainWindowStatic::operationModeChoice;
  using mainWindowStatic::patternLabel;
  using mainWindowStatic::patternText;
  using mainWindowStatic::portStatusPanel;
  using mainWindowStatic::processErrorLed;
  using mainWindowStatic::processErrorText;
  using mainWindowStatic::processSizeText;
  using mainWindowStatic::progressGauge;
  using mainWindowStatic::readSettingsButton;
  using mainWindowStatic::readyLed;
  using mainWindowStatic::recoveryAttemptsLabel;
  using mainWindowStatic::recoveryAttemptsSpin;
  using mainWindowStatic::recoveryCheck;
  using mainWindowStatic::remainingTimeText;
  using mainWindowStatic::saveSettingsButton;
  using mainWindowStatic::serialNumberText;
  using mainWindowStatic::settingsPage;
  using mainWindowStatic::settingsPanel;
  using mainWindowStatic::slaveSizeChoice;
  using mainWindowStatic::sourceFileLabel;
  using mainWindowStatic::sourceFilePicker;
  using mainWindowStatic::speedText;
  using mainWindowStatic::startButton;
  using mainWindowStatic::upgradeMasterButton;
  using mainWindowStatic::upgradeMotherboardButton;
  using mainWindowStatic::upgradeRangeFromSpin;
  using mainWindowStatic::upgradeRangeToSpin;
  using mainWindowStatic::upgradeSlavesButton;
  using mainWindowStatic::verifyingLed;
};

}  // namespace nerivo::test
