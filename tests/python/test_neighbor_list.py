""""NeighborList" against a brute-force search over periodic images."""
import itertools
import math

import numpy as np
import pytest

CUBE_2 = np.eye(3) * 2.0
TRICLINIC = np.array([[4.0, 0.0, 0.0], [1.3, 3.6, 0.0], [-0.7, 0.9, 3.8]])


def kept(i, j, image, full, self_pairs):
    if i == j and image == (0, 0, 0):
        return self_pairs
    if full:
        return True
    if i != j:
        return i < j
    return image > (0, 0, 0)


def brute_force(batch, cutoff, full=True, self_pairs=False):
    """Records (i, j, a, b, c, dx, dy, dz, distance) of every kept pair, and
    the number of records of each structure."""
    records, counts = [], []
    for s in range(len(batch.offsets) - 1):
        start, end = batch.offsets[s], batch.offsets[s + 1]
        cell = batch.cells[s]
        periodic = bool(batch.pbc[s].all())
        if periodic:
            inverse = np.linalg.inv(cell)
            fractional = batch.positions @ inverse
            # column k of the inverse is the reciprocal vector of lattice row k
            reach = cutoff * np.linalg.norm(inverse, axis=0)
        before = len(records)
        for i in range(start, end):
            for j in range(start, end):
                if periodic:
                    shift = fractional[j] - fractional[i]
                    ranges = [
                        range(math.floor(-shift[k] - reach[k]) - 1, math.ceil(-shift[k] + reach[k]) + 2) for k in range(3)
                    ]
                    images = itertools.product(*ranges)
                else:
                    images = [(0, 0, 0)]
                for image in images:
                    vector = batch.positions[j] + np.asarray(image, dtype=np.float64) @ cell - batch.positions[i]
                    distance = math.sqrt(vector @ vector)
                    if distance <= cutoff and kept(i, j, tuple(image), full, self_pairs):
                        records.append((i, j, *image, *vector, distance))
        counts.append(len(records) - before)
    return np.asarray(records, dtype=np.float64).reshape(-1, 9), counts


def sorted_records(records):
    return records[np.lexsort(records[:, 4::-1].T)] if len(records) else records


def check_against_brute_force(cuda, batch, cutoff, full=True, self_pairs=False):
    backend = cuda.CudaBackend(
        "NeighborList", {"cutoff": cutoff, "full_neighbor_list": full, "self_pairs": self_pairs}
    )
    result = backend.compute(batch)
    backend.close()
    expected, counts = brute_force(batch, cutoff, full, self_pairs)
    got = np.concatenate([result["pair_records"], result["values"]], axis=1)
    # rows are grouped by centre atom in batch order
    assert np.all(np.diff(got[:, 0]) >= 0)
    assert result["row_offsets"].tolist() == np.concatenate([[0], np.cumsum(counts)]).tolist()
    got, expected = sorted_records(got), sorted_records(expected)
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got[:, :5], expected[:, :5])
    np.testing.assert_allclose(got[:, 5:], expected[:, 5:], rtol=0, atol=1e-12)
    return result


def test_result_layout(cuda, make_batch):
    backend = cuda.CudaBackend("NeighborList", {"execution": {"num_threads": 2}})
    batch = make_batch([([1, 1], [[0.0, 0.0, 0.0], [0.6, 0.0, 0.8]], None, False)])
    result = backend.compute(batch)
    assert list(result) == ["values", "level", "row_offsets", "pair_records", "labels", "metadata"]
    assert result["level"] == "pair"
    assert result["labels"] == ["dx", "dy", "dz", "distance"]
    assert result["metadata"] == backend.metadata()
    assert result["metadata"]["execution"]["num_threads"] == 2
    for key, dtype in (("values", np.float64), ("pair_records", np.float64), ("row_offsets", np.int64)):
        assert result[key].dtype == dtype and result[key].flags.c_contiguous
    np.testing.assert_array_equal(
        result["pair_records"], [[0, 1, 0, 0, 0], [1, 0, 0, 0, 0]]
    )
    np.testing.assert_allclose(result["values"], [[0.6, 0.0, 0.8, 1.0], [-0.6, 0.0, -0.8, 1.0]], atol=1e-15)
    assert result["row_offsets"].tolist() == [0, 2]


