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

# Smoke run of the desktop window under Xvfb (ctest -R GuiSmoke).
if(QM_BUILD_GUI)
  add_executable(quillmark_gui_smoke ${CMAKE_SOURCE_DIR}/tests/shell/gui_smoke.cpp)
  target_compile_options(quillmark_gui_smoke PRIVATE ${QM_WARNINGS})
  target_link_libraries(quillmark_gui_smoke PRIVATE quillmark_gui)
  find_program(QM_XVFB_RUN xvfb-run)
  if(QM_XVFB_RUN)
    add_test(NAME GuiSmoke COMMAND ${QM_XVFB_RUN} -a -s "-screen 0 1280x800x24"
             $<TARGET_FILE:quillmark_gui_smoke> ${CMAKE_BINARY_DIR}/gui_smoke.png)
  endif()
endif()
