r"""DPA4 and DPA4C throughput with random checkpoints (the payload builders of
the tests) on diamond silicon supercells and on batches of small molecules,
256 to 4096 atoms. Prints milliseconds per call, atoms per second and the
peak device memory during a call (model weights included).

With perf on the machine and a host build that keeps its symbols, also the
share of the sampled time of one DPA4 call (and its process) spent in the
matrix products, in the other kernels, in the stand-in's block and fiber
machinery and elsewhere, for one Si and one molecule batch. The release
build's module is stripped; a build with symbols at the same optimisation:

    cmake -S . -B build/host-profile -DVQ_VARIANT=host -DVQ_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O3 -g -DNDEBUG" -DPython_EXECUTABLE=... -Dpybind11_DIR=...
    cmake --build build/host-profile -j 3

Run on the host build: PYTHONPATH=build/host/python .venv/bin/python bench/dpa4_bench.py
    [--symbols build/host-profile/python] [--profile-only] [--only "small molecules"]
"""
from __future__ import annotations

import os

# NumPy's BLAS threads would spin beside the stand-in device's workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import re
import shutil
import subprocess
import sys
import tempfile
import time
from functools import partial
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "demo"))
sys.path.insert(0, str(ROOT / "tests" / "python"))
from batches import diamond_silicon, make_batch, molecule_batch  # noqa: E402
import test_dpa4  # noqa: E402
import test_dpa4c  # noqa: E402

import _vq_standin as device  # noqa: E402
from velloquarin import _cuda  # noqa: E402

TYPE_NUMBERS = [1, 6, 7, 8, 14]
# (a, b, c) repeats of the 8-atom cubic cell: 256 to 4096 atoms.
SUPERCELLS = ((4, 4, 2), (4, 4, 4), (8, 4, 4), (8, 8, 4), (8, 8, 8))
MOLECULE_COUNTS = (49, 195, 780)  # about 256, 1024 and 4096 atoms


def dpa4_payload():
    model = test_dpa4.random_model(seed=7, ntypes=len(TYPE_NUMBERS))
    return test_dpa4.payload_of(model, type_numbers=np.array(TYPE_NUMBERS, dtype=np.int32))


def dpa4c_payload():
    payload = test_dpa4c.make_payload(seed=0)
    rng = np.random.default_rng(1)
    payload.update(type_numbers=TYPE_NUMBERS, ntypes=len(TYPE_NUMBERS),
                   type_embedding=(0.5 * rng.standard_normal((len(TYPE_NUMBERS) + 1, payload["channels"])))
                   .astype(np.float32))
    return payload


PAYLOADS = {"DPA4": dpa4_payload, "DPA4C": dpa4c_payload}


def silicon(a, b, c):
    cell = diamond_silicon(1)
    edge = cell.cell[0, 0]
    shifts = np.stack(np.meshgrid(np.arange(a), np.arange(b), np.arange(c), indexing="ij"), axis=-1).reshape(-1, 3)
    positions = (shifts[:, None, :] * edge + cell.positions[None]).reshape(-1, 3)
    return type(cell)(np.full(len(positions), 14, dtype=np.int32), positions, np.diag([a, b, c]) * edge, True)


def silicon_batch(repeats):
    return make_batch([silicon(*repeats)])


# label -> builder, so that naming a batch builds only that one
BATCHES = {
    **{f"Si diamond {'x'.join(map(str, repeats))}": partial(silicon_batch, repeats) for repeats in SUPERCELLS},
    **{f"{count} small molecules": partial(molecule_batch, count) for count in MOLECULE_COUNTS},
}


def measure(backend, batch):
    """Seconds and peak device bytes of one call; the growth of the buffers
    it includes is a few allocations, negligible beside the stand-in's work."""
    device.reset_peak_bytes_in_use()
    start = time.perf_counter()
    backend.compute(batch)
    return time.perf_counter() - start, device.peak_bytes_in_use()


