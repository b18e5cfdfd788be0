""""ACSF" against a NumPy transcription of the symmetry functions over a
brute-force periodic neighbour search, its layout, invariances and errors."""
import itertools
import math
import sys

import numpy as np
import pytest

from conftest import assert_lasting_failure_fails_the_fresh_start, assert_second_compute_allocates_nothing
from conftest import compute_once, counted_compute, first_compute_failure_messages
from references import cosine_cutoff, periodic_images, random_rotation
from structures import (
    EMPTY, MOLECULE, MOLECULE_NUMBERS, MOLECULE_POSITIONS, PERIODIC, PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC,
    molecule, periodic_cell
)

ACSF = "ACSF"


FULL_SETTINGS = {
    "species": [1, 8],
    "r_cut": 3.2,
    "g2_params": [[0.5, 0.0], [2.0, 1.2], [1.0, 2.5]],
    "g3_params": [0.7, 2.0],
    "g4_params": [[0.05, 1.0, 1.0], [0.3, 2.0, -1.0], [0.1, 0.0, 1.0]],
    "g5_params": [[0.02, 4.0, -1.0], [0.2, 1.0, 1.0]],
}


# ------------------------------------------------------------ reference


def neighbours(numbers, positions, cell, periodic, i, rc):
    """(atomic number, vector) of every neighbour of atom i up to and including
    rc, every periodic image, no self pair at the zero image."""
    return [
        (numbers[j], vector)
        for j, image, vector in periodic_images(positions, cell, periodic, i, rc)
        if not (j == i and not any(image)) and vector @ vector <= rc * rc
    ]


def reference_rows(numbers, positions, cell, periodic, settings):
    species = list(settings["species"])
    rc = settings.get("r_cut", 6.0)
    g2 = np.reshape(settings.get("g2_params", []), (-1, 2))
    g3 = np.asarray(settings.get("g3_params", []), dtype=float)
    g4 = np.reshape(settings.get("g4_params", []), (-1, 3))
    g5 = np.reshape(settings.get("g5_params", []), (-1, 3))
    n_species = len(species)
    radial_width = 1 + len(g2) + len(g3)
    pair_blocks = [(a, b) for a in range(n_species) for b in range(a, n_species)]
    rows = []
    for i in range(len(numbers)):
        radial = np.zeros((n_species, radial_width))
        angular = np.zeros((len(pair_blocks), len(g4) + len(g5)))
        listed = [(species.index(z), v) for z, v in neighbours(numbers, positions, cell, periodic, i, rc) if z in species]
        for s, v in listed:
            r = np.linalg.norm(v)
            c = cosine_cutoff(r, rc)
            radial[s, 0] += c
            radial[s, 1 : 1 + len(g2)] += c * np.exp(-g2[:, 0] * (r - g2[:, 1]) ** 2)
            radial[s, 1 + len(g2) :] += c * np.cos(g3 * r)
        for (s1, v1), (s2, v2) in itertools.combinations(listed, 2):
            r1, r2, r3 = np.linalg.norm(v1), np.linalg.norm(v2), np.linalg.norm(v1 - v2)
            cos_theta = np.clip(v1 @ v2 / (r1 * r2), -1.0, 1.0)
            c12 = cosine_cutoff(r1, rc) * cosine_cutoff(r2, rc)
            block = pair_blocks.index((min(s1, s2), max(s1, s2)))
            for t, (eta, zeta, lam) in enumerate(g4):
                if r3 <= rc:
                    a = max(0.0, (1 + lam * cos_theta) / 2) ** zeta
                    angular[block, t] += c12 * cosine_cutoff(r3, rc) * 2 * a * math.exp(-eta * (r1**2 + r2**2 + r3**2))
            for t, (eta, zeta, lam) in enumerate(g5):
                a = max(0.0, (1 + lam * cos_theta) / 2) ** zeta
                angular[block, len(g4) + t] += c12 * 2 * a * math.exp(-eta * (r1**2 + r2**2))
        rows.append(np.concatenate([radial.ravel(), angular.ravel()]))
    return np.array(rows)


# ------------------------------------------------------------ helpers


def compute(cuda, batch, settings):
    return compute_once(cuda, ACSF, batch, settings)


# ------------------------------------------------------------ values


