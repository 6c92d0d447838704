#include "resourcedata.h"

namespace {

using Kind = ControlKind;
namespace Style = ControlStyle;

const DialogItem aboutItems[] = {
    {Kind::DefPushButton, IDOK, "OK", 65, 57, 50, 14, Style::TabStop},
    {Kind::CenterText, IDC_ABOUT_TITLE, "", 38, 5, 105, 10, Style::None},
    {Kind::CenterText, -1, "Route tracer", 56, 18, 68, 8, Style::None},
    {Kind::CenterText, -1, "for Linux", 67, 44, 46, 8, Style::None},
    {Kind::Icon, IDC_ABOUT_ICON, "", 10, 20, 20, 20, Style::Border},
    {Kind::LeftText, -1, "ICMP, Qt 6, C++20", 56, 31, 68, 8, Style::None},
};

const DialogItem setupItems[] = {
    {Kind::Edit, 1016, "", 130, 5, 40, 12, Style::TabStop | Style::Border},
    {Kind::Edit, 1012, "", 130, 19, 40, 12, Style::TabStop | Style::Border},
    {Kind::Edit, 1013, "", 130, 33, 40, 12, Style::TabStop | Style::Border},
    {Kind::Edit, 1014, "", 130, 47, 40, 12, Style::TabStop | Style::Border},
    {Kind::Edit, 1018, "", 130, 61, 40, 12, Style::TabStop | Style::Border},
    {Kind::Edit, 1019, "", 130, 75, 40, 12, Style::TabStop | Style::Border},
    {Kind::CheckBox, 1020, "Ignore first hop", 10, 88, 129, 10, Style::TabStop | Style::LeftText},
    {Kind::CheckBox, 1021, "Copy to clipboard in HTML format", 10, 101, 129, 10, Style::TabStop | Style::LeftText},
    {Kind::DefPushButton, IDOK, "OK", 181, 5, 50, 14, Style::TabStop},
    {Kind::PushButton, IDCANCEL, "Cancel", 181, 22, 50, 14, Style::TabStop},
    {Kind::LeftText, -1, "Ping timeout value (ms)", 10, 5, 115, 10, Style::None},
    {Kind::LeftText, -1, "Delay between traces (ms)", 10, 19, 115, 10, Style::None},
    {Kind::LeftText, -1, "Delay between pings (ms)", 10, 33, 115, 10, Style::None},
    {Kind::LeftText, -1, "Default TLL for trace (ms)", 10, 47, 115, 10, Style::None},
    {Kind::LeftText, -1, "Max hops", 10, 61, 115, 10, Style::None},
    {Kind::LeftText, -1, "Max retries per initial ping", 10, 75, 115, 10, Style::None},
};

const DialogTemplate dialogs[] = {
    {IDD_ABOUT, "Hopwarden", 0, 0, 182, 76, "MS Sans Serif", 8, true, aboutItems, std::size(aboutItems)},
    {IDD_SETUP, "Hopwarden - Setup", 0, 0, 238, 116, "MS Sans Serif", 8, true, setupItems, std::size(setupItems)},
};

} // namespace

const DialogTemplate &DialogResource(int id)
{
    for (const DialogTemplate &dialog : dialogs)
        if (dialog.id == id)
            return dialog;
    return dialogs[0];
}
