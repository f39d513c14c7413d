#pragma once
// The raw outcome of one harness run, as the process execution hands it to
// the readers of the run's result. The record itself is `Outcome` of the
// agent records.
#include "vardeko/agent/records.hpp"
