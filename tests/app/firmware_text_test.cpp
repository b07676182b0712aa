// The firmware upgrade's texts and numbers and the device report, without a
// window.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/DeviceReportText.h"
#include "app/FirmwareText.h"
#include "ui/ClickInfo.h"

namespace nerivo {
namespace {

// Each case pairs an upgrade kind with a path. The expected results show that the kind's word may
// sit anywhere in the whole path, folder names included, in any letter case, but it must be
// unbroken: "sla ve" and "mother-board" do not fit. "master" is not taken for "motherboard"
// either.
TEST(FirmwareName, WordOfEachKindAnywhereInThePathCaseBlind) {
  const struct {
    uint8_t kind;
    const char* path;
    bool fits;
  } cases[] = {
      {CLICK_UPGRADE_SLAVES, "/home/op/Slave/fw-2.15.bin", true},  // a folder name is enough
      {CLICK_UPGRADE_SLAVES, "/tmp/SLAVE.BIN", true},
      {CLICK_UPGRADE_SLAVES, "slave.bin", true},  // at the very start
      {CLICK_UPGRADE_SLAVES, "/tmp/master.bin", false},
      {CLICK_UPGRADE_SLAVES, "/tmp/sla ve.bin", false},
      {CLICK_UPGRADE_MASTER, "/tmp/Master-2.15.bin", true},
      {CLICK_UPGRADE_MASTER, "/tmp/slave.bin", false},
      {CLICK_UPGRADE_MOTHERBOARD, "/tmp/MotherBoard_3.3.bin", true},
      {CLICK_UPGRADE_MOTHERBOARD, "/tmp/mother-board.bin", false},
      {CLICK_UPGRADE_MOTHERBOARD, "/tmp/master.bin", false},
      {CLICK_UPGRADE_SLAVES,
       "/tmp/Gr\xc3\xbc\xc3\x9f"
       "e/SLAVE \xc3\x84.bin",
       true},  // UTF-8 around it
  };
  for (const auto& c : cases) {
    // FirmwareNameWord gives the word that FirmwareNameFits searches the path for, so both the
    // check and the message below depend on that one word.
    EXPECT_EQ(FirmwareNameFits(c.path, FirmwareNameWord(c.kind)), c.fits) << c.path;
  }
  EXPECT_EQ(FirmwareNameMessage(FirmwareNameWord(CLICK_UPGRADE_SLAVES)), "File name must contain: \"slave\"");
  EXPECT_EQ(FirmwareNameMessage(FirmwareNameWord(CLICK_UPGRADE_MOTHERBOARD)),
            "File name must contain: \"motherboard\"");
  // A click kind that is not an upgrade has no word, and the result is null rather than an empty
  // string.
  EXPECT_EQ(FirmwareNameWord(CLICK_COPY_INFO), nullptr);
}

// Which of the three texts is used depends on the range. A range of 30..30 is the motherboard and
// 0..0 is the master; any other range is a slave range. Only the motherboard steps refuse
// cancelling.
TEST(FirmwareStatus, TextAndCancelOfEachStep) {
  const struct {
    FlashStep step;
    int current, first, last;
    const char* text;
    bool cancel;
    const char* line;
  } cases[] = {
      {FlashStep::Erase, 30, 30, 30, "Erasing Motherboard Flash", false, "Motherboard: erasing"},
      {FlashStep::Program, 30, 30, 30, "Programming Motherboard Flash", false, "Motherboard: programming"},
      {FlashStep::Erase, 0, 0, 0, "Erasing Master Flash", true, "Master: erasing"},
      {FlashStep::Program, 0, 0, 0, "Programming Master Flash", true, "Master: programming"},
      {FlashStep::Erase, 4, 3, 5, "Module 4 in range [3, 5] - Erasing Flash", true, "Module 4 (3-5): erasing"},
      {FlashStep::Program, 7, 7, 7, "Module 7 in range [7, 7] - Programming Flash", true,
       "Module 7 (7-7): programming"},
      {FlashStep::Program, 20, 1, 20, "Module 20 in range [1, 20] - Programming Flash", true,
       "Module 20 (1-20): programming"},
  };
  for (const auto& c : cases) {
    const FlashStepStatus status = FlashStatus(c.step, c.current, c.first, c.last);
    EXPECT_EQ(status.text, c.text);
    EXPECT_EQ(status.cancelAllowed, c.cancel) << c.text;
    EXPECT_EQ(status.line, c.line) << c.text;
  }
}

// The percent is plain integer division, so 1 of 3 gives 33. A total of 0 is treated as 1: 0/0
// gives 0 and 1/0 gives 100, with no division by zero. 0x0100 of 0x0200 is 256/512, which gives
// 50.
TEST(FirmwareStatus, PercentInIntegersWithTotalZeroAsOne) {
  const struct {
    int done, total, percent;
  } cases[] = {
      {5, 20, 25},                                   // erase 5 of 20
      {0x0100, 0x0200, 50},                          // programming, big-endian 16-bit counts
      {1, 3, 33},                                    // cut, not rounded
      {255, 255, 100},      {0, 0, 0}, {1, 0, 100},  // total 0 counts as 1
      {65535, 65535, 100},
  };
  for (const auto& c : cases) EXPECT_EQ(FlashPercent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

// An empty string means the size is acceptable, which holds from 1 up to kFirmwareFileLimit. The
// message for the limit plus one shows 67108865 bytes, so the limit is 64 MiB.
TEST(FirmwareSize, OnlyWhatCanBeHeldWhole) {
  EXPECT_EQ(FirmwareSizeProblem(1), "");
  EXPECT_EQ(FirmwareSizeProblem(kFirmwareFileLimit), "");
  EXPECT_EQ(FirmwareSizeProblem(0), "The firmware file is empty.");
  EXPECT_EQ(FirmwareSizeProblem(kFirmwareFileLimit + 1),
            "The firmware file is too large: 67108865 bytes, firmware files of at most 64 MiB are taken.");
  // A size past 32 bits and a negative size are refused as well.
  EXPECT_NE(FirmwareSizeProblem(0x100000000ll), "");
  EXPECT_NE(FirmwareSizeProblem(-1), "");
}

TEST(FirmwareFileLoad, ReadWholeWithItsDigestOrRefusedWithTheReason) {
  // The process id in the folder name keeps test runs that happen at the same time from sharing
  // files.
  const std::string folder = ::testing::TempDir() + "nerivo-fwload-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  const std::string small = folder + "/slave.bin";
  std::ofstream(small, std::ios::binary) << "abc";
  const std::string empty = folder + "/empty.bin";
  std::ofstream(empty, std::ios::binary).flush();
  const std::string huge = folder + "/huge.bin";
  std::ofstream(huge).flush();
  // resize_file makes a file one byte over the limit without writing its data. This case expects
  // opened true, so the size is refused after opening and before any bytes are kept.
  std::filesystem::resize_file(huge, static_cast<std::uintmax_t>(kFirmwareFileLimit) + 1);  // sparse
  // A pipe with no writer would hold an open for ever; a device has no end.
  const std::string pipe = folder + "/slave-pipe.bin";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string zero = folder + "/slave-zero.bin";
  // The link to /dev/zero is reported as a character device, so the check looks at what the link
  // points to, not at the link itself.
  std::filesystem::create_symlink("/dev/zero", zero);
  const struct {
    std::string path;
    bool opened;
    const char* problemStart;
    const char* sha256;
  } cases[] = {
      {small, true, "", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {empty, true, "The firmware file is empty.", ""},
      {huge, true, "The firmware file is too large: 67108865 bytes", ""},
      {folder + "/missing.bin", false, "The firmware file could not be opened: No such file or directory", ""},
      {pipe, false, "The firmware file is not a regular file: it is a pipe.", ""},
      {zero, false, "The firmware file is not a regular file: it is a character device.", ""},
      {folder, false, "The firmware file is not a regular file: it is a folder.", ""},
  };
  for (const auto& c : cases) {
    const FirmwareFile file = LoadFirmwareFile(c.path);
    EXPECT_EQ(file.opened, c.opened) << c.path;
    // rfind(prefix, 0) == 0 checks that the problem begins with problemStart. An empty prefix
    // matches anything, so the line below also checks that Loaded is true exactly when there is no
    // problem.
    EXPECT_EQ(file.problem.rfind(c.problemStart, 0), 0u) << c.path << ": " << file.problem;
    EXPECT_EQ(file.sha256, c.sha256) << c.path;
    EXPECT_EQ(file.Loaded(), file.problem.empty());
    // A refused file never hands back partly read bytes.
    if (!file.Loaded()) {
      EXPECT_TRUE(file.bytes.empty()) << c.path;
    }
  }
  // The digest expected for the small file is the SHA-256 of its three bytes "abc", which are
  // checked here as they were read.
  EXPECT_EQ(LoadFirmwareFile(small).bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
  std::filesystem::remove_all(folder);
}

TEST(FirmwareRange, EveryModuleMustBeListed) {
  SystemState sys{};
  // Module 0 is the master, and slaves 1, 2, 3 and 5 are present; slave 4 is missing.
  for (int m : {0, 1, 2, 3, 5}) sys.modules[m].valid = 1;
  // The 30..30 motherboard range needs no listed module, while 0..0 needs the master. For 3..5 the
  // first missing module, 4, is named, and the present slaves are listed without module 0.
  const struct {
    int first, last;
    const char* problem;  // empty: fine
  } cases[] = {
      {30, 30, ""},
      {0, 0, ""},
      {1, 3, ""},
      {3, 5,
       "Slave module 4 is not in the duplicator, so the range 3 to 5 cannot be upgraded: nothing was "
       "sent.\nSlave modules present: 1, 2, 3, 5."},
      {6, 20, "Slave module 6 is not"},
      {21, 21, "Slave module 21 is not"},
  };
  for (const auto& c : cases) {
    const std::string problem = FirmwareRangeProblem(sys, c.first, c.last);
    EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.first << ".." << c.last << ": " << problem;
    // Because an empty prefix matches any text, this line checks that a fine range really gives no
    // problem.
    EXPECT_EQ(problem.empty(), std::string(c.problem).empty()) << c.first << ".." << c.last;
  }
  SystemState none{};
  // When no module is listed, the master range gets its own message, and a slave range lists
  // "none".
  EXPECT_EQ(FirmwareRangeProblem(none, 0, 0), "The duplicator lists no master module: nothing was sent.");
  EXPECT_NE(FirmwareRangeProblem(none, 1, 1).find("Slave modules present: none."), std::string::npos);
}

TEST(FirmwareChooser, TitleAndFilterStateTheNamingRule) {
  EXPECT_EQ(FirmwareChooserTitle(CLICK_UPGRADE_MOTHERBOARD),
            "Choose the motherboard firmware file (its name must contain \"motherboard\")");
  // The filter lists three spellings of the word, but FirmwareNameFits accepts any case. A name
  // such as "mAster" can therefore only be picked through "All files".
  EXPECT_EQ(FirmwareChooserWildcard(CLICK_UPGRADE_MASTER),
            "Firmware files (*master*)|*master*;*Master*;*MASTER*|All files|*");
  // A kind that is not an upgrade has no title.
  EXPECT_EQ(FirmwareChooserTitle(CLICK_COPY_INFO), "");
}

TEST(FirmwareConfirm, SaysWhatWillHappen) {
  const std::string sha(64, 'a');
  const struct {
    int first, last;
    const char* modules;
    bool powerWarning;
  } cases[] = {
      {30, 30, "Upgrade the firmware of the motherboard?", true},
      {0, 0, "Upgrade the firmware of the master module?", false},
      {4, 4, "Upgrade the firmware of slave module 4?", false},
      {3, 5, "Upgrade the firmware of slave modules 3 to 5?", false},
  };
  for (const auto& c : cases) {
    // The file name, size and digest appear on their own lines after the opening question. Only
    // the motherboard range, 30..30, carries the "unusable" warning.
    const std::string text = FirmwareConfirmText(c.first, c.last, "fw.bin", 1234, sha);
    EXPECT_EQ(text.rfind(c.modules, 0), 0u) << text;
    EXPECT_NE(text.find("File: fw.bin\nSize: 1234 bytes\nSHA-256: " + sha), std::string::npos) << text;
    EXPECT_EQ(text.find("unusable") != std::string::npos, c.powerWarning) << text;
  }
}

// A system state with every module a healthy slave of firmware 2.14.
SystemState HealthySystem() {
  SystemState sys{};
  // The 12 bytes copied are the 11 characters plus the closing zero; in the same way, "MB 3.2.7"
  // takes 9 bytes.
  std::memcpy(sys.model, "SD-DUP 1x20", 12);
  std::memcpy(sys.motherboardFirmware, "MB 3.2.7", 9);
  const uint8_t serial[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  // The report writes these bytes as twelve hex digits, 010203040506.
  std::memcpy(sys.serialNumber, serial, 6);
  sys.duplicationCount = 1287;
  for (ModuleInfo& m : sys.modules) {
    m.fwMajor = 2;
    m.fwMinor = 14;
  }
  // A fwKind of 1 makes module 0 end in ".m"; every other module keeps 0 and ends in ".s".
  sys.modules[0].fwKind = 1;
  return sys;
}

// Splits the text only at CR LF. Text after the last CR LF fails the check below, and empty text
// gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // end + 2 steps past both the CR and the LF.
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "text after the last CR LF";
  return lines;
}

TEST(DeviceReport, TwentySixLinesInOrder) {
  const std::string text = DeviceReportText(HealthySystem());
  const std::vector<std::string> lines = Lines(text);
  // 26 lines: a heading, model, serial number, count and motherboard line, then one line for each
  // of modules 0 to 20.
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[0], "SD Duplicator System Information:");
  EXPECT_EQ(lines[1], "Model: SD-DUP 1x20");
  EXPECT_EQ(lines[2], "Serial Number: 010203040506");
  EXPECT_EQ(lines[3], "Duplication Count: 1287");
  EXPECT_EQ(lines[4], "Motherboard Firmware: MB 3.2.7");
  EXPECT_EQ(lines[5], "Module 0 Firmware: 2.14.m");
  EXPECT_EQ(lines[6], "Module 1 Firmware: 2.14.s");
  EXPECT_EQ(lines[25], "Module 20 Firmware: 2.14.s");
  // Twenty-six line feeds for twenty-six CR LF lines means every line feed belongs to a CR LF.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 26) << "no bare line feed";
}

// Error 0 with a zero sum of major and minor gives "Repeater". Error 1 with a zero sum gives
// "ERROR", and 3 + -3 counts as zero. Errors 2 and 5 add " UPDATE". 0x7FFFFFFF plus 1 must still
// count as a version.
TEST(DeviceReport, VersionTextOfEachModuleState) {
  const struct {
    int error, major, minor, kind;
    const char* text;
  } cases[] = {
      {2, 1, 4, 0, "1.4.s UPDATE"}, {1, 0, 0, 0, "ERROR"},
      {1, 3, -3, 1, "ERROR"},  // a sum of 0 counts as no version
      {0, 0, 0, 0, "Repeater"},     {0, 0, 7, 1, "0.7.m"},
      {0, -1, 0, 0, "-1.0.s"},      {5, 0x7FFFFFFF, 1, 0, "2147483647.1.s UPDATE"},  // the sum does not overflow to 0
  };
  for (const auto& c : cases) {
    SystemState sys = HealthySystem();
    ModuleInfo& m = sys.modules[3];
    m.moduleError = c.error;
    m.fwMajor = c.major;
    m.fwMinor = c.minor;
    m.fwKind = c.kind;
    EXPECT_EQ(ReportVersionText(m), c.text);
    EXPECT_EQ(Lines(DeviceReportText(sys))[8], std::string("Module 3 Firmware: ") + c.text);
  }
}

TEST(DeviceReport, EmptyStateAndFullWidthTextsStayInTheirFields) {
  // A zeroed state gives an empty model, twelve zero digits for the serial number, and "Repeater"
  // for module 0, since its error is 0 and its sum is 0.
  const std::string empty = DeviceReportText(SystemState{});
  const std::vector<std::string> lines = Lines(empty);
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[1], "Model: ");
  EXPECT_EQ(lines[2], "Serial Number: 000000000000");
  EXPECT_EQ(lines[3], "Duplication Count: 0");
  EXPECT_EQ(lines[5], "Module 0 Firmware: Repeater");

  // Texts that fill their fields without a closing zero end at the field.
  SystemState sys = HealthySystem();
  // These fields are filled to their full size with no closing zero. The report must stop at
  // sizeof for each field and not read past it.
  std::memset(sys.model, 'M', sizeof sys.model);
  std::memset(sys.motherboardFirmware, 'F', sizeof sys.motherboardFirmware);
  const std::vector<std::string> full = Lines(DeviceReportText(sys));
  ASSERT_EQ(full.size(), 26u);
  EXPECT_EQ(full[1], "Model: " + std::string(sizeof sys.model, 'M'));
  EXPECT_EQ(full[4], "Motherboard Firmware: " + std::string(sizeof sys.motherboardFirmware, 'F'));
}

}  // namespace
}  // namespace nerivo
