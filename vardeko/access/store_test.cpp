#include "vardeko/access/store.hpp"

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <cerrno>
#include <unistd.h>

#include <gtest/gtest.h>

#include <exception>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/file_lock.hpp"
#include "platform/json_reader.hpp"
#include "vardeko/access/document.hpp"
#include "vardeko/access/records.hpp"
#include "vardeko/access/test_support.hpp"
#include "vardeko/access/transaction.hpp"

namespace vardeko::access {
namespace {
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

Json parse(const std::string& text) { return Json::parse(text); }

class AccessStore : public ::testing::Test, protected testing_access::AccessFixture {
 protected:
  Json invalid_default(std::string_view channel = "telegram") {
    Json doc = _default_data(channel);
    doc["_invalid"] = true;
    return doc;
  }
  std::vector<std::string> temp_files(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".access-")) names.push_back(name);
    }
    return names;
  }
  // The cause nested in a strict load's AccessDataError, as text.
  std::string strict_cause() {
    try {
      _load({.strict = true});
    } catch (const AccessDataError& error) {
      try {
        std::rethrow_if_nested(error);
      } catch (const std::exception& cause) {
        return cause.what();
      }
      return "(no cause)";
    }
    return "(loaded)";
  }
};

TEST_F(AccessStore, AMissingFileGivesTheDefaultDocumentInBothModes) {
  EXPECT_EQ(_load(), _default_data());
  EXPECT_EQ(_load({.strict = true}), _default_data());
  EXPECT_EQ(_load()["tarnix_home"], nullptr);
  fs::path home = make_home("desk");
  env.set("VARDEKO_TARNIX_HOME", home.string());
  EXPECT_EQ(_load()["tarnix_home"], home.string());
  EXPECT_FALSE(fs::exists(telegram_file())) << "a load creates nothing";
}

TEST_F(AccessStore, UnreadableFilesGiveTheMarkedDefaultOrAnErrorWhenStrict) {
  const std::string unreadable[] = {
      "",
      "   \n",
      "\xEF\xBB\xBF{\"users\": {}}",
      "{\"users\": {}} trailing",
      "{\"users\": {}}{}",
      "{\"users\": {\"5\": {\"label\": \"a\", \"label\": \"b\"}}}",
      "{\"users\": {}, \"users\": {}}",
      "{\"users\": {\"5\": {\"profiles\": {\"default\": {\"role\": \"owner\", \"role\": \"owner\"}}}}}",
      "{\"users\": {}, \"x\": [{\"k\": 1, \"k\": 1}]}",
      "{\"users\": {\"5\": {\"label\": \"\xFF\"}}}",
      "{\"users\": {}, \"note\": \"\xC3\"}",
      "{\"users\": {\"5\": {\"enabled\": 1}}}",
      "{\"users\": {}, \"telegram_access_version\": 2.0}",
      "{\"users\": {}, \"big\": 123456789012345678901234567890}",
      "{\"users\": {}, \"x\": NaN}",
      "[]",
      "{\"users\": {}, \"deep\": " + std::string(600, '[') + std::string(600, ']') + "}",
  };
  for (const std::string& text : unreadable) {
    put(text);
    EXPECT_EQ(_load(), invalid_default()) << text;
    EXPECT_THROW(_load({.strict = true}), AccessDataError) << text;
    EXPECT_EQ(bytes(), text) << "a load never changes the file";
  }
}

TEST_F(AccessStore, UnreadablePathsGiveTheMarkedDefaultOrAnErrorWhenStrict) {
  // A dangling link, a folder in the file's place, a file without permission.
  fs::create_directories(state);
  fs::create_symlink(tmp / "nowhere.json", telegram_file());
  EXPECT_EQ(_load(), invalid_default());
  EXPECT_THROW(_load({.strict = true}), AccessDataError);
  fs::remove(telegram_file());

  fs::create_directories(telegram_file());
  EXPECT_EQ(_load(), invalid_default());
  EXPECT_THROW(_load({.strict = true}), AccessDataError);
  fs::remove(telegram_file());

  if (::geteuid() != 0) {
    put(R"({"users": {}})");
    fs::permissions(telegram_file(), fs::perms::none);
    EXPECT_EQ(_load(), invalid_default());
    EXPECT_THROW(_load({.strict = true}), AccessDataError);
  }
}

