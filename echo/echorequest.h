// The request slot between the UI thread's pingers and an echo worker (echo service only).
#pragma once

#include "platform/icmp/icmpapi.h"
#include "platform/ipaddress.h"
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
    // An IPv6 destination goes by Icmp6SendEcho2, and its reply area holds an ICMPV6_ECHO_REPLY.
    IpAddress destination6;
    void *payload = nullptr;
    WORD payloadSize = 0;
    IP_OPTION_INFORMATION *options = nullptr;
    void *replyArea = nullptr;
    DWORD replyAreaSize = 0;
    DWORD timeout = 0;
    // Tells a request from the one that replaced it, so an outcome only ever reaches its own request.
    std::uint64_t number = 0;
};

// A new ICMP handle (ICMPv6 with ipv6), or INVALID_HANDLE_VALUE; nullptr when the ICMP module is not
// loaded or has no ICMPv6 functions.
HANDLE EchoCreateHandle(bool ipv6 = false);
// A new flow handle (UDP probes toward port, or TCP ones with tcp), or INVALID_HANDLE_VALUE; nullptr
// when the ICMP module is not loaded or has no flow probes.
HANDLE EchoCreateFlowHandle(bool ipv6, bool tcp, WORD port);
void EchoCloseHandle(HANDLE handle);