def throughput(only):
    """One fresh backend per batch, so the peak is that batch's own."""
    print(f"device workers: {device.worker_count()}")
    for name, payload in PAYLOADS.items():
        config = {"_cuda_payload": payload()}
        print(f"\n{name}")
        print(f"{'structure':<26}{'atoms':>7}{'ms/call':>11}{'atoms/s':>10}{'peak MiB':>10}")
        for label, build in BATCHES.items():
            if only and only not in label:
                continue
            batch = build()
            backend = _cuda.CudaBackend(name, config)
            seconds, peak = measure(backend, batch)
            backend.close()
            atoms = len(batch.numbers)
            print(f"{label:<26}{atoms:>7}{seconds * 1e3:>11.1f}{atoms / seconds:>10.1f}{peak / 2**20:>10.1f}",
                  flush=True)


# ---------------------------------------------------------------- time shares

def profiled_run(label):
    """One DPA4 call on the named batch, for the sampling run."""
    backend = _cuda.CudaBackend("DPA4", {"_cuda_payload": dpa4_payload()})
    batch = BATCHES[label]()
    backend.compute(batch)
    backend.close()


CATEGORIES = (
    ("products", lambda symbol: "gemm" in symbol),
    ("other kernels", lambda symbol: "velloquarin::cuda::" in symbol),
    ("stand-in blocks and fibers", lambda symbol: "velloquarin::standin::" in symbol or "fcontext" in symbol
     or "boost::context" in symbol or "__tls_get_addr" in symbol),
    ("elsewhere", lambda symbol: True),
)


def categorize(report):
    """Shares of the sampled time by the first category whose test the symbol passes."""
    shares = {name: 0.0 for name, _ in CATEGORIES}
    for line in report.splitlines():
        match = re.match(r"\s*([\d.]+)%\s+\[[.k]\]\s+(.*)", line)
        if match:
            symbol = match.group(2)
            name = next(name for name, test in CATEGORIES if test(symbol))
            shares[name] += float(match.group(1))
    return shares


def time_shares(symbols):
    if shutil.which("perf") is None:
        print("\nperf not found: no time shares")
        return
    environment = dict(os.environ)
    if symbols:
        environment["PYTHONPATH"] = symbols
    print(f"\nDPA4 time shares: perf samples of one call and its process ({environment.get('PYTHONPATH')})")
    for label in ("Si diamond 4x4x2", "49 small molecules"):
        with tempfile.TemporaryDirectory() as scratch:
            data = Path(scratch) / "perf.data"
            subprocess.run(["perf", "record", "-q", "-F", "499", "-o", str(data), sys.executable, __file__,
                            "--profiled-run", label], check=True, stdout=subprocess.DEVNULL, env=environment)
            report = subprocess.run(["perf", "report", "-i", str(data), "--stdio", "--no-children",
                                     "--sort", "symbol", "--percent-limit", "0"],
                                    check=True, capture_output=True, text=True).stdout
        shares = categorize(report)
        print(f"{label:<20}" + "".join(f"  {name} {share:4.1f}%" for name, share in shares.items()), flush=True)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--symbols", metavar="PYTHONPATH", help="the build whose module perf samples (with symbols)")
    parser.add_argument("--profile-only", action="store_true", help="only the time shares, not the throughput")
    parser.add_argument("--only", metavar="TEXT",
                        help="only the batches whose label holds TEXT, of: " + "; ".join(BATCHES))
    parser.add_argument("--profiled-run", choices=BATCHES, metavar="LABEL",
                        help="one DPA4 call on the batch LABEL and nothing else (what perf samples)")
    return parser.parse_args()


def main():
    args = parse_arguments()
    if args.profiled_run:
        profiled_run(args.profiled_run)
        return
    if not args.profile_only:
        throughput(args.only)
    time_shares(args.symbols)


if __name__ == "__main__":
    main()
