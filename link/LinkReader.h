// The link's reader: one read cycle at a time (read requests and reads until
// a read fails or comes back short) on a thread of its own, so that a read
// that waits on a silent box holds up nobody; what it read is handed to the
// caller's thread with its log lines and, after too many empty reads, the
// request to drop the connection.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "link/CommandSender.h"
#include "link/FrameParser.h"
#include "link/LinkParts.h"
#include "link/LinkWorker.h"

namespace nerivo {

class LinkReader {
 public:
  // The read requests go out through `commands`, on the reader's thread.
  explicit LinkReader(CommandSender& commands) : commands_(commands) {}

  // A new connection, read from `in`: nothing held, nothing noted, no empty
  // read counted.
  void Begin(UsbEndpoint* in);
  // Starts a read cycle unless one runs (or `mayStart` is false), and waits
  // for the one that runs while its reads finish within a few milliseconds,
  // `limit` at most.
  void Cycle(bool mayStart, LinkWorker::Clock::duration limit);
  // Called on the reader's thread when a cycle ends after Cycle stopped
  // waiting for it: what it read is there for Take.
  void OnLateCycle(std::function<void()> handler) { worker_.OnLateEnd(std::move(handler)); }
  // Ends the thread; a read or read request under way on the endpoints of
  // `roles` is cut short.
  void Stop(const linkparts::Roles& roles);
  // What the reader has handed over: its bytes go behind the parser's, its
  // lines to `notes`. True when it asks for the connection to be dropped.
  bool Take(FrameParser& parser, linkparts::Notes& notes);

 private:
  void ReadCycle();

  CommandSender& commands_;
  UsbEndpoint* in_ = nullptr;
  LinkWorker worker_;
  // Handed over under worker_.Lock(): the bytes read, the log lines, a
  // device time-out.
  std::vector<uint8_t> incoming_;
  linkparts::Notes notes_;
  bool dropRequested_ = false;
  // The reader thread's own while a cycle runs.
  std::array<uint8_t, kMaxReadSize> buffer_{};
  int32_t idleReads_ = 0;
  // The reader holds the command endpoint (from its read request to the end
  // of its read).
  std::atomic<bool> holdsEndpoint_{false};
};

}  // namespace nerivo
