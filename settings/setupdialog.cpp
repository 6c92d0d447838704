/*
 * Answers a request for the setup dialog by returning at once.
 */
#include "setupdialog.h"

void ShowSetupDialog(HWND) {}
