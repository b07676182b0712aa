// The application's part of the exchanges, reduced to what the link tests
// and benchmarks need: image size answers, the image start, data quota and
// pump, and the module-by-module firmware range. One Tick is one main-loop
// tick; the box is stepped by hand in between.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "link/DuplicatorLink.h"
#include "sim/VirtualDuplicator.h"

namespace nerivo::sim::testing {

class HostLoop {
 public:
  HostLoop(DuplicatorLink& link, std::shared_ptr<VirtualDuplicator> box) : link_(link), box_(std::move(box)) {}

  // The open image or firmware file (not owned).
  std::FILE* file = nullptr;

  // Starts a firmware upgrade of modules first..last from `file`.
  void StartFirmware(int first, int last) {
    firstModule_ = currentModule_ = first;
    lastModule_ = last;
    firmwareFinished = false;
    link_.BeginModuleImage(file, currentModule_);
  }

  void Tick(std::chrono::milliseconds boxStep = std::chrono::milliseconds(100)) {
    if (boxStep.count() > 0) box_->Advance(boxStep);
    link_.Poll();
    while (!link_.messages.empty()) {
      LinkMessage m = std::move(link_.messages.front());
      link_.messages.pop_front();
      Dispatch(m);
      seen.push_back(std::move(m));
    }
    if (link_.GetDataQuota() != 0 && file != nullptr) {
      const ImageResult r = link_.PumpImageData(file);
      if (r.IsFailed()) {
        link_.ClearDataQuota();
      } else if (r.IsEnded()) {
        link_.SendFillBlock(0xAA);
      }
    }
    // The chunks handed over arrive while the program waits for its next
    // tick.
    link_.FlushImageData();
  }

  // Ticks until `done` holds, at most `limit` ticks; true when it held.
  template <typename Done>
  bool TickUntil(Done done, int limit = 100000) {
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      Tick();
    }
    return done();
  }

  std::vector<LinkMessage> seen;
  bool firmwareFinished = false;

 private:
  void Dispatch(const LinkMessage& m) {
    switch (m.type) {
      case MSG_IMAGE_SIZE_REQUEST:
        if (file != nullptr) {
          std::fseek(file, 0, SEEK_END);
          const int64_t sectors = static_cast<int64_t>(std::ftell(file)) / 512;
          std::rewind(file);
          link_.SendCommand(CMD_IMAGE_SIZE, static_cast<int32_t>(sectors), 0);
        }
        break;
      case MSG_PROCESS_STATUS: {
        if (m.payload.size() < 2 || link_.Sys().settings.dataSource != 1 || file == nullptr) break;
        const int prev = static_cast<int8_t>(m.payload[0]);
        const int now = static_cast<int8_t>(m.payload[1]);
        if (((prev == 3 || prev == -3) && (now == 4 || now == 6)) ||
            ((prev == 5 || prev == -5) && (now == 6 || now == -6)))
          link_.BeginImageFile(file);
        break;
      }
      case MSG_DATA_REQUEST: {
        const auto n = static_cast<int32_t>(ReadBE32(m.payload.data()));
        link_.AddDataQuota(link_.Sys().systemState == kSystemStateFirmware ? n : n * 512);
        break;
      }
      case MSG_FLASH_DONE:
        if (currentModule_ == lastModule_) {
          firmwareFinished = true;
        } else {
          ++currentModule_;
          std::rewind(file);
          link_.BeginModuleImage(file, currentModule_);
        }
        break;
      default:
        break;
    }
  }

  DuplicatorLink& link_;
  std::shared_ptr<VirtualDuplicator> box_;
  int firstModule_ = 0;
  int lastModule_ = 0;
  int currentModule_ = 0;
};

}  // namespace nerivo::sim::testing
