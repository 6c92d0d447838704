#pragma once

// The WhoIs client: its hidden window is made at start-up and destroyed at shutdown.
bool InitWhois();
void ShutdownWhois();
