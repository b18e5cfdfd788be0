"""How "ACSF" and "SOAP" (both on the distance-sorted graph) grow with the atom
count of diamond silicon supercells (2.7k to 64k atoms, cutoff 5 A), the
per-core cost of "SoapPowerSpectrum", and the peak host memory of a
"SoapPowerSpectrum" result for 1000 small molecules.

Prints seconds per call (one call after a warm-up call, all device workers),
the growth exponent fitted to log(time) against log(atoms), and for the
per-core figure the time of a process pinned to one CPU. The memory figure
comes from a fresh process (ru_maxrss) and is compared with the size of the
result plus the device buffers the backend keeps.

Run on the host build:
  PYTHONPATH=build/host/python .venv/bin/python bench/descriptor_scaling_bench.py
  ... --repeats 7 10 13      (supercells of 8 * r^3 atoms; the default adds 20, 64k atoms)
  ... --only scaling|core|memory
"""
from __future__ import annotations

import os

# NumPy's BLAS threads would spin beside the stand-in device's workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import json
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "demo"))
from batches import diamond_silicon, make_batch, molecule_batch  # noqa: E402

CUTOFF = 5.0
DEFAULT_REPEATS = (7, 10, 13, 20)  # 2744, 8000, 17576, 64000 atoms
MOLECULE_SPECIES = [1, 6, 7, 8]


def soap_settings():
    n_max, l_max = 4, 4
    alphas = np.array([[0.6 * (k + 1) + 0.1 * l for k in range(n_max)] for l in range(l_max + 1)])
    betas = np.random.default_rng(3).normal(size=(l_max + 1, n_max, n_max))
    return {"species": [14], "n_max": n_max, "l_max": l_max, "r_cut": CUTOFF, "sigma": 0.5,
            "_cuda_payload": {"radial_basis": {"alphas": alphas, "betas": betas}}}


def acsf_settings():
    return {"species": [14], "r_cut": CUTOFF, "g2_params": [[0.5, 0.0], [2.0, 1.2], [1.0, 2.5]],
            "g4_params": [[0.05, 1.0, 1.0], [0.3, 2.0, -1.0], [0.1, 0.0, 1.0]]}


def timed_call(backend, batch):
    start = time.perf_counter()
    result = backend.compute(batch)
    return time.perf_counter() - start, result


def growth_exponent(atoms, seconds):
    return float(np.polyfit(np.log(atoms), np.log(seconds), 1)[0])


def scaling(repeats):
    from velloquarin import _cuda

    import _vq_standin as device

    print(f"device workers: {device.worker_count()}")
    for name, settings in (("ACSF", acsf_settings()), ("SOAP", soap_settings())):
        print(f"\n{name} on diamond Si, cutoff {CUTOFF} A")
        print(f"{'atoms':>8}{'features':>10}{'s/call':>10}{'atoms/s':>12}")
        backend = _cuda.CudaBackend(name, settings)
        atoms, seconds = [], []
        for r in repeats:
            batch = make_batch([diamond_silicon(r)])
            backend.compute(batch)  # grows the device buffers once
            elapsed, result = timed_call(backend, batch)
            atoms.append(batch.n_atoms)
            seconds.append(elapsed)
            print(f"{batch.n_atoms:>8}{result['values'].shape[1]:>10}{elapsed:>10.3f}{batch.n_atoms / elapsed:>12.0f}")
        backend.close()
        if len(atoms) > 1:
            print(f"fitted growth: time ~ n^{growth_exponent(atoms, seconds):.2f}")


def per_core_child():
    """Runs pinned to one CPU: every device worker shares that core."""
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    from velloquarin import _cuda

    batch = make_batch([diamond_silicon(5)])  # 1000 atoms
    backend = _cuda.CudaBackend("SoapPowerSpectrum", {"species": [14], "cutoff": CUTOFF})
    backend.compute(batch)
    best = min(timed_call(backend, batch)[0] for _ in range(3))
    cpu = resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({"atoms": batch.n_atoms, "seconds": best, "features": backend.feature_count,
                      "cpu_seconds_total": cpu.ru_utime + cpu.ru_stime}))


def per_core():
    out = subprocess.run([sys.executable, __file__, "--child", "core"], check=True, capture_output=True, text=True)
    figures = json.loads(out.stdout.splitlines()[-1])
    print(f"\nSoapPowerSpectrum on one core (max_radial 6, max_angular 4, cutoff {CUTOFF} A), "
          f"Si diamond {figures['atoms']} atoms, {figures['features']} features")
    print(f"best of 3: {figures['seconds']:.3f} s/call, {figures['atoms'] / figures['seconds']:.0f} atoms/s per core")


def memory_child():
    from velloquarin import _cuda

    import _vq_standin as device

    batch = molecule_batch(1000)
    backend = _cuda.CudaBackend("SoapPowerSpectrum", {"species": MOLECULE_SPECIES, "cutoff": CUTOFF})
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    result = backend.compute(batch)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"atoms": batch.n_atoms, "result_bytes": result["values"].nbytes,
                      "device_bytes": device.bytes_in_use(), "peak_increase": after - before}))


def memory():
    out = subprocess.run([sys.executable, __file__, "--child", "memory"], check=True, capture_output=True, text=True)
    figures = json.loads(out.stdout.splitlines()[-1])
    mib = 2**20
    bound = figures["result_bytes"] + figures["device_bytes"]
    print(f"\nSoapPowerSpectrum of 1000 small molecules ({figures['atoms']} atoms), host memory")
    print(f"result {figures['result_bytes'] / mib:.0f} MiB, kept device buffers {figures['device_bytes'] / mib:.0f} MiB, "
          f"peak increase during compute {figures['peak_increase'] / mib:.0f} MiB "
          f"({figures['peak_increase'] / bound:.2f} x result + device buffers)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, nargs="+", default=list(DEFAULT_REPEATS),
                        help="supercells of 8 * r^3 atoms for the scaling figure (default: %(default)s)")
    parser.add_argument("--only", choices=("scaling", "core", "memory"), help="one figure only (default: all three)")
    parser.add_argument("--child", choices=("core", "memory"), help="the measuring process a figure starts")
    args = parser.parse_args()
    if args.child == "core":
        return per_core_child()
    if args.child == "memory":
        return memory_child()
    if args.only in (None, "scaling"):
        scaling(args.repeats)
    if args.only in (None, "core"):
        per_core()
    if args.only in (None, "memory"):
        memory()


if __name__ == "__main__":
    main()
