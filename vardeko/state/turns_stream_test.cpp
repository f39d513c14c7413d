#include "vardeko/state/turns_stream.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/bot_settings/resolution_test_support.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/store.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using testing_support::StateFolder;
using testing_support::write_file;

Principal person(long long id = 42) { return Principal{.user_id = id}; }

std::optional<std::string> contents(const fs::path& path) { return platform::files::read_file_if_exists(path); }

TEST(StreamMode, StoredWordsAreCarriedOverToTodaysNames) {
  struct Case {
    std::optional<std::string> marker;  // none: no marker file
    std::string word;
    std::optional<std::string> mode;
    std::string file_after;
  };
  const Case cases[] = {
      {std::nullopt, "concise", "summary", "summary"},
      {std::nullopt, "measured", "concise", "concise"},
      {std::nullopt, "off", "summary", "summary"},
      {std::nullopt, "notes", "chatty", "chatty"},
      {std::nullopt, "comprehensive", "full", "full"},
      {std::nullopt, "summary", "summary", "summary"},
      {std::nullopt, "chatty", "chatty", "chatty"},
      {std::nullopt, "full", "full", "full"},
      {std::nullopt, "verbose", std::nullopt, "verbose"},
      {std::nullopt, "", std::nullopt, ""},
      {std::string("1"), "concise", "summary", "summary"},
      {std::string("two"), "measured", "concise", "concise"},
      {std::string("2"), "concise", "concise", "concise"},
      {std::string(" 2\n"), "concise", "concise", "concise"},
      {std::string("2"), "measured", "concise", "concise"},
      {std::string("2"), "off", "summary", "summary"},
      {std::string("2"), "notes", "chatty", "chatty"},
      {std::string("2"), "comprehensive", "full", "full"},
      {std::string("2"), "Chatty\n", "chatty", "Chatty\n"},
      {std::string("2"), "verbose", std::nullopt, "verbose"},
  };
  for (const Case& c : cases) {
    StateFolder folder;
    Principal p = person();
    fs::path file = _stream_file(&p);
    fs::path marker = _stream_vocab_file(&p);
    write_file(file, c.word);
    if (c.marker) write_file(marker, *c.marker);
    std::string label = c.word + " marker " + c.marker.value_or("<none>");
    EXPECT_EQ(read_stream_mode(&p), c.mode) << label;
    EXPECT_EQ(contents(file), c.file_after) << label;
    // The marker is written by a first-vocabulary read whatever the word;
    // a marker that already says 2 is left as it was.
    EXPECT_EQ(contents(marker), c.marker && config::_trim(*c.marker) == "2" ? *c.marker : "2") << label;
    // A second read changes nothing more.
    EXPECT_EQ(read_stream_mode(&p), c.mode) << label;
    EXPECT_EQ(contents(file), c.file_after) << label;
  }
}

TEST(StreamMode, NoModeFileWritesNothing) {
  StateFolder folder;
  Principal p = person();
  EXPECT_EQ(read_stream_mode(&p), std::nullopt);
  EXPECT_EQ(current_stream_mode(&p), "concise");
  EXPECT_FALSE(fs::exists(_stream_vocab_file(&p)));
  EXPECT_FALSE(fs::exists(_principal_dir(&p)));
}

TEST(StreamMode, AnUnusableWordGivesTheInstallationMode) {
  StateFolder folder("state", {{"VARDEKO_STREAM", "notes"}});
  Principal p = person();
  write_file(_stream_file(&p), "verbose");
  EXPECT_EQ(current_stream_mode(&p), "chatty");
}

TEST(StreamMode, SavingNormalisesAndMarksTheVocabulary) {
  StateFolder folder;
  Principal p = person();
  write_stream_mode("Full", &p);
  EXPECT_EQ(contents(_stream_file(&p)), "full");
  EXPECT_EQ(contents(_stream_vocab_file(&p)), "2");
  write_stream_mode("measured", &p);
  EXPECT_EQ(contents(_stream_file(&p)), "concise");
  EXPECT_EQ(read_stream_mode(&p), "concise");
  write_stream_mode("loud", &p);
  EXPECT_EQ(contents(_stream_file(&p)), "loud");
  EXPECT_EQ(read_stream_mode(&p), std::nullopt);
  // Without a principal the installation's own folder holds the files.
  write_stream_mode("chatty");
  EXPECT_EQ(contents(folder / "stream"), "chatty");
  EXPECT_EQ(contents(folder / "stream-vocab"), "2");
}

