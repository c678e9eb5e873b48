#pragma once
// The in-app updater behind the shell's updater operations: reads the update manifest
// from the update host, compares versions, downloads the offered file with progress
// events and checks its minisign signature before anything uses it.
//
// Only a verified download of this platform's entry ("linux-x86_64", the program file
// itself) is installed: it replaces the program file atomically, and the page then asks
// for a relaunch. An offer for another platform downloads but never installs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "platform/cancel.h"
#include "shell/app_config.h"

namespace qm::shell {

inline constexpr std::string_view kUpdaterProgressEvent = "updater://progress";

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::string date;  // "pub_date" of the manifest, may be empty
  std::string body;  // release notes, may be empty
  std::string url;
  std::string signature;  // minisign signature (base64 of the .minisig text, or the text)
  std::string platform;   // the manifest entry taken ("linux-x86_64", ...; empty: top level)
};

inline constexpr std::string_view kInstallablePlatform = "linux-x86_64";

// Compares dotted versions ("1.2.10" > "1.2.9"; a leading "v" is ignored; a pre-release
// suffix sorts before its release). nullopt when either side is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Reads an update manifest; the first platform entry of "linux-x86_64",
// "darwin-x86_64", "darwin-aarch64" or the top-level "url"/"signature" is taken.
Result<UpdateOffer> parse_update_manifest(std::string_view text, std::string_view current_version);

class Updater {
 public:
  using Emit = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

  Updater(UpdaterSettings settings, std::string current_version, Emit emit);

  // nullopt: up to date. Remembers the offer for `download`.
  Result<std::optional<UpdateOffer>> check(const platform::CancellationToken& cancel);
  // Downloads the last offer into the private temporary folder with "Started",
  // "Progress" and "Finished" events, then verifies its signature; a file that fails
  // the check is deleted. Returns the verified file. One download runs at a time: a
  // new call cancels the one in flight (and any still waiting) and starts once it
  // has ended, so the progress events of two transfers never mix.
  Result<std::filesystem::path> download(const platform::CancellationToken& cancel);
  // Cancels the download in flight (the page gave up on it); false when none runs.
  bool cancel_download();
  // Replaces the program file with the verified download of this platform's entry
  // (written beside it, then renamed over it). Anything else is an error and nothing
  // changes.
  Result<void> install();

  const UpdaterSettings& settings() const { return settings_; }

 private:
  UpdaterSettings settings_;
  std::string current_version_;
  Emit emit_;
  std::mutex mu_;
  std::optional<UpdateOffer> offer_;
  std::optional<std::filesystem::path> downloaded_;
  // Held for the whole of one download.
  std::mutex transfer_mu_;
  // Under mu_: the newest download call and the cancel handle of the one in flight.
  std::uint64_t download_generation_ = 0;
  std::optional<platform::CancellationToken> transfer_cancel_;
};

}  // namespace qm::shell
