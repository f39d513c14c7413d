#include "vardeko/resident.hpp"

namespace vardeko::resident {

const StreamEndMarker& STREAM_END() {
  static const StreamEndMarker marker;
  return marker;
}

}  // namespace vardeko::resident
