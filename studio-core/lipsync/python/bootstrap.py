# Starts a lip-sync Python script with the dependency folder on the import
# path. Run as: python -X utf8 -u -c <this text> <dependency folder> <script> <args...>
# The same text travels in TESSARIX_LIPSYNC_BOOTSTRAP, so the runner starts
# its own children the same way.
import ntpath
import os
import runpy
import sys

# Windows refuses paths of 260 characters or more unless they carry this
# prefix; a deep dependency folder under a long user name gets there.
_EXTENDED = "\\\\?\\"
_DEVICE = "\\\\.\\"
_EXTENDED_UNC = "\\\\?\\UNC\\"


def extended_path(path):
    """The extended-length form of a Windows path, where it has one."""
    if path.startswith(_EXTENDED) or path.startswith(_DEVICE):
        return path
    path = ntpath.normpath(path)
    if path.startswith("\\\\"):
        return _EXTENDED_UNC + path[2:]
    drive, tail = ntpath.splitdrive(path)
    if len(drive) == 2 and drive[1] == ":" and tail.startswith("\\"):
        return _EXTENDED + path
    return path


def plain_path(path):
    """A path without its extended-length prefix (UNC back to two backslashes)."""
    if path.startswith(_EXTENDED_UNC):
        return "\\\\" + path[len(_EXTENDED_UNC):]
    if path.startswith(_EXTENDED):
        return path[len(_EXTENDED):]
    return path


def needs_short_path(path):
    """tcc cannot open long or non-ASCII paths."""
    path = plain_path(path)
    return len(path.encode("utf-16-le")) // 2 >= 240 or not path.isascii()


def shorten_tcc_paths(cc, src, out, include_dirs, library_dirs, short_path):
    """The compiler's inputs in 8.3 form where tcc needs it. The output file
    does not exist yet, so only its folder is shortened."""
    def shorten(path):
        return short_path(plain_path(path)) if needs_short_path(path) else path

    if needs_short_path(out):
        folder, name = ntpath.split(plain_path(out))
        out = ntpath.join(short_path(folder), name)
    return (shorten(cc), shorten(src), out, [shorten(p) for p in include_dirs],
            [shorten(p) for p in library_dirs])


def cuda_environment(dependencies, isfile=os.path.isfile, join=os.path.join):
    """The variables that point Triton at the CUDA parts shipped in the
    dependency folder: {name: value}, None meaning removed; empty when the
    parts are incomplete."""
    nvidia = join(dependencies, "triton", "backends", "nvidia")
    ptxas = join(nvidia, "bin", "ptxas.exe")
    has_lib = isfile(join(nvidia, "lib", "cuda.lib")) or isfile(join(nvidia, "lib", "x64", "cuda.lib"))
    if not (isfile(ptxas) and isfile(join(nvidia, "include", "cuda.h")) and has_lib):
        return {}
    env = {"CUDA_PATH": nvidia, "CUDA_HOME": nvidia, "TRITON_PTXAS_PATH": ptxas, "TRITON_LIBCUDA_PATH": None}
    blackwell = join(nvidia, "bin", "ptxas-blackwell.exe")
    if isfile(blackwell):
        env["TRITON_PTXAS_BLACKWELL_PATH"] = blackwell
    return env


def windows_short_path(path):
    import ctypes

    size = ctypes.windll.kernel32.GetShortPathNameW(path, None, 0)
    if size == 0:
        return path
    buffer = ctypes.create_unicode_buffer(size)
    if ctypes.windll.kernel32.GetShortPathNameW(path, buffer, size) == 0:
        return path
    return buffer.value


def wrap_tcc_command(build, short_path):
    """Makes Triton's C compiler command give tcc short paths."""
    original = getattr(build, "_cc_cmd", None)
    if not callable(original) or getattr(original, "_tessarix_wrapped", False):
        return

    def cc_cmd(cc, src, out, include_dirs, library_dirs, *rest, **options):
        if ntpath.splitext(ntpath.basename(plain_path(cc)))[0].lower() == "tcc":
            cc, src, out, include_dirs, library_dirs = shorten_tcc_paths(
                cc, src, out, list(include_dirs), list(library_dirs), short_path)
        return original(cc, src, out, include_dirs, library_dirs, *rest, **options)

    cc_cmd._tessarix_wrapped = True
    build._cc_cmd = cc_cmd


def configure_triton(dependencies, environ, isfile=os.path.isfile, join=os.path.join,
                     short_path=windows_short_path):
    """Only a dependency folder that ships tcc gets Triton set up; True then."""
    if not isfile(join(dependencies, "triton", "runtime", "tcc", "tcc.exe")):
        return False
    for name, value in cuda_environment(dependencies, isfile, join).items():
        if value is None:
            environ.pop(name, None)
        else:
            environ[name] = value
    try:
        from triton.runtime import build
    except ImportError:
        return True
    wrap_tcc_command(build, short_path)
    return True


def main(argv):
    dependencies, script = argv[1], argv[2]
    if os.name == "nt":
        dependencies = extended_path(dependencies)
        script = extended_path(script)
        sys.path[:] = [extended_path(p) if p else p for p in sys.path]
    os.environ["TESSARIX_LIPSYNC_DEPENDENCIES"] = dependencies
    sys.dont_write_bytecode = True
    sys.path[0:0] = [os.path.dirname(script), dependencies]
    sys.argv = [script] + argv[3:]
    if os.name == "nt":
        configure_triton(dependencies, os.environ)
    runpy.run_path(script, run_name="__main__")


if __name__ == "__main__":
    main(sys.argv)