TEST_F(AccessStore, ABadChannelNameIsUnreadableAccessData) {
  Json doc = _load({.channel = "Telegram"});
  EXPECT_EQ(doc["_invalid"], true);
  EXPECT_THROW(_load({.channel = "Telegram", .strict = true}), AccessDataError);
  EXPECT_THROW(_load({.channel = "../x", .strict = true}), AccessDataError);
}

TEST_F(AccessStore, StrictLoadCarriesTheFailureAsItsCause) {
  put("{\"users\": {}, \"users\": {}}");
  EXPECT_EQ(strict_cause(), "Access data cannot be read safely.");  // the duplicate key's own error
  put("{\"users\": ");
  EXPECT_NE(strict_cause().find("invalid JSON"), std::string::npos);
  put(R"({"users": {}})");
  EXPECT_EQ(strict_cause(), "(loaded)");
}

TEST_F(AccessStore, ALinkToAReadableFileIsReadThroughAndReplacedByAFileOnWrite) {
  fs::path target = tmp / "elsewhere.json";
  put(R"({"users": {"5": {"label": "x"}}})", target);
  fs::create_directories(state);
  fs::create_symlink(target, telegram_file());
  EXPECT_EQ(_load()["users"]["5"]["label"], "x");
  _write(parse(R"({"users": {"6": {}}})"));
  EXPECT_FALSE(fs::is_symlink(telegram_file()));
  EXPECT_EQ(bytes(target), R"({"users": {"5": {"label": "x"}}})") << "the link's target is untouched";
  EXPECT_TRUE(_load()["users"].contains("6"));
}

TEST_F(AccessStore, OtherChannelsLiveInTheirOwnFolder) {
  _write(parse(R"({"users": {"alice": {}}})"), {.channel = "imessage"});
  fs::path file = state / "channels" / "imessage" / "access.json";
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(telegram_file()));
  EXPECT_TRUE(_load({.channel = "imessage"})["users"].contains("alice"));
  EXPECT_EQ(_load()["users"], Json::object());
}

TEST_F(AccessStore, TheWrittenFileHasItsExactForm) {
  Json doc = parse(R"({"users": {"7": {"profiles": {"default": {"threads": ["default"], "role": "owner"}},
                                       "label": "Zo\u00eb \ud83d\ude00 \"q\" \\ /\ttab\u007f", "enabled": true}},
                       "groups": {}, "b": [], "a": {"z": 1.5, "y": [3, {"d": null, "c": false}]}})");
  _write(doc);
  EXPECT_EQ(bytes(),
            "{\n"
            "  \"a\": {\n"
            "    \"y\": [\n"
            "      3,\n"
            "      {\n"
            "        \"c\": false,\n"
            "        \"d\": null\n"
            "      }\n"
            "    ],\n"
            "    \"z\": 1.5\n"
            "  },\n"
            "  \"b\": [],\n"
            "  \"groups\": {},\n"
            "  \"users\": {\n"
            "    \"7\": {\n"
            "      \"enabled\": true,\n"
            "      \"label\": \"Zo\\u00eb \\ud83d\\ude00 \\\"q\\\" \\\\ /\\ttab\\u007f\",\n"
            "      \"profiles\": {\n"
            "        \"default\": {\n"
            "          \"role\": \"owner\",\n"
            "          \"threads\": [\n"
            "            \"default\"\n"
            "          ]\n"
            "        }\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(telegram_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(temp_files(state).empty());
  // Reading it back gives the same values.
  Json back = _load();
  EXPECT_EQ(back["users"]["7"]["label"], doc["users"]["7"]["label"]);
  EXPECT_EQ(back["a"], parse(R"({"y": [3, {"c": false, "d": null}], "z": 1.5})"));
}

