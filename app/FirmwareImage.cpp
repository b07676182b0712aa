#include "app/FirmwareImage.h"

namespace nerivo {

void FirmwareImage::Load() {
  // The whole path as chosen, in the bytes the file system knows it by.
  const auto name = path_.fn_str();
  stream_.reset();
  file_ = LoadFirmwareFile(std::string(name.data(), name.length()));
}

std::string FirmwareImage::FileName() const {
  const int slash = path_.Find('/', true);
  return std::string((slash == wxNOT_FOUND ? path_ : path_.Mid(static_cast<std::size_t>(slash) + 1)).utf8_str());
}

std::string FirmwareImage::LogPath() const {
  const auto local = path_.mb_str(wxConvLibc);
  if (local.length() > 0 || path_.empty()) return std::string(local.data(), local.length());
  return std::string(path_.utf8_str());
}

void FirmwareImage::StartSending() { stream_.reset(fmemopen(file_.bytes.data(), file_.bytes.size(), "rb")); }

void FirmwareImage::Forget() {
  stream_.reset();
  file_ = {};
}

}  // namespace nerivo
