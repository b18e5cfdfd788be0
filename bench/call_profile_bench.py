"""The shape of a compute call, as the stand-in device counts it: for every
descriptor name, at representative settings, on diamond silicon (13^3 cells,
17,576 atoms, one periodic structure) and on 1000 small molecules (5,250
atoms), the calls after a first identical one on the same backend.

Columns: device allocations/frees; host waits (device-to-host copies,
synchronous copies, frees, and synchronisations of a stream with work issued
since the last wait); copies and bytes host-to-device, device-to-host
and device-to-device; clears; kernel launches and their threads; time in
kernels, in clears and in device algorithms (the scans and sorts); the whole
call; the host time outside kernels, clears and algorithms; and that host
time / (time of one new NumPy array of the result's size by a copy + 1 ms).
Counts are those of the second call (every steady call counts the same);
times and the ratio are the median of three steady calls (--repeats), each
ratio taken against a copy made just after its call, since first touching
fresh host memory costs several times more at some moments than at others
on a shared machine. The first call's allocations are shown beside.

Every device-to-host copy here goes into pageable host memory; on a GPU such
a cudaMemcpyAsync returns only when it has landed, so each is a wait, and a
synchronisation right after it finds the stream idle.

Where a name cannot take a workload as it is, a fitting variant is used and
named in the workload column: the matrices take at most 256 atoms per
structure, so silicon comes as 81 structures of 3^3 cells (17,496 atoms);
the names that need a periodic cell take the molecules in cubic 15 A boxes.
Names that would take minutes of the stand-in's time run on smaller
workloads unless --full is given (DPA4 and LodeSphericalExpansion on 2^3
cells and 25 or 50 molecules, EwaldSumMatrix on 2 structures of 3^3 cells);
the counts hardly depend on the size. The whole run takes about three
minutes on 8 cores.

Run on the host build:
  PYTHONPATH=build/host/python .venv/bin/python bench/call_profile_bench.py
  ... --names NeighborList DPA4C --workloads si     (a selection)
  ... --full                                         (the full workloads everywhere)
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

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
for folder in ("demo", "tests/python", "bench"):
    sys.path.insert(0, str(ROOT / folder))
from batches import diamond_silicon, make_batch, molecule_batch  # noqa: E402
from nep_model_writer import write_nep_model  # noqa: E402
import dpa4_bench  # noqa: E402
import test_acsf  # noqa: E402
import test_ace  # noqa: E402
import test_basic_descriptors  # noqa: E402
import test_c00ps  # noqa: E402
import test_ead_lode  # noqa: E402
import test_mbtr  # noqa: E402
import test_mtp  # noqa: E402
import test_soap  # noqa: E402
import test_soap_turbo  # noqa: E402

import _vq_standin as device  # noqa: E402
from velloquarin import _cuda  # noqa: E402

CUTOFF = 5.0
SILICON_REPEATS = 13  # 17,576 atoms
MOLECULES = 1000  # 5,250 atoms
MATRIX_SILICON = (3, 81)  # 81 structures of 216 atoms: the matrices take at most 256
# Smaller workloads of the names that would take minutes of the stand-in's
# time on the full ones (8 cores: DPA4 about 65 atoms/s; the reciprocal-space
# sums of LodeSphericalExpansion grow as atoms x k vectors, some minutes for
# the 17,576 atoms of silicon, whose cell has about 190,000 k vectors, and
# of EwaldSumMatrix 0.8 s per structure of 216): (silicon repeats, structures
# of it, molecules). --full runs the full workloads.
REDUCED = {"DPA4": (2, 1, 25), "LodeSphericalExpansion": (2, 1, 50)}
EWALD_COPIES = 2
SYMBOLS = {1: "H", 6: "C", 7: "N", 8: "O", 14: "Si"}

LOCAL = ("SphericalExpansion", "SoapRadialSpectrum", "SoapPowerSpectrum")
EXTENDED = ("AtomicComposition", "SortedDistances", "SphericalExpansionByPair", "SOAP", "SOAPTurbo", "ACSF", "ACE",
            "LodeSphericalExpansion", "CoulombMatrix", "SineMatrix", "EwaldSumMatrix", "MBTR", "LMBTR",
            "ValleOganov", "EAD", "SO3", "SO4", "SNAP", "LBispectrum", "MTP", "C00PSMLFF")
NAMES = ("NeighborList",) + LOCAL + EXTENDED + ("NEP", "DPA4", "DPA4C")
MATRICES = ("CoulombMatrix", "SineMatrix", "EwaldSumMatrix")
# Names that need a periodic cell: the molecules come in cubic boxes of this edge.
PERIODIC_ONLY = ("LodeSphericalExpansion", "SineMatrix", "EwaldSumMatrix")
BOX_EDGE = 15.0


def species_of(batch):
    return sorted(int(z) for z in np.unique(batch.numbers))


def nep_settings(species, folder):
    path = Path(folder) / f"nep_{'_'.join(map(str, species))}.txt"
    write_nep_model(path, [SYMBOLS[z] for z in species], (CUTOFF, 4.0), n_max=(4, 4), basis_size=(8, 8), l_max=4)
    return {"model_path": str(path)}


def soap_turbo_settings(species):
    """One radial channel set per species: three for the first, two for the others."""
    alphas = (3,) + (2,) * (len(species) - 1)
    return test_soap_turbo.turbo_settings(alphas=alphas, species=species, rcut_hard=CUTOFF, rcut_soft=4.2)


def c00ps_settings(species):
    count = test_c00ps.feature_count(len(species), test_c00ps.RADIAL_COUNTS, 2)
    return {**test_c00ps.BESSEL, "species": species, "_cuda_feature_count": count}


def settings_for(name, batch, folder):
    """Representative settings of `name` for the elements of `batch`: the
    tests' payloads and parameter sets, at a cutoff of 5 A where one applies."""
    species = species_of(batch)
    local = {"species": species, "cutoff": CUTOFF}
    # The test payloads know two species: the first is the centre with the richest features.
    two = [species[0], 8] if species[0] != 8 else [8, 1]
    table = {
        "NeighborList": lambda: {"cutoff": CUTOFF},
        "SphericalExpansion": lambda: local,
        "SoapRadialSpectrum": lambda: local,
        "SoapPowerSpectrum": lambda: local,
        "AtomicComposition": lambda: {"species": species},
        "SortedDistances": lambda: {**local, "max_neighbors": 32},
        "SphericalExpansionByPair": lambda: test_basic_descriptors.pair_settings(cutoff=3.0),
        "SOAP": lambda: test_soap.soap_settings(species=species, r_cut=CUTOFF),
        "SOAPTurbo": lambda: soap_turbo_settings(species),
        "ACSF": lambda: {**test_acsf.FULL_SETTINGS, "species": species, "r_cut": CUTOFF},
        "ACE": lambda: {**test_ace.SETTINGS, "species": two},
        "LodeSphericalExpansion": lambda: {**test_ead_lode.LODE_SETTINGS, "species": species},
        "MBTR": lambda: test_mbtr.nested("distance_smooth_cutoff", species=species),
        "LMBTR": lambda: test_mbtr.nested("distance_smooth_cutoff", species=species),
        "ValleOganov": lambda: {"species": species, "function": "distance", "n": 31, "sigma": 0.2, "r_cut": CUTOFF},
        "EAD": lambda: {**test_ead_lode.EAD_SETTINGS, "Rc": CUTOFF},
        "SO3": lambda: {"rcut": CUTOFF},
        "SO4": lambda: {"lmax": 2, "rcut": CUTOFF},
        "SNAP": lambda: {"lmax": 2, "rcut": CUTOFF},
        "LBispectrum": lambda: {"twojmax": 4},
        "MTP": lambda: {**test_mtp.mlip2_settings(), "species": two},
        "C00PSMLFF": lambda: c00ps_settings(species),
        "NEP": lambda: nep_settings(species, folder),
        "DPA4": lambda: {"_cuda_payload": dpa4_bench.dpa4_payload()},
        "DPA4C": lambda: {"_cuda_payload": dpa4_bench.dpa4c_payload()},
    }
    if name in MATRICES:
        atoms = int(np.diff(batch.offsets).max())
        return {"n_atoms_max": atoms, "permutation": "sorted_l2"}
    return table[name]()


