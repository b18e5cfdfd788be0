"""The distance-sorted graph on structures whose shape, not their pairs,
could decide the cost. Prints milliseconds per call (best of three after one
warm-up call).

1. DPA4C calls (random checkpoint, cutoff 3 A) on one random cloud of 4k to
   32k atoms at 0.1 atoms per cubic angstrom, with and without one atom about
   1,260 A away.
2. SortedDistances (cutoff 5 A, nearest neighbour only) on a 60,000-atom
   cloud, with and without one atom 1e8 A away.
3. SortedDistances (cutoff 5 A) on a 4-atom simple cubic crystal of edge 4 A
   given by its reduced basis and by sheared bases (4,0,0), (s,4,0), (0,0,4)
   of the same lattice.
4. SortedDistances (cutoff 25 A) on one atom in a cubic cell of 1 A (one row
   of 65,450 pairs), against about as many pairs spread over 1,259 atoms
   (a random crystal, cutoff 5 A, about 52 pairs per atom); with --row-cutoffs
   also other cutoffs of the one atom (62 A gives a row of 998,000 pairs),
   with the launches and host waits of a call (a row past 1,024 pairs is
   sorted by merge passes, a launch per doubling of runs of 16).

Run on the host build: PYTHONPATH=build/host/python .venv/bin/python bench/dpa_graph_bench.py
    [--only cloud|outlier|shear|row] [--shears 1e3,1e6,1e8] [--row-cutoffs 25,62]
"""
from __future__ import annotations

import os

# NumPy's BLAS threads would spin beside the stand-in device's workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "demo"))
from batches import Structure, make_batch  # noqa: E402
from dpa4_bench import dpa4c_payload  # noqa: E402

import _vq_standin as device  # noqa: E402
from velloquarin import _cuda  # noqa: E402

ATOM_COUNTS = (4000, 16000, 32000)
DENSITY = 0.1  # atoms per cubic angstrom
OUTLIER = (1000.0, -700.0, 300.0)
FAR_CLUSTER_ATOMS = 60000
FAR_OUTLIER = np.array([1.0, -0.7, 0.3]) / np.linalg.norm([1.0, -0.7, 0.3]) * 1e8
SHEARS = (1e3, 1e6)
CUBIC_EDGE = 4.0
CUBIC_FRACTIONS = np.array([[0.1, 0.2, 0.3], [0.6, 0.7, 0.2], [0.4, 0.1, 0.8], [0.9, 0.5, 0.55]])
SORTED_DISTANCES = {"species": [1, 6, 7, 8], "cutoff": 5.0, "max_neighbors": 1, "separate_neighbor_types": False}


def cloud(count, outlier, rng):
    edge = (count / DENSITY) ** (1 / 3)
    positions = rng.uniform(0.0, edge, (count, 3))
    if outlier is not None:
        positions[-1] = outlier
    numbers = np.resize(np.array([1, 6, 7, 8], dtype=np.int32), count)
    return Structure(numbers, positions, np.zeros((3, 3)), False)


def cubic_crystal(shear):
    """The same lattice and atoms; shear 0 gives the reduced basis."""
    cell = CUBIC_EDGE * np.eye(3)
    cell[1, 0] = shear
    numbers = np.array([1, 6, 7, 8], dtype=np.int32)
    return Structure(numbers, CUBIC_FRACTIONS * CUBIC_EDGE, cell, True)


def milliseconds(backend, structure, repeats=3):
    """Best of `repeats` calls after a warm-up: the machine is shared."""
    batch = make_batch([structure])
    backend.compute(batch)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        backend.compute(batch)
        best = min(best, time.perf_counter() - start)
    return best * 1e3


def cloud_table():
    print(f"{'atoms':>7}{'ms/call':>12}{'with outlier':>14}  (DPA4C, outlier ~1,260 A away)")
    backend = _cuda.CudaBackend("DPA4C", {"_cuda_payload": dpa4c_payload()})
    for count in ATOM_COUNTS:
        times = [milliseconds(backend, cloud(count, outlier, np.random.default_rng(count)))
                 for outlier in (None, OUTLIER)]
        print(f"{count:>7}{times[0]:>12.1f}{times[1]:>14.1f}", flush=True)
    backend.close()


def outlier_table():
    backend = _cuda.CudaBackend("SortedDistances", SORTED_DISTANCES)
    times = [milliseconds(backend, cloud(FAR_CLUSTER_ATOMS, outlier, np.random.default_rng(7)))
             for outlier in (None, FAR_OUTLIER)]
    print(f"{'atoms':>7}{'ms/call':>12}{'outlier 1e8 A':>15}  (SortedDistances, cutoff 5)")
    print(f"{FAR_CLUSTER_ATOMS:>7}{times[0]:>12.1f}{times[1]:>15.1f}", flush=True)
    backend.close()


