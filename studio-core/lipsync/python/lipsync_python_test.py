"""Tests of the pure parts of the lip-sync Python files that only run for
real on Windows or against a ComfyUI: path forms, the tcc wrapper, the CUDA
variables, error texts and progress lines. Run with python3 -m unittest."""

import importlib.util
import json
import os
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name, file):
    spec = importlib.util.spec_from_file_location(name, os.path.join(HERE, file))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


bootstrap = load("lipsync_bootstrap", "bootstrap.py")
graph = load("tessarix_trial_graph", "tessarix_trial_graph.py")


class ExtendedPaths(unittest.TestCase):
    def test_forms(self):
        cases = [
            ("C:\\deps\\lip", "\\\\?\\C:\\deps\\lip"),
            ("C:/deps/./x/../lip", "\\\\?\\C:\\deps\\lip"),
            ("\\\\server\\share\\deps", "\\\\?\\UNC\\server\\share\\deps"),
            ("\\\\?\\C:\\already", "\\\\?\\C:\\already"),
            ("\\\\.\\pipe\\x", "\\\\.\\pipe\\x"),
            ("relative\\deps", "relative\\deps"),
            ("C:relative", "C:relative"),
        ]
        for given, wanted in cases:
            self.assertEqual(bootstrap.extended_path(given), wanted, given)

    def test_plain_undoes_it(self):
        for path in ("C:\\deps\\lip", "\\\\server\\share\\deps"):
            self.assertEqual(bootstrap.plain_path(bootstrap.extended_path(path)), path)


class TccPaths(unittest.TestCase):
    def short(self, path):
        return "SHORT(" + path + ")"

    def test_long_or_non_ascii_paths_are_shortened_output_only_in_its_folder(self):
        chinese = "C:\\用户\\deps\\triton\\runtime\\tcc\\tcc.exe"
        long_dir = "C:\\" + "d" * 250
        cc, src, out, inc, lib = bootstrap.shorten_tcc_paths(
            chinese, "\\\\?\\" + long_dir + "\\main.c", "C:\\用户\\cache\\mod.pyd",
            ["C:\\include", "C:\\用户\\include"], ["C:\\lib"], self.short)
        self.assertEqual(cc, "SHORT(" + chinese + ")")
        self.assertEqual(src, "SHORT(" + long_dir + "\\main.c)")
        self.assertEqual(out, "SHORT(C:\\用户\\cache)\\mod.pyd")
        self.assertEqual(inc, ["C:\\include", "SHORT(C:\\用户\\include)"])
        self.assertEqual(lib, ["C:\\lib"])

    def test_limit_is_240_utf16_units(self):
        self.assertFalse(bootstrap.needs_short_path("C:\\" + "a" * 236))
        self.assertTrue(bootstrap.needs_short_path("C:\\" + "a" * 237))
        self.assertTrue(bootstrap.needs_short_path("\\\\?\\UNC\\s\\é"))

    def test_wrapper_touches_only_tcc(self):
        calls = []
        build = types.SimpleNamespace(_cc_cmd=lambda *a: calls.append(a) or ["cmd"])
        bootstrap.wrap_tcc_command(build, self.short)
        bootstrap.wrap_tcc_command(build, self.short)  # a second wrap is a no-op
        build._cc_cmd("D:\\x\\TCC.EXE", "C:\\用户\\a.c", "C:\\o\\a.pyd", [], [], ["cuda"])
        build._cc_cmd("gcc", "C:\\用户\\a.c", "C:\\o\\a.pyd", [], [], ["cuda"])
        self.assertEqual(calls[0][1], "SHORT(C:\\用户\\a.c)")
        self.assertEqual(calls[1][1], "C:\\用户\\a.c")
        self.assertEqual(len(calls), 2)


