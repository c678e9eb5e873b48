#pragma once
// Starts the service stand-in (tests/standin/service.py) on 127.0.0.1 with port 0 for
// one test, talks to its admin routes, and signs a seeded user in for real tokens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/http_client.h"
#include "platform/json.h"
#include "support/test_env.h"
#include "upload/token_source.h"

namespace qm::test {

class Standin {
 public:
  Standin() : http_(std::make_shared<platform::HttpClient>()) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string python = real_python();  // resolved before fork
    const std::string script = std::string(QM_SOURCE_DIR) + "/tests/standin/service.py";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execlp(python.c_str(), python.c_str(), script.c_str(), "--port", "0",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[512] = {0};
    if (!f || !fgets(line, sizeof line, f)) throw std::runtime_error("stand-in did not start");
    base_ = line;
    while (!base_.empty() && (base_.back() == '\n' || base_.back() == '\r')) base_.pop_back();
    out_ = f;  // kept open so the child never writes into a closed pipe
  }
  ~Standin() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // "http://127.0.0.1:<port>/"
  const std::string& base() const { return base_; }
  const std::shared_ptr<platform::HttpClient>& http() const { return http_; }

  platform::Json admin(const std::string& method, const std::string& path,
                       const platform::Json& body = nullptr) {
    platform::HttpRequest req;
    req.method = method;
    req.url = base_ + path;
    if (!body.is_null()) req.body = platform::BytesBody{body.dump(), "application/json"};
    auto r = http_->send(req);
    if (!r) throw std::runtime_error("admin request failed: " + r.error().description);
    if (r->status != 200) throw std::runtime_error("admin " + path + ": " + r->body);
    return platform::Json::parse(r->body);
  }
  void script(const std::string& endpoint, const platform::Json& responses) {
    admin("POST", "__admin/script", {{"endpoint", endpoint}, {"responses", responses}});
  }
  platform::Json requests(const std::string& endpoint) {
    return admin("GET", "__admin/requests?endpoint=" + endpoint)["requests"];
  }

  // Seeds a user and signs in; returns the user id.
  std::string seed_user(const std::string& email = "ann@example.com") {
    auto u = admin("POST", "__admin/users", {{"email", email}, {"password", "pw-1"}});
    email_ = email;
    return u["user"]["id"].get<std::string>();
  }
  std::string login() {
    platform::Json body = platform::Json::object();
    body["email"] = email_;
    body["password"] = "pw-1";
    body["device_id"] = "dev-1";
    body["device_name"] = "test";
    body["device_type"] = "desktop";
    body["has_installed_quillmark"] = true;
    auto r = http_->send(platform::HttpRequest::post_json(base_ + "v2/users/login", body.dump()));
    if (!r || r->status != 200) throw std::runtime_error("login failed");
    return platform::Json::parse(r->body)["access_token"].get<std::string>();
  }

 private:
  std::shared_ptr<platform::HttpClient> http_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string base_;
  std::string email_;
};

// Real tokens from the stand-in; a forced refresh signs in again.
class StandinTokens : public upload::TokenSource {
 public:
  explicit StandinTokens(Standin& s) : s_(s), token_(s.login()) {}
  Result<std::string> current_token() override {
    std::lock_guard lock(mu_);
    return token_;
  }
  Result<std::string> force_refresh(const std::string&) override {
    std::lock_guard lock(mu_);
    ++refreshes;
    token_ = s_.login();
    return token_;
  }
  void report_retry_401(const std::string&) override {
    std::lock_guard lock(mu_);
    ++reported;
  }
  void handle_unauthorized(upload::SessionEndReason r) override {
    std::lock_guard lock(mu_);
    ended.push_back(r);
  }
  int refreshes = 0;
  int reported = 0;
  std::vector<upload::SessionEndReason> ended;

 private:
  Standin& s_;
  std::mutex mu_;
  std::string token_;
};

}  // namespace qm::test
