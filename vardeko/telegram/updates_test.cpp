#include "vardeko/telegram/updates.hpp"

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"

namespace vardeko::telegram {
namespace {

using Json = nlohmann::ordered_json;

std::optional<Update> parse(std::string_view json_text) { return _parse_update(Json::parse(json_text)); }

TEST(ParseUpdateTest, WorkedExampleWithPhotoAlbumTopicAndReply) {
  const char* fixture = R"({"update_id": 900, "message": {
      "message_id": 17, "message_thread_id": 5, "media_group_id": "135",
      "chat": {"id": -100, "type": "supergroup"}, "from": {"id": 42, "is_bot": false},
      "caption": "two photos",
      "photo": [{"file_id": "AAA", "file_size": 310}, {"file_id": "BBB", "file_size": 950}],
      "reply_to_message": {"message_id": 16, "from": {"id": 7, "is_bot": true},
        "document": {"file_id": "DDD", "file_name": "C:\\tmp\\report\u200b.pdf"}}}})";
  auto update = parse(fixture);
  ASSERT_TRUE(update);
  Update expected{
      .update_id = 900,
      .chat_id = -100,
      .from_id = 42,
      .chat_type = "supergroup",
      .text = std::nullopt,
      .raw = profiles::JsonValue(Json::parse(fixture)),
      .message_id = 17,
      .caption = "two photos",
      .attachment = Attachment{.kind = "photo", .file_id = "BBB", .file_name = std::nullopt,
                               .mime_type = "image/jpeg", .file_size = 950},
      .reply_to = ReplyTarget{.message_id = 16, .from_id = 7, .from_is_bot = true,
                              .attachment = ReplyAttachment{.kind = "document", .file_name = "report.pdf"}},
      .media_group_id = "135",
      .message_thread_id = 5,
  };
  EXPECT_EQ(*update, expected);
}

TEST(ParseUpdateTest, EditedMessageAndSkippedValues) {
  const char* fixture = R"({"update_id": 901, "message": {}, "edited_message": {
      "message_id": 3, "chat": {"id": 42, "type": "private"}, "from": {"id": 42}, "text": "  ",
      "document": {"file_id": ""}, "video": {"file_id": "VVV", "mime_type": "video/mp4"},
      "message_thread_id": true, "media_group_id": 77,
      "reply_to_message": {"from": {"id": 9}, "text": ""}}})";
  auto update = parse(fixture);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->message_id, 3);
  EXPECT_EQ(update->chat_id, 42);
  EXPECT_EQ(update->chat_type, "private");
  EXPECT_EQ(update->text, std::nullopt);
  EXPECT_EQ(update->attachment, (Attachment{.kind = "video", .file_id = "VVV", .file_name = std::nullopt,
                                            .mime_type = "video/mp4", .file_size = std::nullopt}));
  EXPECT_EQ(update->message_thread_id, std::nullopt);
  EXPECT_EQ(update->media_group_id, std::nullopt);
  EXPECT_EQ(update->reply_to, std::nullopt);
  EXPECT_TRUE(update->raw->contains("edited_message"));
}

TEST(ParseUpdateTest, ItemsWithoutAnUpdateIdAreDropped) {
  for (const char* fixture : {"[]", "null", "5", R"("x")", "{}", R"({"message": {"text": "hi"}})",
                              R"({"update_id": "5"})", R"({"update_id": 5.0})", R"({"update_id": true})",
                              R"({"update_id": 18446744073709551615})"}) {
    EXPECT_EQ(parse(fixture), std::nullopt) << fixture;
  }
}

TEST(ParseUpdateTest, OtherKindsOfUpdateKeepIdAndRaw) {
  for (const char* fixture : {R"({"update_id": 5})", R"({"update_id": 5, "my_chat_member": {"chat": {"id": 1}}})",
                              R"({"update_id": 5, "message": null, "edited_message": 0})"}) {
    auto update = parse(fixture);
    ASSERT_TRUE(update) << fixture;
    EXPECT_EQ(*update, (Update{.update_id = 5, .chat_id = std::nullopt, .from_id = std::nullopt,
                               .chat_type = std::nullopt, .text = std::nullopt,
                               .raw = profiles::JsonValue(Json::parse(fixture))}))
        << fixture;
  }
}

