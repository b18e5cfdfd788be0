""""AtomicComposition", "SortedDistances" and "SphericalExpansionByPair"
against NumPy counting, a brute-force neighbour search over periodic images
and a NumPy/SciPy transcription of the pair expansion."""
import math

import numpy as np
import pytest

from conftest import assert_second_compute_allocates_nothing, compute_once as compute
from references import gto_density_radial_functions, periodic_images, real_harmonics
from structures import EMPTY, TRICLINIC

COMPOSITION, SORTED, PAIR = "AtomicComposition", "SortedDistances", "SphericalExpansionByPair"

# 6 is never listed below; the last two atoms sit exactly 2.5 apart.
MOLECULE_NUMBERS = [8, 1, 1, 6, 8, 1]
MOLECULE_POSITIONS = np.array(
    [
        [0.00, 0.00, 0.00],
        [0.96, 0.10, -0.05],
        [-0.30, 0.91, 0.20],
        [1.45, 1.55, 0.70],
        [6.00, 0.00, 0.00],
        [8.50, 0.00, 0.00],
    ]
)
PERIODIC_NUMBERS = [14, 6, 14]
PERIODIC_POSITIONS = np.array([[0.1, 0.2, 0.3], [1.6, 1.1, 1.9], [3.4, -0.2, 0.4]])  # the last lies outside the cell


def mixed_batch(make_batch):
    return make_batch(
        [
            (MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False),
            EMPTY,
            (PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True),
        ]
    )


def neighbor_images(positions, cell, periodic, i, cutoff, inclusive):
    """(j, image, vector) of every atom image within the cutoff of atom i,
    the atom's own zero image included."""
    return [
        (j, image, vector)
        for j, image, vector in periodic_images(positions, cell, periodic, i, cutoff)
        if vector @ vector < cutoff * cutoff or (inclusive and vector @ vector == cutoff * cutoff)
    ]


def structures_of(batch):
    for s in range(len(batch.offsets) - 1):
        lo, hi = batch.offsets[s], batch.offsets[s + 1]
        yield lo, batch.numbers[lo:hi], batch.positions[lo:hi], batch.cells[s], bool(batch.pbc[s][0])


# ------------------------------------------------------------ AtomicComposition


@pytest.mark.parametrize("species", [[8, 1, 14], [8, 8, 1, 3]])
def test_composition_counts_listed_species_by_first_occurrence(cuda, make_batch, species):
    batch = mixed_batch(make_batch)
    first = [species.index(z) if z in species else -1 for z in batch.numbers]
    one_hot = np.zeros((len(batch.numbers), len(species)))
    for atom, s in enumerate(first):
        if s >= 0:
            one_hot[atom, s] = 1.0
    counts = np.array([one_hot[lo:hi].sum(axis=0) for lo, hi in zip(batch.offsets[:-1], batch.offsets[1:])])

    per_system = compute(cuda, COMPOSITION, batch, {"species": species})
    assert per_system["level"] == "structure" and "row_offsets" not in per_system
    np.testing.assert_array_equal(per_system["values"], counts)
    assert per_system["labels"] == [f"{COMPOSITION}:{s}" for s in range(len(species))]

    per_atom = compute(cuda, COMPOSITION, batch, {"species": species, "per_system": False})
    assert per_atom["level"] == "atom"
    np.testing.assert_array_equal(per_atom["values"], one_hot)
    np.testing.assert_array_equal(per_atom["row_offsets"], batch.offsets)


# ------------------------------------------------------------ SortedDistances


def reference_sorted_distances(batch, species, cutoff, max_neighbors, separate):
    rows = []
    for lo, numbers, positions, cell, periodic in structures_of(batch):
        for i in range(len(numbers)):
            found = [
                (math.sqrt(v @ v), numbers[j])
                for j, image, v in neighbor_images(positions, cell, periodic, i, cutoff, inclusive=True)
                if not (j == i and image == (0, 0, 0))
            ]
            found.sort(key=lambda item: item[0])
            blocks = [None] if not separate else species
            row = []
            for block, z in enumerate(blocks):
                if separate and z in species[:block]:
                    distances = []  # a repeated species entry never matches
                else:
                    distances = [d for d, number in found if not separate or number == z][:max_neighbors]
                padding = cutoff if distances else 0.0
                row.extend(distances + [padding] * (max_neighbors - len(distances)))
            rows.append(row)
    width = max_neighbors * (len(species) if separate else 1)
    return np.asarray(rows, dtype=np.float64).reshape(-1, width)


