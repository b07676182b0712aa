#include "app/ImageReader.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "app/ImageDecoders.h"
#include "app/WorkerThreads.h"

namespace nerivo {

namespace {

constexpr std::size_t kBlockBytes = 1 << 20;
// Decoded bytes kept ready ahead of the reading place: more than the
// largest chunk the link asks for at once, so that a chunk never waits for
// the decoder while the one before it is on its way.
constexpr std::size_t kAheadBlocks = 12;
// The buffer of the std::FILE* over an image.
constexpr int64_t kStreamBufferBytes = 64 * 1024;
constexpr int64_t kNoRequest = -1;
constexpr int64_t kToTheEnd = INT64_MAX;

std::string Hex(const unsigned char* bytes, unsigned int n) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < n; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

// What the reader thread and the reading side share.
struct Shared {
  ~Shared() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  ImageKind kind = ImageKind::Raw;
  int64_t fileSize = -1;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> inputPosition{0};

  mutable std::mutex mutex;
  std::condition_variable wakeReader;
  std::condition_variable ready;
  // Decoded bytes from aheadStart to aheadEnd, in blocks.
  std::deque<std::vector<uint8_t>> blocks;
  int64_t aheadStart = 0;
  int64_t aheadEnd = 0;
  bool aheadEnded = false;  // aheadEnd is the image's end
  int64_t seekTo = 0;       // where the reading side wants the read-ahead to begin
  uint64_t generation = 0;  // counts the moves of the read-ahead
  std::string error;
  int64_t size = -1;
  // A stretch decoded aside.
  int64_t windowWant = kNoRequest;
  int64_t windowLength = 0;
  int64_t windowAt = kNoRequest;
  std::vector<uint8_t> window;
};

// Decodes `decoder` forward to `target` (or its end), discarding; false when
// it fails. Stops early, returning true, once `interrupted` says so.
template <typename Interrupted>
bool SkipTo(ImageDecoder& decoder, int64_t& position, int64_t target, std::vector<uint8_t>& scratch, bool& ended,
            Interrupted interrupted) {
  if (decoder.Jump(target)) {
    position = target;
    return true;
  }
  while (position < target) {
    if (interrupted()) return true;
    const std::size_t n =
        static_cast<std::size_t>(std::min<int64_t>(target - position, static_cast<int64_t>(scratch.size())));
    const ssize_t got = decoder.Read(scratch.data(), n);
    if (got < 0) return false;
    if (got == 0) {
      ended = true;
      return true;
    }
    position += got;
  }
  return true;
}

void ReaderThread(std::shared_ptr<Shared> s, std::unique_ptr<ImageDecoder> decoder) {
  std::vector<uint8_t> scratch(kBlockBytes);
  int64_t position = 0;  // where `decoder` is
  bool ended = false;
  const auto fresh = [&s](std::unique_ptr<ImageDecoder>& d, std::string& error) {
    d = MakeImageDecoder(s->kind, s->fd, s->fileSize, error);
    return d != nullptr;
  };
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    s->wakeReader.wait(lock, [&s] {
      const bool room = s->blocks.size() < kAheadBlocks && !s->aheadEnded && s->error.empty();
      const bool window = s->windowWant != kNoRequest && s->windowAt != s->windowWant;
      return s->stop || s->seekTo != kNoRequest || window || room;
    });
    if (s->stop) return;

    if (s->seekTo != kNoRequest) {
      // The reading place moved outside what is ready: decode from there.
      const int64_t target = s->seekTo;
      s->seekTo = kNoRequest;
      s->blocks.clear();
      s->aheadEnded = false;
      const uint64_t generation = ++s->generation;
      lock.unlock();
      std::string error;
      bool ok = true;
      if (!decoder || target < position || !decoder->Error().empty()) {
        position = 0;
        ended = false;
        ok = fresh(decoder, error);
      }
      if (ok && !ended) {
        ok = SkipTo(*decoder, position, target, scratch, ended, [&s, generation] {
          std::lock_guard<std::mutex> check(s->mutex);
          return s->stop || s->generation != generation || s->seekTo != kNoRequest;
        });
        if (!ok) error = decoder->Error();
      }
      lock.lock();
      if (s->generation != generation || s->seekTo != kNoRequest) continue;
      s->error = ok ? std::string() : error;
      if (ok && ended) {
        if (s->size < 0) s->size = position;
        s->aheadEnded = true;
      }
      s->aheadStart = s->aheadEnd = ended ? std::min(target, position) : target;
      s->ready.notify_all();
      continue;
    }

    if (s->windowWant != kNoRequest && s->windowAt != s->windowWant) {
      // A stretch further on, decoded by a decoder of its own so that the
      // read-ahead stays where it is.
      const int64_t at = s->windowWant;
      const int64_t length = s->windowLength;
      lock.unlock();
      std::unique_ptr<ImageDecoder> aside;
      std::string error;
      std::vector<uint8_t> bytes;
      int64_t asidePosition = 0;
      bool asideEnded = false;
      if (fresh(aside, error) &&
          SkipTo(*aside, asidePosition, at, scratch, asideEnded, [&s] { return s->stop.load(); }) && !asideEnded) {
        bytes.resize(static_cast<std::size_t>(length));
        std::size_t got = 0;
        while (got < bytes.size() && !s->stop) {
          const ssize_t r = aside->Read(bytes.data() + got, bytes.size() - got);
          if (r <= 0) break;
          got += static_cast<std::size_t>(r);
        }
        bytes.resize(got);
      }
      lock.lock();
      if (s->windowWant == at) {
        s->window = std::move(bytes);
        s->windowAt = at;
        s->ready.notify_all();
      }
      continue;
    }

    // Room ahead: decode the next block.
    const uint64_t generation = s->generation;
    lock.unlock();
    std::vector<uint8_t> block(kBlockBytes);
    std::size_t got = 0;
    std::string error;
    bool failed = false;
    if (!decoder) failed = !fresh(decoder, error);
    while (!failed && got < block.size() && !ended) {
      const ssize_t r = decoder->Read(block.data() + got, block.size() - got);
      if (r < 0) {
        failed = true;
        error = decoder->Error();
      } else if (r == 0) {
        ended = true;
      } else {
        got += static_cast<std::size_t>(r);
      }
    }
    position += static_cast<int64_t>(got);
    if (decoder) s->inputPosition = decoder->InputPosition();
    block.resize(got);
    lock.lock();
    if (s->generation != generation || s->seekTo != kNoRequest) continue;
    if (got > 0) {
      s->blocks.push_back(std::move(block));
      s->aheadEnd += static_cast<int64_t>(got);
    }
    if (failed) {
      s->error = error;
    } else if (ended) {
      s->aheadEnded = true;
      if (s->size < 0) s->size = s->aheadEnd;
    }
    s->ready.notify_all();
  }
}

class Reader : public ImageHandle {
 public:
  explicit Reader(std::shared_ptr<Shared> shared) : s_(std::move(shared)), hash_(EVP_MD_CTX_new()) {}
  ~Reader() override {
    s_->stop = true;
    s_->wakeReader.notify_all();
    EVP_MD_CTX_free(hash_);
  }

