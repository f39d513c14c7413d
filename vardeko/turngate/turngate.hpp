#pragma once
// The turn admission gate: records, the gate, its snapshot file and the
// session card.
#include "vardeko/turngate/card.hpp"
#include "vardeko/turngate/file.hpp"
#include "vardeko/turngate/gate.hpp"
#include "vardeko/turngate/records.hpp"
