// The one object through which the program talks to a duplicator.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/CommandSender.h"
#include "link/DeviceEntry.h"
#include "link/LinkResults.h"
#include "link/Messages.h"
#include "link/Records.h"
#include "link/UsbDevice.h"
#include "link/WireFormat.h"

namespace nerivo {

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
  // ConnectResult::kConnected once the device is open with its endpoints; the opening
  // frames go out on the command thread, and a box that does not take them
  // stays connected (the device log says so once), for the reader to drop
  // when it does not answer either.
  ConnectResult Connect(int32_t index);
  // Both end the connection and everything of it: messages not yet taken,
  // the data quota and image chunks on their way. Disconnect waits for
  // nothing: the chunk on its way ends, then the closing frame goes out and
  // the device is closed, on the link's threads; until then the look for
  // boxes lists what it listed last.
  void Disconnect();
  void DropConnection();
  bool IsConnected() const { return connected; }

  // Reading: the reader thread runs one read cycle per Poll; Poll parses
  // what has arrived and waits for a cycle only while its reads finish within
  // a few milliseconds, never for a read that waits on a silent box.
  void Poll();
  // Called on the reader's thread when a read cycle ends after Poll stopped
  // waiting for it (its transfers waited behind a busy USB stack): what it
  // read is parsed at the next Poll, which may then come at once.
  void OnLateRead(std::function<void()> handler);
  // An image or firmware stream is under way: the box asks for bytes, or
  // chunks are on their way.
  bool StreamBusy() const;
  // Parses `count` bytes as if they had just been read, behind any bytes still
  // buffered: what Poll does with the bytes of a read cycle.
  void ParseReceived(const uint8_t* bytes, std::size_t count);

  // Commands. They go out in order on the link's command thread, each
  // waited for as long as a busy box may hold it; each call waits a few
  // milliseconds at most. The result: kNotConnected, kFailed when the
  // box did not take the command within that wait, else kDone (sent, or
  // on its way: a command the box then does not take is told in the device
  // log at a later Poll, with what to do, and its code put into
  // failedCommands; an image size goes again once the box answers again).
  // CMD_START_STOP ends the image stream first: no chunk is handed over
  // after it, and it goes out once the chunk on its way has ended.
  SendResult SendCommand(uint8_t code, int32_t first, int32_t second);
  // CMD_SAVE_SETTINGS, with SendCommand's result.
  SendResult RequestSettingsSave();
  // Sends the settings (Sys().settings) as they are now, after CMD_SETTINGS_DATA; a record the
  // box does not take is told as a command's is.
  void SendSettings();
  // Queued behind the image chunks on their way; its end is told as a
  // command's is.
  void CancelFirmwareUpdate();

  // Bulk image transmission.
  // The quota counts bytes asked for and not yet handed to a transfer. A
  // chunk's transfer runs on the link's transmit thread while the main loop
  // goes on: its result (the log lines, a failure, bytes that did not
  // arrive and go back to the quota) is taken at the next pump.
  int32_t GetDataQuota() const;
  void ClearDataQuota();
  int32_t AddDataQuota(int32_t n);
  ImageResult BeginModuleImage(std::FILE* file, int module);
  ImageResult BeginImageFile(std::FILE* file);
  // With `readable`, nothing is read from the file before its bytes are
  // ready (see ImageStream::Pump).
  ImageResult PumpImageData(std::FILE* file, const std::function<bool(int64_t bytes)>& readable = {});
  // `wait` false: the fill goes through the transmit thread, and nothing
  // waits for a transfer (see ImageStream::SendFill).
  ImageResult SendFillBlock(uint8_t fill, bool wait = true);
  int64_t ImageOffset() const { return imageOffset; }
  // Waits for the chunks on their way and takes their results.
  void FlushImageData();

  // The box's records as the link last read them (GUI thread only): only
  // the link writes them, from what the box sends.
  const SystemState& Sys() const { return sys; }
  // The program's edited copy of the settings (sys.settings), changed by the
  // operator's settings clicks; SendSettings sends it.
  void EditSettings(const std::function<void(DuplicationSettings&)>& edit) { edit(sys.settings); }
  // Tests only: sets up records the box did not send.
  SystemState& RecordsForTest() { return sys; }

  // State the main loop reads and changes between polls (GUI thread only).
  bool errorFlag = false;
  std::deque<std::string> deviceLog;
  std::deque<std::string> debugLog;
  std::deque<LinkMessage> messages;
  // The codes of the operator's commands that the box did not take (a
  // settings record not taken counts as CMD_SETTINGS_DATA).
  std::deque<uint8_t> failedCommands;

 private:
  // The parts of the link and what they share; see DuplicatorLink.cpp.
  struct Impl;

  void CloseDevice();
  void StopReader();
  void StopScanner();
  void EndConnection();
  void ForgetConnection();
  bool TakeReaderResults();
  bool SettleClose(std::chrono::steady_clock::duration limit);
  void NoteOpening(bool taken);
  void Parse();
  void HandleEmptyFrame(uint16_t type);
  void LogBoxText(const uint8_t* text, std::size_t length);
  void HandleFrame(uint16_t type, const uint8_t* frame, std::size_t length);
  void Queue(uint16_t type, const uint8_t* payload, std::size_t length, bool appendZero = false);
  void RecomputeImageOffset();
  // Hands a command to the command thread and waits for it briefly; the
  // result as SendCommand's.
  SendResult Command(CommandSender::Send send);
  // The outcomes of the commands that ended since the last call; true when
  // the one of `id` was among them, with `ok` telling whether the box took it.
  bool TakeCommandResults(uint64_t id = 0, bool* ok = nullptr);

  SystemState sys{};
  std::unique_ptr<UsbDevice> device;
  std::unique_ptr<Impl> impl;
  bool connected = false;
  int64_t imageOffset = 0;
};

}  // namespace nerivo
