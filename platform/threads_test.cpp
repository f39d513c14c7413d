#include "platform/threads.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace platform::threads {
namespace {

TEST(ThreadNames, ShortFormsFitTheKernelAndStayDistinct) {
  EXPECT_EQ(short_thread_name("vardeko-agent-stdout"), "agent-stdout");
  EXPECT_EQ(short_thread_name("vardeko-agent-stderr"), "agent-stderr");
  EXPECT_EQ(short_thread_name("vardeko-resident-out"), "resident-out");
  EXPECT_EQ(short_thread_name("vardeko-poll"), "vardeko-poll") << "a name that fits keeps its prefix";
  EXPECT_EQ(short_thread_name("vardeko-a-very-long-thread-name"), "a-very-long-thr");
  EXPECT_EQ(short_thread_name("plain-but-much-too-long"), "plain-but-much-");
}

TEST(ThreadNames, TheThreadKeepsItsFullNameAndTheKernelItsShortOne) {
  std::string full, kernel;
  std::thread worker([&] {
    set_current_thread_name("vardeko-agent-stdout");
    full = current_thread_name();
    kernel = kernel_thread_name();
  });
  worker.join();
  EXPECT_EQ(full, "vardeko-agent-stdout");
  EXPECT_EQ(kernel, "agent-stdout");
  EXPECT_EQ(current_thread_name(), "") << "names are per thread";
}

}  // namespace
}  // namespace platform::threads
