#include "tessarix/result.h"

// Error and Result are header-only; this unit anchors the core library.
