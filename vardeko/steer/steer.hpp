#pragma once
// Mid-turn steering: the queue, the hook artifacts, their file helpers and the
// drain-hook command.
#include "vardeko/steer/artifacts.hpp"
#include "vardeko/steer/command.hpp"
#include "vardeko/steer/files.hpp"
#include "vardeko/steer/queue.hpp"
