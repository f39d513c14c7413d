#include "vardeko/external_delivery/destination.hpp"

#include <gtest/gtest.h>

namespace vardeko::external_delivery {
namespace {

TEST(DeliveryDestination, ChecksProfileAndTopicAndKeysTheSlot) {
  EXPECT_EQ(Destination("main", 7, -42).key(), "main|7|-42|none");
  EXPECT_EQ(Destination("main", 7, -42, 5).key(), "main|7|-42|5");
  EXPECT_EQ(Destination("main", 0, 0).topic_key(), 0);
  EXPECT_NO_THROW(Destination(std::string(32, 'a'), 1, 1));
  for (std::string bad : {std::string(33, 'a'), std::string(""), std::string("a b"), std::string("a|b")}) {
    try {
      Destination(bad, 1, 1);
      ADD_FAILURE() << bad;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "invalid profile for a delivery destination");
    }
  }
  for (long long topic : {0LL, -1LL}) {
    try {
      Destination("main", 1, 1, topic);
      ADD_FAILURE() << topic;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "topic_id must be a positive integer or None");
    }
  }
  EXPECT_EQ(value(DeliveryOrigin::CLI), "cli-send");
  EXPECT_EQ(value(DeliveryOrigin::ALERT), "bridge-alert");
}

}  // namespace
}  // namespace vardeko::external_delivery
