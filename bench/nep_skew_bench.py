"""NEP on a periodic cell given in a skewed basis of its lattice: three atoms
(H, O, H) of a 4 A cube, with a model of radial cutoff 3 A, whose cell is
given by the rows (4, 0, 0), (4s, 4, 0) and (4s, 4s, 4), beside the same atoms
in the 4 A cube; then the worst time of random unimodular bases of a triclinic
lattice over the time of its reduced basis; then bases whose reduction takes
coefficients so large that float64 sums of the reduced rows would round them
(rows of 2e6 and 8e9 A), a basis whose reduction passes the 2^40 bound and
cells 1e-4 and 1e-3 A thick, which are refused. Prints milliseconds per call (the
fastest of the calls made within about a second, after one warm-up call) and
the peak device memory. The values do not depend on the basis, so the time
should not either.

Run on the host build:
    PYTHONPATH=build/host/python .venv/bin/python bench/nep_skew_bench.py [--skews 5 10 30 100] [--no-random]
        [--no-large]
"""
from __future__ import annotations

import os

# NumPy's BLAS threads would spin beside the stand-in device's workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
for folder in ("demo", "tests/python", "bench"):
    sys.path.insert(0, str(ROOT / folder))
import numpy as np  # noqa: E402
from batches import Structure, make_batch  # noqa: E402
from nep_model_writer import write_nep_model  # noqa: E402
from neighbor_list_bench import random_unimodular_bases  # noqa: E402

import _vq_standin as device  # noqa: E402
from velloquarin import _cuda  # noqa: E402

EDGE = 4.0
NUMBERS = np.array([1, 8, 1], dtype=np.int32)
POSITIONS = np.array([[0.3, 0.4, 0.5], [1.1, 1.0, 0.9], [1.9, 0.7, 1.3]])
# A call is repeated until this much time has passed (at least once).
BUDGET_SECONDS = 1.0


def skewed_cell(skew):
    return np.array([[EDGE, 0.0, 0.0], [EDGE * skew, EDGE, 0.0], [EDGE * skew, EDGE * skew, EDGE]])


def measure(backend, structure):
    """Fastest seconds per call and peak device bytes, or the error's text."""
    batch = make_batch([structure])
    device.reset_peak_bytes_in_use()
    try:
        backend.compute(batch)
        calls = []
        started = time.perf_counter()
        while not calls or (time.perf_counter() - started < BUDGET_SECONDS and len(calls) < 50):
            start = time.perf_counter()
            backend.compute(batch)
            calls.append(time.perf_counter() - start)
    except Exception as error:  # a refused structure is a figure too
        return None, f"{type(error).__name__}: {error}"
    return min(calls), device.peak_bytes_in_use()


def row(name, figures, reference=None):
    seconds, peak = figures
    if seconds is None:
        print(f"{name:<40}  {peak}")
        return
    ratio = f"{seconds / reference:.2f}" if reference else ""
    print(f"{name:<40}{seconds * 1e3:>12.3f}{peak / 2**20:>10.2f}{ratio:>10}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--skews", type=float, nargs="*", default=[5, 10, 30, 100])
    parser.add_argument("--no-random", action="store_true", help="skip the random unimodular bases")
    parser.add_argument("--no-large", action="store_true", help="skip the large bases and the flat cells")
    options = parser.parse_args()
    print(f"device workers: {device.worker_count()}")
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "nep_oh.txt"
        write_nep_model(path, ["O", "H"], (3.0, 2.5), n_max=(4, 4), basis_size=(8, 8), l_max=4, flags=(1, 1))
        backend = _cuda.CudaBackend("NEP", {"model_path": str(path)})
        print(f"{'H, O, H; radial cutoff 3 A':<40}{'ms/call':>12}{'peak MiB':>10}{'x cube':>10}")
        cube_seconds, cube_peak = measure(backend, Structure(NUMBERS, POSITIONS, np.eye(3) * EDGE, True))
        row("4 A cube", (cube_seconds, cube_peak))
        for skew in options.skews:
            row(f"basis skewed by s = {skew:g}", measure(backend, Structure(NUMBERS, POSITIONS, skewed_cell(skew), True)),
                cube_seconds)

        if not options.no_random:
            print()
            cell = np.array([[4.0, 0.0, 0.0], [1.3, 3.7, 0.0], [0.6, 0.9, 3.4]])
            fractions = np.random.default_rng(1).uniform(0.0, 1.0, (6, 3))
            numbers = np.array([8, 1, 1, 8, 1, 1], dtype=np.int32)
            crystal = Structure(numbers, fractions @ cell, cell, True)
            print(f"{'6 atoms, triclinic, cutoff 3 A':<40}{'ms/call':>12}{'peak MiB':>10}{'x reduced':>10}")
            reduced_seconds, reduced_peak = measure(backend, crystal)
            row("reduced basis", (reduced_seconds, reduced_peak))
            worst = None
            for basis in random_unimodular_bases(8):
                seconds, peak = measure(backend, Structure(numbers, crystal.positions, basis @ cell, True))
                if seconds is None:
                    row("a random unimodular basis", (seconds, peak))
                    continue
                if worst is None or seconds > worst[0]:
                    worst = (seconds, peak)
            if worst is not None:
                row("worst of 8 random unimodular bases", worst, reduced_seconds)
        if not options.no_large:
            print()
            large_bases(backend)
        backend.close()


