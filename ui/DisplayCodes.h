// What the window shows for the box's state codes: the process button's mode,
// the card tiles' display codes, their colours and their blinking.
#pragma once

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

// The blink clock, advanced once per blink tick while modules exist.
struct BlinkState {
  int counter = 0;
  bool fastOn = false;
  bool slowOn = false;
  bool flashRed = false;

  // Advances one tick; true when the slow phase toggled on this tick.
  bool Step();
};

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
