#include "src/shell/neighbours.h"

namespace tessarix::desktop {
namespace fs = std::filesystem;

void StudioAgent::shutdown() {}

}  // namespace tessarix::desktop
