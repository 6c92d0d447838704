#include "options.h"

namespace {

// Constant-initialised to zeros, so it is ready before any other static initialiser could ask for it.
Settings instance {};

} // namespace

Settings &AppSettings()
{
    return instance;
}

void ValidateSettings()
{
    Settings &s = instance;
    if (s.PingTimeout < 0 || s.PingTimeout > PING_TIMEOUT_LIMIT)
        s.PingTimeout = DEFAULT_PING_TIMEOUT;
    if (s.TraceDelay < 0)
        s.TraceDelay = 0;
    if (s.PingDelay < 0)
        s.PingDelay = 0;
    if (s.TraceTTL < 0 || s.TraceTTL > TRACE_TTL_LIMIT)
        s.TraceTTL = DEFAULT_TRACE_TTL;
    if (s.MaxHops < 0 || s.MaxHops > MAX_HOPS_LIMIT)
        s.MaxHops = DEFAULT_MAX_HOPS;
    if (s.Retries < MIN_RETRIES || s.Retries > MAX_RETRIES)
        s.Retries = MIN_RETRIES;
}