def workload_sizes(name, full):
    """(silicon repeats, structures of it, molecules) of the workloads of `name`."""
    if name in MATRICES:
        repeats, copies = MATRIX_SILICON
        return repeats, EWALD_COPIES if name == "EwaldSumMatrix" and not full else copies, MOLECULES
    if full or name not in REDUCED:
        return SILICON_REPEATS, 1, MOLECULES
    return REDUCED[name]


def workloads(name, chosen, full):
    """(label, batch) of the workloads `name` takes, or their fitting variants."""
    repeats, copies, molecules = workload_sizes(name, full)
    for key in chosen:
        if key == "molecules":
            label = f"{molecules} molecules"
            batch = molecule_batch(molecules)
            if name in PERIODIC_ONLY:
                label, batch = f"{label}, {BOX_EDGE:g} A boxes", boxed(batch)
        else:
            label = f"Si {repeats}^3" + (f" x {copies}" if copies > 1 else "")
            batch = make_batch([diamond_silicon(repeats)] * copies)
        yield label, batch


def boxed(batch):
    """The batch with every structure periodic in a cubic box."""
    batch.cells[:] = np.eye(3) * BOX_EDGE
    batch.pbc[:] = 1
    return batch


def result_bytes(result):
    return sum(value.nbytes for value in result.values() if isinstance(value, np.ndarray))


