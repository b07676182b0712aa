// What the link's operations return, and the limits its parts share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace nerivo {

// What Connect returns.
enum class ConnectResult {
  kConnected,
  kOpenFailed,  // the device could not be opened; errorFlag is set
  kOutEndpointMissing,
  kCommandEndpointMissing,
  kInEndpointMissing,
};

// What SendCommand and RequestSettingsSave return.
enum class SendResult {
  kDone,          // sent, or on its way
  kFailed,        // the box did not take the command within the wait
  kNotConnected,  // nothing sent
};

// What the image operations return (BeginModuleImage, BeginImageFile,
// PumpImageData, SendFillBlock): a count of bytes, or that the file is sent
// (the rest of the quota takes fill), or that the stream failed.
enum class ImageStatus { kBytes, kEnded, kFailed };

class ImageResult {
 public:
  // Begin*: the image's size; PumpImageData: the bytes not yet handed to a
  // transfer; SendFillBlock: the fill handed over (0: none, or not yet).
  static constexpr ImageResult Bytes(int64_t count) { return ImageResult(ImageStatus::kBytes, count); }
  static constexpr ImageResult Ended() { return ImageResult(ImageStatus::kEnded, 0); }
  static constexpr ImageResult Failed() { return ImageResult(ImageStatus::kFailed, 0); }

  constexpr ImageStatus Status() const { return status_; }
  constexpr bool IsFailed() const { return status_ == ImageStatus::kFailed; }
  constexpr bool IsEnded() const { return status_ == ImageStatus::kEnded; }
  // The count; 0 unless Status() is kBytes.
  constexpr int64_t Count() const { return count_; }

  friend constexpr bool operator==(const ImageResult&, const ImageResult&) = default;

 private:
  constexpr ImageResult(ImageStatus status, int64_t count) : status_(status), count_(count) {}
  ImageStatus status_;
  int64_t count_;
};

// The number the debug log shows for a connect attempt: 1 connected, 0 not
// opened, -2, -3, -4 the missing out, command or in endpoint.
int32_t ResultCode(ConnectResult result);

// Each result as a short text for logs and test output.
const char* ResultText(ConnectResult result);
const char* ResultText(SendResult result);
std::string ResultText(const ImageResult& result);
std::ostream& operator<<(std::ostream& out, ConnectResult result);
std::ostream& operator<<(std::ostream& out, SendResult result);
std::ostream& operator<<(std::ostream& out, const ImageResult& result);

inline constexpr std::size_t kLogLineLimit = 5120;
inline constexpr std::size_t kImageBufferSize = 4 * 1024 * 1024;

}  // namespace nerivo
