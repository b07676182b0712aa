// One pass over the whole (uncompressed) image on a thread of its own: the
// image's exact size and SHA-256, with progress, cancellable. The main loop
// starts a pass when the operator picks an image and collects the result on
// its own thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nerivo {

// Which file a path names and what it held when looked at: a file written
// since, or replaced by another, gets a different stamp.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = -1;
  int64_t modifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of `path` now; size -1 when it cannot be looked at.
FileStamp StampOf(const std::string& path);

struct DigestResult {
  std::string path;
  FileStamp stamp;  // of the file when the pass began
  bool ok = false;
  int64_t size = -1;   // uncompressed bytes
  std::string sha256;  // 64 lower-case hex digits
  std::string error;   // why the image could not be read (ok false)
};

class ImageDigest {
 public:
  ImageDigest() = default;
  ~ImageDigest() { Cancel(); }
  ImageDigest(const ImageDigest&) = delete;
  ImageDigest& operator=(const ImageDigest&) = delete;

  // Stops a pass still running and begins one over the image at `path`; an
  // empty path begins none.
  void Start(const std::string& path);
  // Stops a running pass and waits for its thread; its result is dropped.
  void Cancel();

  bool Running() const { return running_; }
  // The image of the last Start, and its stamp then.
  const std::string& Path() const { return path_; }
  const FileStamp& Stamp() const { return stamp_; }
  // Uncompressed bytes read so far, and the image's size when known (-1).
  int64_t BytesDone() const { return done_; }
  int64_t BytesTotal() const { return total_; }

  // The result of the pass that ended last, handed out once.
  std::optional<DigestResult> TakeResult();

 private:
  void Run(std::string path, FileStamp stamp);

  std::thread thread_;
  std::string path_;
  FileStamp stamp_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> running_{false};
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> total_{-1};
  std::mutex resultMutex_;
  std::optional<DigestResult> result_;
};

// The size as the operator reads it: "512 bytes", "1.5 MB", "3.27 GB"
// (decimal units, as disk makers use them).
std::string SizeText(int64_t bytes);
// The line beside the file picker: the pass's progress, its result, or why
// the image cannot be read.
std::string DigestProgressText(int64_t done, int64_t total);
std::string DigestResultText(const DigestResult& result);

}  // namespace nerivo
