// The one object through which the program talks to a duplicator.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/Messages.h"
#include "link/Records.h"
#include "link/UsbDevice.h"
#include "link/WireFormat.h"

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

// One attached duplicator as listed by EnumerateDevices.
struct DeviceEntry {
  int32_t index = 0;
  uint8_t serialNumber[6] = {};
  char model[25] = {};  // up to 24 characters, always terminated here
  std::string name;     // the product string, narrowed
};

inline constexpr std::size_t kLogLineLimit = 5120;
inline constexpr std::size_t kImageBufferSize = 4 * 1024 * 1024;

class DuplicatorLink {
 public:
  explicit DuplicatorLink(std::unique_ptr<UsbDevice> device);
  ~DuplicatorLink();
  DuplicatorLink(const DuplicatorLink&) = delete;
  DuplicatorLink& operator=(const DuplicatorLink&) = delete;

  // printf-style into at most 5120 bytes (longer text is cut), one entry each.
  void LogEvent(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogDebug(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Discovery and opening.
  int AttachedCount();
  // The attached duplicators. The look runs on a thread of its own and is
  // waited for a few tens of milliseconds at most: a box that takes longer
  // (a silent one is asked for up to 15 s) is listed by a later call. A box
  // already known at the same place is listed without being asked again, and
  // one that did not answer is asked again only after a growing pause.
  void EnumerateDevices(std::vector<DeviceEntry>& list);
  int32_t Connect(int32_t index);
  int Disconnect();
  int DropConnection();
  bool IsConnected() const { return connected; }

  // Reading: the reader thread runs one read cycle per Poll; Poll parses
  // what has arrived and waits for a cycle only while its reads finish within
  // a few milliseconds, never for a read that waits on a silent box.
  void Poll();
  // Parses `count` bytes as if they had just been read, behind any bytes still
  // buffered: what Poll does with the bytes of a read cycle.
  void ParseReceived(const uint8_t* bytes, std::size_t count);

  // Commands.
  int SendCommand(uint8_t code, int32_t first, int32_t second);
  int RequestSettingsSave();
  int SendSettings();
  int CancelFirmwareUpdate();

  // Bulk image transmission.
  // The quota counts bytes asked for and not yet handed to a transfer. A
  // chunk's transfer runs on the link's transmit thread while the main loop
  // goes on: its result (the log lines, a failure, bytes that did not
  // arrive and go back to the quota) is taken at the next pump.
  int32_t GetDataQuota() const { return dataQuota; }
  void ClearDataQuota();
  int32_t AddDataQuota(int32_t n);
  int64_t BeginModuleImage(std::FILE* file, int module);
  int64_t BeginImageFile(std::FILE* file);
  int64_t PumpImageData(std::FILE* file);
  int64_t SendFillBlock(uint8_t fill);
  int64_t ImageOffset() const { return imageOffset; }
  // Waits for the chunks on their way and takes their results.
  void FlushImageData();

  // State the main loop reads and changes between polls (GUI thread only).
  SystemState sys{};
  bool errorFlag = false;
  std::deque<std::string> deviceLog;
  std::deque<std::string> debugLog;
  std::deque<LinkMessage> messages;

 private:
  // Implementation details are the link's own; see DuplicatorLink.cpp.
  struct Impl;
  friend struct Impl;

  // One entry (or more for long dumps): prefix, each byte as "%02x " (or
  // "%02X " in upper case), "\r\n".
  void LogHexDump(const char* prefix, const uint8_t* bytes, std::size_t count, bool upperCase);
  void CloseDevice();
  void StopReader();
  void StopScanner();
  void EndConnection();
  // Sends on the command endpoint, first setting its time-out unless it is
  // kKeepTimeout; the reader thread uses the same endpoint.
  bool SendCommandFrame(const CommandFrame& frame, uint32_t timeout);
  void ReadCycle();
  void TakeReaderResults();
  void Scan();
  void TakeScanResults();
  void Parse();
  void HandleEmptyFrame(uint16_t type);
  void LogBoxText(const uint8_t* text, std::size_t length);
  void HandleFrame(uint16_t type, const uint8_t* frame, std::size_t length);
  void Queue(uint16_t type, const uint8_t* payload, std::size_t length, bool appendZero = false);
  void RecomputeImageOffset();
  void ChunkStep();
  bool ReadChunk(bool& shortRead);
  void TakeSentChunks();
  void RestartImageTransfers();

  std::unique_ptr<UsbDevice> device;
  std::unique_ptr<Impl> impl;
  bool connected = false;
  int32_t dataQuota = 0;
  int64_t imageOffset = 0;
};

}  // namespace nerivo
