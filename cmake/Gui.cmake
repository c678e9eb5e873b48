# The GTK/WebKitGTK window backend, only with -DQM_BUILD_GUI=ON (libgtk-3-dev,
# libwebkit2gtk-4.1-dev). It is linked into `quillmark`, which then defines QM_HAVE_GUI.
if(QM_BUILD_GUI)
  pkg_check_modules(GUI REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  file(GLOB QM_GUI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gui/*.cpp)
  add_library(quillmark_gui STATIC ${QM_GUI_SOURCES})
  target_compile_options(quillmark_gui PRIVATE ${QM_WARNINGS})
  target_link_libraries(quillmark_gui PUBLIC quillmark_core PkgConfig::GUI)
  target_compile_definitions(quillmark_gui PUBLIC QM_HAVE_GUI=1)
  if(TARGET quillmark)
    target_link_libraries(quillmark PRIVATE quillmark_gui)
  endif()
endif()
