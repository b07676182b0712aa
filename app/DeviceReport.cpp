// The box's hardware summary, copied to the clipboard.
#include "app/NerivoManager.h"

void NerivoManager::CopyDeviceInfo() { Debug("Copying device info is not available in this build\r\n"); }
