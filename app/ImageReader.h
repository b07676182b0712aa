// Image files as operators have them: a raw disk image (or a card in a
// reader, a block device), or one compressed with gzip, xz, zstd or bzip2,
// or a zip archive holding exactly that one file. Every kind opens as a
// std::FILE* that gives the uncompressed image, so the rest of the program
// streams all of them alike. Behind it a reader thread decodes (or reads)
// ahead and keeps the next chunks ready, so that a read from the main loop
// finds its bytes waiting instead of decoding them there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace nerivo {

// The SHA-256 of the bytes read in order from the start of an image.
struct StreamDigest {
  int64_t bytes = 0;
  std::string sha256;  // 64 lower-case hex digits
};

// The reading side of an open image, beside its std::FILE*.
class ImageHandle {
 public:
  virtual ~ImageHandle() = default;
  // Why reading failed (damaged data, the file gone), or empty.
  virtual std::string Error() const = 0;
  // The image's size found since it was opened (a digest pass), so that
  // seeking to its end needs no decoding.
  virtual void SetSize(int64_t size) = 0;
  // Asks the reader thread to decode [offset, offset + length) of the image
  // aside, so that a later read there does not wait for decoding up to it.
  virtual void PrepareWindow(int64_t offset, int64_t length) = 0;
  // The window asked for last is ready (or cannot be: the image ended or
  // failed before it).
  virtual bool WindowReady() const = 0;
  // Starts decoding ahead from `position` now, for a read there to come (a
  // verify pass that reads the image again from its start).
  virtual void ReadAheadFrom(int64_t position) = 0;
  // The SHA-256 of the bytes read in order from the start of the image,
  // counted afresh at every read that begins at its start.
  virtual StreamDigest Digest() const = 0;
  // Bytes past `bytes` from the start are not counted in the digest: what
  // a buffer reads ahead of the bytes the stream sends.
  virtual void LimitDigest(int64_t bytes) = 0;
  // Whether a read of `bytes` at the reading place gives them (or the
  // image's end, or its error) without waiting for the reader thread. A
  // reading place away from the read-ahead moves it there.
  virtual bool CanRead(int64_t bytes) = 0;
  // How far into the file the reader thread has read (compressed bytes for
  // a compressed image), for progress.
  virtual int64_t FileBytesRead() const = 0;
};

struct OpenedImage {
  // Open for reading, or null. The caller closes it with std::fclose (which
  // never waits for the reader thread).
  std::FILE* file = nullptr;
  std::shared_ptr<ImageHandle> handle;
  // The image's exact size in bytes, or -1 when it is not known without
  // reading the whole image (a compressed stream that does not state it).
  int64_t size = -1;
  // The file's own size in bytes (for a block device, the device's).
  int64_t fileSize = -1;
  bool compressed = false;
  // "xz", "zip", ... ; "raw" for a plain image.
  std::string kind;
  // Why the image cannot be used (empty when it opened), and the system
  // error number where the system refused (0 otherwise).
  std::string error;
  int errorNumber = 0;
};

// Opens the image at `path`. `knownSize` (>= 0) is the uncompressed size
// found earlier, for example by a digest pass; a compressed image then seeks
// to its end without decoding it all. Character devices, pipes and sockets
// are refused with their reason; a block device is read with its size. A
// file whose name promises a compressed kind (".gz", ".zip", ...) but whose
// first bytes are not of that kind is refused as damaged, never read raw.
OpenedImage OpenImage(const std::string& path, int64_t knownSize = -1);

}  // namespace nerivo
