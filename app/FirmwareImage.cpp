#include "app/FirmwareImage.h"

#include <system_error>
#include <utility>

#include "app/WorkerThreads.h"

namespace nerivo {

// What the reading thread hands over; the thread holds it as long as it
// runs, so a reading that is forgotten ends without harm.
struct FirmwareImage::Loading {
  std::mutex mutex;
  bool done = false;
  FirmwareFile file;
};

void FirmwareImage::StartLoading() {
  // The whole path as chosen, in the bytes the file system knows it by.
  const auto name = path_.fn_str();
  std::string path(name.data(), name.length());
  stream_.reset();
  file_ = {};
  auto reading = std::make_shared<Loading>();
  reading_ = reading;
  try {
    StartWorkerThread([reading, path = std::move(path)] {
      FirmwareFile file = LoadFirmwareFile(path);
      std::lock_guard<std::mutex> lock(reading->mutex);
      reading->file = std::move(file);
      reading->done = true;
    });
  } catch (const std::system_error& error) {
    std::lock_guard<std::mutex> lock(reading->mutex);
    reading->file.problem = std::string("The firmware file could not be read: ") + error.what() + ".";
    reading->done = true;
  }
}

bool FirmwareImage::TakeLoaded() {
  if (!reading_) return false;
  {
    std::lock_guard<std::mutex> lock(reading_->mutex);
    if (!reading_->done) return false;
    file_ = std::move(reading_->file);
  }
  reading_.reset();
  return true;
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
  reading_.reset();
  file_ = {};
}

}  // namespace nerivo
