#pragma once
// The error of the photo batch store that the poll loop must tell apart.
#include <stdexcept>

namespace vardeko::photo_batches {

// Album metadata could not be saved durably. It passes out of the message
// handler, so the poll batch ends before that update's offset is written and
// the update is fetched again.
class DurableAdmissionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vardeko::photo_batches
