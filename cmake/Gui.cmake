# The GTK/WebKitGTK window backend, only with -DQM_BUILD_GUI=ON (libgtk-3-dev,
# libwebkit2gtk-4.1-dev). It is built as the module "quillmark-window.so", whose image is
# linked into `quillmark`; the program loads it only when it opens a window, so
# `quillmark --headless` never maps GTK and WebKitGTK, and the program stays the one file
# an update replaces. The module takes the core from the program (which exports its
# symbols for it) instead of carrying a second copy of the core's state.
if(QM_BUILD_GUI)
  pkg_check_modules(GUI REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  file(GLOB QM_GUI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gui/*.cpp)
  # Compiled once, position-independent, for both the module and the smoke run.
  add_library(quillmark_gui OBJECT ${QM_GUI_SOURCES})
  set_target_properties(quillmark_gui PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(quillmark_gui PRIVATE ${QM_WARNINGS})
  target_link_libraries(quillmark_gui PUBLIC quillmark_core PkgConfig::GUI)
  if(TARGET quillmark)
    add_library(quillmark_window MODULE $<TARGET_OBJECTS:quillmark_gui>)
    set_target_properties(quillmark_window PROPERTIES PREFIX "" OUTPUT_NAME quillmark-window
                          LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    target_link_libraries(quillmark_window PRIVATE PkgConfig::GUI nlohmann_json::nlohmann_json
                          fmt::fmt date::date-tz)
    set(_qm_window_image ${CMAKE_BINARY_DIR}/quillmark-window.so)
    set(_qm_window_blob ${CMAKE_BINARY_DIR}/generated/window_module_image.cpp)
    file(WRITE ${_qm_window_blob}.in
         "// Generated: the window module's image, linked into the program.\n"
         "__asm__(\".section .rodata\\n.balign 16\\n\"\n"
         "        \".global qm_window_module_begin\\n.hidden qm_window_module_begin\\n\"\n"
         "        \"qm_window_module_begin:\\n.incbin \\\"${_qm_window_image}\\\"\\n\"\n"
         "        \".global qm_window_module_end\\n.hidden qm_window_module_end\\n\"\n"
         "        \"qm_window_module_end:\\n.previous\\n\");\n")
    configure_file(${_qm_window_blob}.in ${_qm_window_blob} COPYONLY)
    set_source_files_properties(${_qm_window_blob} PROPERTIES OBJECT_DEPENDS ${_qm_window_image})
    target_sources(quillmark PRIVATE ${_qm_window_blob})
    set_target_properties(quillmark PROPERTIES ENABLE_EXPORTS ON)
    target_compile_definitions(quillmark PRIVATE QM_WITH_WINDOW=1)
    add_dependencies(quillmark quillmark_window)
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
    if(TARGET quillmark_window)
      add_test(NAME WindowProgramStarts
               COMMAND sh ${CMAKE_SOURCE_DIR}/tests/shell/window_program_test.sh
                       $<TARGET_FILE:quillmark>)
    endif()
  endif()
endif()