@pytest.mark.parametrize("species", [[1, 8], [6, 1, 8, 1]])  # the second: three blocks, a repeated entry
def test_molecule_and_periodic_cell_match_the_reference(cuda, make_batch, species):
    settings = {**FULL_SETTINGS, "species": species}
    batch = make_batch([MOLECULE, PERIODIC])  # rc beyond the cell: many images
    result = compute(cuda, batch, settings)
    expected = np.vstack(
        [
            reference_rows(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False, settings),
            reference_rows(PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True, settings),
        ]
    )
    n = len(species)
    features = n * (1 + 3 + 2) + n * (n + 1) // 2 * (3 + 2)
    assert result["values"].shape == (9, features)
    assert result["level"] == "atom"
    np.testing.assert_array_equal(result["row_offsets"], [0, 6, 9])
    assert result["labels"] == [f"ACSF:{k}" for k in range(features)]
    assert result["metadata"]["descriptor"] == ACSF
    assert np.count_nonzero(expected) > features  # the fixture reaches every kind
    np.testing.assert_allclose(result["values"], expected, rtol=1e-11, atol=1e-13)


def test_defaults_give_only_g1_per_species(cuda, make_batch):
    settings = {"species": [8, 1], "g2_params": None, "g5_params": []}
    values = compute(cuda, molecule(make_batch), settings)["values"]
    assert values.shape == (6, 2)
    np.testing.assert_allclose(
        values, reference_rows(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False, {"species": [8, 1]}), rtol=1e-12
    )


def test_block_layout_follows_the_species_order(cuda, make_batch):
    # O at the origin with two H: the O row has only H-H angular terms, an H
    # row only H-O ones. Blocks: radial H, radial O, then (H,H), (H,O), (O,O).
    positions = [[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]]
    settings = {"species": [1, 8], "r_cut": 3.0, "g2_params": [[1, 0]], "g3_params": [1.0],
                "g4_params": [[0.1, 1, 1]], "g5_params": [[0.1, 1, 1]]}
    values = compute(cuda, molecule(make_batch, positions, [8, 1, 1]), settings)["values"]
    assert values.shape == (3, 12)
    nonzero = values != 0
    np.testing.assert_array_equal(nonzero[0], [1, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0])
    np.testing.assert_array_equal(nonzero[1], [1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0])
    swapped = compute(cuda, molecule(make_batch, positions, [8, 1, 1]), {**settings, "species": [8, 1]})["values"]
    np.testing.assert_array_equal(swapped[:, [3, 4, 5, 0, 1, 2, 10, 11, 8, 9, 6, 7]], values)


def test_far_apart_and_collinear_neighbours(cuda, make_batch):
    # Neighbours 2.5 on either side: 5 apart, past rc, so G4 gets nothing while
    # G5 does (theta = 180 degrees, lambda = -1 gives A = 1).
    rc, eta = 3.0, 0.1
    settings = {"species": [1], "r_cut": rc, "g4_params": [[eta, 1, -1]], "g5_params": [[eta, 1, -1], [eta, 2, 1]]}
    opposite = compute(cuda, molecule(make_batch, [[0, 0, 0], [2.5, 0, 0], [-2.5, 0, 0]], [1, 1, 1]), settings)
    c = cosine_cutoff(2.5, rc)
    np.testing.assert_allclose(opposite["values"][0], [2 * c, 0.0, c * c * 2 * math.exp(-eta * 12.5), 0.0],
                               rtol=1e-13, atol=0)
    # Both on one side (theta = 0): lambda = -1 zeroes G4 and G5 for zeta > 0,
    # zeta = 0 keeps the factor at 1.
    settings = {"species": [1], "r_cut": rc, "g4_params": [[eta, 1, -1], [eta, 0, -1]], "g5_params": [[eta, 2, -1]]}
    same_side = compute(cuda, molecule(make_batch, [[0, 0, 0], [1, 0, 0], [2, 0, 0]], [1, 1, 1]), settings)
    c1, c2, c3 = cosine_cutoff(1, rc), cosine_cutoff(2, rc), cosine_cutoff(1, rc)
    np.testing.assert_allclose(same_side["values"][0], [c1 + c2, 0.0, c1 * c2 * c3 * 2 * math.exp(-eta * 6), 0.0],
                               rtol=1e-13, atol=0)


