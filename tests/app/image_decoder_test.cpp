// The decoders held against the formats' own tools: the public decoder test
// suites, damaged variants made here with the tools, the forms the tools
// write (several members, skippable frames, empty images), and the checksum
// files that image publishers ship beside an image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/ImageDigest.h"
#include "app/ImageReader.h"
#include "app/WorkerThreads.h"
#include "tests/support/ImageFiles.h"

namespace nerivo {
namespace {

namespace fs = std::filesystem;
using test::ImageKind;
using test::ShellQuote;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What our reader makes of a file: the whole image, or why not.
struct Verdict {
  bool ok = false;
  std::vector<uint8_t> bytes;
  std::string error;
};

Verdict ReadImage(const std::string& path) {
  Verdict v;
  OpenedImage image = OpenImage(path);
  if (image.file == nullptr) {
    v.error = image.error;
    return v;
  }
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), image.file);
    v.bytes.insert(v.bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    if (got < buffer.size()) break;
  }
  v.ok = std::ferror(image.file) == 0;
  if (!v.ok) v.error = image.handle->Error();
  std::fclose(image.file);
  return v;
}

// The format's own tool on a file: its output, and whether it decoded
// without a complaint (an error, or a warning such as ignored trailing data).
struct ToolVerdict {
  bool clean = false;
  std::vector<uint8_t> bytes;
  std::string complaint;
};

ToolVerdict RunReferenceTool(const std::string& path, const std::string& scratch) {
  static const std::map<std::string, std::string> tools = {
      {".gz", "gzip -dc"},   {".tgz", "gzip -dc"},  {".xz", "xz -dc"},    {".txz", "xz -dc"},    {".zst", "zstd -dc"},
      {".bz2", "bzip2 -dc"}, {".tbz", "bzip2 -dc"}, {".zip", "unzip -p"}, {".zipx", "unzip -p"}, {".jar", "unzip -p"}};
  const auto tool = tools.find(fs::path(path).extension().string());
  ToolVerdict v;
  if (tool == tools.end()) return v;
  const std::string out = scratch + ".out";
  const std::string err = scratch + ".err";
  const int status =
      std::system((tool->second + " " + ShellQuote(path) + " > " + ShellQuote(out) + " 2> " + ShellQuote(err)).c_str());
  v.bytes = ReadFile(out);
  const std::vector<uint8_t> complaint = ReadFile(err);
  v.complaint.assign(complaint.begin(), complaint.end());
  v.clean = status == 0 && v.complaint.empty();
  fs::remove(out);
  fs::remove(err);
  return v;
}

// Python's zip reader (which reads LZMA, where the machine's unzip does not)
// on the one file of a zip; not clean when Python or its lzma module is
// missing, or the zip does not read.
ToolVerdict PythonUnzip(const std::string& path, const std::string& scratch) {
  const std::string out = scratch + ".out";
  const std::string command =
      "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
      "sys.stdout.buffer.write(z.read(z.infolist()[0]))' " +
      ShellQuote(path) + " > " + ShellQuote(out) + " 2> /dev/null";
  ToolVerdict v;
  v.clean = std::system(command.c_str()) == 0;
  v.bytes = ReadFile(out);
  if (!v.clean) v.complaint = "python3 cannot read it";
  fs::remove(out);
  return v;
}

bool PythonHasLzma() { return std::system("python3 -c 'import lzma, zipfile' 2> /dev/null") == 0; }

class ImageDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("nerivo-decoder-" + std::to_string(getpid()));
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  std::string Path(const std::string& name) const { return (folder / name).string(); }
  fs::path folder;
};

