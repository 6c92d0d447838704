// The profile functions: named values in "[section]" groups of "key=value" lines in a text file that users
// also edit by hand, so every write keeps what it does not change byte for byte.
//
// Section and key names match without regard to ASCII letter case. A backslash in a file name is a path
// separator. Lines keep their own CR LF or LF ends; lines added take the end of the file's first line, CR LF
// in a new file. Every write replaces the file as a whole (temporary file, fsync, rename); a write that
// cannot be done returns FALSE and leaves the file as it was.
#pragma once

#include "wintypes.h"

// The leading decimal number of the value (blanks, an optional minus sign, digits up to the first other
// character), clamped to the range of a signed 32-bit value and returned as its bit pattern; 0 when the
// key is there without digits, defaultValue when it is not there.
UINT GetPrivateProfileIntA(const char *section, const char *key, int defaultValue, const char *fileName);

// Copies the value, or defaultValue (nullptr for "") when the key is not there, into buffer, cut to
// size - 1 characters and a NUL; returns the number of characters copied. Blanks around the value and one
// pair of double quotation marks around it are not part of it.
DWORD GetPrivateProfileStringA(
    const char *section, const char *key, const char *defaultValue, char *buffer, DWORD size, const char *fileName);

// Sets the key to value: in place when the key is there, else at the end of its section, else in a new
// section at the end of the file. value == nullptr deletes the key, key == nullptr the whole section.
// A value that would not read back as written (blanks at either end, quotation marks around it) is
// written inside quotation marks. Names or values holding a line break, a section name holding ']' and
// a key that holds '=' or reads as a comment or section line are refused with FALSE.
BOOL WritePrivateProfileStringA(const char *section, const char *key, const char *value, const char *fileName);

// Replaces every key of the section by entries, a run of "key=value\0" strings ended by an extra "\0"
// ("" is an empty run: the section stays, empty). Other lines in the section stay. entries == nullptr
// deletes the section. An entry without '=' or with a line break refuses the whole call with FALSE.
BOOL WritePrivateProfileSectionA(const char *section, const char *entries, const char *fileName);
