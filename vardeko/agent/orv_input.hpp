#pragma once
// The orv runtime's structured turn input: one JSON document with the
// owner's side of the message, the bridge's instructions with the facts the
// bridge states, and the message's images as native image input. Either every
// image is accepted or the whole input is refused with a RouteError.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardeko::agent {

struct OrvInputOptions {
  std::string instructions{};  // required: the turn's instructions
  std::string executable{};    // required: the orv program of the turn
  std::optional<std::string> attachment_path{};
  std::optional<std::vector<std::string>> attachment_paths{};
  std::optional<std::string> attachment_kind{};
  std::optional<std::string> outbox_path{};
  bool fanout = false;
  std::optional<std::string> handoff{};
  std::optional<std::string> handoff_from{};
  std::optional<std::string> handoff_when{};
  std::optional<std::string> keep_block{};
  std::optional<std::string> request_block{};
};

inline constexpr std::string_view IMAGE_FOLDER_UNREADABLE = "The image attachment cannot be read. No image was omitted.";
inline constexpr std::string_view IMAGE_FOLDER_EMPTY =
    "The image attachment has no readable images. No image was omitted.";
inline constexpr std::string_view IMAGE_REFUSED =
    "An image is unreadable, too large, or unsupported. No image was omitted.";

// The document as one line of JSON. Throws orv_routes::ImagesUnsupported when
// the program does not take images and orv_routes::RouteError for an image
// that fails its checks (and whatever the capability query raises).
std::string _orv_sdk_input(std::string_view text, const OrvInputOptions& options);

// The media type of an image file's first bytes: PNG, JPEG, WebP or GIF.
std::optional<std::string> _image_media_type(std::string_view head);

}  // namespace vardeko::agent
