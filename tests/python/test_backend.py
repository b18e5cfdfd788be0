"""The module, backend construction, feature counts, close and device errors."""
import pathlib
import re

import numpy as np
import pytest

from structures import DIMER, LONE_OXYGEN


def test_module_attributes_in_order(cuda):
    assert cuda.__doc__ == "Velloquarin optional CUDA backend"
    names = [name for name in vars(cuda) if name in ("CudaUnavailable", "CudaOutOfMemory", "CudaBackend", "create_backend")]
    assert names == ["CudaUnavailable", "CudaOutOfMemory", "CudaBackend", "create_backend"]
    assert issubclass(cuda.CudaUnavailable, ImportError)
    assert issubclass(cuda.CudaOutOfMemory, MemoryError)
    assert cuda.CudaUnavailable.__module__ + "." + cuda.CudaUnavailable.__name__ == cuda.__name__ + ".CudaUnavailable"
    assert cuda.CudaOutOfMemory.__module__ + "." + cuda.CudaOutOfMemory.__name__ == cuda.__name__ + ".CudaOutOfMemory"


@pytest.mark.parametrize(
    "name, config, expected",
    [
        ("NeighborList", {}, 4),
        ("NeighborList", {"species": [1], "max_radial": 2, "cutoff": 1.0}, 4),
        # 2 species, N = 7, L = 5
        ("SphericalExpansion", {"species": [1, 8]}, 2 * 2 * 7 * 5 * 5),
        ("SoapRadialSpectrum", {"species": [1, 8]}, 2 * 2 * 7),
        ("SoapPowerSpectrum", {"species": [1, 8]}, 2 * 3 * 5 * 7 * 7),
        # a repeated element is a species of its own
        ("SphericalExpansion", {"species": [8, 8]}, 700),
        ("SoapRadialSpectrum", {"species": [8, 8]}, 28),
        ("SoapPowerSpectrum", {"species": [8, 8]}, 1470),
        ("SoapPowerSpectrum", {"species": (1, 6, 8), "max_radial": 0, "max_angular": 0}, 3 * 6),
        ("SOAP", {"_cuda_feature_count": 300}, 300),
        ("SOAP", {"_cuda_feature_count": -5}, 0),
        ("NotADescriptor", {"_cuda_feature_count": np.int64(12)}, 12),
    ],
)
def test_feature_count(cuda, name, config, expected):
    backend = cuda.CudaBackend(name, config)
    assert backend.feature_count == expected
    backend.close()
    assert backend.feature_count == expected


# Every case here is refused before a device is looked for: with no device at
# all the refusal is still the settings error, not CudaUnavailable.
@pytest.mark.parametrize(
    "name, config, error, message",
    [
        ("NotADescriptor", {}, ValueError, "CUDA backend does not support this descriptor"),
        ("soap", {}, ValueError, "CUDA backend does not support this descriptor"),
        ("NotADescriptor", {"_cuda_feature_count": None}, ValueError, "CUDA backend does not support this descriptor"),
        ("SphericalExpansion", {}, ValueError, "species must not be empty"),
        ("SoapPowerSpectrum", {"species": None}, ValueError, "species must not be empty"),
        ("SoapRadialSpectrum", {"species": [1], "max_angular": -1}, ValueError, "local descriptor orders must be non-negative"),
        ("SphericalExpansion", {"species": [1], "max_radial": -1}, ValueError, "local descriptor orders must be non-negative"),
        ("DPA4", {}, ValueError, "DPA4 CUDA backend requires the validated private model payload"),
        ("DPA4C", {"_cuda_payload": None}, ValueError, "DPA4C CUDA backend requires the validated private model payload"),
        ("DPA4", {"_cuda_payload": 5}, ValueError, "DPA4 CUDA model payload is not a mapping"),
        ("DPA4C", {"_cuda_payload": {}}, ValueError, "DPA4C CUDA model payload is missing feature_count"),
        ("DPA4", {"_cuda_payload": {"feature_count": 0}}, ValueError, "DPA4 CUDA model payload has an invalid feature count"),
        ("DPA4", {"_cuda_payload": [("feature_count", -3)]}, ValueError, "DPA4 CUDA model payload has an invalid feature count"),
        # settings are read for every name, so a bad one fails any construction
        ("NotADescriptor", {"max_radial": 6.5, "_cuda_feature_count": 3}, RuntimeError, None),
        ("SOAP", {"_cuda_feature_count": 2.5}, RuntimeError, None),
        ("DPA4", {"_cuda_payload": {"feature_count": None}}, RuntimeError, None),
    ],
)
def test_construction_refused_before_the_device(cuda, standin, name, config, error, message):
    standin.set_device_count(0)
    with pytest.raises(error) as raised:
        cuda.CudaBackend(name, config)
    assert not isinstance(raised.value, cuda.CudaUnavailable)
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize("kind", ["SphericalExpansion", "SoapPowerSpectrum"])
def test_feature_count_overflow_is_a_value_error(cuda, standin, kind):
    standin.set_device_count(0)
    with pytest.raises(ValueError):
        cuda.CudaBackend(kind, {"species": [1, 8], "max_radial": 2**31 - 1, "max_angular": 2**31 - 2})


