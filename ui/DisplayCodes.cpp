#include "ui/DisplayCodes.h"

namespace nerivo {

int ButtonModeOf(int s) {
  if (s == 1 || s == 2 || s == 9) return kButtonStartDisabled;
  if (s == 3) return kButtonStart;
  if ((s >= 4 && s <= 7) || (s >= -7 && s <= -4)) return kButtonStop;
  return kButtonReset;
}

namespace {

// A card in NONE_w_ERROR shows how it failed before: blinking in copy or
// verify errors, steady red otherwise.
int FromPrevious(int previousState) {
  if (previousState == -4) return 5;
  if (previousState == -5) return 6;
  return 4;
}

// The codes shared by the three tables.
std::optional<int> CommonCode(int state, int previousState) {
  switch (state) {
    case 1:
    case 5:
      return 3;
    case 2:
      return 0;
    case 3:
      return 1;
    case 4:
      return 2;
    case -1:
    case -3:
    case -99:
      return 4;
    case -2:
      return FromPrevious(previousState);
    case -4:
      return 5;
    case -5:
      return 6;
    default:
      return std::nullopt;
  }
}

}  // namespace

int SingleCardDisplayCode(int state, int previousState) {
  if (auto code = CommonCode(state, previousState)) return *code;
  if (state == 6) return 1;
  return 0;  // 7, -6, -7 and unknown codes
}

int ModulePortDisplayCode(int state, int previousState) {
  if (auto code = CommonCode(state, previousState)) return *code;
  if (state == 6) return 7;
  if (state == 7) return kTileUnchanged;
  if (state == -6 || state == -7) return 4;
  return 0;
}

int MasterTileDisplayCode(int state, int previousState) {
  if (auto code = CommonCode(state, previousState)) return *code;
  if (state == 6) return 1;
  if (state == 7) return kTileUnchanged;
  if (state == -6 || state == -7) return 4;
  return 0;
}

TileColour TileColourOf(int code) {
  if (code == 0) return TileColour::Grey;
  if (code >= 1 && code <= 3) return TileColour::Green;
  if (code >= 4 && code <= 6) return TileColour::Red;
  return TileColour::Default;
}

bool BlinkState::StepTo(int64_t target) {
  if (target <= phase) target = phase + 1;
  const bool slowToggled = target / 4 != phase / 4;
  phase = target;
  counter = static_cast<int>(phase % 8);
  fastOn = phase % 2 == 1;
  slowOn = (phase / 4) % 2 == 1;
  flashRed = counter == 0;
  return slowToggled;
}

int64_t BlinkPhaseOf(std::chrono::steady_clock::duration elapsed) {
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed) / kBlinkTick;
}

std::optional<TileColour> BlinkColour(int code, const BlinkState& blink, bool slowToggled) {
  switch (code) {
    case 2:
      return blink.fastOn ? TileColour::Green : TileColour::Grey;
    case 5:
      return blink.fastOn ? TileColour::Red : TileColour::Grey;
    case 7:
      return blink.flashRed ? TileColour::Red : TileColour::Green;
    case 3:
      if (slowToggled) return blink.slowOn ? TileColour::Green : TileColour::Grey;
      return std::nullopt;
    case 6:
      if (slowToggled) return blink.slowOn ? TileColour::Red : TileColour::Grey;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

StageLights StageLightsOf(int m) {
  StageLights lights;
  lights.ready = m == 3;
  lights.duplicating = m == 4 || m == 5;
  lights.verifying = m == 6 || m == 7;
  lights.done = m == 8;
  return lights;
}

}  // namespace nerivo
