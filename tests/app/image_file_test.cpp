// Image files of every kind an operator may pick: read as the uncompressed
// image, sought in, refused when damaged; and the digest pass over them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/ImageDigest.h"
#include "app/ImageReader.h"
#include "tests/support/ImageFiles.h"

namespace nerivo {
namespace {

using test::ImageKind;
using test::kImageKinds;

class ImageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the process id, so test processes running side by side each get
    // their own, and TearDown removes it with everything written into it.
    folder = std::filesystem::temp_directory_path() / ("nerivo-image-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::string Path(const std::string& name) const { return (folder / name).string(); }

  // Reads the whole of an open image in pieces of `piece` bytes.
  static std::vector<uint8_t> ReadAll(std::FILE* file, std::size_t piece) {
    std::vector<uint8_t> all;
    std::vector<uint8_t> buffer(piece);
    for (;;) {
      const std::size_t got = std::fread(buffer.data(), 1, piece, file);
      all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
      if (got < piece) break;
    }
    return all;
  }

  // Polls every 5 ms for at most 6000 rounds, about 30 seconds. On timeout it records a failure
  // but returns an empty result, so the calling test goes on and fails on its own checks.
  static DigestResult WaitFor(ImageDigest& digest) {
    for (int i = 0; i < 6000; ++i) {
      if (auto result = digest.TakeResult()) return *result;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the digest pass did not end";
    return {};
  }

  std::filesystem::path folder;
  // Three whole MiB and 300 bytes: not a whole number of sectors, larger
  // than the reading blocks.
  const std::vector<uint8_t> content = test::ImageContent(3 * 1024 * 1024 + 300);
};

// Checks the test's own SHA-256 helper against a known vector before the digest tests rely on it.
TEST(ImageFileHelpers, Sha256KnownVector) {
  const std::string abc = "abc";
  EXPECT_EQ(test::Sha256Hex(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Every kind reads as the same image: whole, after seeking forward and back,
// and its end found by seeking there.
TEST_F(ImageFileTest, EveryKindReadsAsTheUncompressedImage) {
  for (const auto& c : kImageKinds) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string("card") + c.suffix);
    // The same content is written in each kind, so every difference seen comes from the reader.
    ASSERT_TRUE(test::WriteImageFile(path, c.kind, content));
    OpenedImage image = OpenImage(path);
    ASSERT_NE(image.file, nullptr) << image.error;
    EXPECT_EQ(image.kind, c.name);
    EXPECT_EQ(image.compressed, c.kind != ImageKind::Raw);
    // A raw file and a zip entry state their size; the compressed streams do not.
    const bool stated = c.kind == ImageKind::Raw || c.kind == ImageKind::Zip;
    // -1 means the size is unknown until the stream has been decoded to its end.
    EXPECT_EQ(image.size, stated ? static_cast<int64_t>(content.size()) : -1);

    EXPECT_EQ(ReadAll(image.file, 1 << 20), content);
    EXPECT_EQ(std::ferror(image.file), 0);

    // Forward within the image, back to an earlier place, to the start.
    for (const int64_t at : {int64_t{1048576 + 17}, int64_t{4096}, int64_t{2 * 1048576 + 5}, int64_t{0}}) {
      ASSERT_EQ(fseeko(image.file, static_cast<off_t>(at), SEEK_SET), 0);
      EXPECT_EQ(ftello(image.file), at);
      uint8_t bytes[600];
      ASSERT_EQ(std::fread(bytes, 1, sizeof bytes, image.file), sizeof bytes);
      EXPECT_TRUE(std::equal(bytes, bytes + sizeof bytes, content.begin() + at)) << "at " << at;
    }
    // rewind also clears any end-of-file state before the seek to the end. For streams of unknown
    // size that seek has to decode to the end to find it.
    std::rewind(image.file);
    ASSERT_EQ(fseeko(image.file, 0, SEEK_END), 0);
    EXPECT_EQ(ftello(image.file), static_cast<int64_t>(content.size()));
    std::rewind(image.file);
    // A 4 MiB piece is larger than the whole image, so this read ends in one short read.
    EXPECT_EQ(ReadAll(image.file, 4 * 1024 * 1024), content) << "again from the start, as the verify pass does";
    EXPECT_EQ(image.handle->Error(), "");
    std::fclose(image.file);
  }
}

TEST_F(ImageFileTest, AKnownSizeSavesDecodingToTheEnd) {
  const std::string path = Path("card.img.xz");
  ASSERT_TRUE(test::WriteImageFile(path, ImageKind::Xz, content));
  // With the size given, the reader takes it as the size; seeking 10 bytes back from the end then
  // needs no prior pass to find the end.
  OpenedImage image = OpenImage(path, static_cast<int64_t>(content.size()));
  ASSERT_NE(image.file, nullptr);
  EXPECT_EQ(image.size, static_cast<int64_t>(content.size()));
  ASSERT_EQ(fseeko(image.file, -10, SEEK_END), 0);
  uint8_t tail[10];
  ASSERT_EQ(std::fread(tail, 1, sizeof tail, image.file), sizeof tail);
  EXPECT_TRUE(std::equal(tail, tail + 10, content.end() - 10));
  std::fclose(image.file);
}

// A compressed stream cut short: the read fails with the decoder's reason,
// never ends quietly as if the image were shorter.
TEST_F(ImageFileTest, ATruncatedArchiveFailsTheRead) {
  for (const auto& c : kImageKinds) {
    if (c.kind == ImageKind::Raw) continue;
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string("cut") + c.suffix);
    ASSERT_TRUE(test::WriteImageFile(path, c.kind, content));
    // Keeping two thirds of the compressed file leaves a valid start but a damaged end.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) * 2 / 3);
    OpenedImage image = OpenImage(path);
    // A kind may already be refused at open; then a reason is all that is required.
    if (image.file == nullptr) {
      EXPECT_NE(image.error, "") << "refused at the start with a reason";
      continue;
    }
    const std::vector<uint8_t> got = ReadAll(image.file, 1 << 20);
    EXPECT_LT(got.size(), content.size());
    EXPECT_NE(std::ferror(image.file), 0);
    EXPECT_NE(image.handle->Error(), "");
    // The bytes delivered before the failure must be a true prefix of the image, not garbage.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin())) << "what came before the damage is the image";
    std::fclose(image.file);
  }
}

TEST_F(ImageFileTest, RefusedFilesSayWhy) {
  const std::vector<uint8_t> other = test::ImageContent(5000, 2);
  const std::string two = Path("two.zip");
  ASSERT_TRUE(test::WriteZip(two, {{"a.img", &content}, {"b.img", &other}}));
  OpenedImage image = OpenImage(two);
  EXPECT_EQ(image.file, nullptr);
  EXPECT_NE(image.error.find("holds 2 files"), std::string::npos) << image.error;
  // A refusal of the file's contents is not a system error, so no errno is set. The two cases
  // below carry ENOENT and EISDIR.
  EXPECT_EQ(image.errorNumber, 0);

  image = OpenImage(Path("missing.img"));
  EXPECT_EQ(image.file, nullptr);
  EXPECT_EQ(image.errorNumber, ENOENT);

  image = OpenImage(folder.string());
  EXPECT_EQ(image.file, nullptr);
  EXPECT_EQ(image.errorNumber, EISDIR);

  // What has no end to read to, or can be read once only, is no image;
  // opening a pipe would wait for a writer.
  const std::string pipe = Path("pipe.img");
  // A FIFO in the test folder; the reader must refuse it by its type without opening it.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string& path : {pipe, std::string("/dev/zero"), std::string("/dev/null")}) {
    image = OpenImage(path);
    EXPECT_EQ(image.file, nullptr) << path;
    // The reason names the file type: "pipe" for the FIFO, "character device" for /dev/zero and
    // /dev/null.
    EXPECT_NE(image.error.find(path == pipe ? "pipe" : "character device"), std::string::npos) << image.error;
  }

  // A zip of one image and a folder entry holds one file.
  const std::string one = Path("one.zip");
  // A null content pointer makes a folder entry, which is not counted as a file.
  ASSERT_TRUE(test::WriteZip(one, {{"images/", nullptr}, {"images/card.img", &other}}));
  image = OpenImage(one);
  ASSERT_NE(image.file, nullptr) << image.error;
  EXPECT_EQ(ReadAll(image.file, 4096), other);
  std::fclose(image.file);
}

// The digest pass of every kind gives the size and SHA-256 of the
// uncompressed image; a damaged one gives its reason.
TEST_F(ImageFileTest, DigestPassGivesSizeAndSha256OfTheImage) {
  const std::string expected = test::Sha256Hex(content.data(), content.size());
  ImageDigest digest;
  for (const auto& c : kImageKinds) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string("card") + c.suffix);
    ASSERT_TRUE(test::WriteImageFile(path, c.kind, content));
    // One ImageDigest is reused for every kind; each Start begins a fresh pass.
    digest.Start(path);
    const DigestResult result = WaitFor(digest);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(result.sha256, expected);
    EXPECT_EQ(result.path, path);
    // The stamp records the file as it was when digested, so later changes to it can be detected.
    EXPECT_EQ(result.stamp, StampOf(path));
    EXPECT_EQ(result.kind, c.name);
    EXPECT_EQ(result.fileSize, static_cast<int64_t>(std::filesystem::file_size(path)));
    EXPECT_EQ(digest.BytesDone(), digest.BytesTotal()) << "the progress ends at its total";
    // Progress counts bytes read from disk: the image itself for raw, the compressed file for the
    // other kinds.
    EXPECT_EQ(digest.BytesTotal(), c.kind == ImageKind::Raw ? result.size : result.fileSize);
    EXPECT_FALSE(digest.Running());
  }

