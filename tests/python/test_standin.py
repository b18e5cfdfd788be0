"""The stand-in device's test controls, reached from pytest."""
import numpy as np
import pytest

from structures import DATA

standin = pytest.importorskip("_vq_standin", reason="the stand-in device exists in the host build only")

INVALID_VALUE = 1
OUT_OF_MEMORY = 2
NO_DEVICE = 100
INSUFFICIENT_DRIVER = 35


@pytest.fixture(autouse=True)
def default_controls():
    standin.reset_controls()
    yield
    standin.reset_controls()


def test_device_count_can_be_hidden_and_restored():
    assert standin.cuda_get_device_count() == (0, 1)
    standin.set_device_count(0)
    assert standin.cuda_get_device_count() == (0, 0)
    standin.reset_controls()
    assert standin.cuda_get_device_count() == (0, 1)


@pytest.mark.parametrize("status", [35, 100, 803, 999])
def test_injected_query_status(status):
    standin.set_device_query_status(status)
    # The count is not reported, and the failure is the thread's last error.
    assert standin.cuda_get_device_count() == (status, -1)
    assert standin.cuda_get_last_error() == status
    assert standin.cuda_get_last_error() == 0
    standin.set_device_query_status(0)
    assert standin.cuda_get_device_count() == (0, 1)


def test_bytes_in_use_follow_allocations():
    start = standin.bytes_in_use()
    live = standin.live_allocations()
    count = standin.allocation_count()
    status, pointer = standin.cuda_malloc(1000)
    assert status == 0 and pointer != 0
    assert standin.bytes_in_use() == start + 1000
    assert standin.live_allocations() == live + 1
    assert standin.allocation_count() == count + 1
    assert standin.peak_bytes_in_use() >= start + 1000
    assert standin.cuda_free(pointer) == 0
    assert standin.bytes_in_use() == start
    assert standin.cuda_free(pointer) == INVALID_VALUE
    standin.reset_peak_bytes_in_use()
    assert standin.peak_bytes_in_use() == start


def test_capacity_and_failing_allocation():
    start = standin.bytes_in_use()
    standin.set_memory_capacity(start + 100)
    assert standin.cuda_malloc(101) == (OUT_OF_MEMORY, 0)
    status, pointer = standin.cuda_malloc(100)
    assert status == 0
    assert standin.cuda_free(pointer) == 0

    standin.set_memory_capacity(0)
    standin.fail_nth_allocation(2)
    status, first = standin.cuda_malloc(8)
    assert status == 0
    assert standin.cuda_malloc(8) == (OUT_OF_MEMORY, 0)
    status, third = standin.cuda_malloc(8)
    assert status == 0
    assert standin.cuda_free(first) == 0 and standin.cuda_free(third) == 0
    assert standin.bytes_in_use() == start


def test_counters_count_only_while_on():
    assert not standin.counting()
    status, pointer = standin.cuda_malloc(1000)
    assert status == 0 and standin.cuda_free(pointer) == 0
    assert set(standin.counters().values()) == {0}
    standin.set_counting(True)
    status, pointer = standin.cuda_malloc(1000)
    assert status == 0 and standin.cuda_free(pointer) == 0
    assert standin.cuda_free(pointer) == INVALID_VALUE  # waits, frees nothing
    counted = standin.counters()
    assert (counted["allocations"], counted["frees"], counted["host_waits"]) == (1, 1, 2)
    standin.reset_controls()
    assert not standin.counting() and set(standin.counters().values()) == {0}


def test_counters_see_a_compute(cuda, make_batch):
    batch = make_batch([((1, 8, 1), [[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]], None, False)])
    backend = cuda.CudaBackend("NeighborList", {"cutoff": 2.0})
    standin.set_counting(True)
    result = backend.compute(batch)
    counted = standin.counters()
    backend.close()
    assert counted["launches"] > 0 and counted["launch_threads"] >= counted["launches"]
    assert counted["host_to_device_bytes"] >= batch.positions.nbytes
    # Pair counts, offsets and the records all come back from the device.
    assert counted["device_to_host_bytes"] >= 9 * 8 * len(result["values"])
    assert counted["kernel_nanoseconds"] > 0


def counted_compute(backend, batch):
    standin.reset_counters()
    standin.set_counting(True)
    result = backend.compute(batch)
    standin.set_counting(False)
    return result, standin.counters()


# Waits: each copy into host memory (the graph's row totals; the list's row
# offsets; the records, or the descriptor's values).
@pytest.mark.parametrize("name, settings, allocations, waits", [
    ("NeighborList", {"cutoff": 3.0}, 0, 3),
    ("SoapPowerSpectrum", {"species": [14], "cutoff": 3.0, "max_radial": 2, "max_angular": 2}, 0, 2),
])
def test_second_identical_call_reuses_the_algorithm_storage(cuda, make_batch, name, settings, allocations, waits):
    edge = 5.431
    fractions = np.array([[0, 0, 0], [0, .5, .5], [.5, 0, .5], [.5, .5, 0],
                          [.25, .25, .25], [.25, .75, .75], [.75, .25, .75], [.75, .75, .25]])
    batch = make_batch([((14,) * 8, fractions * edge, np.eye(3) * edge, True)] * 3)
    backend = cuda.CudaBackend(name, settings)
    first, grown = counted_compute(backend, batch)
    second, reused = counted_compute(backend, batch)
    backend.close()
    assert grown["allocations"] > reused["allocations"] == allocations
    assert reused["frees"] == allocations
    # The scans and the sort of the graph ran, with no wait of their own.
    assert reused["algorithms"] >= 4
    assert reused["host_waits"] == reused["device_to_host_copies"] == waits
    np.testing.assert_array_equal(second["values"], first["values"])


def test_status_texts_and_workers():
    assert standin.cuda_get_error_string(OUT_OF_MEMORY) == "out of memory"
    assert standin.cuda_get_error_string(INSUFFICIENT_DRIVER) == (
        "CUDA driver version is insufficient for CUDA runtime version")
    assert standin.cuda_get_error_string(NO_DEVICE) == "no CUDA-capable device is detected"
    assert standin.worker_count() >= 1


def test_thread_order_names():
    for order in ("index", "reversed", "shuffled"):
        standin.set_thread_order(order, seed=3)
    with pytest.raises(ValueError, match="^thread order must be index, reversed or shuffled$"):
        standin.set_thread_order("sideways")


def test_session_modes_are_parsed_strictly():
    from conftest import parse_standin_modes

    assert len(parse_standin_modes("reversed, poison_shared,shuffled=12,")) == 3
    for text in ("sideways", "reversed=2", "shuffled=x"):
        with pytest.raises(pytest.UsageError):
            parse_standin_modes(text)


def test_nep_model_upload_is_ordered_before_its_kernels(cuda, make_batch):
    # Legacy-stream work waits until something orders it: an upload there
    # would leave the model's weights poisoned for the kernels.
    standin.set_unordered_legacy_stream(True)
    backend = cuda.CudaBackend("NEP", {"model_path": str(DATA / "nep3_hydrogen.txt")})
    dimer = make_batch([([1, 1], [[0, 0, 0], [0, 0, 2.0]], None, False)])
    # c * fc(2) * scaler = 2 * 0.5 * 0.5 at half the radial cutoff 4.
    np.testing.assert_allclose(backend.compute(dimer)["values"], [[0.5], [0.5]], rtol=1e-6)
    backend.close()
