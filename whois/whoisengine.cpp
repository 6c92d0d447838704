#include "whoisengine.h"

bool InitWhois() { return true; }
void ShutdownWhois() {}
