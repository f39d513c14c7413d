#pragma once
// The access registry: who may use which bot, node and thread, kept per
// channel in access.json, and the transaction around every change of it.
#include "vardeko/access_records.hpp"
