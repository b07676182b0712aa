// The box's hardware summary, copied to the clipboard.
#include <wx/clipbrd.h>
#include <wx/dataobj.h>

#include "app/DeviceReportText.h"
#include "app/NerivoManager.h"

void NerivoManager::CopyDeviceInfo() {
  if (!wxTheClipboard->Open()) {
    Debug("ERROR: Could not open clipboard\r\n");
    window->ConfirmInfoCopied(false);
    return;
  }
  // The text as the box holds it now; nothing is asked from the box.
  wxTheClipboard->SetData(new wxTextDataObject(NarrowText(nerivo::DeviceReportText(link->Sys()))));
  wxTheClipboard->Close();
  Debug("Wrote info to clipboard\r\n");
  window->ConfirmInfoCopied(true);
}
