/*
 * Maps the state codes of the system and of each card to what the window shows: the Start/Stop
 * button mode, the stage lights, and a display code per tile. The three tile tables share
 * CommonCode and differ only in complete, paused and failed states. TileColourOf turns a display
 * code into a steady colour. Blinking codes take their colour from a BlinkState, which StepTo
 * advances to the phase that BlinkPhaseOf computes from elapsed time.
 */
#include "ui/DisplayCodes.h"

#include "link/Records.h"

namespace nerivo {

int ButtonModeOf(int s) {
  if (s == kSystemStateInit || s == kSystemStateNone || s == kSystemStateFirmware) return kButtonStartDisabled;
  if (s == kSystemStateIdle) return kButtonStart;
  if (IsRunPhase(s)) return kButtonStop;
  return kButtonReset;
}

bool IsErrorState(int s) { return s < kSystemStateInit; }

bool DeviceButtonsAllowed(int s) { return s == kSystemStateInitError || s == kSystemStateIdle; }

bool HasReported(int s) { return s != kSystemStateInit; }

namespace {

// A card in NONE_w_ERROR shows how it failed before: blinking in copy or
// verify errors, steady red otherwise.
int FromPrevious(int previousState) {
  // A copy or verify failure keeps its blinking code; any other earlier state falls back to steady
  // red.
  if (previousState == -kCardCopy) return 5;
  if (previousState == -kCardVerify) return 6;
  return 4;
}

// The codes shared by the three tables.
std::optional<int> CommonCode(int state, int previousState) {
  switch (state) {
    case kCardInit:
    case kCardVerify:
      return 3;
    case kCardNone:
      return 0;
    case kCardIdle:
      return 1;
    case kCardCopy:
      return 2;
    case -kCardInit:
    case -kCardIdle:
    case kCardFault:
      return 4;
    case -kCardNone:
      return FromPrevious(previousState);
    case -kCardCopy:
      return 5;
    case -kCardVerify:
      return 6;
    default:
      return std::nullopt;
  }
}

}  // namespace

int SingleCardDisplayCode(int state, int previousState) {
  if (auto code = CommonCode(state, previousState)) return *code;
  if (state == kCardComplete) return 1;
  return 0;  // paused, failed complete or paused, and unknown codes
}

int ModulePortDisplayCode(int state, int previousState) {
  if (auto code = CommonCode(state, previousState)) return *code;
  if (state == kCardComplete) return 7;
  // A paused port gets kTileUnchanged rather than a colour code, so it keeps whatever it showed
  // before the pause.
  if (state == kCardPause) return kTileUnchanged;
  if (state == -kCardComplete || state == -kCardPause) return 4;
  return 0;
}

int MasterTileDisplayCode(int state, int previousState) {
  if (auto code = CommonCode(state, previousState)) return *code;
  if (state == kCardComplete) return 1;
  if (state == kCardPause) return kTileUnchanged;
  if (state == -kCardComplete || state == -kCardPause) return 4;
  return 0;
}

TileColour TileColourOf(int code) {
  if (code == 0) return TileColour::Grey;
  if (code >= 1 && code <= 3) return TileColour::Green;
  if (code >= 4 && code <= 6) return TileColour::Red;
  return TileColour::Default;
}

// The phase never stands still or goes back: a target at or before the current phase becomes phase
// + 1. For example, phase 3 with target 3 steps to 4; 3/4 is 0 and 4/4 is 1, so the slow blink
// toggled, counter is 4, fastOn is false, slowOn is true and flashRed is false.
bool BlinkState::StepTo(int64_t target) {
  if (target <= phase) target = phase + 1;
  // The fast blink changes every phase, the slow one every four phases, and the red flash lights
  // on one phase in eight.
  const bool slowToggled = target / 4 != phase / 4;
  phase = target;
  counter = static_cast<int>(phase % 8);
  fastOn = phase % 2 == 1;
  slowOn = (phase / 4) % 2 == 1;
  flashRed = counter == 0;
  return slowToggled;
}

int64_t BlinkPhaseOf(std::chrono::steady_clock::duration elapsed) {
  // A negative elapsed time gives phase 0 rather than a negative phase.
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed) / kBlinkTick;
}

// Codes 2, 5 and 7 get a colour on every call. Codes 3 and 6 get one only when the slow blink has
// just toggled, so between toggles they return nullopt and give no colour to set.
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

// Each ending state lights the same lamp as its stage. A state that is none of these lights no
// lamp.
StageLights StageLightsOf(int m) {
  StageLights lights;
  lights.ready = m == kSystemStateIdle;
  lights.duplicating = m == kSystemStateDuplicating || m == kSystemStateDuplicatingEnd;
  lights.verifying = m == kSystemStateVerifying || m == kSystemStateVerifyingEnd;
  lights.done = m == kSystemStateDone;
  return lights;
}

}  // namespace nerivo
