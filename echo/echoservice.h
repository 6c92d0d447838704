// The echo service: the ICMP module, loaded at start-up, and the one worker thread that performs
// echo requests, one at a time, for the pingers.
#pragma once

bool StartEchoService();
void StopEchoService();
