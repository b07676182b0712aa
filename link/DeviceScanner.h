// The link's look for attached duplicators: on a thread of its own, so that a
// box that takes long to say who it is holds up nobody. Boxes known at their
// place are listed from memory; the others are opened and asked.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/DeviceEntry.h"
#include "link/LinkParts.h"
#include "link/LinkWorker.h"
#include "link/UsbDevice.h"

namespace nerivo {

class DeviceScanner {
 public:
  // `commandLock` is held while frames are sent on a command endpoint.
  DeviceScanner(UsbDevice& device, std::mutex& commandLock) : device_(device), commandLock_(commandLock) {}
  ~DeviceScanner() { Stop(); }
  DeviceScanner(const DeviceScanner&) = delete;
  DeviceScanner& operator=(const DeviceScanner&) = delete;

  // Starts a look unless one runs and waits for it a few tens of
  // milliseconds at most (a silent box is asked for up to 15 s); `list` gets
  // the duplicators of the last complete look.
  void Look(std::vector<DeviceEntry>& list);
  // The duplicators of the last complete look, without a new one.
  void Listed(std::vector<DeviceEntry>& list);
  // Ends a look under way, cutting its waits short.
  void Stop();
  // The notes of the looks since the last call.
  void TakeNotes(linkparts::Notes& notes);
  // The box at device index `index` is not listed before it has answered
  // again; its listing until then, if it had one.
  std::optional<DeviceEntry> Unlist(int32_t index);
  // The box at `place` is asked who it is again at the next look.
  void Forget(const std::string& place);

 private:
  using Clock = LinkWorker::Clock;

  // What was learnt of an attached device at one place (UsbDevice::Location).
  struct KnownDevice {
    enum Kind { Duplicator, Other, Unanswered } kind = Other;
    DeviceEntry entry;            // a duplicator's listing
    Clock::time_point retryAt{};  // an unanswered one is asked again from then on
    Clock::duration pause{};
  };

  void Scan();
  KnownDevice Unanswered(const std::string& place) const;

  UsbDevice& device_;
  std::mutex& commandLock_;
  LinkWorker worker_;
  // Handed over under worker_.Lock(): the list of the last complete look and
  // its notes.
  std::vector<DeviceEntry> listed_;
  linkparts::Notes notes_;
  // The endpoints a look may be waiting on, for Stop to cut it short.
  std::mutex rolesMutex_;
  linkparts::Roles roles_;
  // By place; the look's own while it runs, else the caller's.
  std::map<std::string, KnownDevice> known_;
};

}  // namespace nerivo
