#include "app/ZipImage.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/CompressedInput.h"

namespace nerivo {

namespace {

// The largest zip central directory read; an image's zip holds a handful of
// entries.
constexpr int64_t kZipDirectoryLimit = 16 << 20;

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

class ZipDecoder : public CompressedDecoder {
 public:
  ZipDecoder(int fd, const ZipEntry& entry)
      : CompressedDecoder(fd, static_cast<int64_t>(entry.localOffset),
                          static_cast<int64_t>(entry.localOffset + entry.compressedSize)),
        entry_(entry) {
    ready_ = entry.method == 0 || inflateInit2(&z_, -MAX_WBITS) == Z_OK;
  }
  ~ZipDecoder() override {
    if (entry_.method == 8 && ready_) inflateEnd(&z_);
  }
  int64_t StatedSize() const override { return static_cast<int64_t>(entry_.size); }
  ssize_t Read(uint8_t* out, std::size_t length) override {
    const ssize_t got = CompressedDecoder::Read(out, length);
    if (got < 0) return -1;
    done_ += static_cast<uint64_t>(got);
    crc_ = crc32_z(crc_, out, static_cast<std::size_t>(got));
    if (done_ > entry_.size) return Fail("the zip file is damaged (its file holds more than its stated size)");
    if (ended_ && done_ != entry_.size)
      return Fail("the zip file is damaged (its file is shorter than its stated size)");
    if (ended_ && crc_ != entry_.crc) return Fail("the zip file is damaged (its file's CRC-32 is wrong)");
    return got;
  }

 private:
  ssize_t Step(uint8_t* out, std::size_t room) override {
    if (entry_.method == 0) {
      if (in_.Ended()) {
        ended_ = true;
        return 0;
      }
      const std::size_t n = std::min(room, in_.Available());
      std::memcpy(out, in_.Data(), n);
      in_.Use(n);
      return static_cast<ssize_t>(n);
    }
    if (streamEnded_) {
      ended_ = true;
      return 0;
    }
    int r = Z_OK;
    const std::size_t made = InflateStep(z_, in_, out, room, r);
    if (r == Z_STREAM_END) {
      streamEnded_ = true;
      if (in_.Consumed() != static_cast<int64_t>(entry_.localOffset + entry_.compressedSize))
        return Fail("the zip file is damaged (its file's compressed size is wrong)");
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
      return Fail(std::string("the zip file's data is damaged (") + (z_.msg != nullptr ? z_.msg : "bad data") + ")");
    } else if (made == 0 && in_.Ended()) {
      return Fail("the zip file's data is cut short or damaged");
    }
    return static_cast<ssize_t>(made);
  }

  ZipEntry entry_;
  z_stream z_{};
  bool streamEnded_ = false;
  uint64_t done_ = 0;
  uLong crc_ = crc32(0, nullptr, 0);
};

}  // namespace

std::unique_ptr<ImageDecoder> MakeZipDecoder(int fd, int64_t fileSize, std::string& error) {
  ZipEntry entry;
  if (!FindZipEntry(fd, fileSize, entry, error)) return nullptr;
  return std::make_unique<ZipDecoder>(fd, entry);
}

}  // namespace nerivo
