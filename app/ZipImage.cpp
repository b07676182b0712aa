/*
 * Opens a zip holding a single image and decodes it as a stream. FindZipEntry locates the end
 * record in the file's tail, follows the zip64 records when a field is saturated, walks the
 * central directory for exactly one file that is not a folder and checks its local header against
 * it, leaving the entry's offset at the first data byte. ZipDecoder feeds that byte range to zlib,
 * bzip2 or liblzma, or copies stored data, while Read counts the bytes and their CRC-32 and fails
 * when either disagrees with the central directory.
 */
#include "app/ZipImage.h"

#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/CompressedInput.h"

namespace nerivo {

namespace {

// The largest zip central directory read; an image's zip holds a handful of
// entries.
constexpr int64_t kZipDirectoryLimit = 16 << 20;
// The most memory an LZMA entry may ask for (its dictionary), as for xz.
constexpr uint64_t kLzmaMemoryLimit = 1ull << 30;

// The compression methods read: stored, deflated, bzip2 and LZMA.
enum ZipMethod : uint16_t { kStored = 0, kDeflated = 8, kBzip2 = 12, kLzma = 14 };

// Little-endian reads of 16, 32 and 64 bits, as zip stores its numbers.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return static_cast<uint32_t>(Le16(p)) | static_cast<uint32_t>(Le16(p + 2)) << 16; }
uint64_t Le64(const uint8_t* p) { return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

// Reads exactly n bytes at `at`, resuming after short reads and interrupts; reaching the end
// before n bytes is a failure.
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
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint64_t localOffset = 0;
  uint8_t lzmaProperties[5] = {};
};

// Finds the zip's one file; false with `error` when the zip is damaged or
// does not hold exactly one file that this program can read.
bool FindZipEntry(int fd, int64_t fileSize, ZipEntry& found, std::string& error) {
  // The end record lies within the last 22 + 65535 bytes (its comment).
  const int64_t tailLength = std::min<int64_t>(fileSize, 22 + 65535);
  // Worked: a 1,000-byte file is read whole; a 10 MB file only in its last 65,557 bytes.
  std::vector<uint8_t> tail(static_cast<std::size_t>(tailLength));
  if (tailLength < 22 || !ReadAt(fd, fileSize - tailLength, tail.data(), tail.size())) {
    error = "the zip file is damaged or cut short (no end of central directory)";
    return false;
  }
  int64_t end = -1;
  // Scanning backwards takes the last end signature whose comment ends exactly at the file's end,
  // so a stray signature inside data or a comment is not taken.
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
  // A field at its all-ones value means the real value is in the zip64 end record.
  if (entries == 0xFFFF || directorySize == 0xFFFFFFFF || directoryAt == 0xFFFFFFFF) {
    // Zip64: a locator just before the end record names the zip64 end record.
    uint8_t locator[20];
    uint8_t record[56];
    // The locator's pointer must leave room for the 56-byte record before the end record, or
    // nothing is read from it.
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
  // The directory must end before the end record and be at most 16 MiB, so a large stated size
  // cannot force a large allocation.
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
    // Each header is 46 fixed bytes followed by name, extra field and comment; the fixed part and
    // then the whole are checked against the buffer before anything is read from them.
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
    entry.name = name;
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
        // Worked: with only the offset at 0xFFFFFFFF and an 8-byte zip64 field, that one value
        // becomes the offset, and both sizes keep their 32-bit values.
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
    // found keeps the last file seen; it is used only when exactly one was counted.
    ++files;
    found = entry;
  }
  if (files != 1) {
    error = files == 0 ? "the zip file holds no file"
                       : "the zip file holds " + std::to_string(files) +
                             " files; an image in a zip file must be the only file in it";
    return false;
  }
  // Flag bit 0 marks encryption; method 99 is refused as encrypted too.
  if ((found.flags & 1) != 0 || found.method == 99) {
    error = "the zip file is encrypted";
    return false;
  }
  if (found.method != kStored && found.method != kDeflated && found.method != kBzip2 && found.method != kLzma) {
    error = "the zip file uses compression method " + std::to_string(found.method) +
            ", which this program does not read (only stored, deflated, bzip2 and LZMA)";
    return false;
  }
  // The local header: only where the data begins is taken from it; the
  // central directory's sizes and CRC-32 are the ones checked.
  uint8_t local[30];
  // The local header must lie wholly before the central directory.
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
  // And on the file's name, as the reference tools ask: a zip whose two
  // headers name two files is not one whose content can be trusted.
  std::string localName(Le16(local + 26), '\0');
  if (!ReadAt(fd, static_cast<int64_t>(found.localOffset) + 30, reinterpret_cast<uint8_t*>(localName.data()),
              localName.size()) ||
      localName != found.name) {
    error = "the zip file is damaged (its file's two headers disagree on its name)";
    return false;
  }
  // The data begins after the 30 fixed bytes, the local name and the local extra field, whose
  // length may differ from the central one.
  found.localOffset += 30 + Le16(local + 26) + Le16(local + 28);
  if (found.localOffset + found.compressedSize > directoryAt) {
    error = "the zip file is damaged (its file's data overlaps the central directory)";
    return false;
  }
  if (found.method == kStored && found.compressedSize != found.size) {
    error = "the zip file is damaged (a stored file's two sizes differ)";
    return false;
  }
  if (found.method == kLzma) {
    // The LZMA data opens with the encoder's version (2 bytes), the size of
    // its properties (2 bytes, 5 of them) and the properties.
    uint8_t head[9];
    if (found.compressedSize < sizeof head || !ReadAt(fd, static_cast<int64_t>(found.localOffset), head, sizeof head) ||
        Le16(head + 2) != 5) {
      error = "the zip file's LZMA data is damaged (its header is wrong)";
      return false;
    }
    // The five property bytes are kept for StartLzma, and offset and size then cover only the raw
    // LZMA stream: a compressed size of 1,009 becomes 1,000.
    std::memcpy(found.lzmaProperties, head + 4, 5);
    found.localOffset += sizeof head;
    found.compressedSize -= sizeof head;
  }
  return true;
}

class ZipDecoder : public CompressedDecoder {
 public:
  // The base is given the data's byte range; ready_ records whether this method's stream began, so
  // the destructor ends only a stream that did.
  ZipDecoder(int fd, const ZipEntry& entry)
      : CompressedDecoder(fd, static_cast<int64_t>(entry.localOffset),
                          static_cast<int64_t>(entry.localOffset + entry.compressedSize)),
        entry_(entry) {
    switch (entry.method) {
      case kDeflated:
        ready_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
        break;
      case kBzip2:
        ready_ = BZ2_bzDecompressInit(&b_, 0, 0) == BZ_OK;
        break;
      case kLzma:
        ready_ = StartLzma();
        break;
      default:
        ready_ = true;
        break;
    }
  }
  ~ZipDecoder() override {
    if (entry_.method == kDeflated && ready_) inflateEnd(&z_);
    if (entry_.method == kBzip2 && ready_) BZ2_bzDecompressEnd(&b_);
    // lzma_end is called whatever the method; x_ starts as LZMA_STREAM_INIT.
    lzma_end(&x_);
  }
  int64_t StatedSize() const override { return static_cast<int64_t>(entry_.size); }
  ssize_t Read(uint8_t* out, std::size_t length) override {
    // An LZMA setup error found in the constructor is returned on the first read, since the
    // constructor has no way to return it.
    if (!lzmaError_.empty()) return Fail(lzmaError_);
    const ssize_t got = CompressedDecoder::Read(out, length);
    if (got < 0) return -1;
    // Every read, of any method, passes here: the bytes are counted and folded into the CRC, so
    // size and CRC are judged once Step has set ended_.
    done_ += static_cast<uint64_t>(got);
    crc_ = crc32_z(crc_, out, static_cast<std::size_t>(got));
    // Too many bytes fail at once, without waiting for the end.
    if (done_ > entry_.size) return Fail("the zip file is damaged (its file holds more than its stated size)");
    if (ended_ && done_ != entry_.size)
      return Fail("the zip file is damaged (its file is shorter than its stated size)");
    if (ended_ && crc_ != entry_.crc) return Fail("the zip file is damaged (its file's CRC-32 is wrong)");
    return got;
  }