def test_nep_needs_a_model_path_after_the_device(cuda, standin):
    with pytest.raises(ValueError, match="^CUDA NEP backend requires model_path$"):
        cuda.CudaBackend("NEP", {})
    standin.set_device_count(0)
    with pytest.raises(cuda.CudaUnavailable):
        cuda.CudaBackend("NEP", {})


def test_arguments_are_positional_str_and_dict(cuda):
    for make in (cuda.CudaBackend, cuda.create_backend):
        with pytest.raises(TypeError):
            make("NeighborList", [])
        with pytest.raises(TypeError):
            make(name="NeighborList", config={})
        with pytest.raises(TypeError):
            make(3, {})
    backend = cuda.create_backend("NeighborList", {})
    assert isinstance(backend, cuda.CudaBackend)
    assert backend.feature_count == 4
    signature = "__init__(self: velloquarin._cuda.CudaBackend, arg0: str, arg1: dict) -> None"
    assert cuda.CudaBackend.__init__.__doc__.splitlines()[0] == signature


def test_feature_count_is_read_only(cuda):
    backend = cuda.CudaBackend("NeighborList", {})
    with pytest.raises(AttributeError):
        backend.feature_count = 5


@pytest.mark.parametrize(
    "config, threads",
    [({}, None), ({"execution": None}, None), ({"execution": {}}, None), ({"execution": {"num_threads": 8}}, 8)],
)
def test_metadata_survives_close(cuda, config, threads):
    backend = cuda.CudaBackend("NeighborList", config)
    expected = {"descriptor": "NeighborList", "backend": "velloquarin-cuda", "execution": {"device": "cuda", "num_threads": threads}}
    assert backend.metadata() == expected
    backend.close()
    backend.close()
    assert backend.metadata() == expected
    assert backend.feature_count == 4


def test_closed_backend_refuses_compute(cuda, make_batch):
    backend = cuda.CudaBackend("NeighborList", {})
    backend.close()
    with pytest.raises(RuntimeError, match="^CUDA backend is closed$"):
        backend.compute(make_batch([DIMER]))


def test_unserved_name_with_a_feature_count_does_not_compute(cuda, standin, make_batch):
    backend = cuda.CudaBackend("NotADescriptor", {"_cuda_feature_count": 7, "species": [1]})
    assert backend.feature_count == 7
    with pytest.raises(ValueError, match="^CUDA backend does not support this descriptor$"):
        backend.compute(make_batch([DIMER]))


