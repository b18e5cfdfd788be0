"""EwaldSumMatrix of one crystal given in many bases of its lattice: the
4-atom H/O crystal of the matrix tests (a triclinic cell of about 4 A) in its
reduced basis, then in random unimodular bases U.R with max |U| from 50 to 121
(U.R exact in float64, atoms wrapped into each cell), then a 2^-7 A thin cell
in its own basis and in the basis [[1, 1, 0], [0, 1, 0], [2, -1, 1]] of it.
Prints milliseconds per call (the fastest of the calls made within about a
second, at most 50, after one warm-up call), the time over the reduced basis' and the
largest difference from the reduced basis' values over their largest
magnitude. The values do not depend on the basis, so neither should the time.

Run on the host build:
    PYTHONPATH=build/host/python .venv/bin/python bench/ewald_basis_bench.py [--bases 24]
"""
from __future__ import annotations

import os

# NumPy's BLAS threads would spin beside the stand-in device's workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
for folder in ("demo", "tests/python", "bench"):
    sys.path.insert(0, str(ROOT / folder))
import numpy as np  # noqa: E402
from batches import Structure, make_batch  # noqa: E402
from nep_skew_bench import measure as fastest_call  # noqa: E402
from test_matrix_descriptors import (FLAT_CELL, FLAT_FRACTIONAL, HO_CELL, HO_FRACTIONAL,  # noqa: E402
                                     in_basis)

from velloquarin import _cuda  # noqa: E402

IDENTITY = np.eye(3, dtype=np.int64).tolist()


def unimodular_bases(count, low=50, high=121):
    """Products of elementary integer row operations of up to +-3 each, kept
    when their largest entry lies in [low, high]."""
    rng = np.random.default_rng(5)
    while count > 0:
        basis = np.eye(3, dtype=np.int64)
        while np.abs(basis).max() < low:
            i, j = rng.choice(3, 2, replace=False)
            step = np.eye(3, dtype=np.int64)
            step[i, j] = rng.integers(-3, 4)
            basis = step @ basis
        if np.abs(basis).max() <= high:
            count -= 1
            yield basis.tolist()


def structure(crystal):
    numbers, positions, cell, periodic = crystal
    return Structure(np.asarray(numbers, dtype=np.int32), positions, cell, periodic)


def measure(crystal):
    """Fastest seconds per call and the values, or None and the error's text."""
    backend = _cuda.CudaBackend("EwaldSumMatrix", {"permutation": "none"})
    try:
        seconds, refusal = fastest_call(backend, structure(crystal))
        if seconds is None:
            return None, refusal
        return seconds, backend.compute(make_batch([structure(crystal)]))["values"][0]
    finally:
        backend.close()


def compare(name, figures, reference):
    """Prints a row; returns (time ratio, difference) or None when refused."""
    seconds, values = figures
    if seconds is None:
        print(f"{name:<34}  {values}")
        return None
    ratio = seconds / reference[0]
    difference = np.abs(values - reference[1]).max() / np.abs(reference[1]).max()
    print(f"{name:<34}{seconds * 1e3:>10.3f}{ratio:>8.2f}{difference:>12.1e}")
    return ratio, difference


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bases", type=int, default=24, help="random bases with max |U| 50-121")
    args = parser.parse_args()
    print(f"{'basis':<34}{'ms':>10}{'ratio':>8}{'rel diff':>12}")
    for fractional, cell, bases in [(HO_FRACTIONAL, HO_CELL, list(unimodular_bases(args.bases))),
                                    (FLAT_FRACTIONAL, FLAT_CELL, [[[1, 1, 0], [0, 1, 0], [2, -1, 1]]])]:
        numbers = [1, 8, 1, 8][:len(fractional)]
        reference = measure(in_basis(numbers, fractional, cell, IDENTITY))
        compare("reduced basis", reference, reference)
        rows = [compare(f"max |U| {np.abs(basis).max()}", measure(in_basis(numbers, fractional, cell, basis)), reference)
                for basis in bases]
        taken = [r for r in rows if r is not None]
        if taken:
            print(f"refused {len(rows) - len(taken)} of {len(rows)}; worst time ratio "
                  f"{max(r[0] for r in taken):.2f}, worst difference {max(r[1] for r in taken):.1e}\n")
        else:
            print(f"refused {len(rows)} of {len(rows)}\n")


if __name__ == "__main__":
    main()
