/*
 * Decodes a name's bytes to code points, drops or replaces those that would act on the display,
 * and encodes the rest as UTF-8 again.
 */
#include "showntext.h"

#include <QList>

namespace {

constexpr char32_t DELETE_CHARACTER = 0x7F;
constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

bool isBidiControl(char32_t character)
{
    return character == 0x061C || character == 0x200E || character == 0x200F
        || (character >= 0x202A && character <= 0x202E) || (character >= 0x2066 && character <= 0x2069);
}

bool isC1Control(char32_t character)
{
    return character >= 0x80 && character <= 0x9F;
}

} // namespace

char32_t ControlPicture(char32_t character)
{
    if (character < 0x20)
        return CONTROL_PICTURES + character;
    // DEL does not follow the offset rule: 0x2400 + 0x7F would give U+247F, not its picture
    // U+2421.
    if (character == DELETE_CHARACTER)
        return CONTROL_PICTURES + 0x21;
    return character;
}

void AppendCodePoint(QString &text, char32_t character)
{
    if (QChar::requiresSurrogates(character)) {
        text += QChar(QChar::highSurrogate(character));
        text += QChar(QChar::lowSurrogate(character));
    } else {
        text += QChar(char16_t(character));
    }
}

QString NameText(const char *bytes)
{
    // A null pointer reads as an empty name.
    return QString::fromUtf8(bytes ? bytes : "");
}

std::string ShownName(const char *bytes)
{
    const QString name = NameText(bytes);
    QString shown;
    shown.reserve(name.size());
    // Goes by whole code points, so that a surrogate pair is tested and appended as one character.
    for (const char32_t character : name.toUcs4()) {
        if (isBidiControl(character))
            continue;
        // ControlPicture returns C1 controls unchanged, so they are replaced here.
        AppendCodePoint(shown, isC1Control(character) ? REPLACEMENT_CHARACTER : ControlPicture(character));
    }
    return shown.toStdString();
}

std::size_t CharacterCount(const std::string &text)
{
    std::size_t count = 0;
    // Skips UTF-8 continuation bytes (10xxxxxx): C3 A9 counts as one character.
    for (const char byte : text)
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80)
            ++count;
    return count;
}
