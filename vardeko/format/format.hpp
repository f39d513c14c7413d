#pragma once
// Telegram formatting: agent Markdown as Telegram HTML (code, links, tables,
// blockquotes, headers, lists and emphasis), the plain-text fallback of that
// HTML, and the chat cards and pipe tables of command replies.
#include "vardeko/format/text.hpp"
#include "vardeko/format/stash.hpp"
#include "vardeko/format/links.hpp"
#include "vardeko/format/table_cells.hpp"
#include "vardeko/format/tables.hpp"
#include "vardeko/format/quotes.hpp"
#include "vardeko/format/plain.hpp"
#include "vardeko/format/cards.hpp"
#include "vardeko/format/telegram_html.hpp"
