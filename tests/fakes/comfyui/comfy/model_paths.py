"""The model folders ComfyUI searches, with the entries of
--extra-model-paths-config files (a small reader of the YAML form they use:
top-level sections, indented `key: value` lines, values plain or quoted)."""

import json
import os

EXTRA = {}               # folder name -> [directories]
CUSTOM_NODE_PATHS = []   # extra custom-node directories, in file order


def _value(text):
    text = text.strip()
    if text.startswith('"'):
        return json.loads(text)
    if text.startswith("'") and text.endswith("'"):
        return text[1:-1].replace("''", "'")
    return text


def load_extra_path_config(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    base = None
    for line in lines:
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        if not line.startswith(" "):
            if not line.rstrip().endswith(":"):
                raise ValueError(f"bad section line in {path}: {line!r}")
            base = None
            continue
        key, sep, value = line.strip().partition(": ")
        if not sep:
            raise ValueError(f"bad entry in {path}: {line!r}")
        value = _value(value)
        if key == "base_path":
            base = value
            continue
        if key == "is_default":  # puts the section first; the stand-in keeps file order
            continue
        for entry in value.split("\n"):
            entry = entry.strip()
            if not entry:
                continue
            if base and not os.path.isabs(entry):
                entry = os.path.join(base, entry)
            if key == "custom_nodes":
                CUSTOM_NODE_PATHS.append(entry)
            else:
                EXTRA.setdefault(key, []).append(entry)
            print(f"Adding extra search path {key} {entry}", flush=True)


def folders(name):
    return list(EXTRA.get(name, []))
