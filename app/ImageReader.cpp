#include "app/ImageReader.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace nerivo {

namespace {

constexpr std::size_t kArchiveBlockBytes = 1 << 20;
constexpr std::size_t kSkipBytes = 256 * 1024;

enum class Kind { Raw, Gzip, Bzip2, Xz, Zstd, Zip };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Gzip:
      return "gzip";
    case Kind::Bzip2:
      return "bzip2";
    case Kind::Xz:
      return "xz";
    case Kind::Zstd:
      return "zstd";
    case Kind::Zip:
      return "zip";
    case Kind::Raw:
      break;
  }
  return "raw";
}

// The kind of an image by its first bytes, whatever its name says.
Kind KindOf(const uint8_t* head, std::size_t n) {
  const auto starts = [&](std::initializer_list<uint8_t> magic) {
    return n >= magic.size() && std::equal(magic.begin(), magic.end(), head);
  };
  if (starts({'P', 'K', 3, 4})) return Kind::Zip;
  if (starts({0x1F, 0x8B})) return Kind::Gzip;
  if (starts({'B', 'Z', 'h'})) return Kind::Bzip2;
  if (starts({0xFD, '7', 'z', 'X', 'Z', 0})) return Kind::Xz;
  if (starts({0x28, 0xB5, 0x2F, 0xFD})) return Kind::Zstd;
  return Kind::Raw;
}

// The uncompressed bytes of one compressed image, decoded as they are read.
// Seeking forward decodes and discards; seeking back opens the archive again.
class DecodedImage {
 public:
  DecodedImage(std::string path, Kind kind) : path_(std::move(path)), kind_(kind) {}
  ~DecodedImage() { Close(); }

  // Opens the archive and finds the image in it; false with `error` set
  // when that fails.
  bool Start() {
    Close();
    pos_ = 0;
    ended_ = false;
    archive_ = archive_read_new();
    if (archive_ == nullptr) return Fail("out of memory");
    if (kind_ == Kind::Zip) {
      archive_read_support_format_zip(archive_);
    } else {
      switch (kind_) {
        case Kind::Gzip:
          archive_read_support_filter_gzip(archive_);
          break;
        case Kind::Bzip2:
          archive_read_support_filter_bzip2(archive_);
          break;
        case Kind::Xz:
          archive_read_support_filter_xz(archive_);
          break;
        default:
          archive_read_support_filter_zstd(archive_);
          break;
      }
      archive_read_support_format_raw(archive_);
    }
    if (archive_read_open_filename(archive_, path_.c_str(), kArchiveBlockBytes) != ARCHIVE_OK)
      return Fail(ArchiveText());
    archive_entry* entry = nullptr;
    for (int i = 0;; ++i) {
      const int r = archive_read_next_header(archive_, &entry);
      if (r == ARCHIVE_EOF) return Fail("the archive holds no file");
      if (r < ARCHIVE_WARN) return Fail(ArchiveText());
      if (kind_ != Kind::Zip) break;
      if (AE_IFREG != archive_entry_filetype(entry)) continue;
      if (i == entryIndex_) break;
      if (entryIndex_ >= 0) continue;
      // The first opening looks at every file of the zip: exactly one is
      // the image, and it is opened again from the start below.
      entryIndex_ = i;
      if (archive_entry_size_is_set(entry)) size_ = archive_entry_size(entry);
      if (archive_entry_is_encrypted(entry)) return Fail("the zip file is encrypted");
      int files = 1;
      int more = ARCHIVE_OK;
      while ((more = archive_read_next_header(archive_, &entry)) == ARCHIVE_OK || more == ARCHIVE_WARN)
        files += AE_IFREG == archive_entry_filetype(entry) ? 1 : 0;
      if (more != ARCHIVE_EOF) return Fail(ArchiveText());
      if (files != 1) {
        return Fail("the zip file holds " + std::to_string(files) +
                    " files; an image in a zip file must be the only file in it");
      }
      return Start();
    }
    return true;
  }

  ssize_t Read(char* buffer, std::size_t length) {
    if (!error_.empty() || !Align()) return Refuse();
    // A place past the end of the image stays where it is, as in a file.
    if (want_ > pos_) return 0;
    const ssize_t got = Decode(buffer, length);
    want_ = pos_;
    return got;
  }

  // Moves the reading place only; the decoder follows at the next read. The
  // end of an image whose size is not known yet is found by decoding.
  int Seek(off64_t* offset, int whence) {
    int64_t target = *offset;
    if (whence == SEEK_CUR) target += want_;
    if (whence == SEEK_END) {
      if (size_ < 0) {
        want_ = INT64_MAX;
        if (!Align()) return Refuse();
      }
      target += size_;
    }
    if (target < 0) {
      errno = EINVAL;
      return -1;
    }
    want_ = target;
    *offset = target;
    return 0;
  }

  void Close() {
    if (archive_ != nullptr) archive_read_free(archive_);
    archive_ = nullptr;
  }

  const std::string& Error() const { return error_; }
  int64_t Size() const { return size_; }
  void SetSize(int64_t size) {
    if (size_ < 0) size_ = size;
  }

