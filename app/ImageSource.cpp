// The image file as the duplication's data source: its size on the box's
// request, and its data as the box asks for it, one chunk a tick. A pass on
// a thread of its own reads the image the operator picked once, for its size
// and SHA-256.
#include <wx/msgdlg.h>

#include <cstdio>

#include "app/ImageReader.h"
#include "app/NerivoManager.h"

namespace {

constexpr uint8_t kImageFillByte = 0xAA;
constexpr int64_t kSectorBytes = 512;

// A pass that reads the image begins: duplicating or verifying from ready, or
// verifying once the duplicating pass has finished.
bool StreamStarts(int previousState, int newState) {
  using namespace nerivo;
  const bool fromIdle = previousState == kSystemStateIdle || previousState == -kSystemStateIdle;
  const bool fromDuplicating =
      previousState == kSystemStateDuplicatingEnd || previousState == -kSystemStateDuplicatingEnd;
  const bool verifying = newState == kSystemStateVerifying;
  return (fromIdle && (newState == kSystemStateDuplicating || verifying)) ||
         (fromDuplicating && (verifying || newState == -kSystemStateVerifying));
}

}  // namespace

void NerivoManager::OnImageSizeRequest() {
  Debug("Got image size request\r\n");
  Debug("Getting file path\r\n");
  ServeImageSizeRequest();
}

// Answers the box's size request, or leaves it waiting for the digest pass
// when only that pass can tell the size of a compressed image.
void NerivoManager::ServeImageSizeRequest() {
  imageSizePending = false;
  // The whole path as the operator picked it, in the file system's encoding:
  // a long path is never cut into the name of another file.
  const std::string path = window->ImageFilePathForOpen();
  if (path != imageDigest.Path() || nerivo::StampOf(path) != imageDigest.Stamp()) StartImageDigest(path);
  Debug("Attempting to load file\r\n");
  if (!OpenImageFile(path) || !window || !link) return;
  const bool digested =
      imageDigestResult && imageDigestResult->path == path && imageDigestResult->stamp == imageDigest.Stamp();
  if (digested && !imageDigestResult->ok) {
    window->AppendDeviceLog("Image file %s cannot be used: %s\r\n", path.c_str(), imageDigestResult->error.c_str());
    ShowBox(nerivo::OperatorBox{wxString::FromUTF8("The image file cannot be used: " + imageDigestResult->error),
                                "Error",
                                wxOK | wxICON_ERROR,
                                {},
                                {}});
    return;
  }
  int64_t size = openImageSize;
  if (size < 0 && digested) {
    size = imageDigestResult->size;
    nerivo::SetImageSize(openFile, size);
  }
  if (size < 0) {
    imageSizePending = true;
    Debug("Waiting for the digest pass to give the size of the image\r\n");
    return;
  }
  imageFileSize = size & ~(kSectorBytes - 1);
  Debug("File size %lld bytes\r\n", static_cast<long long>(imageFileSize));
  if (size != imageFileSize) {
    window->AppendDeviceLog(
        "Image file size %lld is not a whole number of 512-byte sectors: its last %lld bytes will "
        "not be written\r\n",
        static_cast<long long>(size), static_cast<long long>(size - imageFileSize));
  }
  const int64_t sectors = imageFileSize / kSectorBytes;
  Debug("Sending: %lld sectors\r\n", static_cast<long long>(sectors));
  link->SendCommand(nerivo::CMD_IMAGE_SIZE, static_cast<int32_t>(static_cast<uint32_t>(sectors)), 0);
}

