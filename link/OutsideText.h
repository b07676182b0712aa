// Text that comes from outside the program, made fit to show or to write
// into a line of a log, a report or a record file.
#pragma once

#include <cstddef>
#include <string>

namespace nerivo {

// Text from outside the program (a box's texts, file names, what the
// system says) made safe to show or write as part of one line: every
// control character but the tab becomes a visible escape, so it can neither
// break the line nor steer a terminal. C0 controls and DEL read "\x1b"; C1
// controls (as UTF-8, NEL among them), the line and paragraph separators and
// the bidirectional overrides read "\u0085"; a byte 0x80-0x9f that is not
// part of a UTF-8 character reads "\x9b" (read as Latin-1 it would be a C1
// control). Other bytes that are not UTF-8 stay as they are. With
// `keepLineBreaks` CR and LF stay too, for a text whose line ends are the
// program's own. The result holds no control character (but those kept),
// so escaping it again changes nothing.
std::string EscapeControlBytes(const std::string& text, bool keepLineBreaks = false);

// The text as valid UTF-8: its UTF-8 characters as they are, every other
// byte taken as a Latin-1 character, so no text is lost to a conversion.
std::string Utf8OrLatin1(const std::string& text);

// Length of the valid UTF-8 character at `text[i]`, 0 when none starts there
// (a stray, overlong or surrogate sequence, or one cut short by the end).
std::size_t Utf8CharacterAt(const std::string& text, std::size_t i);

}  // namespace nerivo