@pytest.mark.parametrize("separate", [True, False])
@pytest.mark.parametrize("max_neighbors", [2, 40])
def test_sorted_distances_match_a_brute_force_search(cuda, make_batch, separate, max_neighbors):
    batch = mixed_batch(make_batch)
    species = [1, 8, 14, 8]
    settings = {"species": species, "cutoff": 2.5, "max_neighbors": max_neighbors, "separate_neighbor_types": separate}
    result = compute(cuda, SORTED, batch, settings)
    expected = reference_sorted_distances(batch, species, 2.5, max_neighbors, separate)
    assert result["level"] == "atom"
    np.testing.assert_array_equal(result["row_offsets"], batch.offsets)
    np.testing.assert_allclose(result["values"], expected, rtol=0, atol=1e-12)
    # The pair exactly at the cutoff is listed, and unpadded: the atom has no other neighbour.
    pair_row = result["values"][5].reshape(-1, max_neighbors)
    assert pair_row[1 if separate else 0, 0] == 2.5


def test_sorted_distances_of_an_isolated_atom_stay_zero(cuda, make_batch):
    batch = make_batch([([8], [[0.0, 0.0, 0.0]], None, False)])
    result = compute(cuda, SORTED, batch, {"species": [8], "separate_neighbor_types": False})
    np.testing.assert_array_equal(result["values"], np.zeros((1, 8)))


# ------------------------------------------------------------ SphericalExpansionByPair


def reference_pair_row(vector, cutoff, width, max_radial, max_angular):
    radial = gto_density_radial_functions(math.sqrt(vector @ vector), max_radial + 1, max_angular, cutoff, width)
    y = real_harmonics(max_angular, vector)
    row = np.zeros(((max_angular + 1) ** 2, max_radial + 1))
    for l in range(max_angular + 1):
        for q in range(l * l, (l + 1) ** 2):
            row[q] = y[q] * radial[l]
    return row.reshape(-1)


def brute_force_pairs(batch, cutoff):
    """{(centre, neighbour, image): vector} over the whole batch, self pairs included."""
    pairs = {}
    for lo, numbers, positions, cell, periodic in structures_of(batch):
        for i in range(len(numbers)):
            for j, image, vector in neighbor_images(positions, cell, periodic, i, cutoff, inclusive=False):
                pairs[(lo + i, lo + j) + image] = vector
    return pairs


def pair_keys(result):
    return [tuple(int(v) for v in record) for record in result["pair_records"]]


def pair_settings(max_radial=3, max_angular=3, cutoff=2.5, density_width=0.4):
    return {"max_radial": max_radial, "max_angular": max_angular, "cutoff": cutoff, "density_width": density_width}


def test_pair_expansion_matches_the_transcription(cuda, make_batch):
    batch = mixed_batch(make_batch)
    settings = pair_settings()
    result = compute(cuda, PAIR, batch, settings)
    expected = brute_force_pairs(batch, settings["cutoff"])
    keys = pair_keys(result)
    assert sorted(keys) == sorted(expected)  # the pair at exactly the cutoff is not there
    assert result["level"] == "pair" and result["values"].shape == (len(keys), 16 * 4)
    assert list(result) == ["values", "level", "row_offsets", "pair_records", "labels", "metadata"]
    for key, row in zip(keys, result["values"]):
        reference = reference_pair_row(expected[key], settings["cutoff"], settings["density_width"], 3, 3)
        np.testing.assert_allclose(row, reference, rtol=1e-9, atol=1e-12, err_msg=str(key))


