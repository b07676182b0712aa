// Saving the host's copy of the duplication settings to the box, and reading
// the box's settings back into the form.
#include "app/NerivoManager.h"

void NerivoManager::OnSaveSettingsClick() {}
void NerivoManager::OnReadSettingsClick() {}
void NerivoManager::OnSettingsSaved() {}
void NerivoManager::OnSettings(const nerivo::LinkMessage&) {}
