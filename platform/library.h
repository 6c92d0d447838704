// Loading libraries while the program runs.
#pragma once

#include "wintypes.h"

#include <string>

using HMODULE = void *;
using FARPROC = void (*)();

// Loads a library by name. The platform's own module names map to the program's modules: "ICMP.DLL"
// is the ICMP echo module, found through $HOPWARDEN_ICMP_MODULE when that is set (and the process runs
// with no more privileges than its user's), else next to the executable, else in the installed module
// folder relative to it (relative to the programs' folder or to the private one, wherever it runs from). Any other name
// goes to the dynamic loader as it is.
HMODULE LoadLibrary(const char *name);
FARPROC GetProcAddress(HMODULE module, const char *name);
BOOL FreeLibrary(HMODULE module);

// The path of one of the program's own executables (the window, the exporter): beside the executable
// or in the installed private folder relative to it; empty when there is none.
std::string FindProgramFile(const char *fileName);
