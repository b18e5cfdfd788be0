"""NeighborList throughput on diamond silicon supercells (about 1k to 16k atoms,
cutoff 5 A) and on a batch of 1000 small molecules. Prints milliseconds per
call, pairs per second, peak device memory and the time ratio per doubling.

Run on the host build: PYTHONPATH=build/host/python .venv/bin/python bench/neighbor_list_bench.py
"""
from __future__ import annotations

import os

# NumPy's BLAS threads would spin beside the stand-in device's workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import math
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "demo"))
from batches import diamond_silicon, make_batch, molecule_batch  # noqa: E402

import _vq_standin as device  # noqa: E402
from velloquarin import _cuda  # noqa: E402


def measure(batch, repeats):
    """Pairs, seconds per call and peak device bytes of one backend's calls."""
    device.reset_peak_bytes_in_use()
    backend = _cuda.CudaBackend("NeighborList", {"cutoff": 5.0})
    backend.compute(batch)
    start = time.perf_counter()
    for _ in range(repeats):
        result = backend.compute(batch)
    seconds = (time.perf_counter() - start) / repeats
    backend.close()
    return result["values"].shape[0], seconds, device.peak_bytes_in_use()


def main():
    print(f"device workers: {device.worker_count()}")
    print(f"{'structure':<28}{'atoms':>8}{'pairs':>11}{'ms/call':>10}{'Mpairs/s':>10}{'peak MiB':>10}{'x/doubling':>12}")
    previous = None
    for repeats in (5, 6, 8, 10, 13):  # 1000, 1728, 4096, 8000, 17576 atoms
        batch = make_batch([diamond_silicon(repeats)])
        pairs, seconds, peak = measure(batch, 3)
        ratio = ""
        if previous is not None:
            atoms_ratio = batch.n_atoms / previous[0]
            ratio = f"{(seconds / previous[1]) ** (1 / math.log2(atoms_ratio)):.2f}"
        print(f"{f'Si diamond {repeats}^3 cells':<28}{batch.n_atoms:>8}{pairs:>11}{seconds * 1e3:>10.2f}"
              f"{pairs / seconds / 1e6:>10.2f}{peak / 2**20:>10.1f}{ratio:>12}")
        previous = (batch.n_atoms, seconds)
    molecules = molecule_batch(1000)
    pairs, seconds, peak = measure(molecules, 3)
    print(f"{'1000 small molecules':<28}{molecules.n_atoms:>8}{pairs:>11}{seconds * 1e3:>10.2f}"
          f"{pairs / seconds / 1e6:>10.2f}{peak / 2**20:>10.1f}{'':>12}")


if __name__ == "__main__":
    main()