 private:
  ssize_t Step(uint8_t* out, std::size_t room) override {
    // Stored data is copied as it is until the byte range is used up.
    if (entry_.method == kStored) {
      if (in_.Ended()) {
        ended_ = true;
        return 0;
      }
      const std::size_t n = std::min(room, in_.Available());
      std::memcpy(out, in_.Data(), n);
      in_.Use(n);
      return static_cast<ssize_t>(n);
    }
    // After the stream's end each step gives 0 and sets ended_, which Read then checks.
    if (streamEnded_) {
      ended_ = true;
      return 0;
    }
    switch (entry_.method) {
      case kDeflated:
        return DeflateStep(out, room);
      case kBzip2:
        return Bzip2Step(out, room);
      default:
        return LzmaStep(out, room);
    }
  }

  // The end of the compressed stream must be the end of the file's data.
  ssize_t StreamEnded(std::size_t made) {
    // Worked: data at offset 1,000 with a compressed size of 2,000 must leave the input at 3,000
    // when the stream ends; ending at 2,990 fails.
    streamEnded_ = true;
    if (in_.Consumed() != static_cast<int64_t>(entry_.localOffset + entry_.compressedSize))
      return Fail("the zip file is damaged (its file's compressed size is wrong)");
    return static_cast<ssize_t>(made);
  }