@pytest.mark.parametrize("status", [None, 35, 100, 803, 999])
def test_missing_device(cuda, standin, status):
    if status is None:
        standin.set_device_count(0)
    else:
        standin.set_device_query_status(status)
    with pytest.raises(cuda.CudaUnavailable, match="^CUDA device is unavailable$") as raised:
        cuda.CudaBackend("NeighborList", {})
    assert isinstance(raised.value, ImportError)
    with pytest.raises(ImportError, match="^CUDA device is unavailable$") as raised:
        cuda.create_backend("NeighborList", {})
    assert not isinstance(raised.value, cuda.CudaUnavailable)


def test_out_of_memory_leaves_the_backend_usable(cuda, standin, make_batch):
    backend = cuda.CudaBackend("NeighborList", {})
    standin.fail_nth_allocation(1)
    with pytest.raises(cuda.CudaOutOfMemory, match="^could not upload numbers: out of memory$") as raised:
        backend.compute(make_batch([DIMER]))
    assert isinstance(raised.value, MemoryError)
    assert backend.compute(make_batch([DIMER]))["values"].shape == (2, 4)
    backend.close()


def test_every_failed_allocation_of_a_call_is_out_of_memory(cuda, standin, make_batch):
    batch = make_batch([DIMER, LONE_OXYGEN])
    before = standin.bytes_in_use()
    first = standin.allocation_count()
    reference = cuda.CudaBackend("NeighborList", {})
    expected = reference.compute(batch)
    allocations = standin.allocation_count() - first
    reference.close()
    assert allocations > 0
    for nth in range(1, allocations + 1):
        backend = cuda.CudaBackend("NeighborList", {})
        standin.fail_nth_allocation(nth)
        with pytest.raises(cuda.CudaOutOfMemory):
            backend.compute(batch)
        standin.fail_nth_allocation(0)
        again = backend.compute(batch)
        np.testing.assert_array_equal(again["pair_records"], expected["pair_records"])
        backend.close()
        assert standin.bytes_in_use() == before, nth


def test_memory_capacity_is_out_of_memory(cuda, standin, make_batch):
    backend = cuda.CudaBackend("NeighborList", {})
    standin.set_memory_capacity(standin.bytes_in_use() + 16)
    with pytest.raises(cuda.CudaOutOfMemory):
        backend.compute(make_batch([DIMER]))
    standin.set_memory_capacity(0)
    assert backend.compute(make_batch([DIMER]))["values"].shape == (2, 4)


def test_close_frees_every_device_byte(cuda, standin, make_batch):
    before = standin.bytes_in_use()
    backend = cuda.CudaBackend("NeighborList", {"cutoff": 3.0})
    crystal = make_batch([([14] * 8, np.random.default_rng(1).uniform(0, 5, (8, 3)), np.eye(3) * 5, True)])
    backend.compute(crystal)
    backend.compute(make_batch([DIMER]))
    assert standin.bytes_in_use() > before
    backend.close()
    assert standin.bytes_in_use() == before


def test_dropping_a_backend_frees_its_device_memory(cuda, standin, make_batch):
    import gc

    before = standin.bytes_in_use()
    backend = cuda.create_backend("NeighborList", {})
    backend.compute(make_batch([DIMER]))
    del backend
    gc.collect()
    assert standin.bytes_in_use() == before


# Run in a fresh interpreter: touching an instance that was never initialised
# used to crash it.
UNINITIALISED_MEMBERS = """
import types
import numpy as np
from velloquarin import _cuda

batch = types.SimpleNamespace(numbers=np.zeros(0, np.int32), positions=np.zeros((0, 3)),
                              cells=np.zeros((0, 3, 3)), pbc=np.zeros((0, 3), np.int32),
                              offsets=np.zeros(1, np.int64))
members = {
    "feature_count": lambda b: b.feature_count,
    "metadata": lambda b: b.metadata(),
    "compute": lambda b: b.compute(batch),
    "compute with control": lambda b: b.compute(batch, object()),
    "close": lambda b: b.close(),
}
for name, use in members.items():
    backend = _cuda.CudaBackend.__new__(_cuda.CudaBackend)
    for _ in range(2):
        try:
            print(name, "returned", repr(use(backend)))
        except Exception as error:
            print(name, type(error).__name__, error)
    del backend
print("done")
"""


