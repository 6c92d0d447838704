/*
 * Keeps the layouts of the program's dialogs as constant tables and looks them up by id. An item
 * array lists a dialog's controls with their kind, id, text, position, size and style; the
 * template table joins the array to a title, a dialog size and a font. DialogResource() hands out
 * a reference into that table, so nothing is built or allocated here and the caller owns nothing.
 */
#include "resourcedata.h"

namespace {

using Kind = ControlKind;
namespace Style = ControlStyle;

// Controls are placed by their coordinates, not by their order here: the lines of text stand at
// heights 5, 18, 31 and 44, though the one at 44 is listed before the one at 31. An id of -1 marks
// fixed text that shares its id with others and so cannot be looked up by it.
const DialogItem aboutItems[] = {
    { Kind::DefPushButton, IDOK, "OK", 65, 57, 50, 14, Style::TabStop },
    { Kind::CenterText, IDC_ABOUT_TITLE, "", 38, 5, 105, 10, Style::None },
    { Kind::CenterText, -1, "Route tracer", 56, 18, 68, 8, Style::None },
    { Kind::CenterText, -1, "for Linux", 67, 44, 46, 8, Style::None },
    { Kind::Icon, IDC_ABOUT_ICON, "", 10, 20, 20, 20, Style::Border },
    { Kind::LeftText, -1, "ICMP, Qt 6, C++20", 56, 31, 68, 8, Style::None },
};

// A caption and its field are tied only by their height: "Max hops" at 61 belongs to field 1018,
// also at 61. The rows are 14 apart, and captions end at 10 + 115 = 125, just short of the fields
// at 130. To move a row, change both entries. The ids do not follow the order of the rows.
const DialogItem setupItems[] = {
    { Kind::Edit, 1016, "", 130, 5, 40, 12, Style::TabStop | Style::Border },
    { Kind::Edit, 1012, "", 130, 19, 40, 12, Style::TabStop | Style::Border },
    { Kind::Edit, 1013, "", 130, 33, 40, 12, Style::TabStop | Style::Border },
    { Kind::Edit, 1014, "", 130, 47, 40, 12, Style::TabStop | Style::Border },
    { Kind::Edit, 1018, "", 130, 61, 40, 12, Style::TabStop | Style::Border },
    { Kind::Edit, 1019, "", 130, 75, 40, 12, Style::TabStop | Style::Border },
    { Kind::CheckBox, 1020, "Ignore first hop", 10, 88, 129, 10, Style::TabStop | Style::LeftText },
    { Kind::CheckBox, 1021, "Copy to clipboard in HTML format", 10, 101, 129, 10, Style::TabStop | Style::LeftText },
    { Kind::DefPushButton, IDOK, "OK", 181, 5, 50, 14, Style::TabStop },
    { Kind::PushButton, IDCANCEL, "Cancel", 181, 22, 50, 14, Style::TabStop },
    { Kind::LeftText, -1, "Ping timeout value (ms)", 10, 5, 115, 10, Style::None },
    { Kind::LeftText, -1, "Delay between traces (ms)", 10, 19, 115, 10, Style::None },
    { Kind::LeftText, -1, "Delay between pings (ms)", 10, 33, 115, 10, Style::None },
    { Kind::LeftText, -1, "Default TLL for trace (ms)", 10, 47, 115, 10, Style::None },
    { Kind::LeftText, -1, "Max hops", 10, 61, 115, 10, Style::None },
    { Kind::LeftText, -1, "Max retries per initial ping", 10, 75, 115, 10, Style::None },
};

// The probe: the protocol's box lists ICMP echo, UDP and TCP; an empty port is the protocol's own.
const DialogItem probeItems[] = {
    { Kind::DropDownList, IDC_PROBE_PROTOCOL, "", 70, 5, 60, 50, Style::TabStop },
    { Kind::Edit, IDC_PROBE_PORT, "", 70, 20, 60, 12, Style::TabStop | Style::Border },
    { Kind::Edit, IDC_PROBE_SIZE, "", 70, 35, 60, 12, Style::TabStop | Style::Border },
    { Kind::DefPushButton, IDOK, "OK", 140, 5, 50, 14, Style::TabStop },
    { Kind::PushButton, IDCANCEL, "Cancel", 140, 22, 50, 14, Style::TabStop },
    { Kind::LeftText, -1, "Protocol", 10, 7, 55, 10, Style::None },
    { Kind::LeftText, -1, "Port (UDP, TCP)", 10, 22, 55, 10, Style::None },
    { Kind::LeftText, -1, "Data (bytes)", 10, 37, 55, 10, Style::None },
};

// In template order, which is the tab order. The three captions are right-aligned by the window itself,
// and the server box's height includes its dropped list.
const DialogItem whoisItems[] = {
    { Kind::DefPushButton, IDOK, "Whois", 225, 5, 50, 14, Style::TabStop },
    { Kind::PushButton, IDCANCEL, "Exit", 225, 37, 50, 14, Style::TabStop },
    { Kind::LeftText, -1, "Domain name", 5, 8, 45, 10, Style::None },
    { Kind::Edit, IDC_WHOIS_DOMAIN, "", 60, 5, 160, 13, Style::TabStop | Style::Border },
    { Kind::MultiLineEdit, IDC_WHOIS_ANSWER, "", 5, 57, 315, 134, Style::TabStop | Style::Border },
    { Kind::LeftText, -1, "Status", 5, 24, 45, 10, Style::None },
    { Kind::LeftText, IDC_WHOIS_STATUS, "", 60, 21, 160, 13, Style::Border },
    { Kind::LeftText, IDC_WHOIS_SERVER_LABEL, "Server", 5, 39, 45, 10, Style::None },
    { Kind::ComboBox, IDC_WHOIS_SERVER, "", 60, 37, 160, 60, Style::TabStop },
    { Kind::PushButton, IDC_WHOIS_STOP, "Stop", 225, 21, 50, 14, Style::TabStop },
    { Kind::Animation, IDC_WHOIS_ANIMATION, "Animate1", 285, 5, 34, 34, Style::TabStop | Style::Border },
};

// The first entry doubles as the fallback of DialogResource(), so reordering changes what an
// unknown id gets. std::size takes the count from the array itself, so adding a control needs no
// second edit, but the dialog's size does not follow: the Whois answer box ends at 5 + 315 = 320
// across and 57 + 134 = 191 down, within 327 by 197.
const DialogTemplate dialogs[] = {
    { IDD_ABOUT, "Hopwarden", 0, 0, 182, 76, "MS Sans Serif", 8, true, aboutItems, std::size(aboutItems) },
    { IDD_SETUP, "Hopwarden - Setup", 0, 0, 238, 116, "MS Sans Serif", 8, true, setupItems, std::size(setupItems) },
    { IDD_PROBE, "Hopwarden - Probe", 0, 0, 197, 54, "MS Sans Serif", 8, true, probeItems, std::size(probeItems) },
    { IDD_WHOIS, "Hopwarden - Whois", 0, 0, 327, 197, "MS Sans Serif", 8, false, whoisItems, std::size(whoisItems) },
};

} // namespace

// The reference stays valid for the whole run, since the table is static.
const DialogTemplate &DialogResource(int id)
{
    // Taken by reference on purpose: a copy would die with the loop, and the returned reference
    // with it.
    for (const DialogTemplate &dialog : dialogs)
        if (dialog.id == id)
            return dialog;
    // An id without an entry gets the About dialog instead of an error, so a dialog left out of
    // the table shows up as that one.
    return dialogs[0];
}
