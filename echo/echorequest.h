// The request slot between the UI thread's pingers and an echo worker (echo service only).
#pragma once

#include "platform/icmp/icmpapi.h"
#include "platform/wintypes.h"

#include <cstdint>

class CPinger;

struct EchoRequest
{
    CPinger *pinger = nullptr; // cleared when the pinger is destroyed; results count only while set
    HWND window = nullptr;
    UINT message = 0;
    HANDLE icmpHandle = nullptr;
    IPAddr destination = 0;
    void *payload = nullptr;
    WORD payloadSize = 0;
    IP_OPTION_INFORMATION *options = nullptr;
    void *replyArea = nullptr;
    DWORD replyAreaSize = 0;
    DWORD timeout = 0;
    // Tells a request from the one that replaced it, so an outcome only ever reaches its own request.
    std::uint64_t number = 0;
};

// A new ICMP handle, or INVALID_HANDLE_VALUE; nullptr when the ICMP module is not loaded.
HANDLE EchoCreateHandle();
void EchoCloseHandle(HANDLE handle);
