#include "shell/app_config.h"

#include <algorithm>
#include <cstdlib>

#include "platform/text.h"

#ifndef QM_VERSION
#define QM_VERSION "0.0.0"
#endif
#ifndef QM_UPDATE_HOST
#define QM_UPDATE_HOST ""
#endif
#ifndef QM_UPDATER_PUBKEY
#define QM_UPDATER_PUBKEY "TODO_PROVIDE_SIGNING_KEY"
#endif
#ifndef QM_API_BASE
#define QM_API_BASE "https://api.harborvale.com"
#endif
#ifndef QM_ANALYTICS_INGEST_HOST
#define QM_ANALYTICS_INGEST_HOST ""
#endif
#ifndef QM_ANALYTICS_ASSET_HOST
#define QM_ANALYTICS_ASSET_HOST ""
#endif
#ifndef QM_FONT_CSS_HOST
#define QM_FONT_CSS_HOST ""
#endif
#ifndef QM_FONT_FILE_HOST
#define QM_FONT_FILE_HOST ""
#endif

namespace qm::shell {

std::string_view app_version() {
  return QM_VERSION;
}

std::string configured_api_base() {
  if (const char* v = std::getenv("QUILLMARK_API_BASE"); v != nullptr && *v != '\0') return v;
  return QM_API_BASE;
}

std::optional<std::string> url_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  const auto host_start = scheme_end + 3;
  auto host_end = url.find_first_of("/?#", host_start);
  if (host_end == std::string_view::npos) host_end = url.size();
  if (host_end == host_start) return std::nullopt;
  return platform::to_lower_ascii(url.substr(0, scheme_end)) +
         std::string(url.substr(scheme_end, host_end - scheme_end));
}

CspHosts csp_hosts_from_build() {
  CspHosts h;
  h.api_origin = url_origin(configured_api_base()).value_or("");
  h.analytics_ingest_host = QM_ANALYTICS_INGEST_HOST;
  h.analytics_asset_host = QM_ANALYTICS_ASSET_HOST;
  h.font_css_host = QM_FONT_CSS_HOST;
  h.font_file_host = QM_FONT_FILE_HOST;
  return h;
}

namespace {
void add(std::string& out, std::string_view directive,
         std::initializer_list<std::string_view> sources,
         const std::vector<std::string>& extra = {}) {
  if (!out.empty()) out += "; ";
  out += directive;
  for (auto s : sources)
    if (!s.empty()) (out += ' ') += s;
  for (const auto& s : extra) (out += ' ') += s;
}
}  // namespace

std::string content_security_policy(const CspHosts& h, std::string_view bridge_origin,
                                    const std::vector<std::string>& script_hashes) {
  std::vector<std::string> hashes;
  for (const auto& s : script_hashes) hashes.push_back("'" + s + "'");
  std::string p;
  add(p, "default-src", {"'self'"});
  add(p, "connect-src",
      {bridge_origin, h.api_origin, h.analytics_ingest_host, h.analytics_asset_host});
  add(p, "img-src",
      {"'self'", "asset:", "http://asset.localhost", "data:", h.analytics_ingest_host});
  add(p, "script-src", {"'self'", h.analytics_asset_host}, hashes);
  add(p, "worker-src", {"'self'", "blob:"});
  add(p, "style-src", {"'self'", "'unsafe-inline'", h.font_css_host});
  add(p, "font-src", {"'self'", h.font_file_host});
  add(p, "base-uri", {"'self'"});
  add(p, "form-action", {"'self'"});
  add(p, "frame-ancestors", {"'none'"});
  add(p, "object-src", {"'none'"});
  return p;
}

const std::vector<std::string>& granted_shell_operations() {
  static const std::vector<std::string> ops = {
      "window/close",
      "window/minimize",
      "window/toggle_maximize",
      "window/start_dragging",
      "window/show",
      "window/set_focus",
      "dialog/open_folder",
      "dialog/save",
      "opener/open_url",
      "opener/reveal",
      "process/exit",
      "process/relaunch",
      "updater/check",
      "updater/download",
      "updater/cancel",
      "updater/install",
      "updater/download_and_install",
      "app/version",
  };
  return ops;
}

bool shell_operation_granted(std::string_view group_op) {
  const auto& ops = granted_shell_operations();
  return std::find(ops.begin(), ops.end(), group_op) != ops.end();
}

UpdaterSettings updater_settings_from_build() {
  UpdaterSettings s;
  const char* env = std::getenv("QUILLMARK_UPDATE_HOST");
  s.host = (env != nullptr && *env != '\0') ? env : QM_UPDATE_HOST;
  while (!s.host.empty() && s.host.back() == '/') s.host.pop_back();
  s.public_key = QM_UPDATER_PUBKEY;
  return s;
}

std::string_view embedded_config_text() {
  static const std::string text =
      std::string("{\n  \"productName\": \"Quillmark\",\n  \"version\": \"") + QM_VERSION +
      "\",\n  \"identifier\": \"com.harborvale.quillmark\",\n"
      "  \"plugins\": {\n    \"updater\": {\n      \"endpoints\": [\"" +
      QM_UPDATE_HOST + "/macos-prod-dmg/latest.json\"],\n      \"pubkey\": \"" + QM_UPDATER_PUBKEY +
      "\"\n    }\n  }\n}\n";
  return text;
}

bool updater_enabled() {
  return embedded_config_text().find(kUpdaterPlaceholderKey) == std::string_view::npos;
}

}  // namespace qm::shell
