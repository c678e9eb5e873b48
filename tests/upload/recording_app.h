#pragma once
// A window-less application handle that records the events it is asked to emit.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/app_handle.h"

namespace qm::test {

class RecordingApp : public shell::AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<nlohmann::ordered_json> payloads(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }
  bool has_main_window() override { return false; }
  void window_request(shell::WindowRequest) override {}
  std::optional<std::filesystem::path> pick_folder(const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> save_file(const std::string&,
                                                 const std::vector<shell::FileFilter>&) override {
    return std::nullopt;
  }
  Result<void> reveal(const std::filesystem::path&) override { return {}; }
  Result<void> open_url(const std::string&) override { return {}; }
  void allow_local_dir(const std::filesystem::path&) override {}
  void relaunch() override {}
  void exit(int) override {}

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

}  // namespace qm::test