bool NerivoManager::OpenImageFile(const std::string& path) {
  std::string compression;
  for (;;) {
    if (openFile != nullptr) {
      std::fclose(openFile);
      openFile = nullptr;
    }
    // A digest of this very file gives the size of a compressed image.
    const bool digested = imageDigestResult && imageDigestResult->ok && imageDigestResult->path == path &&
                          imageDigestResult->stamp == nerivo::StampOf(path);
    nerivo::OpenedImage image = nerivo::OpenImage(path, digested ? imageDigestResult->size : -1);
    openFile = image.file;
    openImageSize = image.size;
    Debug("Loading File, handle %d   Err: %d   Path: %s\r\n", openFile != nullptr ? fileno(openFile) : 0,
          image.errorNumber, path.c_str());
    if (openFile != nullptr) {
      if (image.compressed) compression = image.kind;
      break;
    }
    if (image.errorNumber == 0) {
      // Opened, but no usable image: trying again would not help.
      window->AppendDeviceLog("Image file %s cannot be used: %s\r\n", path.c_str(), image.error.c_str());
      ShowBox(nerivo::OperatorBox{
          wxString::FromUTF8("The image file cannot be used: " + image.error), "Error", wxOK | wxICON_ERROR, {}, {}});
      return false;
    }
    const int answer = ShowBox(nerivo::OperatorBox{"Could not open file. Try again?", "Error",
                                                   wxOK | wxCANCEL | wxICON_ERROR, "&Retry", "&Cancel"});
    if (!window) return false;
    if (answer != wxID_OK) {
      Debug("Got wxID_CANCEL\r\n");
      return false;
    }
    Debug("Got wxID_OK\r\n");
  }
  if (!compression.empty()) Debug("Image file compressed with %s\r\n", compression.c_str());
  return true;
}

// Each tick: a pass over the image the settings page names, started when the
// operator picks another one, its progress and result shown under the picker.
void NerivoManager::WatchImageFile() {
  if (!link->IsConnected()) imageSizePending = false;
  const std::string path = window->ImageFilePathForOpen();
  if (path != imageDigest.Path()) {
    StartImageDigest(path);
    RememberImageFolder(path);
  }
  if (std::optional<nerivo::DigestResult> result = imageDigest.TakeResult()) {
    imageDigestResult = std::move(result);
    window->SetImageInfo(wxString::FromUTF8(nerivo::DigestResultText(*imageDigestResult)));
    if (imageDigestResult->ok) {
      Debug("Image SHA-256 %s, %lld bytes: %s\r\n", imageDigestResult->sha256.c_str(),
            static_cast<long long>(imageDigestResult->size), path.c_str());
      SetImageDigest(imageDigestResult->path, imageDigestResult->sha256);
    } else {
      Debug("ERROR: image %s cannot be read: %s\r\n", path.c_str(), imageDigestResult->error.c_str());
    }
    if (imageSizePending && link && link->IsConnected()) ServeImageSizeRequest();
  } else if (imageDigest.Running()) {
    window->SetImageInfo(
        wxString::FromUTF8(nerivo::DigestProgressText(imageDigest.BytesDone(), imageDigest.BytesTotal())));
  }
}

void NerivoManager::StartImageDigest(const std::string& path) {
  imageDigestResult.reset();
  imageDigest.Start(path);
  window->SetImageInfo(wxEmptyString);
}

void NerivoManager::StartImageStream(int previousState, int newState) {
  // The box's settings decide, not edits the page has not saved.
  if (BoxSettings().dataSource != 1 || !StreamStarts(previousState, newState)) return;
  if (openFile != nullptr) {
    link->BeginImageFile(openFile);
    if (imageDigestResult && imageDigestResult->ok) Debug("Image SHA-256 %s\r\n", imageDigestResult->sha256.c_str());
    return;
  }
  ShowBox(
      nerivo::OperatorBox{"Data source is set to image file, but no file has been selected. Please check the "
                          "duplication settings tab.",
                          "Error",
                          wxOK | wxICON_ERROR,
                          {},
                          {}});
}

void NerivoManager::OnDataRequest(const nerivo::DataRequest& request) {
  const int32_t n = request.count;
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
}

void NerivoManager::PumpImageData() {
  if (openFile == nullptr) {
    // Nothing to send from: the box must ask again once a file is open.
    link->ClearDataQuota();
    Debug("Cleared Quota because no file is open\r\n");
    return;
  }
  const int64_t r = link->PumpImageData(openFile);
  if (r == nerivo::kImageFailed) {
    // A damaged compressed image: the decoder's reason, for the operator.
    const std::string reason = nerivo::ImageReadError(openFile);
    if (!reason.empty()) window->AppendDeviceLog("Image file cannot be read: %s\r\n", reason.c_str());
    link->ClearDataQuota();
    Debug("Cleared Quota because return = %lld\r\n", static_cast<long long>(r));
  } else if (r == nerivo::kImageEnded) {
    link->SendFillBlock(kImageFillByte);
  }
}