def test_pair_layout_and_row_offsets(cuda, make_batch):
    batch = mixed_batch(make_batch)
    result = compute(cuda, PAIR, batch, pair_settings())
    centres = result["pair_records"][:, 0].astype(int)
    assert np.all(np.diff(centres) >= 0)  # rows grouped by centre atom
    structure_of_centre = np.searchsorted(batch.offsets, centres, side="right") - 1
    counts = np.bincount(structure_of_centre, minlength=3)
    np.testing.assert_array_equal(result["row_offsets"], np.concatenate([[0], np.cumsum(counts)]))
    # Self pairs: record (i, i, 0, 0, 0), only the l = 0 block is non-zero.
    self_row = reference_pair_row(np.zeros(3), 2.5, 0.4, 3, 3)
    assert np.all(self_row[:4] != 0)
    for i in range(len(batch.numbers)):
        row = result["values"][pair_keys(result).index((i, i, 0, 0, 0))]
        np.testing.assert_allclose(row[:4], self_row[:4], rtol=1e-12)
        np.testing.assert_array_equal(row[4:], 0.0)


def test_pair_expansion_is_rotation_covariant(cuda, make_batch):
    q, r = np.linalg.qr(np.random.default_rng(7).normal(size=(3, 3)))
    rotation = q * np.sign(np.diag(r))
    if np.linalg.det(rotation) < 0:
        rotation = -rotation
    settings = pair_settings(max_radial=2, max_angular=4, cutoff=3.0)
    plain = compute(cuda, PAIR, make_batch([(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False)]), settings)
    turned_batch = make_batch([(MOLECULE_NUMBERS, MOLECULE_POSITIONS @ rotation.T, None, False)])
    turned = compute(cuda, PAIR, turned_batch, settings)
    order = [pair_keys(turned).index(key) for key in pair_keys(plain)]
    a = plain["values"].reshape(len(order), 25, 3)
    b = turned["values"][order].reshape(len(order), 25, 3)
    # l = 1 holds (y, z, x) components: it turns with the rotation itself.
    permutation = [2, 0, 1]  # back to (x, y, z)
    vectors_a, vectors_b = a[:, 1:4][:, permutation], b[:, 1:4][:, permutation]
    np.testing.assert_allclose(vectors_b, np.einsum("ij,pjk->pik", rotation, vectors_a), atol=1e-12)
    # Every channel turns by an orthogonal matrix: its Gram matrix over all pairs and radial functions is kept.
    for l in range(5):
        block_a = a[:, l * l:(l + 1) ** 2].transpose(0, 2, 1).reshape(-1, 2 * l + 1)
        block_b = b[:, l * l:(l + 1) ** 2].transpose(0, 2, 1).reshape(-1, 2 * l + 1)
        np.testing.assert_allclose(block_b @ block_b.T, block_a @ block_a.T, atol=1e-12)


def test_pair_defaults_and_extreme_orders(cuda, make_batch):
    dimer = make_batch([([8, 1], [[0.0, 0.0, 0.0], [0.0, 0.7, 0.7]], None, False)])
    assert compute(cuda, PAIR, dimer, {})["values"].shape == (4, 175)
    widest = compute(cuda, PAIR, dimer, {"max_angular": 31, "max_radial": 0})
    assert widest["values"].shape == (4, 1024)
    key = pair_keys(widest).index((0, 1, 0, 0, 0))
    reference = reference_pair_row(np.array([0.0, 0.7, 0.7]), 6.0, 0.3, 0, 5)
    np.testing.assert_allclose(widest["values"][key, :36], reference, rtol=1e-9, atol=1e-14)


def test_every_failed_allocation_of_a_pair_call_is_out_of_memory(cuda, standin, make_batch):
    batch = mixed_batch(make_batch)
    before = standin.bytes_in_use()
    first = standin.allocation_count()
    expected = compute(cuda, PAIR, batch, pair_settings())
    allocations = standin.allocation_count() - first
    assert standin.bytes_in_use() == before
    for nth in range(1, allocations + 1):
        backend = cuda.CudaBackend(PAIR, pair_settings())
        standin.fail_nth_allocation(nth)
        with pytest.raises(cuda.CudaOutOfMemory, match="out of memory$"):
            backend.compute(batch)
        standin.fail_nth_allocation(0)
        np.testing.assert_array_equal(backend.compute(batch)["values"], expected["values"])
        backend.close()
        assert standin.bytes_in_use() == before, nth


# ------------------------------------------------------------ shared cases


