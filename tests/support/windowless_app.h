#pragma once
// The window-less part of an application handle for tests: no window, dialogs that
// are cancelled, an opener that does nothing. Test handles add what they record.
#include "shell/app_handle.h"

namespace qm::test {

class WindowlessApp : public shell::AppHandle {
 public:
  bool has_main_window() override { return false; }
  void window_request(shell::WindowRequest) override {}
  std::optional<std::filesystem::path> pick_folder(const std::string&) override { return std::nullopt; }
  std::optional<std::filesystem::path> save_file(const std::string&, const std::vector<shell::FileFilter>&) override {
    return std::nullopt;
  }
  Result<void> reveal(const std::filesystem::path&) override { return {}; }
  Result<void> open_url(const std::string&) override { return {}; }
  void allow_local_dir(const std::filesystem::path&) override {}
  void relaunch() override {}
  void exit(int) override {}
};

}  // namespace qm::test
