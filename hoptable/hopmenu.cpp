#include "hopmenu.h"

void ToggleHopIgnored() {}
