"""Seconds per call of "LodeSphericalExpansion" on periodic water boxes at
1 g/cm^3 (126, 249, 498 and 999 atoms) with {"species": [1, 8],
"max_radial": 2, "max_angular": 3, "k_cutoff": 4.0, "density_width": 0.5,
"cutoff": 5.0}, beside featomic's LODE calculator at the same settings when
featomic is installed (it is not a requirement of this project:
`.venv/bin/pip install featomic`), with the k vectors of every box. Any other
box size can be asked for (--sizes 3000 10000).

Each side makes its calculator once; the first call of the module's backend
builds its tables and is not timed unless --calls is 1; the figure is the
median of the remaining calls. The last columns show how the module's time
grows: per atom x k vector, and the exponent of a fit of log(time) against
log(atoms) up to that size. Beside the wall time of each side, its CPU time
(every thread of the process), which a machine shared with other work
disturbs less. Timings of the module are CPU timings of the stand-in device.
With --launches, the stand-in's count of one more call's kernel launches,
their threads and the device memory the call peaked at.

Run on the host build (pin cores with taskset for a figure of both sides on
the same cores):
  PYTHONPATH=build/host/python .venv/bin/python bench/lode_bench.py
  taskset -c 0,1 ... bench/lode_bench.py --sizes 126 249 498
  ... --calls 1 --no-featomic            (the module alone, one call per box)
"""
from __future__ import annotations

import os

# NumPy's BLAS threads would spin beside the stand-in device's workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import math
import statistics
import sys
import time
import types
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from conftest import _cuda, _vq_standin, make_batch  # noqa: E402
from test_ead_lode import full_sphere_k_vectors, water_box  # noqa: E402

SETTINGS = {"species": [1, 8], "max_radial": 2, "max_angular": 3, "k_cutoff": 4.0, "density_width": 0.5,
            "cutoff": 5.0}
SIZES = (126, 249, 498, 999)


def timed_calls(compute, calls):
    """Median wall and CPU seconds (all threads of the process) per call."""
    walls, cpus = [], []
    for _ in range(calls):
        wall, cpu = time.perf_counter(), time.process_time()
        compute()
        walls.append(time.perf_counter() - wall)
        cpus.append(time.process_time() - cpu)
    keep = slice(1, None) if calls > 1 else slice(None)
    return statistics.median(walls[keep]), statistics.median(cpus[keep])


def counted_launches(backend, batch):
    """(launches, launch threads, peak MiB of device memory) of one call."""
    _vq_standin.reset_counters()
    _vq_standin.reset_peak_bytes_in_use()
    _vq_standin.set_counting(True)
    try:
        backend.compute(batch)
    finally:
        _vq_standin.set_counting(False)
    counters = _vq_standin.counters()
    return counters["launches"], counters["launch_threads"], _vq_standin.peak_bytes_in_use() / 2**20


def module_seconds(structure, calls, launches):
    backend = _cuda.CudaBackend("LodeSphericalExpansion", SETTINGS)
    batch = make_batch([(*structure, True)])
    try:
        seconds = timed_calls(lambda: backend.compute(batch), calls)
        return seconds, counted_launches(backend, batch) if launches else None
    finally:
        backend.close()


def featomic_calculator():
    try:
        import featomic
    except ImportError:
        return None
    density = featomic.density.SmearedPowerLaw(smearing=SETTINGS["density_width"], exponent=1)
    radial = featomic.basis.Gto(max_radial=SETTINGS["max_radial"], radius=SETTINGS["cutoff"])
    basis = featomic.basis.TensorProduct(max_angular=SETTINGS["max_angular"], radial=radial)
    calculator = featomic.LodeSphericalExpansion(density=density, basis=basis, k_cutoff=SETTINGS["k_cutoff"])

    class System(featomic.systems.SystemBase):
        """A periodic box as featomic's Python system interface wants it; it
        copies the data into its own system and needs no neighbours."""

        def __init__(self, numbers, positions, cell):
            super().__init__()
            self._types = np.asarray(numbers, dtype=np.int32)
            self._positions = np.ascontiguousarray(positions, dtype=np.float64)
            self._cell = np.ascontiguousarray(cell, dtype=np.float64)

        def size(self):
            return len(self._types)

        def types(self):
            return self._types

        def positions(self):
            return self._positions

        def cell(self):
            return self._cell

        def compute_neighbors(self, cutoff):
            raise NotImplementedError("LODE needs no neighbours")

        def pairs(self):
            raise NotImplementedError("LODE needs no neighbours")

        def pairs_containing(self, atom):
            raise NotImplementedError("LODE needs no neighbours")

    return types.SimpleNamespace(calculator=calculator, system=System)


def featomic_seconds(featomic, structure, calls):
    system = featomic.system(*structure)
    return timed_calls(lambda: featomic.calculator.compute(system), max(calls, 2))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=list(SIZES), help="atoms per box (3 per molecule)")
    parser.add_argument("--calls", type=int, default=3, help="calls per box and side (the first is a warm-up)")
    parser.add_argument("--no-featomic", action="store_true")
    parser.add_argument("--launches", action="store_true", help="also count one call's launches on the stand-in")
    args = parser.parse_args()

    featomic = None if args.no_featomic else featomic_calculator()
    cores = len(os.sched_getaffinity(0))
    print(f"cores available to this process: {cores}; the stand-in runs one device worker on each")
    if featomic is None and not args.no_featomic:
        print("featomic is not installed: the module alone")
    print(f"{'atoms':>6} {'k vectors':>9} {'module s/call':>14} {'featomic s/call':>16} {'ratio':>7} "
          f"{'module cpu s':>13} {'featomic cpu s':>15} {'cpu ratio':>10} {'ns per atom x k':>16} "
          f"{'growth exponent':>16}" + (f" {'launches':>9} {'threads':>12} {'peak MiB':>9}" if args.launches else ""))
    atoms, seconds = [], []
    for size in args.sizes:
        structure = water_box(size // 3, seed=1)
        k_count = len(full_sphere_k_vectors(structure[2], SETTINGS["k_cutoff"])) // 2  # one of every +-k pair
        (ours, ours_cpu), counted = module_seconds(structure, args.calls, args.launches)
        theirs, theirs_cpu = featomic_seconds(featomic, structure, args.calls) if featomic else (None, None)
        atoms.append(size)
        seconds.append(ours)
        exponent = np.polyfit(np.log(atoms), np.log(seconds), 1)[0] if len(atoms) > 1 else math.nan

        def column(value, width, digits=3):
            return f"{value:{width}.{digits}f}" if value else f"{'-':>{width}}"

        print(f"{size:6d} {k_count:9d} {ours:14.3f} {column(theirs, 16)} {column(theirs and ours / theirs, 7, 2)} "
              f"{ours_cpu:13.3f} {column(theirs_cpu, 15)} {column(theirs_cpu and ours_cpu / theirs_cpu, 10, 2)} "
              f"{1e9 * ours / (size * k_count):16.2f} {exponent:16.2f}"
              + (f" {counted[0]:9d} {counted[1]:12d} {counted[2]:9.2f}" if counted else ""), flush=True)


if __name__ == "__main__":
    main()
