# Modules the program carries inside its own file and loads only when first needed
# (src/app/module_image.h). A module is built with the core's headers and definitions but
# not its code, which it takes from the program (the program exports its symbols for it);
# its image is linked into the program between the symbols <prefix>_begin and
# <prefix>_end.
include_guard(GLOBAL)

# qm_program_module(<target> <file name without .so> <symbol prefix> <sources>...)
function(qm_program_module target output prefix)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${output}
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_compile_options(${target} PRIVATE ${QM_WARNINGS})
  target_include_directories(${target} PRIVATE
    $<TARGET_PROPERTY:quillmark_core,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target} PRIVATE
    $<TARGET_PROPERTY:quillmark_core,INTERFACE_COMPILE_DEFINITIONS>)
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json fmt::fmt date::date-tz)

  set(_image ${CMAKE_BINARY_DIR}/${output}.so)
  set(_blob ${CMAKE_BINARY_DIR}/generated/${prefix}_image.cpp)
  file(WRITE ${_blob}.in
       "// Generated: the image of ${output}.so, linked into the program.\n"
       "__asm__(\".section .rodata\\n.balign 16\\n\"\n"
       "        \".global ${prefix}_begin\\n.hidden ${prefix}_begin\\n\"\n"
       "        \"${prefix}_begin:\\n.incbin \\\"${_image}\\\"\\n\"\n"
       "        \".global ${prefix}_end\\n.hidden ${prefix}_end\\n\"\n"
       "        \"${prefix}_end:\\n.previous\\n\");\n")
  configure_file(${_blob}.in ${_blob} COPYONLY)
  set_source_files_properties(${_blob} PROPERTIES OBJECT_DEPENDS ${_image})
  target_sources(quillmark PRIVATE ${_blob})
  set_target_properties(quillmark PROPERTIES ENABLE_EXPORTS ON)
  add_dependencies(quillmark ${target})
endfunction()