def shear_table(shears):
    backend = _cuda.CudaBackend("SortedDistances", SORTED_DISTANCES)
    print(f"{'shear':>7}{'ms/call':>12}  (SortedDistances, cutoff 5, simple cubic 4 A, 4 atoms)")
    for shear in (0.0, *shears):
        print(f"{shear:>7.0e}{milliseconds(backend, cubic_crystal(shear)):>12.1f}", flush=True)
    backend.close()


LONG_ROW_CUTOFF = 25.0
SPREAD_ATOMS = 1259
SPREAD_CUTOFF = 5.0
SPREAD_EDGE = 23.3  # about 52 neighbours per atom at the cutoff


def spread_crystal():
    rng = np.random.default_rng(3)
    positions = rng.uniform(0.0, SPREAD_EDGE, (SPREAD_ATOMS, 3))
    numbers = np.resize(np.array([1, 6, 7, 8], dtype=np.int32), SPREAD_ATOMS)
    return Structure(numbers, positions, SPREAD_EDGE * np.eye(3), True)


def spread_pair_count(structure):
    """Pairs within the cutoff by the minimum image (the cell is over two cutoffs wide)."""
    count = 0
    for position in structure.positions:
        delta = structure.positions - position
        delta -= SPREAD_EDGE * np.round(delta / SPREAD_EDGE)
        count += int(np.count_nonzero(np.einsum("ij,ij->i", delta, delta) <= SPREAD_CUTOFF**2)) - 1
    return count


def lattice_row_length(cutoff):
    """Points of the unit cubic lattice within `cutoff` of the origin, the origin left out."""
    reach = int(cutoff)
    x, y = np.meshgrid(np.arange(-reach, reach + 1), np.arange(-reach, reach + 1))
    rest = cutoff * cutoff - x * x - y * y
    return int(np.sum(np.where(rest >= 0, 2 * np.floor(np.sqrt(np.maximum(rest, 0))) + 1, 0))) - 1


def call_shape(backend, structure):
    """Launches and host waits of one call (after the timed ones)."""
    batch = make_batch([structure])
    device.reset_counters()
    device.set_counting(True)
    try:
        backend.compute(batch)
    finally:
        device.set_counting(False)
    counters = device.counters()
    return counters["launches"], counters["host_waits"]


def row_table(cutoffs):
    single = Structure(np.array([6], dtype=np.int32), np.zeros((1, 3)), np.eye(3), True)
    spread = spread_crystal()
    print(f"{'case':>28}{'pairs':>9}{'ms/call':>12}{'launches':>10}{'waits':>7}  (SortedDistances)")
    for cutoff in cutoffs:
        long_row = _cuda.CudaBackend("SortedDistances", {**SORTED_DISTANCES, "cutoff": cutoff})
        one_row = milliseconds(long_row, single, repeats=5 if cutoff <= LONG_ROW_CUTOFF else 1)
        launches, waits = call_shape(long_row, single)
        print(f"{f'one atom, 1 A cell, cut {cutoff:g}':>28}{lattice_row_length(cutoff):>9}{one_row:>12.1f}"
              f"{launches:>10}{waits:>7}", flush=True)
        long_row.close()
    short_rows = _cuda.CudaBackend("SortedDistances", {**SORTED_DISTANCES, "cutoff": SPREAD_CUTOFF})
    many_rows = milliseconds(short_rows, spread, repeats=20)
    launches, waits = call_shape(short_rows, spread)
    print(f"{f'{SPREAD_ATOMS} atoms, cut 5':>28}{spread_pair_count(spread):>9}{many_rows:>12.1f}"
          f"{launches:>10}{waits:>7}", flush=True)
    short_rows.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", choices=("cloud", "outlier", "shear", "row"))
    parser.add_argument("--shears", default=",".join(f"{s:.0e}" for s in SHEARS))
    parser.add_argument("--row-cutoffs", default=f"{LONG_ROW_CUTOFF:g}")
    args = parser.parse_args()
    print(f"device workers: {device.worker_count()}")
    if args.only in (None, "cloud"):
        cloud_table()
    if args.only in (None, "outlier"):
        outlier_table()
    if args.only in (None, "shear"):
        shear_table([float(s) for s in args.shears.split(",")])
    if args.only in (None, "row"):
        row_table([float(c) for c in args.row_cutoffs.split(",")])


if __name__ == "__main__":
    main()
