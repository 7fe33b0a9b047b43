/*
 * Holds one shared RealClock, constructed on the first call.
 */
#include "core/util/clock.h"

namespace tessarix::util {

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace tessarix::util
