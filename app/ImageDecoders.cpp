#include "app/ImageDecoders.h"

#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace nerivo {

namespace {

constexpr std::size_t kInputBytes = 1 << 20;
// The most memory an xz image may ask for to be decoded; xz's own presets
// stay far below it.
constexpr uint64_t kXzMemoryLimit = 1ull << 30;
// The largest zip central directory read; an image's zip holds a handful of
// entries.
constexpr int64_t kZipDirectoryLimit = 16 << 20;

// Compressed input read with pread from a place of its own, so that two
// decoders may share one descriptor. `end` bounds the input (a zip entry).
class Input {
 public:
  Input(int fd, int64_t start, int64_t end) : fd_(fd), next_(start), end_(end), buffer_(kInputBytes) {}

  // Refills when everything was used; false with `error` on a read error.
  bool Fill(std::string& error) {
    if (at_ < length_ || ended_) return true;
    at_ = length_ = 0;
    std::size_t want = buffer_.size();
    if (end_ >= 0) want = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(want), end_ - next_));
    if (want == 0) {
      ended_ = true;
      return true;
    }
    ssize_t got;
    do {
      got = pread(fd_, buffer_.data(), want, static_cast<off_t>(next_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      error = std::string("the file cannot be read: ") + std::strerror(errno);
      return false;
    }
    if (got == 0) {
      ended_ = true;
      return true;
    }
    next_ += got;
    length_ = static_cast<std::size_t>(got);
    return true;
  }
  const uint8_t* Data() const { return buffer_.data() + at_; }
  std::size_t Available() const { return length_ - at_; }
  void Use(std::size_t n) { at_ += n; }
  // Nothing left, and the file has no more.
  bool Ended() const { return ended_ && at_ == length_; }
  int64_t Consumed() const { return next_ - static_cast<int64_t>(length_ - at_); }

 private:
  int fd_;
  int64_t next_;
  int64_t end_;
  std::vector<uint8_t> buffer_;
  std::size_t at_ = 0;
  std::size_t length_ = 0;
  bool ended_ = false;
};

std::string CutShort(const char* kind) { return std::string("the ") + kind + " data is cut short"; }

// After the end of a stream: more streams of the same kind may follow (as
// the reference tools decode them), and zero bytes (padding) are passed
// over. Anything else is damage. Returns 1 when another stream begins, 0 at
// the end, -1 on damage (`error` set).
int AfterStream(Input& in, const uint8_t* magic, std::size_t magicLength, const char* kind, std::string& error) {
  for (;;) {
    if (!in.Fill(error)) return -1;
    if (in.Ended()) return 0;
    const uint8_t* p = in.Data();
    std::size_t n = in.Available();
    if (p[0] == 0) {
      std::size_t zeros = 0;
      while (zeros < n && p[zeros] == 0) ++zeros;
      in.Use(zeros);
      continue;
    }
    // The magic may straddle two reads: compare what is here.
    std::size_t same = 0;
    while (same < std::min(n, magicLength) && p[same] == magic[same]) ++same;
    if (same == std::min(n, magicLength)) return 1;
    error = std::string("the file holds other data after the end of the ") + kind + " data";
    return -1;
  }
}

class RawDecoder : public ImageDecoder {
 public:
  RawDecoder(int fd, int64_t size) : fd_(fd), size_(size) {}
  ssize_t Read(uint8_t* out, std::size_t length) override {
    ssize_t got;
    do {
      got = pread(fd_, out, length, static_cast<off_t>(position_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Fail(std::string("the file cannot be read: ") + std::strerror(errno));
    position_ += got;
    return got;
  }
  bool Jump(int64_t position) override {
    position_ = position;
    return true;
  }
  int64_t StatedSize() const override { return size_; }
  int64_t InputPosition() const override { return position_; }

 private:
  int fd_;
  int64_t size_;
  int64_t position_ = 0;
};

class GzipDecoder : public ImageDecoder {
 public:
  explicit GzipDecoder(int fd) : in_(fd, 0, -1) {
    // 16 + 15: the gzip wrapper only, whose CRC-32 and length zlib checks.
    ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipDecoder() override {
    if (ready_) inflateEnd(&z_);
  }
  ssize_t Read(uint8_t* out, std::size_t length) override {
    if (!ready_) return Fail("out of memory");
    if (!error_.empty()) return -1;
    std::size_t got = 0;
    while (got < length && !ended_) {
      if (between_) {
        static const uint8_t magic[] = {0x1F, 0x8B};
        const int next = AfterStream(in_, magic, sizeof magic, "gzip", error_);
        if (next < 0) return -1;
        if (next == 0) {
          ended_ = true;
          break;
        }
        inflateReset(&z_);
        between_ = false;
      }
      if (!in_.Fill(error_)) return -1;
      z_.next_in = const_cast<Bytef*>(in_.Data());
      z_.avail_in = static_cast<uInt>(in_.Available());
      z_.next_out = out + got;
      z_.avail_out = static_cast<uInt>(std::min<std::size_t>(length - got, 1u << 30));
      const uInt before = z_.avail_out;
      const int r = inflate(&z_, Z_NO_FLUSH);
      in_.Use(in_.Available() - z_.avail_in);
      got += before - z_.avail_out;
      if (r == Z_STREAM_END) {
        between_ = true;
      } else if (r == Z_NEED_DICT || r == Z_DATA_ERROR) {
        return Fail(std::string("the gzip data is damaged (") + (z_.msg != nullptr ? z_.msg : "bad data") + ")");
      } else if (r == Z_MEM_ERROR) {
        return Fail("out of memory while decoding gzip data");
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        return Fail("the gzip data cannot be decoded");
      } else if (before == z_.avail_out && in_.Ended()) {
        return Fail(CutShort("gzip"));
      }
    }
    return static_cast<ssize_t>(got);
  }

  int64_t InputPosition() const override { return in_.Consumed(); }

 private:
  Input in_;
  z_stream z_{};
  bool ready_ = false;
  bool between_ = false;
  bool ended_ = false;
};

class XzDecoder : public ImageDecoder {
 public:
  explicit XzDecoder(int fd) : in_(fd, 0, -1) {
    // Concatenated streams and stream padding as xz -dc reads them; an
    // integrity check this library cannot verify is refused, not skipped.
    ready_ = lzma_stream_decoder(&s_, kXzMemoryLimit, LZMA_CONCATENATED | LZMA_TELL_UNSUPPORTED_CHECK) == LZMA_OK;
  }
  ~XzDecoder() override { lzma_end(&s_); }
  ssize_t Read(uint8_t* out, std::size_t length) override {
    if (!ready_) return Fail("out of memory");
    if (!error_.empty()) return -1;
    std::size_t got = 0;
    while (got < length && !ended_) {
      if (!in_.Fill(error_)) return -1;
      s_.next_in = in_.Data();
      s_.avail_in = in_.Available();
      s_.next_out = out + got;
      s_.avail_out = length - got;
      const lzma_ret r = lzma_code(&s_, in_.Ended() ? LZMA_FINISH : LZMA_RUN);
      in_.Use(in_.Available() - s_.avail_in);
      got = length - s_.avail_out;
      if (r == LZMA_STREAM_END) {
        ended_ = true;
      } else if (r != LZMA_OK) {
        return Fail(Reason(r));
      }
    }
    return static_cast<ssize_t>(got);
  }

  int64_t InputPosition() const override { return in_.Consumed(); }

 private:
  static std::string Reason(lzma_ret r) {
    switch (r) {
      case LZMA_MEM_ERROR:
        return "out of memory while decoding xz data";
      case LZMA_MEMLIMIT_ERROR:
        return "the xz data needs more than 1 GiB of memory to decode";
      case LZMA_FORMAT_ERROR:
        return "the file is not in the xz format (damaged header)";
      case LZMA_OPTIONS_ERROR:
        return "the xz data uses options this program does not support";
      case LZMA_UNSUPPORTED_CHECK:
        return "the xz data uses an integrity check this program cannot verify";
      case LZMA_BUF_ERROR:
        return CutShort("xz");
      case LZMA_DATA_ERROR:
      default:
        return "the xz data is damaged (its integrity check or structure is wrong)";
    }
  }
  Input in_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ready_ = false;
  bool ended_ = false;
};

class ZstdDecoder : public ImageDecoder {
 public:
  explicit ZstdDecoder(int fd) : in_(fd, 0, -1), stream_(ZSTD_createDStream()) {
    if (stream_ != nullptr) ZSTD_initDStream(stream_);
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
  ssize_t Read(uint8_t* out, std::size_t length) override {
    if (stream_ == nullptr) return Fail("out of memory");
    if (!error_.empty()) return -1;
    std::size_t got = 0;
    while (got < length && !ended_) {
      if (!in_.Fill(error_)) return -1;
      if (in_.Ended()) {
        // Frames (data or skippable) follow one another to the end of the
        // file; one left open is cut short.
        if (inFrame_) return Fail(CutShort("zstd"));
        ended_ = true;
        break;
      }
      ZSTD_inBuffer input{in_.Data(), in_.Available(), 0};
      ZSTD_outBuffer output{out + got, length - got, 0};
      const std::size_t r = ZSTD_decompressStream(stream_, &output, &input);
      in_.Use(input.pos);
      got += output.pos;
      if (ZSTD_isError(r) != 0) return Fail(std::string("the zstd data is damaged (") + ZSTD_getErrorName(r) + ")");
      inFrame_ = r != 0;
    }
    return static_cast<ssize_t>(got);
  }

  int64_t InputPosition() const override { return in_.Consumed(); }

 private:
  Input in_;
  ZSTD_DStream* stream_;
  bool inFrame_ = true;
  bool ended_ = false;
};

class Bzip2Decoder : public ImageDecoder {
 public:
  explicit Bzip2Decoder(int fd) : in_(fd, 0, -1) { ready_ = BZ2_bzDecompressInit(&b_, 0, 0) == BZ_OK; }
  ~Bzip2Decoder() override {
    if (ready_) BZ2_bzDecompressEnd(&b_);
  }
  ssize_t Read(uint8_t* out, std::size_t length) override {
    if (!ready_) return Fail("out of memory");
    if (!error_.empty()) return -1;
    std::size_t got = 0;
    while (got < length && !ended_) {
      if (between_) {
        static const uint8_t magic[] = {'B', 'Z', 'h'};
        const int next = AfterStream(in_, magic, sizeof magic, "bzip2", error_);
        if (next < 0) return -1;
        if (next == 0) {
          ended_ = true;
          break;
        }
        BZ2_bzDecompressEnd(&b_);
        b_ = bz_stream{};
        ready_ = BZ2_bzDecompressInit(&b_, 0, 0) == BZ_OK;
        if (!ready_) return Fail("out of memory");
        between_ = false;
      }
      if (!in_.Fill(error_)) return -1;
      const std::size_t chunk = std::min<std::size_t>(length - got, 1u << 30);
      b_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in_.Data()));
      b_.avail_in = static_cast<unsigned int>(in_.Available());
      b_.next_out = reinterpret_cast<char*>(out + got);
      b_.avail_out = static_cast<unsigned int>(chunk);
      const int r = BZ2_bzDecompress(&b_);
      in_.Use(in_.Available() - b_.avail_in);
      got += chunk - b_.avail_out;
      if (r == BZ_STREAM_END) {
        between_ = true;
      } else if (r == BZ_DATA_ERROR) {
        return Fail("the bzip2 data is damaged (a block's CRC or structure is wrong)");
      } else if (r == BZ_DATA_ERROR_MAGIC) {
        return Fail("the file is not in the bzip2 format (damaged header)");
      } else if (r == BZ_MEM_ERROR) {
        return Fail("out of memory while decoding bzip2 data");
      } else if (r != BZ_OK) {
        return Fail("the bzip2 data cannot be decoded");
      } else if (b_.avail_out == chunk && in_.Ended()) {
        return Fail(CutShort("bzip2"));
      }
    }
    return static_cast<ssize_t>(got);
  }

  int64_t InputPosition() const override { return in_.Consumed(); }

 private:
  Input in_;
  bz_stream b_{};
  bool ready_ = false;
  bool between_ = false;
  bool ended_ = false;
};

// ---------------------------------------------------------------- zip

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return static_cast<uint32_t>(Le16(p)) | static_cast<uint32_t>(Le16(p + 2)) << 16; }
uint64_t Le64(const uint8_t* p) { return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

bool ReadAt(int fd, int64_t at, uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd, out + done, n - done, static_cast<off_t>(at) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The one file of a zip, as its central directory describes it.
struct ZipEntry {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint64_t localOffset = 0;
};

// Finds the zip's one file; false with `error` when the zip is damaged or
// does not hold exactly one file that this program can read.
bool FindZipEntry(int fd, int64_t fileSize, ZipEntry& found, std::string& error) {
  // The end record lies within the last 22 + 65535 bytes (its comment).
  const int64_t tailLength = std::min<int64_t>(fileSize, 22 + 65535);
  std::vector<uint8_t> tail(static_cast<std::size_t>(tailLength));
  if (tailLength < 22 || !ReadAt(fd, fileSize - tailLength, tail.data(), tail.size())) {
    error = "the zip file is damaged or cut short (no end of central directory)";
    return false;
  }
  int64_t end = -1;
  for (int64_t i = tailLength - 22; i >= 0; --i) {
    const uint8_t* p = tail.data() + i;
    if (Le32(p) == 0x06054b50 && i + 22 + Le16(p + 20) == tailLength) {
      end = i;
      break;
    }
  }
  if (end < 0) {
    error = "the zip file is damaged or cut short (no end of central directory)";
    return false;
  }
  const uint8_t* e = tail.data() + end;
  const int64_t endAt = fileSize - tailLength + end;
  uint64_t entries = Le16(e + 10);
  uint64_t directorySize = Le32(e + 12);
  uint64_t directoryAt = Le32(e + 16);
  if (Le16(e + 4) != 0 || Le16(e + 6) != 0) {
    error = "the zip file is split over several disks";
    return false;
  }
  if (entries == 0xFFFF || directorySize == 0xFFFFFFFF || directoryAt == 0xFFFFFFFF) {
    // Zip64: a locator just before the end record names the zip64 end record.
    uint8_t locator[20];
    uint8_t record[56];
    if (endAt < 20 || !ReadAt(fd, endAt - 20, locator, sizeof locator) || Le32(locator) != 0x07064b50 ||
        Le64(locator + 8) + sizeof record > static_cast<uint64_t>(endAt) ||
        !ReadAt(fd, static_cast<int64_t>(Le64(locator + 8)), record, sizeof record) || Le32(record) != 0x06064b50) {
      error = "the zip file is damaged (its zip64 end record is missing or wrong)";
      return false;
    }
    entries = Le64(record + 32);
    directorySize = Le64(record + 40);
    directoryAt = Le64(record + 48);
  }
  if (directoryAt + directorySize > static_cast<uint64_t>(endAt) ||
      directorySize > static_cast<uint64_t>(kZipDirectoryLimit)) {
    error = "the zip file is damaged (its central directory lies outside the file)";
    return false;
  }
  std::vector<uint8_t> directory(static_cast<std::size_t>(directorySize));
  if (!ReadAt(fd, static_cast<int64_t>(directoryAt), directory.data(), directory.size())) {
    error = "the zip file's central directory cannot be read";
    return false;
  }
  std::size_t at = 0;
  uint64_t files = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    if (at + 46 > directory.size() || Le32(directory.data() + at) != 0x02014b50) {
      error = "the zip file is damaged (its central directory is wrong)";
      return false;
    }
    const uint8_t* p = directory.data() + at;
    const std::size_t nameLength = Le16(p + 28);
    const std::size_t extraLength = Le16(p + 30);
    const std::size_t commentLength = Le16(p + 32);
    if (at + 46 + nameLength + extraLength + commentLength > directory.size()) {
      error = "the zip file is damaged (its central directory is wrong)";
      return false;
    }
    const std::string name(reinterpret_cast<const char*>(p + 46), nameLength);
    ZipEntry entry;
    entry.flags = Le16(p + 8);
    entry.method = Le16(p + 10);
    entry.crc = Le32(p + 16);
    entry.compressedSize = Le32(p + 20);
    entry.size = Le32(p + 24);
    entry.localOffset = Le32(p + 42);
    // Zip64 sizes and offset, in this order, for the fields that say so.
    const uint8_t* x = p + 46 + nameLength;
    for (std::size_t k = 0; k + 4 <= extraLength;) {
      const uint16_t id = Le16(x + k);
      const std::size_t length = Le16(x + k + 2);
      if (k + 4 + length > extraLength) break;
      if (id == 0x0001) {
        const uint8_t* v = x + k + 4;
        std::size_t left = length;
        for (uint64_t* field : {&entry.size, &entry.compressedSize, &entry.localOffset}) {
          if (*field != 0xFFFFFFFF) continue;
          if (left < 8) break;
          *field = Le64(v);
          v += 8;
          left -= 8;
        }
      }
      k += 4 + length;
    }
    at += 46 + nameLength + extraLength + commentLength;
    // A folder is no file.
    if (!name.empty() && name.back() == '/' && entry.size == 0) continue;
    ++files;
    found = entry;
  }
  if (files != 1) {
    error = files == 0 ? "the zip file holds no file"
                       : "the zip file holds " + std::to_string(files) +
                             " files; an image in a zip file must be the only file in it";
    return false;
  }
  if ((found.flags & 1) != 0 || found.method == 99) {
    error = "the zip file is encrypted";
    return false;
  }
  if (found.method != 0 && found.method != 8) {
    error = "the zip file uses compression method " + std::to_string(found.method) +
            ", which this program does not read (only stored and deflated)";
    return false;
  }
  // The local header: only where the data begins is taken from it; the
  // central directory's sizes and CRC-32 are the ones checked.
  uint8_t local[30];
  if (found.localOffset + sizeof local > directoryAt ||
      !ReadAt(fd, static_cast<int64_t>(found.localOffset), local, 30) || Le32(local) != 0x04034b50) {
    error = "the zip file is damaged (its file's local header is missing)";
    return false;
  }
  // The two headers must agree on how the data is to be read.
  if (Le16(local + 8) != found.method || (Le16(local + 6) & 1) != (found.flags & 1)) {
    error = "the zip file is damaged (its file's two headers disagree on how it is stored)";
    return false;
  }
  found.localOffset += 30 + Le16(local + 26) + Le16(local + 28);
  if (found.localOffset + found.compressedSize > directoryAt) {
    error = "the zip file is damaged (its file's data overlaps the central directory)";
    return false;
  }
  if (found.method == 0 && found.compressedSize != found.size) {
    error = "the zip file is damaged (a stored file's two sizes differ)";
    return false;
  }
  return true;
}

class ZipDecoder : public ImageDecoder {
 public:
  ZipDecoder(int fd, const ZipEntry& entry)
      : entry_(entry),
        in_(fd, static_cast<int64_t>(entry.localOffset),
            static_cast<int64_t>(entry.localOffset + entry.compressedSize)) {
    ready_ = entry.method == 0 || inflateInit2(&z_, -MAX_WBITS) == Z_OK;
  }
  ~ZipDecoder() override {
    if (entry_.method == 8 && ready_) inflateEnd(&z_);
  }
  int64_t StatedSize() const override { return static_cast<int64_t>(entry_.size); }
  int64_t InputPosition() const override { return in_.Consumed(); }
  ssize_t Read(uint8_t* out, std::size_t length) override {
    if (!ready_) return Fail("out of memory");
    if (!error_.empty()) return -1;
    std::size_t got = 0;
    while (got < length && !ended_) {
      if (!in_.Fill(error_)) return -1;
      if (entry_.method == 0) {
        if (in_.Ended()) {
          ended_ = true;
          break;
        }
        const std::size_t n = std::min(length - got, in_.Available());
        std::memcpy(out + got, in_.Data(), n);
        in_.Use(n);
        got += n;
        continue;
      }
      if (streamEnded_) {
        ended_ = true;
        break;
      }
      z_.next_in = const_cast<Bytef*>(in_.Data());
      z_.avail_in = static_cast<uInt>(in_.Available());
      z_.next_out = out + got;
      z_.avail_out = static_cast<uInt>(std::min<std::size_t>(length - got, 1u << 30));
      const uInt before = z_.avail_out;
      const int r = inflate(&z_, Z_NO_FLUSH);
      in_.Use(in_.Available() - z_.avail_in);
      got += before - z_.avail_out;
      if (r == Z_STREAM_END) {
        streamEnded_ = true;
        if (in_.Consumed() != static_cast<int64_t>(entry_.localOffset + entry_.compressedSize))
          return Fail("the zip file is damaged (its file's compressed size is wrong)");
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        return Fail(std::string("the zip file's data is damaged (") + (z_.msg != nullptr ? z_.msg : "bad data") + ")");
      } else if (before == z_.avail_out && in_.Ended()) {
        return Fail("the zip file's data is cut short or damaged");
      }
    }
    done_ += got;
    crc_ = crc32_z(crc_, out, got);
    if (done_ > entry_.size) return Fail("the zip file is damaged (its file holds more than its stated size)");
    if (ended_ && done_ != entry_.size)
      return Fail("the zip file is damaged (its file is shorter than its stated size)");
    if (ended_ && crc_ != entry_.crc) return Fail("the zip file is damaged (its file's CRC-32 is wrong)");
    return static_cast<ssize_t>(got);
  }

 private:
  ZipEntry entry_;
  Input in_;
  z_stream z_{};
  bool ready_ = false;
  bool streamEnded_ = false;
  bool ended_ = false;
  uint64_t done_ = 0;
  uLong crc_ = crc32(0, nullptr, 0);
};

bool EndsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  return std::equal(text.end() - static_cast<std::ptrdiff_t>(n), text.end(), suffix,
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

const char* ImageKindName(ImageKind kind) {
  switch (kind) {
    case ImageKind::Gzip:
      return "gzip";
    case ImageKind::Bzip2:
      return "bzip2";
    case ImageKind::Xz:
      return "xz";
    case ImageKind::Zstd:
      return "zstd";
    case ImageKind::Zip:
      return "zip";
    case ImageKind::Raw:
      break;
  }
  return "raw";
}

ImageKind ImageKindOfBytes(const uint8_t* head, std::size_t n) {
  const auto starts = [&](std::initializer_list<uint8_t> magic) {
    return n >= magic.size() && std::equal(magic.begin(), magic.end(), head);
  };
  if (starts({'P', 'K', 3, 4}) || starts({'P', 'K', 5, 6})) return ImageKind::Zip;
  if (starts({0x1F, 0x8B})) return ImageKind::Gzip;
  if (starts({'B', 'Z', 'h'})) return ImageKind::Bzip2;
  if (starts({0xFD, '7', 'z', 'X', 'Z', 0})) return ImageKind::Xz;
  if (starts({0x28, 0xB5, 0x2F, 0xFD})) return ImageKind::Zstd;
  // A skippable frame (0x184D2A50 to 0x184D2A5F) may open a zstd file.
  if (n >= 4 && (head[0] & 0xF0) == 0x50 && head[1] == 0x2A && head[2] == 0x4D && head[3] == 0x18)
    return ImageKind::Zstd;
  return ImageKind::Raw;
}

ImageKind ImageKindOfName(const std::string& path) {
  for (const char* s : {".gz", ".tgz"})
    if (EndsWith(path, s)) return ImageKind::Gzip;
  for (const char* s : {".xz", ".txz"})
    if (EndsWith(path, s)) return ImageKind::Xz;
  for (const char* s : {".zst", ".zstd", ".tzst"})
    if (EndsWith(path, s)) return ImageKind::Zstd;
  for (const char* s : {".bz2", ".tbz", ".tbz2"})
    if (EndsWith(path, s)) return ImageKind::Bzip2;
  for (const char* s : {".zip", ".zipx"})
    if (EndsWith(path, s)) return ImageKind::Zip;
  return ImageKind::Raw;
}

std::unique_ptr<ImageDecoder> MakeImageDecoder(ImageKind kind, int fd, int64_t rawSize, std::string& error) {
  switch (kind) {
    case ImageKind::Raw:
      return std::make_unique<RawDecoder>(fd, rawSize);
    case ImageKind::Gzip:
      return std::make_unique<GzipDecoder>(fd);
    case ImageKind::Xz:
      return std::make_unique<XzDecoder>(fd);
    case ImageKind::Zstd:
      return std::make_unique<ZstdDecoder>(fd);
    case ImageKind::Bzip2:
      return std::make_unique<Bzip2Decoder>(fd);
    case ImageKind::Zip: {
      ZipEntry entry;
      if (!FindZipEntry(fd, rawSize, entry, error)) return nullptr;
      return std::make_unique<ZipDecoder>(fd, entry);
    }
  }
  error = "unknown kind of image";
  return nullptr;
}

}  // namespace nerivo
