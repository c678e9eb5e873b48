#pragma once
#include <filesystem>
// The compiled configuration of the window shell: identity, the one window, the page's
// content security policy, the shell operations the page may call, and the updater's
// settings. Hosts and the updater key are build settings (CMake cache variables).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

// ---- Identity
inline constexpr std::string_view kProductName = "Quillmark";  // also the window title
inline constexpr std::string_view kIdentifier = "com.harborvale.quillmark";
inline constexpr std::string_view kAuthors = "Harborvale";
inline constexpr std::string_view kDescription = "Quillmark Desktop";
inline constexpr std::string_view kProgramName = "quillmark";
// The program's version (the project version of the build).
std::string_view app_version();

// ---- Window "main"
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr int kMainWindowWidth = 800;
inline constexpr int kMainWindowHeight = 600;
inline constexpr int kMainWindowMinWidth = 900;
inline constexpr int kMainWindowMinHeight = 700;

// ---- Content security policy
struct CspHosts {
  std::string api_origin;             // the service's API origin
  std::string analytics_ingest_host;  // product analytics; empty when off
  std::string analytics_asset_host;
  std::string font_css_host;  // web fonts are served by the program: empty by default
  std::string font_file_host;
};
// The service's API base URL: QUILLMARK_API_BASE when set, else the build setting.
std::string configured_api_base();
// From the build settings; the API origin is that of configured_api_base().
CspHosts csp_hosts_from_build();
// The origin ("scheme://host[:port]") of a URL, or nullopt when it has none.
std::optional<std::string> url_origin(std::string_view url);

// The policy of "/index.html": `bridge_origin` joins "connect-src" (the page must reach
// the bridge) and `script_hashes` ('sha256-...') join "script-src".
std::string content_security_policy(const CspHosts& hosts, std::string_view bridge_origin,
                                    const std::vector<std::string>& script_hashes);

// ---- Capability "default" (granted to window "main"): the shell operations the page
// may call, as "<group>/<op>". The program's own commands are not limited by it.
const std::vector<std::string>& granted_shell_operations();
bool shell_operation_granted(std::string_view group_op);

// ---- Updater
inline constexpr std::string_view kUpdaterPlaceholderKey = "TODO_PROVIDE_SIGNING_KEY";
inline constexpr std::string_view kUpdaterManifestPath = "/macos-prod-dmg/latest.json";
struct UpdaterSettings {
  std::string host;        // origin of the update host; QUILLMARK_UPDATE_HOST overrides
  std::string public_key;  // minisign public key (base64 of the key file, or its key line)
  // The program file an update replaces; empty means the running program.
  std::filesystem::path install_target;
};
UpdaterSettings updater_settings_from_build();
// The development copy of the configuration, embedded in the program; start-up only
// searches it for kUpdaterPlaceholderKey.
std::string_view embedded_config_text();
// True when the updater should be registered (the embedded configuration does not
// carry the placeholder key).
bool updater_enabled();

}  // namespace qm::shell