// A message, chat or sender of the wrong JSON kind must not stop polling: the
// update is still made, so its offset can be recorded.
TEST(ParseUpdateTest, WrongKindsDegradeInsteadOfFailing) {
  struct Case {
    std::string fixture;
    std::optional<long long> chat_id, from_id;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {R"({"update_id": 7, "message": "x"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"update_id": 7, "message": [1], "edited_message": {"text": "later"}})", std::nullopt, std::nullopt,
       std::nullopt},
      {R"({"update_id": 7, "message": 12})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"update_id": 7, "message": true})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"update_id": 7, "message": {"chat": "c", "from": {"id": 3}, "text": "hi"}})", std::nullopt, 3, "hi"},
      {R"({"update_id": 7, "message": {"chat": [1, 2], "from": 99, "text": "hi"}})", std::nullopt, std::nullopt,
       "hi"},
      {R"({"update_id": 7, "message": {"chat": {"id": "12"}, "from": {"id": 1.5}, "text": "hi"}})", std::nullopt,
       std::nullopt, "hi"},
      {R"({"update_id": 7, "message": {"chat": {"id": 12}, "from": true, "text": "hi"}})", 12, std::nullopt, "hi"},
  };
  for (const Case& c : cases) {
    auto update = parse(c.fixture);
    ASSERT_TRUE(update) << c.fixture;
    EXPECT_EQ(update->update_id, 7) << c.fixture;
    EXPECT_EQ(update->chat_id, c.chat_id) << c.fixture;
    EXPECT_EQ(update->from_id, c.from_id) << c.fixture;
    EXPECT_EQ(update->text, c.text) << c.fixture;
  }
}

TEST(ParseUpdateTest, FieldRules) {
  struct Case {
    std::string message;  // the "message" object
    std::function<void(const Update&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"message_id": true})", [](const Update& u) { EXPECT_EQ(u.message_id, 1); }},
      {R"({"message_id": false})", [](const Update& u) { EXPECT_EQ(u.message_id, 0); }},
      {R"({"message_id": "3"})", [](const Update& u) { EXPECT_EQ(u.message_id, std::nullopt); }},
      {R"({"message_thread_id": 0})", [](const Update& u) { EXPECT_EQ(u.message_thread_id, std::nullopt); }},
      {R"({"message_thread_id": -4})", [](const Update& u) { EXPECT_EQ(u.message_thread_id, std::nullopt); }},
      {R"({"message_thread_id": 9})", [](const Update& u) { EXPECT_EQ(u.message_thread_id, 9); }},
      {R"({"media_group_id": ""})", [](const Update& u) { EXPECT_EQ(u.media_group_id, std::nullopt); }},
      {R"({"caption": "  keep  "})", [](const Update& u) { EXPECT_EQ(u.caption, "  keep  "); }},
      {R"({"caption": 5})", [](const Update& u) { EXPECT_EQ(u.caption, std::nullopt); }},
      {R"({"text": "  hi  "})", [](const Update& u) { EXPECT_EQ(u.text, "  hi  "); }},
      {R"({"text": "\u3000\u00a0\u0085"})", [](const Update& u) { EXPECT_EQ(u.text, std::nullopt); }},
      // A blank or missing text gives way to the rich message.
      {R"({"text": " ", "rich_message": {"blocks": [{"type": "paragraph", "text": "rich"}]}})",
       [](const Update& u) { EXPECT_EQ(u.text, "rich"); }},
      {R"({"text": 5, "rich_message": {"blocks": [{"type": "heading", "text": "h"}]}})",
       [](const Update& u) { EXPECT_EQ(u.text, "h"); }},
      {R"({"text": "plain", "rich_message": {"blocks": [{"type": "paragraph", "text": "rich"}]}})",
       [](const Update& u) { EXPECT_EQ(u.text, "plain"); }},
      {R"({"rich_message": [{"type": "paragraph", "text": "rich"}]})",
       [](const Update& u) { EXPECT_EQ(u.text, std::nullopt); }},
  };
  for (const Case& c : cases) {
    auto update = parse(R"({"update_id": 1, "message": )" + c.message + "}");
    ASSERT_TRUE(update) << c.message;
    SCOPED_TRACE(c.message);
    c.check(*update);
  }
}

