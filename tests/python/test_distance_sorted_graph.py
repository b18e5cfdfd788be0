"""The distance-sorted graph under the descriptors that read it, by the
supercell invariance: every atom of a supercell, given inside or outside the
cell, gets the row of its unit-cell atom (the small cell reaches its
neighbours through many periodic images, the supercell through many cells of
the search)."""
import numpy as np
import pytest

from conftest import compute_once, counted_compute

CELL = np.array([[4.1, 0.0, 0.0], [1.2, 3.7, 0.0], [-0.7, 0.9, 3.5]])
FRACTIONS = np.array([[0.05, 0.10, 0.20], [0.55, 0.35, 0.15], [0.30, 0.80, 0.60], [0.85, 0.60, 0.90],
                      [0.40, 0.45, 0.95]])
NUMBERS = [8, 1, 1, 6, 8]
SETTINGS = {
    "SortedDistances": {"species": [1, 6, 8], "cutoff": 4.6, "max_neighbors": 12, "separate_neighbor_types": True},
    "ACSF": {"species": [1, 6, 8], "r_cut": 4.6, "g2_params": [[0.5, 0.0], [1.5, 2.0]],
             "g4_params": [[0.1, 1.0, 1.0], [0.3, 2.0, -1.0]]},
}


def supercell(repeats, shift_out=False):
    """Atoms of the repeated cell, unit-cell atom k of every copy at index
    copy * len(NUMBERS) + k; with shift_out, every copy's atoms are given one
    supercell vector away, outside the cell."""
    grid = np.stack(np.meshgrid(*[np.arange(r) for r in repeats], indexing="ij"), axis=-1).reshape(-1, 1, 3)
    fractions = ((grid + FRACTIONS[None]) / np.asarray(repeats)).reshape(-1, 3)
    if shift_out:
        fractions = fractions + np.array([1.0, -1.0, 2.0])
    big_cell = CELL * np.asarray(repeats)[:, None]
    return NUMBERS * len(grid), fractions @ big_cell, big_cell


@pytest.mark.parametrize("name", sorted(SETTINGS))
def test_supercell_rows_repeat_the_unit_cell_rows(cuda, make_batch, name):
    unit = compute_once(cuda, name, make_batch([(NUMBERS, FRACTIONS @ CELL, CELL, True)]), SETTINGS[name])["values"]
    repeats = (3, 2, 4)
    numbers, positions, cell = supercell(repeats)
    numbers_out, positions_out, _ = supercell(repeats, shift_out=True)
    batch = make_batch([(numbers, positions, cell, True), (numbers_out, positions_out, cell, True)])
    rows = compute_once(cuda, name, batch, SETTINGS[name])["values"]
    expected = np.tile(unit, (2 * int(np.prod(repeats)), 1))
    assert np.count_nonzero(unit) > unit.size // 4
    np.testing.assert_allclose(rows, expected, rtol=1e-10, atol=1e-10)


# Integer, unimodular: rows of the same lattice, strongly sheared.
SHEARS = {"sheared": [[1, 0, 0], [1000, 1, 0], [0, 0, 1]], "sheared twice": [[1, 0, 0], [-300, 1, 0], [40, 7, 1]]}


@pytest.mark.parametrize("name", sorted(SETTINGS))
@pytest.mark.parametrize("shear", sorted(SHEARS))
def test_rows_do_not_depend_on_the_basis_of_the_lattice(cuda, make_batch, name, shear):
    positions = FRACTIONS @ CELL
    reduced = compute_once(cuda, name, make_batch([(NUMBERS, positions, CELL, True)]), SETTINGS[name])["values"]
    sheared_cell = np.asarray(SHEARS[shear], dtype=float) @ CELL
    rows = compute_once(cuda, name, make_batch([(NUMBERS, positions, sheared_cell, True)]), SETTINGS[name])["values"]
    np.testing.assert_allclose(rows, reduced, rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("name", sorted(SETTINGS))
def test_a_far_atom_leaves_the_other_rows_alone(cuda, make_batch, name):
    numbers, positions, _ = supercell((2, 2, 2))
    alone = compute_once(cuda, name, make_batch([(numbers, positions, np.zeros((3, 3)), False)]), SETTINGS[name])
    far = np.vstack([positions, [[1e8, -7e7, 3e7]]])
    rows = compute_once(cuda, name, make_batch([(numbers + [6], far, np.zeros((3, 3)), False)]), SETTINGS[name])
    np.testing.assert_allclose(rows["values"][:-1], alone["values"], rtol=1e-12, atol=1e-12)
    assert np.count_nonzero(alone["values"]) > 0


def lattice_distances(cutoff):
    """Distances of the unit cubic lattice's points within `cutoff` of the origin, the origin left out."""
    reach = int(cutoff) + 1
    points = np.stack(np.meshgrid(*[np.arange(-reach, reach + 1)] * 3, indexing="ij"), -1).reshape(-1, 3)
    distances = np.sort(np.linalg.norm(points, axis=1))
    return distances[(distances > 0) & (distances <= cutoff)]


def test_a_long_row_is_sorted_by_a_thread_per_pair(cuda, standin, make_batch):
    """One atom in a unit cube at 7.5 A has 1,790 images in its row: past
    the rows one thread sorts (1,024), so it is merged by a thread per pair,
    one launch per doubling of runs of 16 (7) and two more, with no further
    wait or allocation; a row of 122 at 3 A beside it is the baseline."""
    batch = make_batch([([1], [[0.2, 0.3, 0.4]], np.eye(3), True)])
    shapes = {}
    for cutoff in (3.0, 7.5):
        backend = cuda.CudaBackend("SortedDistances", {"species": [1], "cutoff": cutoff, "max_neighbors": 2000})
        try:
            backend.compute(batch)
            values, shapes[cutoff] = counted_compute(standin, backend, batch)
        finally:
            backend.close()
        expected = lattice_distances(cutoff)
        np.testing.assert_allclose(values[0, :len(expected)], expected, rtol=0, atol=1e-13)
        np.testing.assert_array_equal(values[0, len(expected):], cutoff)
    row = len(lattice_distances(7.5))
    assert row == 1790
    short, long = shapes[3.0], shapes[7.5]
    assert long["launches"] - short["launches"] == 7 + 2
    assert long["launch_threads"] - short["launch_threads"] >= (7 + 2) * row
    assert (long["host_waits"], long["allocations"], long["frees"]) == (short["host_waits"], 0, 0)