  ssize_t DeflateStep(uint8_t* out, std::size_t room) {
    int r = Z_OK;
    const std::size_t made = InflateStep(z_, in_, out, room, r);
    if (r == Z_STREAM_END) return StreamEnded(made);
    // Z_BUF_ERROR only means this call could make no progress; it counts as damage only when the
    // input has also ended with nothing made.
    if (r != Z_OK && r != Z_BUF_ERROR) {
      return Fail(std::string("the zip file's data is damaged (") + (z_.msg != nullptr ? z_.msg : "bad data") + ")");
    }
    if (made == 0 && in_.Ended()) return Fail("the zip file's data is cut short or damaged");
    return static_cast<ssize_t>(made);
  }

  ssize_t Bzip2Step(uint8_t* out, std::size_t room) {
    // bzip2 counts in unsigned int, so input and output are each offered at most 1 GiB per call.
    const std::size_t chunk = std::min<std::size_t>(room, 1u << 30);
    b_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in_.Data()));
    b_.avail_in = static_cast<unsigned int>(std::min<std::size_t>(in_.Available(), 1u << 30));
    b_.next_out = reinterpret_cast<char*>(out);
    b_.avail_out = static_cast<unsigned int>(chunk);
    const std::size_t offered = b_.avail_in;
    const int r = BZ2_bzDecompress(&b_);
    // The input used is what was offered less what is left.
    in_.Use(offered - b_.avail_in);
    const std::size_t made = chunk - b_.avail_out;
    if (r == BZ_STREAM_END) return StreamEnded(made);
    if (r == BZ_DATA_ERROR || r == BZ_DATA_ERROR_MAGIC) {
      return Fail("the zip file's bzip2 data is damaged (a block's CRC or structure is wrong)");
    }
    if (r == BZ_MEM_ERROR) return Fail("out of memory while decoding the zip file's bzip2 data");
    if (r != BZ_OK) return Fail("the zip file's bzip2 data cannot be decoded");
    if (made == 0 && in_.Ended()) return Fail("the zip file's data is cut short or damaged");
    return static_cast<ssize_t>(made);
  }

  // A raw LZMA decoder of the properties in the header and the stated size;
  // an end marker after the last byte is taken, as the LZMA tools write one
  // (the header's flag bit 1 says so).
  bool StartLzma() {
    // The extended LZMA1 filter takes the stated uncompressed size and the end-marker flag set
    // below.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, entry_.lzmaProperties, sizeof entry_.lzmaProperties) != LZMA_OK) {
      lzmaError_ = "the zip file's LZMA data is damaged (its properties are wrong)";
      // A damaged property set is reported through lzmaError_ on the first Read, so the
      // constructor still counts as ready.
      return true;
    }
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(*options, entry_.size);
    bool made = true;
    // The memory needed follows from the properties' dictionary size; above kLzmaMemoryLimit the
    // entry is refused before any decoder memory is taken.
    if (lzma_raw_decoder_memusage(filters) > kLzmaMemoryLimit) {
      lzmaError_ = "the zip file's LZMA data needs more than 1 GiB of memory to decode";
    } else {
      made = lzma_raw_decoder(&x_, filters) == LZMA_OK;
    }
    // The options made by lzma_properties_decode are freed on both paths, whether the decoder was
    // made or refused.
    free(filters[0].options);
    return made;
  }

  ssize_t LzmaStep(uint8_t* out, std::size_t room) {
    x_.next_in = in_.Data();
    x_.avail_in = in_.Available();
    x_.next_out = out;
    x_.avail_out = room;
    // LZMA_FINISH is given once the input range is used up, so the decoder reports a cut-short
    // stream instead of waiting for more input.
    const lzma_ret r = lzma_code(&x_, in_.Ended() ? LZMA_FINISH : LZMA_RUN);
    in_.Use(in_.Available() - x_.avail_in);
    const std::size_t made = room - x_.avail_out;
    if (r == LZMA_STREAM_END) return StreamEnded(made);
    if (r == LZMA_MEM_ERROR) return Fail("out of memory while decoding the zip file's LZMA data");
    // LZMA_BUF_ERROR, or no output with the input gone, means the stream was cut short.
    if (r == LZMA_BUF_ERROR || (r == LZMA_OK && made == 0 && in_.Ended())) {
      return Fail("the zip file's data is cut short or damaged");
    }
    if (r != LZMA_OK) return Fail("the zip file's LZMA data is damaged");
    return static_cast<ssize_t>(made);
  }

  ZipEntry entry_;
  z_stream z_{};
  bz_stream b_{};
  lzma_stream x_ = LZMA_STREAM_INIT;
  std::string lzmaError_;
  bool streamEnded_ = false;
  uint64_t done_ = 0;
  uLong crc_ = crc32(0, nullptr, 0);
};

}  // namespace

// Returns null, with `error` set, when the zip cannot be read as a single image.
std::unique_ptr<ImageDecoder> MakeZipDecoder(int fd, int64_t fileSize, std::string& error) {
  ZipEntry entry;
  if (!FindZipEntry(fd, fileSize, entry, error)) return nullptr;
  return std::make_unique<ZipDecoder>(fd, entry);
}

}  // namespace nerivo