@pytest.mark.parametrize(
    "full, self_pairs, records",
    [
        (True, False, [[0, 1, 0, 0, 0], [1, 0, 0, 0, 0]]),
        (False, False, [[0, 1, 0, 0, 0]]),
        (True, True, [[0, 0, 0, 0, 0], [0, 1, 0, 0, 0], [1, 0, 0, 0, 0], [1, 1, 0, 0, 0]]),
        (False, True, [[0, 0, 0, 0, 0], [0, 1, 0, 0, 0], [1, 1, 0, 0, 0]]),
    ],
)
def test_dimer_lists(cuda, make_batch, full, self_pairs, records):
    batch = make_batch([([6, 8], [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]], None, False)])
    backend = cuda.CudaBackend("NeighborList", {"full_neighbor_list": full, "self_pairs": self_pairs})
    result = backend.compute(batch)
    assert sorted_records(result["pair_records"]).tolist() == records
    for record, value in zip(result["pair_records"], result["values"]):
        if record[0] == record[1]:
            assert value.tolist() == [0.0, 0.0, 0.0, 0.0]
        else:
            assert value.tolist() == [1.0 if record[0] == 0 else -1.0, 0.0, 0.0, 1.0]


@pytest.mark.parametrize(
    "full, images",
    [
        (True, [(-1, 0, 0), (0, -1, 0), (0, 0, -1), (0, 0, 1), (0, 1, 0), (1, 0, 0)]),
        (False, [(0, 0, 1), (0, 1, 0), (1, 0, 0)]),
    ],
)
def test_one_atom_in_a_small_cube(cuda, make_batch, full, images):
    batch = make_batch([([8], [[0.3, 0.4, 0.5]], CUBE_2, True)])
    result = check_against_brute_force(cuda, batch, 2.5, full=full)
    records = sorted_records(np.concatenate([result["pair_records"], result["values"]], axis=1))
    assert [tuple(int(v) for v in row[2:5]) for row in records] == images
    np.testing.assert_allclose(records[:, 8], 2.0, atol=1e-15)


@pytest.mark.parametrize("full, self_pairs", [(True, False), (False, False), (True, True), (False, True)])
def test_triclinic_cell(cuda, make_batch, full, self_pairs):
    rng = np.random.default_rng(7)
    fractional = rng.uniform(0.0, 1.0, (5, 3))
    batch = make_batch([([1, 6, 8, 8, 14], fractional @ TRICLINIC, TRICLINIC, True)])
    check_against_brute_force(cuda, batch, 4.3, full=full, self_pairs=self_pairs)


def test_batch_with_an_empty_structure(cuda, make_batch):
    rng = np.random.default_rng(3)
    molecule = ([1, 1, 8], rng.uniform(0.0, 2.0, (3, 3)), None, False)
    crystal = ([14, 14], rng.uniform(0.0, 3.0, (2, 3)), np.eye(3) * 3.0, True)
    batch = make_batch([molecule, ([], [], None, False), crystal])
    for full in (True, False):
        result = check_against_brute_force(cuda, batch, 2.8, full=full)
        offsets = result["row_offsets"]
        assert offsets[1] == offsets[2]
        # indices are into the whole flattened batch
        crystal_rows = result["pair_records"][offsets[2]:]
        assert len(crystal_rows) > 0 and set(crystal_rows[:, :2].ravel()) <= {3.0, 4.0}
        assert set(result["pair_records"][: offsets[1], :2].ravel()) <= {0.0, 1.0, 2.0}


def test_batches_without_atoms(cuda, make_batch):
    backend = cuda.CudaBackend("NeighborList", {})
    for structures in ([], [([], [], None, False), ([], [], CUBE_2, True)]):
        result = backend.compute(make_batch(structures))
        assert result["values"].shape == (0, 4)
        assert result["pair_records"].shape == (0, 5)
        assert result["row_offsets"].tolist() == [0] * (len(structures) + 1)


