// The image file as the duplication's data source: its size on the box's
// request, and its data as the box asks for it, one chunk a tick.
#include <sys/stat.h>
#include <wx/msgdlg.h>

#include <cerrno>
#include <cstdio>

#include "app/NerivoManager.h"

namespace {

constexpr uint8_t kImageFillByte = 0xAA;
constexpr int64_t kSectorBytes = 512;

bool StreamStarts(int previousState, int newState) {
  const bool fromIdle = previousState == 3 || previousState == -3;
  const bool fromVerify = previousState == 5 || previousState == -5;
  return (fromIdle && (newState == 4 || newState == 6)) || (fromVerify && (newState == 6 || newState == -6));
}

}  // namespace

void NerivoManager::OnImageSizeRequest() {
  Debug("Got image size request\r\n");
  Debug("Getting file path\r\n");
  // The whole path as the operator picked it, in the file system's encoding:
  // a long path is never cut into the name of another file.
  const std::string path = window->ImageFilePathForOpen();
  Debug("Attempting to load file\r\n");
  if (!OpenImageFile(path) || !window || !link) return;
  const int64_t sectors = imageFileSize / kSectorBytes;
  Debug("Sending: %lld sectors\r\n", static_cast<long long>(sectors));
  link->SendCommand(nerivo::CMD_IMAGE_SIZE, static_cast<int32_t>(static_cast<uint32_t>(sectors)), 0);
}

bool NerivoManager::OpenImageFile(const std::string& path) {
  for (;;) {
    if (openFile != nullptr) {
      std::fclose(openFile);
      openFile = nullptr;
    }
    errno = 0;
    openFile = std::fopen(path.c_str(), "rb");
    int error = errno;
    // A folder opens for reading but has no bytes to give: refused like a
    // file that is not there.
    struct stat info {};
    if (openFile != nullptr && (fstat(fileno(openFile), &info) != 0 || S_ISDIR(info.st_mode))) {
      error = S_ISDIR(info.st_mode) ? EISDIR : errno;
      std::fclose(openFile);
      openFile = nullptr;
    }
    Debug("Loading File, handle %d   Err: %d   Path: %s\r\n", openFile != nullptr ? fileno(openFile) : 0,
          openFile != nullptr ? 0 : error, path.c_str());
    openFileIsFirmware = false;
    if (openFile != nullptr) break;
    const int answer = ShowBox(
        nerivo::OperatorBox{"Could not open file. Try again?", "Error", wxOK | wxCANCEL | wxICON_ERROR, "&Retry", "&Cancel"});
    if (!window) return false;
    if (answer != wxID_OK) {
      Debug("Got wxID_CANCEL\r\n");
      return false;
    }
    Debug("Got wxID_OK\r\n");
  }
  int64_t size = -1;
  if (fseeko(openFile, 0, SEEK_END) == 0) size = ftello(openFile);
  std::rewind(openFile);
  if (size < 0) {
    Debug("ERROR: could not read the size of %s (error %d)\r\n", path.c_str(), errno);
    std::fclose(openFile);
    openFile = nullptr;
    return false;
  }
  imageFileSize = size & ~(kSectorBytes - 1);
  Debug("File size %lld bytes\r\n", static_cast<long long>(imageFileSize));
  if (size != imageFileSize) {
    window->AppendDeviceLog("Image file size %lld is not a whole number of 512-byte sectors: its last %lld bytes will "
                            "not be written\r\n",
                            static_cast<long long>(size), static_cast<long long>(size - imageFileSize));
  }
  return true;
}

void NerivoManager::StartImageStream(int previousState, int newState) {
  if (link->sys.settings.dataSource != 1 || !StreamStarts(previousState, newState)) return;
  // A firmware file left open by an upgrade is no disk image: the box asks
  // for the image size first, which opens the image file again.
  if (openFile != nullptr && !openFileIsFirmware) {
    link->BeginImageFile(openFile);
    return;
  }
  ShowBox(nerivo::OperatorBox{"Data source is set to image file, but no file has been selected. Please check the "
                              "duplication settings tab.",
                              "Error", wxOK | wxICON_ERROR, {}, {}});
}

void NerivoManager::OnDataRequest(const nerivo::LinkMessage& message) {
  const int32_t n = static_cast<int32_t>(nerivo::ReadBE32(message.payload.data()));
  if (link->sys.systemState == nerivo::kSystemStateFirmware) {
    Debug("Request for %d data bytes\r\n", n);
    link->AddDataQuota(n);
    Debug("Adding %d bytes to quota\r\n", n);
  } else {
    Debug("Request for %d data sectors\r\n", n);
    const int32_t bytes = static_cast<int32_t>(static_cast<uint32_t>(n) * 512u);
    link->AddDataQuota(bytes);
    Debug("Adding %d bytes to quota\r\n", bytes);
  }
  YieldAndCheck();
}

void NerivoManager::PumpImageData() {
  if (openFile == nullptr) {
    // Nothing to send from: the box must ask again once a file is open.
    link->ClearDataQuota();
    Debug("Cleared Quota because no file is open\r\n");
    return;
  }
  const int64_t r = link->PumpImageData(openFile);
  if (r < 0) {
    link->ClearDataQuota();
    Debug("Cleared Quota because return = %lld\r\n", static_cast<long long>(r));
    YieldAndCheck();
  } else if (r == 0) {
    link->SendFillBlock(kImageFillByte);
  }
}
