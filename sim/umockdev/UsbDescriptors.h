// The descriptors a virtual box shows on USB: one configuration with one
// vendor-specific interface and three endpoints (0x02 and 0x04 bulk OUT,
// 0x86 IN of a selectable type).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nerivo::sim {

enum class InEndpointType { Bulk, Interrupt };

struct UsbIdentity {
  uint16_t vendorId = 0x2852;
  uint16_t productId = 0x0002;
  std::u16string productString = u"SD Duplicator";
  InEndpointType inType = InEndpointType::Bulk;
};

enum class EndpointKind { Control, Bulk, Interrupt };

struct EndpointLayout {
  uint8_t address;
  EndpointKind kind;
  uint16_t maxPacketSize;
};

inline constexpr uint8_t kProductStringIndex = 1;
inline constexpr uint16_t kEnglishUs = 0x0409;

// The endpoints of the interface, in descriptor order.
std::vector<EndpointLayout> InterfaceEndpoints(InEndpointType inType);

// The device descriptor (18 bytes) followed by the whole configuration
// descriptor, as the kernel shows it in the sysfs "descriptors" file.
std::vector<uint8_t> DescriptorBlob(const UsbIdentity& identity);

// The answer to a standard GET_DESCRIPTOR request, or nothing when the box
// has no such descriptor (the control endpoint then stalls). Not cut to the
// requested length.
std::optional<std::vector<uint8_t>> StandardDescriptor(const UsbIdentity& identity, uint8_t type, uint8_t index,
                                                       uint16_t languageId);

// The names "bulk" and "interrupt", as options and status lines spell them.
std::optional<InEndpointType> ParseInEndpointType(const std::string& name);
const char* InEndpointTypeName(InEndpointType type);

}  // namespace nerivo::sim
