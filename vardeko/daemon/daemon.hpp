#pragma once
// The bridge daemon: `daemon run`, its managed and unmanaged runs, the
// managed profile supervisors and the owner notices.
#include "vardeko/daemon/command.hpp"
#include "vardeko/daemon/managed.hpp"
#include "vardeko/daemon/notices.hpp"
#include "vardeko/daemon/runners.hpp"
#include "vardeko/daemon/start.hpp"
#include "vardeko/daemon/supervisor.hpp"
#include "vardeko/daemon/support.hpp"
