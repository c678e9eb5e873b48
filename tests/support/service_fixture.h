#pragma once
// The service stand-in (tests/standin/service.py) for integration tests: started once
// per test binary on 127.0.0.1 with port 0, reset before each test by `ServiceTest`.
// Helpers seed users, script answers and read the stand-in's request log.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/json.h"

namespace qm::test {

class ServiceStandin {
 public:
  // Starts the stand-in on first use; it stops when the test binary exits.
  static ServiceStandin& instance();

  bool running() const { return pid_ > 0 && !base_url_.empty(); }
  // Why it could not start (empty when running).
  const std::string& start_error() const { return start_error_; }
  // The API base URL, ending in "/".
  const std::string& base_url() const { return base_url_; }

  // One admin call; a non-2xx answer is a test failure. Returns the answer's JSON.
  platform::Json admin(const std::string& method, const std::string& path,
                       const std::optional<platform::Json>& body = std::nullopt);

  void reset();
  // Seeds an account; `extra` may carry "id", "first_name", "last_name", "profile".
  // Returns the stand-in's view of the user ({"id","email",...}).
  platform::Json seed_user(const std::string& email, const std::string& password,
                           platform::Json extra = platform::Json::object());
  void delete_user(const std::string& id);
  // Merges settings ("access_ttl", "expires_in", "strict_order", ...).
  void config(const platform::Json& settings);
  // Appends scripted answers for an endpoint ("v2/users/refresh", "users/profile", ...).
  void script(const std::string& endpoint, const platform::Json& responses,
              const std::optional<std::string>& method = std::nullopt);
  // The request log (entries with "endpoint", "method", "authorization", "json",
  // "status", ...), optionally only one endpoint's.
  platform::Json requests(const std::optional<std::string>& endpoint = std::nullopt);
  std::size_t count_requests(const std::string& endpoint);
  // Polls the request log until `n` requests to `endpoint` have arrived (answered or
  // not); false when `limit` passes first.
  bool wait_for_requests(const std::string& endpoint, std::size_t n = 1,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));
  // {"access":[...],"refresh":[...]}
  platform::Json tokens();
  // Expires one access token, all of a user's, or (empty object) all.
  void expire_tokens(const platform::Json& which = platform::Json::object());

  ~ServiceStandin();
  ServiceStandin(const ServiceStandin&) = delete;
  ServiceStandin& operator=(const ServiceStandin&) = delete;

 private:
  ServiceStandin();
  void start();

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string base_url_;
  std::string start_error_;
};

// Base fixture: fails the test when the stand-in cannot start, resets it before each test.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  ServiceStandin& service() { return ServiceStandin::instance(); }
  const std::string& api_base() { return service().base_url(); }
};

}  // namespace qm::test
