"""Close to the device's capacity, a backend that has served smaller batches
serves every batch that a fresh backend serves there, with the same values.
Its buffers grew by half again on the way, so it holds more than a fresh
backend would: the last batch is a third larger than the one before, so the
growth to it takes headroom."""
import itertools

import numpy as np
import pytest

from conftest import assert_second_compute_allocates_nothing, counted_compute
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


def backend_that_ran_twice(cuda, standin, make_batch, name, settings, batch):
    """A backend that has computed an empty batch (so it holds no buffer and
    every allocation of its next call is a first, exact one), armed to fail
    the last allocation of computing `batch` once: that call fails for want
    of memory and runs again. Returns it with the bytes in use once it was
    made."""
    probe = cuda.CudaBackend(name, settings)
    probe.compute(make_batch([]))
    counted = standin.allocation_count()
    probe.compute(batch)
    allocations = standin.allocation_count() - counted
    probe.close()
    backend = cuda.CudaBackend(name, settings)
    made = standin.bytes_in_use()
    backend.compute(make_batch([]))
    standin.fail_nth_allocation(allocations)
    return backend, made


def grow_species(settings):
    settings["species"].append(8)


@pytest.mark.parametrize("change", [lambda settings: settings.update(density_width=0.5), grow_species],
                         ids=["density_width", "species_in_place"])
def test_a_call_computes_with_the_settings_it_began_with(cuda, standin, make_batch, RecordingControl, change):
    """A control that changes the caller's settings, even inside a nested
    list, while a call runs twice does not change what the call computes; the
    next call reads the changed settings."""
    settings = {"species": [14], "cutoff": CUTOFF, "max_radial": 3, "max_angular": 2}
    batch = make_batch(SILICON_SERIES[1])
    expected, _ = fresh_values_and_peak(cuda, standin, "SoapPowerSpectrum", settings, batch)
    backend, _ = backend_that_ran_twice(cuda, standin, make_batch, "SoapPowerSpectrum", settings, batch)
    control = RecordingControl(on_cancelled=lambda calls: change(settings))
    np.testing.assert_array_equal(backend.compute(batch, control)["values"], expected)
    # Both runs checked for cancellation before their device work, and the backend between them.
    assert control.cancelled_calls == 5
    changed, _ = fresh_values_and_peak(cuda, standin, "SoapPowerSpectrum", dict(settings), batch)
    assert not np.array_equal(changed, expected)
    np.testing.assert_array_equal(backend.compute(batch)["values"], changed)
    backend.close()


@pytest.mark.parametrize("name", ["NeighborList", "NEP", "DPA4C"])
def test_a_call_cancelled_before_it_runs_again_runs_nothing_more(cuda, standin, make_batch, tmp_path,
                                                                 RecordingControl, name):
    """Between the run that failed for want of memory and the one from a
    fresh backend's state, the call checks for cancellation: a cancelled call
    stops there, its buffers freed and nothing allocated again."""
    series, settings_of = FAMILIES[name]
    settings = settings_of(tmp_path)
    batch = make_batch(series[1])
    backend, made = backend_that_ran_twice(cuda, standin, make_batch, name, settings, batch)
    control = RecordingControl(cancel_at={2})
    with pytest.raises(RuntimeError, match="^descriptor computation cancelled$"):
        backend.compute(batch, control)
    assert control.calls == [("reset", 1), "cancelled", "cancelled"]
    assert standin.bytes_in_use() == made
    backend.close()


def test_a_device_fault_before_a_failed_allocation_is_raised_not_run_again(cuda, standin, make_batch):
    """On a backend that has computed (here an empty batch, so that every
    allocation of the next call is a first one, with no cudaFree to wait for
    the device), the first kernel faults and a later allocation fails. Wherever
    the allocation fails, the fault is reported by the first wait for the
    device, as itself, and never by a second run that reached the device
    after the fault was swallowed."""
    batch = make_batch(SILICON_SERIES[2])
    settings = {"cutoff": CUTOFF}
    backend = cuda.CudaBackend("NeighborList", settings)
    backend.compute(make_batch([]))
    counted = standin.allocation_count()
    expected = backend.compute(batch)["values"]
    allocations = standin.allocation_count() - counted
    backend.close()
    errors = set()
    for nth in range(1, allocations + 1):
        backend = cuda.CudaBackend("NeighborList", settings)
        backend.compute(make_batch([]))
        standin.fault_nth_launch(1)
        standin.fail_nth_allocation(nth)
        with pytest.raises(RuntimeError, match=": an illegal memory access was encountered$") as raised:
            backend.compute(batch)
        errors.add(str(raised.value).split(":")[0])
        standin.fault_nth_launch(0)
        standin.fail_nth_allocation(0)
        np.testing.assert_array_equal(backend.compute(batch)["values"], expected)
        backend.close()
    assert errors == {"CUDA stream synchronization failed", "could not release the CUDA algorithm storage"}