  std::string Error() const override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->error;
  }
  void SetSize(int64_t size) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->size < 0 && size >= 0) s_->size = size;
  }
  void PrepareWindow(int64_t offset, int64_t length) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (offset < 0 || length <= 0) return;
    // The file's buffer reads whole buffers from the boundary below a seek's
    // target, and a buffer beyond the last byte asked for.
    const int64_t aligned = offset / kStreamBufferBytes * kStreamBufferBytes;
    length += offset - aligned + kStreamBufferBytes;
    offset = aligned;
    if (s_->windowWant == offset && s_->windowLength == length) return;
    s_->windowWant = offset;
    s_->windowLength = length;
    s_->windowAt = kNoRequest;
    s_->window.clear();
    s_->wakeReader.notify_all();
  }
  bool WindowReady() const override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->windowWant != kNoRequest && s_->windowAt == s_->windowWant;
  }
  int64_t FileBytesRead() const override { return s_->inputPosition; }
  bool CanRead(int64_t bytes) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (bytes <= 0 || (s_->size >= 0 && want_ >= s_->size)) return true;
    if (s_->windowAt != kNoRequest && want_ >= s_->windowAt &&
        want_ + bytes <= s_->windowAt + static_cast<int64_t>(s_->window.size()))
      return true;
    if (s_->seekTo != kNoRequest) return false;
    if (want_ < s_->aheadStart || want_ > s_->aheadEnd) {
      // The reading place moved away from the read-ahead: it follows.
      s_->seekTo = want_;
      s_->wakeReader.notify_all();
      return false;
    }
    return s_->aheadEnd - want_ >= bytes || s_->aheadEnded || !s_->error.empty();
  }
  void LimitDigest(int64_t bytes) override {
    std::lock_guard<std::mutex> lock(hashMutex_);
    hashLimit_ = bytes;
  }
  void ReadAheadFrom(int64_t position) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (position < 0 ||
        (s_->seekTo == kNoRequest && position >= s_->aheadStart && position <= s_->aheadEnd && !s_->aheadEnded))
      return;
    if (s_->seekTo == kNoRequest && position >= s_->aheadStart && position < s_->aheadEnd) return;
    s_->seekTo = position;
    s_->wakeReader.notify_all();
  }
  StreamDigest Digest() const override {
    StreamDigest digest;
    std::lock_guard<std::mutex> lock(hashMutex_);
    digest.bytes = hashed_;
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (copy != nullptr && hashing_ && EVP_MD_CTX_copy_ex(copy, hash_) == 1 &&
        EVP_DigestFinal_ex(copy, bytes, &length) == 1)
      digest.sha256 = Hex(bytes, length);
    EVP_MD_CTX_free(copy);
    return digest;
  }

  ssize_t Read(char* buffer, std::size_t length) {
    const int64_t from = want_;
    const ssize_t got = Take(reinterpret_cast<uint8_t*>(buffer), length);
    if (got > 0) Hash(from, reinterpret_cast<const uint8_t*>(buffer), static_cast<std::size_t>(got));
    return got;
  }

  int Seek(off64_t* offset, int whence) {
    int64_t target = *offset;
    if (whence == SEEK_CUR) target += want_;
    if (whence == SEEK_END) {
      std::unique_lock<std::mutex> lock(s_->mutex);
      if (s_->size < 0) {
        // The end of an image that does not state its size is found by
        // decoding to it.
        s_->seekTo = kToTheEnd;
        s_->wakeReader.notify_all();
        s_->ready.wait(lock, [this] { return s_->size >= 0 || !s_->error.empty(); });
        if (s_->size < 0) {
          errno = EIO;
          return -1;
        }
      }
      target += s_->size;
    }
    if (target < 0) {
      errno = EINVAL;
      return -1;
    }
    want_ = target;
    *offset = target;
    return 0;
  }

 private:
  // Up to `length` bytes at the reading place: from the window, from the
  // read-ahead, or after moving the read-ahead there.
  ssize_t Take(uint8_t* out, std::size_t length) {
    std::unique_lock<std::mutex> lock(s_->mutex);
    for (;;) {
      if (s_->windowAt != kNoRequest && want_ >= s_->windowAt &&
          want_ < s_->windowAt + static_cast<int64_t>(s_->window.size())) {
        const std::size_t at = static_cast<std::size_t>(want_ - s_->windowAt);
        const std::size_t n = std::min(length, s_->window.size() - at);
        std::memcpy(out, s_->window.data() + at, n);
        want_ += static_cast<int64_t>(n);
        return static_cast<ssize_t>(n);
      }
      if (s_->size >= 0 && want_ >= s_->size) return 0;
      if (s_->seekTo == kNoRequest && want_ >= s_->aheadStart && want_ < s_->aheadEnd) {
        DropBlocksBehind();
        std::size_t done = 0;
        int64_t blockStart = s_->aheadStart;
        for (const std::vector<uint8_t>& block : s_->blocks) {
          if (done == length) break;
          const int64_t blockEnd = blockStart + static_cast<int64_t>(block.size());
          if (want_ + static_cast<int64_t>(done) < blockEnd) {
            const std::size_t at = static_cast<std::size_t>(want_ + static_cast<int64_t>(done) - blockStart);
            const std::size_t n = std::min(length - done, block.size() - at);
            std::memcpy(out + done, block.data() + at, n);
            done += n;
          }
          blockStart = blockEnd;
        }
        want_ += static_cast<int64_t>(done);
        // Their room goes to the read-ahead at once.
        DropBlocksBehind();
        s_->wakeReader.notify_all();
        return static_cast<ssize_t>(done);
      }
      if (s_->seekTo == kNoRequest && want_ == s_->aheadEnd) {
        if (!s_->error.empty()) {
          errno = EIO;
          return -1;
        }
        if (s_->aheadEnded) return 0;
      } else if (s_->seekTo != want_) {
        s_->seekTo = want_;
        s_->wakeReader.notify_all();
      }
      s_->ready.wait(lock);
    }
  }

  // Blocks wholly behind the reading place are done with (lock held).
  void DropBlocksBehind() {
    while (!s_->blocks.empty() && s_->aheadStart + static_cast<int64_t>(s_->blocks.front().size()) <= want_) {
      s_->aheadStart += static_cast<int64_t>(s_->blocks.front().size());
      s_->blocks.pop_front();
    }
  }

  // The stream digest: bytes read in order from the start.
  void Hash(int64_t from, const uint8_t* bytes, std::size_t n) {
    std::lock_guard<std::mutex> lock(hashMutex_);
    if (hash_ == nullptr) return;
    if (from == 0) {
      hashing_ = EVP_DigestInit_ex(hash_, EVP_sha256(), nullptr) == 1;
      hashed_ = 0;
    }
    if (!hashing_ || from != hashed_) return;
    if (hashLimit_ >= 0)
      n = static_cast<std::size_t>(std::clamp<int64_t>(hashLimit_ - hashed_, 0, static_cast<int64_t>(n)));
    EVP_DigestUpdate(hash_, bytes, n);
    hashed_ += static_cast<int64_t>(n);
  }

  std::shared_ptr<Shared> s_;
  int64_t want_ = 0;  // the reading place
  mutable std::mutex hashMutex_;
  EVP_MD_CTX* hash_;
  bool hashing_ = false;
  int64_t hashed_ = 0;
  int64_t hashLimit_ = -1;
};

