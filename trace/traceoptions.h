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
