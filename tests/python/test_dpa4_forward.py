"""The "DPA4" forward pass end to end: against the float64 NumPy pass of
dpa4_reference, invariances that catch wiring faults, batches of every size
and the recovery from device memory exhausted mid-pass."""
import numpy as np
import pytest

import dpa4_reference as reference
from conftest import assert_lasting_failure_fails_the_fresh_start
from references import random_rotation
from structures import WATER
from test_dpa4 import TYPE_NUMBERS, payload_of, random_model
from test_standin import counted_compute

CELL = np.array([[3.2, 0.1, 0.0], [0.2, 3.0, 0.1], [0.0, 0.3, 3.4]])
CRYSTAL = ([8, 1, 8, 1], [[0.0, 0.0, 0.0], [0.9, 0.3, 0.1], [1.6, 1.5, 1.7], [2.2, 2.1, 1.2]])


def molecule(numbers, positions, shift=(0.0, 0.0, 0.0)):
    return numbers, np.asarray(positions) + np.asarray(shift), None, False


def crystal(rotation=np.eye(3)):
    numbers, positions = CRYSTAL
    return numbers, np.asarray(positions) @ rotation.T, CELL @ rotation.T, True


def equivariant_model(seed=7):
    """A random checkpoint whose rotation tables are the real ones, with norm
    balances equal within each degree, so the network is rotation invariant."""
    model = random_model(seed)
    l2, l3, exponents = reference.wigner_tables()
    grid_to, grid_from = reference.grid_tables()
    model.update(wigner_l2_tensor=l2, wigner_l3_coefficients=l3, wigner_l3_exponents=exponents,
                 grid_to=grid_to, grid_from=grid_from)
    rng = np.random.default_rng(seed + 1)
    for block in model["blocks"]:
        for norm in ("pre", "post", "ffn"):
            if f"{norm}_norm_balance" in block:
                per_degree = rng.uniform(0.5, 1.5, 4)
                block[f"{norm}_norm_balance"] = np.repeat(per_degree, [1, 3, 5, 7]).astype(np.float32)
    return model


@pytest.fixture(scope="module")
def model():
    return equivariant_model()


@pytest.fixture(scope="module")
def backend(model):
    from velloquarin import _cuda
    made = _cuda.CudaBackend("DPA4", {"_cuda_payload": payload_of(model)})
    yield made
    made.close()


def values_of(backend, make_batch, structures):
    return backend.compute(make_batch(structures))["values"]


def reference_values(model, structures):
    centers, neighbors, vectors = reference.neighbor_pairs(structures, float(model["rcut"]))
    types = [TYPE_NUMBERS.index(z) for numbers, *_ in structures for z in numbers]
    return reference.forward(model, types, centers, neighbors, vectors)


# Every row after the three blocks and the head agrees with the float64 pass
# to float32 accuracy (measured: 3.6e-6 and 3.3e-6 on values up to 6).
@pytest.mark.parametrize("structures", [[WATER], [crystal()]], ids=["molecule", "periodic cell"])
def test_rows_match_the_float64_reference(backend, make_batch, model, structures):
    expected = reference_values(model, structures)
    assert np.abs(expected).max() > 1.0
    np.testing.assert_allclose(values_of(backend, make_batch, structures), expected, rtol=0, atol=2e-5)


def test_invariances(backend, make_batch):
    rotation = random_rotation(11)
    numbers, positions, _, _ = WATER
    water = values_of(backend, make_batch, [molecule(numbers, positions)])
    moved = values_of(backend, make_batch, [molecule(numbers, positions, shift=(3.1, -7.2, 0.4))])
    np.testing.assert_allclose(moved, water, rtol=0, atol=1e-5)
    # The grid stages sample products of degree-3 functions exactly, so a
    # rotation changes a row only by rounding: at most 2.9e-6 measured.
    turned = values_of(backend, make_batch, [molecule(numbers, np.asarray(positions) @ rotation.T)])
    np.testing.assert_allclose(turned, water, rtol=0, atol=2e-5)
    cell = values_of(backend, make_batch, [crystal()])
    np.testing.assert_allclose(values_of(backend, make_batch, [crystal(rotation)]), cell, rtol=0, atol=2e-5)
    order = [2, 0, 3, 1]
    numbers, positions = CRYSTAL
    permuted = (list(np.asarray(numbers)[order]), np.asarray(positions)[order], CELL, True)
    np.testing.assert_allclose(values_of(backend, make_batch, [permuted]), cell[order], rtol=0, atol=1e-5)


