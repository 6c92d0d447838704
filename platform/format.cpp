#include "format.h"

#include "platform/msgbox.h"

#include <cstdarg>
#include <cstdio>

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
