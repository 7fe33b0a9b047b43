#include "src/shell/neighbours.h"

namespace tessarix::desktop {
namespace fs = std::filesystem;

}  // namespace tessarix::desktop