def test_neighbour_exactly_at_the_cutoff_contributes_nothing(cuda, make_batch):
    settings = {"species": [1], "r_cut": 3.0, "g2_params": [[0.0, 0.0]], "g3_params": [0.0],
                "g5_params": [[0.0, 0.0, 1.0]]}
    at_cutoff = compute(cuda, molecule(make_batch, [[0, 0, 0], [3, 0, 0], [0, 0, 1]], [1, 1, 1]), settings)["values"]
    assert np.all(np.abs(at_cutoff[1]) < 1e-15)  # atom 1 sees only atom 0, at rc
    c = cosine_cutoff(1.0, 3.0)
    np.testing.assert_allclose(at_cutoff[0], [c, c, c, 2 * c * cosine_cutoff(3.0, 3.0)], rtol=1e-13, atol=1e-15)


def test_unlisted_elements_change_nothing(cuda, make_batch):
    listed = [k for k, z in enumerate(MOLECULE_NUMBERS) if z != 6]
    with_carbon = compute(cuda, molecule(make_batch), FULL_SETTINGS)["values"]
    without = compute(
        cuda, molecule(make_batch, MOLECULE_POSITIONS[listed], [MOLECULE_NUMBERS[k] for k in listed]), FULL_SETTINGS
    )["values"]
    np.testing.assert_allclose(with_carbon[listed], without, rtol=1e-13, atol=1e-15)


def test_rotation_translation_and_permutation_invariance(cuda, make_batch):
    reference = compute(cuda, molecule(make_batch), FULL_SETTINGS)["values"]
    rotation = random_rotation(7)
    moved = MOLECULE_POSITIONS @ rotation.T + [4.0, -2.5, 11.0]
    order = [3, 0, 5, 1, 4, 2]
    permuted = compute(
        cuda, molecule(make_batch, moved[order], [MOLECULE_NUMBERS[k] for k in order]), FULL_SETTINGS
    )["values"]
    np.testing.assert_allclose(permuted, reference[order], rtol=1e-10, atol=1e-12)

    periodic = compute(cuda, periodic_cell(make_batch), FULL_SETTINGS)["values"]
    rotated = compute(
        cuda, periodic_cell(make_batch, PERIODIC_POSITIONS @ rotation.T + 0.37, TRICLINIC @ rotation.T), FULL_SETTINGS
    )["values"]
    np.testing.assert_allclose(rotated, periodic, rtol=1e-10, atol=1e-12)


# ------------------------------------------------------------ parameter sets


@pytest.mark.parametrize(
    "given, rows",
    [
        ({"g2_params": {"eta": [1, 2], "Rs": [0, 1, 2]}},
         {"g2_params": [[1, 0], [1, 1], [1, 2], [2, 0], [2, 1], [2, 2]]}),
        ({"g2_params": {"eta": [1, 2], "Rs": [], "rs": [0.5]}}, {"g2_params": [[1, 0.5], [2, 0.5]]}),
        ({"g2_params": {"eta": [1], "Rs": [1.5], "rs": [0.5]}}, {"g2_params": [[1, 1.5]]}),
        ({"g4_params": {"eta": [0.1, 0.2], "zeta": [1, 2], "lambdas": np.array([1.0, -1.0])}},
         {"g4_params": [[0.1, 1, 1], [0.1, 1, -1], [0.1, 2, 1], [0.1, 2, -1],
                        [0.2, 1, 1], [0.2, 1, -1], [0.2, 2, 1], [0.2, 2, -1]]}),
        ({"g5_params": {"eta": [0.1], "zeta": [2], "lambda": [-1], "lambdas": [1]}}, {"g5_params": [[0.1, 2, -1]]}),
        ({"g5_params": {"eta": [0.1], "zeta": [], "lambda": [1]}, "g4_params": np.array([[0.1, 1.0, 1.0]])},
         {"g4_params": [(0.1, 1, 1)]}),
        ({"g3_params": np.array([0.5, 1.5])}, {"g3_params": (0.5, 1.5)}),
    ],
)
def test_grids_and_arrays_give_the_same_sets_as_rows(cuda, make_batch, given, rows):
    base = {"species": [1, 8], "r_cut": 3.2}
    batch = molecule(make_batch)
    from_grid = compute(cuda, batch, {**base, **given})["values"]
    from_rows = compute(cuda, batch, {**base, **rows})["values"]
    assert from_grid.shape == from_rows.shape
    np.testing.assert_array_equal(from_grid, from_rows)


