// Image files for tests and benchmarks: one content written raw, or
// compressed (gzip, xz, zstd, bzip2) or zipped by the formats' own tools,
// and the content's SHA-256 through OpenSSL. Users of this header link
// libcrypto; the tools (gzip, xz, zstd, bzip2, zip) must be on the PATH.
#pragma once

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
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

// A path quoted for the shell.
inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs a shell command; true when it exits with 0.
inline bool RunTool(const std::string& command) { return std::system(command.c_str()) == 0; }

inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Writes `files` (name and bytes) into one zip at `path` (absolute) with the
// zip tool; a name ending in "/" is a folder entry.
inline bool WriteZip(const std::string& path,
                     const std::vector<std::pair<std::string, const std::vector<uint8_t>*>>& files) {
  const std::filesystem::path folder = path + ".parts";
  std::filesystem::remove_all(folder);
  std::string names;
  bool ok = true;
  for (const auto& [name, bytes] : files) {
    const std::filesystem::path at = folder / name;
    if (name.back() == '/') {
      std::filesystem::create_directories(at);
    } else {
      std::filesystem::create_directories(at.parent_path());
      ok = ok && WriteBytes(at.string(), *bytes);
    }
    names += " " + ShellQuote(name);
  }
  std::filesystem::remove(path);
  ok = ok && RunTool("cd " + ShellQuote(folder.string()) + " && zip -q -X -1 " + ShellQuote(path) + names);
  std::filesystem::remove_all(folder);
  return ok;
}

// Writes `content` compressed as `kind` to `path` with the format's tool.
inline bool WriteImageFile(const std::string& path, ImageKind kind, const std::vector<uint8_t>& content) {
  if (kind == ImageKind::Raw) return WriteBytes(path, content);
  if (kind == ImageKind::Zip) return WriteZip(path, {{"card.img", &content}});
  const std::string raw = path + ".content";
  if (!WriteBytes(raw, content)) return false;
  // Quick to write: the tests need a real compressed file, not a small one.
  const char* tool = kind == ImageKind::Gzip   ? "gzip -1 -n -c"
                     : kind == ImageKind::Xz   ? "xz -1 -T1 -c"
                     : kind == ImageKind::Zstd ? "zstd -1 -q -c"
                                               : "bzip2 -1 -c";
  const bool ok = RunTool(std::string(tool) + " " + ShellQuote(raw) + " > " + ShellQuote(path));
  std::filesystem::remove(raw);
  return ok;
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