  const std::string cut = Path("cut.img.xz");
  ASSERT_TRUE(test::WriteImageFile(cut, ImageKind::Xz, content));
  // Cutting the file in half damages the stream, so the pass must end with an error and no digest.
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
  digest.Start(cut);
  const DigestResult damaged = WaitFor(digest);
  EXPECT_FALSE(damaged.ok);
  EXPECT_NE(damaged.error, "");
  EXPECT_EQ(damaged.sha256, "");

  // A file that cannot be opened still produces a result rather than a pass that never ends.
  digest.Start(Path("missing.img"));
  EXPECT_FALSE(WaitFor(digest).ok);
}

// A master card in a reader is a block device: read with the device's size,
// and its digest pass names those bytes. Needs root and a free loop device.
TEST_F(ImageFileTest, ACardInAReaderIsReadWithItsSize) {
  if (geteuid() != 0) GTEST_SKIP() << "a loop device needs root";
  const std::vector<uint8_t> card = test::ImageContent(2 * 1024 * 1024, 9);
  const std::string backing = Path("card.bin");
  ASSERT_TRUE(test::WriteImageFile(backing, ImageKind::Raw, card));
  // Attached for the test, detached whatever its outcome.
  struct LoopDevice {
    std::string path;
    ~LoopDevice() {
      // The `(void)!` discards the exit status of system, since detaching is best effort.
      if (!path.empty()) (void)!std::system(("losetup -d " + test::ShellQuote(path)).c_str());
    }
  } loop;
  // `losetup -f --show` attaches the file to a free loop device and prints that device's path; its
  // error output is discarded, and an empty path leads to the skip below.
  if (FILE* pipe = popen(("losetup -f --show " + test::ShellQuote(backing) + " 2>/dev/null").c_str(), "r")) {
    char line[256] = {};
    if (std::fgets(line, sizeof line, pipe) != nullptr) loop.path = line;
    pclose(pipe);
  }
  while (!loop.path.empty() && (loop.path.back() == '\n' || loop.path.back() == ' ')) loop.path.pop_back();
  const std::string device = loop.path;
  struct stat info {};
  if (device.empty() || stat(device.c_str(), &info) != 0 || !S_ISBLK(info.st_mode))
    GTEST_SKIP() << "no loop device here";

  OpenedImage image = OpenImage(device);
  ASSERT_NE(image.file, nullptr) << image.error;
  EXPECT_EQ(image.kind, "raw");
  EXPECT_EQ(image.size, static_cast<int64_t>(card.size()));
  // For a block device, the file size is the device's size, not the size of a directory entry.
  EXPECT_EQ(image.fileSize, static_cast<int64_t>(card.size()));
  EXPECT_EQ(ReadAll(image.file, 1 << 20), card);
  std::fclose(image.file);

  ImageDigest digest;
  digest.Start(device);
  const DigestResult result = WaitFor(digest);
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.size, static_cast<int64_t>(card.size()));
  EXPECT_EQ(result.sha256, test::Sha256Hex(card.data(), card.size()));
}

