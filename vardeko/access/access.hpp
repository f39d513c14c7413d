#pragma once
// The access registry: who may use which bot, node and thread, kept per
// channel in access.json, and the transaction around every change of it.
#include "vardeko/access/records.hpp"
#include "vardeko/access/transaction.hpp"
#include "vardeko/access/cleaning.hpp"
#include "vardeko/access/document.hpp"
#include "vardeko/access/store.hpp"
#include "vardeko/access/writers.hpp"
#include "vardeko/access/rules.hpp"
#include "vardeko/access/owners.hpp"
#include "vardeko/access/queries.hpp"
#include "vardeko/access/grants.hpp"
#include "vardeko/access/groups.hpp"
#include "vardeko/access/reach.hpp"
#include "vardeko/access/turn.hpp"
