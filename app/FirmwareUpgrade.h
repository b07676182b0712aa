// A firmware upgrade of the motherboard, the master module or a range of
// slave modules, as one object with named states and one transition
// function. It owns everything an upgrade needs: the firmware file read
// whole into memory (app/FirmwareImage.h), the range and the module being
// written, the download dialog (app/FirmwareProgress.h) and the time
// limits. It reaches the operator only through an OperatorPort, so nothing
// waits inside a loop tick.
#pragma once

#include <wx/string.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/FirmwareImage.h"
#include "app/FirmwareProgress.h"
#include "app/FirmwareText.h"
#include "app/OperatorPort.h"
#include "link/DuplicatorLink.h"
#include "link/Messages.h"
#include "ui/LogText.h"

namespace nerivo {

class FirmwareUpgrade {
 public:
  using Clock = std::chrono::steady_clock;

  enum class State {
    Idle,          // no upgrade, none before
    ChoosingFile,  // the file chooser (or the retry box of an unreadable file) is out
    Reading,       // the chosen file is read into memory, off the GUI thread
    Confirming,    // the operator is asked; nothing has been sent
    Erasing,       // a module was announced; erase reports arrive
    Programming,   // its image is sent; programming reports arrive
    NextModule,    // a module is done; the next is announced at the next tick
    Cancelling,    // the cancel command is sent; the box has not yet confirmed it
    Done,          // the last upgrade completed
    Failed,        // the last upgrade ended early: refused, cancelled, silent box, lost connection
  };

  // Everything that moves the workflow, one kind at a time; the fields its
  // kind names are set (Handle({.kind = Kind::DataRequest, .bytes = n})).
  struct Event {
    enum class Kind {
      Start,           // an upgrade button: `upgradeKind`
      FileChosen,      // the chooser's answer: `path`, empty when cancelled
      Answered,        // the answer to the box the workflow asked: `answer`
      Report,          // a flash report of the box: `report`
      DataRequest,     // the box asks for `bytes` more of the image
      BoxState,        // a process status: the box's system state `systemState`
      DeviceError,     // the box's own text `text`
      Tick,            // a loop tick: time limits and the dialog's cancel request
      ConnectionLost,  // the link's connection ended without the workflow
    };
    Kind kind = Kind::Tick;
    uint8_t upgradeKind = 0;
    wxString path{};
    int answer = 0;
    FlashReport report{};
    uint32_t reportLength = 0;  // its payload's length, for the debug log
    int32_t bytes = 0;
    int systemState = 0;
    std::string text{};
  };

  // What the workflow uses of the program around it.
  struct Services {
    OperatorPort* port = nullptr;
    std::function<DuplicatorLink*()> link;
    // A line for the debug log and one for the device log, "\r\n" included.
    std::function<void(const std::string&)> debug;
    std::function<void(const std::string&)> deviceLog;
    // The operator's end of the connection: link closed, window cleared.
    std::function<void()> closeConnection;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  // A module whose box sends no flash report for this long has failed; a
  // cancel the box does not confirm within the second limit closes the
  // connection.
  static constexpr std::chrono::seconds kReportLimit{30};
  static constexpr std::chrono::seconds kCancelLimit{10};
  // The process box's error text while the box, left in an error by an
  // upgrade cut short, waits for its Reset. A box that stays in its
  // firmware state for kReportLimit after an upgrade ended for its silence
  // is taken as lost.
  static const char* const kResetNote;

  explicit FirmwareUpgrade(Services services);
  ~FirmwareUpgrade();
  FirmwareUpgrade(const FirmwareUpgrade&) = delete;
  FirmwareUpgrade& operator=(const FirmwareUpgrade&) = delete;

  // The one transition function.
  void Handle(const Event& event);

  State CurrentState() const { return state; }
  static const char* StateName(State state);
  // From the file chooser until the upgrade has ended.
  bool InProgress() const;
  // True while the box may write a module's flash: what a window close
  // must ask about.
  bool Flashing() const;
  // The box's data requests belong to the upgrade (rather than to an image
  // file) from the announcement until the upgrade has ended.
  bool OwnsDataRequests() const;
  // The image the data pump sends from while a module is written; null
  // otherwise. It is the file's bytes in memory, not the file on disk.
  std::FILE* SendFile() const;
  int CurrentModule() const { return currentModule; }

  // The window is about to close while an upgrade may be writing flash:
  // asks the operator (keeping going is the default) and returns true when
  // the close must wait; `closeAnyway` closes the window for good once the
  // operator chose to. A close that cannot be refused is only logged.
  bool HoldClose(bool canRefuse, std::function<void()> closeAnyway);
  // The session or the process ends (logout, SIGTERM): logged when an
  // upgrade is writing flash.
  void NoteForcedEnd(const char* why);
  // The upgrade has ended: a close question still out no longer applies.
  void WithdrawCloseQuestion();

  // Told of each module's result ("done", or why not) with the file written.
  std::function<void(int module, const std::string& fileName, int64_t fileBytes, const std::string& sha256,
                     const std::string& result)>
      onModuleResult;

  // The clock the time limits follow; tests step it by hand.
  void SetClock(std::function<Clock::time_point()> now) { services.now = std::move(now); }

  // Ends whatever runs without a word (the program stops).
  void Reset();

 private:
  void Start(uint8_t kind);
  void FileChosen(const wxString& path);
  void LoadChosenFile();
  void ChosenFileRead();
  void Confirmed(int answer);
  void Announce();
  void OnReport(const FlashReport& report, uint32_t length);
  void ModuleDone();
  void OnTick();
  void RequestCancel();
  void Fail(const std::string& reason, bool toDeviceLog);
  // After an upgrade that ended early: what the box's state `systemState`
  // asks of the operator, said in the window.
  void FollowBoxAfterFailure(int systemState);
  void Finish();
  void RestoreWindow();
  void Tell(const wxString& message, const wxString& caption, long style);
  // Hands the operator's answer to a box back to Handle.
  OperatorPort::Answer Answered();
  DuplicatorLink* Link() const { return services.link ? services.link() : nullptr; }
  bool Connected() const;

  Services services;
  LogSink Debug{services.debug};
  LogSink DeviceLog{services.deviceLog};
  FirmwareProgress progress{services.port};
  State state = State::Idle;
  uint8_t kind = 0;
  int firstModule = 0;
  int lastModule = 0;
  int currentModule = 0;
  FirmwareImage image;
  Clock::time_point lastReport{};
  Clock::time_point cancelSent{};
  std::string lastBoxText;  // the box's last device error during this upgrade
  // The box has answered the announcement of the module being written (a
  // flash report, or its firmware state): a device error before that is
  // its refusal.
  bool boxAnswered = false;
  // After an upgrade that ended for a silent box: since when the box has
  // stayed in its firmware state without a word of progress.
  bool watchingHung = false;
  Clock::time_point hungSince{};
  // The window says to press Reset (the box reports an error after the
  // upgrade was cut short).
  bool resetTold = false;
  // The box's states are followed for that after an upgrade ended early,
  // until it is ready again.
  bool followingBox = false;
  bool askingClose = false;
  // Set once the close question (while it is out) no longer applies.
  std::shared_ptr<bool> closeQuestion;
};

}  // namespace nerivo
