#include "platform/threads.hpp"

#include <pthread.h>

namespace platform::threads {

namespace {

constexpr std::size_t KERNEL_NAME_BYTES = 15;
constexpr std::string_view COMMON_PREFIX = "vardeko-";

thread_local std::string full_name;

}  // namespace

std::string short_thread_name(std::string_view name) {
  if (name.size() > KERNEL_NAME_BYTES && name.substr(0, COMMON_PREFIX.size()) == COMMON_PREFIX) {
    name.remove_prefix(COMMON_PREFIX.size());
  }
  return std::string(name.substr(0, KERNEL_NAME_BYTES));
}

void set_current_thread_name(std::string_view name) {
  full_name = std::string(name);
  std::string short_name = short_thread_name(name);
  ::pthread_setname_np(::pthread_self(), short_name.c_str());
}

const std::string& current_thread_name() { return full_name; }

std::string kernel_thread_name() {
  char buffer[64] = {};
  if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) return "";
  return buffer;
}

}  // namespace platform::threads
