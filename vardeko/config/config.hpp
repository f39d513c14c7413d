#pragma once
// The configuration module: every installation setting of the bridge.
// Include the group header you need when only one group is used.
#include "vardeko/config/core.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/config/timeouts.hpp"
#include "vardeko/config/harness_catalogue.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/config/harness.hpp"
#include "vardeko/config/mcp.hpp"
#include "vardeko/config/lane.hpp"
#include "vardeko/config/turns.hpp"
#include "vardeko/config/prompts.hpp"
#include "vardeko/config/efforts.hpp"
#include "vardeko/config/models.hpp"
#include "vardeko/config/providers.hpp"
