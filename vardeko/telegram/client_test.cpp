#include "vardeko/telegram/client.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vardeko/config/transport.hpp"
#include "vardeko/local_api.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::telegram {
namespace {

const std::string SECRET20 = "AAbb_cc-DD0123456789";  // twenty allowed characters

std::string construction_error(std::string_view token, const TelegramClientOptions& options = {}) {
  try {
    TelegramClient client(token, options);
  } catch (const TelegramError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(TelegramClientTokenTest, WholeTokenMustMatch) {
  const std::string malformed(MALFORMED_TOKEN_MESSAGE);
  struct Case {
    std::string token;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "no bot token provided"},
      {"123:" + SECRET20, "(accepted)"},
      {"000123456789:" + SECRET20 + "xyz-_", "(accepted)"},
      {"12:" + SECRET20, malformed},
      {"123:" + SECRET20.substr(1), malformed},
      {"123:" + SECRET20.substr(1) + ".", malformed},
      {"123:" + SECRET20 + ".", malformed},
      {"123" + SECRET20, malformed},
      {"123:" + SECRET20 + ":x", malformed},
      {" 123:" + SECRET20, malformed},
      {"123:" + SECRET20 + " ", malformed},
      {"123:" + SECRET20 + "\n", malformed},
      {"123:" + SECRET20 + "\r\n", malformed},
      {"abc:" + SECRET20, malformed},
      {"\xD9\xA1\xD9\xA2\xD9\xA3:" + SECRET20, malformed},  // Arabic-Indic digits
      {"123:" + SECRET20 + "\xC3\xA9", malformed},
      {":" + SECRET20, malformed},
      {std::string("123:") + SECRET20 + std::string(1, '\0'), malformed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(construction_error(c.token), c.expected) << c.token;
    EXPECT_EQ(_token_matches(c.token), c.expected == "(accepted)") << c.token;
  }
}

TEST(TelegramClientTokenTest, RefusalNeverCarriesTheToken) {
  // Even a token-shaped text with a bad tail stays out of the message.
  std::string message = construction_error("123456:" + SECRET20 + "!");
  EXPECT_EQ(message, MALFORMED_TOKEN_MESSAGE);
}

TEST(TelegramClientApiBaseTest, AcceptedAndRefusedBases) {
  struct Case {
    std::optional<std::string> base;
    std::string expected;  // the accepted base, "(cloud)" or the refusal
  };
  const std::string form = "local API base must be http://127.0.0.1:<port> or http://localhost:<port>";
  const std::string range = "local API port must be from 1 to 65535";
  const std::vector<Case> cases = {
      {std::nullopt, "(cloud)"},
      {"", "(cloud)"},
      {"  \t", "(cloud)"},
      {std::string(config::API_BASE), "(cloud)"},
      {std::string(config::API_BASE) + "//", "(cloud)"},
      {"http://localhost:8081/", "http://localhost:8081"},
      {"http://127.0.0.1:08081", "http://127.0.0.1:8081"},
      {"https://127.0.0.1:8081", form},
      {"http://localhost", form},
      {"HTTP://localhost:8081", form},
      {"http://localhost:8081/bot", form},
      {"http://[::1]:8081", form},
      {"http://localhost:123456", form},
      {"http://localhost:0", range},
      {"http://localhost:65536", range},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      auto accepted = TelegramClient::_accept_api_base(c.base);
      got = accepted ? *accepted : "(cloud)";
    } catch (const TelegramError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.base.value_or("(none)");
  }
  // The constructor refuses the same bases, after the token.
  std::string token = "123:" + SECRET20;
  EXPECT_EQ(construction_error(token, {.api_base = "http://localhost:0"}), range);
  EXPECT_EQ(construction_error("12:x", {.api_base = "http://localhost:0"}), MALFORMED_TOKEN_MESSAGE);
  EXPECT_EQ(construction_error(token, {.timeout = 30, .api_base = "http://localhost:8081"}), "(accepted)");
}

TEST(TelegramClientApiBaseTest, IdBaseAndMethodUrls) {
  TelegramClient cloud("000123:" + SECRET20);
  EXPECT_EQ(cloud.bot_id(), 123);
  EXPECT_FALSE(cloud.is_local());
  EXPECT_FALSE(cloud.api_base());
  EXPECT_EQ(cloud._service_base(), config::API_BASE);
  EXPECT_EQ(cloud._method_url("getMe"), "https://api.telegram.org/bot000123:" + SECRET20 + "/getMe");
  EXPECT_EQ(cloud.timeout(), config::transport().HTTP_TIMEOUT);
  EXPECT_EQ(cloud.connect_count(), 0);

  TelegramClient local("123:" + SECRET20, {.timeout = 30, .api_base = " http://localhost:8081// "});
  EXPECT_TRUE(local.is_local());
  EXPECT_EQ(local.api_base(), "http://localhost:8081");
  EXPECT_EQ(local._method_url("getMe"), "http://localhost:8081/bot123:" + SECRET20 + "/getMe");
  EXPECT_EQ(local.timeout(), 30);

  // A refused base names the local API's refusal as its cause.
  try {
    TelegramClient::_accept_api_base("http://localhost:0");
    ADD_FAILURE() << "accepted";
  } catch (const TelegramError& e) {
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const local_api::LocalApiError& cause) {
      EXPECT_STREQ(cause.what(), e.what());
    }
  }
}

TEST(TelegramClientConstantsTest, CloudHost) {
  EXPECT_EQ(CLOUD_HOST(), "api.telegram.org");
  struct Case {
    std::string base, host;
  };
  const std::vector<Case> cases = {
      {"https://api.telegram.org", "api.telegram.org"},
      {"https://User:pw@Bot.Example.COM:8443/path?q#f", "bot.example.com"},
      {"http://[2001:db8::1]:80", "2001:db8::1"},
      {"https://", "api.telegram.org"},
      {"api.example.org", "api.telegram.org"},
      {"", "api.telegram.org"},
  };
  for (const Case& c : cases) EXPECT_EQ(_cloud_host_of(c.base), c.host) << c.base;
}

TEST(TelegramClientConstantsTest, SignatureBytes) {
  auto hex = [](std::string_view bytes) {
    std::string out;
    for (unsigned char b : bytes) {
      static const char* digits = "0123456789ABCDEF";
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  };
  ASSERT_EQ(IMAGE_SIGNATURES.size(), 4u);
  EXPECT_EQ(IMAGE_SIGNATURES[0].first, "png");
  EXPECT_EQ(hex(IMAGE_SIGNATURES[0].second), "89504E470D0A1A0A");
  EXPECT_EQ(IMAGE_SIGNATURES[1].first, "jpeg");
  EXPECT_EQ(hex(IMAGE_SIGNATURES[1].second), "FFD8FF");
  EXPECT_EQ(IMAGE_SIGNATURES[2], (std::pair<std::string_view, std::string_view>{"gif", "GIF87a"}));
  EXPECT_EQ(IMAGE_SIGNATURES[3], (std::pair<std::string_view, std::string_view>{"gif", "GIF89a"}));
  for (std::string_view brand : TELEGRAM_MP4_BRANDS) EXPECT_EQ(brand.size(), 4u) << brand;
  for (std::string_view brand : NON_VIDEO_FTYP_BRANDS) EXPECT_EQ(brand.size(), 4u) << brand;
  for (std::string_view extension : VIDEO_EXTENSIONS) {
    EXPECT_TRUE(extension.starts_with('.')) << extension;
    EXPECT_TRUE(std::none_of(extension.begin(), extension.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        << extension;
  }
}

}  // namespace
}  // namespace vardeko::telegram
