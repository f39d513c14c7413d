// The download guard: a cancelled or overdue download fails, and a read that
// blocks is cut short by shutting its socket down.
#include "vardeko/telegram/transport.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"
#include "vardeko/telegram/test_support.hpp"

namespace vardeko::telegram {
namespace {

using namespace testing_telegram;
using namespace std::chrono_literals;

TEST(DownloadGuardTest, ChecksCancellationAndDeadline) {
  platform::Event cancel;
  DownloadGuard guard(&cancel, 30);
  EXPECT_NO_THROW(guard.check());
  cancel.set();
  EXPECT_EQ(error_of<TelegramError>([&] { guard.check(); }), "file download cancelled");

  DownloadGuard overdue(nullptr, 0);
  EXPECT_EQ(error_of<TransientTelegramError>([&] { overdue.check(); }), "file download elapsed deadline exceeded");
  overdue.close();
  overdue.close();
}

TEST(DownloadGuardTest, ConnectionsOfTheClientRegisterAndABlockedReadEnds) {
  LocalBot bot({}, 10);
  bot.server.script("getFile", TelegramReply::ok(true).after(5000ms));
  DownloadGuard guard(nullptr, 0.5);
  bot.client._set_download_guard(&guard);
  auto start = std::chrono::steady_clock::now();
  PreparedRequest request{.url = bot.server.method_url("getFile"), .body = "file_id=x"};
  EXPECT_THROW(bot.client._open_request(request), platform::http::SocketError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Past the deadline nothing more goes out.
  EXPECT_EQ(error_of<TransientTelegramError>([&] { bot.client._open_request(request); }),
            "file download elapsed deadline exceeded");
  bot.client._set_download_guard(nullptr);
  EXPECT_NO_THROW(bot.client.get_me());
  EXPECT_EQ(bot.server.count("getFile"), 1u);
}

TEST(DownloadGuardTest, ACancelledGuardStopsTheRequestBeforeItIsWritten) {
  LocalBot bot;
  platform::Event cancel;
  cancel.set();
  DownloadGuard guard(&cancel, 30);
  bot.client._set_download_guard(&guard);
  EXPECT_EQ(error_of<TelegramError>([&] { bot.client.get_me(); }), "file download cancelled");
  EXPECT_EQ(bot.server.count(), 0u);
  bot.client._set_download_guard(nullptr);
}

TEST(FormEncodingTest, EncodesLikeAnHtmlForm) {
  EXPECT_EQ(_form_encode({{"a b", "c+d"}, {"\xC3\xA9", "-._~!"}, {"k", ""}}), "a+b=c%2Bd&%C3%A9=-._~%21&k=");
}

}  // namespace
}  // namespace vardeko::telegram
