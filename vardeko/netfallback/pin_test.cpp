#include "vardeko/netfallback/pin.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http.hpp"
#include "testing/fake_clock.hpp"
#include "testing/state_folder.hpp"
#include "testing/telegram_server.hpp"
#include "vardeko/netfallback/lookup.hpp"

namespace vardeko::netfallback {
namespace {

using platform::http::SocketError;
using platform::http::TransportError;
using Kind = SocketError::Kind;
using Lines = std::vector<std::string>;

SocketError refused() { return SocketError(Kind::refused, ECONNREFUSED, "[Errno 111] Connection refused"); }
SocketError timed_out() { return SocketError(Kind::timeout, ETIMEDOUT, "timed out"); }

// `outer` raised while `inner` was being handled, caught as thrown.
template <typename Inner, typename Outer>
bool counts_nested(Inner inner, Outer outer) {
  try {
    try {
      throw inner;
    } catch (...) {
      std::throw_with_nested(outer);
    }
  } catch (const std::exception& e) {
    return is_connect_failure(e);
  }
  return false;
}

// A chain of `links` errors, each raised from the next; `refused_at` (from 1)
// is a refused connection, the others plain errors.
bool counts_in_chain(int links, int refused_at) {
  std::exception_ptr chain;
  for (int link = links; link >= 1; --link) {
    try {
      try {
        if (chain) std::rethrow_exception(chain);
        throw std::runtime_error("bottom");
      } catch (...) {
        if (link == refused_at) {
          std::throw_with_nested(refused());
        } else {
          std::throw_with_nested(std::runtime_error("link " + std::to_string(link)));
        }
      }
    } catch (...) {
      chain = std::current_exception();
    }
  }
  try {
    std::rethrow_exception(chain);
  } catch (const std::exception& e) {
    return is_connect_failure(e);
  }
  return false;
}

TEST(NetfallbackFailures, WhichErrorsCountAsConnectFailures) {
  struct Case {
    const char* what;
    bool counts;
    std::function<bool()> test;
  };
  const std::vector<Case> cases = {
      {"a transport error whose reason is a failed lookup", true,
       [] {
         return is_connect_failure(TransportError(
             "[Errno -2] Name or service not known",
             std::make_exception_ptr(SocketError(Kind::lookup, 0, "Could not resolve host: api.telegram.org"))));
       }},
      {"a transport error whose reason is a refused connection", true,
       [] { return is_connect_failure(TransportError("refused", std::make_exception_ptr(refused()))); }},
      {"EHOSTUNREACH raised directly", true,
       [] { return is_connect_failure(SocketError(Kind::unreachable, EHOSTUNREACH, "No route to host")); }},
      {"a system error with ENETUNREACH", true,
       [] { return is_connect_failure(std::system_error(ENETUNREACH, std::generic_category())); }},
      {"EADDRNOTAVAIL, EAFNOSUPPORT, ECONNABORTED", true,
       [] {
         return is_connect_failure(SocketError(Kind::other, EADDRNOTAVAIL, "x")) &&
                is_connect_failure(SocketError(Kind::other, EAFNOSUPPORT, "x")) &&
                is_connect_failure(SocketError(Kind::other, ECONNABORTED, "x"));
       }},
      {"a refused connection under a wrapper", true,
       [] { return counts_nested(refused(), std::runtime_error("getMe socket error")); }},
      {"a transport error whose reason timed out, raised from a refusal", false,
       [] { return counts_nested(refused(), TransportError("timed out", std::make_exception_ptr(timed_out()))); }},
      {"a wrapper saying TimeOut over a refusal", false,
       [] { return counts_nested(refused(), std::runtime_error("read TimeOut")); }},
      {"a time-out kind without the word", false,
       [] { return counts_nested(refused(), SocketError(Kind::timeout, ETIMEDOUT, "slow")); }},
      {"a connection reset", false,
       [] { return is_connect_failure(SocketError(Kind::reset, ECONNRESET, "Connection reset by peer")); }},
      {"a TLS failure", false,
       [] { return is_connect_failure(SocketError(Kind::tls, 0, "certificate verify failed")); }},
      {"an HTTP status", false,
       [] { return is_connect_failure(platform::http::HttpStatusError("https://x", 502, "Bad Gateway", {}, "")); }},
      {"a plain error whose text says refused", false,
       [] { return is_connect_failure(std::runtime_error("Connection refused")); }},
      {"a refusal at the 8th link of a chain", true, [] { return counts_in_chain(10, 8); }},
      {"a refusal at the 9th link of a chain", false, [] { return counts_in_chain(10, 9); }},
      {"a refusal at the 10th link of a chain", false, [] { return counts_in_chain(10, 10); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.test(), c.counts) << c.what;
}

TEST(NetfallbackFailures, TheWalkYieldsEachLinkThenItsReason) {
  try {
    try {
      throw refused();
    } catch (...) {
      std::throw_with_nested(TransportError("outer", std::make_exception_ptr(timed_out())));
    }
  } catch (const std::exception& e) {
    const std::vector<const std::exception*> walk = _chain(e);
    ASSERT_EQ(walk.size(), 3u);
    EXPECT_EQ(walk[0], &e);
    EXPECT_STREQ(walk[1]->what(), "timed out");
    EXPECT_STREQ(walk[2]->what(), "[Errno 111] Connection refused");
  }
  // Errors are told apart by identity: two of the same text are both walked.
  try {
    try {
      throw std::runtime_error("same");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("same"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(_chain(e).size(), 2u);
  }
  EXPECT_EQ(_connect_errnos(),
            (std::set<int>{ECONNREFUSED, ENETUNREACH, EHOSTUNREACH, EADDRNOTAVAIL, EAFNOSUPPORT, ECONNABORTED}));
  EXPECT_EQ(_CONNECT_ERRNOS(), _connect_errnos());
}

// The pin's state machine on an injected clock, lookup and TLS check.
class NetfallbackPin : public ::testing::Test {
 protected:
  explicit NetfallbackPin(platform::env::Environment env = {}) : folder("pin", std::move(env)) {}

  testing_support::StateFolder folder;
  testing_support::FakeClock clock{5000.0};
  std::vector<std::string> answers{"149.154.167.220"};  // successive lookups; the last repeats
  std::size_t lookups = 0;
  std::vector<std::string> probed;
  bool tls_ok = true;
  ScopedNetfallback scoped{{.clock = &clock,
                            .resolve =
                                [this](const std::string& host) -> std::optional<std::string> {
                                  EXPECT_EQ(host, HOST);
                                  const std::string& answer = answers[std::min(lookups, answers.size() - 1)];
                                  ++lookups;
                                  if (answer.empty()) return std::nullopt;
                                  return answer;
                                },
                            .probe =
                                [this](const std::string& ip, const std::string& host, double timeout) {
                                  EXPECT_EQ(host, HOST);
                                  EXPECT_EQ(timeout, PROBE_SECONDS);
                                  probed.push_back(ip);
                                  return tls_ok;
                                }}};

  void fail(long long bot, int times = 1) {
    for (int i = 0; i < times; ++i) note_connect_failure(bot, refused());
  }
};

TEST_F(NetfallbackPin, TheLimitIsPerBotAndASuccessStartsTheStreakOver) {
  fail(7, 4);
  fail(8, 4);
  note_connect_failure(7, timed_out());  // neither counted nor reset
  EXPECT_EQ(_streak(7), 4);
  EXPECT_EQ(lookups, 0u);
  note_success(7);
  EXPECT_EQ(_streak(7), 0);
  EXPECT_EQ(_streak(8), 4);
  fail(7, 4);
  EXPECT_EQ(lookups, 0u);
  EXPECT_FALSE(address_for(HOST));

  fail(8);  // the fifth of bot 8
  EXPECT_EQ(lookups, 1u);
  EXPECT_EQ(probed, Lines{"149.154.167.220"});
  EXPECT_EQ(address_for(HOST), "149.154.167.220");
  EXPECT_FALSE(address_for("example.org"));
  EXPECT_EQ(take_lines(), Lines{std::string(PIN_LINE)});
  EXPECT_EQ(take_lines(), Lines{});
  EXPECT_EQ(PIN_LINE, "poll: connect failing by name, IPv4 ok \u2014 pinned IPv4");
  EXPECT_EQ(END_LINE, "poll: IPv4 pin ended \u2014 using the name again");
}

TEST_F(NetfallbackPin, ProbesStartAtMostOncePerGap) {
  tls_ok = false;
  fail(1, 5);
  EXPECT_EQ(lookups, 1u);
  EXPECT_FALSE(address_for(HOST));
  EXPECT_EQ(take_lines(), Lines{});
  clock.advance(59.5);
  fail(1);
  EXPECT_EQ(lookups, 1u);
  EXPECT_EQ(_streak(1), 6);
  clock.advance(0.5);  // exactly PROBE_GAP_SECONDS after the last start
  fail(1);
  EXPECT_EQ(lookups, 2u);
  // A lookup that finds nothing tries no connection.
  answers = {""};
  clock.advance(60);
  fail(2, 5);
  EXPECT_EQ(lookups, 3u);
  EXPECT_EQ(probed.size(), 2u);
}

TEST_F(NetfallbackPin, AFailureDuringAProbeIsCountedAndReturnsAtOnce) {
  std::atomic<bool> entered{false}, release{false};
  ScopedNetfallback blocking{{.clock = &clock,
                              .resolve = [&](const std::string&) -> std::optional<std::string> {
                                entered = true;
                                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                return "203.0.113.9";
                              },
                              .probe = [](const std::string&, const std::string&, double) { return true; }}};
  std::thread prober([] {
    for (int i = 0; i < 5; ++i) note_connect_failure(3, refused());
  });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fail(3);
  fail(4, 5);  // another bot at the limit: the probe already runs
  EXPECT_EQ(_streak(3), 6);
  EXPECT_EQ(_streak(4), 5);
  EXPECT_FALSE(address_for(HOST));
  release = true;
  prober.join();
  EXPECT_EQ(address_for(HOST), "203.0.113.9");
}

TEST_F(NetfallbackPin, AProbeKeepsOrReplacesThePinWithinOneEpisode) {
  fail(1, 5);
  EXPECT_EQ(address_for(HOST), "149.154.167.220");
  EXPECT_EQ(take_lines(), Lines{std::string(PIN_LINE)});
  // The same address again within the pin: the end time stays.
  clock.advance(1000);
  fail(1);
  EXPECT_EQ(lookups, 2u);
  clock.advance(799.5);
  EXPECT_EQ(address_for(HOST), "149.154.167.220");
  clock.advance(0.5);  // 1800 s after the arming, exactly at the end time
  EXPECT_FALSE(address_for(HOST));
  EXPECT_EQ(take_lines(), Lines{std::string(END_LINE)});
  EXPECT_FALSE(address_for(HOST));
  EXPECT_EQ(take_lines(), Lines{});

  // A new episode; another address replaces the pin with a fresh end time,
  // without a second PIN_LINE.
  answers = {"149.154.167.220", "149.154.167.221"};
  lookups = 0;
  clock.advance(60);
  fail(1);
  clock.advance(100);
  fail(1);
  EXPECT_EQ(address_for(HOST), "149.154.167.221");
  clock.advance(1799);
  EXPECT_EQ(address_for(HOST), "149.154.167.221");
  EXPECT_EQ(take_lines(), Lines{std::string(PIN_LINE)});
}

TEST_F(NetfallbackPin, AnExpiredPinReArmedBeforeItsEndIsSeenContinuesTheEpisode) {
  fail(1, 5);
  EXPECT_EQ(take_lines(), Lines{std::string(PIN_LINE)});
  clock.advance(5000);  // past the end, but nobody asked
  answers = {"149.154.167.220"};
  fail(1);
  EXPECT_EQ(address_for(HOST), "149.154.167.220");
  EXPECT_EQ(take_lines(), Lines{});
  clock.advance(1800);
  EXPECT_FALSE(address_for(HOST));
  EXPECT_EQ(take_lines(), Lines{std::string(END_LINE)});
}

TEST_F(NetfallbackPin, ALookupErrorReachesTheReporterAndEndsTheProbe) {
  ScopedNetfallback failing{{.clock = &clock, .resolve = [](const std::string&) -> std::optional<std::string> {
                               throw std::system_error(EIO, std::generic_category(), "getaddrinfo");
                             }}};
  fail(1, 4);
  EXPECT_THROW(fail(1), std::system_error);
  EXPECT_FALSE(address_for(HOST));
  // Not left probing: after the gap the next failure probes again.
  clock.advance(60);
  EXPECT_THROW(fail(1), std::system_error);
  EXPECT_EQ(_streak(1), 6);
}

TEST_F(NetfallbackPin, OnlyTheExactHostTextIsPinned) {
  fail(1, 5);
  ASSERT_EQ(address_for(HOST), "149.154.167.220");
  for (std::string_view other : {"API.TELEGRAM.ORG", "Api.Telegram.Org", "api.telegram.org.", " api.telegram.org"}) {
    EXPECT_FALSE(address_for(other)) << other;
  }
  // Any bot's connections use the pin once it is armed.
  EXPECT_EQ(_streak(2), 0);
  EXPECT_EQ(address_for(HOST), "149.154.167.220");
  // Without a request to the host after the end, no END_LINE is queued.
  EXPECT_EQ(take_lines(), Lines{std::string(PIN_LINE)});
  clock.advance(1800);
  EXPECT_FALSE(address_for("example.org"));
  EXPECT_EQ(take_lines(), Lines{});
  EXPECT_FALSE(address_for(HOST));
  EXPECT_EQ(take_lines(), Lines{std::string(END_LINE)});
}

TEST(NetfallbackHooks, WithoutALookupOfItsOwnATestProbeFindsNothing) {
  testing_support::StateFolder folder("pin-hooks");
  testing_support::FakeClock clock;
  int probes = 0;
  ScopedNetfallback scoped({.clock = &clock, .probe = [&](const std::string&, const std::string&, double) {
                              ++probes;
                              return true;
                            }});
  for (int i = 0; i < 5; ++i) note_connect_failure(1, refused());
  EXPECT_EQ(probes, 0);
  EXPECT_FALSE(address_for(HOST));
}

TEST_F(NetfallbackPin, ResetForgetsEverything) {
  fail(1, 5);
  reset();
  EXPECT_FALSE(address_for(HOST));
  EXPECT_EQ(take_lines(), Lines{});
  EXPECT_EQ(_streak(1), 0);
  fail(1, 5);  // no gap after a reset
  EXPECT_EQ(lookups, 2u);
  EXPECT_EQ(take_lines(), Lines{std::string(PIN_LINE)});
}

class NetfallbackPinSettings : public NetfallbackPin {
 protected:
  NetfallbackPinSettings()
      : NetfallbackPin({{"VARDEKO_IPV4_PIN_SECONDS", "60"}, {"VARDEKO_CONNECT_FAIL_LIMIT", "2"}}) {}
};

TEST_F(NetfallbackPinSettings, TheLimitAndThePinLengthComeFromTheEnvironment) {
  fail(1);
  EXPECT_EQ(lookups, 0u);
  fail(1);
  EXPECT_EQ(lookups, 1u);
  clock.advance(59.5);
  EXPECT_EQ(address_for(HOST), "149.154.167.220");
  clock.advance(0.5);
  EXPECT_FALSE(address_for(HOST));
}

// --- the real TLS check, against a loopback TLS server ----------------------------

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(NetfallbackProbe, TheTlsCheckNeedsACertificateForTheHostName) {
  testing_support::TelegramServer named({.tls = true, .tls_names = {std::string(HOST)}});
  testing_support::TelegramServer unnamed({.tls = true});
  {
    platform::http::ScopedTestNetwork network(
        {.routes = {{"127.0.0.1", 443, "127.0.0.1", named.port()}}, .ca_file = named.ca_file()});
    EXPECT_TRUE(probe_ipv4("127.0.0.1", std::string(HOST)));
    EXPECT_FALSE(probe_ipv4("127.0.0.1", "example.org")) << "the certificate does not name it";
  }
  {
    platform::http::ScopedTestNetwork network(
        {.routes = {{"127.0.0.1", 443, "127.0.0.1", unnamed.port()}}, .ca_file = unnamed.ca_file()});
    EXPECT_FALSE(probe_ipv4("127.0.0.1", std::string(HOST)));
  }
  {
    platform::http::ScopedTestNetwork network({.routes = {{"127.0.0.1", 443, "127.0.0.1", closed_port()}}});
    EXPECT_FALSE(probe_ipv4("127.0.0.1", std::string(HOST), {.timeout = 0.5}));
  }
  EXPECT_EQ(named.count(), 0u) << "the check sends nothing";
}

TEST(NetfallbackProbe, RepeatedRefusalsPinTheAddressThatPassesTheCheck) {
  testing_support::StateFolder folder("pin-e2e");
  testing_support::TelegramServer server({.tls = true, .tls_names = {std::string(HOST)}});
  platform::http::ScopedTestNetwork network(
      {.routes = {{"127.0.0.1", 443, "127.0.0.1", server.port()}}, .ca_file = server.ca_file()});
  // No resolver to ask should the system stage come up empty.
  ScopedLookup lookup({.resolvers = std::vector<Resolver>{},
                       .system_lookup = [](const std::string&) -> std::optional<std::string> { return "127.0.0.1"; }});
  testing_support::FakeClock clock;
  ScopedNetfallback scoped({.clock = &clock, .resolve = [](const std::string& host) { return resolve_ipv4(host); }});
  for (int i = 0; i < 5; ++i) note_connect_failure(42, refused());
  EXPECT_EQ(address_for(HOST), "127.0.0.1");
  EXPECT_EQ(take_lines(), Lines{std::string(PIN_LINE)});
}

}  // namespace
}  // namespace vardeko::netfallback
