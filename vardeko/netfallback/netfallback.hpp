#pragma once
// The IPv4 fallback of the cloud Bot API host: the pin (pin.hpp) and the
// address lookup it probes with (lookup.hpp). Include the topic you use.
#include "vardeko/netfallback/lookup.hpp"
#include "vardeko/netfallback/pin.hpp"