def test_a_fault_in_the_rotation_tables_breaks_the_invariance(cuda, make_batch, model):
    # the invariance test above can fail: with random degree-3 tables it does
    broken = dict(model, wigner_l3_coefficients=np.random.default_rng(2).normal(0, 0.3, 4116).astype(np.float32))
    backend = cuda.CudaBackend("DPA4", {"_cuda_payload": payload_of(broken)})
    numbers, positions, _, _ = WATER
    water = values_of(backend, make_batch, [molecule(numbers, positions)])
    turned = values_of(backend, make_batch, [molecule(numbers, np.asarray(positions) @ random_rotation(11).T)])
    backend.close()
    assert np.abs(turned - water).max() > 1e-3


def test_rows_do_not_depend_on_the_rest_of_the_batch(backend, make_batch):
    alone = values_of(backend, make_batch, [crystal()])
    numbers, positions, _, _ = WATER
    together = values_of(backend, make_batch, [molecule(numbers, positions), crystal(), molecule([1, 8], [[0, 0, 0], [0, 0, 1.0]])])
    np.testing.assert_allclose(together[3:7], alone, rtol=0, atol=1e-6)


def test_a_batch_just_over_one_chunk(backend, make_batch):
    # 43 water molecules far apart: 129 atoms, grid chunks of 128 and 1
    numbers, positions, _, _ = WATER
    waters = [molecule(numbers, np.asarray(positions) @ random_rotation(k).T, shift=(10.0 * k, 0, 0))
              for k in range(43)]
    whole = values_of(backend, make_batch, waters)
    assert whole.shape == (129, 64)
    parts = np.concatenate([values_of(backend, make_batch, waters[first:first + 20]) for first in (0, 20, 40)])
    np.testing.assert_allclose(whole, parts, rtol=0, atol=1e-6)


def test_atoms_without_neighbors(backend, make_batch, model):
    # no pair at all: only the atom stages and the head run
    far = [molecule([8, 1], [[0.0, 0.0, 0.0], [0.0, 0.0, 9.0]])]
    alone = values_of(backend, make_batch, far)
    np.testing.assert_allclose(alone, reference_values(model, far), rtol=0, atol=2e-5)
    # a lone atom beside pairs keeps its state through every block
    numbers, positions, _, _ = WATER
    mixed = values_of(backend, make_batch, [molecule(numbers, positions), molecule([8], [[0.0, 0.0, 0.0]])])
    np.testing.assert_allclose(mixed[3], alone[0], rtol=0, atol=1e-6)


def test_a_batch_without_atoms(backend, make_batch):
    batch = make_batch([])
    result = backend.compute(batch)
    assert result["values"].shape == (0, 64)
    assert result["row_offsets"] is batch.offsets
    assert result["labels"] == [f"DPA4:{k}" for k in range(64)]
    assert result["level"] == "atom"


def test_payload_labels_and_metadata(cuda, make_batch, model):
    labels = [f"d{k}" for k in range(64)]
    config = {"_cuda_payload": payload_of(model, labels=labels), "execution": {"num_threads": 3}}
    backend = cuda.CudaBackend("DPA4", config)
    result = backend.compute(make_batch([WATER]))
    backend.close()
    assert result["labels"] == labels
    assert result["metadata"] == {"descriptor": "DPA4", "backend": "velloquarin-cuda",
                                  "execution": {"device": "cuda", "num_threads": 3}}


