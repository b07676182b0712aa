/*
 * Formats one device entry as its escaped model and its first six serial bytes in hex, for the
 * device choice list.
 */
#include "app/DeviceText.h"

#include <cstdio>

#include "link/OutsideText.h"

namespace nerivo {

std::string DeviceText(const DeviceEntry& e) {
  // Twelve hex digits plus the terminator fit in 16 bytes.
  char serial[16];
  std::snprintf(serial, sizeof serial, "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx", e.serialNumber[0], e.serialNumber[1],
                e.serialNumber[2], e.serialNumber[3], e.serialNumber[4], e.serialNumber[5]);
  return EscapeControlBytes(FieldText(e.model, sizeof e.model)) + " - SN: " + serial;
}

}  // namespace nerivo
