"""The names on both graphs do not depend on the basis a lattice is given in,
nor on how far from their cell the atoms are given: a triclinic lattice
given by the rows U R of its reduced rows R (U integer and unimodular, up to
6e5), its atoms wrapped into that skewed cell or unwrapped by up to 1e5
cells, gives the values of the reduced cell to the float64 floor of its
inputs. Every input is built in exact rational arithmetic, so that both
bases hold the same atoms bit for bit. Also: a shell at the cutoff in every
basis, molecules in periodic vacuum boxes (DPA4's float32 vectors among
them), and the work bound of the distance-sorted graph."""
from fractions import Fraction

import numpy as np
import pytest

from conftest import compute_once
from test_dpa4 import payload_of, random_model

REDUCED = [[4, 0, 0], [Fraction(5, 4), Fraction(15, 4), 0], [Fraction(1, 2), 1, Fraction(7, 2)]]
FRACTIONS = [[Fraction(k, 8) for k in row] for row in ([1, 2, 3], [3, 4, 4], [5, 2, 4], [7, 6, 7])]
NUMBERS = [1, 8, 1, 8]
CUTOFF = 3.5

# Names on the distance-sorted graph, then two on the canonical graph.
SETTINGS = {
    "SortedDistances": {"species": [1, 8], "cutoff": CUTOFF, "max_neighbors": 16},
    "ACSF": {"species": [1, 8], "r_cut": CUTOFF, "g2_params": [[0.5, 0.0], [1.5, 2.0]],
             "g4_params": [[0.1, 1.0, 1.0]]},
    "ValleOganov": {"species": [1, 8], "function": "distance", "n": 40, "sigma": 0.1, "r_cut": CUTOFF},
    "LMBTR": {"species": [1, 8], "geometry": {"function": "distance"},
              "grid": {"min": 0.0, "max": 4.0, "sigma": 0.15, "n": 40}, "weighting": {"function": "unity"}},
    "SO3": {"rcut": CUTOFF, "nmax": 3, "lmax": 3},
    "MTP": {"species": [1, 8], "radial_basis_size": 2, "radial_funcs_count": 2, "max_rank": 3, "min_dist": 0.2,
            "max_dist": CUTOFF},
    "EAD": {"parameters": {"L": 2, "eta": [0.5, 2.0], "Rs": [0.0, 1.1, 2.0]}, "Rc": CUTOFF},
    "NeighborList": {"cutoff": CUTOFF},
    "SoapPowerSpectrum": {"species": [1, 8], "cutoff": CUTOFF, "max_radial": 3, "max_angular": 3},
}


def exact_floats(rows):
    """float64 copies of rational rows, which must be exact."""
    floats = np.array([[float(x) for x in row] for row in rows])
    assert all(Fraction(f) == x for frow, row in zip(floats, rows) for f, x in zip(frow, row))
    return floats


def times(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(len(b))) for j in range(len(b[0]))] for i in range(len(a))]


def unimodular(largest, seed):
    """U with entries up to about `largest` and its exact inverse, products of
    integer shears."""
    rng = np.random.default_rng(seed)
    change, inverse = np.eye(3, dtype=object), np.eye(3, dtype=object)
    while max(abs(x) for x in change.ravel()) < largest:
        i, j = rng.choice(3, 2, replace=False)
        k = int(rng.integers(1, 4)) * int(rng.choice([-1, 1]))
        step, undo = np.eye(3, dtype=object), np.eye(3, dtype=object)
        step[i, j], undo[i, j] = k, -k
        change, inverse = step.dot(change), inverse.dot(undo)
    assert (change.dot(inverse) == np.eye(3, dtype=object)).all()
    return change.tolist(), inverse.tolist()