struct Cookie {
  std::shared_ptr<Reader> reader;
  // The std::FILE*'s buffer (the C library does not free a buffer given to
  // it, and is done with it once it has closed the cookie).
  std::unique_ptr<char[]> buffer{new char[kStreamBufferBytes]};
};

ssize_t CookieRead(void* cookie, char* buffer, std::size_t length) {
  return static_cast<Cookie*>(cookie)->reader->Read(buffer, length);
}

int CookieSeek(void* cookie, off64_t* offset, int whence) {
  return static_cast<Cookie*>(cookie)->reader->Seek(offset, whence);
}

int CookieClose(void* cookie) {
  delete static_cast<Cookie*>(cookie);
  return 0;
}

OpenedImage Refused(std::string text, int number) {
  OpenedImage image;
  image.error = std::move(text);
  image.errorNumber = number;
  return image;
}

// Why a file of this type is no image, or null when it may be one.
const char* TypeRefusal(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device is no image (it has no end to read to)";
  if (S_ISFIFO(mode)) return "a pipe is no image (it can be read only once)";
  if (S_ISSOCK(mode)) return "a socket is no image";
  return nullptr;
}

}  // namespace

OpenedImage OpenImage(const std::string& path, int64_t knownSize) {
  // Looked at before opening: opening a pipe would wait for a writer.
  struct stat named {};
  if (stat(path.c_str(), &named) == 0) {
    if (const char* why = TypeRefusal(named.st_mode)) return Refused(why, 0);
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    return Refused(std::strerror(error), error);
  }
  auto shared = std::make_shared<Shared>();
  shared->fd = fd;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    return Refused(std::strerror(error), error);
  }
  if (S_ISDIR(info.st_mode)) return Refused(std::strerror(EISDIR), EISDIR);
  if (const char* why = TypeRefusal(info.st_mode)) return Refused(why, 0);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (S_ISBLK(info.st_mode)) {
    // A card in a reader: read as a raw image of the device's size.
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
      const int error = errno;
      return Refused(std::string("the device's size cannot be read: ") + std::strerror(error), error);
    }
    shared->fileSize = static_cast<int64_t>(bytes);
  } else {
    shared->fileSize = info.st_size;
  }

  uint8_t head[8] = {};
  const ssize_t n = pread(fd, head, sizeof head, 0);
  if (n < 0) {
    const int error = errno;
    return Refused(std::strerror(error), error);
  }
  ImageKind kind = ImageKindOfBytes(head, static_cast<std::size_t>(n));
  const ImageKind named_kind = ImageKindOfName(path);
  if (kind == ImageKind::Raw && named_kind != ImageKind::Raw) {
    // A damaged header must not make the compressed file the image.
    return Refused(std::string("the file is named as ") + ImageKindName(named_kind) + " data but does not begin as " +
                       ImageKindName(named_kind) + " data (its header is damaged, or it is " +
                       (n == 0 ? "empty)" : "another kind of file)"),
                   0);
  }
  shared->kind = kind;

  OpenedImage image;
  image.kind = ImageKindName(kind);
  image.compressed = kind != ImageKind::Raw;
  image.fileSize = shared->fileSize;
  std::string error;
  std::unique_ptr<ImageDecoder> decoder = MakeImageDecoder(kind, fd, shared->fileSize, error);
  if (!decoder) return Refused(error, 0);
  image.size = decoder->StatedSize();
  if (image.size < 0 && knownSize >= 0) image.size = knownSize;
  shared->size = image.size;

  auto reader = std::make_shared<Reader>(shared);
  // Counted until after its decoder is gone.
  StartWorkerThread(
      [shared, decoder = std::move(decoder)]() mutable { ReaderThread(std::move(shared), std::move(decoder)); });
  auto cookie = std::make_unique<Cookie>();
  cookie->reader = reader;
  static const cookie_io_functions_t functions = {CookieRead, nullptr, CookieSeek, CookieClose};
  std::FILE* file = fopencookie(cookie.get(), "rb", functions);
  if (file == nullptr) {
    const int number = errno;
    return Refused(std::strerror(number), number);
  }
  // A buffer of known size: a seek reads from the buffer's boundary below
  // its target, and a stretch decoded aside covers that boundary.
  Cookie* const opened = cookie.release();
  std::setvbuf(file, opened->buffer.get(), _IOFBF, kStreamBufferBytes);
  image.file = file;
  image.handle = reader;
  return image;
}

}  // namespace nerivo
