/*
 * Builds standard USB descriptors byte by byte from a UsbIdentity: an 18-byte device descriptor,
 * one configuration with a vendor-specific interface whose endpoints come from InterfaceEndpoints,
 * and the product string in UTF-16. DescriptorBlob joins the device and configuration descriptors
 * for the sysfs record. StandardDescriptor picks one by type and index to answer GET_DESCRIPTOR.
 * Multi-byte fields are written little-endian through PutLE16.
 */
#include "sim/umockdev/UsbDescriptors.h"

#include <algorithm>

namespace nerivo::sim {
namespace {

// Descriptor type codes, written as each descriptor's second byte and matched against the
// requested type in StandardDescriptor.
constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorString = 3;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;

// Low byte first, as USB fields are little-endian: 0x0200 becomes 00 02.
void PutLE16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

std::vector<uint8_t> DeviceDescriptor(const UsbIdentity& identity) {
  // Starts with bLength 18 and the type; the fields pushed below must add up to exactly 18 bytes.
  std::vector<uint8_t> d{18, kDescriptorDevice};
  PutLE16(d, 0x0200);            // USB 2.0
  d.insert(d.end(), {0, 0, 0});  // class, subclass, protocol: per interface
  d.push_back(64);               // control endpoint packet size
  PutLE16(d, identity.vendorId);
  PutLE16(d, identity.productId);
  PutLE16(d, 0x0100);  // device release
  d.push_back(0);      // no manufacturer string
  // Index 1 is the only string StandardDescriptor answers, apart from the language list at index
  // 0.
  d.push_back(kProductStringIndex);
  d.push_back(0);  // no serial number string
  d.push_back(1);  // one configuration
  return d;
}

std::vector<uint8_t> ConfigurationDescriptor(InEndpointType inType) {
  const std::vector<EndpointLayout> endpoints = InterfaceEndpoints(inType);
  // wTotalLength covers the configuration, interface and endpoint descriptors. With three
  // endpoints that is 9 + 9 + 7 * 3 = 39 bytes.
  const auto total = static_cast<uint16_t>(9 + 9 + 7 * endpoints.size());
  std::vector<uint8_t> d{9, kDescriptorConfiguration};
  PutLE16(d, total);
  d.insert(d.end(), {1, 1, 0, 0xC0, 50});  // 1 interface, value 1, self-powered, 100 mA
  // Interface 0, alternate setting 0, endpoint count taken from the layout, class 0xFF with
  // subclass and protocol 0, and no string.
  d.insert(d.end(), {9, kDescriptorInterface, 0, 0, static_cast<uint8_t>(endpoints.size()), 0xFF, 0, 0, 0});
  for (const EndpointLayout& e : endpoints) {
    d.insert(d.end(),
             {7, kDescriptorEndpoint, e.address, static_cast<uint8_t>(e.kind == EndpointKind::Interrupt ? 3 : 2)});
    PutLE16(d, e.maxPacketSize);
    // bInterval is 1 for the interrupt endpoint; bulk endpoints carry 0.
    d.push_back(e.kind == EndpointKind::Interrupt ? 1 : 0);
  }
  return d;
}

}  // namespace

// Both layouts share the two bulk OUT endpoints and differ only in 0x86, which is bulk with
// 512-byte packets or interrupt with 1024. UsbdevfsDevice checks submitted URBs and halt requests
// against this same list.
std::vector<EndpointLayout> InterfaceEndpoints(InEndpointType inType) {
  if (inType == InEndpointType::Interrupt) {
    return {{0x02, EndpointKind::Bulk, 512}, {0x04, EndpointKind::Bulk, 512}, {0x86, EndpointKind::Interrupt, 1024}};
  }
  return {{0x02, EndpointKind::Bulk, 512}, {0x04, EndpointKind::Bulk, 512}, {0x86, EndpointKind::Bulk, 512}};
}

std::vector<uint8_t> DescriptorBlob(const UsbIdentity& identity) {
  std::vector<uint8_t> blob = DeviceDescriptor(identity);
  const std::vector<uint8_t> config = ConfigurationDescriptor(identity.inType);
  blob.insert(blob.end(), config.begin(), config.end());
  return blob;
}

std::optional<std::vector<uint8_t>> StandardDescriptor(const UsbIdentity& identity, uint8_t type, uint8_t index,
                                                       uint16_t languageId) {
  switch (type) {
    case kDescriptorDevice:
      if (index != 0) return std::nullopt;
      return DeviceDescriptor(identity);
    case kDescriptorConfiguration:
      if (index != 0) return std::nullopt;
      return ConfigurationDescriptor(identity.inType);
    case kDescriptorString: {
      // The language list: one language ID, kEnglishUs, stored low byte first.
      if (index == 0) return std::vector<uint8_t>{4, kDescriptorString, 0x09, 0x04};
      // Only the product string in kEnglishUs exists. Any other index or language gives nothing,
      // which the control endpoint turns into a stall.
      if (index != kProductStringIndex || languageId != kEnglishUs) return std::nullopt;
      // A string descriptor holds at most 126 UTF-16 units.
      const std::size_t units = std::min<std::size_t>(identity.productString.size(), 126);
      // bLength counts the 2 header bytes plus two per unit, so the cap of 126 keeps it at most
      // 254, within one byte. Example: u"SD Duplicator" has 13 units, giving 28 bytes.
      std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * units), kDescriptorString};
      for (std::size_t i = 0; i < units; ++i) PutLE16(d, identity.productString[i]);
      return d;
    }
    default:
      return std::nullopt;
  }
}

// Exact, case-sensitive match; any other name gives nothing.
std::optional<InEndpointType> ParseInEndpointType(const std::string& name) {
  if (name == "bulk") return InEndpointType::Bulk;
  if (name == "interrupt") return InEndpointType::Interrupt;
  return std::nullopt;
}

// Any value other than Interrupt is named "bulk", so this inverts ParseInEndpointType.
const char* InEndpointTypeName(InEndpointType type) { return type == InEndpointType::Interrupt ? "interrupt" : "bulk"; }

}  // namespace nerivo::sim
