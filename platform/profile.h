// The profile functions: named values in "[section]" groups of "key=value" lines in a text file that users
// also edit by hand, so every write keeps what it does not change byte for byte.
//
// Section and key names match without regard to ASCII letter case. A backslash in a file name is a path
// separator. Lines keep their own CR LF or LF ends; lines added take the end of the file's first line, CR LF
// in a new file. Values are bytes: what is written reads back byte for byte, whatever its encoding.
//
// A save replaces the file as a whole: the text goes to ".NAME.tmp" in the file's folder, is synced and
// renamed over the file, so that a crash at any moment leaves the old file or the new one; a temporary
// file that a killed save left is reused by the next. A symbolic link keeps pointing at its target,
// which is what gets replaced. A file with other hard links is rewritten in place instead, so that
// the links stay one file. A file whose owner may not write it (mode 0444) is never changed, also not
// by root. A write that cannot be done returns FALSE and leaves the file as it was.
//
// Outside a batch every call reads the file and every write saves it. A batch (BeginProfileUpdate ...
// CommitProfileUpdate) reads the file once; the calls on that file name in between read and change
// that copy, and the commit saves it once, if anything changed.
#pragma once

#include "wintypes.h"

#include <string>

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

// The folder that relative file names are taken from, in place of the current folder; "" restores the
// current folder. Set once at start, before any file is read.
void SetProfileFolder(const std::string &folder);

// Starts a batch on the file; false when the file is there but cannot be read (then the batch's writes
// fail and its reads give the defaults). Batches nest: only the outermost commit saves.
bool BeginProfileUpdate(const char *fileName);

// Ends the batch and saves what it changed. False when the batch could not read the file or the save
// failed; *error (when given) then holds the file's path and the reason, as "PATH: REASON", for the
// user to hear of once. Nothing of the batch is kept in memory afterwards, saved or not.
bool CommitProfileUpdate(const char *fileName, std::string *error);

// Ends the batch without saving it (an inner batch's changes stay with the outer one).
void AbandonProfileUpdate(const char *fileName);

// A batch for a scope: abandoned when it goes out of scope without commit().
class ProfileBatch
{
public:
    explicit ProfileBatch(const char *fileName);
    ~ProfileBatch();
    ProfileBatch(const ProfileBatch &) = delete;
    ProfileBatch &operator=(const ProfileBatch &) = delete;

    // False when the file was there but could not be read.
    bool loaded() const { return m_loaded; }
    bool commit(std::string *error = nullptr);

private:
    std::string m_fileName;
    bool m_open;
    bool m_loaded = false;
};
