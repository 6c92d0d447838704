#include "setupdialog.h"

#include "settings/options.h"

#include "okcanceldialog.h"
#include "platform/gui/dialog.h"
#include "resources/resourcedata.h"

namespace {

struct OptionControl
{
    int id;
    int Settings::*field;
};

// The controls of template 118 and the options they show; the edits in the order OK reads them.
const OptionControl optionEdits[] = {
    { 1016, &Settings::PingTimeout },
    { 1012, &Settings::TraceDelay },
    { 1013, &Settings::PingDelay },
    { 1014, &Settings::TraceTTL },
    { 1018, &Settings::MaxHops },
    { 1019, &Settings::Retries },
};

const OptionControl optionBoxes[] = {
    { 1020, &Settings::IgnoreFirst },
    { 1021, &Settings::CopyHTML },
};

void showOptions(HWND dialog)
{
    const Settings &options = AppSettings();
    for (const OptionControl &edit : optionEdits)
        SetDlgItemInt(dialog, edit.id, UINT(options.*edit.field), FALSE);
    for (const OptionControl &box : optionBoxes)
        CheckDlgButton(dialog, box.id, (options.*box.field & 1) ? BST_CHECKED : BST_UNCHECKED);
}

// Text the read cannot translate stores 0; a number above the largest int wraps to a negative one,
// which ValidateSettings then treats as out of range.
void storeOptions(HWND dialog)
{
    Settings &options = AppSettings();
    for (const OptionControl &edit : optionEdits)
        options.*edit.field = int(GetDlgItemInt(dialog, edit.id, nullptr, FALSE));
    for (const OptionControl &box : optionBoxes)
        options.*box.field = int(IsDlgButtonChecked(dialog, box.id) & 1);
    ValidateSettings();
}

} // namespace

void ShowSetupDialog(HWND owner)
{
    ShowOkCancelDialog<showOptions, storeOptions>(IDD_SETUP, owner);
}
