// Showing and hiding the hop list's columns.
#pragma once

#include "trace/columns.h"

// For a hidden column, respectively a visible one; any other call is ignored. Both rewrite every row.
void ShowColumn(int kind);
void HideColumn(int kind);
