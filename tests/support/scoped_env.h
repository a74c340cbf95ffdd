// Sets or unsets an environment variable for one scope, restoring what was
// there before.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/host.h"

namespace kavtest {

// The value that switches on a variable read by its presence: empty, or
// "1" where the system removes a variable set to the empty string (Windows).
inline const char* PresentValue() { return EmptyEnvValuesKept() ? "" : "1"; }

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    PutEnv(name, value);
  }
  ~ScopedEnv() { PutEnv(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kavtest
