"""NeighborList throughput on diamond silicon supercells (about 1k to 16k atoms,
cutoff 5 A) and on a batch of 1000 small molecules. Prints milliseconds per
call, pairs per second, peak device memory and the time ratio per doubling.
Then small periodic structures given as molecular dynamics stores them or in
a strongly sheared basis of their lattice (cutoff 4.5 A), each beside the same
lattice in its reduced basis, and the worst time of random unimodular bases
of two crystals over the time of their reduced basis: the time should follow
the pairs, not the basis.

Run on the host build: PYTHONPATH=build/host/python .venv/bin/python bench/neighbor_list_bench.py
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
import numpy as np  # noqa: E402
from batches import Structure, diamond_silicon, make_batch, molecule_batch  # noqa: E402

import _vq_standin as device  # noqa: E402
from velloquarin import _cuda  # noqa: E402


def measure(batch, repeats, settings=None, fastest=False):
    """Pairs, seconds per call (the mean, or the fastest call) and peak device
    bytes of one backend's calls."""
    device.reset_peak_bytes_in_use()
    backend = _cuda.CudaBackend("NeighborList", settings or {"cutoff": 5.0})
    backend.compute(batch)
    calls = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = backend.compute(batch)
        calls.append(time.perf_counter() - start)
    seconds = min(calls) if fastest else sum(calls) / repeats
    backend.close()
    return result["values"].shape[0], seconds, device.peak_bytes_in_use()


def main():
    # --help only: the workloads are fixed
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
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

    print()
    print(f"{'cutoff 4.5 A, full list':<44}{'pairs':>8}{'ms/call':>10}{'peak MiB':>10}")
    for name, structure in skewed_structures():
        try:
            pairs, seconds, peak = measure(make_batch([structure]), 3, {"cutoff": 4.5, "full_neighbor_list": True})
            print(f"{name:<44}{pairs:>8}{seconds * 1e3:>10.2f}{peak / 2**20:>10.1f}")
        except Exception as error:  # a refused structure is a figure too
            print(f"{name:<44}  {type(error).__name__}: {error}")

    print()
    print(f"{'unimodular bases, cutoff 5 A':<44}{'pairs':>8}{'fastest ms':>11}{'worst x':>9}")
    for name, structure in (("Si diamond 2^3 cells", diamond_silicon(2)), ("6 atoms, triclinic", triclinic_crystal())):
        settings = {"cutoff": 5.0, "full_neighbor_list": True}
        # the fastest of ten calls: sub-millisecond calls vary with the machine's load
        pairs, reduced_seconds, _ = measure(make_batch([structure]), 10, settings, fastest=True)
        worst = 0.0
        for basis in random_unimodular_bases(8):
            sheared = Structure(structure.numbers, structure.positions, basis @ structure.cell, True)
            sheared_pairs, seconds, _ = measure(make_batch([sheared]), 10, settings, fastest=True)
            assert sheared_pairs == pairs
            worst = max(worst, seconds / reduced_seconds)
        print(f"{name + ', 8 random bases':<44}{pairs:>8}{reduced_seconds * 1e3:>11.2f}{worst:>9.2f}")


def triclinic_crystal():
    cell = np.array([[4.0, 0.0, 0.0], [1.3, 3.7, 0.0], [0.6, 0.9, 3.4]])
    fractions = np.random.default_rng(1).uniform(0.0, 1.0, (6, 3))
    return Structure(np.ones(6, dtype=np.int32), fractions @ cell, cell, True)


def random_unimodular_bases(count):
    """Products of six elementary integer row operations of up to +-30 each:
    entries up to about 1e6."""
    rng = np.random.default_rng(2)
    for _ in range(count):
        basis = np.eye(3, dtype=np.int64)
        for _ in range(6):
            i, j = rng.choice(3, 2, replace=False)
            step = np.eye(3, dtype=np.int64)
            step[i, j] = rng.integers(-30, 31)
            basis = step @ basis
        yield basis


def skewed_structures():
    """Simple cubic 4 A lattices: two atoms, the second 1000 cells away along
    each axis (24 pairs), and one atom in the basis (4, 0, 0), (s, 4, 0),
    (s, s, 4) for growing shears s (6 pairs at 4 A)."""
    cube = np.eye(3) * 4.0
    ones = np.ones(2, dtype=np.int32)
    yield "2 atoms in a 4 A cube", Structure(ones, np.array([[0.0, 0, 0], [1.0, 0, 0]]), cube, True)
    far = np.array([[0.0, 0, 0], [4001.0, 4000, 4000]])
    yield "2 atoms, the second 1000 cells away", Structure(ones, far, cube, True)
    yield "1 atom, reduced basis", Structure(ones[:1], np.zeros((1, 3)), cube, True)
    for shear in (400, 600, 1000, 1600):
        cell = np.array([[4.0, 0, 0], [shear, 4, 0], [shear, shear, 4]])
        yield f"1 atom, basis sheared by {shear}", Structure(ones[:1], np.zeros((1, 3)), cell, True)


if __name__ == "__main__":
    main()