// The suites beside the repository (CI keeps a copy of shared/ beside the
// clone). Every file in them is judged: a good file decodes byte for byte
// as the format's tool decodes it; a damaged or unsupported one is refused
// with a reason. Where our rule is stricter than the tool (a zip must hold
// exactly one file, stored, deflated, bzip2 or LZMA, unencrypted; data after the end of
// a gzip or bzip2 stream is damage, where the tools only warn), the table
// says so and why.
TEST_F(ImageDecoderTest, PublicDecoderSuitesGiveWhatTheToolsGive) {
  const fs::path suites = NERIVO_DECODER_SUITES;
  if (!fs::is_directory(suites)) GTEST_SKIP() << "no decoder suites at " << suites << " (shared/ beside the clone)";

  struct Stricter {
    const char* reason;  // part of our refusal
  };
  // libarchive's archives where our verdict is not the tool's clean decode.
  const std::map<std::string, Stricter> stricter = {
      {"test_compat_bzip2_2.tbz", {"other data after the end of the bzip2 data"}},
      {"test_compat_gzip_2.tgz", {"other data after the end of the gzip data"}},
      {"test_compat_zip_1.zip", {"holds 2 files"}},
      {"test_compat_zip_2.zip", {"holds 2 files"}},
      {"test_compat_zip_4.zip", {"does not begin as zip data"}},  // data ahead of the zip
      {"test_compat_zip_5.zip", {"holds 12 files"}},
      {"test_read_data_into_fd_size_exceeds_declared_deflate.zip", {"holds 2 files"}},
      {"test_read_data_into_fd_size_exceeds_declared_stored.zip", {"holds 2 files"}},
      {"test_read_format_zip.zip", {"holds 2 files"}},
      {"test_read_format_zip_7z_lzma.zip", {"holds 2 files"}},
      {"test_read_format_zip_comment_stored_1.zip", {"holds 2 files"}},
      {"test_read_format_zip_comment_stored_2.zip", {"holds 2 files"}},
      {"test_read_format_zip_encryption_data.zip", {"holds 2 files"}},
      {"test_read_format_zip_encryption_partially.zip", {"holds 2 files"}},
      {"test_read_format_zip_msdos.zip", {"holds 4 files"}},
      {"test_read_format_zip_nested.zip", {"holds 2 files"}},
      {"test_read_format_zip_jar.jar", {"holds no file"}},
      {"test_read_format_zip_padded1.zip", {"does not begin as zip data"}},
      {"test_read_format_zip_padded2.zip", {"no end of central directory"}},  // padding after it
      {"test_read_format_zip_padded3.zip", {"does not begin as zip data"}},
      {"test_read_format_zip_ppmd8.zipx", {"compression method 98"}},
      {"test_read_format_zip_size_exceeds_declared_deflate.zip", {"holds 2 files"}},
      {"test_read_format_zip_size_exceeds_declared_stored.zip", {"holds 2 files"}},
      {"test_read_format_zip_symlink.zip", {"holds 2 files"}},
      {"test_read_format_zip_traditional_encryption_data.zip", {"holds 2 files"}},
      {"test_read_format_zip_uncompressed_size_off_by_4gib.zip", {"two sizes differ"}},
      {"test_read_format_zip_winzip_aes128.zip", {"encrypted"}},
  };
  // Zips whose method the machine's unzip does not read (LZMA): Python's
  // zip reader is the reference for them.
  const std::set<std::string> pythonReads = {"test_read_format_zip_lzma.zipx",
                                             "test_read_format_zip_lzma_stream_end.zipx"};
  std::size_t judged = 0;
  for (const auto& entry : fs::recursive_directory_iterator(suites)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name == "SOURCE" || name == "README.md") continue;
    SCOPED_TRACE(entry.path().string());
    ++judged;
    // Named as the suite names it, so that the kind its name promises holds.
    const std::string path = Path(name);
    fs::copy_file(entry.path(), path, fs::copy_options::overwrite_existing);
    const Verdict ours = ReadImage(path);
    const ToolVerdict tool =
        pythonReads.count(name) != 0 ? PythonUnzip(path, Path("tool")) : RunReferenceTool(path, Path("tool"));
    const auto rule = stricter.find(name);
    if (rule != stricter.end()) {
      EXPECT_FALSE(ours.ok) << "our rule refuses it";
      EXPECT_NE(ours.error.find(rule->second.reason), std::string::npos) << ours.error;
    } else if (tool.clean) {
      EXPECT_TRUE(ours.ok) << ours.error;
      EXPECT_TRUE(ours.bytes == tool.bytes)
          << "the tool's bytes, " << tool.bytes.size() << " of them; we gave " << ours.bytes.size();
    } else {
      EXPECT_FALSE(ours.ok) << "the tool refuses it: " << tool.complaint;
      EXPECT_NE(ours.error, "");
    }
    fs::remove(path);
  }
  EXPECT_GT(judged, 0u) << "the suites folder holds no file";
}

