// A synthetic lip-sync package that a trial runs end to end: its runner
// takes the trial's arguments and, through its service and text runner,
// runs two graphs on the trial ComfyUI with the graph entry the trial
// patches in; then FFmpeg makes full.mp4 from the portrait and the speech,
// and report.json tells the audit where it is. The six node packs register
// the node classes the trial checks for.
#pragma once

#include <map>
#include <string>

#include "core/json/value.h"
#include "studio-core/testing/lipsync_runner_testing.h"
#include "studio-core/testing/lipsync_testing.h"

namespace tessarix::studio::testing {

inline constexpr const char* kTrialRunnerScript = R"PY(import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SETTINGS = json.loads((HERE / "runner-settings.json").read_text(encoding="utf-8"))

p = argparse.ArgumentParser()
for name in ("portrait", "audio", "comfy-root", "comfy-base", "comfy-url", "output", "face-detector"):
    p.add_argument("--" + name, required=True)
args = p.parse_args()
for path in (args.portrait, args.audio, args.face_detector, args.comfy_root, args.comfy_base):
    if not os.path.exists(path):
        sys.exit("missing " + path)
run = Path(args.output) / "run-0001"
(run / "shared").mkdir(parents=True, exist_ok=True)
for extra in SETTINGS.get("extra_failures", []):
    folder = Path(args.output) / extra["folder"] / "shared"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "failure.json").write_text(json.dumps({"error": extra["error"]}), encoding="utf-8")


def fail(text):
    (run / "shared" / "failure.json").write_text(json.dumps({"error": text}, ensure_ascii=False), encoding="utf-8")
    sys.exit(2)


sys.path.insert(0, str(HERE))
import h3_progressive_service

GRAPHS = {
    "sample": {"1": {"class_type": "MiniMaxH3ReferenceToVideo", "inputs": {}},
               "2": {"class_type": "H3ProdContinuousCoarseFineSampler", "inputs": {"video": ["1", 0]}}},
    "decode": {"1": {"class_type": "H3ProdBoundedVideoExport", "inputs": {}},
               "2": {"class_type": "H3ProdAudioLockAudit", "inputs": {"video": ["1", 0]}}},
}
for name, graph in GRAPHS.items():
    graph_file = run / (name + "-graph.json")
    graph_file.write_text(json.dumps(graph), encoding="utf-8")
    if h3_progressive_service.run_text_runner(args.comfy_url, str(graph_file), str(run), name) != 0:
        fail("H3 " + name + " 未完成")
if SETTINGS.get("fail"):
    fail(SETTINGS["fail"])
video = run / "full.mp4"
code = subprocess.call(["ffmpeg", "-v", "error", "-y", "-loop", "1", "-i", args.portrait, "-i", args.audio,
                        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "stillimage", "-pix_fmt", "yuv420p",
                        "-c:a", "aac", "-shortest", str(video)])
if code != 0:
    fail("ffmpeg failed")
report = {"success": True, "audio_lock_audit": {"bitwise_equal": True}, "video": str(video)}
(run / "report.json").write_text(json.dumps(report), encoding="utf-8")
)PY";

// The node classes each pack registers, as the trial ComfyUI lists them.
inline std::map<std::string, std::vector<std::string>> trial_pack_classes() {
  return {{"ComfyUI-Easy-Use", {"easy anythingIndexSwitch"}},
          {"ComfyUI-H3-Progressive",
           {"H3ProdBoundedVideoExport", "H3ProdContinuousCoarseFineSampler", "H3ProdAudioLockAudit"}},
          {"ComfyUI-KJNodes", {"MiniMaxH3MemoryEfficientSageAttentionPatch"}},
          {"ComfyUI-legacy-workflow-compat", {}},
          {"ComfyUI-sol-attn", {"SolAttnMiniMax"}},
          {"minimax-h3-audio-T8", {"MiniMaxH3DualClockSamplerT8"}}};
}

// A 16 x 16 grey PNG portrait and one second of speech-like WAV.
inline std::string trial_portrait_png() {
  static const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3a, 0x98, 0xa0, 0xbd, 0x00, 0x00, 0x00,
      0x0f, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x68, 0x40, 0x03, 0x0c, 0x23, 0x5b, 0x00, 0x00, 0x05, 0x0c,
      0x80, 0x01, 0xe3, 0x33, 0x59, 0x8a, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

inline std::string trial_speech_wav(unsigned seconds = 1, unsigned rate = 16000) {
  const std::uint32_t samples = seconds * rate, data = samples * 2;
  std::string w = "RIFF";
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) w += static_cast<char>((v >> (8 * i)) & 0xff); };
  auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) w += static_cast<char>((v >> (8 * i)) & 0xff); };
  u32(36 + data);
  w += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  w += "data";
  u32(data);
  for (std::uint32_t i = 0; i < samples; ++i) u16(static_cast<std::uint16_t>(((i / 20) % 2 ? 6000 : -6000)));
  return w;
}

// The package: `profile` as models.json, the runner with the two entry
// scripts, the runner's settings (`fail`: the runner records that failure
// and exits; `extra_failures`: further run folders with their own
// failure.json), the two sample inputs and the six node packs with their
// classes and the SOL kernel package, laid out in `work` first.
inline std::string lipsync_trial_package_bytes(const fs::path& work, const Profile& profile,
                                               const json::Value& runner_settings = json::Value::object()) {
  std::map<std::string, std::string> files = {{"runtime/run_lipsync.py", kTrialRunnerScript},
                                              {"runtime/h3_progressive_service.py", kServiceScript},
                                              {"runtime/h3_text_shared_runner.py", kTextRunnerScript},
                                              {"runtime/runner-settings.json", runner_settings.dump()},
                                              {"inputs/", ""},
                                              {"inputs/portrait.png", trial_portrait_png()},
                                              {"inputs/speech.wav", trial_speech_wav()}};
  const fs::path nodes = work / "trial-node-packs";
  fs::remove_all(nodes);
  write_lipsync_node_packs(nodes, trial_pack_classes());
  write_sol_kernel(nodes);
  for (const auto& e : fs::recursive_directory_iterator(nodes))
    if (e.is_regular_file())
      files["nodes/" + fs::relative(e.path(), nodes).generic_string()] = testkit::read_file(e.path());
  return lipsync_package_bytes(profile, "", "", "", files);
}

}  // namespace tessarix::studio::testing
