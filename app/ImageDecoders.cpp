/*
 * Decoders that turn an image file into its uncompressed bytes, plus the functions that pick a
 * decoder. The kind is chosen either from the file's first bytes (ImageKindOfBytes) or from its
 * name (ImageKindOfName), and MakeImageDecoder builds the matching decoder over a descriptor the
 * caller keeps open. Raw images are read in place with pread. Gzip, bzip2, xz and zstd decoders
 * each drive their library one Step at a time over the base class's input buffer `in_`, and end
 * with a reason through Fail on damaged or cut-short input.
 */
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

#include "app/CompressedInput.h"
#include "app/ZipImage.h"

namespace nerivo {

namespace {

// The most memory an xz image may ask for to be decoded; xz's own presets
// stay far below it.
constexpr uint64_t kXzMemoryLimit = 1ull << 30;

// Reads the file as it is, tracking its own offset instead of the descriptor's, so the
// descriptor's file position is never moved.
class RawDecoder : public ImageDecoder {
 public:
  RawDecoder(int fd, int64_t size) : fd_(fd), size_(size) {}
  ssize_t Read(uint8_t* out, std::size_t length) override {
    ssize_t got;
    do {
      // A read interrupted by a signal before it moved any bytes is simply tried again; any other
      // error ends the read with the system's reason.
      got = pread(fd_, out, length, static_cast<off_t>(position_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Fail(std::string("the file cannot be read: ") + std::strerror(errno));
    position_ += got;
    return got;
  }
  // Any position is accepted without checking it against the size; a read past the end then
  // returns 0 from pread.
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

class GzipDecoder : public CompressedDecoder {
 public:
  // If inflateInit2 fails, ready_ stays false and the destructor skips inflateEnd, since there is
  // then no state to release.
  explicit GzipDecoder(int fd) : CompressedDecoder(fd, 0, -1) {
    // 16 + 15: the gzip wrapper only, whose CRC-32 and length zlib checks.
    ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    static const uint8_t magic[] = {0x1F, 0x8B};
    FollowStreams("gzip", magic, sizeof magic);
  }
  ~GzipDecoder() override {
    if (ready_) inflateEnd(&z_);
  }

 private:
  ssize_t Step(uint8_t* out, std::size_t room) override {
    int r = Z_OK;
    const std::size_t made = InflateStep(z_, in_, out, room, r);
    // The end of one gzip member sets between_, not ended_, because a gzip file may hold several
    // members in a row.
    if (r == Z_STREAM_END) {
      between_ = true;
    } else if (r == Z_NEED_DICT || r == Z_DATA_ERROR) {
      return Fail(std::string("the gzip data is damaged (") + (z_.msg != nullptr ? z_.msg : "bad data") + ")");
    } else if (r == Z_MEM_ERROR) {
      return Fail("out of memory while decoding gzip data");
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
      return Fail("the gzip data cannot be decoded");
    } else if (made == 0 && in_.Ended()) {
      return Fail(CutShortText("gzip"));
    }
    return static_cast<ssize_t>(made);
  }
  // inflateReset keeps the gzip window setting chosen in the constructor, so the next member is
  // decoded the same way.
  bool Restart() override {
    inflateReset(&z_);
    return true;
  }

  z_stream z_{};
};

class XzDecoder : public CompressedDecoder {
 public:
  explicit XzDecoder(int fd) : CompressedDecoder(fd, 0, -1) {
    // Concatenated streams and stream padding as xz -dc reads them; an
    // integrity check this library cannot verify is refused, not skipped.
    ready_ = lzma_stream_decoder(&s_, kXzMemoryLimit, LZMA_CONCATENATED | LZMA_TELL_UNSUPPORTED_CHECK) == LZMA_OK;
  }
  ~XzDecoder() override { lzma_end(&s_); }

 private:
  ssize_t Step(uint8_t* out, std::size_t room) override {
    s_.next_in = in_.Data();
    s_.avail_in = in_.Available();
    s_.next_out = out;
    s_.avail_out = room;
    // LZMA_FINISH once the input has ended lets liblzma report an unfinished stream as
    // LZMA_BUF_ERROR, which Reason turns into the cut-short text.
    const lzma_ret r = lzma_code(&s_, in_.Ended() ? LZMA_FINISH : LZMA_RUN);
    // Consumed input is what liblzma took out of what was offered: offered 4096 bytes and 96 left
    // in avail_in means 4000 bytes used.
    in_.Use(in_.Available() - s_.avail_in);
    if (r == LZMA_STREAM_END) {
      ended_ = true;
    } else if (r != LZMA_OK) {
      return Fail(Reason(r));
    }
    return static_cast<ssize_t>(room - s_.avail_out);
  }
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
        return CutShortText("xz");
      case LZMA_DATA_ERROR:
      default:
        return "the xz data is damaged (its integrity check or structure is wrong)";
    }
  }

  lzma_stream s_ = LZMA_STREAM_INIT;
};

class ZstdDecoder : public CompressedDecoder {
 public:
  explicit ZstdDecoder(int fd) : CompressedDecoder(fd, 0, -1), stream_(ZSTD_createDStream()) {
    if (stream_ != nullptr) ZSTD_initDStream(stream_);
    ready_ = stream_ != nullptr;
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

 private:
  ssize_t Step(uint8_t* out, std::size_t room) override {
    // inFrame_ starts true, so a file with no complete frame at all, even an empty one, ends as
    // cut short rather than as an empty image.
    if (in_.Ended()) {
      // Frames (data or skippable) follow one another to the end of the
      // file; one left open is cut short.
      if (inFrame_) return Fail(CutShortText("zstd"));
      ended_ = true;
      return 0;
    }
    ZSTD_inBuffer input{in_.Data(), in_.Available(), 0};
    ZSTD_outBuffer output{out, room, 0};
    const std::size_t r = ZSTD_decompressStream(stream_, &output, &input);
    in_.Use(input.pos);
    if (ZSTD_isError(r) != 0) return Fail(std::string("the zstd data is damaged (") + ZSTD_getErrorName(r) + ")");
    // ZSTD_decompressStream returns 0 only once a frame is fully decoded and flushed; any other
    // value means the current frame is still open.
    inFrame_ = r != 0;
    return static_cast<ssize_t>(output.pos);
  }

  ZSTD_DStream* stream_;
  bool inFrame_ = true;
};

class Bzip2Decoder : public CompressedDecoder {
 public:
  explicit Bzip2Decoder(int fd) : CompressedDecoder(fd, 0, -1) {
    ready_ = BZ2_bzDecompressInit(&b_, 0, 0) == BZ_OK;
    static const uint8_t magic[] = {'B', 'Z', 'h'};
    FollowStreams("bzip2", magic, sizeof magic);
  }
  ~Bzip2Decoder() override {
    if (ready_) BZ2_bzDecompressEnd(&b_);
  }

 private:
  ssize_t Step(uint8_t* out, std::size_t room) override {
    // bz_stream counts bytes in unsigned int, so each step asks for at most 1 GiB of output; with
    // 3 GiB of room the step fills 1 GiB and the caller steps again.
    const std::size_t chunk = std::min<std::size_t>(room, 1u << 30);
    b_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in_.Data()));
    b_.avail_in = static_cast<unsigned int>(in_.Available());
    b_.next_out = reinterpret_cast<char*>(out);
    b_.avail_out = static_cast<unsigned int>(chunk);
    const int r = BZ2_bzDecompress(&b_);
    in_.Use(in_.Available() - b_.avail_in);
    const std::size_t made = chunk - b_.avail_out;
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
    } else if (made == 0 && in_.Ended()) {
      return Fail(CutShortText("bzip2"));
    }
    return static_cast<ssize_t>(made);
  }
  // Here the stream is ended and set up again from scratch, because libbz2 has no reset call, and
  // a failed setup is passed back as false.
  bool Restart() override {
    BZ2_bzDecompressEnd(&b_);
    b_ = bz_stream{};
    ready_ = BZ2_bzDecompressInit(&b_, 0, 0) == BZ_OK;
    return ready_;
  }

  bz_stream b_{};
};

// Only the text's characters are lowercased, so a suffix must be given in lowercase: "disk.IMG.XZ"
// matches ".xz".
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
  // "PK" 3 4 opens a local file header and "PK" 5 6 an end-of-central-directory record, so an
  // empty zip is also recognised as zip.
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
  // Suffixes are checked in a fixed order and the first match wins; a name with none of them,
  // ".img" for example, is Raw.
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
    case ImageKind::Zip:
      return MakeZipDecoder(fd, rawSize, error);
  }
  // Reached only by a value outside the enumerators, since every listed kind returns from the
  // switch.
  error = "unknown kind of image";
  return nullptr;
}

}  // namespace nerivo
