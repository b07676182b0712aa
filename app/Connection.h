// The connection workflow: finds the attached duplicators, lists them, connects
// on its own to a single one, connects and disconnects at the operator's
// click, and notices a connection that the link has lost. It owns what it
// needs to remember between ticks; the window is reached through
// ConnectionDisplay.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/DuplicatorLink.h"

namespace nerivo {

// What the connection shows of itself.
class ConnectionDisplay {
 public:
  virtual ~ConnectionDisplay() = default;
  virtual void SetDeviceList(const std::vector<std::string>& texts) = 0;
  virtual void ShowConnecting() = 0;
  virtual void ShowDisconnected() = 0;
  virtual void SetErrorLed(bool on) = 0;
  virtual void ClearModules() = 0;
  // One line each, with its own line end.
  virtual void DeviceLog(const std::string& line) = 0;
  virtual void DebugLog(const std::string& line) = 0;
};

class Connection {
 public:
  explicit Connection(ConnectionDisplay& display) : display_(display) {}

  // As at start: nothing listed, not connected.
  void Reset();

  // True when the link dropped the connection since the last Observe.
  bool LostSinceLastTick(const DuplicatorLink& link) const { return wasConnected_ && !link.IsConnected(); }
  // While not connected: lists the attached duplicators and connects to a
  // single one, unless the operator's Disconnect holds it.
  void PollDeviceList(DuplicatorLink& link);
  // Once a tick: takes the link's connected and error flags. True when the
  // connection was lost since the last tick; the window is then cleared,
  // after `beforeClearing` has run.
  bool Observe(const DuplicatorLink& link, const std::function<void()>& beforeClearing = {});

  enum class ClickResult { Disconnected, ConnectTried };
  // The operator's Connect/Disconnect with the device choice's selection.
  ClickResult OnConnectClick(DuplicatorLink& link, int selection);
  // The operator's end of the connection: the link closed, the window cleared.
  void Close(DuplicatorLink& link);

  // Connected as this tick saw it.
  bool Connected() const { return tickConnected_; }
  int ShownDeviceCount() const { return static_cast<int>(shownDeviceTexts_.size()); }

 private:
  // Connects to the box at `index`; `operatorAsked`: a failure is told in
  // the device log every time, not only when it differs from the last one.
  void Connect(DuplicatorLink& link, int32_t index, bool operatorAsked);
  void Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));

  ConnectionDisplay& display_;
  // The link's state as the previous tick saw it, and this tick's reading.
  bool wasConnected_ = false;
  bool lastErrorFlag_ = false;
  bool tickConnected_ = false;
  // The device texts last shown in the choice, and the device indexes of
  // those duplicators, in choice order.
  std::vector<std::string> shownDeviceTexts_;
  std::vector<int32_t> listedIndexes_;
  // After the operator's Disconnect the single box is not taken again until
  // the operator presses Connect or the attached boxes change.
  bool autoConnectHeld_ = false;
  // The result of the last automatic connect attempt that failed (kConnected:
  // none failed), so that a box that cannot be opened is not told of every tick.
  ConnectResult lastAutoFailure_ = ConnectResult::kConnected;
};

// Why a Connect did not connect, in the operator's words; empty for kConnected.
std::string ConnectFailureText(ConnectResult result);

}  // namespace nerivo
