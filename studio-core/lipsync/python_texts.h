// The Python files of studio-core/lipsync/python, compiled into the library
// at build time so that the studio writes or passes exactly what was
// linted and tested.
#pragma once

#include <string_view>

namespace tessarix::studio {

extern const std::string_view kLipsyncBootstrapPy;      // python/bootstrap.py
extern const std::string_view kLipsyncTrialGraphPy;     // python/tessarix_trial_graph.py
extern const std::string_view kLipsyncTritonCheckPy;    // python/triton-check.py

}  // namespace tessarix::studio