 private:
  // Up to `length` bytes from the decoder, fewer only at the end of the
  // image or before a failure; -1 when nothing could be read.
  ssize_t Decode(char* buffer, std::size_t length) {
    std::size_t got = 0;
    while (got < length && !ended_) {
      const la_ssize_t r = archive_read_data(archive_, buffer + got, length - got);
      if (r < 0) {
        Fail(std::string("the ") + KindName(kind_) + " data is damaged or cut short (" + ArchiveText() + ")");
        break;
      }
      if (r == 0) {
        ended_ = true;
        if (size_ < 0) size_ = pos_ + static_cast<int64_t>(got);
        if (pos_ + static_cast<int64_t>(got) < size_) Fail("the archive ends before the size it states");
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    pos_ += static_cast<int64_t>(got);
    if (got == 0 && !error_.empty()) return Refuse();
    return static_cast<ssize_t>(got);
  }

  // Brings the decoder to the reading place: from the start again when the
  // place lies behind it, decoding and discarding up to it when ahead. A
  // place past the end leaves the decoder at the end.
  bool Align() {
    if (want_ < pos_ && !Start()) return false;
    if (skip_.empty() && want_ > pos_) skip_.resize(kSkipBytes);
    while (pos_ < want_ && !ended_) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<int64_t>(want_ - pos_, static_cast<int64_t>(skip_.size())));
      if (Decode(reinterpret_cast<char*>(skip_.data()), n) < 0) return false;
    }
    if (ended_ && want_ == INT64_MAX) want_ = pos_;
    return error_.empty();
  }

  std::string ArchiveText() const {
    const char* text = archive_ != nullptr ? archive_error_string(archive_) : nullptr;
    return text != nullptr ? text : "the archive cannot be read";
  }
  bool Fail(const std::string& text) {
    error_ = text;
    return false;
  }
  ssize_t Refuse() const {
    errno = EIO;
    return -1;
  }

  const std::string path_;
  const Kind kind_;
  archive* archive_ = nullptr;
  int entryIndex_ = -1;  // the image's place among the zip's entries
  int64_t pos_ = 0;      // where the decoder is
  int64_t want_ = 0;     // where the next read begins
  int64_t size_ = -1;
  bool ended_ = false;
  std::string error_;
  std::vector<uint8_t> skip_;
};

// The decoders behind open files, for ImageReadError.
std::mutex openDecodersMutex;
std::map<std::FILE*, DecodedImage*> openDecoders;

struct Cookie {
  std::unique_ptr<DecodedImage> image;
  std::FILE* file = nullptr;
};

ssize_t CookieRead(void* cookie, char* buffer, std::size_t length) {
  return static_cast<Cookie*>(cookie)->image->Read(buffer, length);
}

int CookieSeek(void* cookie, off64_t* offset, int whence) {
  return static_cast<Cookie*>(cookie)->image->Seek(offset, whence);
}

int CookieClose(void* cookie) {
  auto* c = static_cast<Cookie*>(cookie);
  {
    std::lock_guard<std::mutex> lock(openDecodersMutex);
    openDecoders.erase(c->file);
  }
  delete c;
  return 0;
}

OpenedImage Refused(std::string text, int number) {
  OpenedImage image;
  image.error = std::move(text);
  image.errorNumber = number;
  return image;
}

}  // namespace

OpenedImage OpenImage(const std::string& path, int64_t knownSize) {
  // A pipe or socket would hold the opening until someone writes to it.
  struct stat named {};
  if (stat(path.c_str(), &named) == 0 && (S_ISFIFO(named.st_mode) || S_ISSOCK(named.st_mode)))
    return Refused("a pipe or socket is no image", 0);
  errno = 0;
  std::FILE* raw = std::fopen(path.c_str(), "rb");
  if (raw == nullptr) {
    const int error = errno;
    return Refused(std::strerror(error), error);
  }
  struct stat info {};
  if (fstat(fileno(raw), &info) != 0 || S_ISDIR(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    std::fclose(raw);
    return Refused(std::strerror(error), error);
  }
  uint8_t head[8] = {};
  const std::size_t n = std::fread(head, 1, sizeof head, raw);
  const Kind kind = KindOf(head, n);

  OpenedImage image;
  image.kind = KindName(kind);
  if (kind == Kind::Raw) {
    // Seeking to the end also gives the size of a block device.
    if (fseeko(raw, 0, SEEK_END) == 0) image.size = ftello(raw);
    std::rewind(raw);
    if (image.size < 0) {
      const int error = errno;
      std::fclose(raw);
      return Refused(std::strerror(error), error);
    }
    image.file = raw;
    return image;
  }
  std::fclose(raw);

  auto cookie = std::make_unique<Cookie>();
  cookie->image = std::make_unique<DecodedImage>(path, kind);
  if (!cookie->image->Start()) return Refused(image.kind + " image: " + cookie->image->Error(), 0);
  if (knownSize >= 0) cookie->image->SetSize(knownSize);
  image.size = cookie->image->Size();
  image.compressed = true;

  static const cookie_io_functions_t functions = {CookieRead, nullptr, CookieSeek, CookieClose};
  std::FILE* file = fopencookie(cookie.get(), "rb", functions);
  if (file == nullptr) {
    const int error = errno;
    return Refused(std::strerror(error), error);
  }
  cookie->file = file;
  {
    std::lock_guard<std::mutex> lock(openDecodersMutex);
    openDecoders[file] = cookie->image.get();
  }
  cookie.release();
  image.file = file;
  return image;
}

bool SetImageSize(std::FILE* file, int64_t size) {
  std::lock_guard<std::mutex> lock(openDecodersMutex);
  const auto found = openDecoders.find(file);
  if (found == openDecoders.end() || size < 0) return false;
  found->second->SetSize(size);
  return true;
}

std::string ImageReadError(std::FILE* file) {
  std::lock_guard<std::mutex> lock(openDecodersMutex);
  const auto found = openDecoders.find(file);
  return found != openDecoders.end() ? found->second->Error() : std::string();
}

}  // namespace nerivo