def skewed_crystal(largest, placement, seed=4, reduced=REDUCED, fractions=FRACTIONS):
    """(positions, cell) of the crystal (rows `reduced`, atoms at `fractions`
    of them) in the basis U R: its atoms wrapped into that cell, or as the
    reduced cell holds them moved by up to 1e5 of its cells."""
    change, inverse = unimodular(largest, seed)
    cell = times(change, reduced)
    if placement == "wrapped":
        skewed = times(fractions, inverse)
        wrapped = [[x - (x.numerator // x.denominator) for x in row] for row in skewed]
        return exact_floats(times(wrapped, cell)), exact_floats(cell)
    offsets = np.random.default_rng(seed).integers(-100_000, 100_001, (len(fractions), 3)).tolist()
    moved = [[f + n for f, n in zip(row, shift)] for row, shift in zip(fractions, offsets)]
    return exact_floats(times(moved, reduced)), exact_floats(cell)


def reduced_crystal(reduced=REDUCED, fractions=FRACTIONS):
    return exact_floats(times(fractions, reduced)), exact_floats(reduced)


def structure_values(cuda, make_batch, name, structures, settings=None):
    """The rows of each structure of one batch."""
    result = compute_once(cuda, name, make_batch(structures), SETTINGS[name] if settings is None else settings)
    offsets = result.get("row_offsets", np.arange(len(structures) + 1))  # one row per structure without them
    blocks = [result["values"][offsets[s]:offsets[s + 1]] for s in range(len(structures))]
    if name == "NeighborList":
        # rows in another frame come in another order; the labels differ by the basis
        return [np.sort(block, axis=0) for block in blocks]
    return blocks


# (largest entry of U, placement): the issue's cases, wrapped and unwrapped,
# at the skews where the old rows drifted, searched for a minute, or were refused.
BASES = [(300, "wrapped"), (4_700, "unwrapped"), (40_000, "wrapped"), (620_000, "wrapped")]


@pytest.mark.parametrize("name", sorted(SETTINGS))
def test_skewed_bases_and_far_atoms_give_the_values_of_the_reduced_cell(cuda, make_batch, name):
    crystals = [reduced_crystal()] + [skewed_crystal(largest, placement) for largest, placement in BASES]
    expected, *skewed = structure_values(cuda, make_batch, name, [(NUMBERS, *crystal, True) for crystal in crystals])
    scale = np.abs(expected).max()
    assert scale > 0.5
    for (largest, placement), (positions, _), got in zip(BASES, crystals[1:], skewed):
        # the float64 floor of positions given up to 2.5e6 A from the origin
        tolerance = 100 * np.finfo(float).eps * (np.abs(positions).max() + 1.0) * scale
        np.testing.assert_allclose(got, expected, rtol=0, atol=tolerance, err_msg=f"{largest} {placement}")


def test_sorted_distances_of_a_skewed_basis_match_a_brute_force_search(cuda, make_batch):
    """The rows of a skewed basis against every image of the reduced one."""
    positions, cell = reduced_crystal()
    (got,) = structure_values(cuda, make_batch, "SortedDistances", [(NUMBERS, *skewed_crystal(40_000, "wrapped"), True)])
    images = np.array([[a, b, c] for a in range(-3, 4) for b in range(-3, 4) for c in range(-3, 4)]) @ cell
    for i, species in enumerate(NUMBERS):
        vectors = positions[None, :, :] + images[:, None, :] - positions[i]
        distances = np.linalg.norm(vectors, axis=2)
        distances[images.tolist().index([0.0, 0.0, 0.0]), i] = np.inf
        kept = [np.sort(distances[:, np.array(NUMBERS) == z].ravel()) for z in (1, 8)]
        expected = np.concatenate([np.pad(d[d <= CUTOFF][:16], (0, 16 - min(16, np.sum(d <= CUTOFF))),
                                          constant_values=CUTOFF) for d in kept])
        np.testing.assert_allclose(got[i], expected, rtol=0, atol=1e-13, err_msg=f"atom {i} ({species})")


# A simple cubic crystal of edge 3 at an inclusive cutoff of 3: six
# neighbours at 3 A, each an exact integer combination of the rows of every
# basis below.
def shell_settings(name, r_cut):
    if name == "ValleOganov":
        return dict(SETTINGS[name], r_cut=r_cut)
    return dict(SETTINGS["LMBTR"], weighting={"function": "unity", "r_cut": r_cut})


CUBIC_BASES = (np.eye(3) * 3.0, [[3.0, 0, 0], [3.0, 3.0, 0], [0, 0, 3.0]], [[3.0, 0, 0], [0, 3.0, 0], [9.0, -6.0, 3.0]])
# Where positions wrapped into the second or third cell rounded so that a
# translate of 3 A came out longer.
SHELL_POSITIONS = ([[0.3, 0.7, 1.1], [2.2, 1.9, 0.4]], [[0.9, 1.27, 0.08], [0.37, 2.01, 1.94]])


@pytest.mark.parametrize("name", ["LMBTR", "MBTR", "ValleOganov"])
def test_a_shell_exactly_at_the_cutoff_is_kept_in_every_basis(cuda, make_batch, name):
    def rows(r_cut):
        crystals = [([1, 8], positions, cell, True) for positions in SHELL_POSITIONS for cell in CUBIC_BASES]
        return structure_values(cuda, make_batch, name, crystals, shell_settings(name, r_cut))

    found = rows(3.0)
    for k, expected in enumerate(found[::len(CUBIC_BASES)]):
        for other in found[k * len(CUBIC_BASES) + 1:(k + 1) * len(CUBIC_BASES)]:
            # the same pairs, summed in another order where labels break ties
            np.testing.assert_allclose(other, expected, rtol=1e-14, atol=0)
    # the shell counts: without it the rows differ
    assert np.abs(rows(2.9)[0] - found[0]).max() > 0.05 * np.abs(found[0]).max()


WATER = ([8, 1, 1], np.array([[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]]))


@pytest.mark.parametrize("name", ["SortedDistances", "ACSF"])
def test_a_molecule_in_a_periodic_vacuum_box_gives_the_open_molecule(cuda, make_batch, name):
    """Its atoms keep their positions as given whatever the box: the atom at
    x = -0.24 would wrap to 1e8 - 0.24, whose rounding reached the pairs."""
    edges = (1e4, 1e6, 1e8)
    structures = [(*WATER, None, False)] + [(*WATER, np.eye(3) * edge, True) for edge in edges]
    open_molecule, *boxed = structure_values(cuda, make_batch, name, structures)
    for edge, rows in zip(edges, boxed):
        np.testing.assert_array_equal(rows, open_molecule, err_msg=f"box {edge}")


def test_dpa4_float32_vectors_depend_neither_on_the_box_nor_on_the_basis(cuda, make_batch):
    """Each is the float64 vector rounded once: no longer the difference of
    two rounded positions, 0.06 A apart at 1e6 A (float32's step there)."""
    edges = (1e4, 1e6, 1e8)
    crystals = [reduced_crystal(), skewed_crystal(300, "wrapped"), skewed_crystal(15_000, "wrapped")]
    structures = [(*WATER, None, False)] + [(*WATER, np.eye(3) * edge, True) for edge in edges]
    structures += [(NUMBERS, *crystal, True) for crystal in crystals]
    settings = {"_cuda_payload": payload_of(random_model())}
    open_molecule, *rows = structure_values(cuda, make_batch, "DPA4", structures, settings)
    for edge, boxed in zip(edges, rows):
        np.testing.assert_array_equal(boxed, open_molecule, err_msg=f"box {edge}")
    reduced, *skewed = rows[len(edges):]
    for largest, got in zip((300, 15_000), skewed):
        # at most a float32 rounding of a vector apart, where two frames round its float64 value apart
        np.testing.assert_allclose(got, reduced, rtol=0, atol=2e-6 * np.abs(reduced).max(), err_msg=f"{largest}")


@pytest.mark.parametrize(
    "name, settings, structures",
    [
        # two water molecules in 8 A boxes: 4.9e9 windows of the search
        ("ValleOganov", dict(SETTINGS["ValleOganov"], r_cut=3725.0), [(*WATER, np.eye(3) * 8.0, True)] * 2),
        # 100 atoms in a 10 A cube: 1.9e8 windows, but surely 8e9 pairs
        ("SortedDistances", dict(SETTINGS["SortedDistances"], cutoff=600.0),
         [([1] * 100, np.random.default_rng(1).uniform(0.0, 10.0, (100, 3)), np.eye(3) * 10.0, True)]),
    ],
    ids=["windows", "pairs"],
)
def test_a_runaway_cutoff_is_refused_before_any_device_work(cuda, standin, make_batch, name, settings, structures):
    backend = cuda.CudaBackend(name, settings)
    batch = make_batch(structures)
    try:
        with pytest.raises(cuda.CudaOutOfMemory, match="^CUDA DPA graph is too large$"):
            backend.compute(batch)
        allocations = standin.allocation_count()
        with pytest.raises(cuda.CudaOutOfMemory, match="^CUDA DPA graph is too large$"):
            backend.compute(batch)
        assert standin.allocation_count() == allocations
        smaller = make_batch([(*WATER, np.eye(3) * 8.0, True)])
        assert np.isfinite(compute_once(cuda, name, smaller, SETTINGS[name])["values"]).all()
    finally:
        backend.close()


def lattice_points_within(radius):
    """Points of the unit cubic lattice within `radius` of the origin."""
    x, y = np.meshgrid(np.arange(-radius, radius + 1), np.arange(-radius, radius + 1))
    rest = radius * radius - x * x - y * y
    return int(np.sum(np.where(rest >= 0, 2 * np.floor(np.sqrt(np.maximum(rest, 0))) + 1, 0)))


# One atom in a unit cube: its own translates are its neighbors.
@pytest.mark.parametrize("cutoff, before_any_launch", [(70.0, True), (64.0, False)],
                         ids=["surely from the lattice", "once counted"])
def test_rows_beyond_the_sort_bound_are_refused(cuda, standin, make_batch, cutoff, before_any_launch):
    # the atom's own zero image left out
    assert lattice_points_within(int(cutoff)) - 1 > 2**20
    backend = cuda.CudaBackend("SortedDistances", dict(SETTINGS["SortedDistances"], cutoff=cutoff))
    try:
        standin.reset_counters()
        standin.set_counting(True)
        with pytest.raises(cuda.CudaOutOfMemory, match="^CUDA DPA graph has an atom with more than 1048576 neighbors$"):
            backend.compute(make_batch([([1], [[0.2, 0.3, 0.4]], np.eye(3), True)]))
        standin.set_counting(False)
        assert (standin.counters()["launches"] == 0) == before_any_launch
        # rows within the bound on the same backend
        values = backend.compute(make_batch([(*WATER, np.eye(3) * 8.0, True)]))["values"]
        assert np.isfinite(values).all()
    finally:
        standin.set_counting(False)
        backend.close()


# The reduced rows sheared by 3e9: the given basis labels their translates by
# up to 3e9, beyond int32 (cell rows up to 1.2e10 A, exact in float64).
SHEARED_BEYOND_INT32 = [[1, 0, 0], [3 * 10**9, 1, 0], [0, 0, 1]]
PAIR_SETTINGS = {"cutoff": CUTOFF, "max_radial": 2, "max_angular": 2}


@pytest.mark.parametrize("name", sorted(set(SETTINGS) - {"NeighborList"}))
def test_labels_beyond_int32_in_the_given_basis_are_no_bound_where_no_result_returns_them(cuda, make_batch, name):
    """The distance-sorted names and the local descriptors read labels only
    to order ties and to find an atom's own zero image."""
    positions, reduced = reduced_crystal()
    sheared = exact_floats(times(SHEARED_BEYOND_INT32, REDUCED))
    expected, got = structure_values(cuda, make_batch, name,
                                     [(NUMBERS, positions, reduced, True), (NUMBERS, positions, sheared, True)])
    scale = np.abs(expected).max()
    assert scale > 0.5
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-13 * scale)


@pytest.mark.parametrize("name, settings", [("NeighborList", SETTINGS["NeighborList"]),
                                            ("SphericalExpansionByPair", PAIR_SETTINGS)])
def test_returned_labels_beyond_int32_are_refused_for_their_range(cuda, make_batch, name, settings):
    positions, reduced = reduced_crystal()
    sheared = exact_floats(times(SHEARED_BEYOND_INT32, REDUCED))
    backend = cuda.CudaBackend(name, settings)
    try:
        with pytest.raises(ValueError, match="^CUDA canonical graph image labels exceed the int32 range$"):
            backend.compute(make_batch([(NUMBERS, positions, sheared, True)]))
        records = backend.compute(make_batch([(NUMBERS, positions, reduced, True)]))["pair_records"]
        assert len(records) > 0 and np.abs(records[:, 2:]).max() <= 2
    finally:
        backend.close()


# One atom in a 1 A cube at a cutoff of 1300 A: 2,601^3 images, 1.8e10
# entries or windows.
@pytest.mark.parametrize("name, settings, message", [
    ("NeighborList", {"cutoff": 1300.0}, "CUDA canonical graph is too large"),
    ("SoapPowerSpectrum", dict(SETTINGS["SoapPowerSpectrum"], cutoff=1300.0), "CUDA canonical graph is too large"),
    ("SortedDistances", dict(SETTINGS["SortedDistances"], cutoff=1300.0), "CUDA DPA graph is too large"),
])
def test_more_images_than_int32_counts_are_refused_with_the_graphs_own_message(cuda, standin, make_batch, name,
                                                                                settings, message):
    backend = cuda.CudaBackend(name, settings)
    try:
        standin.reset_counters()
        standin.set_counting(True)
        with pytest.raises(cuda.CudaOutOfMemory, match=f"^{message}$"):
            backend.compute(make_batch([([1], [[0.2, 0.3, 0.4]], np.eye(3), True)]))
        standin.set_counting(False)
        assert standin.counters()["launches"] == 0
        assert np.isfinite(backend.compute(make_batch([(*WATER, None, False)]))["values"]).all()
    finally:
        standin.set_counting(False)
        backend.close()
