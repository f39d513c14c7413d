#pragma once
// Video inspection: the still frames taken from a video that a user sends.
// The frames go into a private inspection folder beside the attachment,
// named "frame-%02d.jpg" counted from 1.

namespace vardeko::video_inspect {

// The most still frames taken from one video.
inline constexpr int MAX_FRAMES = 6;

}  // namespace vardeko::video_inspect
