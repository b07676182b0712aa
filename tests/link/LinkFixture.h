// A DuplicatorLink on a scripted fake device, for the link's tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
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
    ASSERT_EQ(link->Connect(0), 1);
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

  std::string Debug() const { return Joined(link->debugLog); }
  std::string Events() const { return Joined(link->deviceLog); }

  FakeUsbDevice* usb = nullptr;
  std::unique_ptr<DuplicatorLink> link;
  std::size_t seen = 0;
};

}  // namespace nerivo::test
