// The nine texts of the card information dialog, built from a card record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "link/Records.h"

namespace nerivo {

using CardInfoRows = std::vector<std::string>;
inline constexpr std::size_t kCardInfoRowCount = 9;

// "%d/%d" of month and year when the month byte is 1..12, else the year alone.
std::string ManufacturingDateText(uint8_t yearSince2000, uint8_t month);

// Rows: port, state name, product name, manufacturer id, revision, serial,
// manufacturing date, specification version, capacity. Ports without a card
// (NONE, NONE_w_ERROR) show "--" after the state. Nothing for a module or
// port outside the 21 x 6 records.
std::optional<CardInfoRows> BuildCardInfoRows(const SystemState& sys, int module, int port);

}  // namespace nerivo