TEST(AttachmentFromMessageTest, Cases) {
  struct Case {
    std::string message;
    std::optional<Attachment> expected;
  };
  auto doc = [](std::string id, std::optional<std::string> name = {}, std::optional<std::string> mime = {},
                std::optional<long long> size = {}) {
    return Attachment{.kind = "document", .file_id = id, .file_name = name, .mime_type = mime, .file_size = size};
  };
  const std::vector<Case> cases = {
      {"[]", std::nullopt},
      {"{}", std::nullopt},
      {R"({"photo": [{"file_id": "A"}, {"file_size": 3}], "document": {"file_id": "D"}})", doc("D")},
      {R"({"photo": [{"file_id": "A"}, {"file_id": "B"}], "document": {"file_id": "D"}})",
       Attachment{.kind = "photo", .file_id = "B", .file_name = std::nullopt, .mime_type = "image/jpeg",
                  .file_size = std::nullopt}},
      {R"({"photo": [], "voice": {"file_id": "V", "mime_type": "audio/ogg", "file_size": 12}})",
       Attachment{.kind = "voice", .file_id = "V", .file_name = std::nullopt, .mime_type = "audio/ogg",
                  .file_size = 12}},
      {R"({"document": {"file_id": "D", "file_name": "a.pdf", "mime_type": "application/pdf", "file_size": 9}})",
       doc("D", "a.pdf", "application/pdf", 9)},
      {R"({"document": {"file_id": "D", "file_name": 3, "mime_type": null, "file_size": "9"}})", doc("D")},
      {R"({"document": {"file_id": 123}, "audio": {"file_id": "U"}})",
       Attachment{.kind = "audio", .file_id = "U", .file_name = std::nullopt, .mime_type = std::nullopt,
                  .file_size = std::nullopt}},
      {R"({"document": "D", "video": []})", std::nullopt},
      {R"({"animation": {"file_id": "G"}, "sticker": {"file_id": "S"}, "video_note": {"file_id": "N"}})",
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(_attachment_from_message(Json::parse(c.message)), c.expected) << c.message;
}

TEST(ReplyTargetFromMessageTest, Cases) {
  struct Case {
    std::string message;
    std::optional<ReplyTarget> expected;
  };
  const std::vector<Case> cases = {
      {"null", std::nullopt},
      {R"("reply")", std::nullopt},
      {R"({"sticker": {"file_id": "S"}, "caption": "look"})",
       ReplyTarget{.caption = "look", .attachment = ReplyAttachment{.kind = "media"}}},
      {R"({"photo": [1, {"width": 3}]})", ReplyTarget{.attachment = ReplyAttachment{.kind = "photo"}}},
      {R"({"photo": [1, 2], "caption": "c"})",
       ReplyTarget{.caption = "c", .attachment = ReplyAttachment{.kind = "media"}}},
      {R"({"voice": {}})", ReplyTarget{.attachment = ReplyAttachment{.kind = "voice"}}},
      {R"({"audio": {"file_name": "a/b/"}})", ReplyTarget{.attachment = ReplyAttachment{.kind = "audio"}}},
      {R"({"video": {"file_name": 5}})", ReplyTarget{.attachment = ReplyAttachment{.kind = "video"}}},
      {R"({"document": {"file_name": "\u0007\u200b"}})", ReplyTarget{.attachment = ReplyAttachment{.kind = "document"}}},
      {R"({"message_id": 0})", std::nullopt},
      {R"({"message_id": true, "from": {"id": 5, "is_bot": true}})", std::nullopt},
      {R"({"message_id": 5, "from": "bot"})", ReplyTarget{.message_id = 5}},
      {R"({"message_id": 5, "from": {"id": -3, "is_bot": 1}})", ReplyTarget{.message_id = 5}},
      {R"({"message_id": 5, "from": {"id": true, "is_bot": "true"}})", ReplyTarget{.message_id = 5}},
      {R"({"text": "   "})", ReplyTarget{.text = "   "}},
      {R"({"text": "", "caption": "", "from": {"id": 9}})", std::nullopt},
      // A blank caption is kept but makes no "media" attachment.
      {R"({"caption": "   "})", ReplyTarget{.caption = "   "}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_reply_target_from_message(Json::parse(c.message)), c.expected) << c.message;
  }
}

TEST(ReplyTargetFromMessageTest, FileNamesKeepTwoHundredPrintableCharacters) {
  std::string name;
  for (int i = 0; i < 300; ++i) name += (i % 2 ? "\xC3\xA9" : "x");  // x and U+00E9
  Json message = {{"document", {{"file_name", "dir\\\x01\xE2\x80\x8B" + name}}}};
  auto target = _reply_target_from_message(message);
  ASSERT_TRUE(target && target->attachment && target->attachment->file_name);
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += (i % 2 ? "\xC3\xA9" : "x");
  EXPECT_EQ(*target->attachment->file_name, expected);
}

std::string tag_of(std::string_view file_id) { return "-" + platform::crypto::sha256_hex(file_id).substr(0, 8); }

TEST(SafeAttachmentNameTest, Table) {
  struct Case {
    std::string file_id, remote_path;
    std::optional<std::string> file_name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"AgAD-1_x", "photos/file_12.JPG", std::nullopt, "AgAD1x.jpg"},
      {"AgAD-1_x", "photos/file_12.JPG", "  My Report (2).pdf ", "My_Report__2_" + tag_of("AgAD-1_x") + ".pdf"},
      {"BQAC", "documents/file_3.tar.GZ", "a\\b\\report.txt", "report" + tag_of("BQAC") + ".txt"},
      {"BQAC", "documents/file_3.tar.GZ", "..hidden.txt", "hidden" + tag_of("BQAC") + ".txt"},
      {"BQAC", "documents/file_3.tar.GZ", "dir/sub/", "BQAC.gz"},
      {"___", "voice/file_9", "...", "file"},
      {"BQ_7", "music/file_4.mp3", "\xD0\xBC\xD1\x83\xD0\xB7\xD1\x8B\xD0\xBA\xD0\xB0.mp3", "______" + tag_of("BQ_7") + ".mp3"},
      {"BQ_7", "music/.hidden", std::nullopt, "BQ7"},
      {"abc", "photos/x.", std::nullopt, "abc."},
      {"abc", "photos.d/x", std::nullopt, "abc"},
      {"abc", "x.Tar\xC3\x89.GZ", "", "abc.gz"},
      {"abc", "a/b.WEIRD-ext!", "\t \xE3\x80\x80", "abc.weirdext"},
      {"abc", "", "README", "README" + tag_of("abc")},
      {"abc", "", "archive.tar.gz", "archive.tar" + tag_of("abc") + ".gz"},
      {"abc", "", "../../etc/passwd", "passwd" + tag_of("abc")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_safe_attachment_name(c.file_id, c.remote_path, c.file_name), c.expected)
        << c.file_id << " " << c.remote_path << " " << c.file_name.value_or("(none)");
  }
}

TEST(SafeAttachmentNameTest, TwoFilesOfOneNameGetTwoNames) {
  std::string a = _safe_attachment_name("BQACAgIAAx0-first", "documents/file_1.pdf", "report.pdf");
  std::string b = _safe_attachment_name("BQACAgIAAx0-second", "documents/file_2.pdf", "report.pdf");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("report-") && a.ends_with(".pdf")) << a;
  // The same file keeps its name.
  EXPECT_EQ(a, _safe_attachment_name("BQACAgIAAx0-first", "documents/file_9.pdf", "report.pdf"));
}

