#pragma once

#include <string>

#include "link/DuplicatorLink.h"

namespace nerivo {

// "<model> - SN: <twelve lower-case hex digits>", one item of the device choice.
std::string DeviceText(const DeviceEntry& entry);

}  // namespace nerivo
