// Image files as operators have them: a raw disk image, or one compressed
// with gzip, xz, zstd or bzip2, or a zip archive holding exactly one file.
// Every kind opens as a std::FILE* that gives the uncompressed image, so the
// rest of the program streams all of them alike.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace nerivo {

struct OpenedImage {
  // Open for reading, or null. The caller closes it with std::fclose.
  std::FILE* file = nullptr;
  // The image's exact size in bytes, or -1 when it is not known without
  // reading the whole image (a compressed stream that does not state it).
  int64_t size = -1;
  // Decoded on the fly: seeking back starts decoding again from the start,
  // seeking forward decodes and discards.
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
// to its end without decoding it all.
OpenedImage OpenImage(const std::string& path, int64_t knownSize = -1);

// Gives a compressed image opened without its size the size found since, so
// that seeking to its end needs no decoding. False for any other file.
bool SetImageSize(std::FILE* file, int64_t size);

// Why reading an image opened by OpenImage failed (a damaged archive, the
// file gone while decoding), or empty when it did not fail. Empty for any
// other file.
std::string ImageReadError(std::FILE* file);

}  // namespace nerivo
