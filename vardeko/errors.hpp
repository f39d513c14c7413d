#pragma once
// The general error kinds the bridge raises and tells apart. Coded errors of
// a module (SettingsError, CredentialError, ...) live with their module.
#include <stdexcept>
#include <string_view>

#include "platform/files.hpp"

namespace vardeko {

// An argument or stored value that is not acceptable; the message is shown.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes that are not valid UTF-8 where text was expected.
class DecodeError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A lock or resource not obtained in time.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An interrupt from the terminal (Ctrl-C of a foreground run), raised where
// a long-running loop notices it. It is no runtime error, so handlers of
// ordinary failures let it pass; the loops that own a clean stop catch it.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// The name an operating-system error goes by in log lines that must not carry
// its message: the kinds an operator knows (PermissionError,
// FileNotFoundError, ...) after its errno, and OSError for the rest.
std::string_view os_error_kind(int error_number);

// The dynamic type of an error as the code writes it ("std::runtime_error"),
// and its class name alone ("runtime_error"): log lines name an error's kind
// without its message where the message may quote what must not be logged.
std::string error_type_name(const std::exception& error);
std::string error_class_name(const std::exception& error);

// A failed file or system call, or a file refused as unsafe or unreadable;
// carries the errno where the system gave one (0 otherwise).
using OSError = platform::files::FileError;

}  // namespace vardeko
