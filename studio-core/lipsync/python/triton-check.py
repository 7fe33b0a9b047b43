"""Proves, before any weight is loaded, that this Python can compile and run
a Triton kernel on CUDA and that the SOL attention node will find what it
needs. Arguments: the ComfyUI root and the SOL kernel folder. A failed
check ends with a traceback whose last line is the reason."""

import importlib.util
import os
import sys

# The packed-sequence layout of ComfyUI's MiniMax H3 model, which the SOL
# attention backend is written against.
MODEL_MODULE = "comfy.ldm.minimax_h3.model"
PACKED_LAYOUT = "PackedLayout"
PROBE_MODULE = "_tessarix_sol_probe"


class CheckFailed(RuntimeError):
    pass


def check_cuda():
    import torch

    if not torch.cuda.is_available():
        raise CheckFailed("当前 PyTorch 无法访问 NVIDIA CUDA")
    return torch


def check_backend():
    import triton
    from triton.runtime import driver

    target = driver.active.get_current_target()
    if getattr(target, "backend", None) != "cuda":
        raise CheckFailed("Triton 未启用 CUDA 后端")
    return triton


def check_kernel(torch, triton):
    import triton.language as tl

    @triton.jit
    def store_indices(out):
        offsets = tl.arange(0, 16)
        tl.store(out + offsets, offsets)

    out = torch.zeros(16, dtype=torch.int32, device="cuda")
    store_indices[(1,)](out)
    torch.cuda.synchronize()
    if out.cpu().tolist() != list(range(16)):
        raise CheckFailed("Triton CUDA 测试计算结果异常")


def check_model_module(comfy_root):
    sys.path.insert(0, comfy_root)
    module = importlib.import_module(MODEL_MODULE)
    getattr(module, PACKED_LAYOUT)


def check_sol_kernel(folder):
    spec = importlib.util.spec_from_file_location(PROBE_MODULE, os.path.join(folder, "__init__.py"),
                                                  submodule_search_locations=[folder])
    if spec is None or spec.loader is None:
        raise CheckFailed("SOL 注意力模块未提供可调用的后端")
    module = importlib.util.module_from_spec(spec)
    sys.modules[PROBE_MODULE] = module
    spec.loader.exec_module(module)
    if not callable(getattr(module, "sol_attn", None)):
        raise CheckFailed("SOL 注意力模块未提供可调用的后端")


def main(argv):
    comfy_root, sol_kernel = argv[1], argv[2]
    torch = check_cuda()
    triton = check_backend()
    check_kernel(torch, triton)
    check_model_module(comfy_root)
    check_sol_kernel(sol_kernel)
    print("Triton CUDA check passed", flush=True)


if __name__ == "__main__":
    main(sys.argv)
