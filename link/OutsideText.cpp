/*
 * Makes outside text fit for one line of output. Utf8CharacterAt checks whether a valid UTF-8
 * character starts at a position, and both public transforms walk the text with it.
 * EscapeControlBytes calls DecodeUtf8 only on a sequence already checked, so the decoder does no
 * checks of its own. Utf8OrLatin1 re-encodes as two bytes each byte that starts no valid
 * character.
 */
#include "link/OutsideText.h"

#include <cstdio>

namespace nerivo {

namespace {

char32_t DecodeUtf8(const std::string& text, std::size_t i, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  if (length == 1) return byte(0);
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C3 A9, 0x03 shifted by six, OR 0x29, gives 0xE9.
  char32_t code = byte(0) & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (byte(k) & 0x3F);
  return code;
}

// Characters that move or reorder what follows them on a line.
bool IsLayoutControl(char32_t code) {
  return (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::size_t Utf8CharacterAt(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 can only start overlong forms, and F5 and above lie beyond U+10FFFF, so they fall to
  // the return 0 below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 needs A0 or more to refuse overlong forms, and ED stops at 9F to refuse surrogates.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size test comes first, so a sequence cut short by the end is refused before any byte past
  // it is read.
  if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

std::string EscapeControlBytes(const std::string& text, bool keepLineBreaks) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    char escape[12];
    if (byte < 0x80) {
      const bool kept = c == '\t' || (keepLineBreaks && (c == '\r' || c == '\n'));
      if ((byte < 0x20 && !kept) || byte == 0x7F) {
        std::snprintf(escape, sizeof escape, "\\x%02x", byte);
        out += escape;
      } else {
        out += c;
      }
      ++i;
      continue;
    }
    const std::size_t length = Utf8CharacterAt(text, i);
    if (length == 0) {
      // A stray byte from 0x80 to 0x9F is escaped because Latin-1 would show it as a C1 control. A
      // byte from 0xA0 up is passed through as it is.
      if (byte <= 0x9F) {
        std::snprintf(escape, sizeof escape, "\\x%02x", byte);
        out += escape;
      } else {
        out += c;
      }
      ++i;
      continue;
    }
    const char32_t code = DecodeUtf8(text, i, length);
    if (IsLayoutControl(code)) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
      out += escape;
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

std::string Utf8OrLatin1(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8CharacterAt(text, i);
    if (length > 0) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i++]);
    // Byte 0xE9 becomes C3 A9: the top two bits go into the lead byte and the low six into the
    // continuation byte.
    out += static_cast<char>(0xC0 | (byte >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3F));
  }
  return out;
}

}  // namespace nerivo
