// What the link's operations return, and the limits its parts share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nerivo {

// What Connect returns.
inline constexpr int32_t kConnected = 1;
inline constexpr int32_t kOpenFailed = 0;  // the device could not be opened; errorFlag is set
inline constexpr int32_t kOutEndpointMissing = -2;
inline constexpr int32_t kCommandEndpointMissing = -3;
inline constexpr int32_t kInEndpointMissing = -4;

// What the other operations return.
inline constexpr int kLinkDone = 1;          // done, or a command sent
inline constexpr int kSendFailed = 0;        // SendCommand: the transfer failed
inline constexpr int kNotConnected = -1;     // SendCommand: nothing sent
inline constexpr int64_t kImageFailed = -1;  // BeginModuleImage, BeginImageFile, PumpImageData, SendFillBlock
inline constexpr int64_t kImageEnded = 0;    // PumpImageData: the file is sent; the rest of the quota takes fill

inline constexpr std::size_t kLogLineLimit = 5120;
inline constexpr std::size_t kImageBufferSize = 4 * 1024 * 1024;

}  // namespace nerivo
