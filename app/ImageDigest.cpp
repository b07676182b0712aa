#include "app/ImageDigest.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/ImageReader.h"

namespace nerivo {

namespace {

constexpr std::size_t kDigestBlockBytes = 1 << 20;

std::string Hex(const unsigned char* bytes, unsigned int n) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(n * 2u);
  for (unsigned int i = 0; i < n; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

}  // namespace

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return stamp;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return stamp;
}

void ImageDigest::Start(const std::string& path) {
  Cancel();
  path_ = path;
  stamp_ = StampOf(path);
  done_ = 0;
  total_ = -1;
  if (path.empty()) return;
  running_ = true;
  thread_ = std::thread([this, path, stamp = stamp_] { Run(path, stamp); });
}

void ImageDigest::Cancel() {
  cancel_ = true;
  if (thread_.joinable()) thread_.join();
  cancel_ = false;
  running_ = false;
  std::lock_guard<std::mutex> lock(resultMutex_);
  result_.reset();
}

std::optional<DigestResult> ImageDigest::TakeResult() {
  std::lock_guard<std::mutex> lock(resultMutex_);
  std::optional<DigestResult> taken = std::move(result_);
  result_.reset();
  return taken;
}

void ImageDigest::Run(std::string path, FileStamp stamp) {
  DigestResult result;
  result.path = std::move(path);
  result.stamp = stamp;
  OpenedImage image = OpenImage(result.path);
  total_ = image.size;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (image.file == nullptr) {
    result.error = image.error;
  } else if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    result.error = "no SHA-256 available";
  } else {
    std::vector<unsigned char> block(kDigestBlockBytes);
    int64_t size = 0;
    for (;;) {
      if (cancel_) break;
      const std::size_t got = std::fread(block.data(), 1, block.size(), image.file);
      if (got > 0) {
        EVP_DigestUpdate(context.get(), block.data(), got);
        size += static_cast<int64_t>(got);
        done_ = size;
      }
      if (got < block.size()) break;
    }
    if (std::ferror(image.file) != 0) {
      result.error = ImageReadError(image.file);
      if (result.error.empty()) result.error = std::strerror(errno);
    } else if (!cancel_) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_DigestFinal_ex(context.get(), digest, &length);
      result.ok = true;
      result.size = size;
      result.sha256 = Hex(digest, length);
    }
  }
  if (image.file != nullptr) std::fclose(image.file);
  if (!cancel_) {
    std::lock_guard<std::mutex> lock(resultMutex_);
    result_ = std::move(result);
  }
  running_ = false;
}

std::string SizeText(int64_t bytes) {
  static const char* const units[] = {"bytes", "kB", "MB", "GB", "TB"};
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1000.0 && unit < 4) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text,
                value < 10.0    ? "%.2f %s"
                : value < 100.0 ? "%.1f %s"
                                : "%.0f %s",
                value, units[unit]);
  return text;
}

std::string DigestProgressText(int64_t done, int64_t total) {
  if (total <= 0) return "Reading the image: " + SizeText(done);
  const int64_t percent = done * 100 / total;
  return "Reading the image: " + std::to_string(percent) + "% of " + SizeText(total);
}

std::string DigestResultText(const DigestResult& result) {
  if (!result.ok) return "The image cannot be read: " + result.error;
  return SizeText(result.size) + ", SHA-256 " + result.sha256.substr(0, 16) + "\u2026";
}

}  // namespace nerivo
