/*
 * Checks an image file on a worker thread: it reads the image's uncompressed bytes through
 * OpenImage, hashes them with SHA-256, and compares the result with a checksum file next to the
 * image when there is one. Each run shares a Pass with its owner, which carries progress counters,
 * a cancel flag, and the result handed over under a mutex. Start begins a run and TakeResult
 * collects the result once. StampWatcher takes a file's identity and times off the GUI thread in a
 * similar way. The text functions turn sizes, progress and results into window text.
 */
#include "app/ImageDigest.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "app/ImageReader.h"
#include "app/WorkerThreads.h"

namespace nerivo {

namespace {

constexpr std::size_t kDigestBlockBytes = 1 << 20;

// Writes each byte as two lowercase digits, high nibble first, so 0xAB becomes "ab", the same form
// as ListedIn's lowercased values.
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
  // A file that cannot be stat'ed gets the default stamp.
  if (stat(path.c_str(), &info) != 0) return stamp;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  // Seconds and nanoseconds combine into one count: 2 s plus 500 ns gives 2000000500.
  stamp.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return stamp;
}

void StampWatcher::Begin(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Only one look runs at a time; a Begin while one is running does nothing.
    if (shared_->running) return;
    shared_->running = true;
  }
  try {
    StartWorkerThread([shared = shared_, path]() mutable {
      const FileStamp stamp = StampOf(path);
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->done = Look{std::move(path), stamp};
      shared->running = false;
    });
  } catch (const std::system_error&) {
    // No thread to be had: no look this time.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->running = false;
  }
}

std::optional<StampWatcher::Look> StampWatcher::Take() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // Each finished look is handed out once; a second Take before the next look returns nothing.
  return std::exchange(shared_->done, std::nullopt);
}

void ImageDigest::Start(const std::string& path) {
  // Cancelling first stops the earlier run and drops this object's hold on its Pass, so that run's
  // result can never be taken as this one's.
  Cancel();
  path_ = path;
  // The stamp is taken before hashing, so the result describes the file as it was when checking
  // began.
  stamp_ = StampOf(path);
  // An empty path leaves no Pass, so TakeResult returns nothing until the next Start.
  if (path.empty()) return;
  pass_ = std::make_shared<Pass>();
  StartWorkerThread([pass = pass_, path, stamp = stamp_]() mutable { Run(std::move(pass), std::move(path), stamp); });
}

void ImageDigest::Cancel() {
  if (pass_) pass_->cancel = true;
  pass_.reset();
}

std::optional<DigestResult> ImageDigest::TakeResult() {
  if (!pass_) return std::nullopt;
  std::lock_guard<std::mutex> lock(pass_->mutex);
  std::optional<DigestResult> taken = std::move(pass_->result);
  pass_->result.reset();
  return taken;
}

namespace {

bool IsHex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                          [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The SHA-256 that one checksum file lists for `name`: lines "HEX  name",
// "HEX *name" (sha256sum's) or "SHA256 (name) = HEX" (BSD's). In a file of
// the image's own name a lone "HEX" counts as well.
std::string ListedIn(const std::string& file, const std::string& name, bool own) {
  std::FILE* in = std::fopen(file.c_str(), "r");
  if (in == nullptr) return {};
  std::string found;
  char line[4096];
  int lines = 0;
  // At most 99999 lines are read, and reading stops at the first listing of the name.
  while (found.empty() && ++lines < 100000 && std::fgets(line, sizeof line, in) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // BSD form: the name lies between "SHA256 (" and the last ") = ", and the 64 hex digits follow
    // it.
    if (text.rfind("SHA256 (", 0) == 0) {
      const std::size_t close = text.rfind(") = ");
      if (close != std::string::npos && text.substr(8, close - 8) == name && IsHex64(text.substr(close + 4)))
        found = text.substr(close + 4);
      continue;
    }
    if (text.size() < 64 || !IsHex64(text.substr(0, 64))) continue;
    std::string listed = text.size() > 64 ? text.substr(64) : std::string();
    const std::size_t begin = listed.find_first_not_of(" \t");
    listed = begin == std::string::npos ? std::string() : listed.substr(begin);
    if (!listed.empty() && listed[0] == '*') listed.erase(0, 1);
    // A leading '*' (binary mode) and "./" are dropped, so "ABC…  ./disk.img" matches the name
    // "disk.img".
    if (listed.rfind("./", 0) == 0) listed.erase(0, 2);
    if (listed == name || (own && listed.empty())) found = text.substr(0, 64);
  }
  std::fclose(in);
  // Lowercased so that uppercase listings compare equal to Hex's output.
  return Lower(found);
}

// The SHA-256 of the file's own bytes.
std::string FileSha256(const std::string& path, const std::atomic<bool>& cancel) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string text;
  if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1) {
    std::vector<unsigned char> block(kDigestBlockBytes);
    std::size_t got = 0;
    while (!cancel && (got = std::fread(block.data(), 1, block.size(), in)) > 0)
      EVP_DigestUpdate(context.get(), block.data(), got);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A read error or a cancel leaves the text empty, so a partial digest is never returned.
    if (std::ferror(in) == 0 && !cancel && EVP_DigestFinal_ex(context.get(), digest, &length) == 1)
      text = Hex(digest, length);
  }
  std::fclose(in);
  return text;
}

}  // namespace

