// The image file as the duplication's data source: the image the settings
// page names, checked once by a pass on a thread of its own (size, SHA-256,
// every check of its format, a checksum file beside it), its size given to
// the box when the box asks and the pass allows, and its bytes streamed on
// the box's requests. One image, one size, one digest: the feed owns them.
// A compressed image goes to the box only once its pass has ended without
// an error; a damaged one is shown as such under the picker and refused at
// Start. The SHA-256 of the stream actually sent is kept for the record, and
// a verify pass's stream is compared with the copy pass's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ImageDigest.h"
#include "app/ImageReader.h"
#include "app/OperatorPort.h"
#include "app/RunRecord.h"
#include "link/DuplicatorLink.h"
#include "ui/LogText.h"

namespace nerivo {

class ImageFeed {
 public:
  // What the feed needs of the program around it.
  struct Host {
    // One line (with its "\r\n") for the debug log, and for the device log.
    std::function<void(const std::string& line)> debug;
    std::function<void(const std::string& line)> deviceLog;
    // The image path the settings page holds, whole.
    std::function<std::string()> imagePath;
    // The operator picked another image (may be empty).
    std::function<void(const std::string& path)> picked;
    // The line under the picker, and the whole SHA-256 (empty: none yet).
    std::function<void(const std::string& info, const std::string& sha256)> showImage;
  };

  ImageFeed(Host host, OperatorPort& port, DuplicatorLink& link);
  ~ImageFeed();
  ImageFeed(const ImageFeed&) = delete;
  ImageFeed& operator=(const ImageFeed&) = delete;

  // Each tick: a pass over the image the settings page names, started when
  // the operator picks another one or the file changes; its progress and
  // result under the picker; a size request that waited for it, answered.
  void Watch();
  // The box asks for the image's size.
  void OnSizeRequest();
  // A pass of the run that reads the image begins: the stream starts at the
  // image's start. False when no image is open.
  bool BeginStream(bool verifyPass);
  // The link has sent the whole image of this pass.
  void NoteStreamEnded();
  // The open image, for the pump; null when none is open.
  std::FILE* File() const { return file_; }
  // Why reading the open image failed, or empty.
  std::string ReadError() const;
  // Whether `bytes` of the open image can be read now without waiting for
  // the disk or the decoder.
  bool CanRead(int64_t bytes) { return !handle_ || handle_->CanRead(bytes); }
  // Start with the image as data source: empty when it may go, else the
  // text of the box that refuses it. A file changed since its pass is
  // checked again (the box's size request then waits for that pass).
  std::string StartRefusal();
  // Forgets the open image and the pass (the program stops).
  void Reset();

  // The last pass's result over the image picked.
  const std::optional<DigestResult>& Result() const { return result_; }
  bool SizePending() const { return sizePending_; }

  // A run from the image starts, and its record is written: what went out.
  void OnRunStarted();
  SourceFacts RecordFacts() const;
  void OnRunEnded();

 private:
  void WatchStamp(const std::string& path);
  void StartPass(const std::string& path);
  // Opens the image; false while it is not open (the operator is asked, or
  // it cannot be used). `then` runs once it is open.
  void Open(const std::string& path);
  void AnswerSize();
  void RefuseDamaged(const std::string& path, const std::string& reason);
  void CloseFile();
  // The pass's result holds for the file as it is now.
  bool ResultCurrent(const std::string& path) const;

  Host host_;
  OperatorPort& port_;
  DuplicatorLink& link_;
  // The host's two logs, called printf-style.
  LogSink Debug{host_.debug};
  LogSink DeviceLog{host_.deviceLog};
  // Answers given after the feed is gone find it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::FILE* file_ = nullptr;
  std::shared_ptr<ImageHandle> handle_;
  std::string openPath_;
  FileStamp openStamp_;
  bool openCompressed_ = false;
  int64_t openSize_ = -1;  // the open image's size when known without the pass
  int64_t imageSize_ = 0;  // as announced, whole sectors
  bool sizePending_ = false;

  ImageDigest digest_;
  std::optional<DigestResult> result_;
  int watchCount_ = 0;
  StampWatcher stamps_;

  // The streams of the run.
  enum class Stream { None, Copy, Verify };
  Stream stream_ = Stream::None;
  bool streamEndNoted_ = false;
  StreamDigest copyStream_;
  StreamDigest verifyStream_;
  bool verifyDiffers_ = false;
  FileStamp runStamp_;
  std::string runPath_;
  bool runChanged_ = false;
};

}  // namespace nerivo
