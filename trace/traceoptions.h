// The options a trace runs with, as the settings file and the Setup dialog keep them.
#pragma once

struct Settings
{
    int PingTimeout;
    int TraceDelay;
    int PingDelay;
    int TraceTTL;
    int MaxHops;
    int Retries;
    int IgnoreFirst;
    int CopyHTML;
};

// Which family a target name that has addresses of both is traced over; -4 and -6 allow one family only,
// also for a target typed as an address.
enum class FamilyChoice
{
    IPv4First,
    IPv6First,
    IPv4Only,
    IPv6Only
};
