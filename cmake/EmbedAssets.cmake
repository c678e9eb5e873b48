# Embeds the web interface into quillmark_core.
#
# Every file under QM_UI_DIST is compressed with Brotli by a small generator program
# (libbrotlienc, quality 11) and linked in through .incbin; the generator also computes
# the SHA-256 of the page's scripts for the content security policy. When the folder is
# missing a one-page placeholder is embedded instead, so building the program never
# needs npm.
set(QM_UI_DIST "${CMAKE_SOURCE_DIR}/ui/dist" CACHE PATH "Built web interface to embed")

add_executable(qm_embed_assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets/embed_assets.cpp)
target_compile_options(qm_embed_assets PRIVATE ${QM_WARNINGS})
target_link_libraries(qm_embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

# Watched even while absent, so a later `npm run build` makes the next build embed it.
file(GLOB _qm_dist_index CONFIGURE_DEPENDS "${QM_UI_DIST}/index.html")
if(_qm_dist_index)
  set(_qm_asset_root "${QM_UI_DIST}")
else()
  message(STATUS "No ${QM_UI_DIST}/index.html: embedding the placeholder page")
  set(_qm_asset_root "${CMAKE_SOURCE_DIR}/cmake/placeholder")
endif()
file(GLOB_RECURSE _qm_asset_files CONFIGURE_DEPENDS "${_qm_asset_root}/*")
list(SORT _qm_asset_files)

set(_qm_asset_out "${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp")
set(_qm_asset_list "${CMAKE_BINARY_DIR}/generated/embedded_assets.list")
string(REPLACE ";" "\n" _qm_asset_lines "${_qm_asset_files}")
file(WRITE "${_qm_asset_list}.in" "${_qm_asset_lines}\n")
configure_file("${_qm_asset_list}.in" "${_qm_asset_list}" COPYONLY)

add_custom_command(
  OUTPUT "${_qm_asset_out}"
  COMMAND qm_embed_assets "${_qm_asset_root}" "${_qm_asset_list}"
          "${CMAKE_BINARY_DIR}/generated/assets" "${_qm_asset_out}"
  DEPENDS qm_embed_assets ${_qm_asset_files} "${_qm_asset_list}"
  COMMENT "Compressing and embedding the web interface"
  VERBATIM)
target_sources(quillmark_core PRIVATE "${_qm_asset_out}")
