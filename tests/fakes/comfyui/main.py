"""A stand-in for ComfyUI's main.py, for tests: started by the studio's own
launch code with a real interpreter, it takes ComfyUI's arguments, reads the
model-path file, loads the allowed custom-node folders and serves ComfyUI's
HTTP and websocket interface on loopback. Standard library only.

Behaviour knobs live in `fake-settings.json` beside this file (all optional):
  startup_seconds   delay before listening (default 0)
  require_cpu       exit during start-up unless --cpu is given, as a torch
                    without CUDA does
  exit_at_once      exit with code 3 right after printing a banner
  spawn_worker      start a child process and write its pid to
                    <base>/worker.pid (to prove the whole tree stops)
  run_seconds       how long each prompt runs (default 0.05)
  image_size        [w, h] of written images, overriding the latent size
  fail_prompts      every prompt ends in an execution error
  omit_prompt_id    /prompt answers without "prompt_id"
  ignore_prompt_id  /prompt runs the prompt under an id of its own, as a
                    ComfyUI older than request-scoped prompt ids does
  device_type       the type /system_stats gives its device unless --cpu
                    (default "cuda"; "cpu" as a torch without CUDA that
                    ComfyUI fell back from, "xpu" for another GPU kind)
  never_complete    history entries never complete
  health_status     /system_stats answers this status instead of 200
  node_seconds      {node id or class: seconds} added to a prompt's run time,
                    spent while that node is "executing"
  fail_node         node id or class at which a prompt ends in an execution
                    error (exception type `fail_exception`, default
                    RuntimeError)
  stall             prompts run until interrupted or cancelled
  restart_during_run  the server re-executes itself (same pid and port)
                    halfway through the first prompt, losing its queue and
                    history, as a ComfyUI restarted by a manager does
  drop_socket_after   /ws closes after sending this many messages
  request_log       every request's method and path is appended, one a line,
                    to requests.log beside this file
  object_info_kb    /object_info lists further classes until its reply is
                    about this many KiB, as a ComfyUI with the usual node
                    packs answers (about 320)
  drop_paths        [path prefixes]: those requests get the connection
                    closed without an answer
  garbage_paths     [path prefixes]: those requests get a 200 that is not JSON
  node_classes      [class names]: further node classes it knows, as if their
                    custom-node packs were installed (inputs not checked)
  audio_flac        {"rate", "channels", "seconds"}: audio outputs are FLAC
                    files with that STREAMINFO instead of a short WAV
  audio_file        path of a real audio file: audio outputs are copies of
                    it, named with its extension (for a test that converts
                    the output as the studio's export does)
  cache_nodes       a prompt's nodes whose class and inputs ran before are
                    served from cache, as ComfyUI does (off: only a whole
                    graph that ran before is, so a test's repeated prompts
                    run their nodes)
  squat_once        the first start finds its port taken by another program
                    (a detached process listening there, its pid in
                    <root>/squatter.pid) and fails to bind, as ComfyUI would
The file is read again for every request and prompt, so a test may change
it while the server runs.

Its websocket speaks as ComfyUI's: one socket per client id (a later one
with the same id takes its place), a "status" on connect, and for a prompt
of that client "execution_start", "execution_cached" (the whole graph when
it ran before; with cache_nodes also the nodes whose class and inputs ran
before, output nodes apart), per node it runs (the output nodes and what they read from)
"progress_state" and "executing" (a sampler, or any node with a `steps`
input, reports each step as "progress"), "executed" for outputs, then "execution_success",
"execution_error" or "execution_interrupted", the history entry, and last
"executing" with a null node. Like ComfyUI it cancels through POST /interrupt
({"prompt_id": id} interrupts only that prompt while it runs; an empty body
interrupts whatever runs) and POST /queue {"delete": [ids]} / {"clear": true};
it has no /api/jobs/<id>/cancel (405, as ComfyUI answers).
"""

import argparse
import base64
import hashlib
import importlib.util
import json
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time
import uuid
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

import comfy
from comfy import model_paths

HERE = os.path.dirname(os.path.abspath(__file__))
PROCESS_STARTED = comfy.process_start_time()


