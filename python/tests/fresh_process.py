"""Reconstructions in a process of their own, for comparisons across
processes.

FFTW's estimate planning is deterministic only while the process holds no
wisdom: a measured plan of the same size, made earlier by any test, would be
taken instead. So the Python side of a comparison with the C program runs
here, in a fresh interpreter, as the C program does.

    python3 fresh_process.py reconstruct IN.npz OUT.npy '{"mode": "faithful", ...}'
    python3 fresh_process.py legacy IN.npz OUT.npz '{"center": 32.0, ...}'
"""

import ctypes
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def run(command, tmp_path, arrays, options):
    """Runs `command` on `arrays` (a dict of arrays) in a fresh interpreter;
    returns what it saved."""
    src, dst = tmp_path / "fresh_in.npz", tmp_path / "fresh_out.npz"
    np.savez(src, **arrays)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(HERE)] +
                                        [p for p in [env.get("PYTHONPATH")] if p])
    done = subprocess.run([sys.executable, os.path.join(HERE, "fresh_process.py"), command,
                           str(src), str(dst), json.dumps(options)],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr
    with np.load(dst) as f:
        return {k: f[k] for k in f.files}


# ---------------------------------------------------- the legacy face --

class _SG(ctypes.Structure):
    _fields_ = [("n_ang", ctypes.c_int32), ("n_det", ctypes.c_int32), ("geom", ctypes.c_int32),
                ("angles", ctypes.POINTER(ctypes.c_float)), ("center", ctypes.c_float)]


class _GP(ctypes.Structure):
    _fields_ = [("pswf", ctypes.c_void_p), ("sampl", ctypes.c_float),
                ("MaxPixSiz", ctypes.c_float), ("R", ctypes.c_float), ("X0", ctypes.c_float),
                ("Y0", ctypes.c_float), ("fname", ctypes.c_char * 16),
                ("filter", ctypes.c_void_p), ("ltbl", ctypes.c_int32)]


def _rows(a):
    """Row-pointer array over a C-contiguous 2-D float32 array."""
    base, stride = a.ctypes.data, a.strides[0]
    return (ctypes.c_void_p * a.shape[0])(*[base + i * stride for i in range(a.shape[0])])


def legacy_pair(path, s1, s2, center, filter_name, kernel):
    """do_recon of two sinograms through recon_init/do_recon/recon_free."""
    lib = ctypes.CDLL(path)
    lib.get_pswf.argtypes = [ctypes.c_float, ctypes.POINTER(ctypes.c_void_p)]
    lib.get_filter.restype = ctypes.c_void_p
    lib.get_filter.argtypes = [ctypes.c_char_p]
    lib.recon_init.argtypes = [ctypes.POINTER(_GP), ctypes.POINTER(_SG),
                               ctypes.POINTER(ctypes.c_int32)]
    lib.do_recon.argtypes = [ctypes.c_void_p] * 4
    sg = _SG(n_ang=s1.shape[0], n_det=s1.shape[1], geom=1, center=center)
    gp = _GP(sampl=1.25, MaxPixSiz=1.0, R=1.0, ltbl=512)
    pswf = ctypes.c_void_p()
    lib.get_pswf(kernel, ctypes.byref(pswf))
    gp.pswf = pswf
    gp.filter = lib.get_filter(ctypes.create_string_buffer(filter_name.encode(), 16))
    m0 = ctypes.c_int32()
    lib.recon_init(ctypes.byref(gp), ctypes.byref(sg), ctypes.byref(m0))
    img1 = np.zeros((m0.value, m0.value), np.float32)
    img2 = np.zeros_like(img1)
    g1, g2 = _rows(s1), _rows(s2)
    # do_recon takes each image as the address of its row-pointer array.
    r1, r2 = _rows(img1), _rows(img2)
    t1, t2 = ctypes.c_void_p(ctypes.addressof(r1)), ctypes.c_void_p(ctypes.addressof(r2))
    lib.do_recon(g1, g2, ctypes.byref(t1), ctypes.byref(t2))
    lib.recon_free()
    return img1, img2


def main(command, src, dst, options):
    import lumatra

    with np.load(src) as f:
        arrays = {k: f[k] for k in f.files}
    if command == "reconstruct":
        theta = arrays.get("theta")
        if options.get("degrees") and theta is not None:
            theta = np.degrees(theta)
        result = {"slices": lumatra.reconstruct(arrays["sinograms"], theta, **options)}
    elif command == "legacy":
        # The plan first: its measured transforms become the process's wisdom,
        # which the legacy face's own measured planning then finds.
        s = arrays["sinograms"]
        ours = lumatra.reconstruct(s[:2], mode="faithful", center=options["center"],
                                   filter=options["filter"], kernel=options["kernel"],
                                   planning="measure", threads=options.get("threads", 2))
        img1, img2 = legacy_pair(lumatra.library_path(), np.ascontiguousarray(s[0]),
                                 np.ascontiguousarray(s[1]), options["center"],
                                 options["filter"], options["kernel"])
        result = {"ours": ours, "legacy": np.stack([img1, img2])}
    else:
        raise SystemExit("unknown command " + command)
    np.savez(dst, **result)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4]))