@pytest.mark.parametrize(
    "settings, error, message",
    [
        ({"species": None}, ValueError, "ACSF species must not be empty"),
        ({"species": []}, ValueError, "ACSF species must not be empty"),
        ({"species": [], "g2_params": 5.0}, ValueError, "ACSF species must not be empty"),
        ({"g2_params": [[1, 0, 1], [2, 0]]}, ValueError, "g2_params has an invalid row width"),
        ({"g5_params": [[1, 0, 1], [2, 0]]}, ValueError, "g5_params has an invalid row width"),
        ({"g4_params": 5.0}, ValueError, "g4_params must be an array or object"),
        ({"g4_params": "1,2,3"}, ValueError, "g4_params must be an array or object"),
        ({"g2_params": [1.0, 2.0]}, ValueError, "g2_params must be an array or object"),
        ({"g2_params": [[1.0, "a"]]}, ValueError, "g2_params must be an array or object"),
        ({"g3_params": "abc"}, ValueError, "g3_params must be an array"),
        ({"g3_params": 2.0}, ValueError, "g3_params must be an array"),
        ({"g2_params": {"eta": 1.0, "Rs": [0.0]}}, RuntimeError, "Unable to cast"),
        ({"g2_params": [[1, 0, 1]], "g3_params": "x"}, ValueError, "g2_params has an invalid row width"),
        ({"r_cut": 0.0}, ValueError, "CUDA DPA graph cutoff must be positive"),
        ({"r_cut": float("nan")}, ValueError, "CUDA DPA graph cutoff must be positive"),
        ({"r_cut": -1.0, "g3_params": "x"}, ValueError, "g3_params must be an array"),
        # the graph names a cutoff it does not take, before the sets are judged
        ({"r_cut": float("nan"), "g2_params": [[float("nan"), 0.0]]}, ValueError,
         "CUDA DPA graph cutoff must be positive"),
        ({"r_cut": float("inf"), "g4_params": [[-100.0, 1.0, 1.0]]}, ValueError,
         "CUDA DPA graph cutoff must be positive"),
        # and every reader before them
        ({"g2_params": [[float("nan"), 0.0]], "g3_params": "x"}, ValueError, "g3_params must be an array"),
        # a NaN or infinite parameter fills its columns with NaN
        ({"g2_params": [[0.5, 0.0], [float("nan"), 1.0]]}, ValueError, "g2_params must hold finite numbers"),
        ({"g2_params": {"eta": [1.0], "Rs": [float("inf")]}}, ValueError, "g2_params must hold finite numbers"),
        ({"g3_params": [1.0, float("-inf")]}, ValueError, "g3_params must hold finite numbers"),
        ({"g4_params": [[0.1, float("nan"), 1.0]]}, ValueError, "g4_params must hold finite numbers"),
        ({"g5_params": {"eta": [0.1], "zeta": [1.0], "lambda": [float("inf")]}}, ValueError,
         "g5_params must hold finite numbers"),
    ],
)
def test_bad_settings_are_refused(cuda, make_batch, settings, error, message):
    settings = {"species": [1, 8], **settings}
    backend = cuda.CudaBackend(ACSF, settings)
    with pytest.raises(error, match="^" + message):
        backend.compute(molecule(make_batch))
    backend.close()


# ln of the largest term whose sums stay within float64: DBL_MAX halved for
# rounding over the most terms one value sums, 2^20 neighbours of a row for
# G2, 2^24 pairs of them for G4 and G5, whose terms carry a factor 2 too.
RADIAL_LIMIT = math.log(sys.float_info.max / 2**21)
ANGULAR_LIMIT = math.log(sys.float_info.max / 2**25) - math.log(2)

