#pragma once
// A window shell stand-in that records what the core asked of it.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.h"

namespace qm::test {

class FakeAppHandle final : public shell::AppHandle {
 public:
  bool main_window = true;
  std::optional<std::string> open_url_failure;  // set: open_url fails with this text
  std::optional<std::string> reveal_failure;

  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  bool has_main_window() override { return main_window; }
  void window_request(shell::WindowRequest r) override {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
  }
  std::optional<std::filesystem::path> pick_folder(const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> save_file(const std::string&,
                                                 const std::vector<shell::FileFilter>&) override {
    return std::nullopt;
  }
  Result<void> reveal(const std::filesystem::path& p) override {
    std::lock_guard lock(mu_);
    revealed_.push_back(p);
    if (reveal_failure) return AppError::io(error::code::kIoUnspecified, *reveal_failure);
    return {};
  }
  Result<void> open_url(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
    if (open_url_failure) return AppError::io(error::code::kIoUnspecified, *open_url_failure);
    return {};
  }
  void allow_local_dir(const std::filesystem::path&) override {}
  void relaunch() override {}
  void exit(int) override {}

  std::vector<shell::WindowRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::filesystem::path> revealed() const {
    std::lock_guard lock(mu_);
    return revealed_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<shell::WindowRequest> requests_;
  std::vector<std::filesystem::path> revealed_;
  std::vector<std::string> opened_;
};

}  // namespace qm::test
