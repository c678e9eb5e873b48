#pragma once
// Phone polling and the backup runner. Minimal until the phone work lands.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/expected.h"
#include "shell/app_handle.h"

namespace qm::device {

class DeviceManager {
 public:
  explicit DeviceManager(std::shared_ptr<shell::AppHandle> app) : app_(std::move(app)) {}
  // Stops polling and kills a backup in flight; does not wait for the child to exit.
  void shutdown() {}

 private:
  std::shared_ptr<shell::AppHandle> app_;
};

struct DiskSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// Free and total bytes of the volume holding `path` (or its nearest existing ancestor).
platform::Expected<DiskSpace, std::string> disk_space_for(const std::filesystem::path& path);

}  // namespace qm::device
