#pragma once

// The hop table to the clipboard, as fixed-width text or, with the CopyHTML option, wrapped in HTML.
void CopyTraceToClipboard();
