// The image file as the duplication's data source: its size on the box's
// request, and its data as the box asks for it.
#include "app/NerivoManager.h"

void NerivoManager::OnImageSizeRequest() {}
void NerivoManager::OnDataRequest(const nerivo::LinkMessage&) {}
bool NerivoManager::OpenImageFile(const std::string&) { return false; }
void NerivoManager::StartImageStream(int, int) {}