// Damaged variants made here with the tools: one bit flipped at the start,
// the end and along the middle of a small file of each kind, and cuts at
// many lengths. Whatever we read whole is the image itself, byte for byte,
// and the tool reads it too; a variant that the tool refuses we refuse; no
// cut file is read whole.
TEST_F(ImageDecoderTest, FlippedBitsAndCutsNeverGiveOtherBytes) {
  const std::vector<uint8_t> content = test::ImageContent(200 * 1024, 7);
  const struct {
    ImageKind kind;
    const char* suffix;
  } kinds[] = {{ImageKind::Gzip, ".gz"},
               {ImageKind::Xz, ".xz"},
               {ImageKind::Zstd, ".zst"},
               {ImageKind::Bzip2, ".bz2"},
               {ImageKind::Zip, ".zip"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.suffix);
    const std::string original = Path(std::string("original") + k.suffix);
    ASSERT_TRUE(test::WriteImageFile(original, k.kind, content));
    const std::vector<uint8_t> bytes = ReadFile(original);
    ASSERT_GT(bytes.size(), 120u);
    ASSERT_TRUE(ReadImage(original).bytes == content);

    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < 32; ++i) places.push_back(i);
    for (std::size_t i = 0; i < 32; ++i) places.push_back(bytes.size() - 1 - i);
    for (std::size_t i = 1; i < 24; ++i) places.push_back(bytes.size() * i / 24);
    const std::string variant = Path(std::string("variant") + k.suffix);
    for (const std::size_t at : places) {
      std::vector<uint8_t> flipped = bytes;
      flipped[at] ^= static_cast<uint8_t>(1u << (at % 8));
      ASSERT_TRUE(test::WriteBytes(variant, flipped));
      const Verdict ours = ReadImage(variant);
      if (ours.ok) {
        const ToolVerdict tool = RunReferenceTool(variant, Path("tool"));
        // A flip that no check covers (a time stamp, a name in a local
        // header) leaves the image as it was; the tool gives it too.
        EXPECT_TRUE(ours.bytes == content) << "byte " << at << " flipped: read whole, but not the image";
        EXPECT_TRUE(tool.bytes == content)
            << "byte " << at << " flipped: the tool refuses what we read: " << tool.complaint;
      } else {
        EXPECT_NE(ours.error, "") << "byte " << at;
      }
    }
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{12}, bytes.size() / 4,
          bytes.size() / 2, bytes.size() - 40, bytes.size() - 8, bytes.size() - 4, bytes.size() - 1}) {
      ASSERT_TRUE(test::WriteBytes(
          variant, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length))));
      const Verdict ours = ReadImage(variant);
      EXPECT_FALSE(ours.ok) << "cut to " << length << " of " << bytes.size() << " bytes";
      EXPECT_NE(ours.error, "") << "cut to " << length;
    }
  }
}