TEST_F(AccessStore, TheNewFileIsWrittenBesideItUnderATemporaryNameAndRenamedIntoPlace) {
  fs::create_directories(state);
  put(R"({"users": {}})");
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, state.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE), 0);
  _write(parse(R"({"users": {"5": {}}})"));
  std::vector<std::string> events;
  alignas(inotify_event) char buffer[8192];
  ssize_t n;
  while ((n = ::read(watch, buffer, sizeof buffer)) > 0) {
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      std::string kind = (event->mask & IN_CREATE)       ? "create "
                         : (event->mask & IN_MOVED_FROM) ? "from "
                         : (event->mask & IN_MOVED_TO)   ? "to "
                                                         : "delete ";
      events.push_back(kind + (event->len ? event->name : ""));
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  std::string temp;
  for (const std::string& e : events) {
    if (e.starts_with("create .access-")) temp = e.substr(7);
  }
  ASSERT_FALSE(temp.empty()) << ::testing::PrintToString(events);
  EXPECT_EQ(temp.find('.', 1), std::string::npos) << "no extension: " << temp;
  EXPECT_GT(temp.size(), std::string(".access-").size()) << "random characters follow";
  std::vector<std::string> expected{"create " + temp, "from " + temp, "to access.json"};
  std::vector<std::string> file_events;
  for (const std::string& e : events) {
    if (e.ends_with(temp) || e.ends_with("access.json")) file_events.push_back(e);
  }
  EXPECT_EQ(file_events, expected) << "created, then renamed over the access file";
  EXPECT_TRUE(temp_files(state).empty());
}

TEST_F(AccessStore, PermissionsAreOwnerOnlyWhateverTheUmaskAndTheOldFile) {
  put(R"({"users": {}})");
  fs::permissions(telegram_file(), fs::perms::all);
  mode_t old = ::umask(0);
  _write(parse(R"({"users": {}})"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(telegram_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccessStore, ThePayloadLeavesOutTheMarkerAndAnEmptyHomeAndAlwaysHasUsers) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"groups": {}})", "{\n  \"groups\": {},\n  \"users\": {}\n}"},
      {R"({"users": {}, "tarnix_home": null})", "{\n  \"users\": {}\n}"},
      {R"({"users": {}, "tarnix_home": ""})", "{\n  \"users\": {}\n}"},
      {R"({"users": {}, "tarnix_home": "/h"})", "{\n  \"tarnix_home\": \"/h\",\n  \"users\": {}\n}"},
      {R"({"users": {}, "_invalid": false})", "{\n  \"users\": {}\n}"},
      {R"({"users": []})", "{\n  \"users\": {}\n}"},
  };
  for (const auto& [doc, text] : cases) {
    Json data = parse(doc);
    Json before = data;
    _write(data);
    EXPECT_EQ(bytes(), text) << doc;
    EXPECT_EQ(data, before) << "the caller's document is not changed";
  }
}

TEST_F(AccessStore, ALoadedDocumentWritesBackAsVersionTwoWithItsHome) {
  fs::path home = make_home("desk");
  env.set("VARDEKO_TARNIX_HOME", home.string());
  put(R"({"users": {"5": {"profiles": {"default": {"role": "member"}}}}})");
  _write(_load());
  Json stored = parse(bytes());
  EXPECT_EQ(stored["telegram_access_version"], 2);
  EXPECT_EQ(stored["profile_user_pauses"], parse(R"({"default": ["5"]})"));
  EXPECT_EQ(stored["tarnix_home"], home.string());
  EXPECT_EQ(stored["users"]["5"]["label"], "");
}

