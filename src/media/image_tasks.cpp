#include "media/image_tasks.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "media/processing_events.h"
#include "platform/tasks.h"

namespace qm::media {

std::size_t image_worker_count() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 4 : std::min<std::size_t>(hw, 4);
}

Result<std::vector<ImageTaskOutput>> run_im_image_tasks(const std::vector<ImageTaskInput>& files,
                                                        const ProcessOptions& opts,
                                                        platform::EventSink& events,
                                                        std::size_t workers,
                                                        const platform::CancellationToken* cancel) {
  std::vector<ImageTaskOutput> out(files.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i].index = i;
  const std::uint64_t total = files.size();
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> finished{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      ImageTaskOutput& o = out[i];
      if (cancel && cancel->is_cancelled()) {
        next.store(files.size());
        return;
      }
      o.ran = true;
      try {
        o.gps = exif_gps(files[i].source);
        o.result = process_image(files[i].source, files[i].name, opts);
      } catch (...) {
        o.result = AppError::internal("image task failed unexpectedly");
      }
      const std::uint64_t done = finished.fetch_add(1) + 1;
      emit_im_processing(events, done, total);
    }
  };
  const std::size_t n = std::max<std::size_t>(1, std::min(workers, files.size()));
  // This thread is one of the workers.
  auto pool = platform::start_threads(n - 1, work, [&] { next.store(files.size()); });
  if (!pool) {
    return AppError::internal("image processing: cannot start a worker thread: " +
                              pool.error().message());
  }
  work();
  pool->clear();  // joins them
  return out;
}

}  // namespace qm::media