// Forms the tools write and read: what we read is what the tool reads.
TEST_F(ImageDecoderTest, TheToolsFormsReadAsTheToolsReadThem) {
  const std::vector<uint8_t> a = test::ImageContent(300 * 1024, 3);
  const std::vector<uint8_t> b = test::ImageContent(70 * 1024, 4);
  const std::string ra = Path("a.img");
  const std::string rb = Path("b.img");
  ASSERT_TRUE(test::WriteBytes(ra, a));
  ASSERT_TRUE(test::WriteBytes(rb, b));
  ASSERT_TRUE(test::WriteBytes(Path("empty.img"), {}));
  const std::string qa = ShellQuote(ra);
  const std::string qb = ShellQuote(rb);
  std::vector<uint8_t> ab = a;
  ab.insert(ab.end(), b.begin(), b.end());

  const struct {
    const char* name;
    std::string command;  // writes the file
    bool ok;
    std::vector<uint8_t> image;  // when ok
    const char* reason;          // when not
  } cases[] = {
      {"members.gz", "(gzip -c " + qa + "; gzip -c " + qb + ")", true, ab, ""},
      {"twice.gz", "gzip -c " + qa + " | gzip -c", true, {}, ""},  // one layer: the inner .gz
      {"zeros.gz", "(gzip -c " + qa + "; head -c 1000 /dev/zero)", true, a, ""},
      {"garbage.gz", "(gzip -c " + qa + "; echo trailing)", false, {}, "other data after the end"},
      {"empty.gz", "gzip -c " + ShellQuote(Path("empty.img")), true, {}, ""},
      {"streams.xz", "(xz -c " + qa + "; xz -c " + qb + ")", true, ab, ""},
      {"empty.xz", "xz -c " + ShellQuote(Path("empty.img")), true, {}, ""},
      {"skippable.zst", "pzstd -q -c -p 2 " + qa, true, a, ""},
      {"frames.zst", "(zstd -q -c " + qa + "; zstd -q -c " + qb + ")", true, ab, ""},
      {"nochecksum.zst", "zstd -q -c --no-check " + qa, true, a, ""},
      {"empty.zst", "zstd -q -c " + ShellQuote(Path("empty.img")), true, {}, ""},
      {"streams.bz2", "(bzip2 -c " + qa + "; bzip2 -c " + qb + ")", true, ab, ""},
      {"empty.bz2", "bzip2 -c " + ShellQuote(Path("empty.img")), true, {}, ""},
      {"named.gz", "cat " + qa, false, {}, "named as gzip data"},
      {"nothing.xz", "true", false, {}, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    ASSERT_TRUE(test::RunTool(c.command + " > " + ShellQuote(path)));
    const Verdict ours = ReadImage(path);
    EXPECT_EQ(ours.ok, c.ok) << ours.error;
    if (c.ok && std::string(c.name) == "twice.gz") {
      EXPECT_TRUE(ours.bytes == RunReferenceTool(path, Path("tool")).bytes) << "gzip -dc's bytes";
      EXPECT_EQ(ours.bytes.size() > 2 ? ours.bytes[0] : 0, 0x1F) << "still gzip data";
    } else if (c.ok) {
      EXPECT_TRUE(ours.bytes == c.image) << ours.bytes.size() << " bytes read";
      EXPECT_TRUE(ours.bytes == RunReferenceTool(path, Path("tool")).bytes);
    } else {
      EXPECT_NE(ours.error.find(c.reason), std::string::npos) << ours.error;
    }
  }
}

// A zip's file compressed with bzip2 (as `zip -Z bzip2` writes it) or LZMA
// (as Python's zip writer does; the machine's zip has no LZMA) reads as
// the tools read it, with its sizes and CRC-32 checked: a flipped bit or a
// cut never gives other bytes. A zip whose two headers name two files is
// refused, as the reference tools refuse it.
TEST_F(ImageDecoderTest, BzipAndLzmaZipsAreReadAndChecked) {
  const std::vector<uint8_t> content = test::ImageContent(150 * 1024, 5);
  const std::string image = Path("card.img");
  ASSERT_TRUE(test::WriteBytes(image, content));
  const std::string qi = ShellQuote(image);
  const bool lzma = PythonHasLzma();
  const struct {
    const char* name;
    std::string command;  // writes the zip at the path that follows
    bool python;          // Python is the reference, not unzip
  } cases[] = {
      {"bzip2.zip", "zip -q -j -X -Z bzip2", false},
      {"deflated.zip", "zip -q -j -X", false},
      {"lzma.zip",
       "python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_LZMA).write(sys.argv[2], "
       "\"card.img\")'",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.python && !lzma) {
      std::printf("python3 with its lzma module is missing: %s not checked\n", c.name);
      continue;
    }
    const std::string path = Path(c.name);
    ASSERT_TRUE(test::RunTool(c.command + " " + ShellQuote(path) + " " + qi));
    const std::vector<uint8_t> bytes = ReadFile(path);
    const Verdict ours = ReadImage(path);
    ASSERT_TRUE(ours.ok) << ours.error;
    EXPECT_TRUE(ours.bytes == content) << ours.bytes.size() << " bytes read";
    const ToolVerdict tool = c.python ? PythonUnzip(path, Path("tool")) : RunReferenceTool(path, Path("tool"));
    EXPECT_TRUE(tool.clean && tool.bytes == content) << tool.complaint;

    // The name in the local header (at 30) changed: two headers, two files.
    std::vector<uint8_t> renamed = bytes;
    renamed[30] = 'X';
    const std::string variant = Path(std::string("variant-") + c.name);
    ASSERT_TRUE(test::WriteBytes(variant, renamed));
    const Verdict named = ReadImage(variant);
    EXPECT_FALSE(named.ok);
    EXPECT_NE(named.error.find("disagree on its name"), std::string::npos) << named.error;

    // Flips across the compressed data and cuts: refused, or the image.
    std::vector<std::size_t> places;
    for (std::size_t i = 1; i < 40; ++i) places.push_back(bytes.size() * i / 40);
    for (const std::size_t at : places) {
      std::vector<uint8_t> flipped = bytes;
      flipped[at] ^= static_cast<uint8_t>(1u << (at % 8));
      ASSERT_TRUE(test::WriteBytes(variant, flipped));
      const Verdict v = ReadImage(variant);
      if (v.ok) {
        EXPECT_TRUE(v.bytes == content) << "byte " << at << " flipped: read whole, but not the image";
      } else {
        EXPECT_NE(v.error, "") << "byte " << at;
      }
    }
    for (const std::size_t length : {std::size_t{40}, bytes.size() / 3, bytes.size() / 2, bytes.size() - 30}) {
      ASSERT_TRUE(test::WriteBytes(
          variant, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length))));
      EXPECT_FALSE(ReadImage(variant).ok) << "cut to " << length << " of " << bytes.size() << " bytes";
    }
  }
}