def test_cancellation_after_the_device_work(cuda, make_batch, model, RecordingControl):
    backend = cuda.CudaBackend("DPA4", {"_cuda_payload": payload_of(model)})
    control = RecordingControl(cancel_at=[2])
    with pytest.raises(RuntimeError, match="^descriptor computation cancelled$"):
        backend.compute(make_batch([WATER]), control)
    assert control.calls == [("reset", 1), "cancelled", "cancelled"]
    backend.close()


def test_device_memory_exhausted_mid_pass(cuda, standin, make_batch, model):
    """The pass's own allocations (the output, right after the batch's five
    arrays and before the graph's, and the last three of a call that must grow
    its buffers: workspace, type indices, active flags) fail in turn on a
    backend that has served a smaller batch; the workspace with the next
    allocation, the exact retry of its growth whose headroom did not fit. The
    call runs again from a fresh backend's state and gives a fresh backend's
    rows; failing there too, it reports the allocation that failed first. Either
    way the next call gives the first rows again, and close frees everything."""
    small, larger = [WATER], [WATER, crystal()]
    before = standin.bytes_in_use()
    fresh = cuda.CudaBackend("DPA4", {"_cuda_payload": payload_of(model)})
    fresh_rows = values_of(fresh, make_batch, larger)
    fresh.close()
    backend = cuda.CudaBackend("DPA4", {"_cuda_payload": payload_of(model)})
    values_of(backend, make_batch, small)
    counted = standin.allocation_count()
    backend.compute(make_batch(larger))
    allocations = standin.allocation_count() - counted
    backend.close()
    runs = [(6, 1), (allocations - 2, 2), (allocations - 1, 1), (allocations, 1)]
    messages = ["could not allocate the CUDA output buffer", "could not allocate the CUDA workspace",
                "could not allocate DPA4 CUDA type indices", "could not allocate DPA4 CUDA active-node flags"]
    for (nth, run), message in zip(runs, messages):
        for lasting in (False, True):
            backend = cuda.CudaBackend("DPA4", {"_cuda_payload": payload_of(model)})
            made = standin.bytes_in_use()
            expected = values_of(backend, make_batch, small)
            if lasting:
                assert_lasting_failure_fails_the_fresh_start(cuda, standin, backend, make_batch(larger), nth, made,
                                                             message)
            else:
                standin.fail_nth_allocation(nth, run)
                np.testing.assert_array_equal(values_of(backend, make_batch, larger), fresh_rows)
                standin.fail_nth_allocation(0)
            np.testing.assert_array_equal(values_of(backend, make_batch, small), expected)
            backend.close()
            assert standin.bytes_in_use() == before


def test_second_identical_call_allocates_nothing(make_batch, backend):
    batch = make_batch([WATER, crystal()])
    first, _ = counted_compute(backend, batch)
    second, counted = counted_compute(backend, batch)
    assert (counted["allocations"], counted["frees"]) == (0, 0)
    assert counted["host_waits"] <= 4
    np.testing.assert_array_equal(second["values"], first["values"])


def test_type_numbers_are_read_at_every_call(cuda, make_batch, model):
    """The road maps atoms through the payload's "type_numbers" as it is at
    the call; the pass refuses an index beyond the loaded network's types."""
    payload = payload_of(model)
    backend = cuda.CudaBackend("DPA4", {"_cuda_payload": payload})
    expected = values_of(backend, make_batch, [WATER])
    payload["type_numbers"] = np.array(TYPE_NUMBERS + [6], dtype=np.int32)
    with pytest.raises(ValueError, match="^DPA4 CUDA type index is outside the checkpoint type map$"):
        backend.compute(make_batch([molecule([6, 1], [[0, 0, 0], [1.0, 0, 0]])]))
    del payload["type_numbers"]
    with pytest.raises(ValueError, match="^DPA4 CUDA model payload is missing type_numbers$"):
        backend.compute(make_batch([]))
    payload["type_numbers"] = TYPE_NUMBERS
    np.testing.assert_array_equal(values_of(backend, make_batch, [WATER]), expected)
    backend.close()
