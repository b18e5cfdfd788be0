"""Close to the device's capacity, a backend that has served smaller batches
serves every batch that a fresh backend serves there, with the same values.
Its buffers grew by half again on the way, so it holds more than a fresh
backend would: the last batch is a third larger than the one before, so the
growth to it takes headroom."""
import numpy as np
import pytest

from nep_model_writer import write_nep_model
from structures import WATER
from test_acsf import FULL_SETTINGS as ACSF_SETTINGS
from test_basic_descriptors import pair_settings
from test_dpa4 import payload_of, random_model
from test_dpa4c import make_payload

SILICON_LATTICE = 5.431
CUTOFF = 3.0
DIAMOND_BASIS = np.array([[0, 0, 0], [0, .5, .5], [.5, 0, .5], [.5, .5, 0],
                          [.25, .25, .25], [.25, .75, .75], [.75, .25, .75], [.75, .75, .25]])


def silicon(cells):
    """Diamond silicon of cells = (a, b, c) cubic unit cells."""
    grid = np.stack(np.meshgrid(*map(np.arange, cells), indexing="ij"), axis=-1).reshape(-1, 1, 3)
    positions = ((grid + DIAMOND_BASIS) * SILICON_LATTICE).reshape(-1, 3)
    return [14] * len(positions), positions, np.diag(cells) * SILICON_LATTICE, True


def waters(count):
    """One structure of `count` water molecules 2.5 A apart, each turned differently."""
    numbers, positions = [], []
    for k in range(count):
        angle = 0.7 * k
        turn = np.array([[np.cos(angle), -np.sin(angle), 0], [np.sin(angle), np.cos(angle), 0], [0, 0, 1]])
        numbers.extend(WATER[0])
        positions.extend(WATER[1] @ turn.T + [2.5 * k, 0.3 * k, 0])
    return [(numbers, np.array(positions), None, False)]


# 64, 216, then 288 atoms; 3, 9, then 12 atoms.
SILICON_SERIES = ([silicon((2, 2, 2))], [silicon((3, 3, 3))], [silicon((3, 3, 4))])
WATER_SERIES = (waters(1), waters(3), waters(4))
# The matrices take at most 256 atoms a structure.
MATRIX_SERIES = tuple([silicon((2, 2, 2))] * copies for copies in (3, 9, 12))


def nep_settings(folder):
    path = folder / "nep_si.txt"
    write_nep_model(path, ["Si"], (CUTOFF, 2.5), n_max=(4, 3), basis_size=(6, 6), l_max=4)
    return {"model_path": str(path)}


FAMILIES = {
    "NeighborList": (SILICON_SERIES, lambda folder: {"cutoff": CUTOFF}),
    "SoapPowerSpectrum": (SILICON_SERIES,
                          lambda folder: {"species": [14], "cutoff": CUTOFF, "max_radial": 3, "max_angular": 2}),
    "SortedDistances": (SILICON_SERIES, lambda folder: {"species": [14], "cutoff": CUTOFF, "max_neighbors": 8}),
    "ACSF": (SILICON_SERIES, lambda folder: {**ACSF_SETTINGS, "species": [14], "r_cut": CUTOFF}),
    # Its state keeps the pair records of the last call.
    "SphericalExpansionByPair": (SILICON_SERIES, lambda folder: pair_settings(cutoff=CUTOFF)),
    # Its coupling tables are the backend's, built at the first call.
    "SNAP": (SILICON_SERIES, lambda folder: {"lmax": 2, "rcut": CUTOFF}),
    # No graph: the output is most of it.
    "CoulombMatrix": (MATRIX_SERIES, lambda folder: {"n_atoms_max": 64, "permutation": "sorted_l2"}),
    "NEP": (SILICON_SERIES, nep_settings),
    "DPA4": (WATER_SERIES, lambda folder: {"_cuda_payload": payload_of(random_model())}),
    "DPA4C": (WATER_SERIES, lambda folder: {"_cuda_payload": make_payload()}),
}


@pytest.fixture
def capacity(standin):
    """Sets the device's capacity in bytes; unlimited again after the test."""
    yield standin.set_memory_capacity
    standin.set_memory_capacity(0)


def fresh_values_and_peak(cuda, standin, name, settings, batch):
    """The values of a fresh backend's first call and the device's peak
    bytes in use during it."""
    backend = cuda.CudaBackend(name, settings)
    standin.reset_peak_bytes_in_use()
    values = backend.compute(batch)["values"]
    peak = standin.peak_bytes_in_use()
    backend.close()
    return values, peak


# A DPA4 call takes about a second of the stand-in's time whatever its size:
# one series of smaller batches.
SINGLE_SERIES = ("DPA4",)


@pytest.mark.parametrize("name", FAMILIES)
def test_a_reused_backend_fits_where_a_fresh_one_fits(cuda, standin, make_batch, capacity, tmp_path, name):
    series, settings_of = FAMILIES[name]
    settings = settings_of(tmp_path)
    *smaller, largest = [make_batch(structures) for structures in series]
    expected, peak = fresh_values_and_peak(cuda, standin, name, settings, largest)
    for served in range(len(smaller) if name in SINGLE_SERIES else 1, len(smaller) + 1):
        backend = cuda.CudaBackend(name, settings)
        for batch in smaller[-served:]:
            backend.compute(batch)
        capacity(peak)
        np.testing.assert_array_equal(backend.compute(largest)["values"], expected)
        # What stays is what a fresh backend keeps, so the next call fits as well.
        np.testing.assert_array_equal(backend.compute(largest)["values"], expected)
        capacity(0)
        backend.close()


def test_a_call_that_does_not_fit_fails_as_on_a_fresh_backend(cuda, standin, make_batch, capacity):
    """Below a fresh backend's peak the call runs once more from a fresh
    backend's state, fails there too and reports the allocation its first run
    could not make, here the one a fresh backend fails at; with the room back,
    the backend serves the batch."""
    small, _, largest = [make_batch(structures) for structures in SILICON_SERIES]
    settings = {"cutoff": CUTOFF}
    expected, peak = fresh_values_and_peak(cuda, standin, "NeighborList", settings, largest)
    errors = []
    for earlier in ([], [small]):
        backend = cuda.CudaBackend("NeighborList", settings)
        for batch in earlier:
            backend.compute(batch)
        capacity(peak - 4096)
        with pytest.raises(cuda.CudaOutOfMemory, match="out of memory$") as raised:
            backend.compute(largest)
        errors.append(str(raised.value))
        capacity(0)
        np.testing.assert_array_equal(backend.compute(largest)["values"], expected)
        backend.close()
    assert errors[1] == errors[0]


def test_a_refused_size_is_not_run_again(cuda, standin, make_batch):
    """A size beyond the index types is refused at once, also on a backend
    that holds the buffers of an earlier call: nothing is freed and nothing
    allocated again."""
    settings = {"species": [14], "cutoff": CUTOFF, "max_radial": 3, "max_angular": 2}
    backend = cuda.CudaBackend("SoapPowerSpectrum", settings)
    batch = make_batch(SILICON_SERIES[0])
    backend.compute(batch)
    held, allocations = standin.bytes_in_use(), standin.allocation_count()
    # 3.7e9 features per atom.
    settings.update(species=list(range(1, 81)), max_radial=20, max_angular=31)
    with pytest.raises(cuda.CudaOutOfMemory, match="^CUDA local descriptor is too large for index types$"):
        backend.compute(batch)
    assert (standin.bytes_in_use(), standin.allocation_count()) == (held, allocations)
    backend.close()