// A checksum file beside the image, as publishers ship them, is compared
// with the file (or with the image in it); a mismatch makes it unusable.
TEST_F(ImageDecoderTest, AChecksumFileBesideTheImageIsCompared) {
  const std::vector<uint8_t> content = test::ImageContent(256 * 1024, 9);
  const std::string image = Path("card.img.xz");
  ASSERT_TRUE(test::WriteImageFile(image, ImageKind::Xz, content));
  const std::vector<uint8_t> file = ReadFile(image);
  const std::string fileSha = test::Sha256Hex(file.data(), file.size());
  const std::string imageSha = test::Sha256Hex(content.data(), content.size());
  const std::string other(64, 'a');

  const struct {
    const char* what;
    const char* checksumFile;
    std::string text;
    bool ok;
  } cases[] = {
      {"own file, sha256sum form", "card.img.xz.sha256", fileSha + "  card.img.xz\n", true},
      {"own file, the hash alone", "card.img.xz.sha256", fileSha + "\n", true},
      {"listed among others", "SHA256SUMS", other + "  other.img.xz\n" + fileSha + " *card.img.xz\n", true},
      {"BSD form, of the image inside", "SHA256SUMS", "SHA256 (card.img.xz) = " + imageSha + "\n", true},
      {"wrong hash", "SHA256SUMS", other + "  card.img.xz\n", false},
      {"lists other files only", "SHA256SUMS", other + "  other.img.xz\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Path("card.img.xz.sha256"));
    fs::remove(Path("SHA256SUMS"));
    {
      std::ofstream out(Path(c.checksumFile));
      out << c.text;
    }
    ImageDigest digest;
    digest.Start(image);
    std::optional<DigestResult> result;
    for (int i = 0; i < 6000 && !result; ++i) {
      result = digest.TakeResult();
      if (!result) usleep(5000);
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->ok, c.ok) << result->error;
    const bool listed = c.text.find("card.img.xz") != std::string::npos || std::string(c.checksumFile) != "SHA256SUMS";
    EXPECT_EQ(result->checksumFile, listed ? c.checksumFile : "");
    if (!c.ok) {
      EXPECT_NE(result->error.find(c.checksumFile), std::string::npos) << result->error;
    }
  }
}

// The reader thread: the bytes read in order from the start have their
// SHA-256; a stretch further on is decoded aside, and reading there finds it
// without moving the read-ahead from the start.
TEST_F(ImageDecoderTest, TheReaderKeepsTheStreamDigestAndAWindowAside) {
  const std::vector<uint8_t> content = test::ImageContent(6 * 1024 * 1024 + 512, 5);
  const std::string path = Path("card.img.zst");
  ASSERT_TRUE(test::WriteImageFile(path, ImageKind::Zstd, content));
  OpenedImage image = OpenImage(path);
  ASSERT_NE(image.file, nullptr) << image.error;
  const int64_t offset = 5 * 1024 * 1024;
  image.handle->PrepareWindow(offset, 1 << 20);
  for (int i = 0; i < 2000 && !image.handle->WindowReady(); ++i) usleep(5000);
  ASSERT_TRUE(image.handle->WindowReady());

  std::vector<uint8_t> block(1 << 20);
  ASSERT_EQ(fseeko(image.file, offset, SEEK_SET), 0);
  ASSERT_EQ(std::fread(block.data(), 1, block.size(), image.file), block.size());
  EXPECT_TRUE(std::equal(block.begin(), block.end(), content.begin() + offset));
  EXPECT_EQ(image.handle->Digest().bytes, 0) << "a read away from the start is not the stream";

  // The stream sends whole sectors: the bytes after them are not counted,
  // though the file's buffer reads them.
  const std::size_t sent = content.size() - 300;
  image.handle->LimitDigest(static_cast<int64_t>(sent));
  std::rewind(image.file);
  std::vector<uint8_t> all(content.size() + 100);
  ASSERT_EQ(std::fread(all.data(), 1, sent, image.file), sent);
  ASSERT_EQ(std::fread(all.data() + sent, 1, 100, image.file), 100u);
  all.resize(sent + 100);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), content.begin()));
  const StreamDigest stream = image.handle->Digest();
  EXPECT_EQ(stream.bytes, static_cast<int64_t>(sent));
  EXPECT_EQ(stream.sha256, test::Sha256Hex(content.data(), sent));

  // Read again from the start (the verify pass): counted afresh.
  std::rewind(image.file);
  ASSERT_EQ(std::fread(block.data(), 1, 4096, image.file), 4096u);
  EXPECT_LT(image.handle->Digest().bytes, static_cast<int64_t>(sent));
  std::fclose(image.file);
}

