// The front end compiled into the program (generated at build time).
#pragma once

#include "platform/desktop/assets.h"

namespace tessarix::desktop {
const platform::desktop::EmbeddedAssetTable& embedded_asset_table();
}
