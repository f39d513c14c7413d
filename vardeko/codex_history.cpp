#include "vardeko/codex_history.hpp"

#include <mutex>

namespace vardeko::codex_history {

namespace {

std::mutex& lock() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const Preparer>& installed() {
  static std::shared_ptr<const Preparer> preparer;
  return preparer;
}

std::shared_ptr<const Preparer> current() {
  std::lock_guard guard(lock());
  return installed();
}

}  // namespace

bool filesystem_supported() {
  auto preparer = current();
  return preparer && *preparer;
}

std::optional<Prepared> prepare(const std::string& session_id, const PrepareOptions& options) {
  auto preparer = current();
  if (!preparer || !*preparer) return std::nullopt;
  return (*preparer)(session_id, options);
}

ScopedPreparer::ScopedPreparer(Preparer preparer) {
  std::lock_guard guard(lock());
  previous_ = installed();
  installed() = std::make_shared<const Preparer>(std::move(preparer));
}

ScopedPreparer::~ScopedPreparer() {
  std::lock_guard guard(lock());
  installed() = previous_;
}

}  // namespace vardeko::codex_history
