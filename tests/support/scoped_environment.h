// Environment variables set for one test and put back as they were after it:
// any variable, and TZ with the C library told, so that local-time output (log
// lines, the Date header) can be checked in chosen zones.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace postwick::test {

class ScopedVariable {
 public:
  // Saves the variable; the test may change it.
  explicit ScopedVariable(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
  }
  // Saves the variable, then sets it to `value`, or unsets it for nullptr.
  ScopedVariable(const char* name, const char* value) : ScopedVariable(name) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) : zone_("TZ", zone) { ::tzset(); }

 private:
  // Destroyed after zone_ has put TZ back, so that the library reads it again.
  struct ReadAgain {
    ~ReadAgain() { ::tzset(); }
  } readAgain_;
  ScopedVariable zone_;
};

}  // namespace postwick::test
