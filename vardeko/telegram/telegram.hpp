#pragma once
// The Telegram client module whole: update records and parsing, rich message
// flattening, errors and their markers, send confirmations, the client and
// its transport, text chunking, file transfer (media, voice notes,
// downloads) and voice rate-limit pauses.
// Callers that need one topic include that topic's header instead.
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/confirmations.hpp"
#include "vardeko/telegram/errors.hpp"
#include "vardeko/telegram/records.hpp"
#include "vardeko/telegram/rich_message.hpp"
#include "vardeko/telegram/text.hpp"
#include "vardeko/telegram/transport.hpp"
#include "vardeko/telegram/updates.hpp"
#include "vardeko/telegram/voice_retry.hpp"
