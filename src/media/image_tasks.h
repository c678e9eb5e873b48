#pragma once
// The per-file image work of an iMessage or Mac Messages run: GPS from the Exif block,
// then preparation, at most min(hardware threads, 4) files at a time, with
// "sync-progress" after every file.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/app_error.h"
#include "media/image_processor.h"
#include "platform/cancel.h"
#include "platform/event_sink.h"

namespace qm::media {

struct ImageTaskInput {
  std::string source;  // the file to prepare
  std::string name;    // the name whose extension tells the type
};

struct ImageTaskOutput {
  std::size_t index = 0;
  bool ran = false;  // false: never started (cancelled first)
  Result<ProcessResult> result = AppError::internal("not run");
  std::optional<std::pair<double, double>> gps;
};

// min(available parallelism, 4); 4 when it cannot be told.
std::size_t image_worker_count();

// Runs every file; outputs are in input order. What to do with an error (send the
// source unchanged) is the caller's. Once `cancel` fires no further file is started;
// files already started finish before this returns, so nothing keeps writing beside
// the staged copies after the call. When the system refuses a worker thread, the
// workers already started are stopped and joined, and the refusal is the error.
Result<std::vector<ImageTaskOutput>> run_im_image_tasks(
    const std::vector<ImageTaskInput>& files, const ProcessOptions& opts,
    platform::EventSink& events, std::size_t workers = image_worker_count(),
    const platform::CancellationToken* cancel = nullptr);

}  // namespace qm::media