TEST(SafeAttachmentNameTest, NamesAreBounded) {
  std::string long_stem(500, 'n');
  std::string name = _safe_attachment_name("id", "", long_stem + ".pdf");
  EXPECT_EQ(name.size(), ATTACHMENT_NAME_MAX);
  EXPECT_EQ(name, std::string(ATTACHMENT_NAME_MAX - 9 - 4, 'n') + tag_of("id") + ".pdf");

  // An extension too long to keep whole is cut with the rest.
  name = _safe_attachment_name("id", "", "a." + std::string(300, 'e'));
  EXPECT_EQ(name.size(), ATTACHMENT_NAME_MAX);
  EXPECT_TRUE(name.starts_with("a.eee") && name.ends_with(tag_of("id"))) << name;

  // Non-ASCII letters each become one "_" before the length is bounded.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xE6\x96\x87";  // U+6587
  name = _safe_attachment_name("id", "", wide);
  EXPECT_EQ(name, std::string(ATTACHMENT_NAME_MAX - 9, '_') + tag_of("id"));

  // Fallback names too.
  std::string long_id(300, 'F');
  EXPECT_EQ(_safe_attachment_name(long_id, "videos/file.mp4", std::nullopt),
            std::string(ATTACHMENT_NAME_MAX - 4, 'F') + ".mp4");
  name = _safe_attachment_name("abc", "x." + std::string(400, 'z'), std::nullopt);
  EXPECT_EQ(name, ("abc." + std::string(400, 'z')).substr(0, ATTACHMENT_NAME_MAX));
  // Whatever comes in, the name stays inside the download folder.
  for (const auto& given : std::vector<std::optional<std::string>>{"..", "/", "\\\\", ".\\..", "a/..", std::nullopt}) {
    name = _safe_attachment_name("../..", "../../x/..", given);
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name.front(), '.');
    EXPECT_EQ(name.find_first_of("/\\"), std::string::npos) << name;
  }
}

TEST(UpdateRecordsTest, RecordsCannotBeChangedAfterParsing) {
  static_assert(!std::is_copy_assignable_v<Update>);
  static_assert(!std::is_copy_assignable_v<Attachment>);
  static_assert(!std::is_copy_assignable_v<ReplyTarget>);
  static_assert(!std::is_copy_assignable_v<ReplyAttachment>);
  ReplyTarget empty{};
  EXPECT_FALSE(empty.from_is_bot);
  EXPECT_EQ(empty, (ReplyTarget{.message_id = std::nullopt}));
  EXPECT_EQ(ReplyAttachment{.kind = "photo"}.file_name, std::nullopt);
}

}  // namespace
}  // namespace vardeko::telegram
