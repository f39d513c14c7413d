#pragma once
// The end-of-stream marker of agent children's output line queues. The output
// pumps of one-shot and resident children put this one object on a child's
// queue after its last line; readers recognise it by identity, never by
// content, so a queue filled by either path ends on the same marker.
namespace vardeko::resident {

class StreamEndMarker {
 public:
  StreamEndMarker(const StreamEndMarker&) = delete;
  StreamEndMarker& operator=(const StreamEndMarker&) = delete;

 private:
  friend const StreamEndMarker& STREAM_END();
  StreamEndMarker() = default;
};

// The one marker of the process.
const StreamEndMarker& STREAM_END();

}  // namespace vardeko::resident
