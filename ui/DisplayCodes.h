// What the window shows for the box's state codes: the process button's mode,
// the card tiles' display codes, their colours and their blinking.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace nerivo {

// How the Start/Stop/Reset button looks.
enum ButtonMode : int {
  kButtonStartDisabled = 0,
  kButtonStart = 1,
  kButtonStop = 2,
  kButtonReset = 3,
};
int ButtonModeOf(int systemState);
// Whether the process display shows an error: every code below INIT.
bool IsErrorState(int systemState);
// The device-command buttons (settings, firmware) work only while the box is
// ready or failed to start.
bool DeviceButtonsAllowed(int systemState);
// Whether the box has reported a state of its own since connecting.
bool HasReported(int systemState);

// A card tile's display code, 0..7 (see TileColourOf and BlinkColour).
// kTileUnchanged: the tile keeps what it shows.
inline constexpr int kTileUnchanged = -1;

// From a single card state message.
int SingleCardDisplayCode(int state, int previousState);
// For a module's ports after a module update or a full system state.
int ModulePortDisplayCode(int state, int previousState);
// For the master tile after a full system state.
int MasterTileDisplayCode(int state, int previousState);

enum class TileColour { Grey, Green, Red, Default };

// The colour SetCardStatus gives a tile: grey 0, green 1..3, red 4..6,
// the toolkit's default background for anything else.
TileColour TileColourOf(int displayCode);

// One blink tick: the fast codes change colour on every tick.
inline constexpr std::chrono::milliseconds kBlinkTick{125};

// The blink clock. `phase` counts blink ticks; the flags follow from it, so
// a tick that comes late catches up instead of slowing the blinking down.
struct BlinkState {
  int64_t phase = 0;
  int counter = 0;  // phase % 8
  bool fastOn = false;
  bool slowOn = false;
  bool flashRed = false;

  // Moves to `target`, at least one tick on; true when the slow phase
  // changed (it changes every fourth tick).
  bool StepTo(int64_t target);
  // Advances one tick.
  bool Step() { return StepTo(phase + 1); }
};

// The blink phase after `elapsed` on a monotonic clock: whole blink ticks.
int64_t BlinkPhaseOf(std::chrono::steady_clock::duration elapsed);

// The colour a blinking tile takes on a tick, or nothing when the tile is
// left alone on that tick (steady codes, and slow codes between toggles).
std::optional<TileColour> BlinkColour(int displayCode, const BlinkState& blink, bool slowToggled);

// The four stage lights of the process box, lit by the state's magnitude.
struct StageLights {
  bool ready = false;
  bool duplicating = false;
  bool verifying = false;
  bool done = false;
  bool operator==(const StageLights&) const = default;
};
StageLights StageLightsOf(int stateMagnitude);

}  // namespace nerivo
