// Image files for tests and benchmarks: one content written raw, compressed
// (gzip, xz, zstd, bzip2) or zipped through libarchive's writer, and the
// content's SHA-256 through OpenSSL. Users of this header link libarchive
// and libcrypto.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace nerivo::test {

enum class ImageKind { Raw, Gzip, Xz, Zstd, Bzip2, Zip };

struct ImageKindCase {
  ImageKind kind;
  const char* suffix;
  const char* name;  // the kind OpenImage reports
};

inline constexpr ImageKindCase kImageKinds[] = {
    {ImageKind::Raw, ".img", "raw"},       {ImageKind::Gzip, ".img.gz", "gzip"},    {ImageKind::Xz, ".img.xz", "xz"},
    {ImageKind::Zstd, ".img.zst", "zstd"}, {ImageKind::Bzip2, ".img.bz2", "bzip2"}, {ImageKind::Zip, ".zip", "zip"},
};

// Bytes that compress like a disk image: runs of zeros, text-like stretches
// and noise.
inline std::vector<uint8_t> ImageContent(std::size_t bytes, uint32_t seed = 1) {
  std::vector<uint8_t> data(bytes);
  uint32_t x = seed * 2654435761u + 12345u;
  for (std::size_t i = 0; i < bytes; ++i) {
    x = x * 1664525u + 1013904223u;
    const std::size_t region = (i >> 16) % 4;
    data[i] = region == 0 ? 0 : region == 1 ? static_cast<uint8_t>('a' + (i % 23)) : static_cast<uint8_t>(x >> 24);
  }
  return data;
}

// Writes `files` (name and bytes) into one archive of `kind`; a kind other
// than Zip takes exactly one file. False when libarchive refuses.
inline bool WriteArchive(const std::string& path, ImageKind kind,
                         const std::vector<std::pair<std::string, const std::vector<uint8_t>*>>& files) {
  archive* a = archive_write_new();
  bool ok = a != nullptr;
  switch (kind) {
    case ImageKind::Gzip:
      ok = ok && archive_write_add_filter_gzip(a) == ARCHIVE_OK;
      break;
    case ImageKind::Xz:
      ok = ok && archive_write_add_filter_xz(a) == ARCHIVE_OK;
      break;
    case ImageKind::Zstd:
      ok = ok && archive_write_add_filter_zstd(a) == ARCHIVE_OK;
      break;
    case ImageKind::Bzip2:
      ok = ok && archive_write_add_filter_bzip2(a) == ARCHIVE_OK;
      break;
    default:
      break;
  }
  // Quick to write: the tests need a real archive, not a small one.
  if (ok && kind != ImageKind::Raw && kind != ImageKind::Zip) {
    ok = archive_write_set_filter_option(a, nullptr, "compression-level", "1") == ARCHIVE_OK;
  }
  ok = ok && (kind == ImageKind::Zip ? archive_write_set_format_zip(a) : archive_write_set_format_raw(a)) == ARCHIVE_OK;
  ok = ok && archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  for (const auto& [name, bytes] : files) {
    if (!ok) break;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes->size()));
    ok = archive_write_header(a, entry) == ARCHIVE_OK;
    for (std::size_t at = 0; ok && at < bytes->size(); at += 1 << 20) {
      const std::size_t n = std::min<std::size_t>(1 << 20, bytes->size() - at);
      ok = archive_write_data(a, bytes->data() + at, n) == static_cast<la_ssize_t>(n);
    }
    archive_entry_free(entry);
  }
  if (a != nullptr) {
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
  }
  return ok;
}

// Writes `content` as an image file of `kind`.
inline bool WriteImageFile(const std::string& path, ImageKind kind, const std::vector<uint8_t>& content) {
  if (kind == ImageKind::Raw) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
  }
  return WriteArchive(path, kind, {{"card.img", &content}});
}

// SHA-256 as 64 lower-case hex digits.
inline std::string Sha256Hex(const uint8_t* data, std::size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data, length, digest, &n, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < n; ++i) {
    text.push_back(digits[digest[i] >> 4]);
    text.push_back(digits[digest[i] & 15]);
  }
  return text;
}

}  // namespace nerivo::test
