#include "app/ImageFeed.h"

#include <wx/defs.h>

#include "link/WireFormat.h"

namespace nerivo {

namespace {

constexpr int64_t kSectorBytes = 512;
// The stretch of the image the link sums for the debug log at the offset.
constexpr int64_t kOffsetWindowBytes = 1 << 20;
// The file is looked at for changes once a second, not every tick.
constexpr int kWatchTicksPerLook = 10;

}  // namespace

ImageFeed::ImageFeed(Host host, OperatorPort& port, DuplicatorLink& link)
    : host_(std::move(host)), port_(port), link_(link) {}

ImageFeed::~ImageFeed() {
  *alive_ = false;
  CloseFile();
}

void ImageFeed::CloseFile() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  handle_.reset();
  openPath_.clear();
}

void ImageFeed::Reset() {
  CloseFile();
  digest_.Cancel();
  result_.reset();
  sizePending_ = false;
  stream_ = Stream::None;
}

bool ImageFeed::ResultCurrent(const std::string& path) const {
  return result_ && result_->path == path && result_->stamp == digest_.Stamp() && digest_.Path() == path;
}

void ImageFeed::StartPass(const std::string& path) {
  result_.reset();
  digest_.Start(path);
  if (host_.showImage) host_.showImage(path.empty() ? "" : "Checking the image\u2026", "");
}

void ImageFeed::Watch() {
  if (!link_.IsConnected()) sizePending_ = false;
  const std::string path = host_.imagePath ? host_.imagePath() : std::string();
  if (path != digest_.Path()) {
    StartPass(path);
    if (host_.picked && !path.empty()) host_.picked(path);
  } else if (!path.empty()) {
    // The file is looked at on a thread of its own; its stamp comes back to
    // a later tick.
    if (++watchCount_ % kWatchTicksPerLook == 0) stamps_.Begin(path);
    WatchStamp(path);
  }
  if (std::optional<DigestResult> result = digest_.TakeResult()) {
    result_ = std::move(result);
    if (host_.showImage) host_.showImage(DigestResultText(*result_), result_->ok ? result_->sha256 : "");
    if (result_->ok) {
      Debug("Image SHA-256 %s, %lld bytes: %s\r\n", result_->sha256.c_str(), static_cast<long long>(result_->size),
            path.c_str());
    } else {
      Debug("ERROR: image %s cannot be used: %s\r\n", path.c_str(), result_->error.c_str());
    }
  } else if (digest_.Running() && host_.showImage) {
    host_.showImage(DigestProgressText(digest_.BytesDone(), digest_.BytesTotal()), "");
  }
  if (sizePending_ && link_.IsConnected() && file_ != nullptr) AnswerSize();
}

// The stamp of the last look at the picked file: written or replaced since
// its pass, while a run streams it the record says so; otherwise it is
// checked again.
void ImageFeed::WatchStamp(const std::string& path) {
  const std::optional<StampWatcher::Look> look = stamps_.Take();
  if (!look || look->path != path || look->stamp == digest_.Stamp()) return;
  if (stream_ != Stream::None && path == runPath_) {
    if (look->stamp != runStamp_ && !runChanged_) {
      DeviceLog("Image file %s changed during the run\r\n", path.c_str());
      runChanged_ = true;
    }
  } else {
    Debug("Image file %s changed since it was checked: checking it again\r\n", path.c_str());
    StartPass(path);
  }
}

void ImageFeed::OnSizeRequest() {
  Debug("Got image size request\r\n");
  Debug("Getting file path\r\n");
  sizePending_ = false;
  // The whole path as the operator picked it, in the file system's encoding:
  // a long path is never cut into the name of another file.
  const std::string path = host_.imagePath ? host_.imagePath() : std::string();
  if (path != digest_.Path() || StampOf(path) != digest_.Stamp()) StartPass(path);
  Debug("Attempting to load file\r\n");
  Open(path);
}

