#include "recentlist.h"

#include "platform/format.h"
#include "platform/profile.h"

#include <QByteArray>
#include <QComboBox>

namespace {

constexpr int entryLimit = 255;

// A value cut at the length limit may end inside a UTF-8 sequence; the broken tail would come back
// as a replacement character and be saved as such.
int withoutBrokenTail(const char *text, int length)
{
    int lead = length;
    while (lead > 0 && length - lead < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
        --lead;
    if (lead == 0)
        return length;
    const auto first = static_cast<unsigned char>(text[lead - 1]);
    const int needed = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    return length - (lead - 1) < needed ? lead - 1 : length;
}

int positionOf(const QComboBox *box, const QString &text)
{
    for (int i = 0; i < box->count(); ++i)
        if (box->itemText(i).compare(text, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

} // namespace

int LoadRecentList(QComboBox *box, const char *section, const char *fileName)
{
    box->setInsertPolicy(QComboBox::NoInsert);
    // A plain drop-down box: what is typed is what is taken, never a recent entry that it begins.
    box->setCompleter(nullptr);
    box->clear();
    box->clearEditText();
    for (int k = 1;; ++k) {
        char text[entryLimit + 1];
        const DWORD length = GetPrivateProfileStringA(section, DecimalText(k), "", text, sizeof text, fileName);
        if (length == 0)
            break;
        const int kept = int(length) == entryLimit ? withoutBrokenTail(text, entryLimit) : int(length);
        // The entry's own bytes go back to the file as they came, also where they are no UTF-8.
        box->addItem(QString::fromUtf8(text, kept), QByteArray(text, kept));
    }
    const int selected = int(GetPrivateProfileIntA(section, "Selected", 1, fileName));
    if (selected >= 1 && selected <= box->count()) {
        box->setCurrentIndex(selected - 1);
    } else {
        box->setCurrentIndex(-1);
        box->clearEditText();
    }
    return selected;
}

void AddRecentEntry(QComboBox *box, const char *text)
{
    if (!text || !*text)
        return;
    const QString entry = QString::fromUtf8(text);
    if (positionOf(box, entry) >= 0)
        return;

    // QComboBox makes the first item of an empty list current and moves off a removed current item, and
    // either would rewrite the edit field; the index and text are put back as they were.
    const QString editText = box->currentText();
    int current = box->currentIndex();
    if (box->count() >= RECENT_LIST_LIMIT) {
        const int last = box->count() - 1;
        if (current == last)
            current = -1;
        box->removeItem(last);
    }
    box->insertItem(0, entry, QByteArray(text));
    box->setCurrentIndex(current >= 0 ? current + 1 : -1);
    if (box->currentText() != editText)
        box->setEditText(editText);
}

void SaveRecentList(QComboBox *box, const char *section, const char *currentText, const char *fileName)
{
    // One save of the whole section: a list is never left half written.
    ProfileBatch batch(fileName);
    WritePrivateProfileSectionA(section, "", fileName);
    const int position = positionOf(box, QString::fromUtf8(currentText ? currentText : ""));
    WritePrivateProfileStringA(section, "Selected", DecimalText(position >= 0 ? position + 1 : 1), fileName);
    for (int i = 0; i < box->count(); ++i) {
        const QByteArray bytes = box->itemData(i).toByteArray();
        const QByteArray entry = QString::fromUtf8(bytes) == box->itemText(i) ? bytes : box->itemText(i).toUtf8();
        WritePrivateProfileStringA(section, DecimalText(i + 1), entry.constData(), fileName);
    }
    batch.commit();
}
