// The image file as the duplication's data source, on the main loop's side:
// the feed (app/ImageFeed.h) made and watched, its stream started when a
// pass of the run begins, the box's data requests added to the quota and
// served one chunk a tick. A firmware file is pumped from memory by its own
// workflow (PumpFirmwareData), never here.
#include <wx/msgdlg.h>

#include <cstdio>

#include "app/ImageFeed.h"
#include "app/NerivoManager.h"
#include "link/OutsideText.h"

namespace {

constexpr uint8_t kImageFillByte = 0xAA;

// A pass that reads the image begins: duplicating or verifying from ready, or
// verifying once the duplicating pass has finished. Returns 0 when none, 1
// for the copy pass, 2 for the verify pass.
int StreamStarts(int previousState, int newState) {
  using namespace nerivo;
  const bool fromIdle = previousState == kSystemStateIdle || previousState == -kSystemStateIdle;
  const bool fromDuplicating =
      previousState == kSystemStateDuplicatingEnd || previousState == -kSystemStateDuplicatingEnd;
  const bool verifying = newState == kSystemStateVerifying;
  if (fromIdle && newState == kSystemStateDuplicating) return 1;
  if ((fromIdle && verifying) || (fromDuplicating && (verifying || newState == -kSystemStateVerifying))) return 2;
  return 0;
}

}  // namespace

void NerivoManager::MakeImageFeed() {
  nerivo::ImageFeed::Host host;
  host.debug = [this](const std::string& line) { Debug("%s", line.c_str()); };
  host.deviceLog = [this](const std::string& line) {
    if (window) window->AppendDeviceLog("%s", line.c_str());
  };
  host.imagePath = [this] { return window ? window->ImageFilePathForOpen() : std::string(); };
  host.picked = [this](const std::string& path) { desktop.RememberImageFolder(path); };
  host.showImage = [this](const std::string& info, const std::string& sha256) {
    if (window) window->SetImageInfo(wxString::FromUTF8(info), sha256);
  };
  imageFeed = std::make_unique<nerivo::ImageFeed>(std::move(host), *this, *link);
  // The run's record states what the feed's streams sent.
  runRecording.SetImageFeed(imageFeed.get());
}

const std::optional<nerivo::DigestResult>& NerivoManager::ImageDigestResult() const {
  static const std::optional<nerivo::DigestResult> none;
  return imageFeed ? imageFeed->Result() : none;
}

void NerivoManager::StartImageStream(int previousState, int newState) {
  const int pass = StreamStarts(previousState, newState);
  // The box's settings decide, not edits the page has not saved.
  if (BoxSettings().dataSource != 1 || pass == 0) return;
  if (pass == 1) imageRunStopped = false;  // a new run
  if (imageFeed && imageFeed->BeginStream(pass == 2)) return;
  Ask(
      nerivo::OperatorBox{"Data source is set to image file, but no file has been selected. Please check the "
                          "duplication settings tab.",
                          "Error",
                          wxOK | wxICON_ERROR,
                          {},
                          {}});
}

// Start with the image file as data source: a damaged image is refused
// before the box is told anything.
bool NerivoManager::ImageAllowsStart() {
  if (!imageFeed || BoxSettings().dataSource != 1 ||
      nerivo::StatePhase(link->Sys().systemState) != nerivo::kSystemStateIdle)
    return true;
  const std::string refusal = imageFeed->StartRefusal();
  if (refusal.empty()) return true;
  window->AppendDeviceLog("Start refused: %s\r\n", refusal.c_str());
  Ask(nerivo::OperatorBox{wxString::FromUTF8(refusal), "Error", wxOK | wxICON_ERROR, {}, {}});
  return false;
}

void NerivoManager::OnDataRequest(const nerivo::DataRequest& request) {
  const int32_t n = request.count;
  if (link->Sys().systemState == nerivo::kSystemStateFirmware) {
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
  std::FILE* const file = imageFeed ? imageFeed->File() : nullptr;
  if (file == nullptr) {
    // Nothing to send from: the box must ask again once a file is open.
    link->ClearDataQuota();
    Debug("Cleared Quota because no file is open\r\n");
    return;
  }
  // The tick never waits for the image: a chunk is read once the reader
  // thread has its bytes ready.
  nerivo::ImageFeed& feed = *imageFeed;
  const nerivo::ImageResult r = link->PumpImageData(file, [&feed](int64_t bytes) { return feed.CanRead(bytes); });
  if (r.IsFailed()) {
    // A damaged compressed image: the decoder's reason, for the operator.
    const std::string reason = imageFeed->ReadError();
    if (!reason.empty())
      window->AppendDeviceLog("Image file cannot be read: %s\r\n", nerivo::EscapeControlBytes(reason).c_str());
    link->ClearDataQuota();
    Debug("Cleared Quota because return = -1\r\n");
    // Nothing more is sent in this run, so the cards can no longer get the
    // whole image: the box is stopped, once, so that the run ends (as ended
    // with an error, the error light on) and leaves its record instead of
    // waiting for data for ever.
    if (!imageRunStopped && nerivo::IsRunPhase(link->Sys().systemState)) {
      imageRunStopped = true;
      link->errorFlag = true;
      window->AppendDeviceLog("The run is stopped: the image file cannot be sent whole.\r\n");
      link->SendCommand(nerivo::CMD_START_STOP, 0, 0);
    }
  } else if (r.IsEnded()) {
    imageFeed->NoteStreamEnded();
    // Through the transmit thread: the tick never waits for the box.
    link->SendFillBlock(kImageFillByte, false);
  } else if (r == nerivo::ImageResult::Bytes(0)) {
    // Every byte of the image is read and on its way.
    imageFeed->NoteStreamEnded();
  }
}
