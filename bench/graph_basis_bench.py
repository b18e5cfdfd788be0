"""Every descriptor on the distance-sorted graph (the 17 names of --names) on a
crystal given in skewed bases U R of its reduced rows R, against the same
crystal given by R: the triclinic lattice (4, 0, 0), (1.25, 3.75, 0),
(0.5, 1, 3.5) with four H/O atoms per cell, alone and as a 4 x 4 x 4
supercell (256 atoms), its atoms wrapped into the skewed cell (or, for
"unwrapped", given as the reduced cell holds them moved by up to 1e5 cells).
Every input is exact, so both bases hold the same atoms bit for bit and the
values should agree to the float64 floor of the positions (for DPA4, its
float32 vectors: about 1e-7 of the scale). Prints milliseconds per call (the
fastest of the calls made within about half a second, after one warm-up call)
and the worst difference over the largest value of the reduced cell.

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
from functools import partial
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import numpy as np  # noqa: E402
from conftest import make_batch  # noqa: E402
import test_ace  # noqa: E402
import test_c00ps  # noqa: E402
import test_soap  # noqa: E402
import test_soap_turbo  # noqa: E402
from test_dpa4 import payload_of, random_model  # noqa: E402
from test_dpa4c import make_payload  # noqa: E402
from test_graph_basis import CUTOFF, FRACTIONS, NUMBERS, REDUCED, SETTINGS  # noqa: E402
from test_graph_basis import reduced_crystal, skewed_crystal  # noqa: E402

from velloquarin import _cuda  # noqa: E402

BUDGET_SECONDS = 0.5
REPEATS = 4  # supercell repeats along each axis
DEFAULT_SKEWS = ("300", "4700u", "20000", "620000")

# Settings of every name on the distance-sorted graph for the H/O crystal:
# the tests' settings and payloads, at the tests' cutoff of 3.5 A (the DPA4
# and DPA4C checkpoints carry their own). Built on demand: the checkpoints
# take a moment to make.
DISTANCE_SORTED = {
    **{name: partial(dict, SETTINGS[name])
       for name in ("SortedDistances", "ACSF", "ValleOganov", "LMBTR", "SO3", "MTP", "EAD")},
    "MBTR": lambda: dict(SETTINGS["LMBTR"], weighting={"function": "unity", "r_cut": CUTOFF}),
    "SO4": lambda: {"lmax": 2, "rcut": CUTOFF},
    "SNAP": lambda: {"lmax": 2, "rcut": CUTOFF},
    "LBispectrum": lambda: {"twojmax": 4, "rcut": CUTOFF},
    "C00PSMLFF": lambda: dict(test_c00ps.BESSEL, r_cut=CUTOFF),
    "SOAPTurbo": lambda: test_soap_turbo.turbo_settings(rcut_hard=CUTOFF, rcut_soft=CUTOFF - 0.5),
    "ACE": lambda: dict(test_ace.SETTINGS, rcut=CUTOFF),
    "SOAP": lambda: test_soap.soap_settings(r_cut=CUTOFF),
    "DPA4": lambda: {"_cuda_payload": payload_of(random_model())},
    "DPA4C": lambda: {"_cuda_payload": make_payload()},
}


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


def skew_case(text):
    """'4700u' is a skew with atoms unwrapped, '300' one with atoms wrapped."""
    try:
        largest = int(float(text.removesuffix("u")))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a skew: {text!r} (a number, then u for unwrapped atoms)") from None
    return largest, "unwrapped" if text.endswith("u") else "wrapped"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--skews", nargs="+", type=skew_case, default=[skew_case(t) for t in DEFAULT_SKEWS],
                        metavar="SKEW",
                        help="largest |U| of each skewed basis; a trailing u gives the atoms unwrapped")
    parser.add_argument("--names", nargs="+", choices=DISTANCE_SORTED, default=list(DISTANCE_SORTED), metavar="NAME",
                        help="descriptors to time (default: all), of: " + ", ".join(DISTANCE_SORTED))
    parser.add_argument("--no-supercell", action="store_true", help="only the 4-atom cell, not the 256-atom one")
    args = parser.parse_args()
    crystals = [("4 atoms", REDUCED, FRACTIONS, NUMBERS)]
    if not args.no_supercell:
        crystals.append(("256 atoms", *supercell()))
    print(f"{'descriptor':16s} {'crystal':10s} {'basis':22s} {'ms/call':>9s} {'worst diff':>11s}")
    for name in args.names:
        backend = _cuda.CudaBackend(name, DISTANCE_SORTED[name]())
        try:
            for label, rows, fractions, numbers in crystals:
                positions, cell = reduced_crystal(rows, fractions)
                expected, seconds = fastest_call(backend, make_batch([(numbers, positions, cell, True)]))
                scale = np.abs(expected).max()
                print(f"{name:16s} {label:10s} {'reduced':22s} {1e3 * seconds:9.3f} {'':>11s}")
                for largest, placement in args.skews:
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
