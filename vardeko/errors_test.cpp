#include "vardeko/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

namespace vardeko {
namespace {

struct LocalFault : std::runtime_error {
  LocalFault() : std::runtime_error("secret detail") {}
};

TEST(ErrorNames, AnErrorIsNamedByItsDynamicTypeNeverItsMessage) {
  const std::runtime_error plain("token 123:abc");
  EXPECT_EQ(error_type_name(plain), "std::runtime_error");
  EXPECT_EQ(error_class_name(plain), "runtime_error");

  const LocalFault local;
  const std::exception& seen = local;  // named by what it is, not how it is held
  EXPECT_EQ(error_type_name(seen), "vardeko::(anonymous namespace)::LocalFault");
  EXPECT_EQ(error_class_name(seen), "LocalFault");

  const OSError denied("cannot write /x", EACCES);
  EXPECT_EQ(error_class_name(denied), "FileError");
  EXPECT_EQ(error_class_name(Interrupted{}), "Interrupted");
}

}  // namespace
}  // namespace vardeko
