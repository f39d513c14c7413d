#pragma once
// Naming the running thread. The kernel keeps at most 15 bytes of a thread's
// name; the full name stays readable through current_thread_name() for logs.
#include <string>
#include <string_view>

namespace platform::threads {

// Gives the calling thread `name`. The name the kernel shows (ps, top, gdb) is
// `name` when it fits in 15 bytes; a longer name that begins with "vardeko-"
// loses that prefix first, and whatever is still too long is cut at 15 bytes.
void set_current_thread_name(std::string_view name);

// The full name last given to the calling thread here; "" when none was.
const std::string& current_thread_name();

// The name the kernel keeps for the calling thread.
std::string kernel_thread_name();

// The 15-byte form of `name` described above.
std::string short_thread_name(std::string_view name);

}  // namespace platform::threads
