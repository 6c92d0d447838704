#include "whoisdialog.h"

void OnWhoisCommand() {}
void OnHopWhoisCommand() {}
HWND WhoisDialogWindow() { return nullptr; }
