// Run records made up for the history's tests and benchmark: a box of
// modules 1..20 with six card ports each, every text field filled.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "app/RunRecord.h"

namespace nerivo::history::test {

inline CardRecord SampleCard(int module, int port, CardResult result, uint32_t serial) {
  CardRecord c;
  c.module = module;
  c.port = port;
  c.result = result;
  if (result == CardResult::NoCard) {
    c.state = 2;
    c.stateName = "No card";
    c.productName = c.manufacturerId = c.revision = c.cardSerial = c.manufacturingDate = c.specVersion = c.capacity =
        "--";
    return c;
  }
  c.state = result == CardResult::Passed ? 6 : result == CardResult::NotFinished ? 4 : 9;
  c.stateName = result == CardResult::Passed ? "Complete" : result == CardResult::NotFinished ? "Copying" : "Error";
  c.productName = "SD32G";
  c.manufacturerId = "0x03";
  c.revision = "8.0";
  c.cardSerial = std::to_string(serial);
  c.manufacturingDate = "2024/05";
  c.specVersion = "3.0x";
  c.capacity = "29.7 GB";
  c.capacitySectors = 62333952;
  return c;
}

// A run of box `box` started at `start`, with `modules` modules of six
// ports; the ports listed in `failed` (module, port) fail, the others pass.
// Card serials follow from the box, the start and the port, so that each
// card of each run is told apart.
inline RunRecord SampleRun(const std::string& box, std::time_t start, int modules = 20,
                           const std::set<std::pair<int, int>>& failed = {},
                           const std::string& imagePath = "/srv/images/field-kit 7.img") {
  RunRecord r;
  r.model = "Duplicator 1-20";
  r.serialNumber = box;
  r.motherboardFirmware = "3.08";
  r.duplicationCount = 1234;
  r.modules.push_back({0, "Master Module", "2.14.m", 0});
  for (int m = 1; m <= modules; ++m) r.modules.push_back({m, "Slave Module " + std::to_string(m), "2.14", 0});
  r.settings.mode = 3;
  r.settings.modeText = "Copy + Compare";
  r.settings.dataSource = 1;
  r.settings.dataSourceText = "Image file";
  r.settings.pattern = "0xA55A";
  r.settings.mediaTest = true;
  r.settings.mediaTestThousandths = 100;
  r.settings.mediaTestShare = "0.100 %";
  r.settings.customSizeSectors = 4000000000LL;
  r.source.kind = 1;
  r.source.text = "Image file";
  r.source.image.imagePath = imagePath;
  r.source.image.imageBytes = 1073741824;
  r.source.image.imageSha256 = "5f2b8c0e4d6a1b3c9e7f0a2d4c6b8e1f3a5c7e9b0d2f4a6c8e0b2d4f6a8c0e1f";
  r.source.image.fileBytes = 412345678;
  r.source.image.imageNote = "";
  r.start = start;
  r.end = start + 600;
  r.elapsedSeconds = 598;
  r.doneSectors = 2097152;
  r.totalSectors = 2097152;
  r.averageSpeedMBps = 0.1 + 0.2;  // a value whose text form needs every digit
  r.finalState = 8;
  r.finalStateName = "Done";
  r.ended = failed.empty() ? RunEnd::Done : RunEnd::Error;
  const uint32_t base = static_cast<uint32_t>(start) * 131u + static_cast<uint32_t>(std::hash<std::string>{}(box));
  for (int m = 1; m <= modules; ++m) {
    for (int p = 0; p < 6; ++p) {
      const bool fails = failed.count({m, p}) > 0;
      r.ports.push_back(
          SampleCard(m, p, fails ? CardResult::Failed : CardResult::Passed, base + static_cast<uint32_t>(m * 6 + p)));
    }
  }
  return r;
}

}  // namespace nerivo::history::test
