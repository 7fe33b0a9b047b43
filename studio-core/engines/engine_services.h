// The engine side of `StudioServices`: the engine slots, the runtime
// builders, FFmpeg and the self-check, for the store and library code that
// reaches engines only through the services.
#pragma once

#include <memory>

#include "studio-core/studio/studio.h"

namespace tessarix::studio {

// Services bound to `studio`, which must outlive them (the studio owns them).
std::shared_ptr<StudioServices> make_engine_services(Studio& studio);

}  // namespace tessarix::studio