def test_uninitialised_instance_refuses_every_member(run_python):
    finished = run_python(UNINITIALISED_MEMBERS)
    assert finished.returncode == 0, finished.stderr
    lines = finished.stdout.splitlines()
    assert lines[-1] == "done"
    for name in ("feature_count", "metadata", "compute", "compute with control", "close"):
        assert lines.count(f"{name} RuntimeError CUDA backend is not initialised") == 2, lines


# In a fresh interpreter: protocols 0 and 1 used to end it in the binding
# layer's base type.
PICKLING = """
import copy, pickle, types
import numpy as np
from velloquarin import _cuda

backend = _cuda.CudaBackend("NeighborList", {})
attempts = {f"protocol {p}": lambda p=p: pickle.dumps(backend, protocol=p) for p in (0, 1, 2)}
attempts.update({
    "__reduce__": backend.__reduce__,
    "__reduce_ex__ 0": lambda: backend.__reduce_ex__(0),
    "__reduce_ex__ 2": lambda: backend.__reduce_ex__(2),
    "copy": lambda: copy.copy(backend),
    "deepcopy": lambda: copy.deepcopy(backend),
})
for name, attempt in attempts.items():
    try:
        print(name, "returned", type(attempt()).__name__)
    except Exception as error:
        print(name, type(error).__name__, error)
batch = types.SimpleNamespace(numbers=np.ones(2, np.int32), positions=np.array([[0.0, 0, 0], [1.0, 0, 0]]),
                              cells=np.zeros((1, 3, 3)), pbc=np.zeros((1, 3), np.int32),
                              offsets=np.array([0, 2]))
print("still computes", backend.compute(batch)["values"].shape)
"""


def test_a_backend_is_never_pickled_or_copied(run_python):
    finished = run_python(PICKLING)
    assert finished.returncode == 0, finished.stderr
    refusal = "TypeError cannot pickle 'velloquarin._cuda.CudaBackend' object"
    names = ["protocol 0", "protocol 1", "protocol 2", "__reduce__", "__reduce_ex__ 0", "__reduce_ex__ 2", "copy",
             "deepcopy"]
    assert finished.stdout.splitlines() == [f"{name} {refusal}" for name in names] + ["still computes (2, 4)"]


def test_a_second_init_is_refused_and_changes_nothing(cuda, standin, make_batch):
    batch = make_batch([DIMER])
    backend = cuda.CudaBackend("NeighborList", {"cutoff": 2.0})
    expected = backend.compute(batch)["values"]
    closed = cuda.create_backend("NeighborList", {})
    closed.close()
    held = standin.bytes_in_use()
    for target in (backend, closed):
        for arguments in (("SOAP", {"_cuda_feature_count": 3}), ("NeighborList", {}), ()):
            with pytest.raises(RuntimeError, match="^CUDA backend is already initialised$"):
                target.__init__(*arguments)
    assert standin.bytes_in_use() == held
    assert backend.metadata()["descriptor"] == "NeighborList" and backend.feature_count == 4
    np.testing.assert_array_equal(backend.compute(batch)["values"], expected)
    with pytest.raises(RuntimeError, match="^CUDA backend is closed$"):
        closed.compute(batch)
    # An instance made by __new__ alone, or whose construction failed, is initialised as usual.
    fresh = cuda.CudaBackend.__new__(cuda.CudaBackend)
    with pytest.raises(ValueError, match="^CUDA backend does not support this descriptor$"):
        fresh.__init__("NotADescriptor", {})
    fresh.__init__("NeighborList", {"cutoff": 2.0})
    np.testing.assert_array_equal(fresh.compute(batch)["values"], expected)
    fresh.close()
    backend.close()


