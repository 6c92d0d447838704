// The eight options of the program, read from the settings file at start-up and used wherever they apply.
#pragma once

#include "trace/traceoptions.h"

// Relative to the current directory at each access, so the program keeps its settings where it is run.
inline constexpr char SETTINGS_FILE[] = ".\\hopwarden.ini";

// The one instance of the process; every field is 0 until the settings are loaded.
Settings &AppSettings();

// Values taken when a key is missing from the settings file.
inline constexpr int DEFAULT_PING_TIMEOUT = 1000;
inline constexpr int DEFAULT_TRACE_DELAY = 0;
inline constexpr int DEFAULT_PING_DELAY = 0;
inline constexpr int DEFAULT_TRACE_TTL = 32;
inline constexpr int DEFAULT_MAX_HOPS = 32;
inline constexpr int DEFAULT_RETRIES = 0;
inline constexpr int DEFAULT_IGNORE_FIRST = 0;
inline constexpr int DEFAULT_COPY_HTML = 0;

// Inclusive limits that ValidateSettings enforces.
inline constexpr int PING_TIMEOUT_LIMIT = 8000;
inline constexpr int TRACE_TTL_LIMIT = 128;
inline constexpr int MAX_HOPS_LIMIT = 40;
inline constexpr int MIN_RETRIES = 1;
inline constexpr int MAX_RETRIES = 10;

// Puts every out-of-range option of AppSettings() back to a usable value: PingTimeout outside 0..8000
// becomes 1000, a negative TraceDelay or PingDelay 0, TraceTTL outside 0..128 and MaxHops outside 0..40
// become 32, Retries outside 1..10 becomes 1. IgnoreFirst and CopyHTML take any value.
void ValidateSettings();