def test_second_identical_call_waits_once_per_copy(cuda, standin, make_batch):
    """The graph's row totals, the row offsets that end in the pair count, and
    both record arrays in one buffer: three copies into host memory, each a
    wait, with no further wait and no allocation."""
    rng = np.random.default_rng(5)
    molecule = ([1, 1, 8], rng.uniform(0.0, 2.0, (3, 3)), None, False)
    crystal = ([14, 14], rng.uniform(0.0, 3.0, (2, 3)), np.eye(3) * 3.0, True)
    batch = make_batch([molecule, crystal])
    backend = cuda.CudaBackend("NeighborList", {"cutoff": 2.8, "full_neighbor_list": False})
    try:
        first = backend.compute(batch)
        standin.reset_counters()
        standin.set_counting(True)
        second = backend.compute(batch)
        standin.set_counting(False)
        counted = standin.counters()
        # The arrays share the downloaded buffer: one of them alone keeps it.
        values = second.pop("values")
        expected = values.copy()
        del second, first
        backend.compute(batch)
        np.testing.assert_array_equal(values, expected)
    finally:
        backend.close()
    assert (counted["allocations"], counted["frees"]) == (0, 0)
    assert counted["device_to_host_copies"] == counted["host_waits"] == 3


def test_atoms_outside_their_cell(cuda, make_batch):
    batch = make_batch([([1, 1], [[0.5, 5.0, 5.0], [29.0, 5.0, 5.0]], np.eye(3) * 10.0, True)])
    result = check_against_brute_force(cuda, batch, 3.0)
    assert sorted_records(result["pair_records"]).tolist() == [[0, 1, -3, 0, 0], [1, 0, 3, 0, 0]]
    np.testing.assert_allclose(np.sort(result["values"][:, 0]), [-1.5, 1.5], atol=1e-12)
    np.testing.assert_allclose(result["values"][:, 3], 1.5, atol=1e-12)
    shifted = make_batch([([1, 1], [[-19.5, 5.0, 5.0], [-1.0, 5.0, 5.0]], np.eye(3) * 10.0, True)])
    check_against_brute_force(cuda, shifted, 3.0, full=False)


def test_pairs_exactly_at_the_cutoff_are_kept(cuda, make_batch):
    molecule = ([1, 1, 1], [[0.0, 0.0, 0.0], [3.0, 0.0, 0.0], [0.0, 4.0, 0.0]], None, False)
    result = check_against_brute_force(cuda, make_batch([molecule]), 3.0)
    assert sorted_records(result["pair_records"]).tolist() == [[0, 1, 0, 0, 0], [1, 0, 0, 0, 0]]
    lattice = ([1, 1], [[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]], np.eye(3) * 3.0, True)
    result = check_against_brute_force(cuda, make_batch([lattice]), 3.0)
    # six lattice images of each atom and three images of the other atom each way
    assert np.count_nonzero(result["values"][:, 3] == 3.0) == 18


@pytest.mark.parametrize(
    "config, error, message",
    [
        ({"cutoff": 0.0}, ValueError, "CUDA DPA graph cutoff must be positive"),
        ({"cutoff": -1}, ValueError, "CUDA DPA graph cutoff must be positive"),
        ({"cutoff": float("nan")}, ValueError, "CUDA DPA graph cutoff must be positive"),
        ({"cutoff": float("inf")}, ValueError, "CUDA DPA graph cutoff must be positive"),
        ({"cutoff": "6"}, RuntimeError, None),
        ({"full_neighbor_list": "yes"}, RuntimeError, None),
    ],
)
def test_bad_settings(cuda, make_batch, config, error, message):
    backend = cuda.CudaBackend("NeighborList", config)
    with pytest.raises(error) as raised:
        backend.compute(make_batch([([1], [[0.0, 0.0, 0.0]], None, False)]))
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize(
    "cell, pbc, message",
    [
        (np.eye(3), [1, 0, 1], "mixed periodicity is not supported; use all-zero or all-one pbc"),
        (np.diag([1.0, 1.0, 0.0]), [1, 1, 1], "cells must be nonsingular"),
        (np.diag([1.0, 1.0, 1e-13]), [1, 1, 1], "cannot build a CUDA DPA graph from a singular cell"),
    ],
)
def test_bad_cells(cuda, make_batch, cell, pbc, message):
    backend = cuda.CudaBackend("NeighborList", {"cutoff": 0.5})
    batch = make_batch([([1], [[0.0, 0.0, 0.0]], cell, True)])
    batch.pbc = np.asarray([pbc], dtype=np.int32)
    with pytest.raises(ValueError) as raised:
        backend.compute(batch)
    assert str(raised.value) == message
    assert backend.compute(make_batch([([1], [[0.0, 0.0, 0.0]], np.eye(3), True)]))["values"].shape == (0, 4)
