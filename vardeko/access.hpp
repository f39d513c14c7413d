#pragma once
// The access registry: who may use which bot, node and thread, kept per
// channel in access.json, and the transaction around every change of it.
#include "vardeko/access_records.hpp"
#include "vardeko/access_transaction.hpp"
#include "vardeko/access_cleaning.hpp"
#include "vardeko/access_document.hpp"
#include "vardeko/access_store.hpp"
#include "vardeko/access_writers.hpp"
#include "vardeko/access_rules.hpp"
#include "vardeko/access_owners.hpp"
#include "vardeko/access_queries.hpp"
#include "vardeko/access_grants.hpp"
#include "vardeko/access_groups.hpp"
#include "vardeko/access_reach.hpp"
#include "vardeko/access_turn.hpp"
