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


def brute_force(batch, cutoff, full=True, self_pairs=False, bases=None):
    """Records (i, j, a, b, c, dx, dy, dz, distance) of every kept pair, and
    the number of records of each structure. Images are searched in the cell
    of each structure or, where `bases` gives an integer unimodular V for it,
    in the cell V @ cell of the same lattice: image n there is the image
    n @ V of the cell, whose label and vector the records hold."""
    records, counts = [], []
    for s in range(len(batch.offsets) - 1):
        start, end = batch.offsets[s], batch.offsets[s + 1]
        cell = batch.cells[s]
        periodic = bool(batch.pbc[s].all())
        change = np.eye(3, dtype=np.int64) if bases is None or bases[s] is None else np.asarray(bases[s])
        if periodic:
            inverse = np.linalg.inv(change @ cell)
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
                    images = (tuple(int(v) for v in np.asarray(n) @ change) for n in itertools.product(*ranges))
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


def check_against_brute_force(cuda, batch, cutoff, full=True, self_pairs=False, bases=None, atol=1e-12):
    backend = cuda.CudaBackend(
        "NeighborList", {"cutoff": cutoff, "full_neighbor_list": full, "self_pairs": self_pairs}
    )
    result = backend.compute(batch)
    backend.close()
    expected, counts = brute_force(batch, cutoff, full, self_pairs, bases)
    got = np.concatenate([result["pair_records"], result["values"]], axis=1)
    # rows are grouped by centre atom in batch order
    assert np.all(np.diff(got[:, 0]) >= 0)
    assert result["row_offsets"].tolist() == np.concatenate([[0], np.cumsum(counts)]).tolist()
    got, expected = sorted_records(got), sorted_records(expected)
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got[:, :5], expected[:, :5])
    np.testing.assert_allclose(got[:, 5:], expected[:, 5:], rtol=0, atol=atol)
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


# Lattices given in a skewed basis U @ R of a reduced basis R (U integer,
# unimodular), with atoms at fractional coordinates of R moved by whole cells
# of R, as unwrapped molecular-dynamics frames give them.
CUBE_4 = np.eye(3) * 4.0
HEXAGONAL = np.array([[3.0, 0.0, 0.0], [-1.5, 2.6, 0.0], [0.0, 0.0, 4.9]])
SKEWED_LATTICES = {
    # the cases: 24 pairs, and 6 pairs at 4 A
    "second atom 1000 cells away": (CUBE_4, np.eye(3), [[0.0, 0.0, 0.0], [0.25, 0.0, 0.0]], [[0, 0, 0], [1000] * 3], 4.5),
    "basis sheared by 1600": (CUBE_4, [[1, 0, 0], [400, 1, 0], [400, 400, 1]], [[0.0, 0.0, 0.0]], [[0, 0, 0]], 4.5),
    "basis sheared by 400, atoms unwrapped": (
        CUBE_4, [[1, 0, 0], [100, 1, 0], [100, 100, 1]], [[0.1, 0.2, 0.3], [0.6, 0.5, 0.9]], [[3, -7, 2], [-40, 1, 9]], 5.2),
    "triclinic sheared by 1000": (TRICLINIC, [[1, 0, 0], [1000, 1, 0], [0, 0, 1]], "random", "random", 4.3),
    "triclinic sheared twice": (TRICLINIC, [[1, 0, 0], [-300, 1, 0], [40, 7, 1]], "random", "random", 4.3),
    "triclinic mildly sheared": (TRICLINIC, [[2, 1, 0], [1, 1, 1], [0, 0, 1]], "random", [[0, 0, 0]] * 5, 4.3),
    "hexagonal, atoms a few cells out": (HEXAGONAL, np.eye(3), "random", [[0, 0, 0], [2, -1, 0], [0, 3, -2], [-1, 0, 1], [0, 0, 0]], 3.5),
    "hexagonal, atoms dozens of cells out": (HEXAGONAL, [[1, 0, 0], [1, 1, 0], [0, 0, 1]], "random", "random", 3.5),
}


