#include "link/DeviceScanner.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "link/LinkResults.h"
#include "link/OutsideText.h"

namespace nerivo {

using namespace linkparts;

namespace {

constexpr uint32_t kEnumerateInTimeout = 3000;
constexpr uint32_t kEnumerateCommandTimeout = 1500;
constexpr int kIdentityAttempts = 5;
constexpr auto kScanWaitLimit = milliseconds(100);
// A box that did not answer its identity query is asked again after this
// pause, doubled each further time up to the last.
constexpr auto kFirstRetry = std::chrono::seconds(5);
constexpr auto kLongestRetry = std::chrono::seconds(30);

}  // namespace

void DeviceScanner::Stop() {
  worker_.Stop([this] {
    std::lock_guard<std::mutex> lock(rolesMutex_);
    for (UsbEndpoint* endpoint : {roles_.in, roles_.command})
      if (endpoint != nullptr) endpoint->AbortTransfers();
  });
}

void DeviceScanner::Look(std::vector<DeviceEntry>& list) {
  bool started = false;
  try {
    started = worker_.Start([this] { Scan(); });
  } catch (const std::system_error&) {
    Scan();  // no thread to be had: look on this one
  }
  if (started || worker_.Busy()) worker_.Wait(kStepWait, kScanWaitLimit);
  std::lock_guard<std::mutex> lock(worker_.Lock());
  list = listed_;
}

void DeviceScanner::Listed(std::vector<DeviceEntry>& list) {
  std::lock_guard<std::mutex> lock(worker_.Lock());
  list = listed_;
}

void DeviceScanner::TakeNotes(Notes& notes) {
  std::lock_guard<std::mutex> lock(worker_.Lock());
  notes_.MoveTo(notes);
}

std::optional<DeviceEntry> DeviceScanner::Unlist(int32_t index) {
  std::lock_guard<std::mutex> lock(worker_.Lock());
  const auto at = std::find_if(listed_.begin(), listed_.end(), [&](const DeviceEntry& e) { return e.index == index; });
  if (at == listed_.end()) return std::nullopt;
  const DeviceEntry entry = *at;
  listed_.erase(at);
  return entry;
}

// Only while no look runs: the look owns what is known while it runs.
void DeviceScanner::Forget(const std::string& place) {
  if (!place.empty()) known_.erase(place);
}

// What is kept of a device at `place` that did not answer: when to ask it
// again, a longer pause each time it stays silent.
DeviceScanner::KnownDevice DeviceScanner::Unanswered(const std::string& place) const {
  KnownDevice learnt;
  learnt.kind = KnownDevice::Unanswered;
  learnt.pause = kFirstRetry;
  const auto it = known_.find(place);
  if (it != known_.end() && it->second.kind == KnownDevice::Unanswered)
    learnt.pause = std::min<Clock::duration>(it->second.pause * 2, kLongestRetry);
  learnt.retryAt = Clock::now() + learnt.pause;
  return learnt;
}

// One look at the attached devices, on the scanner thread. Devices known at
// their place are listed (or passed over) from memory; the others are opened
// and asked who they are. The notes go to the logs when the caller takes them.
void DeviceScanner::Scan() {
  LinkWorker& worker = worker_;
  UsbDevice& device = device_;
  Notes notes;
  std::vector<DeviceEntry> found;
  std::map<std::string, KnownDevice> seen;
  bool complete = true;
  Roles roles;
  auto setRoles = [&](const Roles& now) {
    roles = now;
    std::lock_guard<std::mutex> lock(rolesMutex_);
    roles_ = now;
  };
  auto close = [&] {
    setRoles(Roles{});
    if (device.IsOpen()) device.Close();
  };

  int count = 0;
  {
    LinkWorker::Step step(worker);
    count = static_cast<uint8_t>(device.CountDevices());
  }
  for (int i = 0; i < count; ++i) {
    if (worker.Stopping()) {
      complete = false;
      break;
    }
    const std::string place = device.Location(i);
    if (!place.empty()) {
      const auto it = known_.find(place);
      if (it != known_.end()) {
        const KnownDevice& was = it->second;
        const bool due = was.kind == KnownDevice::Unanswered && Clock::now() >= was.retryAt;
        if (!due) {
          if (was.kind == KnownDevice::Duplicator) {
            found.push_back(was.entry);
            found.back().index = i;
          }
          seen[place] = was;
          continue;
        }
      }
    }

    setRoles(Roles{});  // Open closes whatever was open
    bool opened = false;
    {
      LinkWorker::Step step(worker);
      opened = device.Open(i);
    }
    if (!opened) {
      notes.Error(false);
      continue;
    }
    KnownDevice learnt;
    if (device.VendorId() != kVendorId || device.ProductId() != kProductId) {
      if (!place.empty()) seen[place] = learnt;
      continue;
    }

    DeviceEntry entry;
    entry.index = i;
    entry.name = NarrowProductName(device.ProductName());
    notes.Debug("Opened a device\r\n");
    Roles discovered;
    std::string name;
    if (DiscoverEndpoints(device, discovered, name, notes) != ConnectResult::kConnected) {
      close();
      if (!place.empty()) seen[place] = Unanswered(place);
      break;
    }
    setRoles(discovered);
    notes.Debug("Found all expected endpoints <------------\r\n");
    {
      LinkWorker::Step step(worker);
      std::lock_guard<std::mutex> lock(commandLock_);
      SendFrame(roles.command, kNullFrame);
      SendFrame(roles.command, MakeCommandFrame(CMD_OPEN_LINK));
      roles.in->SetTimeout(kEnumerateInTimeout);
      roles.command->SetTimeout(kEnumerateCommandTimeout);
      SendFrame(roles.command, MakeCommandFrame(CMD_GET_IDENTITY));
    }

    std::array<uint8_t, kIdentityReplySize> reply{};
    bool answered = false;
    for (int attempt = 0; attempt < kIdentityAttempts && !worker.Stopping(); ++attempt) {
      reply.fill(0);
      int32_t length = static_cast<int32_t>(reply.size());
      bool ok = false;
      {
        LinkWorker::Step step(worker);
        ok = Transfer(roles.in, reply.data(), length);
      }
      if (length != static_cast<int32_t>(kIdentityReplySize)) continue;
      std::memcpy(entry.serialNumber, &reply[2], sizeof entry.serialNumber);
      // The model fills its 24 bytes without a terminator when it is 24 long.
      std::memcpy(entry.model, &reply[8], sizeof entry.model - 1);
      entry.model[sizeof entry.model - 1] = '\0';
      const uint8_t* s = entry.serialNumber;
      notes.Debug("Got model: %s serial number: %02hhx%02hhx%02hhx%02hhx%02hhx%02hhx attempts: %d return code: %d \r\n",
                  EscapeControlBytes(entry.model).c_str(), s[0], s[1], s[2], s[3], s[4], s[5], attempt, ok ? 1 : 0);
      found.push_back(entry);
      notes.Debug("I Found Device - VendorID: 0x%04X  ProductID: 0x%04X\r\n", device.VendorId(), device.ProductId());
      notes.Debug("I Found Device - Name: %s\r\n", entry.name.c_str());
      answered = true;
      break;
    }
    if (worker.Stopping() && !answered) {
      complete = false;
      break;
    }
    if (!answered) notes.Debug("Device is not responding\r\n");
    {
      LinkWorker::Step step(worker);
      std::lock_guard<std::mutex> lock(commandLock_);
      SendFrame(roles.command, MakeCommandFrame(CMD_CLOSE_LINK));
    }
    if (place.empty()) continue;
    if (answered) {
      learnt.kind = KnownDevice::Duplicator;
      learnt.entry = entry;
      seen[place] = learnt;
    } else {
      seen[place] = Unanswered(place);
    }
  }
  close();

  // Places not looked at (the look ended early) keep what was known of them.
  if (!complete) seen.insert(known_.begin(), known_.end());
  known_ = std::move(seen);
  std::lock_guard<std::mutex> lock(worker.Lock());
  notes.MoveTo(notes_);
  if (complete) listed_ = std::move(found);
}

}  // namespace nerivo
