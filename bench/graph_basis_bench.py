"""The descriptors on the distance-sorted graph on a crystal given in skewed
bases U R of its reduced rows R, against the same crystal given by R: the
triclinic lattice (4, 0, 0), (1.25, 3.75, 0), (0.5, 1, 3.5) with four H/O
atoms per cell, alone and as a 4 x 4 x 4 supercell (256 atoms), its atoms
wrapped into the skewed cell (or, for "unwrapped", given as the reduced cell
holds them moved by up to 1e5 cells). Every input is exact, so both bases
hold the same atoms bit for bit and the values should agree to the float64
floor of the positions (for DPA4, its float32 vectors: about 1e-7 of the
scale). Prints milliseconds per call (the fastest of the calls made within
about half a second, after one warm-up call) and the worst difference over
the largest value of the reduced cell.

Run on the host build:
    PYTHONPATH=build/host/python .venv/bin/python bench/graph_basis_bench.py [--skews 300 4700u 20000 620000]
        [--names SortedDistances ACSF] [--no-supercell]
"""
from __future__ import annotations

import os

# NumPy's BLAS threads would spin beside the stand-in device's workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import sys
import time
from fractions import Fraction
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import numpy as np  # noqa: E402
from conftest import make_batch  # noqa: E402
from test_dpa4 import payload_of, random_model  # noqa: E402
from test_dpa4c import make_payload  # noqa: E402
from test_graph_basis import FRACTIONS, NUMBERS, REDUCED, SETTINGS, reduced_crystal, skewed_crystal  # noqa: E402

from velloquarin import _cuda  # noqa: E402

BUDGET_SECONDS = 0.5
DISTANCE_SORTED = ["SortedDistances", "ACSF", "ValleOganov", "LMBTR", "SO3", "MTP", "EAD", "DPA4", "DPA4C"]
REPEATS = 4  # supercell repeats along each axis


def settings_of(name):
    if name == "DPA4":
        return {"_cuda_payload": payload_of(random_model())}
    if name == "DPA4C":
        return {"_cuda_payload": make_payload()}
    return SETTINGS[name]


def supercell():
    """Rows and fractions of the 4 x 4 x 4 supercell of the crystal."""
    rows = [[REPEATS * x for x in row] for row in REDUCED]
    fractions = [[(f + n) / REPEATS for f, n in zip(row, (a, b, c))]
                 for a in range(REPEATS) for b in range(REPEATS) for c in range(REPEATS) for row in FRACTIONS]
    return rows, fractions, NUMBERS * REPEATS**3


def fastest_call(backend, batch):
    backend.compute(batch)
    best = float("inf")
    started = time.perf_counter()
    while time.perf_counter() - started < BUDGET_SECONDS:
        begin = time.perf_counter()
        values = backend.compute(batch)["values"]
        best = min(best, time.perf_counter() - begin)
    return values, best


def skew_cases(text):
    """'4700u' is a skew with atoms unwrapped, '300' one with atoms wrapped."""
    return [(int(float(t.rstrip("u"))), "unwrapped" if t.endswith("u") else "wrapped") for t in text]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--skews", nargs="+", default=["300", "4700u", "20000", "620000"])
    parser.add_argument("--names", nargs="+", default=DISTANCE_SORTED)
    parser.add_argument("--no-supercell", action="store_true")
    args = parser.parse_args()
    crystals = [("4 atoms", REDUCED, FRACTIONS, NUMBERS)]
    if not args.no_supercell:
        crystals.append(("256 atoms", *supercell()))
    print(f"{'descriptor':16s} {'crystal':10s} {'basis':22s} {'ms/call':>9s} {'worst diff':>11s}")
    for name in args.names:
        backend = _cuda.CudaBackend(name, settings_of(name))
        try:
            for label, rows, fractions, numbers in crystals:
                positions, cell = reduced_crystal(rows, fractions)
                expected, seconds = fastest_call(backend, make_batch([(numbers, positions, cell, True)]))
                scale = np.abs(expected).max()
                print(f"{name:16s} {label:10s} {'reduced':22s} {1e3 * seconds:9.3f} {'':>11s}")
                for largest, placement in skew_cases(args.skews):
                    positions, cell = skewed_crystal(largest, placement, reduced=rows, fractions=fractions)
                    basis = f"max |U| {largest:,} {placement}"
                    try:
                        got, seconds = fastest_call(backend, make_batch([(numbers, positions, cell, True)]))
                    except (ValueError, MemoryError) as error:
                        print(f"{name:16s} {label:10s} {basis:22s} refused: {error}")
                        continue
                    worst = np.abs(got - expected).max() / scale
                    print(f"{name:16s} {label:10s} {basis:22s} {1e3 * seconds:9.3f} {worst:11.2e}")
        finally:
            backend.close()


if __name__ == "__main__":
    main()
