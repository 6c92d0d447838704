/*
 * Produces null-terminated C strings of bounded length: in the caller's field, in static buffers
 * that all callers share, or on the stack for a message box.
 */
#include "format.h"

#include "platform/msgbox.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void CopyText(char *field, const char *text, std::size_t limit)
{
    std::size_t length = text ? strnlen(text, limit + 1) : 0;
    if (length > limit) {
        // text[length] is the first byte left out; while it continues a character, the cut moves
        // back. With limit 4 and the bytes a b c C3 A9, A9 moves it to 3 and C3 stops it, leaving
        // abc.
        length = limit;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    }
    if (length)
        std::memcpy(field, text, length);
    field[length] = '\0';
}

const char *DottedAddress(DWORD address)
{
    static char text[16];
    const auto *bytes = reinterpret_cast<const unsigned char *>(&address);
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

const char *DecimalText(int value)
{
    static char text[33];
    std::snprintf(text, sizeof text, "%d", value);
    return text;
}

int ShowMessage(HWND owner, const char *caption, UINT type, const char *format, ...)
{
    char text[MESSAGE_TEXT_LIMIT + 1];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return MessageBox(owner, text, caption, type);
}
