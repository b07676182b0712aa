/*
 * Tracks the duplicator link from one tick to the next. It lists attached boxes and connects on
 * its own to a lone box, and it handles the operator's Connect and Disconnect clicks.
 * PollDeviceList runs while disconnected. Observe runs once a tick: it compares the link with the
 * previous tick's view and clears the display when the connection is lost. Everything shown goes
 * through ConnectionDisplay.
 */
#include "app/Connection.h"

#include <cstdarg>
#include <cstdio>

#include "app/DeviceText.h"

namespace nerivo {

// Each text ends with "\r\n", ready to append to the device log.
std::string ConnectFailureText(ConnectResult result) {
  switch (result) {
    case ConnectResult::kConnected:
      return {};
    case ConnectResult::kOpenFailed:
      return "Connect failed: the duplicator could not be opened (in use by another program, or no permission "
             "for its USB device)\r\n";
    case ConnectResult::kOutEndpointMissing:
      return "Connect failed: the duplicator has no data endpoint\r\n";
    case ConnectResult::kCommandEndpointMissing:
      return "Connect failed: the duplicator has no command endpoint\r\n";
    case ConnectResult::kInEndpointMissing:
      return "Connect failed: the duplicator has no endpoint to read from\r\n";
  }
  // Reached for a value that matches no named result, and shown with its numeric code.
  return "Connect failed: error " + std::to_string(ResultCode(result)) + "\r\n";
}

void Connection::Debug(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts a longer message off at 511 characters.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  display_.DebugLog(text);
}

void Connection::Reset() {
  wasConnected_ = false;
  lastErrorFlag_ = false;
  tickConnected_ = false;
  shownDeviceTexts_.clear();
  listedIndexes_.clear();
  autoConnectHeld_ = false;
  lastAutoFailure_ = ConnectResult::kConnected;
}

void Connection::Connect(DuplicatorLink& link, int32_t index, bool operatorAsked) {
  const ConnectResult result = link.Connect(index);
  Debug("Connect attempt: %d\r\n", ResultCode(result));
  if (result == ConnectResult::kConnected) {
    display_.ShowConnecting();
    display_.SetErrorLed(false);
    lastAutoFailure_ = ConnectResult::kConnected;
    return;
  }
  // An automatic attempt that fails with the same result every tick is reported once, while each
  // attempt the operator asked for is always reported.
  if (operatorAsked || result != lastAutoFailure_) display_.DeviceLog(ConnectFailureText(result));
  if (!operatorAsked) lastAutoFailure_ = result;
}

// Listing and auto-connect only happen while no connection is up.
void Connection::PollDeviceList(DuplicatorLink& link) {
  if (link.IsConnected()) return;
  std::vector<DeviceEntry> list;
  link.EnumerateDevices(list);
  std::vector<std::string> texts;
  listedIndexes_.clear();
  for (const auto& entry : list) {
    texts.push_back(DeviceText(entry));
    listedIndexes_.push_back(entry.index);
  }
  // The texts, not only their count: a box swapped for another between two
  // ticks shows its own serial number.
  const bool changed = texts != shownDeviceTexts_;
  if (changed) display_.SetDeviceList(texts);
  // A changed list releases the operator's hold and forgets the last failure, so a newly attached
  // box is tried and its failure is reported.
  if (changed) {
    autoConnectHeld_ = false;
    lastAutoFailure_ = ConnectResult::kConnected;
  }
  shownDeviceTexts_ = texts;
  // An automatic connect only happens when exactly one box is attached.
  if (list.size() == 1 && !autoConnectHeld_) Connect(link, list[0].index, false);
}

bool Connection::Observe(const DuplicatorLink& link, const std::function<void()>& beforeClearing) {
  // Computed before wasConnected_ is updated at the end, so it compares against the previous tick.
  const bool lost = LostSinceLastTick(link);
  tickConnected_ = link.IsConnected();
  const bool errorFlag = link.errorFlag;
  if (lost) {
    if (beforeClearing) beforeClearing();
    display_.ShowDisconnected();
    display_.ClearModules();
  }
  // The light is only touched when the flag changes.
  if (errorFlag != lastErrorFlag_) display_.SetErrorLed(errorFlag);
  wasConnected_ = tickConnected_;
  lastErrorFlag_ = errorFlag;
  return lost;
}

void Connection::Close(DuplicatorLink& link) {
  link.Disconnect();
  display_.ClearModules();
  display_.SetErrorLed(false);
  display_.ShowDisconnected();
  wasConnected_ = false;
  lastErrorFlag_ = false;
  tickConnected_ = false;
}

Connection::ClickResult Connection::OnConnectClick(DuplicatorLink& link, int selection) {
  // Decided by what this tick saw, not by asking the link again.
  if (tickConnected_) {
    // The hold keeps PollDeviceList from reconnecting to the single box straight after this
    // Disconnect.
    autoConnectHeld_ = true;
    Close(link);
    return ClickResult::Disconnected;
  }
  autoConnectHeld_ = false;
  Debug("Clicked CONNECT; Selection: %d\r\n", selection);
  // The selection counts from 1, so selection 1 is listedIndexes_[0]. A selection of 0 or below
  // means nothing was chosen.
  if (selection > 0 && static_cast<std::size_t>(selection) <= listedIndexes_.size()) {
    Connect(link, listedIndexes_[static_cast<std::size_t>(selection) - 1], true);
  } else if (selection > 0) {
    // The choice shows a list that is no longer attached.
    Debug("Invalid selection: %d\r\n", selection);
    display_.DeviceLog("Connect failed: the chosen duplicator is no longer attached\r\n");
  } else {
    Debug("Invalid selection: %d\r\n", 0);
    display_.DeviceLog("Connect: choose a duplicator in the list first\r\n");
    display_.ShowDisconnected();
    display_.SetErrorLed(true);
  }
  return ClickResult::ConnectTried;
}

}  // namespace nerivo