def copy_seconds(nbytes):
    """One copy into a new NumPy array of `nbytes` bytes."""
    source = np.ones(max(nbytes // 8, 1))
    start = time.perf_counter()
    copied = np.array(source, copy=True)
    seconds = time.perf_counter() - start
    del copied
    return seconds


def counted_call(backend, batch):
    device.reset_counters()
    device.set_counting(True)
    start = time.perf_counter()
    result = backend.compute(batch)
    seconds = time.perf_counter() - start
    device.set_counting(False)
    return seconds, device.counters(), result


def size(nbytes):
    for unit, scale in (("G", 2**30), ("M", 2**20), ("k", 2**10)):
        if nbytes >= scale:
            return f"{nbytes / scale:.1f}{unit}"
    return f"{nbytes}"


HEADER = (f"{'name':<25}{'workload':<33}{'1st':>5}{'al/fr':>7}{'waits':>6}{'H2D':>11}{'D2H':>11}{'D2D':>11}"
          f"{'clr':>5}{'launch':>7}{'threads':>9}{'kern ms':>9}{'clr ms':>8}{'alg ms':>8}{'call ms':>9}"
          f"{'host ms':>9}{'ratio':>7}")


def host_seconds(seconds, c):
    """The call's time outside kernels, clears and device algorithms."""
    return seconds - (c["kernel_nanoseconds"] + c["memset_nanoseconds"] + c["algorithm_nanoseconds"]) * 1e-9


def row(name, label, first, seconds, c, ratio):
    kernel = c["kernel_nanoseconds"] * 1e-9
    clears = c["memset_nanoseconds"] * 1e-9
    algorithms = c["algorithm_nanoseconds"] * 1e-9
    copies = {d: f"{c[f'{d}_copies']}/{size(c[f'{d}_bytes'])}"
              for d in ("host_to_device", "device_to_host", "device_to_device")}
    return (f"{name:<25}{label:<33}{first['allocations']:>5}{c['allocations']:>4}/{c['frees']:<2}"
            f"{c['host_waits']:>6}{copies['host_to_device']:>11}{copies['device_to_host']:>11}"
            f"{copies['device_to_device']:>11}{c['memsets']:>5}{c['launches']:>7}{size(c['launch_threads']):>9}"
            f"{kernel * 1e3:>9.1f}{clears * 1e3:>8.1f}{algorithms * 1e3:>8.1f}{seconds * 1e3:>9.1f}"
            f"{host_seconds(seconds, c) * 1e3:>9.1f}{ratio:>7.2f}")


def profile(name, label, batch, folder, repeats):
    """The counts of the second call; its times, and the ratio, as the median
    over `repeats` steady calls, each ratio against a copy made right after
    its call: the time of first touching fresh host memory swings several
    times over between moments on a shared machine, for both alike."""
    backend = _cuda.CudaBackend(name, settings_for(name, batch, folder))
    try:
        _, first, _ = counted_call(backend, batch)
        calls = []
        for _ in range(repeats):
            seconds, counters, result = counted_call(backend, batch)
            ratio = host_seconds(seconds, counters) / (copy_seconds(result_bytes(result)) + 1e-3)
            calls.append((ratio, seconds, counters))
            del result
    finally:
        backend.close()
    ratio, seconds, median_counters = sorted(calls, key=lambda call: call[0])[len(calls) // 2]
    counts = dict(calls[0][2])
    for key in ("kernel_nanoseconds", "memset_nanoseconds", "algorithm_nanoseconds"):
        counts[key] = median_counters[key]
    print(row(name, label, first, seconds, counts, ratio), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--names", nargs="+", choices=NAMES, default=list(NAMES), metavar="NAME",
                        help="descriptors to profile (default: all), of: " + ", ".join(NAMES))
    parser.add_argument("--workloads", nargs="+", choices=("si", "molecules"), default=["si", "molecules"],
                        help="diamond silicon, small molecules or both (default)")
    parser.add_argument("--full", action="store_true", help="the full workloads for every name (hours)")
    parser.add_argument("--repeats", type=int, default=3, help="steady calls whose median is shown (default 3)")
    args = parser.parse_args()
    print(f"device workers: {device.worker_count()}; counts of the second of identical calls (1st: its "
          f"allocations), times and ratio the median of {max(args.repeats, 1)} steady calls")
    print(HEADER)
    with tempfile.TemporaryDirectory() as folder:
        for name in args.names:
            for label, batch in workloads(name, args.workloads, args.full):
                profile(name, label, batch, folder, max(args.repeats, 1))


if __name__ == "__main__":
    main()
