#pragma once
// The program's own table of source steps for the driver, and the photo step.
#include "gallery/gallery_run_service.h"
#include "orchestrator/driver.h"

namespace qm::orchestrator {

// The steps the program runs: the iMessage and Mac runs, the WhatsApp runs and the
// photo step.
SourceSteps real_source_steps();

// The photo step over the gallery run service that `make_service` builds (the real
// factory in the program; tests pass their own).
using GalleryServiceFactory = std::function<Result<std::unique_ptr<gallery::GalleryRunService>>(
    const gallery::GalleryRunDeps&)>;
Result<SourceResult> run_gallery(const StepContext& ctx, const GalleryServiceFactory& make_service);

// The gallery result of a finished photo pass.
SourceResult gallery_result(const gallery::GalleryRunCounts& counts);

}  // namespace qm::orchestrator
