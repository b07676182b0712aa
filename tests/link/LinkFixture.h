// A DuplicatorLink on a scripted fake device, for the link's tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/DuplicatorLink.h"
#include "tests/support/FakeUsbDevice.h"

namespace nerivo::test {

class LinkTest : public ::testing::Test {
 protected:
  void Make(std::vector<FakeBox> boxes = {FakeBox{}}) {
    auto fake = std::make_unique<FakeUsbDevice>(std::move(boxes));
    usb = fake.get();
    link = std::make_unique<DuplicatorLink>(std::move(fake));
  }

  // A link connected to box 0, with logs, messages and records emptied.
  void MakeConnected(FakeBox box = FakeBox{}) {
    Make({std::move(box)});
    ASSERT_EQ(link->Connect(0), nerivo::ConnectResult::kConnected);
    ForgetHistory();
  }

  void ForgetHistory() {
    link->debugLog.clear();
    link->deviceLog.clear();
    link->messages.clear();
    seen = usb->Transfers().size();
  }

  // Transfers since the last ForgetHistory, on one endpoint.
  std::vector<TransferRecord> NewTransfersOn(uint8_t address) const {
    std::vector<TransferRecord> all = usb->Transfers();
    std::vector<TransferRecord> out;
    for (std::size_t i = seen; i < all.size(); ++i)
      if (all[i].address == address) out.push_back(all[i]);
    return out;
  }

  std::vector<uint32_t> MessageTypes() const {
    std::vector<uint32_t> types;
    for (const LinkMessage& m : link->messages) types.push_back(m.type);
    return types;
  }

  // Runs `step` (which says whether it is done) once a millisecond until it
  // is done; false if it never is within a generous bound.
  template <typename Step>
  static bool Until(Step step) {
    for (int i = 0; i < 20000; ++i) {
      if (step()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Returns once a read of the fake box is waiting (see HoldReads).
  void AwaitWaitingRead() const {
    while (usb->WaitingReads() == 0) std::this_thread::yield();
  }

  std::string Debug() const { return Joined(link->debugLog); }
  std::string Events() const { return Joined(link->deviceLog); }

  FakeUsbDevice* usb = nullptr;
  std::unique_ptr<DuplicatorLink> link;
  std::size_t seen = 0;
};

}  // namespace nerivo::test
