// The settings exchange and the image file as data source, through the
// application, the link and a virtual duplicator.
#include <gtest/gtest.h>
#include <wx/msgdlg.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/ManagerFixture.h"
#include "tests/support/ImageFiles.h"

wxApp* CreateTestApp() { return new NerivoManager; }

namespace {

using namespace manager_test;
using nerivo::ClickInfo;
using nerivo::DuplicationSettings;
using nerivo::sim::ImagePass;
using nerivo::test::ImageKind;

class WorkflowTest : public ConnectedTest {
 protected:
  void SetUp() override {
    ConnectedTest::SetUp();
    folder = std::filesystem::temp_directory_path() / ("nerivo-workflow-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    app.SetRecordsFolder("");
    std::filesystem::remove_all(folder);
    ConnectedTest::TearDown();
  }

  void Click(ClickInfo click) { window->clickQueue.push_back(std::move(click)); }
  // Ticks while work on another thread (the digest pass) goes on, for at
  // most a minute.
  template <typename Done>
  bool TickWhileWaiting(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < end) {
      TickBox();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }

  int Asked(const wxString& message) const {
    int n = 0;
    for (const auto& box : asked) n += box.message == message ? 1 : 0;
    return n;
  }
  int Count(const std::string& line) {
    const std::string text = DebugText();
    int n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  std::string WriteImage(const std::string& name, std::size_t bytes) {
    std::vector<uint8_t> image(bytes);
    for (std::size_t i = 0; i < bytes; ++i) image[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    const std::filesystem::path path = folder / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    return path.string();
  }

  // The operator picks an image file and saves "Image File" as the source.
  void ChooseImageSource(const std::string& path, int mode) {
    Get(&Controls::sourceFilePicker)->SetPath(wxString::FromUTF8(path));
    Click({nerivo::CLICK_DATA_SOURCE, 1});
    Click({nerivo::CLICK_OPERATION_MODE, static_cast<uint8_t>(mode)});
    Click({nerivo::CLICK_SAVE_SETTINGS, 0});
    ASSERT_TRUE(TickUntil([&] { return Asked("Settings Saved Successfully") == 1; }, 20));
    ASSERT_EQ(boxes[0]->Settings().dataSource, 1);
  }

  std::filesystem::path folder;
};

TEST_F(WorkflowTest, SaveThenReadReturnsWhatWasSavedByteForByte) {
  const std::vector<ClickInfo> edits = {{nerivo::CLICK_OPERATION_MODE, 3},
                                        {nerivo::CLICK_PATTERN, 0x12, 0x34},
                                        {nerivo::CLICK_CUSTOM_SIZE, 1},
                                        {nerivo::CLICK_CUSTOM_SIZE_VALUE, 0, 0, 0, 4},
                                        {nerivo::CLICK_CUSTOM_UNIT, 3},
                                        {nerivo::CLICK_CUSTOM_OFFSET, 0, 0, 0, 1},
                                        {nerivo::CLICK_ALLOWED_RECOVERIES, 0x03, 0xE8},
                                        {nerivo::CLICK_MEDIA_TEST_SIZE, 0, 0, 0x27, 0x10}};
  for (const auto& click : edits) Click(click);
  TickBox(static_cast<int>(edits.size()));
  const DuplicationSettings edited = app.Link()->Sys().settings;

  Click({nerivo::CLICK_SAVE_SETTINGS, 0});
  TickBox();
  EXPECT_TRUE(Logged("Saving settings to Nerivo\r\n"));
  EXPECT_FALSE(Get(&Controls::saveSettingsButton)->IsEnabled()) << "disabled until the box confirms";
  ASSERT_TRUE(TickUntil([&] { return Asked("Settings Saved Successfully") == 1; }, 10));
  EXPECT_EQ(asked.back().caption, "Info");
  EXPECT_TRUE(Get(&Controls::saveSettingsButton)->IsEnabled());
  const DuplicationSettings held = boxes[0]->Settings();
  EXPECT_EQ(std::memcmp(&held, &edited, sizeof held), 0);

  // An edit that is not saved is replaced by what the box returns.
  Click({nerivo::CLICK_PATTERN, 0xFF, 0xFF});
  Click({nerivo::CLICK_READ_SETTINGS, 0});
  TickBox(2);
  EXPECT_TRUE(Logged("Sending request for settings\r\n"));
  ASSERT_TRUE(TickUntil([&] { return Asked("Settings Read Successfully") == 1; }, 10));
  EXPECT_EQ(std::memcmp(&app.Link()->Sys().settings, &edited, sizeof edited), 0);
  EXPECT_TRUE(Logged("Got settings update of 44 bytes\r\n"));
  EXPECT_TRUE(Get(&Controls::readSettingsButton)->IsEnabled());
  EXPECT_EQ(Get(&Controls::patternText)->GetValue(), "1234");
  EXPECT_EQ(Get(&Controls::operationModeChoice)->GetSelection(), 2);
}

TEST_F(WorkflowTest, TwoReadClicksBeforeTheAnswerGiveOneBox) {
  const int before = Count("Got settings update of 44 bytes");
  boxes[0]->SetSilent(true);
  Click({nerivo::CLICK_READ_SETTINGS, 0});
  Click({nerivo::CLICK_READ_SETTINGS, 0});
  TickBox(2);
  EXPECT_EQ(boxes[0]->CommandCount(nerivo::CMD_READ_SETTINGS), 2);
  boxes[0]->SetSilent(false);
  TickBox(3);
  EXPECT_EQ(Count("Got settings update of 44 bytes") - before, 2);
  EXPECT_EQ(Asked("Settings Read Successfully"), 1);
}

TEST_F(WorkflowTest, SettingsTheBoxSendsUnaskedRefillTheFormSilently) {
  DuplicationSettings record = boxes[0]->Settings();
  record.patternHigh = 0xBE;
  record.patternLow = 0xEF;
  std::vector<uint8_t> payload(sizeof record);
  std::memcpy(payload.data(), &record, sizeof record);
  Send(nerivo::MSG_SETTINGS, payload);
  TickBox();
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(app.Link()->Sys().settings.patternHigh, 0xBE);
  EXPECT_EQ(Get(&Controls::patternText)->GetValue(), "BEEF");
}

// Duplicate and verify from an image whose size is not a whole number of
// sectors, in a folder with a non-ASCII name: the box gets the whole sectors
// of the file, then 0xAA, in both passes.
TEST_F(WorkflowTest, ImageRunSendsTheFileThenFillInBothPasses) {
  const std::size_t bytes = 64 * 512 + 300;
  const std::string path = WriteImage("Bilder-\xC3\x9C/card.img", bytes);
  ASSERT_TRUE(boxes[0]->ExpectImageFile(path));
  ChooseImageSource(path, 3);

  Click({nerivo::CLICK_START_STOP, 0});
  ASSERT_TRUE(TickUntil([&] { return app.Link()->Sys().systemState == nerivo::kSystemStateDone; }));
  EXPECT_TRUE(Logged("Sending: 64 sectors\r\n"));
  EXPECT_NE(window->DeviceLogView()->GetValue().Find("its last 300 bytes will not be written"), wxNOT_FOUND);
  const auto report = boxes[0]->Image();
  EXPECT_EQ(report.announcedSectors, 64);
  for (const ImagePass& pass : {report.copy, report.verify}) {
    EXPECT_TRUE(pass.complete);
    EXPECT_GT(pass.receivedBytes, 64u * 512u) << "the image, then fill";
    EXPECT_EQ(pass.firstMismatch, -1);
    EXPECT_EQ(pass.digest, pass.expectedDigest);
  }
  EXPECT_EQ(boxes[0]->Counters().unexpectedDataBytes, 0u);
  EXPECT_FALSE(app.Link()->errorFlag);
}

// What the box asks for goes out in the tick that brought its request, not a
// tick later: the link does not stand idle between requests. The box asks for
// 1 MiB blocks, two ahead of what it has; the first bytes go out a tick after
// the first requests, once the stream has read its start.
TEST_F(WorkflowTest, ImageBytesGoOutInTheTickThatBroughtTheirRequest) {
  constexpr std::size_t kBytes = 4u << 20;
  const std::string path = WriteImage("card.img", kBytes);
  ASSERT_TRUE(boxes[0]->ExpectImageFile(path));
  ChooseImageSource(path, 1);
  Click({nerivo::CLICK_START_STOP, 0});
  ASSERT_TRUE(TickWhileWaiting([&] { return Count(" bytes to quota\r\n") >= 3; }));
  // No tick since: the transmit thread moves what that tick handed over.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (boxes[0]->Image().copy.receivedBytes < kBytes && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(boxes[0]->Image().copy.receivedBytes, kBytes);
  EXPECT_EQ(boxes[0]->Image().copy.firstMismatch, -1);
}

TEST_F(WorkflowTest, RunFromAnImageWithNoFileShowsTheNoFileBox) {
  // Chosen on the page only, the image file is not the box's source: no box.
  Click({nerivo::CLICK_DATA_SOURCE, 1});
  TickBox();
  Send(nerivo::MSG_PROCESS_STATUS, ProcessStatus(-3, 4, 0, 0, 0, 1000));
  TickBox();
  EXPECT_TRUE(asked.empty()) << asked[0].message;
  Send(nerivo::MSG_PROCESS_STATUS, ProcessStatus(4, -3, 0, 0, 0, 1000));
  TickBox();
  // Saved, it is.
  Click({nerivo::CLICK_SAVE_SETTINGS, 0});
  ASSERT_TRUE(TickUntil([&] { return Asked("Settings Saved Successfully") == 1; }, 20));
  asked.clear();
  Send(nerivo::MSG_PROCESS_STATUS, ProcessStatus(-3, 4, 0, 0, 0, 1000));
  TickBox();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message,
            "Data source is set to image file, but no file has been selected. Please check the duplication "
            "settings tab.");
  EXPECT_EQ(asked[0].caption, "Error");
  EXPECT_TRUE(asked[0].style & wxICON_ERROR);
}

TEST_F(WorkflowTest, RetryOpensAgainAndCancelLeavesTheBoxUnanswered) {
  const std::string missing = (folder / "gone.img").string();
  Get(&Controls::sourceFilePicker)->SetPath(wxString::FromUTF8(missing));
  answers = {wxID_OK, wxID_OK, wxID_CANCEL};
  Send(nerivo::MSG_IMAGE_SIZE_REQUEST, {});
  TickBox();
  EXPECT_EQ(Asked("Could not open file. Try again?"), 3);
  EXPECT_EQ(asked[0].caption, "Error");
  EXPECT_EQ(asked[0].okLabel, "&Retry");
  EXPECT_EQ(asked[0].cancelLabel, "&Cancel");
  EXPECT_EQ(Count("Loading File, handle 0   Err: 2   Path: " + missing + "\r\n"), 3) << "one open per Retry";
  EXPECT_EQ(Count("Got wxID_OK\r\n"), 2);
  EXPECT_EQ(Count("Got wxID_CANCEL\r\n"), 1);
  EXPECT_EQ(boxes[0]->CommandCount(nerivo::CMD_IMAGE_SIZE), 0);

  // With no file open, a run from the image file gets the no-file box.
  Click({nerivo::CLICK_DATA_SOURCE, 1});
  Click({nerivo::CLICK_SAVE_SETTINGS, 0});
  ASSERT_TRUE(TickUntil([&] { return Asked("Settings Saved Successfully") == 1; }, 20));
  asked.clear();
  Send(nerivo::MSG_PROCESS_STATUS, ProcessStatus(3, 4, 0, 0, 0, 1000));
  TickBox();
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(WorkflowTest, RetryAfterTheFileAppearsAnswersTheBox) {
  const std::string path = (folder / "late.img").string();
  Get(&Controls::sourceFilePicker)->SetPath(wxString::FromUTF8(path));
  app.askOperator = [&](const nerivo::OperatorBox& box) {
    asked.push_back(box);
    WriteImage("late.img", 1000);  // 1 sector; the last 488 bytes are never sent
    return static_cast<int>(wxID_OK);
  };
  Send(nerivo::MSG_IMAGE_SIZE_REQUEST, {});
  TickBox();
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_TRUE(Logged("File size 512 bytes\r\nSending: 1 sectors\r\n"));
  EXPECT_EQ(boxes[0]->CommandCount(nerivo::CMD_IMAGE_SIZE), 1);
}

TEST_F(WorkflowTest, StartStopResetDropsDataTheBoxAskedFor) {
  std::vector<uint8_t> request(4);
  nerivo::WriteBE32(request.data(), 8);
  Send(nerivo::MSG_DATA_REQUEST, request);
  Click({nerivo::CLICK_START_STOP, 0});
  TickBox();
  EXPECT_TRUE(Logged("Request for 8 data sectors\r\nAdding 4096 bytes to quota\r\n"));
  EXPECT_TRUE(Logged("Clicked Start/Stop/Reset Button; Selection: 0\r\n"));
  EXPECT_EQ(app.Link()->GetDataQuota(), 0);
  EXPECT_EQ(boxes[0]->CommandCount(nerivo::CMD_START_STOP), 1);
}

// A file cut short while the box copies it ends the stream with an error:
// the box never gets fill bytes in place of image data (what the reader had
// read ahead before the cut is the image as it was), and the record says the
// file changed.
TEST_F(WorkflowTest, ImageCutShortMidRunEndsTheStreamWithAnError) {
  const std::vector<uint8_t> content = nerivo::test::ImageContent(32 * 1024 * 1024, 11);
  const std::string path = (folder / "big.img").string();
  ASSERT_TRUE(nerivo::test::WriteImageFile(path, ImageKind::Raw, content));
  boxes[0]->ExpectImage(content);
  app.SetRecordsFolder((folder / "runs").string());
  ChooseImageSource(path, 1);
  Click({nerivo::CLICK_START_STOP, 0});
  ASSERT_TRUE(TickUntil([&] { return boxes[0]->Image().copy.receivedBytes > 0; }, 200));
  std::filesystem::resize_file(path, 512 * 1024);
  ASSERT_TRUE(TickUntil([&] { return app.Link()->errorFlag; }, 400));
  TickBox(12);
  EXPECT_TRUE(Logged("ERROR: image file ended with "));
  EXPECT_EQ(Get(&Controls::errorLed)->GetBackgroundColour(), kRed);
  EXPECT_EQ(boxes[0]->Image().copy.firstMismatch, -1) << "no fill passed off as image data";
  EXPECT_LT(boxes[0]->Image().copy.receivedBytes, content.size());
  // The file is looked at on a thread of its own: the line follows.
  EXPECT_TRUE(TickWhileWaiting(
      [&] { return window->DeviceLogView()->GetValue().Find("changed during the run") != wxNOT_FOUND; }));
  // The box is stopped, once, and the run ends with its record.
  EXPECT_EQ(boxes[0]->CommandCount(nerivo::CMD_START_STOP), 2) << "Start, then the program's Stop";
  EXPECT_TRUE(window->DeviceLogView()->GetValue().Contains("The run is stopped: the image file cannot be sent whole."));
  ASSERT_TRUE(TickWhileWaiting([&] { return !app.LastRunRecord().empty(); }));
  EXPECT_FALSE(nerivo::IsRunPhase(app.Link()->Sys().systemState));
  std::ifstream file(app.LastRunRecord() + ".json");
  const std::string json((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(json.find("\"ended\": \"error\""), std::string::npos) << json.substr(0, 400);
  EXPECT_NE(json.find("\"imageFileChanged\": true"), std::string::npos);
  TickBox(10);
  EXPECT_EQ(boxes[0]->CommandCount(nerivo::CMD_START_STOP), 2);
}

// Image files as operators have them: raw, compressed, zipped. The pass
// over the picked image gives its size and SHA-256; the box gets the same
// uncompressed bytes in both passes, and a damaged image never reaches the
// box as anything but the image.
class ImageKindTest : public WorkflowTest, public ::testing::WithParamInterface<nerivo::test::ImageKindCase> {};

TEST_P(ImageKindTest, TheBoxGetsTheUncompressedImageInBothPasses) {
  const std::vector<uint8_t> content = nerivo::test::ImageContent(12 * 512 * 1024 + 300);
  const std::string sha256 = nerivo::test::Sha256Hex(content.data(), content.size());
  const std::string path = (folder / (std::string("card") + GetParam().suffix)).string();
  ASSERT_TRUE(nerivo::test::WriteImageFile(path, GetParam().kind, content));
  boxes[0]->ExpectImage(content);
  app.SetRecordsFolder((folder / "runs").string());
  ChooseImageSource(path, 3);
  ASSERT_TRUE(TickWhileWaiting([&] { return app.ImageDigestResult().has_value(); }));
  const nerivo::DigestResult& digest = *app.ImageDigestResult();
  EXPECT_TRUE(digest.ok) << digest.error;
  EXPECT_EQ(digest.sha256, sha256);
  EXPECT_EQ(digest.size, static_cast<int64_t>(content.size()));
  const std::string kind = GetParam().name;
  EXPECT_EQ(window->ImageInfo().utf8_string(),
            kind == "raw" ? std::string("6.29 MB")
                          : "6.29 MB (" + kind + " file of " + nerivo::SizeText(digest.fileSize) + ", checked)");
  EXPECT_EQ(window->ImageSha256().utf8_string(), sha256) << "the whole SHA-256, to select and copy";
  EXPECT_TRUE(Logged("Image SHA-256 " + sha256 + ", 6291756 bytes: " + path + "\r\n"));

  Click({nerivo::CLICK_START_STOP, 0});
  ASSERT_TRUE(TickUntil([&] { return app.Link()->Sys().systemState == nerivo::kSystemStateDone; }));
  EXPECT_TRUE(Logged("Sending: 12288 sectors\r\n"));
  EXPECT_TRUE(Logged("Image SHA-256 " + sha256 + "\r\n")) << "the run's log names its image";
  const auto report = boxes[0]->Image();
  EXPECT_EQ(report.announcedSectors, 12288);
  for (const ImagePass& pass : {report.copy, report.verify}) {
    EXPECT_TRUE(pass.complete);
    EXPECT_GE(pass.receivedBytes, 12288u * 512u);
    EXPECT_EQ(pass.firstMismatch, -1);
    EXPECT_EQ(pass.digest, pass.expectedDigest);
  }
  EXPECT_EQ(report.copy.digest, report.verify.digest);
  EXPECT_FALSE(app.Link()->errorFlag);
  // The run's record names the bytes that went out: the whole sectors of
  // the image, by the SHA-256 of the copy pass's stream, and the file's own
  // size apart from the image's.
  const std::size_t sent = 12288u * 512u;
  EXPECT_TRUE(Logged("Image sent: 6291456 bytes, SHA-256 " + nerivo::test::Sha256Hex(content.data(), sent)));
  app.Tick();
  app.Recording().FinishWrites();
  ASSERT_FALSE(app.LastRunRecord().empty());
  std::ifstream record(app.LastRunRecord() + ".json");
  const std::string json((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
  EXPECT_NE(json.find("\"" + nerivo::test::Sha256Hex(content.data(), sent) + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"imageBytes\": 6291456"), std::string::npos) << json;
  EXPECT_NE(json.find("\"imageFileBytes\": " + std::to_string(std::filesystem::file_size(path))), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"imageFileChanged\": false"), std::string::npos) << json;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ImageKindTest, ::testing::ValuesIn(nerivo::test::kImageKinds),
                         [](const auto& kind) { return std::string(kind.param.name); });

// A picked image written again while no run reads it is checked again by
// itself (the file is looked at on a thread of its own).
TEST_F(WorkflowTest, AnImageWrittenAgainIsCheckedAgainByItself) {
  const std::string path = WriteImage("card.img", 64 * 512);
  Get(&Controls::sourceFilePicker)->SetPath(wxString::FromUTF8(path));
  ASSERT_TRUE(TickWhileWaiting([&] { return app.ImageDigestResult().has_value(); }));
  const std::string first = app.ImageDigestResult()->sha256;
  WriteImage("card.img", 32 * 512);
  ASSERT_TRUE(TickWhileWaiting([&] { return Logged("changed since it was checked: checking it again\r\n"); }));
  ASSERT_TRUE(TickWhileWaiting([&] {
    const auto result = app.ImageDigestResult();
    return result && result->size == 32 * 512;
  }));
  EXPECT_NE(app.ImageDigestResult()->sha256, first);
}

// A compressed stream states no size: the box's size request waits for the
// pass, and the window goes on meanwhile.
TEST_F(WorkflowTest, TheSizeOfACompressedImageWaitsForItsDigestPass) {
  const std::vector<uint8_t> content = nerivo::test::ImageContent(24 * 1024 * 1024 + 1000);
  const std::string path = (folder / "card.img.xz").string();
  ASSERT_TRUE(nerivo::test::WriteImageFile(path, ImageKind::Xz, content));
  Get(&Controls::sourceFilePicker)->SetPath(wxString::FromUTF8(path));
  Send(nerivo::MSG_IMAGE_SIZE_REQUEST, {});
  TickBox();
  EXPECT_TRUE(Logged("Image file compressed with xz\r\n"));
  EXPECT_TRUE(Logged("Waiting for the check of the image to end before answering its size\r\n"));
  EXPECT_EQ(boxes[0]->CommandCount(nerivo::CMD_IMAGE_SIZE), 0);
  EXPECT_TRUE(window->ImageInfo().StartsWith("Checking the image")) << window->ImageInfo();
  ASSERT_TRUE(TickWhileWaiting([&] { return boxes[0]->CommandCount(nerivo::CMD_IMAGE_SIZE) == 1; }));
  EXPECT_TRUE(Logged("File size 25166336 bytes\r\nSending: 49153 sectors\r\n"));
  EXPECT_NE(window->DeviceLogView()->GetValue().Find("its last 488 bytes will not be written"), wxNOT_FOUND);
  // Meanwhile the device log said that the check ran, with its progress, a
  // line a tenth of the way at most.
  const std::string shown = window->DeviceLogView()->GetValue().utf8_string();
  const std::string phrase = "The image is being checked before its size is given to the box: ";
  std::vector<int> percents;
  for (std::size_t at = shown.find(phrase); at != std::string::npos; at = shown.find(phrase, at + 1))
    percents.push_back(std::atoi(shown.c_str() + at + phrase.size()));
  ASSERT_FALSE(percents.empty());
  EXPECT_LE(percents.size(), 11u);
  for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_GT(percents[i] / 10, percents[i - 1] / 10);
}

// The file under the picked name is written again before the run: the size
// request digests it again and answers with its new size.
TEST_F(WorkflowTest, AnImageChangedSinceItsPassIsReadAgainAtTheSizeRequest) {
  const std::string path = WriteImage("card.img", 8 * 512);
  Get(&Controls::sourceFilePicker)->SetPath(wxString::FromUTF8(path));
  ASSERT_TRUE(TickWhileWaiting([&] { return app.ImageDigestResult().has_value(); }));
  EXPECT_EQ(app.ImageDigestResult()->size, 8 * 512);

  const std::vector<uint8_t> changed = nerivo::test::ImageContent(16 * 512, 7);
  ASSERT_TRUE(nerivo::test::WriteImageFile(path, ImageKind::Raw, changed));
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(2));
  Send(nerivo::MSG_IMAGE_SIZE_REQUEST, {});
  TickBox();
  EXPECT_TRUE(Logged("Sending: 16 sectors\r\n")) << "a raw image's size needs no pass";
  ASSERT_TRUE(TickWhileWaiting([&] { return app.ImageDigestResult().has_value(); }));
  EXPECT_EQ(app.ImageDigestResult()->sha256, nerivo::test::Sha256Hex(changed.data(), changed.size()));
}

// Damage found by the pass: the box's size request is refused with the
// reason, and nothing is streamed.
TEST_F(WorkflowTest, ADamagedOrAmbiguousImageIsRefusedWithItsReason) {
  const std::vector<uint8_t> content = nerivo::test::ImageContent(2 * 1024 * 1024);
  const std::string cut = (folder / "cut.img.xz").string();
  ASSERT_TRUE(nerivo::test::WriteImageFile(cut, ImageKind::Xz, content));
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
  const std::string two = (folder / "two.zip").string();
  ASSERT_TRUE(nerivo::test::WriteZip(two, {{"a.img", &content}, {"b.img", &content}}));

  for (const std::string& path : {cut, two}) {
    SCOPED_TRACE(path);
    asked.clear();
    Get(&Controls::sourceFilePicker)->SetPath(wxString::FromUTF8(path));
    ASSERT_TRUE(TickWhileWaiting([&] { return app.ImageDigestResult().has_value(); }));
    EXPECT_FALSE(app.ImageDigestResult()->ok);
    EXPECT_TRUE(window->ImageInfo().StartsWith("Damaged, not usable: ")) << window->ImageInfo();
    EXPECT_EQ(window->ImageSha256(), "") << "no SHA-256 of a damaged image";
    Send(nerivo::MSG_IMAGE_SIZE_REQUEST, {});
    TickBox(2);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].message.StartsWith("The image file cannot be used: ")) << asked[0].message;
    EXPECT_EQ(asked[0].caption, "Error");
    EXPECT_EQ(boxes[0]->CommandCount(nerivo::CMD_IMAGE_SIZE), 0);
  }
  EXPECT_TRUE(asked[0].message.Contains("holds 2 files"));
  EXPECT_NE(window->DeviceLogView()->GetValue().Find("cannot be used: the xz data is"), wxNOT_FOUND);
}

// A damaged gzip image (one bit of its data flipped, which only its CRC-32
// shows): the picker says why, and Start refuses it with a box that names
// it before the box is told anything.
// A gzip image with one bit of its data flipped: only its CRC-32 shows it.
std::string WriteDamagedGzip(const std::filesystem::path& folder) {
  const std::vector<uint8_t> content = nerivo::test::ImageContent(1024 * 1024, 5);
  const std::string path = (folder / "card.img.gz").string();
  if (!nerivo::test::WriteImageFile(path, ImageKind::Gzip, content)) return {};
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bytes[bytes.size() / 2] ^= 0x10;
  return nerivo::test::WriteBytes(path, bytes) ? path : std::string();
}

TEST_F(WorkflowTest, StartRefusesADamagedImageWithItsReason) {
  const std::string path = WriteDamagedGzip(folder);
  ASSERT_FALSE(path.empty());
  ChooseImageSource(path, 1);
  ASSERT_TRUE(TickWhileWaiting([&] { return app.ImageDigestResult().has_value(); }));
  EXPECT_TRUE(window->ImageInfo().StartsWith("Damaged, not usable: the gzip data is damaged")) << window->ImageInfo();

  asked.clear();
  const int starts = boxes[0]->CommandCount(nerivo::CMD_START_STOP);
  Click({nerivo::CLICK_START_STOP, 0});
  TickBox(3);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].message.StartsWith("The image file cannot be used: the gzip data is damaged"))
      << asked[0].message;
  EXPECT_EQ(asked[0].caption, "Error");
  EXPECT_EQ(boxes[0]->CommandCount(nerivo::CMD_START_STOP), starts) << "the box was not told to start";
  EXPECT_NE(window->DeviceLogView()->GetValue().Find("Start refused: The image file cannot be used"), wxNOT_FOUND);
}

// Image File chosen on the page with a damaged image and not saved: Start
// asks about the unsaved edits, and once "Save and Start" has saved them the
// image is refused before the box is told to start.
TEST_F(WorkflowTest, SaveAndStartRefusesADamagedImageToo) {
  const std::string path = WriteDamagedGzip(folder);
  ASSERT_FALSE(path.empty());
  Get(&Controls::sourceFilePicker)->SetPath(wxString::FromUTF8(path));
  Click({nerivo::CLICK_DATA_SOURCE, 1});
  ASSERT_TRUE(TickWhileWaiting([&] { return app.ImageDigestResult().has_value(); }));
  ASSERT_EQ(boxes[0]->Settings().dataSource, 0);

  asked.clear();
  answers = {wxID_YES};
  const int starts = boxes[0]->CommandCount(nerivo::CMD_START_STOP);
  Click({nerivo::CLICK_START_STOP, 0});
  const auto refused = [this] {
    return std::any_of(asked.begin(), asked.end(), [](const nerivo::OperatorBox& box) {
      return box.message.StartsWith("The image file cannot be used: the gzip data is damaged");
    });
  };
  ASSERT_TRUE(TickUntil(refused, 20));
  EXPECT_EQ(asked[0].caption, "Unsaved Settings");
  EXPECT_EQ(boxes[0]->Settings().dataSource, 1) << "the edits were saved";
  TickBox(5);
  EXPECT_EQ(boxes[0]->CommandCount(nerivo::CMD_START_STOP), starts) << "the box was not told to start";
}

// A custom offset far into a compressed image: the stretch the debug log
// sums is decoded aside on the reader thread before the size is answered,
// so the stream's start never decodes up to it on the window's thread; the
// sums are those of the image at the offset.
TEST_F(WorkflowTest, AnOffsetIntoACompressedImageIsDecodedAside) {
  const std::vector<uint8_t> content = nerivo::test::ImageContent(12 * 1024 * 1024, 6);
  const std::string path = (folder / "card.img.xz").string();
  ASSERT_TRUE(nerivo::test::WriteImageFile(path, ImageKind::Xz, content));
  boxes[0]->ExpectImage(content);
  Click({nerivo::CLICK_CUSTOM_SIZE, 1});
  Click({nerivo::CLICK_CUSTOM_UNIT, 2});                  // 1953 sectors a unit
  Click({nerivo::CLICK_CUSTOM_SIZE_VALUE, 0, 0, 0, 13});  // beyond the image
  Click({nerivo::CLICK_CUSTOM_OFFSET, 0, 0, 0, 10});      // 10 units in
  ChooseImageSource(path, 1);
  ASSERT_EQ(app.Link()->ImageOffset(), 19530);
  ASSERT_TRUE(TickWhileWaiting([&] { return app.ImageDigestResult().has_value(); }));
  Click({nerivo::CLICK_START_STOP, 0});
  ASSERT_TRUE(TickWhileWaiting([&] { return boxes[0]->Image().copy.complete; }));
  const std::size_t at = 19530u * 512u;
  for (int i = 0; i < 8; ++i) {
    uint32_t sum = 0;
    for (std::size_t k = 0; k < 131072; ++k) sum += content[at + static_cast<std::size_t>(i) * 131072 + k];
    char line[40];
    std::snprintf(line, sizeof line, "Checksum %d : %08x\r\n", i, sum);
    EXPECT_TRUE(Logged(line)) << line;
  }
  EXPECT_EQ(boxes[0]->Image().copy.firstMismatch, -1);
}

// Damage the pass has not seen (the archive cut short while the box copies
// it) ends the stream with the decoder's reason and the error light: the
// box never gets fill in place of image data.
TEST_F(WorkflowTest, ACompressedImageCutShortMidRunEndsTheStreamWithItsError) {
  const std::vector<uint8_t> content = nerivo::test::ImageContent(24 * 1024 * 1024);
  const std::string path = (folder / "big.img.zst").string();
  ASSERT_TRUE(nerivo::test::WriteImageFile(path, ImageKind::Zstd, content));
  boxes[0]->ExpectImage(content);
  ChooseImageSource(path, 1);
  ASSERT_TRUE(TickWhileWaiting([&] { return app.ImageDigestResult().has_value(); }));
  Click({nerivo::CLICK_START_STOP, 0});
  ASSERT_TRUE(TickUntil([&] { return boxes[0]->Image().copy.receivedBytes > 0; }, 200));
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  ASSERT_TRUE(TickUntil([&] { return app.Link()->errorFlag; }, 200));
  TickBox(3);
  EXPECT_NE(window->DeviceLogView()->GetValue().Find("Image file cannot be read: the zstd data is"), wxNOT_FOUND);
  EXPECT_EQ(Get(&Controls::errorLed)->GetBackgroundColour(), kRed);
  const ImagePass copy = boxes[0]->Image().copy;
  EXPECT_EQ(copy.firstMismatch, -1) << "no fill passed off as image data";
  EXPECT_LT(copy.receivedBytes, content.size());
}

}  // namespace
