// One pass over the whole (uncompressed) image on a thread of its own: the
// image's exact size and SHA-256, with progress, cancellable. It is also the
// integrity pass: a compressed image is whole only once every check of its
// format has passed to its end, and a checksum file beside the image
// (NAME.sha256, or SHA256SUMS listing it) is compared. The main loop starts
// a pass when the operator picks an image and collects the result on its own
// thread; a cancelled pass is left to end by itself, never waited for.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// Looks at a file's stamp on a thread of its own, so that a look that waits
// on the file system (a network share that hangs) never holds up the main
// loop; a look that never ends only means no newer stamp.
class StampWatcher {
 public:
  struct Look {
    std::string path;
    FileStamp stamp;
  };
  // Begins a look at `path` unless one is under way.
  void Begin(const std::string& path);
  // The last look that ended, handed out once.
  std::optional<Look> Take();

 private:
  struct Shared {
    std::mutex mutex;
    bool running = false;
    std::optional<Look> done;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct DigestResult {
  std::string path;
  FileStamp stamp;  // of the file when the pass began
  bool ok = false;
  int64_t size = -1;      // uncompressed bytes
  int64_t fileSize = -1;  // the file's own bytes (compressed for a compressed image)
  std::string kind;       // "raw", "gzip", ...
  std::string sha256;     // 64 lower-case hex digits
  std::string error;      // why the image cannot be used (ok false)
  // The checksum file that lists the image ("card.img.xz.sha256",
  // "SHA256SUMS"), empty when there is none; it matched when ok.
  std::string checksumFile;
};

// The SHA-256 a checksum file beside `path` lists for it, and that file's
// name; empty when none lists it.
struct ListedChecksum {
  std::string file;
  std::string sha256;
};
ListedChecksum FindListedChecksum(const std::string& path);

class ImageDigest {
 public:
  ImageDigest() = default;
  ~ImageDigest() { Cancel(); }
  ImageDigest(const ImageDigest&) = delete;
  ImageDigest& operator=(const ImageDigest&) = delete;

  // Stops a pass still running and begins one over the image at `path`; an
  // empty path begins none.
  void Start(const std::string& path);
  // Stops a running pass without waiting for its thread; its result is
  // dropped.
  void Cancel();

  bool Running() const { return pass_ && pass_->running; }
  // The image of the last Start, and its stamp then.
  const std::string& Path() const { return path_; }
  const FileStamp& Stamp() const { return stamp_; }
  // Progress: bytes read so far of a total (-1 while not known). For a
  // compressed image these are the file's bytes, since the image's own size
  // is known only at the end.
  int64_t BytesDone() const { return pass_ ? pass_->done.load() : 0; }
  int64_t BytesTotal() const { return pass_ ? pass_->total.load() : -1; }

  // The result of the pass that ended last, handed out once.
  std::optional<DigestResult> TakeResult();

 private:
  struct Pass {
    std::atomic<bool> cancel{false};
    std::atomic<bool> running{true};
    std::atomic<int64_t> done{0};
    std::atomic<int64_t> total{-1};
    std::mutex mutex;
    std::optional<DigestResult> result;
  };
  static void Run(std::shared_ptr<Pass> pass, std::string path, FileStamp stamp);

  std::shared_ptr<Pass> pass_;
  std::string path_;
  FileStamp stamp_;
};

// The size as the operator reads it: "512 bytes", "1.5 MB", "3.27 GB"
// (decimal units, as disk makers use them).
std::string SizeText(int64_t bytes);
// The line beside the file picker: the pass's progress, its result, or why
// the image cannot be read.
std::string DigestProgressText(int64_t done, int64_t total);
std::string DigestResultText(const DigestResult& result);

}  // namespace nerivo
