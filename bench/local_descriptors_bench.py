"""SoapPowerSpectrum and SphericalExpansion throughput with the default orders
(max_radial 6, max_angular 4, density width 0.3) on diamond silicon
supercells (1k to 8k atoms, cutoff 5 A) and on a batch of 1000 small
molecules. Prints milliseconds per call, atoms per second, peak device memory
and the time ratio per doubling of the atom count.

Run on the host build: PYTHONPATH=build/host/python .venv/bin/python bench/local_descriptors_bench.py
    [--names SoapPowerSpectrum SphericalExpansion]
"""
from __future__ import annotations

import os

# NumPy's BLAS threads would spin beside the stand-in device's workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import math
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "demo"))
from batches import diamond_silicon, make_batch, molecule_batch  # noqa: E402

import _vq_standin as device  # noqa: E402
from velloquarin import _cuda  # noqa: E402

DESCRIPTORS = ("SoapPowerSpectrum", "SphericalExpansion")
SUPERCELL_REPEATS = (5, 6, 8, 10)  # 1000, 1728, 4096, 8000 atoms
MOLECULE_SPECIES = [1, 6, 7, 8]


def measure(backend, batch, repeats):
    backend.compute(batch)  # grows the workspace once
    device.reset_peak_bytes_in_use()
    start = time.perf_counter()
    for _ in range(repeats):
        backend.compute(batch)
    return (time.perf_counter() - start) / repeats, device.peak_bytes_in_use()


def row(label, atoms, features, seconds, peak, ratio=""):
    print(f"{label:<28}{atoms:>8}{features:>10}{seconds * 1e3:>11.1f}{atoms / seconds:>12.0f}"
          f"{peak / 2**20:>10.1f}{ratio:>12}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--names", nargs="+", choices=DESCRIPTORS, default=list(DESCRIPTORS), metavar="NAME",
                        help="descriptors to time (default: both), of: " + ", ".join(DESCRIPTORS))
    args = parser.parse_args()
    print(f"device workers: {device.worker_count()}")
    for name in args.names:
        print(f"\n{name}")
        print(f"{'structure':<28}{'atoms':>8}{'features':>10}{'ms/call':>11}{'atoms/s':>12}{'peak MiB':>10}"
              f"{'x/doubling':>12}")
        backend = _cuda.CudaBackend(name, {"species": [14], "cutoff": 5.0})
        previous = None
        for repeats in SUPERCELL_REPEATS:
            batch = make_batch([diamond_silicon(repeats)])
            seconds, peak = measure(backend, batch, 2)
            ratio = ""
            if previous is not None:
                ratio = f"{(seconds / previous[1]) ** (1 / math.log2(batch.n_atoms / previous[0])):.2f}"
            row(f"Si diamond {repeats}^3 cells", batch.n_atoms, backend.feature_count, seconds, peak, ratio)
            previous = (batch.n_atoms, seconds)
        backend.close()

        molecules = molecule_batch(1000)
        backend = _cuda.CudaBackend(name, {"species": MOLECULE_SPECIES, "cutoff": 5.0})
        seconds, peak = measure(backend, molecules, 2)
        row("1000 small molecules", molecules.n_atoms, backend.feature_count, seconds, peak)
        backend.close()


if __name__ == "__main__":
    main()