@pytest.mark.parametrize("name", ["NEP", "DPA4", "DPA4C"])
def test_a_call_whose_output_does_not_fit_fails_before_any_kernel(cuda, standin, make_batch, tmp_path, name):
    """A family that knows its output's size from the batch asks for it right
    after the batch's upload, so that a call that cannot hold it fails before
    it has queued its graph or its network."""
    series, settings_of = FAMILIES[name]
    settings = settings_of(tmp_path)
    batch = make_batch(series[0])
    for nth in itertools.count(1):
        backend = cuda.CudaBackend(name, settings)
        standin.fail_nth_allocation(nth)
        standin.reset_counters()
        standin.set_counting(True)
        try:
            with pytest.raises(cuda.CudaOutOfMemory) as raised:
                backend.compute(batch)
        finally:
            standin.set_counting(False)
            standin.fail_nth_allocation(0)
            backend.close()
        if str(raised.value) == "could not allocate the CUDA output buffer: out of memory":
            break
    assert standin.counters()["launches"] == 0


# ------------------------------------------------------------ LODE's workspace plans

LODE = "LodeSphericalExpansion"
# Two atoms in a 10 A cube, about 300 k vectors. With three species and one
# channel, the call's structure factors (6 per k vector) take almost as much
# as the chunk tables, and halving the chunks beside them soon costs
# hundreds of launches.
LODE_BOX = ([1, 8], [[0.3, 0.2, 0.1], [4.0, 6.5, 3.3]], np.eye(3) * 10.0, True)
LODE_SETTINGS = {"species": [1, 6, 8], "max_radial": 0, "max_angular": 0, "k_cutoff": 3.3}


def lode_launches_under(cuda, standin, batch, bytes_free):
    """(values, launches) of a fresh backend's call with `bytes_free` on the
    device beside what it holds once made, or None when the call does not fit."""
    backend = cuda.CudaBackend(LODE, LODE_SETTINGS)
    try:
        standin.set_memory_capacity(standin.bytes_in_use() + bytes_free)
        values, counts = counted_compute(standin, backend, batch)
    except cuda.CudaOutOfMemory:
        return None
    finally:
        standin.set_memory_capacity(0)
        backend.close()
    return values, counts["launches"]


def test_lode_more_room_never_takes_more_launches(cuda, standin, make_batch):
    """From ample room down to where the call no longer fits: the values stay
    bit for bit those of ample room, and the launches never fall as the room
    shrinks. (Halving the chunks beside the call's structure factors down to
    one k vector before trying factors per chunk took 776 launches where a
    little less room took 42.)"""
    batch = make_batch([LODE_BOX])
    standin.reset_peak_bytes_in_use()
    made = standin.bytes_in_use()
    expected, fewest = lode_launches_under(cuda, standin, batch, 1 << 30)
    ample = standin.peak_bytes_in_use() - made
    launches = []
    for bytes_free in range(ample, 0, -1024):
        served = lode_launches_under(cuda, standin, batch, bytes_free)
        if served is None:
            break
        np.testing.assert_array_equal(served[0], expected)
        launches.append(served[1])
    assert launches[0] == fewest and len(launches) > 20 and max(launches) > 20 * fewest
    assert launches == sorted(launches)


def at_most_one_attempt_since_armed(standin):
    """After fail_nth_allocation(2) and a call: whether the call attempted
    at most one allocation, so that the armed failure of the second attempt
    is still pending and one of two probes meets it."""
    pending = False
    for _ in range(2):
        status, pointer = standin.cuda_malloc(8)
        if status != 0:
            standin.cuda_get_last_error()
            pending = True
            break
        standin.cuda_free(pointer)
    standin.fail_nth_allocation(0)
    return pending


def test_lode_plan_after_a_shortage(cuda, standin, make_batch):
    """A backend served under a shortage keeps its smaller plan while the
    shortage lasts: each call makes at most one allocation attempt, which
    fails, and allocates nothing. Once the device has room again, the next
    call takes a fresh backend's plan, and a steady call allocates nothing."""
    batch = make_batch([LODE_BOX])
    backend = cuda.CudaBackend(LODE, LODE_SETTINGS)
    made = standin.bytes_in_use()
    standin.reset_peak_bytes_in_use()
    expected, fresh = counted_compute(standin, backend, batch)
    peak = standin.peak_bytes_in_use()
    backend.close()
    backend = cuda.CudaBackend(LODE, LODE_SETTINGS)
    try:
        standin.set_memory_capacity(made + (peak - made) * 2 // 3)
        values, short = counted_compute(standin, backend, batch)
        np.testing.assert_array_equal(values, expected)
        assert short["launches"] > fresh["launches"]
        for _ in range(2):
            standin.fail_nth_allocation(2)
            values, lasting = counted_compute(standin, backend, batch)
            assert at_most_one_attempt_since_armed(standin)
            np.testing.assert_array_equal(values, expected)
            assert (lasting["allocations"], lasting["frees"], lasting["launches"]) == (0, 0, short["launches"])
        standin.set_memory_capacity(0)
        values, recovered = counted_compute(standin, backend, batch)
        np.testing.assert_array_equal(values, expected)
        assert recovered["launches"] == fresh["launches"]
        assert_second_compute_allocates_nothing(standin, backend, batch)
    finally:
        standin.set_memory_capacity(0)
        backend.close()
