// The libusb implementation where no duplicator is attached (the normal case
// on a build machine): nothing is counted and nothing opens.
#include <gtest/gtest.h>

#include "link/DuplicatorLink.h"
#include "link/UsbDevice.h"

namespace nerivo {
namespace {

TEST(LibusbDevice, NoDuplicatorAttached) {
  std::vector<std::string> said;
  std::unique_ptr<UsbDevice> usb = CreateLibusbDevice([&](const std::string& line) { said.push_back(line); });
  ASSERT_NE(usb, nullptr);
  EXPECT_EQ(usb->CountDevices(), 0);
  for (int index : {0, 1, -1, 255}) {
    EXPECT_FALSE(usb->Open(index)) << index;
    EXPECT_FALSE(usb->IsOpen());
  }
  EXPECT_EQ(usb->EndpointCount(), 0);
  EXPECT_EQ(usb->Endpoint(0), nullptr);
  EXPECT_EQ(usb->VendorId(), 0);
  EXPECT_TRUE(usb->ProductName().empty());
  usb->Close();
  for (const std::string& line : said) EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << line;
}

TEST(LibusbDevice, LinkOnLibusbFindsNothingToConnect) {
  DuplicatorLink link(CreateLibusbDevice());
  EXPECT_EQ(link.AttachedCount(), 0);
  std::vector<DeviceEntry> list;
  link.EnumerateDevices(list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(link.Connect(0), nerivo::ConnectResult::kOpenFailed);
  EXPECT_FALSE(link.IsConnected());
  link.Poll();  // not connected: nothing happens
  EXPECT_EQ(link.SendCommand(CMD_START_STOP, 0, 0), SendResult::kNotConnected);
}

}  // namespace
}  // namespace nerivo