ListedChecksum FindListedChecksum(const std::string& path) {
  const std::filesystem::path image(path);
  const std::string name = image.filename().string();
  const std::filesystem::path folder = image.parent_path();
  ListedChecksum listed;
  // Searched in order, <image>.sha256, then SHA256SUMS, then sha256sums.txt; the first file that
  // lists the name decides, even if a later one would agree.
  for (const auto& [file, own] : {std::pair<std::string, bool>{path + ".sha256", true},
                                  {(folder / "SHA256SUMS").string(), false},
                                  {(folder / "sha256sums.txt").string(), false}}) {
    listed.sha256 = ListedIn(file, name, own);
    if (!listed.sha256.empty()) {
      listed.file = std::filesystem::path(file).filename().string();
      return listed;
    }
  }
  return {};
}

void ImageDigest::Run(std::shared_ptr<Pass> pass, std::string path, FileStamp stamp) {
  DigestResult result;
  result.path = std::move(path);
  result.stamp = stamp;
  OpenedImage image = OpenImage(result.path);
  result.kind = image.kind;
  result.fileSize = image.fileSize;
  // Progress counts the file's bytes for a compressed image, whose own size
  // is known only at its end.
  pass->total = image.compressed ? image.fileSize : image.size;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (image.file == nullptr) {
    result.error = image.error;
  } else if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    result.error = "no SHA-256 available";
  } else {
    std::vector<unsigned char> block(kDigestBlockBytes);
    int64_t size = 0;
    for (;;) {
      if (pass->cancel) break;
      const std::size_t got = std::fread(block.data(), 1, block.size(), image.file);
      if (got > 0) {
        EVP_DigestUpdate(context.get(), block.data(), got);
        size += static_cast<int64_t>(got);
        pass->done = image.compressed ? image.handle->FileBytesRead() : size;
      }
      // A short read means the end of the image or an error; ferror below tells the two apart.
      if (got < block.size()) break;
    }
    if (std::ferror(image.file) != 0) {
      // The image handle's own reason, such as damaged xz data, comes first; the system's error
      // text is used only when it gives none.
      result.error = image.handle->Error();
      if (result.error.empty()) result.error = std::strerror(errno);
    } else if (!pass->cancel) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_DigestFinal_ex(context.get(), digest, &length);
      result.ok = true;
      result.size = size;
      result.sha256 = Hex(digest, length);
      // Set to the total so progress ends at 100% even when the decoded size differs from the
      // estimate.
      pass->done = pass->total.load();
    }
  }
  if (image.file != nullptr) std::fclose(image.file);
  if (result.ok && !pass->cancel) {
    // A checksum file names either the file as published or the image in it.
    const ListedChecksum listed = FindListedChecksum(result.path);
    if (!listed.sha256.empty()) {
      result.checksumFile = listed.file;
      const bool same = listed.sha256 == result.sha256 ||
                        (image.compressed && listed.sha256 == FileSha256(result.path, pass->cancel));
      if (!same) {
        result.ok = false;
        result.error = "its SHA-256 differs from the one in " + listed.file;
      }
    }
  }
  // A cancelled run publishes nothing, and running is cleared last, after the result is in place.
  if (!pass->cancel) {
    std::lock_guard<std::mutex> lock(pass->mutex);
    pass->result = std::move(result);
  }
  pass->running = false;
}

std::string SizeText(int64_t bytes) {
  static const char* const units[] = {"bytes", "kB", "MB", "GB", "TB"};
  // Decimal units with three significant digits: 999 gives "999 bytes", 1234567 gives "1.23 MB",
  // and 250000 gives "250 kB". Beyond TB the number simply grows, so 5e15 gives "5000 TB".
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
  if (total <= 0) return "Checking the image: " + SizeText(done);
  // Capped at 100 in case done passes total: 512 MB of 1024 MB gives "50% of 1.02 GB".
  const int64_t percent = std::min<int64_t>(done * 100 / total, 100);
  return "Checking the image: " + std::to_string(percent) + "% of " + SizeText(total);
}

std::string DigestResultText(const DigestResult& result) {
  if (!result.ok) return "Damaged, not usable: " + result.error;
  std::string text = SizeText(result.size);
  // Only compressed kinds also show the file's size, for example "2.00 GB (xz file of 300 MB,
  // checked), matches SHA256SUMS".
  if (result.kind != "raw" && !result.kind.empty())
    text += " (" + result.kind + " file of " + SizeText(result.fileSize) + ", checked)";
  if (!result.checksumFile.empty()) text += ", matches " + result.checksumFile;
  return text;
}

}  // namespace nerivo
