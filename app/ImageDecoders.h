// The decoders behind compressed images, each on its format's reference
// library: zlib for gzip, liblzma for xz, libzstd for zstd, libbz2 for
// bzip2, and a zip reader of our own on zlib's raw inflate. Each checks what
// its format promises (the CRC-32 and length of every gzip member, the xz
// and zstd checks, the bzip2 block CRCs, the zip entry's CRC-32 and sizes)
// and ends damaged input with a reason: never a loop, never unbounded
// memory, never bytes that are not the image.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace nerivo {

enum class ImageKind { Raw, Gzip, Bzip2, Xz, Zstd, Zip };

const char* ImageKindName(ImageKind kind);

// The kind of an image by its first bytes (one layer deep only: a gzip file
// holding a gzip file is gzip). Anything else is raw.
ImageKind ImageKindOfBytes(const uint8_t* head, std::size_t n);
// The kind a file's name promises (".gz", ".tgz", ".img.xz", ...); Raw when
// the name promises none.
ImageKind ImageKindOfName(const std::string& path);

// The uncompressed bytes of one image, read from the start.
class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;
  // Up to `length` bytes of the image; 0 at its end; -1 when the input is
  // damaged or cannot be read (Error says why). Fewer than `length` bytes
  // before the end are possible.
  virtual ssize_t Read(uint8_t* out, std::size_t length) = 0;
  // Moves to `position` without decoding, where the kind allows it (raw
  // images); false otherwise.
  virtual bool Jump(int64_t /*position*/) { return false; }
  // The image's size when the input states it (raw, zip), else -1.
  virtual int64_t StatedSize() const { return -1; }
  // How far into the file the decoder has read, for progress.
  virtual int64_t InputPosition() const = 0;
  const std::string& Error() const { return error_; }

 protected:
  ssize_t Fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return -1;
  }
  std::string error_;
};

// A decoder of `kind` over the open file descriptor `fd` (not taken: the
// caller closes it after the decoder), reading from its start. Null with
// `error` set when the input cannot be used at all (a zip without exactly
// one file, for example). `rawSize` is the size of a raw image.
std::unique_ptr<ImageDecoder> MakeImageDecoder(ImageKind kind, int fd, int64_t rawSize, std::string& error);

}  // namespace nerivo
