#pragma once
// User discovery as the bridge's poll loops use it.
#include "vardeko/bot_discovery/ingress.hpp"
#include "vardeko/bot_discovery/pending.hpp"
#include "vardeko/bot_discovery/storage.hpp"
