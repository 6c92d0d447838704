// The lists of recently used entries behind editable drop-down boxes, kept in sections of a profile
// file as "Selected=<position>" and the keys "1", "2", ... holding the entries in order.
#pragma once

class QComboBox;

inline constexpr int RECENT_LIST_LIMIT = 16;

// Fills the box with the entries of the section, up to the first missing or empty key, and shows entry
// "Selected" (1 when missing) in the edit field; the field stays empty when there is no such entry.
// Returns Selected as read.
int LoadRecentList(QComboBox *box, const char *section, const char *fileName);

// Puts text at the top of the list unless it is empty or already there in any letter case, dropping the
// bottom entry when the list is full. The edit field keeps its text.
void AddRecentEntry(QComboBox *box, const char *text);

// Replaces the section by the box's entries, with Selected at the first entry equal to currentText in
// any letter case, or at 1.
void SaveRecentList(QComboBox *box, const char *section, const char *currentText, const char *fileName);
