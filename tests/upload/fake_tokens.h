#pragma once
// A token source double: hands out "tok-<n>", counts refreshes and reports, and can be
// told to fail.
#include <mutex>
#include <string>
#include <vector>

#include "upload/token_source.h"

namespace qm::test {

class FakeTokens : public upload::TokenSource {
 public:
  Result<std::string> current_token() override {
    std::lock_guard lock(mu_);
    ++token_calls;
    if (fail_current) return AppError::auth(error::code::kAuthUnspecified, "not signed in");
    return token();
  }
  Result<std::string> force_refresh(const std::string& rejected) override {
    std::lock_guard lock(mu_);
    refreshed.push_back(rejected);
    if (fail_refresh)
      return AppError::auth(error::code::kAuthSessionExpired, "refresh token expired");
    ++generation;
    return token();
  }
  void report_retry_401(const std::string& rejected) override {
    std::lock_guard lock(mu_);
    reported.push_back(rejected);
  }
  void handle_unauthorized(upload::SessionEndReason reason) override {
    std::lock_guard lock(mu_);
    ended.push_back(reason);
  }

  std::string token() const { return prefix + std::to_string(generation); }

  std::mutex mu_;
  std::string prefix = "tok-";
  int generation = 0;
  int token_calls = 0;
  bool fail_current = false;
  bool fail_refresh = false;
  std::vector<std::string> refreshed;
  std::vector<std::string> reported;
  std::vector<upload::SessionEndReason> ended;
};

}  // namespace qm::test
