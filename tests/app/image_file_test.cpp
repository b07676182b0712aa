// Image files of every kind an operator may pick: read as the uncompressed
// image, sought in, refused when damaged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/ImageReader.h"
#include "tests/support/ImageFiles.h"

namespace nerivo {
namespace {

using test::ImageKind;
using test::kImageKinds;

class ImageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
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

  std::filesystem::path folder;
  // Three whole MiB and 300 bytes: not a whole number of sectors, larger
  // than the reading blocks.
  const std::vector<uint8_t> content = test::ImageContent(3 * 1024 * 1024 + 300);
};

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
    ASSERT_TRUE(test::WriteImageFile(path, c.kind, content));
    OpenedImage image = OpenImage(path);
    ASSERT_NE(image.file, nullptr) << image.error;
    EXPECT_EQ(image.kind, c.name);
    EXPECT_EQ(image.compressed, c.kind != ImageKind::Raw);
    // A raw file and a zip entry state their size; the compressed streams do not.
    const bool stated = c.kind == ImageKind::Raw || c.kind == ImageKind::Zip;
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
    std::rewind(image.file);
    ASSERT_EQ(fseeko(image.file, 0, SEEK_END), 0);
    EXPECT_EQ(ftello(image.file), static_cast<int64_t>(content.size()));
    std::rewind(image.file);
    EXPECT_EQ(ReadAll(image.file, 4 * 1024 * 1024), content) << "again from the start, as the verify pass does";
    EXPECT_EQ(ImageReadError(image.file), "");
    std::fclose(image.file);
  }
}

TEST_F(ImageFileTest, AKnownSizeSavesDecodingToTheEnd) {
  const std::string path = Path("card.img.xz");
  ASSERT_TRUE(test::WriteImageFile(path, ImageKind::Xz, content));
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
    std::filesystem::resize_file(path, std::filesystem::file_size(path) * 2 / 3);
    OpenedImage image = OpenImage(path);
    if (image.file == nullptr) {
      EXPECT_NE(image.error, "") << "refused at the start with a reason";
      continue;
    }
    const std::vector<uint8_t> got = ReadAll(image.file, 1 << 20);
    EXPECT_LT(got.size(), content.size());
    EXPECT_NE(std::ferror(image.file), 0);
    EXPECT_NE(ImageReadError(image.file), "");
    EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin())) << "what came before the damage is the image";
    std::fclose(image.file);
  }
}

TEST_F(ImageFileTest, RefusedFilesSayWhy) {
  const std::vector<uint8_t> other = test::ImageContent(5000, 2);
  const std::string two = Path("two.zip");
  ASSERT_TRUE(test::WriteArchive(two, ImageKind::Zip, {{"a.img", &content}, {"b.img", &other}}));
  OpenedImage image = OpenImage(two);
  EXPECT_EQ(image.file, nullptr);
  EXPECT_NE(image.error.find("holds 2 files"), std::string::npos) << image.error;
  EXPECT_EQ(image.errorNumber, 0);

  image = OpenImage(Path("missing.img"));
  EXPECT_EQ(image.file, nullptr);
  EXPECT_EQ(image.errorNumber, ENOENT);

  image = OpenImage(folder.string());
  EXPECT_EQ(image.file, nullptr);
  EXPECT_EQ(image.errorNumber, EISDIR);

  // A zip of one image and a folder entry holds one file.
  const std::string one = Path("one.zip");
  const std::vector<uint8_t> none;
  {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, one.c_str()), ARCHIVE_OK);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "images/");
    archive_entry_set_filetype(entry, AE_IFDIR);
    archive_entry_set_perm(entry, 0755);
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
    archive_entry_clear(entry);
    archive_entry_set_pathname(entry, "images/card.img");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(other.size()));
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
    archive_write_data(a, other.data(), other.size());
    archive_entry_free(entry);
    archive_write_close(a);
    archive_write_free(a);
  }
  image = OpenImage(one);
  ASSERT_NE(image.file, nullptr) << image.error;
  EXPECT_EQ(ReadAll(image.file, 4096), other);
  std::fclose(image.file);
}

}  // namespace
}  // namespace nerivo
