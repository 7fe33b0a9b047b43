"""The fake ComfyUI's own package (a real ComfyUI folder holds `comfy/`)."""

import os
import time


def process_start_time():
    """When this process was started, as seconds since the epoch, from /proc
    (so the interpreter's own start-up counts); now when /proc is absent."""
    try:
        with open("/proc/self/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        start_ticks = int(fields[19])
        with open("/proc/stat", encoding="ascii") as f:
            boot = next(int(line.split()[1]) for line in f if line.startswith("btime "))
        # btime has whole seconds only; take the boot instant from the
        # uptime clock instead when it is available.
        try:
            boot = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
        except (AttributeError, OSError):
            pass
        return boot + start_ticks / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError, StopIteration):
        return time.time()
