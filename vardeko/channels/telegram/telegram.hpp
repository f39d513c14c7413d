#pragma once
// The Telegram channel whole: its definitions, update normalisation and
// long-poll ingress. Callers that need one topic include that topic's header.
#include "vardeko/channels/telegram/definitions.hpp"
#include "vardeko/channels/telegram/ingress.hpp"
#include "vardeko/channels/telegram/normalize.hpp"
