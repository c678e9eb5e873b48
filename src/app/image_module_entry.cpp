// The entry point of the image module. The module binds its own functions to itself
// (-Bsymbolic-functions), so these are its own even though the program exports
// same-named functions that call into it.
#include "app/image_module.h"

extern "C" __attribute__((visibility("default"))) const qm::app::ImageCalls*
quillmark_image_calls() {
  static const qm::app::ImageCalls calls{&qm::media::process_image, &qm::media::exif_gps,
                                         &qm::gallery::run_compress_task,
                                         &qm::gallery::remove_cached_output};
  return &calls;
}