class TritonSetup(unittest.TestCase):
    def folder(self, *files):
        root = tempfile.mkdtemp()
        self.addCleanup(lambda: __import__("shutil").rmtree(root))
        for f in files:
            path = os.path.join(root, *f.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").close()
        return root

    def test_without_tcc_nothing_is_set_up(self):
        deps = self.folder("triton/backends/nvidia/bin/ptxas.exe", "triton/backends/nvidia/include/cuda.h",
                           "triton/backends/nvidia/lib/cuda.lib")
        environ = {"CUDA_PATH": "mine", "TRITON_LIBCUDA_PATH": "kept"}
        self.assertFalse(bootstrap.configure_triton(deps, environ))
        self.assertEqual(environ, {"CUDA_PATH": "mine", "TRITON_LIBCUDA_PATH": "kept"})

    def test_cuda_parts_set_the_variables(self):
        nvidia = "triton/backends/nvidia/"
        for lib in ("lib/cuda.lib", "lib/x64/cuda.lib"):
            deps = self.folder("triton/runtime/tcc/tcc.exe", nvidia + "bin/ptxas.exe",
                               nvidia + "include/cuda.h", nvidia + lib)
            environ = {"TRITON_LIBCUDA_PATH": "old"}
            self.assertTrue(bootstrap.configure_triton(deps, environ, short_path=lambda p: p))
            folder = os.path.join(deps, "triton", "backends", "nvidia")
            self.assertEqual(environ, {"CUDA_PATH": folder, "CUDA_HOME": folder,
                                       "TRITON_PTXAS_PATH": os.path.join(folder, "bin", "ptxas.exe")})

    def test_incomplete_parts_leave_cuda_alone(self):
        deps = self.folder("triton/runtime/tcc/tcc.exe", "triton/backends/nvidia/bin/ptxas.exe",
                           "triton/backends/nvidia/bin/ptxas-blackwell.exe")
        environ = {"CUDA_PATH": "mine"}
        self.assertTrue(bootstrap.configure_triton(deps, environ, short_path=lambda p: p))
        self.assertEqual(environ, {"CUDA_PATH": "mine"})

    def test_blackwell_ptxas_when_present(self):
        nvidia = "triton/backends/nvidia/"
        deps = self.folder(nvidia + "bin/ptxas.exe", nvidia + "bin/ptxas-blackwell.exe", nvidia + "include/cuda.h",
                           nvidia + "lib/cuda.lib")
        env = bootstrap.cuda_environment(deps)
        self.assertTrue(env["TRITON_PTXAS_BLACKWELL_PATH"].endswith("ptxas-blackwell.exe"))
        self.assertIsNone(env["TRITON_LIBCUDA_PATH"])


class GraphTexts(unittest.TestCase):
    def test_error_text(self):
        error = ["execution_error", {"exception_message": "CUDA out of memory"}]
        cases = [
            ({"status_str": "error", "messages": [["execution_start", {}], error]}, "CUDA out of memory"),
            ({"status_str": "error", "messages": [error, ["execution_error", {}]]}, "ComfyUI 执行节点失败"),
            ({"status_str": "error", "messages": [["execution_interrupted", {}]]}, "ComfyUI 执行失败（error）"),
            (None, "ComfyUI 执行失败（None）"),
        ]
        for status, wanted in cases:
            self.assertEqual(graph.error_text(status), wanted)

    def test_event_progress(self):
        g = {"3": {"class_type": "KSampler"}, "4": {"inputs": {}}}
        cases = [
            ({"type": "executing", "data": {"node": "3"}}, ("KSampler", None)),
            ({"type": "progress", "data": {"node": "3", "value": 2, "max": 8}},
             ("KSampler", {"completed": 2, "total": 8})),
            ({"type": "progress", "data": {"node": "3", "value": 9, "max": 8}}, ("KSampler", None)),
            ({"type": "progress", "data": {"node": "3", "value": 0, "max": 0}}, ("KSampler", None)),
            ({"type": "progress", "data": {"node": "3", "value": True, "max": 8}}, ("KSampler", None)),
            ({"type": "executing", "data": {"node": None}}, None),
            ({"type": "executing", "data": {"node": "4"}}, None),
            ({"type": "executed", "data": {"node": "3"}}, None),
        ]
        for message, wanted in cases:
            self.assertEqual(graph.event_progress(g, message), wanted, message)

    def test_progress_lines_are_published_once_per_change(self):
        handle, path = tempfile.mkstemp()
        os.close(handle)
        self.addCleanup(os.remove, path)
        os.environ["TESSARIX_LIPSYNC_PROGRESS"] = path
        self.addCleanup(os.environ.pop, "TESSARIX_LIPSYNC_PROGRESS")
        p = graph.Progress("sampling")
        p.start()
        for node, steps in [("A", None), ("A", None), ("A", {"completed": 1, "total": 2}),
                            ("A", {"completed": 1, "total": 2}), ("B", None), ("A", None)]:
            p.offer(node, steps)
        with open(path, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual(lines, [
            {"stage": "sampling", "node": None, "steps": None},
            {"stage": "sampling", "node": "A", "steps": None},
            {"stage": "sampling", "node": "A", "steps": {"completed": 1, "total": 2}},
            {"stage": "sampling", "node": "B", "steps": None},
            {"stage": "sampling", "node": "A", "steps": None},
        ])

    def test_publishing_without_a_file_or_to_a_bad_one_does_nothing(self):
        os.environ.pop("TESSARIX_LIPSYNC_PROGRESS", None)
        graph.publish("encoding")
        os.environ["TESSARIX_LIPSYNC_PROGRESS"] = tempfile.gettempdir()  # a folder: the write fails
        self.addCleanup(os.environ.pop, "TESSARIX_LIPSYNC_PROGRESS")
        graph.publish("encoding")


if __name__ == "__main__":
    unittest.main()
