"""The distance-sorted graph under a far outlier: DPA4C calls (random
checkpoint, cutoff 3 A) on one random cloud of 4k to 32k atoms at 0.1 atoms
per cubic angstrom, with and without one atom about 1,260 A away.
A far atom stretches the graph's bounding box; the search should cost about
the same either way. Prints milliseconds per call (after one warm-up call).

Run on the host build: PYTHONPATH=build/host/python .venv/bin/python bench/dpa_graph_bench.py
"""
from __future__ import annotations

import os

# NumPy's BLAS threads would spin beside the stand-in device's workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "demo"))
from batches import make_batch  # noqa: E402
from dpa4_bench import dpa4c_payload, silicon  # noqa: E402

import _vq_standin as device  # noqa: E402
from velloquarin import _cuda  # noqa: E402

ATOM_COUNTS = (4000, 16000, 32000)
DENSITY = 0.1  # atoms per cubic angstrom
OUTLIER = (1000.0, -700.0, 300.0)


def cloud(count, outlier, rng):
    edge = (count / DENSITY) ** (1 / 3)
    positions = rng.uniform(0.0, edge, (count, 3))
    if outlier:
        positions[-1] = OUTLIER
    numbers = np.resize(np.array([1, 6, 7, 8], dtype=np.int32), count)
    return type(silicon(1, 1, 1))(numbers, positions, np.zeros((3, 3)), False)


def main():
    print(f"device workers: {device.worker_count()}")
    print(f"{'atoms':>7}{'ms/call':>12}{'with outlier':>14}")
    backend = _cuda.CudaBackend("DPA4C", {"_cuda_payload": dpa4c_payload()})
    for count in ATOM_COUNTS:
        times = []
        for outlier in (False, True):
            batch = make_batch([cloud(count, outlier, np.random.default_rng(count))])
            backend.compute(batch)
            start = time.perf_counter()
            backend.compute(batch)
            times.append(time.perf_counter() - start)
        print(f"{count:>7}{times[0] * 1e3:>12.1f}{times[1] * 1e3:>14.1f}", flush=True)
    backend.close()


if __name__ == "__main__":
    main()