# At r_cut 1, sets whose largest ln term is p: exp(-eta D) with D up to 1
# ((r - Rs)^2), 9 (Rs 3, at r = 0), 3 (G4's three sides) or 2 (G5's two), and
# ((1 + lambda cos) / 2)^zeta largest at cos = 1 (2^zeta) or cos = -1 (0.25^zeta).
THRESHOLDS = {
    "G2 eta": ("g2_params", lambda p: [[-p, 0.0]], RADIAL_LIMIT, "eta and Rs give values beyond float64 within r_cut"),
    "G2 eta, Rs beyond r_cut": ("g2_params", lambda p: [[-p / 9, 3.0]], RADIAL_LIMIT,
                                "eta and Rs give values beyond float64 within r_cut"),
    "G4 eta": ("g4_params", lambda p: [[-p / 3, 1.0, 1.0]], ANGULAR_LIMIT,
               "eta gives values beyond float64 within r_cut"),
    "G5 eta": ("g5_params", lambda p: [[-p / 2, 1.0, 1.0]], ANGULAR_LIMIT,
               "eta gives values beyond float64 within r_cut"),
    "G4 zeta at lambda 3": ("g4_params", lambda p: [[0.1, p / math.log(2), 3.0]], ANGULAR_LIMIT,
                            "zeta and lambda give values beyond float64"),
    "G5 negative zeta at lambda -0.5": ("g5_params", lambda p: [[0.1, -p / math.log(4), -0.5]], ANGULAR_LIMIT,
                                        "zeta and lambda give values beyond float64"),
    # each factor alone half the limit
    "G5 eta and zeta together": ("g5_params", lambda p: [[-p / 4, p / (2 * math.log(2)), 3.0]], ANGULAR_LIMIT,
                                 "give values beyond float64 within r_cut"),
}


@pytest.mark.parametrize("case", THRESHOLDS)
def test_sets_are_refused_exactly_where_a_sum_could_leave_float64(cuda, make_batch, case):
    """Just inside the limit the values match the reference; just outside,
    the set is refused by name."""
    key, rows, limit, message = THRESHOLDS[case]
    # Collinear, so that cos = 1 and all three sides lie within r_cut.
    numbers, positions = [8, 1, 1], [[0.0, 0.0, 0.0], [0.5, 0.0, 0.0], [0.9, 0.0, 0.0]]
    batch = molecule(make_batch, positions, numbers)
    inside = {"species": [1, 8], "r_cut": 1.0, key: rows(limit * (1 - 1e-9))}
    expected = reference_rows(numbers, np.array(positions), None, False, inside)
    assert np.isfinite(expected).all() and np.abs(expected).max() > 1e100  # the fixture reaches the bound
    np.testing.assert_allclose(compute(cuda, batch, inside)["values"], expected, rtol=1e-10, atol=1e-300)
    with pytest.raises(ValueError, match=f"^CUDA ACSF {key} {message}$"):
        compute(cuda, batch, {**inside, key: rows(limit * (1 + 1e-9))})


def test_negative_eta_and_zeta_that_stay_finite_match_the_reference(cuda, make_batch):
    settings = {
        "species": [1, 8],
        "r_cut": 3.2,
        "g2_params": [[-0.8, 0.0], [-2.0, 3.0]],
        "g3_params": [40.0],
        "g4_params": [[-0.3, -2.0, 0.5], [0.1, 30.0, 2.0]],
        "g5_params": [[-0.4, 3.0, -1.5], [0.2, -7.0, 0.9]],
    }
    batch = make_batch([MOLECULE, PERIODIC])
    expected = np.vstack([reference_rows(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False, settings),
                          reference_rows(PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True, settings)])
    values = compute(cuda, batch, settings)["values"]
    assert np.isfinite(values).all() and np.abs(expected).max() > 1e6
    np.testing.assert_allclose(values, expected, rtol=1e-11, atol=1e-13)


# One water molecule in a periodic 8 A box at a 70 A cutoff: rows of some
# 8,400 neighbours, 3.5e7 pairs of them per atom, past the 2^24 that one
# thread walks.
WATER_BOX = ((8, 1, 1), ((0.0, 0.0, 0.0), (0.96, 0.0, 0.0), (-0.24, 0.93, 0.0)), np.eye(3) * 8.0, True)
LONG_ROWS_CUTOFF = 70.0
TOO_MANY_TRIPLES = "CUDA ACSF triples are too many for r_cut"


def refused_launches(standin, backend, batch, message):
    """The stand-in's launches of a compute refused with ValueError `message`."""
    standin.reset_counters()
    standin.set_counting(True)
    try:
        with pytest.raises(ValueError, match="^" + message + "$"):
            backend.compute(batch)
    finally:
        standin.set_counting(False)
    return standin.counters()["launches"]


