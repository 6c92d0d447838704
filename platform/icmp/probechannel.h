// A handle whose echoes hopwarden-probe sends: for a user who may open neither a datagram nor a raw ICMP
// socket, where the probe program of this installation holds CAP_NET_RAW.
#pragma once

#include "platform/icmp/probebackend.h"

#include <memory>

namespace icmp {

// A channel of the family over a probe program of its own, or null with errno set when the program is
// missing, cannot be started or serves not this family (EPERM: it could open no raw socket of it).
std::unique_ptr<ProbeChannel> openProbeChannel(ProbeFamily family);

} // namespace icmp
