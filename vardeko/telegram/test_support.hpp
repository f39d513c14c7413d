#pragma once
// What the Telegram client tests share: the loopback Bot API server with a
// client pointed at it as a local Bot API server, a fake clock for the pauses
// between attempts, and the text and type of an expected error.
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "testing/fake_clock.hpp"
#include "testing/telegram_server.hpp"
#include "vardeko/telegram/client.hpp"

namespace vardeko::telegram::testing_telegram {

using testing_support::FakeClock;
using testing_support::TelegramReply;
using testing_support::TelegramServer;
using testing_support::TelegramServerOptions;

// A server and a client of its bot that reaches it as a local Bot API server
// over plain HTTP; pauses run on the fake clock.
struct LocalBot {
  explicit LocalBot(TelegramServerOptions options = {}, long long timeout = 5)
      : server(std::move(options)),
        client(server.token(), {.timeout = timeout, .api_base = server.base_url(), .clock = &clock}) {}

  TelegramServer server;
  FakeClock clock;
  TelegramClient client;
};

// Runs `f`; gives the message of the E it throws, "(no error)", or the type
// and message of any other error.
template <class E, class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("(other ") + typeid(e).name() + ") " + e.what();
  }
  return "(no error)";
}

// The message of the error nested in `error`, or "(none)".
inline std::string cause_of(const std::exception& error) {
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    return cause.what();
  }
  return "(none)";
}

// A port with nothing listening on it.
inline int closed_port() {
  TelegramServer gone;
  return gone.port();
}

}  // namespace vardeko::telegram::testing_telegram