TEST(StreamMode, AFailedSaveRaisesAndWritesNoMarker) {
  StateFolder folder;
  Principal p = person();
  ScopedAtomicWriteFault fault(_stream_file(&p));
  EXPECT_THROW(write_stream_mode("full", &p), OSError);
  EXPECT_FALSE(fs::exists(_stream_vocab_file(&p)));
}

TEST(StreamMode, AReadAnswersWhenItsRewriteFails) {
  StateFolder folder;
  Principal p = person();
  write_file(_stream_file(&p), "concise");
  {
    ScopedAtomicWriteFault fault(_stream_file(&p));
    EXPECT_EQ(read_stream_mode(&p), "summary");
  }
  // The word was not rewritten, so it must still be read in the old vocabulary.
  EXPECT_EQ(contents(_stream_file(&p)), "concise");
  EXPECT_FALSE(fs::exists(_stream_vocab_file(&p)));
  EXPECT_EQ(read_stream_mode(&p), "summary");
  EXPECT_EQ(contents(_stream_file(&p)), "summary");
  EXPECT_EQ(contents(_stream_vocab_file(&p)), "2");
}

TEST(StreamMode, AFailedMarkerLeavesTheFileInItsOldVocabulary) {
  StateFolder folder;
  Principal p = person();
  write_file(_stream_file(&p), "measured");
  {
    ScopedAtomicWriteFault fault(_stream_vocab_file(&p));
    EXPECT_EQ(read_stream_mode(&p), "concise");
  }
  // Had "concise" stayed without the marker, it would now read as "summary".
  EXPECT_EQ(contents(_stream_file(&p)), "measured");
  EXPECT_EQ(read_stream_mode(&p), "concise");
  EXPECT_EQ(read_stream_mode(&p), "concise");
}

TEST(StreamMode, AFailedSpellingRewriteStillAnswers) {
  StateFolder folder;
  Principal p = person();
  write_file(_stream_file(&p), "off");
  write_file(_stream_vocab_file(&p), "2");
  ScopedAtomicWriteFault fault(_stream_file(&p));
  EXPECT_EQ(read_stream_mode(&p), "summary");
  EXPECT_EQ(contents(_stream_file(&p)), "off");
}

class StreamModeInStore : public bot_settings::resolution_testing::SettingsWorld, public ::testing::Test {};

TEST_F(StreamModeInStore, TheStoreAnswersAndTakesSavesWithoutTheModeFile) {
  bot();
  observe();
  put_settings(record(111, {{"users", {{"42", {{"stream", "full"}}}}}}));
  Principal p = person();
  write_file(_stream_file(&p), "concise");
  EXPECT_EQ(read_stream_mode(&p), "full");
  EXPECT_EQ(contents(_stream_file(&p)), "concise");
  EXPECT_FALSE(fs::exists(_stream_vocab_file(&p)));

  write_stream_mode("notes", &p);
  EXPECT_EQ(stored()["users"]["42"]["stream"], "chatty");
  EXPECT_EQ(contents(_stream_file(&p)), "concise");
  EXPECT_EQ(contents(_stream_vocab_file(&p)), "2");
  EXPECT_EQ(current_stream_mode(&p), "chatty");
}

TEST_F(StreamModeInStore, ARefusedSaveWritesNeitherFile) {
  bot();
  observe();
  put_settings(record(111));
  Principal p = person();
  EXPECT_THROW(write_stream_mode("loud", &p), bot_settings::SettingsError);
  EXPECT_FALSE(fs::exists(_stream_file(&p)));
  EXPECT_FALSE(fs::exists(_stream_vocab_file(&p)));
}

}  // namespace
}  // namespace vardeko::state
