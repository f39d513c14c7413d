#include "vardeko/netfallback.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http.hpp"
#include "testing/fake_clock.hpp"
#include "testing/state_folder.hpp"
#include "testing/telegram_server.hpp"

namespace vardeko::netfallback {
namespace {

using platform::http::SocketError;
using Kind = SocketError::Kind;

SocketError refused() { return SocketError(Kind::refused, ECONNREFUSED, "Connection refused"); }

TEST(NetfallbackTest, OnlyLookupAndConnectFailuresCountAndATimeoutNever) {
  auto nested = [](auto inner, const std::exception& outer) {
    try {
      try {
        throw inner;
      } catch (...) {
        std::throw_with_nested(std::runtime_error(outer.what()));
      }
    } catch (const std::exception& e) {
      return _counts_as_connect_failure(e);
    }
    return false;
  };
  EXPECT_TRUE(_counts_as_connect_failure(refused()));
  EXPECT_TRUE(_counts_as_connect_failure(SocketError(Kind::lookup, 0, "Could not resolve host")));
  for (int code : {ENETUNREACH, EHOSTUNREACH, EADDRNOTAVAIL, EAFNOSUPPORT, ECONNABORTED}) {
    EXPECT_TRUE(_counts_as_connect_failure(SocketError(Kind::other, code, "x"))) << code;
  }
  EXPECT_FALSE(_counts_as_connect_failure(SocketError(Kind::timeout, ETIMEDOUT, "timed out")));
  EXPECT_FALSE(_counts_as_connect_failure(SocketError(Kind::reset, ECONNRESET, "reset")));
  EXPECT_FALSE(_counts_as_connect_failure(SocketError(Kind::tls, 0, "certificate")));
  EXPECT_FALSE(_counts_as_connect_failure(std::runtime_error("connection refused")));
  // Down the chain of nested errors and reasons.
  EXPECT_TRUE(nested(refused(), std::runtime_error("wrapped")));
  EXPECT_FALSE(nested(SocketError(Kind::timeout, ETIMEDOUT, "timed out"), refused()));
  platform::http::TransportError transport("refused", std::make_exception_ptr(refused()));
  EXPECT_TRUE(_counts_as_connect_failure(transport));
}

TEST(NetfallbackTest, RepeatedFailuresProbePinAndThePinEnds) {
  testing_support::StateFolder folder("netfallback");  // default settings: limit 5, pin 1800 s
  testing_support::FakeClock clock;
  int probes = 0;
  ScopedNetfallback scoped({.probe =
                                [&]() -> std::optional<std::string> {
                                  ++probes;
                                  return "203.0.113.7";
                                },
                            .clock = &clock});
  for (int i = 0; i < 4; ++i) note_connect_failure(7, refused());
  note_connect_failure(8, refused());  // another bot's count is its own
  note_connect_failure(7, SocketError(Kind::timeout, ETIMEDOUT, "timed out"));
  EXPECT_EQ(_failure_count(7), 4);
  EXPECT_EQ(probes, 0);
  EXPECT_FALSE(address_for(HOST));

  note_connect_failure(7, refused());
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(address_for(HOST), "203.0.113.7");
  EXPECT_FALSE(address_for("example.org"));
  EXPECT_EQ(take_lines(), std::vector<std::string>{std::string(PINNED_LINE)});
  EXPECT_TRUE(take_lines().empty());

  // Within the gap no probe runs again; a success starts the count over.
  note_connect_failure(7, refused());
  EXPECT_EQ(probes, 1);
  note_success(7);
  EXPECT_EQ(_failure_count(7), 0);

  clock.advance(1799);
  EXPECT_EQ(address_for(HOST), "203.0.113.7");
  clock.advance(1);
  EXPECT_FALSE(address_for(HOST));
  EXPECT_EQ(take_lines(), std::vector<std::string>{std::string(UNPINNED_LINE)});
  EXPECT_FALSE(address_for(HOST));
  EXPECT_TRUE(take_lines().empty());

  // After the gap a failing probe arms nothing.
  for (int i = 0; i < 5; ++i) note_connect_failure(9, refused());
  EXPECT_EQ(probes, 2);
}

TEST(NetfallbackTest, AFailedProbeArmsNothing) {
  testing_support::StateFolder folder("netfallback");
  ScopedNetfallback scoped({.probe = []() -> std::optional<std::string> { throw std::runtime_error("no network"); }});
  for (int i = 0; i < 6; ++i) note_connect_failure(1, refused());
  EXPECT_FALSE(address_for(HOST));
  EXPECT_TRUE(take_lines().empty());
}

TEST(NetfallbackTest, DnsQueryAndAnswer) {
  std::string query = _dns_query(0x1234, "api.telegram.org");
  EXPECT_EQ(query, std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                               "\x03" "api" "\x08" "telegram" "\x03" "org" "\x00\x00\x01\x00\x01",
                               34));
  // The reply: the question, a CNAME answer, then two A answers by pointer.
  std::string reply = query;
  reply[2] = '\x81';
  reply[3] = '\x80';
  reply[7] = 3;
  reply += std::string("\xC0\x0C\x00\x05\x00\x01\x00\x00\x00\x3C\x00\x02\xC0\x0C", 14);
  reply += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\x95\x9A\xA7\xDC", 16);
  reply += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\x01\x02\x03\x04", 16);
  EXPECT_EQ(_dns_a_records(reply, 0x1234), (std::vector<std::string>{"149.154.167.220", "1.2.3.4"}));
  EXPECT_TRUE(_dns_a_records(reply, 0x1235).empty());                    // another id
  EXPECT_TRUE(_dns_a_records(reply.substr(0, 20), 0x1234).empty());      // cut short
  std::string error = reply;
  error[3] = '\x83';  // NXDOMAIN
  EXPECT_TRUE(_dns_a_records(error, 0x1234).empty());
  EXPECT_EQ(_dns_a_records(reply.substr(0, reply.size() - 3), 0x1234),
            std::vector<std::string>{"149.154.167.220"});  // a cut last record is left out
}

}  // namespace
}  // namespace vardeko::netfallback
