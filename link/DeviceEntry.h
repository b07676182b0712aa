// One attached duplicator as the link lists it.
#pragma once

#include <cstdint>
#include <string>

namespace nerivo {

struct DeviceEntry {
  int32_t index = 0;
  uint8_t serialNumber[6] = {};
  char model[25] = {};  // up to 24 characters, always terminated here
  std::string name;     // the product string, narrowed
};

}  // namespace nerivo