TEST_F(AccessStore, AnInvalidMarkedDocumentIsRefusedBeforeTheLock) {
  put(R"({"users": {"5": {}}})");
  // Another thread holds the transaction: a refusal before the lock returns at once.
  std::promise<void> held, done;
  std::thread holder([&] {
    Transaction txn;
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_THROW(_write(invalid_default()), AccessDataError);
  done.set_value();
  holder.join();
  EXPECT_EQ(bytes(), R"({"users": {"5": {}}})");
}

TEST_F(AccessStore, AFileThatHoldsTheMarkerItselfLoadsMarkedAndCannotBeWrittenBack) {
  put(R"({"users": {}, "_invalid": true})");
  Json loaded = _load();
  EXPECT_EQ(loaded["_invalid"], true);
  EXPECT_TRUE(loaded.contains("profile_revocations")) << "it is the validated document, not the default";
  EXPECT_THROW(_write(loaded), AccessDataError);
}

TEST_F(AccessStore, AnUnreadableCurrentFileIsNeverReplaced) {
  const std::string damaged[] = {
      "{\"users\": {\"5\": {\"label\": \"a\", \"label\": \"b\"}}}",
      "{\"users\": {\"5\": {\"enabled\": 1}}}",
      "not json",
      "",
  };
  for (const std::string& text : damaged) {
    put(text);
    EXPECT_THROW(_write(parse(R"({"users": {"9": {}}})")), AccessDataError) << text;
    EXPECT_THROW(_write(_default_data()), AccessDataError) << text;
    EXPECT_EQ(bytes(), text) << "byte for byte as it was";
    EXPECT_TRUE(temp_files(state).empty());
  }
}

TEST_F(AccessStore, ADocumentThatFailsValidationIsNotWritten) {
  put(R"({"users": {"5": {}}})");
  const char* const bad[] = {
      R"({"users": {"05": {}}})",
      R"({"users": {"5": {"profiles": {"default": {"role": "king"}}}}})",
      R"({"users": {}, "groups": {"-0": {"profile": "default", "node": ""}}})",
      R"({"users": {}, "telegram_access_version": true})",
  };
  for (const char* doc : bad) {
    EXPECT_THROW(_write(parse(doc)), AccessDataError) << doc;
    EXPECT_EQ(bytes(), R"({"users": {"5": {}}})");
  }
}

TEST_F(AccessStore, AWriteThatFailsMidwayLeavesThePreviousFileAndNoTemporaryFile) {
  _write(parse(R"({"users": {"5": {}}})"));
  std::string before = bytes();
  // Passes validation (the extra key is carried through) but cannot be
  // written as JSON text: the failure comes after the temporary file exists.
  Json doc = parse(R"({"users": {}})");
  doc["note"] = std::string("bad \xFF bytes");
  EXPECT_ANY_THROW(_write(doc));
  EXPECT_EQ(bytes(), before);
  EXPECT_TRUE(temp_files(state).empty());
}

TEST_F(AccessStore, ASaveThatTheFileSystemRefusesFailsWithAFileError) {
  _write(parse(R"({"users": {"5": {}}})"));
  std::string before = bytes();
  // Files may not grow past a few bytes: writing the temporary file fails
  // (EFBIG), as it would on a full disk.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  int error = 0;
  try {
    _write(parse(R"({"users": {"6": {"label": "a longer document"}}})"));
  } catch (const OSError& e) {
    error = e.error_number();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(bytes(), before);
  EXPECT_TRUE(temp_files(state).empty());
}

TEST_F(AccessStore, WriteTakesTheTransactionAndJoinsOneAlreadyHeld) {
  fs::path lock = state / "access.lock";
  {
    Transaction outer;
    _write(parse(R"({"users": {"5": {}}})"));
    EXPECT_EQ(_lock_depth()->depths.at(_lock_key(lock)), 1) << "the write's own transaction has ended";
    EXPECT_FALSE(platform::FileLock::try_acquire(lock).has_value()) << "the outer one still holds the file";
  }
  EXPECT_TRUE(platform::FileLock::try_acquire(lock).has_value());
  EXPECT_TRUE(_load()["users"].contains("5"));
}

}  // namespace
}  // namespace vardeko::access