# A width whose labels or values cannot be held is refused whatever the row
# count; with no rows nothing else would have stopped it, and with atoms it is
# refused before the family asks for any device memory.
WIDE_SPECIES = list(range(1, 401))


NO_STRUCTURES, NO_ATOMS = [], [([], [], None, False)]


def wide_configurations():
    from test_ace import SETTINGS as ACE

    grid = {"min": 0.0, "max": 1.0, "sigma": 0.1, "n": 2**31 - 1}
    mbtr = {"species": [1], "geometry": {"function": "atomic_number"}, "grid": grid}
    local = {"species": WIDE_SPECIES, "max_radial": 10, "max_angular": 31}  # 400² · 11 · 32² columns
    return {
        "ACE 2^31-1": ("ACE", {**ACE, "_cuda_feature_count": 2**31 - 1}, NO_ATOMS),
        "ACE 2^62": ("ACE", {**ACE, "_cuda_feature_count": 2**62}, NO_STRUCTURES),
        "MBTR grid": ("MBTR", mbtr, NO_STRUCTURES),
        "SphericalExpansion": ("SphericalExpansion", local, NO_ATOMS),
        # 1 GiB of output per atom
        "SortedDistances one column over": ("SortedDistances", {"species": [1], "max_neighbors": 2**27 + 1}, [DIMER]),
        # 16 GB for the two atoms
        "SortedDistances 1e9": ("SortedDistances", {"species": [1], "max_neighbors": 10**9}, [DIMER]),
        "ACE with atoms": ("ACE", {**ACE, "_cuda_feature_count": 2**27 + 1}, [DIMER]),
        "MBTR with atoms": ("MBTR", {**mbtr, "grid": {**grid, "n": 2**27 + 1}}, [DIMER, DIMER]),
        "SphericalExpansion with atoms": ("SphericalExpansion", local, [DIMER]),
    }


def uploaded_bytes(batch):
    return sum(getattr(batch, key).nbytes for key in ("numbers", "positions", "cells", "pbc", "offsets"))


@pytest.mark.parametrize("case", list(wide_configurations()))
def test_width_that_cannot_be_held_is_out_of_memory(cuda, standin, make_batch, case):
    name, config, structures = wide_configurations()[case]
    batch = make_batch(structures)
    before = standin.bytes_in_use()
    backend = cuda.CudaBackend(name, config)
    made = standin.bytes_in_use()
    standin.reset_peak_bytes_in_use()
    standin.set_memory_capacity(made + (64 << 20))  # so a regression fails the call, not the host
    for _ in range(2):  # and the backend stays usable
        with pytest.raises(cuda.CudaOutOfMemory, match="^requested CUDA output buffer is too large$"):
            backend.compute(batch)
        # nothing but the batch upload reached the device
        assert standin.peak_bytes_in_use() - made <= uploaded_bytes(batch)
    backend.close()
    assert standin.bytes_in_use() == before


def test_wide_width_is_still_served(cuda, make_batch):
    from test_ace import SETTINGS as ACE

    width = 2**20
    backend = cuda.CudaBackend("ACE", {**ACE, "_cuda_feature_count": width})
    result = backend.compute(make_batch([([], [], None, False)]))
    assert result["values"].shape == (0, width)
    assert len(result["labels"]) == width and result["labels"][-1] == f"ACE:{width - 1}"
    backend.close()


def test_the_core_includes_no_header_of_a_descriptor_family():
    """The backend core reaches the families only through DescriptorFamily;
    each family releases what its engine holds. The neighbor graph is the
    backend's own."""
    core = pathlib.Path(__file__).resolve().parents[2] / "cuda" / "core"
    family_include = re.compile(r'#include "cuda/(dpa4|extended|nep|local)/')
    sources = [path for path in sorted(core.iterdir()) if path.suffix in {".h", ".cpp", ".cu", ".cuh"}]
    assert sources
    offending = [f"{path.name}: {line}" for path in sources for line in path.read_text().splitlines()
                 if family_include.match(line)]
    assert offending == []
