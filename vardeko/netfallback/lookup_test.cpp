#include "vardeko/netfallback/lookup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/threads.hpp"

namespace vardeko::netfallback {
namespace {

using namespace std::chrono_literals;
using Bytes = std::string;
using Addresses = std::vector<std::string>;

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

template <typename F>
std::string value_error_of(F&& f) {
  try {
    f();
  } catch (const EncodingError&) {
    return "<encoding>";
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<none>";
}

TEST(DnsCodec, Ipv4TextAcceptsOnlyCanonicalDottedQuads) {
  for (const char* good : {"192.168.0.1", "0.0.0.0", "255.255.255.255", "149.154.167.220"}) {
    EXPECT_EQ(ipv4_text(good), good) << good;
  }
  for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", "01.2.3.4", "1.2.3.00", " 1.2.3.4", "1.2.3.4 ",
                          "1.2 .3.4", "+1.2.3.4", "1.2.3.-4", "", "a.b.c.d", "1.2.3.1000",
                          "1.2.3.\xD9\xA1" /* ARABIC-INDIC DIGIT ONE */, "1.2.3.\xEF\xBC\x91" /* FULLWIDTH 1 */}) {
    EXPECT_EQ(ipv4_text(bad), std::nullopt) << bad;
  }
}

TEST(DnsCodec, NamesEncodeAsLabels) {
  const Bytes api = bytes({3}) + "api" + bytes({8}) + "telegram" + bytes({3}) + "org" + bytes({0});
  EXPECT_EQ(_encode_name("api.telegram.org"), api);
  EXPECT_EQ(_encode_name("api.telegram.org."), api);
  EXPECT_EQ(_encode_name("..api.telegram.org.."), api);
  const std::string label63(63, 'a');
  EXPECT_EQ(_encode_name(label63 + ".org"), bytes({63}) + label63 + bytes({3}) + "org" + bytes({0}));
  for (const std::string& bad : {std::string(64, 'a') + ".org", std::string(), std::string("..."),
                                 std::string("a..b"), std::string("x.") + std::string(64, 'b')}) {
    EXPECT_EQ(value_error_of([&] { _encode_name(bad); }), BAD_NAME_MESSAGE) << bad;
  }
  EXPECT_EQ(BAD_NAME_MESSAGE, "DNS name is empty or a label is too long");
  EXPECT_EQ(value_error_of([] { _encode_name("b\xC3\xBC" "cher.de"); }), "<encoding>");
}

TEST(DnsCodec, AQueryIsAHeaderTheNameAndTypeA) {
  const Bytes expected = bytes({0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}) + _encode_name("api.telegram.org") +
                         bytes({0, 1, 0, 1});
  EXPECT_EQ(build_query("api.telegram.org", 0x1234), expected);
  EXPECT_EQ(build_query("api.telegram.org", 0x51234), expected) << "only the id's low 16 bits";
  EXPECT_EQ(build_query("a", 0).size(), 12u + 3u + 4u);
  EXPECT_THROW(build_query("", 1), ValueError);
}

TEST(DnsCodec, SkippingNames) {
  struct Case {
    Bytes packet;
    std::size_t offset;
    std::variant<std::size_t, std::string> result;
  };
  const std::vector<Case> cases = {
      {bytes({0}), 0, std::size_t{1}},
      {bytes({9, 0, 7}), 1, std::size_t{2}},
      {bytes({0xC0, 0x0C, 0xFF}), 0, std::size_t{2}},  // a pointer, not followed
      {bytes({1, 'a', 0xC0, 0x00}), 0, std::size_t{4}},
      {bytes({1, 'a', 0xC0}), 0, std::string(TRUNCATED_POINTER_MESSAGE)},
      {bytes({3, 'a', 'b', 'c'}), 0, std::string(TRUNCATED_NAME_MESSAGE)},
      {bytes({5, 'a'}), 0, std::string(TRUNCATED_NAME_MESSAGE)},
      {bytes({0, 0}), 2, std::string(TRUNCATED_NAME_MESSAGE)},
      {bytes({0}), 7, std::string(TRUNCATED_NAME_MESSAGE)},
  };
  for (const Case& c : cases) {
    if (const auto* end = std::get_if<std::size_t>(&c.result)) {
      EXPECT_EQ(_skip_name(c.packet, c.offset), *end);
    } else {
      EXPECT_EQ(value_error_of([&] { _skip_name(c.packet, c.offset); }), std::get<std::string>(c.result));
    }
  }
}

// A reply header: id 0xABCD, QR and RD and RA set, the counts given.
Bytes header(int questions, int answers, int flags = 0x8180) {
  return bytes({0xAB, 0xCD, flags >> 8, flags & 0xFF, 0, questions, 0, answers, 0, 0, 0, 0});
}
const Bytes QUESTION = _encode_name("api.telegram.org") + bytes({0, 1, 0, 1});
// An answer record named by a pointer to the question's name.
Bytes record(int type, int klass, const Bytes& data) {
  return bytes({0xC0, 12, type >> 8, type & 0xFF, klass >> 8, klass & 0xFF, 0, 0, 0x0E, 0x10, 0,
                static_cast<int>(data.size())}) +
         data;
}
Bytes a_record(int a, int b, int c, int d) { return record(1, 1, bytes({a, b, c, d})); }

TEST(DnsCodec, ParsingAnswers) {
  const Bytes cname = record(5, 1, bytes({3}) + "api" + bytes({0xC0, 12}));
  struct Case {
    const char* what;
    Bytes packet;
    Addresses addresses;
  };
  const std::vector<Case> cases = {
      {"11 bytes", header(0, 0).substr(0, 11), {}},
      {"no answers", header(1, 0) + QUESTION, {}},
      {"a CNAME then three A records, one repeated", header(1, 4) + QUESTION + cname + a_record(149, 154, 167, 220) +
                                          a_record(149, 154, 167, 220) + a_record(1, 2, 3, 4),
       {"149.154.167.220", "149.154.167.220", "1.2.3.4"}},
      {"an answer named in full",
       header(0, 1) + _encode_name("x.org") + bytes({0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 9, 9, 9, 9}),
       {"9.9.9.9"}},
      {"an A record of 16 bytes and one of class CH", header(1, 3) + QUESTION + record(1, 1, Bytes(16, '\x01')) +
                                                           record(1, 3, bytes({8, 8, 8, 8})) + a_record(5, 6, 7, 8),
       {"5.6.7.8"}},
      {"AAAA only", header(1, 1) + QUESTION + record(28, 1, Bytes(16, '\x20')), {}},
      {"more answers counted than present, the next name at the end",
       header(1, 2) + QUESTION + a_record(1, 1, 1, 1), {}},
      {"more answers counted, the next name fits but its fields do not",
       header(1, 2) + QUESTION + a_record(1, 1, 1, 1) + bytes({0xC0, 12, 0, 1, 0}), {"1.1.1.1"}},
      {"data cut short by the end of the packet", header(1, 1) + QUESTION + a_record(1, 1, 1, 1).substr(0, 14), {}},
      {"a question name that runs off the end", header(1, 0) + bytes({40, 'a', 'b'}), {}},
      {"a truncated pointer in an answer", header(1, 1) + QUESTION + bytes({0xC0}), {}},
      {"garbage", Bytes("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 14), {}},
      {"an empty packet", Bytes(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_a_addresses(c.packet), c.addresses) << c.what;
}

// --- the raw query against resolvers on the loopback interface ---------------------

// A DNS responder on a loopback UDP port: records each query and answers
// with what the handler makes of it (nothing when it gives none), from its
// own port or, to test the source check, from another socket.
class DnsResponder {
 public:
  using Handler = std::function<std::optional<Bytes>(const Bytes& query)>;
  explicit DnsResponder(Handler handler, bool reply_from_elsewhere = false)
      : handler_(std::move(handler)), elsewhere_(reply_from_elsewhere) {
    fd_ = bound_socket();
    other_fd_ = bound_socket();
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DnsResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_fd_);
  }
  int port() const { return port_; }
  Resolver resolver() const { return {.address = "127.0.0.1", .port = port_}; }
  std::vector<Bytes> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  static int bound_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[2048];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      Bytes query(buffer, static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mutex_);
        queries_.push_back(query);
      }
      if (std::optional<Bytes> reply = handler_(query)) {
        ::sendto(elsewhere_ ? other_fd_ : fd_, reply->data(), reply->size(), 0,
                 reinterpret_cast<const sockaddr*>(&from), length);
      }
    }
  }

  Handler handler_;
  bool elsewhere_;
  int fd_ = -1, other_fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Bytes> queries_;
  std::thread thread_;
};

// The reply to `query`: its id and question, the flags, then the answers.
Bytes reply_to(const Bytes& query, int flags, int answers, const Bytes& records, int id_delta = 0) {
  Bytes reply = query;
  const int query_id = static_cast<unsigned char>(query[0]) << 8 | static_cast<unsigned char>(query[1]);
  const int id = (query_id + id_delta) & 0xFFFF;
  reply[0] = static_cast<char>(id >> 8);
  reply[1] = static_cast<char>(id & 0xFF);
  reply[2] = static_cast<char>(flags >> 8);
  reply[3] = static_cast<char>(flags & 0xFF);
  reply[7] = static_cast<char>(answers);
  return reply + records;
}

DnsResponder::Handler answering(const Bytes& records, int answers, int flags = 0x8180, int id_delta = 0) {
  return [=](const Bytes& query) -> std::optional<Bytes> { return reply_to(query, flags, answers, records, id_delta); };
}

DnsResponder::Handler silent() {
  return [](const Bytes&) -> std::optional<Bytes> { return std::nullopt; };
}

TEST(DnsQuery, TheFirstResolverThatAnswersWithAnAddressWins) {
  DnsResponder first(answering(a_record(149, 154, 167, 220) + a_record(1, 2, 3, 4), 2));
  DnsResponder second(answering(a_record(9, 9, 9, 9), 1));
  ScopedLookup lookup({.resolvers = std::vector<Resolver>{first.resolver(), second.resolver()}});
  EXPECT_EQ(query_a("api.telegram.org"), "149.154.167.220");
  ASSERT_EQ(first.queries().size(), 1u);
  const Bytes query = first.queries()[0];
  EXPECT_EQ(query.substr(2), build_query("api.telegram.org", 0).substr(2));
  EXPECT_TRUE(second.queries().empty());
}

TEST(DnsQuery, RefusedRepliesMoveOnToTheSecondResolverWithTheSameId) {
  struct Case {
    const char* what;
    DnsResponder::Handler first;
    bool from_elsewhere = false;
  };
  const Bytes answer = a_record(10, 0, 0, 1);
  const std::vector<Case> cases = {
      {"another id", answering(answer, 1, 0x8180, 1)},
      {"RCODE 3", answering(Bytes(), 0, 0x8183)},
      {"RCODE 2 with an answer", answering(answer, 1, 0x8182)},
      {"the TC bit", answering(answer, 1, 0x8380)},
      {"no A record", answering(record(5, 1, bytes({0xC0, 12})), 1)},
      {"three bytes", [](const Bytes& q) -> std::optional<Bytes> { return q.substr(0, 3); }},
      {"an empty datagram", [](const Bytes&) -> std::optional<Bytes> { return Bytes(); }},
      {"garbage after a good header", answering(Bytes("\xC0", 1), 1)},
      {"no answer (time-out)", silent()},
      {"an answer from another port", answering(answer, 1), true},
  };
  for (const Case& c : cases) {
    DnsResponder first(c.first, c.from_elsewhere);
    DnsResponder second(answering(a_record(192, 0, 2, 53), 1));
    ScopedLookup lookup({.resolvers = std::vector<Resolver>{first.resolver(), second.resolver()}});
    EXPECT_EQ(query_a("api.telegram.org", {.timeout = 0.3}), "192.0.2.53") << c.what;
    ASSERT_EQ(first.queries().size(), 1u) << c.what;
    ASSERT_EQ(second.queries().size(), 1u) << c.what;
    EXPECT_EQ(first.queries()[0], second.queries()[0]) << c.what << ": one query id for both";
  }
}

TEST(DnsQuery, NothingWhenBothResolversFail) {
  DnsResponder first(silent());
  DnsResponder second(answering(Bytes(), 0, 0x8183));
  ScopedLookup lookup({.resolvers = std::vector<Resolver>{first.resolver(), second.resolver()}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(query_a("api.telegram.org", {.timeout = 0.2}), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A port with nobody behind it fails at once.
  int closed;
  {
    DnsResponder gone(silent());
    closed = gone.port();
  }
  ScopedLookup nobody({.resolvers = std::vector<Resolver>{{"127.0.0.1", closed}}});
  EXPECT_EQ(query_a("api.telegram.org", {.timeout = 0.2}), std::nullopt);
}

TEST(DnsQuery, AHostThatCannotBeEncodedIsRefusedBeforeAnythingIsSent) {
  DnsResponder resolver(answering(a_record(1, 1, 1, 1), 1));
  ScopedLookup lookup({.resolvers = std::vector<Resolver>{resolver.resolver()}});
  EXPECT_EQ(value_error_of([] { query_a("a..b"); }), BAD_NAME_MESSAGE);
  EXPECT_EQ(value_error_of([] { query_a("\xC3\xA9.org"); }), "<encoding>");
  EXPECT_TRUE(resolver.queries().empty());
}

// --- the system stage ----------------------------------------------------------------

// Waits until the last system lookup thread has ended.
void wait_lookup_over() {
  for (int i = 0; i < 2000 && _system_lookup_alive(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(_system_lookup_alive());
}

TEST(SystemLookup, TheResolverGivesTheFirstIpv4Address) {
  EXPECT_EQ(_system_ipv4_lookup("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(_system_ipv4_lookup("localhost"), "127.0.0.1");
  EXPECT_EQ(_system_ipv4_lookup("::1"), std::nullopt) << "no IPv4 entry";
}

TEST(SystemLookup, AStalledLookupIsWaitedForOnceAndNeverTwice) {
  wait_lookup_over();
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::string thread_name;
  ScopedLookup lookup({.system_lookup =
                           [&](const std::string& host) -> std::optional<std::string> {
                             ++started;
                             thread_name = platform::threads::current_thread_name();
                             EXPECT_EQ(host, "api.telegram.org");
                             while (!release) std::this_thread::sleep_for(1ms);
                             return "203.0.113.5";
                           },
                       .system_wait = 0.1});
  EXPECT_EQ(system_ipv4("api.telegram.org"), std::nullopt);  // gave up after the wait
  EXPECT_EQ(started, 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(system_ipv4("api.telegram.org"), std::nullopt);  // still running: none at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(started, 1);
  release = true;
  wait_lookup_over();
  EXPECT_EQ(thread_name, SYSTEM_LOOKUP_THREAD);
  EXPECT_EQ(system_ipv4("api.telegram.org"), "203.0.113.5");  // a new lookup
  EXPECT_EQ(started, 2);
}

TEST(SystemLookup, AnErrorOfALookupThatEndedInTimeIsRaised) {
  wait_lookup_over();
  ScopedLookup lookup({.system_lookup = [](const std::string&) -> std::optional<std::string> {
    throw std::system_error(EIO, std::generic_category(), "getaddrinfo");
  }});
  EXPECT_THROW(system_ipv4("api.telegram.org"), std::system_error);
  wait_lookup_over();
}

TEST(ResolveIpv4, TheRawQueryOnlyWhenTheSystemFindsNothing) {
  wait_lookup_over();
  DnsResponder resolver(answering(a_record(149, 154, 166, 110), 1));
  std::optional<std::string> system_answer = "149.154.167.220";
  ScopedLookup lookup({.resolvers = std::vector<Resolver>{resolver.resolver()},
                       .system_lookup = [&](const std::string&) { return system_answer; }});
  EXPECT_EQ(resolve_ipv4("api.telegram.org"), "149.154.167.220");
  EXPECT_TRUE(resolver.queries().empty());
  wait_lookup_over();
  system_answer = std::nullopt;
  EXPECT_EQ(resolve_ipv4("api.telegram.org"), "149.154.166.110");
  EXPECT_EQ(resolver.queries().size(), 1u);
  wait_lookup_over();
}

TEST(ResolveIpv4, TheBuiltInResolversAreCloudflareThenGoogle) {
  const std::vector<Resolver> resolvers = _resolvers();
  ASSERT_EQ(resolvers.size(), 2u);
  EXPECT_EQ(resolvers[0].address, "1.1.1.1");
  EXPECT_EQ(resolvers[1].address, "8.8.8.8");
  EXPECT_EQ(resolvers[0].port, 53);
  EXPECT_EQ(resolvers[1].port, 53);
}

}  // namespace
}  // namespace vardeko::netfallback