void ImageFeed::Open(const std::string& path) {
  CloseFile();
  OpenedImage image = OpenImage(path, ResultCurrent(path) && result_->ok ? result_->size : -1);
  Debug("Loading File, handle %d   Err: %d   Path: %s\r\n", image.file != nullptr ? fileno(image.file) : 0,
        image.errorNumber, path.c_str());
  if (image.file != nullptr) {
    // A file that appeared or changed since its pass began is checked again.
    if (StampOf(path) != digest_.Stamp()) StartPass(path);
    file_ = image.file;
    handle_ = image.handle;
    openPath_ = path;
    openStamp_ = digest_.Stamp();
    openCompressed_ = image.compressed;
    openSize_ = image.size;
    if (image.compressed) Debug("Image file compressed with %s\r\n", image.kind.c_str());
    AnswerSize();
    return;
  }
  if (image.errorNumber == 0) {
    // Opened, but no usable image: trying again would not help.
    RefuseDamaged(path, image.error);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  port_.Ask(
      OperatorBox{"Could not open file. Try again?", "Error", wxOK | wxCANCEL | wxICON_ERROR, "&Retry", "&Cancel"},
      [this, alive, path](int answer) {
        if (alive.expired()) return;
        if (answer != wxID_OK) {
          Debug("Got wxID_CANCEL\r\n");
          return;
        }
        Debug("Got wxID_OK\r\n");
        Open(path);
      });
}

void ImageFeed::RefuseDamaged(const std::string& path, const std::string& reason) {
  DeviceLog("Image file %s cannot be used: %s\r\n", path.c_str(), reason.c_str());
  port_.Ask(OperatorBox{
      wxString::FromUTF8("The image file cannot be used: " + reason), "Error", wxOK | wxICON_ERROR, {}, {}});
}

// Answers the box's size request once the image may be served: a compressed
// image (or one with a checksum file beside it) only after its pass ended
// without an error, and with the stretch at the offset decoded aside.
void ImageFeed::AnswerSize() {
  sizePending_ = false;
  if (file_ == nullptr) return;
  const std::string path = openPath_;
  const bool current = ResultCurrent(path);
  if (current && !result_->ok) {
    RefuseDamaged(path, result_->error);
    return;
  }
  const bool mustWait = openCompressed_ || !FindListedChecksum(path).file.empty();
  if (!current && (mustWait || openSize_ < 0)) {
    if (!digest_.Running() || digest_.Path() != path) StartPass(path);
    sizePending_ = true;
    Debug("Waiting for the check of the image to end before answering its size\r\n");
    return;
  }
  int64_t size = openSize_;
  if (current) {
    size = result_->size;
    handle_->SetSize(size);
  }
  const int64_t offset = link_.ImageOffset() * kSectorBytes;
  if (offset > 0 && offset < size) {
    handle_->PrepareWindow(offset, kOffsetWindowBytes);
    if (!handle_->WindowReady()) {
      sizePending_ = true;
      return;
    }
  }
  imageSize_ = size & ~(kSectorBytes - 1);
  handle_->LimitDigest(imageSize_);
  Debug("File size %lld bytes\r\n", static_cast<long long>(imageSize_));
  if (size != imageSize_) {
    DeviceLog(
        "Image file size %lld is not a whole number of 512-byte sectors: its last %lld bytes will not be "
        "written\r\n",
        static_cast<long long>(size), static_cast<long long>(size - imageSize_));
  }
  const int64_t sectors = imageSize_ / kSectorBytes;
  Debug("Sending: %lld sectors\r\n", static_cast<long long>(sectors));
  link_.SendCommand(CMD_IMAGE_SIZE, static_cast<int32_t>(static_cast<uint32_t>(sectors)), 0);
}

bool ImageFeed::BeginStream(bool verifyPass) {
  if (file_ == nullptr) return false;
  link_.BeginImageFile(file_);
  stream_ = verifyPass ? Stream::Verify : Stream::Copy;
  streamEndNoted_ = false;
  if (verifyPass) {
    verifyStream_ = {};
  } else {
    copyStream_ = {};
    verifyStream_ = {};
    verifyDiffers_ = false;
    runPath_ = openPath_;
    runStamp_ = StampOf(openPath_);
  }
  if (ResultCurrent(openPath_) && result_->ok) Debug("Image SHA-256 %s\r\n", result_->sha256.c_str());
  return true;
}

void ImageFeed::NoteStreamEnded() {
  if (streamEndNoted_ || stream_ == Stream::None || !handle_) return;
  streamEndNoted_ = true;
  const StreamDigest sent = handle_->Digest();
  if (stream_ == Stream::Copy) {
    copyStream_ = sent;
    Debug("Image sent: %lld bytes, SHA-256 %s\r\n", static_cast<long long>(sent.bytes), sent.sha256.c_str());
    // The verify pass reads the image again from its start.
    handle_->ReadAheadFrom(0);
    return;
  }
  verifyStream_ = sent;
  Debug("Image sent for the verify pass: %lld bytes, SHA-256 %s\r\n", static_cast<long long>(sent.bytes),
        sent.sha256.c_str());
  if (!copyStream_.sha256.empty() && (sent.sha256 != copyStream_.sha256 || sent.bytes != copyStream_.bytes)) {
    verifyDiffers_ = true;
    DeviceLog("ERROR: the verify pass was sent other image bytes than the copy pass (SHA-256 %s, not %s)\r\n",
              sent.sha256.c_str(), copyStream_.sha256.c_str());
  }
}

std::string ImageFeed::ReadError() const { return handle_ ? handle_->Error() : std::string(); }

std::string ImageFeed::StartRefusal() {
  const std::string path = host_.imagePath ? host_.imagePath() : std::string();
  if (path.empty()) return {};
  if (path != digest_.Path() || StampOf(path) != digest_.Stamp()) {
    Debug("Image file %s changed since it was checked: checking it again\r\n", path.c_str());
    StartPass(path);
    return {};
  }
  if (ResultCurrent(path) && !result_->ok) return "The image file cannot be used: " + result_->error;
  return {};
}

void ImageFeed::OnRunStarted() {
  runPath_.clear();
  runChanged_ = false;
  copyStream_ = {};
  verifyStream_ = {};
  verifyDiffers_ = false;
  stream_ = Stream::None;
}

void ImageFeed::OnRunEnded() {
  // A change the stamp watcher has not reported yet (the run was stopped
  // for it at once) is still told.
  if (!runChanged_ && !runPath_.empty() && StampOf(runPath_) != runStamp_) {
    DeviceLog("Image file %s changed during the run\r\n", runPath_.c_str());
    runChanged_ = true;
  }
  stream_ = Stream::None;
}

SourceFacts ImageFeed::RecordFacts() const {
  SourceFacts facts;
  const std::string path = !runPath_.empty() ? runPath_ : host_.imagePath ? host_.imagePath() : std::string();
  facts.imagePath = path;
  const FileStamp now = StampOf(path);
  facts.fileBytes = now.size;
  const bool checked = result_ && result_->ok && result_->path == path;
  if (!copyStream_.sha256.empty()) {
    facts.imageBytes = copyStream_.bytes;
    facts.imageSha256 = copyStream_.sha256;
  } else if (checked) {
    facts.imageBytes = result_->size;
    facts.imageSha256 = result_->sha256;
  }
  facts.fileChanged = runChanged_ || (!runPath_.empty() && now != runStamp_) || (checked && result_->stamp != now);
  std::string note;
  if (facts.fileChanged) note = "the image file changed after it was checked or during the run";
  if (verifyDiffers_) {
    if (!note.empty()) note += "; ";
    note += "the verify pass was sent other bytes (SHA-256 " + verifyStream_.sha256 + ")";
  }
  if (copyStream_.sha256.empty() && checked) {
    if (!note.empty()) note += "; ";
    note += "no whole copy pass was sent: the SHA-256 is the checked image's";
  }
  facts.imageNote = note;
  return facts;
}

}  // namespace nerivo
