#pragma once

// The text of an ICMP IP status code; a constant that callers may keep.
const char *IpStatusText(int code);
