/*
 * Hands the command line to run_app and returns its exit code.
 */
#include "src/shell/app.h"

int main(int argc, char** argv) { return tessarix::desktop::run_app(argc, argv); }