def exact_basis(basis, cell):
    """basis @ cell in integers (cell entries are multiples of 1/4), rounded once."""
    quarters = np.rint(np.asarray(cell) * 4).astype(np.int64).astype(object)
    return (np.asarray(basis, dtype=object) @ quarters).astype(np.float64) / 4.0


def large_bases(backend):
    """Bases of a lattice whose reduction needs coefficients whose products with
    the given rows pass 2^53, against the reduced cell; then cells refused."""
    triclinic = np.array([[4.0, 0.0, 0.0], [1.25, 3.75, 0.0], [0.5, 1.0, 3.5]])
    crystal = Structure(np.array([8, 1, 1], dtype=np.int32),
                        np.array([[0.1, 0.2, 0.3], [1.2, 0.9, 1.4], [2.5, 2.1, 0.8]]), triclinic, True)
    cube = np.eye(3) * EDGE
    water = Structure(NUMBERS, POSITIONS, cube, True)
    print(f"{'large bases, cutoff 3 A':<40}{'ms/call':>12}{'peak MiB':>10}{'x reduced':>10}")
    for name, structure, basis in (
        ("triclinic, rows of 2e6 A", crystal,
         [[579, -98333, -73180], [-92, 13343, -6586], [3463, -588363, -439551]]),
        ("4 A cube, rows of 8e9 A", water,
         [[7255, -598204, -12924], [-25538723, 2105966801, 46263790], [851777, -70238991, -1543015]]),
    ):
        reduced_seconds, reduced_peak = measure(backend, structure)
        row(f"{name}: reduced cell", (reduced_seconds, reduced_peak))
        given = Structure(structure.numbers, structure.positions, exact_basis(basis, structure.cell), True)
        figures = measure(backend, given)
        row(f"{name}: as given", figures, reduced_seconds)
        if figures[0] is not None:
            values = backend.compute(make_batch([given]))["values"]
            expected = backend.compute(make_batch([structure]))["values"]
            print(f"{'':<4}largest difference: {np.abs(values - expected).max() / np.abs(expected).max():.2g}"
                  " of the value scale")
    beyond = np.array([[1, 0, 0], [1500, 1, 0], [-1700, 1900, 1]]) @ np.array([[1, 1800, 1600], [0, 1, -2000], [0, 0, 1]])
    row("cube, reduction beyond 2^40", measure(backend, Structure(NUMBERS, POSITIONS, exact_basis(beyond, cube), True)))
    for thickness in (1e-4, 1e-3):
        cell = np.array([[4.0, 0.0, 0.0], [1.0, 4.0, 0.0], [0.3, 0.2, thickness]])
        flat = Structure(np.array([8, 1], dtype=np.int32), np.array([[0.1, 0.2, 0.0], [2.0, 2.0, thickness / 2]]),
                         cell, True)
        start = time.perf_counter()
        figures = measure(backend, flat)
        row(f"cell {thickness:g} A thick ({time.perf_counter() - start:.3f} s)", figures)


if __name__ == "__main__":
    main()
