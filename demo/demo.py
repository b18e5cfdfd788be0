"""Demo of the CUDA backend on the bundled structures (host variant: the
kernels run on the CPU stand-in device)."""
from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from batches import STRUCTURES, make_batch, molecule_batch, read_xyz  # noqa: E402

from velloquarin import _cuda  # noqa: E402

np.set_printoptions(precision=4, suppress=True, linewidth=120)


def timed(backend, batch, repeats=3):
    backend.compute(batch)
    start = time.perf_counter()
    for _ in range(repeats):
        result = backend.compute(batch)
    return result, (time.perf_counter() - start) / repeats


def show_neighbor_list(title, batch, cutoff):
    backend = _cuda.CudaBackend("NeighborList", {"cutoff": cutoff})
    result, seconds = timed(backend, batch)
    pairs = result["values"].shape[0]
    print(f"\n{title}: {batch.n_structures} structure(s), {batch.n_atoms} atoms, NeighborList cutoff {cutoff}")
    print(f"  values {result['values'].shape} labels {result['labels']}")
    print(f"  pair_records {result['pair_records'].shape}, row_offsets {result['row_offsets'][:6]}")
    print("  first records (centre, neighbor, image a b c | dx dy dz distance):")
    for record, value in zip(result["pair_records"][:4], result["values"][:4]):
        print(f"    {record} | {value}")
    print(f"  {pairs} pairs in {seconds * 1e3:.2f} ms: {pairs / seconds:,.0f} pairs per second")
    backend.close()


def show_power_spectrum(title, batch, species):
    config = {"species": species, "cutoff": 5.0, "max_radial": 6, "max_angular": 4}
    backend = _cuda.CudaBackend("SoapPowerSpectrum", config)
    result, seconds = timed(backend, batch)
    values = result["values"]
    print(f"\n{title}: SoapPowerSpectrum species {species}, cutoff 5.0, max_radial 6, max_angular 4")
    print(f"  values {values.shape} (feature_count {backend.feature_count}), labels {result['labels'][:3]} ...")
    print(f"  row_offsets {result['row_offsets'][:6]}, |row 0| = {np.linalg.norm(values[0]):.6f}")
    nonzero = np.flatnonzero(values[0])
    print(f"  row 0: {nonzero.size} non-zero features (its centre's species block), first: {values[0, nonzero[:6]]}")
    print(f"  {batch.n_atoms} atoms in {seconds * 1e3:.2f} ms: {batch.n_atoms / seconds:,.0f} atoms per second")
    backend.close()


def main():
    crystal = make_batch(read_xyz(STRUCTURES / "silicon_2x2x2.xyz"))
    molecules = make_batch(read_xyz(STRUCTURES / "molecules.xyz"))
    show_neighbor_list("Diamond silicon 2x2x2", crystal, 5.0)
    show_neighbor_list("Small molecules", molecules, 3.0)
    show_neighbor_list("1000 small molecules", molecule_batch(1000), 3.0)
    show_power_spectrum("Diamond silicon 2x2x2", crystal, [14])
    show_power_spectrum("Small molecules", molecules, [1, 6, 7, 8])


if __name__ == "__main__":
    main()
