#include "clipboard.h"

void CopyTraceToClipboard() {}
