#pragma once
// The configuration module: every installation setting of the bridge.
// Include the group header you need when only one group is used.
#include "vardeko/config_core.hpp"
#include "vardeko/config_paths.hpp"
#include "vardeko/config_transport.hpp"
#include "vardeko/config_timeouts.hpp"
#include "vardeko/config_harness_catalogue.hpp"
#include "vardeko/config_channels.hpp"
#include "vardeko/config_harness.hpp"
#include "vardeko/config_mcp.hpp"
#include "vardeko/config_lane.hpp"
#include "vardeko/config_turns.hpp"
#include "vardeko/config_prompts.hpp"
#include "vardeko/config_efforts.hpp"
#include "vardeko/config_models.hpp"
#include "vardeko/config_providers.hpp"