// The reader says when a read will not wait: never for more than it keeps
// ahead, and for a place the reading moved to only once it has decoded
// there. Its thread ends once the file is closed.
TEST_F(ImageDecoderTest, TheReaderSaysWhenAReadWillNotWait) {
  const std::vector<uint8_t> content = test::ImageContent(24 * 1024 * 1024, 7);
  const std::string path = Path("card.img.xz");
  ASSERT_TRUE(test::WriteImageFile(path, ImageKind::Xz, content));
  OpenedImage image = OpenImage(path);
  ASSERT_NE(image.file, nullptr) << image.error;
  EXPECT_GE(RunningWorkerThreads(), 1);
  const auto readyWithin = [&image](int64_t bytes) {
    for (int i = 0; i < 2000; ++i) {
      if (image.handle->CanRead(bytes)) return true;
      usleep(5000);
    }
    return false;
  };
  ASSERT_TRUE(readyWithin(4 << 20));
  usleep(200 * 1000);
  EXPECT_FALSE(image.handle->CanRead(16 << 20)) << "more than the reader keeps ahead";

  std::vector<uint8_t> block(4 << 20);
  ASSERT_EQ(std::fread(block.data(), 1, block.size(), image.file), block.size());
  EXPECT_TRUE(std::equal(block.begin(), block.end(), content.begin()));

  // Moved far ahead: ready once the reader has decoded there, with the
  // right bytes.
  const int64_t far = 20 << 20;
  ASSERT_EQ(fseeko(image.file, far, SEEK_SET), 0);
  ASSERT_EQ(std::fread(block.data(), 1, 512, image.file), 512u);
  EXPECT_TRUE(std::equal(block.begin(), block.begin() + 512, content.begin() + far));
  ASSERT_TRUE(readyWithin(1 << 20));
  ASSERT_EQ(std::fread(block.data(), 1, 1 << 20, image.file), 1u << 20);
  EXPECT_TRUE(std::equal(block.begin(), block.begin() + (1 << 20), content.begin() + far + 512));
  // To the end and past it: ready, as the read gives the end at once.
  EXPECT_TRUE(readyWithin(64 << 20));

  std::fclose(image.file);
  image.handle.reset();
  EXPECT_TRUE(WaitForWorkerThreads(std::chrono::seconds(10)));
  EXPECT_EQ(RunningWorkerThreads(), 0);
}

}  // namespace
}  // namespace nerivo
