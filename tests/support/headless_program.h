#pragma once
// Runs the real `quillmark --headless` as a child process on a test home and talks to
// it through its loopback bridge, as the page does.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

struct BridgeAnswer {
  int status = 0;
  nlohmann::json body;
};

struct BridgeEvent {
  std::string name;
  nlohmann::json data;
};

// Follows the program's event stream (GET /ipc/events) on a thread of its own and keeps
// every event in arrival order.
class EventReader {
 public:
  EventReader(const std::string& origin, const std::string& token);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // True once the stream answered (its first comment line arrived).
  bool wait_connected(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until `pred` holds for the events so far; false when `limit` passes first.
  bool wait_for(const std::function<bool(const std::vector<BridgeEvent>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::vector<BridgeEvent> events() const;
  // The payloads of the events named `name`.
  std::vector<nlohmann::json> payloads(const std::string& name) const;

 private:
  void feed(const char* data, std::size_t n);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<BridgeEvent> events_;
  std::string pending_;  // text after the last complete line
  std::string name_, data_;
  bool connected_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// A private D-Bus session with an unlocked gnome-keyring, so the program can keep a
// sign-in without touching the keyring of the person running the tests. Its data lives
// under `data_home`. `bus_address()` is empty when it could not start.
class PrivateKeyring {
 public:
  explicit PrivateKeyring(const std::filesystem::path& data_home);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;
  const std::string& bus_address() const { return address_; }
  // DBUS_SESSION_BUS_ADDRESS and XDG_DATA_HOME for the program.
  std::map<std::string, std::string> env() const;

 private:
  std::filesystem::path data_home_;
  std::string address_;
  pid_t bus_pid_ = -1;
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
  // `limit` bounds a hang (30 s unless given: a whole sync run needs longer).
  BridgeAnswer call(const std::string& command,
                    const nlohmann::json& args = nlohmann::json::object(),
                    std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // The same with the body sent as given (duplicate keys and all).
  BridgeAnswer call_text(const std::string& command, const std::string& body,
                         std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Starts following the event stream; null when the program did not start.
  std::unique_ptr<EventReader> events();
  // SIGTERM, then waits; returns the exit status (-1 when it had to be killed because it
  // had not ended a minute later, or when a signal ended it).
  int stop();
  // SIGKILL to the program's own process (nothing else of the test's), then reaps it:
  // the program gets no chance to clean up, as when the machine loses power.
  void kill_now();
  // Starts the program again with the same environment, so on the same home and
  // session bus; the old one is stopped first when still running. False when the new
  // one did not print its address.
  bool restart();
  pid_t pid() const { return pid_; }

  static std::filesystem::path binary();

 private:
  void spawn();

  std::vector<std::string> env_strings_;
  std::filesystem::path stderr_file_;
  pid_t pid_ = -1;
  std::string url_;
  std::string origin_;
  std::string token_;
};

}  // namespace qm::test