@pytest.mark.parametrize("angular", [{"g4_params": [[0.01, 1.0, 1.0]]}, {"g5_params": [[0.01, 1.0, -1.0]]}])
def test_angular_terms_of_rows_beyond_the_pair_bound_are_refused_after_the_graph(cuda, standin, make_batch,
                                                                              angular):
    batch = make_batch([WATER_BOX])
    radial = {"species": [1, 8], "r_cut": LONG_ROWS_CUTOFF, "g2_params": [[0.01, 0.0]]}
    backend = cuda.CudaBackend(ACSF, radial)
    values, counts = counted_compute(standin, backend, batch)  # radial terms walk a row once: served
    assert values.shape == (3, 4) and np.all(values[:, 0] > 1000)
    backend.close()
    backend = cuda.CudaBackend(ACSF, {**radial, **angular})
    # The graph's launches, not the ACSF kernel's.
    assert refused_launches(standin, backend, batch, TOO_MANY_TRIPLES) == counts["launches"] - 1
    # The backend stays usable: a molecule's rows are short at any cutoff.
    expected = reference_rows(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False, {**radial, **angular})
    assert np.count_nonzero(expected[:, 4:]) > 0  # the angular blocks
    np.testing.assert_allclose(backend.compute(molecule(make_batch))["values"], expected, rtol=1e-11, atol=1e-13)
    backend.close()


def test_feature_count_setting_is_not_read(cuda, make_batch):
    result = compute(cuda, molecule(make_batch), {"species": [1, 8], "g3_params": [1.0], "_cuda_feature_count": 99})
    assert result["values"].shape == (6, 4)


def test_batch_without_atoms_gives_an_empty_matrix(cuda, make_batch):
    empty = make_batch([EMPTY])
    result = compute(cuda, empty, FULL_SETTINGS)
    assert result["values"].shape == (0, 27)
    np.testing.assert_array_equal(result["row_offsets"], [0, 0])
    # An empty structure between others keeps its place in the offsets.
    mixed = make_batch([EMPTY, MOLECULE])
    result = compute(cuda, mixed, FULL_SETTINGS)
    np.testing.assert_array_equal(result["row_offsets"], [0, 0, 6])
    np.testing.assert_allclose(
        result["values"], reference_rows(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False, FULL_SETTINGS),
        rtol=1e-11, atol=1e-13,
    )


def test_failed_upload_of_a_first_compute_names_its_table_and_the_next_compute_recovers(cuda, standin, make_batch):
    messages = first_compute_failure_messages(cuda, standin, ACSF, FULL_SETTINGS, molecule(make_batch))
    # The tables come after the graph and the output, the last allocations of a call.
    assert messages[-6:] == [
        "could not allocate the CUDA output buffer: out of memory",
        "could not upload ACSF species: out of memory",
        "could not upload ACSF G2 parameters: out of memory",
        "could not upload ACSF G3 parameters: out of memory",
        "could not upload ACSF G4 parameters: out of memory",
        "could not upload ACSF G5 parameters: out of memory",
    ]


@pytest.mark.parametrize("settings", [FULL_SETTINGS, {"species": [1, 8]}])  # the second uploads only the species
def test_second_identical_compute_allocates_nothing(cuda, standin, make_batch, settings):
    backend = cuda.CudaBackend(ACSF, settings)
    assert_second_compute_allocates_nothing(standin, backend, make_batch([MOLECULE, EMPTY, PERIODIC]))
    backend.close()


def test_changed_settings_take_effect_and_a_failed_rebuild_runs_again_from_a_fresh_state(cuda, standin, make_batch):
    batch = molecule(make_batch)
    settings = {**FULL_SETTINGS, "g2_params": [list(row) for row in FULL_SETTINGS["g2_params"]]}
    made = standin.bytes_in_use()
    backend = cuda.CudaBackend(ACSF, settings)
    first = backend.compute(batch)["values"]
    before = standin.bytes_in_use()
    # The backend reads the caller's dict: a set changed in place is seen.
    settings["g2_params"][1][0] = 0.25
    # The G2 upload failing once, the call runs again from a fresh backend's
    # state and keeps what a fresh backend keeps.
    standin.fail_nth_allocation(2)
    values = backend.compute(batch)["values"]
    assert standin.bytes_in_use() == before
    expected = reference_rows(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False, settings)
    np.testing.assert_allclose(values, expected, rtol=1e-11, atol=1e-13)
    assert not np.array_equal(values, first)
    settings["g2_params"][1][0] = FULL_SETTINGS["g2_params"][1][0]
    assert_lasting_failure_fails_the_fresh_start(cuda, standin, backend, batch, 2, made,
                                                 "could not upload ACSF G2 parameters")
    np.testing.assert_array_equal(backend.compute(batch)["values"], first)
    backend.close()