@pytest.mark.parametrize(
    "name, settings, width",
    [
        (COMPOSITION, {"species": [1, 8]}, 2),
        (COMPOSITION, {"species": [1, 8], "per_system": False}, 2),
        (SORTED, {"species": [1, 8], "max_neighbors": 3}, 6),
        (PAIR, {"max_radial": 1, "max_angular": 2}, 18),
    ],
)
@pytest.mark.parametrize("structures", [0, 2])
def test_batch_without_atoms(cuda, make_batch, name, settings, width, structures):
    batch = make_batch([EMPTY] * structures)
    result = compute(cuda, name, batch, settings)
    structure_level = name == COMPOSITION and settings.get("per_system", True)
    assert result["values"].shape == ((structures if structure_level else 0), width)
    np.testing.assert_array_equal(result["values"], 0.0)
    if not structure_level:
        np.testing.assert_array_equal(result["row_offsets"], np.zeros(structures + 1))
    if name == PAIR:
        assert result["pair_records"].shape == (0, 5)


@pytest.mark.parametrize(
    "name, settings, message",
    [
        (COMPOSITION, {}, "species must not be empty"),
        (SORTED, {"max_neighbors": 0}, "species must not be empty"),
        (SORTED, {"species": [1], "max_neighbors": 0}, "max_neighbors must be positive"),
        (SORTED, {"species": [1], "max_neighbors": -3}, "max_neighbors must be positive"),
        (SORTED, {"species": [1], "cutoff": 0.0}, "CUDA DPA graph cutoff must be positive"),
        (PAIR, {"max_angular": 32}, "invalid CUDA spherical pair orders"),
        (PAIR, {"max_angular": -1}, "invalid CUDA spherical pair orders"),
        (PAIR, {"max_radial": -1, "cutoff": 0.0}, "invalid CUDA spherical pair orders"),
        (PAIR, {"density_width": 0.0}, "invalid CUDA spherical pair parameters"),
        (PAIR, {"density_width": float("nan")}, "invalid CUDA spherical pair parameters"),
        (PAIR, {"cutoff": 0.0}, "invalid CUDA spherical pair parameters"),
        (PAIR, {"cutoff": float("nan")}, "CUDA DPA graph cutoff must be positive"),
        (PAIR, {"max_radial": 200}, "local descriptor radial basis is numerically singular"),
    ],
)
def test_setting_errors(cuda, make_batch, name, settings, message):
    batch = make_batch([(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False)])
    with pytest.raises(ValueError, match=f"^{message}$"):
        compute(cuda, name, batch, settings)


@pytest.mark.parametrize(
    "name, settings",
    [
        (COMPOSITION, {"species": [1, 8]}),
        (COMPOSITION, {"species": [8, 1, 8], "per_system": False}),
        (SORTED, {"species": [1, 8], "max_neighbors": 3}),
        (SORTED, {"species": [1, 8], "separate_neighbor_types": False}),
        (PAIR, pair_settings()),
    ],
)
def test_second_identical_compute_allocates_nothing(cuda, standin, make_batch, name, settings):
    backend = cuda.CudaBackend(name, settings)
    assert_second_compute_allocates_nothing(standin, backend, mixed_batch(make_batch))
    backend.close()


def test_changed_pair_settings_rebuild_the_radial_tables(cuda, standin, make_batch):
    batch = mixed_batch(make_batch)
    baseline = standin.bytes_in_use()
    settings = pair_settings(max_radial=2, max_angular=2)
    backend = cuda.CudaBackend(PAIR, settings)
    first = backend.compute(batch)
    settings["density_width"] = 0.6  # the backend reads the caller's dict
    result = backend.compute(batch)
    expected = brute_force_pairs(batch, settings["cutoff"])
    for key, row in zip(pair_keys(result), result["values"]):
        reference = reference_pair_row(expected[key], settings["cutoff"], 0.6, 2, 2)
        np.testing.assert_allclose(row, reference, rtol=1e-9, atol=1e-12, err_msg=str(key))
    assert not np.allclose(result["values"], first["values"])
    np.testing.assert_array_equal(result["pair_records"], first["pair_records"])
    backend.close()
    assert standin.bytes_in_use() == baseline