def skewed_lattice(name, seed=5):
    """(positions, cell, V with V @ cell = R) of a table entry."""
    reduced, unimodular, fractions, offsets, _ = SKEWED_LATTICES[name]
    rng = np.random.default_rng(seed)
    fractions = rng.uniform(0.0, 1.0, (5, 3)) if isinstance(fractions, str) else np.asarray(fractions)
    offsets = rng.integers(-60, 61, fractions.shape) if isinstance(offsets, str) else np.asarray(offsets)
    unimodular = np.asarray(unimodular, dtype=np.int64)
    inverse = np.rint(np.linalg.inv(unimodular)).astype(np.int64)
    assert (inverse @ unimodular == np.eye(3)).all()
    return (fractions + offsets) @ reduced, unimodular @ reduced, inverse


@pytest.mark.parametrize("name", sorted(SKEWED_LATTICES))
def test_skewed_bases_and_unwrapped_atoms(cuda, make_batch, name):
    positions, cell, inverse = skewed_lattice(name)
    cutoff = SKEWED_LATTICES[name][4]
    batch = make_batch([([1] * len(positions), positions, cell, True)])
    # vectors from labels of up to ~1e6 A of cell rows carry their rounding
    atol = 1e-14 * (np.abs(positions).max() + 1e6)
    for full in (True, False):
        for self_pairs in (True, False):
            result = check_against_brute_force(cuda, batch, cutoff, full, self_pairs, [inverse], atol)
            if full and not self_pairs and name == "second atom 1000 cells away":
                assert result["values"].shape[0] == 24
            if full and not self_pairs and name == "basis sheared by 1600":
                np.testing.assert_array_equal(result["values"][:, 3], [4.0] * 6)


def test_rows_of_a_mixed_skewed_batch_are_found_and_repeat_exactly(cuda, make_batch):
    # A molecule, a crystal in its own basis, an empty cell and two skewed,
    # unwrapped lattices: the reference pairs, and the same rows in the same
    # order call after call and backend after backend.
    structures = [
        ([1, 1, 8], [[0.0, 0.0, 0.0], [0.9, 0.3, 0.1], [-0.4, 1.0, 0.5]], None, False),
        ([1] * 5, np.random.default_rng(9).uniform(0.0, 1.0, (5, 3)) @ TRICLINIC, TRICLINIC, True),
        ([], [], CUBE_2, True),
    ]
    bases = [None, None, None]
    for name in ("triclinic sheared twice", "hexagonal, atoms dozens of cells out"):
        positions, cell, inverse = skewed_lattice(name)
        structures.append(([1] * len(positions), positions, cell, True))
        bases.append(inverse)
    batch = make_batch(structures)
    expected = check_against_brute_force(cuda, batch, 4.0, True, True, bases, atol=1e-8)
    settings = {"cutoff": 4.0, "full_neighbor_list": True, "self_pairs": True}
    first = cuda.CudaBackend("NeighborList", settings)
    second = cuda.CudaBackend("NeighborList", settings)
    for result in (first.compute(batch), first.compute(batch), second.compute(batch)):
        for key in ("pair_records", "values", "row_offsets"):
            assert result[key].tobytes() == expected[key].tobytes()
    assert expected["values"].shape[0] > 100


def test_refuses_more_entries_than_int32_counts(cuda, make_batch):
    # 101^3 images of 2100 atoms in a unit cube, whether in the cell or
    # unwrapped over a thousand cells; the backend stays usable.
    grid = np.stack(np.meshgrid(np.arange(10), np.arange(10), np.arange(21), indexing="ij"), -1).reshape(-1, 3)
    inside = grid * [0.1, 0.1, 0.045]
    unwrapped = inside + np.outer(np.arange(len(inside)) % 2, [1000.0, 0.0, -400.0])
    backend = cuda.CudaBackend("NeighborList", {"cutoff": 49.0})
    for positions in (inside, unwrapped):
        with pytest.raises(MemoryError) as raised:
            backend.compute(make_batch([([1] * len(positions), positions, np.eye(3), True)]))
        assert str(raised.value) == "CUDA canonical graph is too large"
    assert backend.compute(make_batch([([1], [[0.0, 0.0, 0.0]], np.eye(3) * 60.0, True)]))["values"].shape == (0, 4)
