// The program's entry: assembles the application on the desktop framework
// and runs it until exit.
#pragma once

namespace tessarix::desktop {

// Runs the application; returns the process exit code.
int run_app(int argc, char** argv);

}  // namespace tessarix::desktop
