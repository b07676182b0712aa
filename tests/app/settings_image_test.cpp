// The settings exchange and the image file as data source, through the
// application, the link and a virtual duplicator.
#include <gtest/gtest.h>
#include <wx/msgdlg.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/app/ManagerFixture.h"

wxApp* CreateTestApp() { return new NerivoManager; }

namespace {

using namespace manager_test;
using nerivo::ClickInfo;
using nerivo::DuplicationSettings;
using nerivo::sim::ImagePass;

class WorkflowTest : public ConnectedTest {
 protected:
  void SetUp() override {
    ConnectedTest::SetUp();
    folder = std::filesystem::temp_directory_path() / ("nerivo-workflow-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    std::filesystem::remove_all(folder);
    ConnectedTest::TearDown();
  }

  void Click(ClickInfo click) { window->clickQueue.push_back(std::move(click)); }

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
  const std::vector<ClickInfo> edits = {
      {nerivo::CLICK_OPERATION_MODE, 3}, {nerivo::CLICK_PATTERN, 0x12, 0x34},       {nerivo::CLICK_CUSTOM_SIZE, 1},
      {nerivo::CLICK_CUSTOM_SIZE_VALUE, 0, 0, 0, 4}, {nerivo::CLICK_CUSTOM_UNIT, 3}, {nerivo::CLICK_CUSTOM_OFFSET, 0, 0, 0, 1},
      {nerivo::CLICK_ALLOWED_RECOVERIES, 0x03, 0xE8}, {nerivo::CLICK_MEDIA_TEST_SIZE, 0, 0, 0x27, 0x10}};
  for (const auto& click : edits) Click(click);
  TickBox(static_cast<int>(edits.size()));
  const DuplicationSettings edited = app.Link()->sys.settings;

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
  EXPECT_EQ(std::memcmp(&app.Link()->sys.settings, &edited, sizeof edited), 0);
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
  EXPECT_EQ(app.Link()->sys.settings.patternHigh, 0xBE);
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
  ASSERT_TRUE(TickUntil([&] { return app.Link()->sys.systemState == nerivo::kSystemStateDone; }));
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

TEST_F(WorkflowTest, RunFromAnImageWithNoFileShowsTheNoFileBox) {
  Click({nerivo::CLICK_DATA_SOURCE, 1});
  TickBox();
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
  asked.clear();
  Click({nerivo::CLICK_DATA_SOURCE, 1});
  TickBox();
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
// the box never gets fill bytes in place of image data.
TEST_F(WorkflowTest, ImageCutShortMidRunEndsTheStreamWithAnError) {
  const std::string path = WriteImage("big.img", 16 * 1024 * 1024);
  ASSERT_TRUE(boxes[0]->ExpectImageFile(path));
  ChooseImageSource(path, 1);
  Click({nerivo::CLICK_START_STOP, 0});
  ASSERT_TRUE(TickUntil([&] { return boxes[0]->Image().copy.receivedBytes > 0; }, 200));
  std::filesystem::resize_file(path, 512 * 1024);
  ASSERT_TRUE(TickUntil([&] { return app.Link()->errorFlag; }, 200));
  TickBox(3);
  EXPECT_TRUE(Logged("ERROR: image file ended with "));
  EXPECT_EQ(Get(&Controls::errorLed)->GetBackgroundColour(), kRed);
  EXPECT_EQ(boxes[0]->Image().copy.firstMismatch, -1) << "no fill passed off as image data";
}

}  // namespace
