/*
 * Turns one card record of the system state into the nine texts of the card information dialog:
 * its place and state name first, then its identity fields, each formatted on its own. A port with
 * no card gets "--" for every field after the state. The date text is also offered by itself.
 */
#include "ui/CardInfoRows.h"

#include <cstdio>

#include "ui/ProcessText.h"

namespace nerivo {

namespace {

std::string Text(const char* format, auto value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

// The month is checked because the byte may hold anything; for example (23, 4) gives "4/2023" and
// (23, 0) gives "2023".
std::string ManufacturingDateText(uint8_t yearSince2000, uint8_t month) {
  const int year = 2000 + yearSince2000;
  char buffer[32];
  if (month >= 1 && month <= 12) {
    std::snprintf(buffer, sizeof buffer, "%d/%d", static_cast<int>(month), year);
  } else {
    std::snprintf(buffer, sizeof buffer, "%d", year);
  }
  return buffer;
}

std::optional<CardInfoRows> BuildCardInfoRows(const SystemState& sys, int module, int port) {
  const CardState* card = CardAt(sys, module, port);
  if (card == nullptr) return std::nullopt;

  char place[32];
  std::snprintf(place, sizeof place, "(%d, %d)", module, port);
  CardInfoRows rows{place, CardStateName(card->state)};
  // Only two rows exist at this point, so resize pads the last seven rows with "--" to reach
  // kCardInfoRowCount.
  if (card->state == kCardNone || card->state == -kCardNone) {
    rows.resize(kCardInfoRowCount, "--");
    return rows;
  }
  rows.push_back(FieldText(card->productName));
  rows.push_back(Text("0x%02x", static_cast<unsigned>(static_cast<int32_t>(card->manufacturerId))));
  rows.push_back(Text("%d", static_cast<int>(card->revision)));
  rows.push_back(Text("%u", static_cast<unsigned>(card->cardSerial)));
  rows.push_back(ManufacturingDateText(card->mfgYear, card->mfgMonth));
  rows.push_back(SpecVersionText(card->specVersion));
  rows.push_back(FormatCapacity(card->capacity));
  return rows;
}

}  // namespace nerivo
