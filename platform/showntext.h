// Texts that come from outside the program (host names from any name service, a WhoIs server's answer)
// as the program shows them: control characters as their visible pictures, so that none of them
// reaches a terminal, a window title or a pasted page raw.
#pragma once

#include <QString>

#include <cstddef>
#include <string>

inline constexpr char32_t CONTROL_PICTURES = 0x2400;

// The visible picture of a C0 control character or DEL from the Control Pictures block (U+2400 + code:
// NUL is U+2400, ESC U+241B, DEL U+2421); every other character as it is.
char32_t ControlPicture(char32_t character);

// Appends one code point, as a surrogate pair past U+FFFF.
void AppendCodePoint(QString &text, char32_t character);

// A name's bytes as text: UTF-8, and U+FFFD for every byte that is no UTF-8. The one reading of a name
// in every output, from the JSON report to the window.
QString NameText(const char *bytes);

// A name as it may be written anywhere, in UTF-8: read as NameText reads it, every control character
// (C0 with TAB, CR and LF, and DEL) as its picture, a C1 control (which no picture stands for) as
// U+FFFD, and the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069),
// which would reorder what is shown around the name, left out.
std::string ShownName(const char *bytes);

// The number of characters of UTF-8 text: the columns it takes in fixed-width text.
std::size_t CharacterCount(const std::string &text);