def load_settings():
    try:
        with open(os.path.join(HERE, "fake-settings.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


SETTINGS = load_settings()


def refresh_settings():
    global SETTINGS
    try:
        SETTINGS = load_settings()
    except ValueError:
        pass  # a half-written file: keep the last settings


def parse_args(argv):
    p = argparse.ArgumentParser(prog="main.py")
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8188)
    p.add_argument("--base-directory", default=None)
    p.add_argument("--extra-model-paths-config", action="append", default=[])
    p.add_argument("--cpu", action="store_true")
    p.add_argument("--whitelist-custom-nodes", nargs="+", action="extend", default=[])
    p.add_argument("--disable-all-custom-nodes", action="store_true")
    p.add_argument("--disable-auto-launch", action="store_true")
    p.add_argument("--disable-api-nodes", action="store_true")
    args, _unknown = p.parse_known_args(argv)
    return args


ARGS = parse_args(sys.argv[1:])
BASE = os.path.abspath(ARGS.base_directory or HERE)
FOLDERS = {name: os.path.join(BASE, name) for name in ("input", "output", "temp", "user")}


# ---------------------------------------------------------------- nodes

AUDIO_OUTPUTS = ("SaveAudio", "SaveAudioMP3", "SaveAudioOpus")

BUILTIN_NODES = {
    "CheckpointLoaderSimple": {"input": {"required": {"ckpt_name": ["@checkpoints"]}},
                               "output": ["MODEL", "CLIP", "VAE"]},
    "CLIPTextEncode": {"input": {"required": {"text": ["STRING", {"multiline": True}], "clip": ["CLIP"]}},
                       "output": ["CONDITIONING"]},
    "EmptyLatentImage": {"input": {"required": {"width": ["INT", {"default": 512}],
                                                "height": ["INT", {"default": 512}],
                                                "batch_size": ["INT", {"default": 1}]}},
                         "output": ["LATENT"]},
    "KSampler": {"input": {"required": {"model": ["MODEL"], "seed": ["INT"], "steps": ["INT"], "cfg": ["FLOAT"],
                                        "sampler_name": [["euler"]], "scheduler": [["normal"]],
                                        "positive": ["CONDITIONING"], "negative": ["CONDITIONING"],
                                        "latent_image": ["LATENT"], "denoise": ["FLOAT"]}},
                 "output": ["LATENT"]},
    "LoraLoader": {"input": {"required": {"model": ["MODEL"], "clip": ["CLIP"], "lora_name": ["@loras"],
                                          "strength_model": ["FLOAT"], "strength_clip": ["FLOAT"]}},
                   "output": ["MODEL", "CLIP"]},
    "VAEDecode": {"input": {"required": {"samples": ["LATENT"], "vae": ["VAE"]}}, "output": ["IMAGE"]},
    "SaveImage": {"input": {"required": {"images": ["IMAGE"], "filename_prefix": ["STRING"]}}, "output": [],
                  "output_node": True},
    "LoadImage": {"input": {"required": {"image": ["@input"]}}, "output": ["IMAGE", "MASK"]},
    "EmptyLatentAudio": {"input": {"required": {"seconds": ["FLOAT", {"default": 1.0}]}}, "output": ["LATENT"]},
    "VAEDecodeAudio": {"input": {"required": {"samples": ["LATENT"], "vae": ["VAE"]}}, "output": ["AUDIO"]},
    "SaveAudio": {"input": {"required": {"audio": ["AUDIO"], "filename_prefix": ["STRING"]}}, "output": [],
                  "output_node": True},
    "PreviewImage": {"input": {"required": {"images": ["IMAGE"]}}, "output": [], "output_node": True},
}
CUSTOM_NODES = {}  # class name -> (folder, class)


def custom_node_dirs():
    dirs = [os.path.join(BASE, "custom_nodes")]
    for entry in model_paths.CUSTOM_NODE_PATHS:
        if entry not in dirs:
            dirs.append(entry)
    return dirs


def load_custom_nodes():
    allowed = set(ARGS.whitelist_custom_nodes)
    for root in custom_node_dirs():
        if not os.path.isdir(root):
            continue
        for folder in sorted(os.listdir(root)):
            path = os.path.join(root, folder)
            init = os.path.join(path, "__init__.py")
            if not os.path.isfile(init):
                continue
            if ARGS.disable_all_custom_nodes and folder not in allowed:
                print(f"Skipping {folder} due to disable_all_custom_nodes and whitelist_custom_nodes", flush=True)
                continue
            try:
                spec = importlib.util.spec_from_file_location(folder, init, submodule_search_locations=[path])
                module = importlib.util.module_from_spec(spec)
                sys.modules[folder] = module
                spec.loader.exec_module(module)
            except Exception as e:  # a broken pack is reported, not fatal
                print(f"Cannot import {path} module for custom nodes: {e}", flush=True)
                continue
            for name, cls in getattr(module, "NODE_CLASS_MAPPINGS", {}).items():
                CUSTOM_NODES[name] = (folder, cls)
            print(f"Import times for custom nodes:\n   0.0 seconds: {path}", flush=True)


def list_files(folder):
    try:
        return sorted(f for f in os.listdir(folder) if os.path.isfile(os.path.join(folder, f)))
    except OSError:
        return []


def object_info():
    info = {}
    for name, node in BUILTIN_NODES.items():
        required = {}
        for key, spec in node["input"]["required"].items():
            if spec and isinstance(spec[0], str) and spec[0].startswith("@") and spec[0] != "@input":
                files = []
                for d in model_paths.folders(spec[0][1:]):
                    files += list_files(d)
                spec = [sorted(set(files))]
            elif spec and spec[0] == "@input":
                spec = [list_files(FOLDERS["input"]), {"image_upload": True}]
            required[key] = spec
        info[name] = {"input": {"required": required}, "output": node["output"], "name": name,
                      "display_name": name, "category": "fake", "python_module": "nodes",
                      "output_node": node.get("output_node", False)}
    for name in sorted(extra_classes() - set(info)):
        info[name] = {"input": {"required": {}}, "output": [], "name": name, "display_name": name,
                      "category": "fake", "python_module": "custom_nodes.fake", "output_node": False}
    info.update(padding_classes(int(SETTINGS.get("object_info_kb") or 0)))
    for name, (folder, cls) in CUSTOM_NODES.items():
        try:
            inputs = cls.INPUT_TYPES()
        except Exception:
            inputs = {}
        info[name] = {"input": inputs, "output": list(getattr(cls, "RETURN_TYPES", ())), "name": name,
                      "display_name": name, "category": getattr(cls, "CATEGORY", ""),
                      "python_module": "custom_nodes." + folder, "output_node": False}
    return info


PADDING = {}


def padding_classes(kib):
    """Classes of made-up node packs, about `kib` KiB of /object_info."""
    if kib <= 0:
        return {}
    if kib not in PADDING:
        classes, size, i = {}, 0, 0
        while size < kib * 1024:
            name = f"PackNode{i:04d}"
            node = {"input": {"required": {f"input_{k}": ["FLOAT", {"default": 1.0, "min": 0.0, "max": 10.0,
                                                                      "step": 0.01, "tooltip": "a weight"}]
                                           for k in range(4)},
                              "optional": {"mode": [["fast", "balanced", "quality"], {"default": "balanced"}]}},
                    "input_order": {"required": [f"input_{k}" for k in range(4)], "optional": ["mode"]},
                    "output": ["IMAGE"], "output_is_list": [False], "output_name": ["IMAGE"], "name": name,
                    "display_name": name, "description": "", "python_module": "custom_nodes.pack",
                    "category": "pack", "output_node": False}
            classes[name] = node
            size += len(json.dumps(node)) + len(name) + 4
            i += 1
        PADDING[kib] = classes
    return PADDING[kib]


# ---------------------------------------------------------------- images

def png_bytes(width, height):
    row = b"\x00" + bytes((40, 120, 60)) * width
    raw = row * height
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


# ---------------------------------------------------------------- prompts

LOCK = threading.Condition()
PENDING = []          # [number, prompt_id, graph, extra, outputs]
RUNNING = []
HISTORY = {}
CACHE = {}            # graph text -> outputs
RAN_NODES = set()     # signatures of the nodes earlier prompts ran, served from cache since
COUNTER = [0]
INTERRUPT = threading.Event()
SOCKETS = {}          # client id -> queue of its one socket
CURRENT = {}          # what runs now: client id, node id


def now_ms():
    return int(time.time() * 1000)


def send_event(client_id, kind, data):
    with LOCK:
        target = SOCKETS.get(client_id) if client_id else None
    if target is not None:
        target.put({"type": kind, "data": data})


def broadcast_status():
    with LOCK:
        remaining = len(PENDING) + len(RUNNING)
        targets = list(SOCKETS.values())
    for q in targets:
        q.put({"type": "status", "data": {"status": {"exec_info": {"queue_remaining": remaining}}}})


def extra_classes():
    return set(SETTINGS.get("node_classes") or [])


def flac_bytes(rate, channels, seconds):
    """A FLAC header whose STREAMINFO tells rate, channels, 16-bit and length."""
    samples = int(rate * seconds)
    info = struct.pack(">HH", 4096, 4096) + b"\x00\x00\x00" + b"\x00\x00\x00"
    packed = (rate << 44) | ((channels - 1) << 41) | (15 << 36) | samples
    info += struct.pack(">Q", packed) + b"\x00" * 16
    return b"fLaC" + bytes((0x80, 0, 0, 34)) + info + b"\x00" * 64


def validate(graph):
    if not isinstance(graph, dict) or not graph:
        return {"type": "prompt_no_outputs", "message": "Prompt has no outputs", "details": "", "extra_info": {}}, {}
    errors = {}
    for node_id, node in graph.items():
        cls = node.get("class_type") if isinstance(node, dict) else None
        if cls not in BUILTIN_NODES and cls not in CUSTOM_NODES and cls not in extra_classes():
            return {"type": "invalid_prompt", "message": f"Cannot execute because node {cls} does not exist.",
                    "details": f"Node ID '#{node_id}'", "extra_info": {}}, {}
        spec = BUILTIN_NODES.get(cls)
        inputs = node.get("inputs", {}) if isinstance(node.get("inputs"), dict) else {}
        if spec:
            for key, want in spec["input"]["required"].items():
                if key not in inputs:
                    errors[node_id] = {"errors": [{"type": "required_input_missing", "message": "Required input is missing",
                                                   "details": key, "extra_info": {"input_name": key}}],
                                       "dependent_outputs": [], "class_type": cls}
                    break
                value = inputs[key]
                if isinstance(value, list) and len(value) == 2 and isinstance(value[0], str):
                    source = graph.get(value[0])
                    source_cls = source.get("class_type") if isinstance(source, dict) else None
                    outs = (BUILTIN_NODES.get(source_cls) or {}).get("output", [])
                    bad = source is None or not isinstance(value[1], int) or value[1] >= len(outs) and source_cls in BUILTIN_NODES
                    if not bad and source_cls in BUILTIN_NODES and want and isinstance(want[0], str) \
                            and want[0].isupper() and outs[value[1]] != want[0]:
                        bad = True
                    if bad:
                        errors[node_id] = {"errors": [{"type": "return_type_mismatch", "message": "Return type mismatch between linked nodes",
                                                       "details": key, "extra_info": {"input_name": key}}],
                                           "dependent_outputs": [], "class_type": cls}
                        break
        # Model names must be files of their folder, as ComfyUI's own lists check.
        for key, want in (spec["input"]["required"].items() if spec else []):
            if not (want and isinstance(want[0], str) and want[0].startswith("@") and want[0] != "@input") \
                    or node_id in errors:
                continue
            name = inputs.get(key)
            known = []
            for d in model_paths.folders(want[0][1:]):
                known += list_files(d)
            if name not in known:
                errors[node_id] = {"errors": [{"type": "value_not_in_list", "message": "Value not in list",
                                               "details": f"{key}: '{name}' not in {known}",
                                               "extra_info": {"input_name": key}}],
                                   "dependent_outputs": [], "class_type": cls}
    if errors:
        return {"type": "prompt_outputs_failed_validation", "message": "Prompt outputs failed validation",
                "details": "", "extra_info": {}}, errors
    return None, {}


def latent_size(graph):
    for node in graph.values():
        if node.get("class_type") == "EmptyLatentImage":
            inputs = node.get("inputs", {})
            return int(inputs.get("width", 512)), int(inputs.get("height", 512))
    return 512, 512


def wav_bytes(seconds=0.2, rate=8000):
    n = int(seconds * rate)
    data = b"".join(struct.pack("<h", int(8000 * ((i // 20) % 2 * 2 - 1))) for i in range(n))
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(data)) + data)


def node_time(node_id, node):
    table = SETTINGS.get("node_seconds") or {}
    return float(table.get(node_id, table.get(node.get("class_type"), 0)))


def matches(node_id, node, wanted):
    return wanted is not None and (node_id == wanted or node.get("class_type") == wanted)


def maybe_restart():
    """Re-executes the server in place, as a manager's restart does."""
    if not SETTINGS.get("restart_during_run") or os.environ.get("FAKE_COMFY_RESTARTED"):
        return
    print("fake ComfyUI restarting", flush=True)
    os.environ["FAKE_COMFY_RESTARTED"] = "1"
    with open("/proc/self/cmdline", "rb") as f:
        argv = [a.decode() for a in f.read().split(b"\0") if a]
    os.closerange(3, 1024)
    os.execv(sys.executable, argv)


def is_link(value):
    return isinstance(value, list) and len(value) == 2 and isinstance(value[0], str) and isinstance(value[1], int)


def node_inputs(node):
    inputs = node.get("inputs") if isinstance(node, dict) else None
    return inputs if isinstance(inputs, dict) else {}


def is_output_node(node):
    return bool(BUILTIN_NODES.get(node.get("class_type"), {}).get("output_node"))


def run_order(graph):
    """As ComfyUI: the output nodes and what they read from run, nothing else
    (a graph with no output node, which ComfyUI refuses, runs whole)."""
    todo = [nid for nid, node in graph.items() if is_output_node(node)]
    if not todo:
        return sorted(graph.keys())
    keep = set()
    while todo:
        nid = todo.pop()
        if nid in keep or nid not in graph:
            continue
        keep.add(nid)
        todo += [v[0] for v in node_inputs(graph[nid]).values() if is_link(v)]
    return sorted(keep)


def signatures(graph):
    """A node's class and inputs, its links by what they lead to: equal when
    ComfyUI would serve the node from its cache."""
    memo = {}

    def sig(nid):
        if nid in memo:
            return memo[nid] or ""
        memo[nid] = None
        node = graph.get(nid) or {}
        parts = {k: (["link", sig(v[0]), v[1]] if is_link(v) else v) for k, v in node_inputs(node).items()}
        memo[nid] = json.dumps([node.get("class_type"), parts], sort_keys=True)
        return memo[nid]

    return {nid: sig(nid) for nid in graph}


def execute(number, prompt_id, graph, extra):
    refresh_settings()
    client_id = extra.get("client_id")
    messages = [["execution_start", {"prompt_id": prompt_id, "timestamp": now_ms()}]]
    send_event(client_id, "execution_start", {"prompt_id": prompt_id, "timestamp": now_ms()})
    key = json.dumps(graph, sort_keys=True)
    outputs = CACHE.get(key)
    if outputs is not None:
        cached = sorted(graph.keys())
        messages.append(["execution_cached", {"nodes": cached, "prompt_id": prompt_id, "timestamp": now_ms()}])
        send_event(client_id, "execution_cached", {"nodes": cached, "prompt_id": prompt_id, "timestamp": now_ms()})
    else:
        sigs = signatures(graph)
        planned = run_order(graph)
        # Output nodes run again so the entry names this run's files.
        cached = [n for n in planned if SETTINGS.get("cache_nodes") and sigs[n] in RAN_NODES
                  and not is_output_node(graph[n])]
        messages.append(["execution_cached", {"nodes": cached, "prompt_id": prompt_id, "timestamp": now_ms()}])
        send_event(client_id, "execution_cached", {"nodes": cached, "prompt_id": prompt_id, "timestamp": now_ms()})
        outputs = {}
        order = [n for n in planned if n not in cached]
        base_time = float(SETTINGS.get("run_seconds", 0.05))
        restart_at = time.time() + base_time / 2
        states = {}

        def report(node_id, state, value=0, maximum=1):
            states[node_id] = {"value": value, "max": maximum, "state": state, "node_id": node_id,
                               "prompt_id": prompt_id, "display_node_id": node_id, "parent_node_id": None,
                               "real_node_id": node_id}
            send_event(client_id, "progress_state", {"prompt_id": prompt_id, "nodes": dict(states)})

        for index, node_id in enumerate(order):
            node = graph[node_id]
            report(node_id, "running")
            with LOCK:
                CURRENT["run"] = (client_id, node_id)
            send_event(client_id, "executing", {"node": node_id, "display_node": node_id, "prompt_id": prompt_id})
            start = time.time()
            end = start + node_time(node_id, node) + (base_time if index == 0 else 0)
            inputs = node.get("inputs") if isinstance(node.get("inputs"), dict) else {}
            steps = inputs.get("steps") if isinstance(inputs.get("steps"), int) and inputs.get("steps") > 0 else 0
            if not steps and "Sampler" in str(node.get("class_type")):
                steps = 10  # a sampler of a pack that takes no step count still reports its steps
            done = 0
            while True:
                t = time.time()
                if steps and done < steps and t >= start + (end - start) * (done + 1) / steps:
                    done += 1
                    send_event(client_id, "progress", {"value": done, "max": steps, "prompt_id": prompt_id,
                                                       "node": node_id})
                    report(node_id, "running", done, steps)
                    continue
                if (t >= end and done >= steps and not SETTINGS.get("stall")) or INTERRUPT.is_set():
                    break
                if t >= restart_at:
                    maybe_restart()
                time.sleep(0.005)
            if INTERRUPT.is_set():
                INTERRUPT.clear()
                data = {"prompt_id": prompt_id, "node_id": node_id, "node_type": node.get("class_type"),
                        "executed": order[:index], "timestamp": now_ms()}
                messages.append(["execution_interrupted", data])
                send_event(client_id, "execution_interrupted", data)
                return {}, {"status_str": "error", "completed": False, "messages": messages}
            if SETTINGS.get("fail_prompts") or matches(node_id, node, SETTINGS.get("fail_node")):
                data = {"prompt_id": prompt_id, "node_id": node_id, "node_type": node.get("class_type"),
                        "executed": order[:index], "exception_message": "fake failure",
                        "exception_type": SETTINGS.get("fail_exception", "RuntimeError"), "traceback": [],
                        "current_inputs": {}, "current_outputs": {}, "timestamp": now_ms()}
                messages.append(["execution_error", data])
                send_event(client_id, "execution_error", data)
                return {}, {"status_str": "error", "completed": False, "messages": messages}
            cls = node.get("class_type")
            if cls == "SaveImage" or cls in AUDIO_OUTPUTS:
                prefix = str(node.get("inputs", {}).get("filename_prefix", "ComfyUI"))
                subfolder, _, stem = prefix.rpartition("/")
                folder = os.path.join(FOLDERS["output"], subfolder)
                os.makedirs(folder, exist_ok=True)
                if cls == "SaveImage":
                    width, height = SETTINGS.get("image_size") or latent_size(graph)
                    name, data, kind = f"{stem}_{COUNTER[0]:05d}_.png", png_bytes(int(width), int(height)), "images"
                elif SETTINGS.get("audio_file"):
                    source = SETTINGS["audio_file"]
                    with open(source, "rb") as f:
                        data = f.read()
                    name, kind = f"{stem}_{COUNTER[0]:05d}_{os.path.splitext(source)[1]}", "audio"
                elif SETTINGS.get("audio_flac"):
                    spec = SETTINGS["audio_flac"]
                    data = flac_bytes(int(spec.get("rate", 48000)), int(spec.get("channels", 1)),
                                      float(spec.get("seconds", 1)))
                    name, kind = f"{stem}_{COUNTER[0]:05d}_.flac", "audio"
                else:
                    name, data, kind = f"{stem}_{COUNTER[0]:05d}_.wav", wav_bytes(), "audio"
                try:
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(data)
                except OSError as e:
                    # As ComfyUI: a node that raises ends the prompt in an
                    # execution error naming the exception.
                    error = {"prompt_id": prompt_id, "node_id": node_id, "node_type": cls,
                             "executed": order[:index], "exception_message": str(e), "exception_type": "OSError",
                             "traceback": [], "current_inputs": {}, "current_outputs": {}, "timestamp": now_ms()}
                    messages.append(["execution_error", error])
                    send_event(client_id, "execution_error", error)
                    return {}, {"status_str": "error", "completed": False, "messages": messages}
                outputs[node_id] = {kind: [{"filename": name, "subfolder": subfolder, "type": "output"}]}
                send_event(client_id, "executed", {"node": node_id, "display_node": node_id,
                                                   "output": outputs[node_id], "prompt_id": prompt_id})
            report(node_id, "finished", 1, 1)
        CACHE[key] = outputs
        RAN_NODES.update(sigs[n] for n in planned)
    messages.append(["execution_success", {"prompt_id": prompt_id, "timestamp": now_ms()}])
    send_event(client_id, "execution_success", {"prompt_id": prompt_id, "timestamp": now_ms()})
    return outputs, {"status_str": "success", "completed": True, "messages": messages}


def worker():
    while True:
        with LOCK:
            while not PENDING:
                LOCK.wait()
            item = PENDING.pop(0)
            RUNNING.append(item)
        broadcast_status()
        number, prompt_id, graph, extra, _ = item
        COUNTER[0] += 1
        outputs, status = execute(number, prompt_id, graph, extra)
        if SETTINGS.get("never_complete"):
            status = {"status_str": None, "completed": False, "messages": status["messages"]}
        with LOCK:
            RUNNING.remove(item)
            HISTORY[prompt_id] = {"prompt": [number, prompt_id, graph, extra, list(graph.keys())],
                                  "outputs": outputs, "status": status, "meta": {}}
            CURRENT.pop("run", None)
        # As ComfyUI's worker: the end of the run is told once the entry is filed.
        send_event(extra.get("client_id"), "executing", {"node": None, "prompt_id": prompt_id})
        broadcast_status()


# ---------------------------------------------------------------- HTTP

def system_stats():
    return {
        "system": {"os": "posix", "ram_total": 16 << 30, "ram_free": 8 << 30, "comfyui_version": "0.3.99-fake",
                   "python_version": sys.version, "pytorch_version": "fake", "embedded_python": False,
                   "argv": sys.argv},
        "devices": [{"name": "cpu" if ARGS.cpu else "cuda:0 Fake GPU",
                     "type": "cpu" if ARGS.cpu else SETTINGS.get("device_type", "cuda"),
                     "index": None if ARGS.cpu else 0, "vram_total": 0 if ARGS.cpu else 8 << 30,
                     "vram_free": 0 if ARGS.cpu else 8 << 30, "torch_vram_total": 0, "torch_vram_free": 0}],
        "fake": {"process_started": PROCESS_STARTED, "listening": LISTENING_AT[0], "pid": os.getpid(),
                 "sys_path": sys.path, "env_path": os.environ.get("PATH", ""),
                 "env_unset": [k for k in ("PYTHONPATH", "PYTHONHOME") if k not in os.environ],
                 "env_flags": {k: os.environ.get(k) for k in ("PYTORCH_ENABLE_MPS_FALLBACK",
                                                              "PYTHONDONTWRITEBYTECODE", "PYTHONNOUSERSITE")}},
    }


LISTENING_AT = [0.0]


def safe_join(root, subfolder, name):
    path = os.path.abspath(os.path.join(root, subfolder, name))
    if os.path.commonpath([path, os.path.abspath(root)]) != os.path.abspath(root):
        return None
    return path


def parse_multipart(body, content_type):
    boundary = None
    for part in content_type.split(";"):
        part = part.strip()
        if part.startswith("boundary="):
            boundary = part[len("boundary="):].strip('"')
    if not boundary:
        return {}
    fields = {}
    for piece in body.split(b"--" + boundary.encode()):
        if not piece.strip() or piece.strip() == b"--":
            continue
        head, _, content = piece.partition(b"\r\n\r\n")
        if content.endswith(b"\r\n"):
            content = content[:-2]
        name = filename = None
        for line in head.decode("utf-8", "replace").split("\r\n"):
            if line.lower().startswith("content-disposition"):
                for attr in line.split(";")[1:]:
                    k, _, v = attr.strip().partition("=")
                    v = v.strip('"')
                    if k == "name":
                        name = v
                    elif k == "filename":
                        filename = v
        if name:
            fields[name] = (filename, content)
    return fields


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes; with Nagle on, a
    # kept-alive client waits for its delayed ACK (about 40 ms) per reply.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def misbehave(self, path):
        """Applies the drop and garbage knobs; True when the request is answered."""
        refresh_settings()
        if SETTINGS.get("request_log"):
            with open(os.path.join(HERE, "requests.log"), "a", encoding="utf-8") as f:
                f.write(f"{self.command} {path}\n")
        if any(path.startswith(p) for p in SETTINGS.get("drop_paths") or []):
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return True
        if any(path.startswith(p) for p in SETTINGS.get("garbage_paths") or []):
            self.reply(200, b"<html>not json", "text/html")
            return True
        return False

    def do_GET(self):
        url = urlparse(self.path)
        q = parse_qs(url.query)
        if self.misbehave(url.path):
            return
        if url.path == "/system_stats":
            status = int(SETTINGS.get("health_status", 200))
            return self.reply(status, system_stats() if status == 200 else {"error": "not ready"})
        if url.path == "/object_info":
            return self.reply(200, object_info())
        if url.path == "/queue":
            with LOCK:
                return self.reply(200, {"queue_running": RUNNING, "queue_pending": PENDING})
        if url.path == "/history":
            with LOCK:
                return self.reply(200, HISTORY)
        if url.path.startswith("/history/"):
            pid = url.path[len("/history/"):]
            with LOCK:
                return self.reply(200, {pid: HISTORY[pid]} if pid in HISTORY else {})
        if url.path == "/view":
            kind = q.get("type", ["output"])[0]
            root = FOLDERS.get(kind)
            path = safe_join(root, q.get("subfolder", [""])[0], q.get("filename", [""])[0]) if root else None
            if not path or not os.path.isfile(path):
                return self.reply(404, b"", "text/plain")
            with open(path, "rb") as f:
                return self.reply(200, f.read(), "application/octet-stream")
        if url.path == "/ws":
            return self.websocket(q.get("clientId", [""])[0])
        return self.reply(404, b"404: Not Found", "text/plain")

    def do_POST(self):
        url = urlparse(self.path)
        data = self.body()
        if self.misbehave(url.path):
            return
        if url.path.startswith("/api/jobs/"):
            return self.reply(405, b"405: Method Not Allowed", "text/plain")
        if url.path == "/queue":
            try:
                req = json.loads(data or b"{}")
            except ValueError:
                return self.reply(400, b"", "text/plain")
            with LOCK:
                if req.get("clear"):
                    PENDING.clear()
                for pid in req.get("delete", []):
                    for p in [p for p in PENDING if p[1] == pid]:
                        PENDING.remove(p)
            return self.reply(200, b"", "text/plain")
        if url.path == "/prompt":
            try:
                req = json.loads(data or b"{}")
            except ValueError:
                return self.reply(400, {"error": {"type": "invalid_prompt", "message": "invalid json"},
                                        "node_errors": {}})
            graph = req.get("prompt")
            error, node_errors = validate(graph)
            if error:
                return self.reply(400, {"error": error, "node_errors": node_errors})
            prompt_id = req.get("prompt_id") or str(uuid.uuid4())
            if SETTINGS.get("ignore_prompt_id"):
                prompt_id = str(uuid.uuid4())
            with LOCK:
                number = len(HISTORY) + len(PENDING) + len(RUNNING)
                PENDING.append([number, prompt_id, graph, {"client_id": req.get("client_id")}, []])
                LOCK.notify_all()
            if SETTINGS.get("omit_prompt_id"):
                return self.reply(200, {"number": number, "node_errors": {}})
            return self.reply(200, {"prompt_id": prompt_id, "number": number, "node_errors": {}})
        if url.path == "/interrupt":
            try:
                req = json.loads(data or b"{}")
            except ValueError:
                req = {}
            wanted = req.get("prompt_id") if isinstance(req, dict) else None
            with LOCK:
                if RUNNING and (not wanted or any(r[1] == wanted for r in RUNNING)):
                    INTERRUPT.set()
            return self.reply(200, b"", "text/plain")
        if url.path == "/upload/image":
            fields = parse_multipart(data, self.headers.get("Content-Type", ""))
            if "image" not in fields or not fields["image"][0]:
                return self.reply(400, b"", "text/plain")
            filename, content = fields["image"]
            subfolder = fields.get("subfolder", (None, b""))[1].decode()
            kind = fields.get("type", (None, b"input"))[1].decode() or "input"
            overwrite = fields.get("overwrite", (None, b"false"))[1].decode().lower() in ("true", "1")
            root = FOLDERS.get(kind)
            name = os.path.basename(filename)
            path = safe_join(root, subfolder, name) if root else None
            if not path:
                return self.reply(400, b"", "text/plain")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            stem, ext = os.path.splitext(name)
            i = 1
            while os.path.exists(path) and not overwrite:
                name = f"{stem} ({i}){ext}"
                path = safe_join(root, subfolder, name)
                i += 1
            with open(path, "wb") as f:
                f.write(content)
            return self.reply(200, {"name": name, "subfolder": subfolder, "type": kind})
        return self.reply(404, b"404: Not Found", "text/plain")

    # A minimal server side of RFC 6455: text frames out, close and pings in.
    def websocket(self, client_id):
        key = self.headers.get("Sec-WebSocket-Key")
        if not key:
            return self.reply(400, b"", "text/plain")
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        # Registered before the handshake's answer, as ComfyUI's event loop
        # does in effect: a client that posts once it is answered is told
        # everything about its prompt.
        client_id = client_id or uuid.uuid4().hex
        q = queue.Queue()
        with LOCK:
            SOCKETS[client_id] = q
            remaining = len(PENDING) + len(RUNNING)
            run = CURRENT.get("run")
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept.decode())
        self.end_headers()
        self.close_connection = True
        q.put({"type": "status", "data": {"status": {"exec_info": {"queue_remaining": remaining}}, "sid": client_id}})
        # A client whose prompt runs is told the running node, without its prompt.
        if run and run[0] == client_id:
            q.put({"type": "executing", "data": {"node": run[1]}})
        closed = threading.Event()

        def reader():
            try:
                while not closed.is_set():
                    head = self.rfile.read(2)
                    if len(head) < 2 or head[0] & 0x0F == 0x8:
                        break
                    n = head[1] & 0x7F
                    if n == 126:
                        n = struct.unpack(">H", self.rfile.read(2))[0]
                    elif n == 127:
                        n = struct.unpack(">Q", self.rfile.read(8))[0]
                    self.rfile.read((4 if head[1] & 0x80 else 0) + n)
            except OSError:
                pass
            closed.set()
            q.put(None)

        threading.Thread(target=reader, daemon=True).start()
        sent = 0
        limit = SETTINGS.get("drop_socket_after")
        try:
            while not closed.is_set():
                if limit is not None and sent >= int(limit):
                    self.connection.shutdown(2)
                    break
                sent += 1
                msg = q.get()
                if msg is None:
                    break
                data = json.dumps(msg).encode()
                if len(data) < 126:
                    head = struct.pack(">BB", 0x81, len(data))
                elif len(data) < 65536:
                    head = struct.pack(">BBH", 0x81, 126, len(data))
                else:
                    head = struct.pack(">BBQ", 0x81, 127, len(data))
                self.wfile.write(head + data)
                self.wfile.flush()
        except OSError:
            pass
        finally:
            closed.set()
            with LOCK:
                # As ComfyUI: whichever socket of the id closes takes the id's entry with it.
                SOCKETS.pop(client_id, None)


def main():
    print(f"Total VRAM 8192 MB, fake ComfyUI, argv: {sys.argv}", flush=True)
    if SETTINGS.get("exit_at_once"):
        print("fake ComfyUI exits at once", flush=True)
        sys.exit(3)
    if SETTINGS.get("require_cpu") and not ARGS.cpu:
        print("AssertionError: Torch not compiled with CUDA enabled", file=sys.stderr, flush=True)
        sys.exit(1)
    for folder in FOLDERS.values():
        os.makedirs(folder, exist_ok=True)
    for path in ARGS.extra_model_paths_config:
        model_paths.load_extra_path_config(path)
    load_custom_nodes()
    if SETTINGS.get("spawn_worker"):
        child = subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(1)"])
        with open(os.path.join(BASE, "worker.pid"), "w") as f:
            f.write(str(child.pid))
    time.sleep(float(SETTINGS.get("startup_seconds", 0)))
    ThreadingHTTPServer.allow_reuse_address = True
    squatted = os.path.join(HERE, "squatter.pid")
    if SETTINGS.get("squat_once") and not os.path.exists(squatted):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind((ARGS.listen, ARGS.port))
        listener.listen(1)
        if os.fork() == 0:
            os.setsid()
            with open(squatted + ".tmp", "w") as f:
                f.write(str(os.getpid()))
            os.rename(squatted + ".tmp", squatted)
            while True:
                time.sleep(1)
        listener.close()
        while not os.path.exists(squatted):
            time.sleep(0.01)
    server = ThreadingHTTPServer((ARGS.listen, ARGS.port), Handler)
    server.daemon_threads = True
    threading.Thread(target=worker, daemon=True).start()
    LISTENING_AT[0] = time.time()
    print(f"To see the GUI go to: http://{ARGS.listen}:{ARGS.port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
