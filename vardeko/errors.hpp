#pragma once
// The general error kinds the bridge raises and tells apart. Coded errors of
// a module (SettingsError, CredentialError, ...) live with their module.
#include <stdexcept>

#include "platform/files.hpp"

namespace vardeko {

// An argument or stored value that is not acceptable; the message is shown.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A lock or resource not obtained in time.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed file or system call, or a file refused as unsafe or unreadable;
// carries the errno where the system gave one (0 otherwise).
using OSError = platform::files::FileError;

}  // namespace vardeko
