// Model downloads from a loopback hub: Hugging Face links go to the hub and
// its files, the public mirror is a closed port.
#pragma once

#include "studio-core/downloads/download_client.h"
#include "tests/fakes/fake_model_hubs.h"

namespace tessarix::studio::testing {

inline void use_hub_for_downloads(const fakes::FakeModelHub& hub) {
  DownloadEndpoints e;
  e.hugging_face_origin = hub.base_url();
  e.hugging_face_mirror = "http://127.0.0.1:1";
  e.extra_model_origins = {hub.base_url(), hub.file_host_url()};
  set_download_endpoints_override(e);
}

}  // namespace tessarix::studio::testing
