#pragma once
// The image code (libvips, libheif, libexif and the tens of libraries they pull in) lives
// in a module of its own, loaded the first time the program prepares a picture: starting
// the program then maps none of those libraries, whose loading and relocation were a
// third of the time from exec to a ready bridge. Like the window module, its image is
// carried inside the program's own file.
//
// In the program, the image functions the rest of the core calls are defined by
// image_module_calls.cpp, which loads the module on first use and hands each call on;
// the module itself is built from the image sources and image_module_entry.cpp. Tests
// and benchmarks link the image sources straight in.
#include "gallery/gallery_image_compressor.h"
#include "media/image_processor.h"

namespace qm::app {

// What the module hands the program: the image functions the rest of the core calls.
struct ImageCalls {
  decltype(&media::process_image) process_image;
  decltype(&media::exif_gps) exif_gps;
  decltype(&gallery::run_compress_task) run_compress_task;
  decltype(&gallery::remove_cached_output) remove_cached_output;
};

// The module's one exported function.
inline constexpr const char* kImageModuleEntry = "quillmark_image_calls";
extern "C" {
using ImageCallsEntry = const ImageCalls* (*)();
}

}  // namespace qm::app
