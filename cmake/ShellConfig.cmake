# Build settings of the window shell: updater endpoint and key, and the hosts of the
# page's content security policy, and the service's API base (also the API origin in the
# page's connect-src). QUILLMARK_UPDATE_HOST and QUILLMARK_API_BASE override the update
# host and the API base at run time.
set(QM_UPDATE_HOST "https://updates.harborvale.invalid" CACHE STRING "Origin of the update host (https)")
set(QM_UPDATER_PUBKEY "TODO_PROVIDE_SIGNING_KEY" CACHE STRING
    "minisign public key of the update signer (base64 of the .pub file); the placeholder leaves the updater off")
set(QM_API_BASE "https://api.harborvale.com" CACHE STRING "Service API base URL")
set(QM_ANALYTICS_INGEST_HOST "" CACHE STRING "Analytics ingestion host (empty: analytics off)")
set(QM_ANALYTICS_ASSET_HOST "" CACHE STRING "Analytics script host (empty: analytics off)")
set(QM_FONT_CSS_HOST "" CACHE STRING "Web-font stylesheet host (empty: fonts are embedded)")
set(QM_FONT_FILE_HOST "" CACHE STRING "Web-font file host (empty: fonts are embedded)")

set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/shell/app_config.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  QM_UPDATE_HOST="${QM_UPDATE_HOST}"
  QM_UPDATER_PUBKEY="${QM_UPDATER_PUBKEY}"
  QM_API_BASE="${QM_API_BASE}"
  QM_ANALYTICS_INGEST_HOST="${QM_ANALYTICS_INGEST_HOST}"
  QM_ANALYTICS_ASSET_HOST="${QM_ANALYTICS_ASSET_HOST}"
  QM_FONT_CSS_HOST="${QM_FONT_CSS_HOST}"
  QM_FONT_FILE_HOST="${QM_FONT_FILE_HOST}")

# The bridge's HTTP server. Debian ships cpp-httplib as a compiled library whose
# header needs the package's own definitions (TLS, zlib, Brotli) to match it.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(quillmark_core PUBLIC PkgConfig::HTTPLIB)