TEST_F(ImageFileTest, ANewPassReplacesARunningOneAndCancelDropsIt) {
  // 16 MiB of xz keeps the first pass running long enough to be replaced or cancelled.
  const std::vector<uint8_t> big = test::ImageContent(16 * 1024 * 1024, 3);
  const std::string slow = Path("big.img.xz");
  ASSERT_TRUE(test::WriteImageFile(slow, ImageKind::Xz, big));
  const std::string quick = Path("small.img");
  ASSERT_TRUE(test::WriteImageFile(quick, ImageKind::Raw, content));

  ImageDigest digest;
  digest.Start(slow);
  // The pass on the slow file is dropped; its result must never appear.
  digest.Start(quick);
  const DigestResult result = WaitFor(digest);
  EXPECT_EQ(result.path, quick) << "only the latest pass reports";
  EXPECT_FALSE(digest.TakeResult().has_value()) << "a result is handed out once";

  digest.Start(slow);
  EXPECT_TRUE(digest.Running());
  // Cancel is immediate: Running is false at once and no result is left behind.
  digest.Cancel();
  EXPECT_FALSE(digest.Running());
  EXPECT_FALSE(digest.TakeResult().has_value());
}

TEST_F(ImageFileTest, AFileWrittenSinceHasAnotherStamp) {
  const std::string path = Path("card.img");
  ASSERT_TRUE(test::WriteImageFile(path, ImageKind::Raw, content));
  const FileStamp before = StampOf(path);
  EXPECT_EQ(before.size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(StampOf(path), before);
  // Moving the modification time a whole second changes the stamp even where timestamps are
  // coarse, although the size stays the same.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
  EXPECT_NE(StampOf(path), before);
  // A missing file gets size -1, so its stamp differs from that of any file that exists.
  EXPECT_EQ(StampOf(Path("missing.img")).size, -1);

  // The same look on a thread of its own: its stamp comes back once.
  StampWatcher watcher;
  EXPECT_FALSE(watcher.Take().has_value());
  for (const std::string& looked : {path, Path("missing.img")}) {
    watcher.Begin(looked);
    std::optional<StampWatcher::Look> look;
    // Waits at most about 10 seconds, polling every millisecond.
    for (int i = 0; i < 10000 && !look; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      look = watcher.Take();
    }
    ASSERT_TRUE(look.has_value()) << looked;
    EXPECT_EQ(look->path, looked);
    EXPECT_EQ(look->stamp, StampOf(looked));
    // Take hands out each look only once.
    EXPECT_FALSE(watcher.Take().has_value());
  }
}

TEST(ImageTexts, SizesAndDigestLines) {
  const struct {
    int64_t bytes;
    const char* text;
  } sizes[] = {{0, "0 bytes"},           {999, "999 bytes"},       {1000, "1.00 kB"},         {1536000, "1.54 MB"},
               {31914983424, "31.9 GB"}, {256000000000, "256 GB"}, {4000000000000, "4.00 TB"}};
  // Decimal units with three significant digits: 1536000 becomes 1.54 MB, 31914983424 becomes 31.9
  // GB, and 256000000000 becomes 256 GB with no decimals. Below 1000 the size is given in bytes.
  for (const auto& c : sizes) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;

  // 500000000 of 2000000000 gives 25%. With a total of -1, only the bytes done so far are shown.
  EXPECT_EQ(DigestProgressText(500000000, 2000000000), "Checking the image: 25% of 2.00 GB");
  EXPECT_EQ(DigestProgressText(1500000, -1), "Checking the image: 1.50 MB");
  DigestResult result;
  result.ok = true;
  result.kind = "raw";
  result.size = 3145728300;
  result.fileSize = 3145728300;
  result.sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // A raw image that matches no checksum file is described by its size alone: 3145728300 bytes
  // gives 3.15 GB.
  EXPECT_EQ(DigestResultText(result), "3.15 GB");
  result.kind = "xz";
  result.fileSize = 1200000000;
  result.checksumFile = "SHA256SUMS";
  // A compressed kind adds its file size and "checked"; a named checksum file adds the match.
  EXPECT_EQ(DigestResultText(result), "3.15 GB (xz file of 1.20 GB, checked), matches SHA256SUMS");
  result.ok = false;
  result.error = "the xz data is cut short";
  // When ok is false, only the error is shown, after a fixed prefix.
  EXPECT_EQ(DigestResultText(result), "Damaged, not usable: the xz data is cut short");
}

}  // namespace
}  // namespace nerivo
