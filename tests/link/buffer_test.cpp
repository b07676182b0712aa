// The link when its 4 MiB transmit buffer could not be allocated (a program
// of its own, with the allocation made to fail on request).
#include <cstdio>

#include "tests/link/LinkFixture.h"
#include "tests/support/ImageBufferFault.h"

namespace nerivo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(LinkTest, WithoutTheBufferNoImageIsAnnounced) {
  gFailImageBuffer = true;
  Make();
  gFailImageBuffer = false;
  ASSERT_THAT(Debug(), HasSubstr("ERROR: Image Buffer Memory Allocation Failed\r\n"));
  ASSERT_EQ(link->Connect(0), nerivo::ConnectResult::kConnected);
  ForgetHistory();

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const char bytes[1000] = {1, 2, 3};
  ASSERT_EQ(std::fwrite(bytes, 1, sizeof bytes, file), sizeof bytes);

  // A firmware image: the box would erase the module and wait for bytes that
  // can never come.
  link->errorFlag = false;
  EXPECT_EQ(link->BeginModuleImage(file, 3), nerivo::ImageResult::Failed());
  EXPECT_TRUE(link->errorFlag);
  EXPECT_THAT(Debug(), HasSubstr("ERROR: no image buffer for the firmware file\r\n"));
  EXPECT_THAT(Debug(), Not(HasSubstr("Programming Module")));
  // A disk image is refused the same way.
  link->errorFlag = false;
  EXPECT_EQ(link->BeginImageFile(file), nerivo::ImageResult::Failed());
  EXPECT_TRUE(link->errorFlag);
  EXPECT_TRUE(NewTransfersOn(kCommandEndpointAddress).empty());
  EXPECT_TRUE(NewTransfersOn(kOutEndpointAddress).empty());
  std::fclose(file);
}

}  // namespace
}  // namespace nerivo::test
