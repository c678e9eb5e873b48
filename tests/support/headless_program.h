#pragma once
// Runs the real `quillmark --headless` as a child process on a test home and talks to
// it through its loopback bridge, as the page does.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qm::test {

struct BridgeAnswer {
  int status = 0;
  nlohmann::json body;
};

class HeadlessProgram {
 public:
  // Environment variables replace or add to the test's own; the program's standard
  // error goes to `stderr_file`.
  HeadlessProgram(std::map<std::string, std::string> env, std::filesystem::path stderr_file);
  ~HeadlessProgram();
  HeadlessProgram(const HeadlessProgram&) = delete;
  HeadlessProgram& operator=(const HeadlessProgram&) = delete;

  // Empty when the program did not print its address.
  const std::string& url() const { return url_; }
  BridgeAnswer call(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // SIGTERM, then waits; returns the exit status (-1 when it had to be killed).
  int stop();

  static std::filesystem::path binary();

 private:
  pid_t pid_ = -1;
  std::string url_;
  std::string origin_;
  std::string token_;
};

}  // namespace qm::test
