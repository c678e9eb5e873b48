# The image code as the module "quillmark-images.so", whose image is linked into
# `quillmark` and loaded from memory the first time a picture is prepared
# (src/app/image_module.h): starting the program then maps none of libvips, libheif,
# libexif and the tens of libraries they pull in. Like the window module, it takes the
# core from the program, which exports its symbols for it; it binds its own functions to
# itself, since the program exports same-named functions that call into it.
include(${CMAKE_CURRENT_LIST_DIR}/ModuleImage.cmake)
if(TARGET quillmark)
  qm_program_module(quillmark_image_module quillmark-images qm_image_module
                    $<TARGET_OBJECTS:quillmark_image_objects>
                    ${CMAKE_SOURCE_DIR}/src/app/image_module_entry.cpp)
  target_link_libraries(quillmark_image_module PRIVATE ${QM_IMAGE_LIBRARIES})
  target_link_options(quillmark_image_module PRIVATE -Wl,-Bsymbolic-functions)
  target_sources(quillmark PRIVATE ${CMAKE_SOURCE_DIR}/src/app/image_module_calls.cpp)
endif()
