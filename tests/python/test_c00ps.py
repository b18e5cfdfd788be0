""""C00PSMLFF" against a NumPy/SciPy transcription of its radial and angular
power-spectrum features over a brute-force periodic neighbour search, its
options, invariances, payload checks and errors."""
import math

import numpy as np
import pytest
from scipy.special import spherical_jn

from conftest import OUTPUT_FAILURE, WORKSPACE_FAILURE, assert_first_compute_allocations_end_with
from conftest import assert_second_compute_allocates_nothing, compute_once
from references import cosine_cutoff, periodic_images, random_rotation, real_harmonics
from structures import (
    EMPTY, MOLECULE, MOLECULE_NUMBERS, MOLECULE_POSITIONS, PERIODIC, PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC,
    molecule
)

C00PS = "C00PSMLFF"
SAMPLES = 10001


RC = 3.2
RADIAL_COUNTS = [2, 2, 1]  # channels l = 0, 1, 2
ZEROS = [[3.141592653589793, 6.283185307179586], [4.493409457909064, 7.725251836937707], [5.763459196894550]]
NORMS = [[0.8, 1.3], [0.9, 1.1], [0.7]]
WIDTHS = [[0.4, 1.1], [0.6, 0.9], [0.5]]  # of the sampled Gaussian-like radial functions


def sampled_function(l, n, r, rc=RC):
    """A smooth radial function that vanishes at rc, the source of the sampled tables."""
    return np.exp(-WIDTHS[l][n] * r**2) * (1.0 + 0.3 * l * r) * (1.0 - r / rc) ** 2


def sampled_tables(rc=RC, counts=RADIAL_COUNTS):
    grid = np.arange(SAMPLES) * rc / (SAMPLES - 1)
    return [np.concatenate([sampled_function(l, n, grid, rc) for n in range(nr)]) for l, nr in enumerate(counts)]


def payload(sampled):
    return {
        "radial_counts": np.array(RADIAL_COUNTS, dtype=np.int32),
        "basis_zeros": [np.array(z) for z in ZEROS],
        "basis_norms": [np.array(n) for n in NORMS],
        "basis_values": sampled_tables() if sampled else [np.zeros(1)] * 3,
    }


def feature_count(species_count, counts, l_max, radial=True, angular=True):
    total = species_count * counts[0] if radial else 0
    if angular:
        total += sum(species_count * nr * (species_count * nr + 1) // 2 for nr in counts[: l_max + 1])
    return total


BESSEL = {
    "species": [1, 8],
    "l_max": 2,
    "r_cut": RC,
    "radial_sigma": 0.0,
    "_cuda_payload": payload(False),
    "_cuda_feature_count": feature_count(2, RADIAL_COUNTS, 2),
}
SAMPLED = {**BESSEL, "radial_sigma": 0.5, "_cuda_payload": payload(True)}


# ------------------------------------------------------------ reference


def cutoff_value(name, r, rc):
    if name == "bp":
        return cosine_cutoff(r, rc)
    if name == "mo":
        t = 4.0 * r / rc - 3.0
        return 1.0 if t < -1 else 0.0 if t >= 1 else 0.25 * (t**3 - 3 * t + 2)
    ri = rc - 0.5 if rc > 0.5 else rc / 2
    rj = 1.0 if r <= ri else (rc**2 - r**2) ** 2 * (rc**2 + 2 * r**2 - 3 * ri**2) / (rc**2 - ri**2) ** 3
    return rj if name == "rj" else rj / (1.0 + (r / 2.0) ** 7)


def neighbours(numbers, positions, cell, periodic, i, rc):
    """(atomic number, vector) of every neighbour of atom i with 0 < r <= rc,
    every periodic image."""
    return [
        (numbers[j], vector)
        for j, image, vector in periodic_images(positions, cell, periodic, i, rc)
        if 1e-24 < vector @ vector <= rc * rc
    ]


def radial_value(settings, l, n, r):
    rc = settings.get("r_cut", settings.get("cutoff", 6.0))
    if settings.get("radial_sigma", 0.5) > 0:
        return sampled_function(l, n, r, rc)
    basis = settings["_cuda_payload"]
    zero, norm = basis["basis_zeros"][l][n], basis["basis_norms"][l][n]
    return spherical_jn(l, zero * r / rc) * cutoff_value(settings.get("cutoff_function", "bp"), r, rc) / norm


def normalized(values):
    norm2 = values @ values
    return values / math.sqrt(norm2) if norm2 > 1e-20 else values


def reference_row(numbers, positions, cell, periodic, i, settings):
    species = list(settings["species"])
    counts = list(settings["_cuda_payload"]["radial_counts"])
    l_max = settings.get("l_max", 4)
    rc = settings.get("r_cut", settings.get("cutoff", 6.0))
    s_count = len(species)
    radial_on, angular_on = settings.get("include_radial", True), settings.get("include_angular", True)
    width = feature_count(s_count, counts, l_max, radial_on, angular_on)
    if numbers[i] not in species:
        return np.zeros(width)
    ci = species.index(numbers[i])
    listed = [(species.index(z), v) for z, v in neighbours(numbers, positions, cell, periodic, i, rc) if z in species]
    coefficients = [np.zeros((s_count * counts[l], 2 * l + 1)) for l in range(l_max + 1)]
    for cj, v in listed:
        r = np.linalg.norm(v)
        for l in range(l_max + 1):
            y = real_harmonics(l, v)[l * l :]
            for n in range(counts[l]):
                coefficients[l][cj * counts[l] + n] += radial_value(settings, l, n, r) * y
    radial = coefficients[0][:, 0].copy() if radial_on else np.zeros(0)
    if settings.get("normalize_radial", False):
        radial = normalized(radial)
    angular = []
    if angular_on:
        same = [np.linalg.norm(v) for cj, v in listed if cj == ci]
        for l in range(l_max + 1):
            nr = counts[l]
            for a in range(s_count * nr):
                for b in range(a, s_count * nr):
                    d = coefficients[l][a] @ coefficients[l][b]
                    if settings.get("exclude_self_interaction", True) and a // nr == ci and b // nr == ci:
                        d -= (2 * l + 1) / (4 * math.pi) * sum(
                            radial_value(settings, l, a % nr, r) * radial_value(settings, l, b % nr, r) for r in same
                        )
                    pair = 1.0 if a % nr == b % nr else math.sqrt(2.0)
                    angular.append(math.sqrt(8 * math.pi**2 / (2 * l + 1)) * pair * d)
    angular = np.array(angular)
    if settings.get("normalize_angular", False):
        angular = normalized(angular)
    if settings.get("super_vector", False):
        if radial_on:
            radial = radial * math.sqrt(settings.get("radial_weight", 1.0))
        if angular_on:
            angular = angular * math.sqrt(settings.get("angular_weight", 1.0))
        return normalized(np.concatenate([radial, angular]))
    return np.concatenate([radial, angular])


def reference_rows(numbers, positions, cell, periodic, settings):
    return np.array([reference_row(numbers, positions, cell, periodic, i, settings) for i in range(len(numbers))])


def both_reference(settings):
    return np.vstack(
        [
            reference_rows(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False, settings),
            reference_rows(PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True, settings),
        ]
    )


# ------------------------------------------------------------ helpers


def compute(cuda, batch, settings):
    return compute_once(cuda, C00PS, batch, settings)


def both(make_batch):
    return make_batch([MOLECULE, PERIODIC])  # rc beyond the cell: many images


# ------------------------------------------------------------ values


@pytest.mark.parametrize(
    "settings",
    [
        BESSEL,
        {**BESSEL, "cutoff_function": "mo"},
        {**BESSEL, "cutoff_function": "rj"},
        {**BESSEL, "cutoff_function": "wmc"},
        {**BESSEL, "species": [6, 1, 8, 1], "_cuda_feature_count": feature_count(4, RADIAL_COUNTS, 2)},
        {**BESSEL, "l_max": 1, "_cuda_feature_count": feature_count(2, RADIAL_COUNTS, 1)},
    ],
    ids=["bp", "mo", "rj", "wmc", "repeated-species", "l_max-below-channels"],
)
def test_bessel_basis_matches_the_reference(cuda, make_batch, settings):
    result = compute(cuda, both(make_batch), settings)
    expected = both_reference(settings)
    features = settings["_cuda_feature_count"]
    assert result["values"].shape == (9, features)
    assert result["level"] == "atom"
    np.testing.assert_array_equal(result["row_offsets"], [0, 6, 9])
    assert result["labels"] == [f"C00PSMLFF:{k}" for k in range(features)]
    assert result["metadata"]["descriptor"] == C00PS
    assert np.count_nonzero(np.abs(expected) > 1e-8) > 2 * features  # the fixture reaches many features
    np.testing.assert_allclose(result["values"], expected, rtol=1e-10, atol=1e-12)


def test_sampled_tables_interpolate_the_radial_functions(cuda, make_batch):
    # The reference uses the exact functions; Catmull-Rom on 10001 samples is
    # good to about h^3, and a sample off by one index would be off by ~1e-4.
    result = compute(cuda, both(make_batch), SAMPLED)
    np.testing.assert_allclose(result["values"], both_reference(SAMPLED), rtol=1e-7, atol=1e-9)


@pytest.mark.parametrize(
    "options",
    [
        {"include_radial": False},
        {"include_angular": False},
        {"normalize_radial": True},
        {"normalize_angular": True},
        {"normalize_radial": True, "normalize_angular": True, "exclude_self_interaction": False},
        {"super_vector": True},
        {"super_vector": True, "radial_weight": 0.25, "angular_weight": 3.0, "normalize_angular": True},
        {"super_vector": True, "include_radial": False, "radial_weight": -1.0},  # unused weight
    ],
)
def test_options_match_the_reference(cuda, make_batch, options):
    settings = {**BESSEL, **options}
    settings["_cuda_feature_count"] = feature_count(
        2, RADIAL_COUNTS, 2, settings.get("include_radial", True), settings.get("include_angular", True)
    )
    values = compute(cuda, both(make_batch), settings)["values"]
    np.testing.assert_allclose(values, both_reference(settings), rtol=1e-10, atol=1e-12)
    if options.get("super_vector"):
        listed = [k for k, z in enumerate(MOLECULE_NUMBERS + PERIODIC_NUMBERS) if z != 6]
        np.testing.assert_allclose(np.linalg.norm(values[listed], axis=1), 1.0, rtol=1e-12)


def test_one_species_l0_is_the_squared_coefficient_minus_self_terms(cuda, make_batch):
    # H at the origin with two H neighbours, one radial function, l_max 0.
    positions = [[0, 0, 0], [1.1, 0, 0], [0, 0.7, 0.9]]
    settings = {
        "species": [1], "l_max": 0, "r_cut": 3.0, "radial_sigma": 0.0, "_cuda_feature_count": 2,
        "_cuda_payload": {"radial_counts": [1], "basis_zeros": [[2.0]], "basis_norms": [[1.5]], "basis_values": [[]]},
    }
    rows = {}
    for exclude in (True, False):
        rows[exclude] = compute(cuda, molecule(make_batch, positions, [1, 1, 1]),
                                {**settings, "exclude_self_interaction": exclude})["values"][0]
    g = [spherical_jn(0, 2.0 * r / 3.0) * cutoff_value("bp", r, 3.0) / 1.5 for r in (1.1, math.hypot(0.7, 0.9))]
    c = sum(g) / math.sqrt(4 * math.pi)
    scale = math.sqrt(8 * math.pi**2)
    np.testing.assert_allclose(rows[False], [c, scale * c * c], rtol=1e-13)
    np.testing.assert_allclose(rows[True], [c, scale * (c * c - sum(x * x for x in g) / (4 * math.pi))], rtol=1e-12)


def test_high_channels_below_their_order_stay_accurate(cuda, make_batch):
    # z r / rc is about 3 here, far below l for the upper channels, where
    # j_l is tiny and the upward recurrence from j_0, j_1 blows up.
    l_max = 20
    counts = [1] * (l_max + 1)
    settings = {
        "species": [8, 1], "l_max": l_max, "r_cut": 10.0, "radial_sigma": 0.0, "exclude_self_interaction": False,
        "_cuda_feature_count": feature_count(2, counts, l_max),
        "_cuda_payload": {"radial_counts": counts, "basis_zeros": [[l + 3.0] for l in range(l_max + 1)],
                          "basis_norms": [[1.0]] * (l_max + 1), "basis_values": [[]] * (l_max + 1)},
    }
    water = MOLECULE_POSITIONS[:3]
    values = compute(cuda, molecule(make_batch, water, MOLECULE_NUMBERS[:3]), settings)["values"]
    expected = reference_rows(MOLECULE_NUMBERS[:3], water, None, False, settings)
    assert 0.0 < np.abs(expected[:, -3:]).max() < 1e-25  # the l = 20 block
    np.testing.assert_allclose(values, expected, rtol=1e-10, atol=0.0)


def test_mo_cutoff_is_flat_to_half_rc_and_zero_at_rc(cuda, make_batch):
    settings = {
        "species": [1], "l_max": 0, "radial_sigma": 0.0, "cutoff_function": "mo", "r_cut": 4.0,
        "include_angular": False, "_cuda_feature_count": 1,
        "_cuda_payload": {"radial_counts": [1], "basis_zeros": [[1e-9]], "basis_norms": [[1.0]], "basis_values": [[]]},
    }
    # j_0 of ~0 is 1, so each row is fc(r) Y_00.
    for r, fc in [(1.0, 1.0), (2.0, 1.0), (3.0, 0.25 * (0 - 0 + 2)), (4.0, 0.0)]:
        value = compute(cuda, molecule(make_batch, [[0, 0, 0], [0, 0, r]], [1, 1]), settings)["values"][0, 0]
        assert value == pytest.approx(fc / math.sqrt(4 * math.pi), rel=1e-12, abs=1e-15)


def test_cutoff_setting_is_the_default_of_r_cut(cuda, make_batch):
    batch = both(make_batch)
    base = {k: v for k, v in BESSEL.items() if k != "r_cut"}
    from_cutoff = compute(cuda, batch, {**base, "cutoff": 2.5})["values"]
    explicit = compute(cuda, batch, {**BESSEL, "r_cut": 2.5, "cutoff": 9.0})["values"]
    np.testing.assert_array_equal(from_cutoff, explicit)
    np.testing.assert_allclose(from_cutoff, both_reference({**BESSEL, "r_cut": 2.5}), rtol=1e-10, atol=1e-12)
    default = compute(cuda, batch, base)["values"]  # 6.0
    np.testing.assert_allclose(default, both_reference({**BESSEL, "r_cut": 6.0}), rtol=1e-10, atol=1e-12)


def test_unlisted_elements_change_nothing(cuda, make_batch):
    listed = [k for k, z in enumerate(MOLECULE_NUMBERS) if z != 6]
    with_carbon = compute(cuda, molecule(make_batch), BESSEL)["values"]
    assert not with_carbon[3].any()
    without = compute(
        cuda, molecule(make_batch, MOLECULE_POSITIONS[listed], [MOLECULE_NUMBERS[k] for k in listed]), BESSEL
    )["values"]
    np.testing.assert_allclose(with_carbon[listed], without, rtol=1e-13, atol=1e-15)


def test_rotation_translation_and_permutation_invariance(cuda, make_batch):
    reference = compute(cuda, molecule(make_batch), SAMPLED)["values"]
    rotation = random_rotation(11)
    moved = MOLECULE_POSITIONS @ rotation.T + [4.0, -2.5, 11.0]
    order = [3, 0, 5, 1, 4, 2]
    permuted = compute(
        cuda, molecule(make_batch, moved[order], [MOLECULE_NUMBERS[k] for k in order]), SAMPLED
    )["values"]
    np.testing.assert_allclose(permuted, reference[order], rtol=1e-9, atol=1e-11)

    cell = make_batch([PERIODIC])
    periodic = compute(cuda, cell, BESSEL)["values"]
    rotated = make_batch([(PERIODIC_NUMBERS, PERIODIC_POSITIONS @ rotation.T + 0.37, TRICLINIC @ rotation.T, True)])
    np.testing.assert_allclose(compute(cuda, rotated, BESSEL)["values"], periodic, rtol=1e-9, atol=1e-11)


def test_batch_without_atoms_gives_an_empty_matrix(cuda, make_batch):
    empty = make_batch([EMPTY])
    result = compute(cuda, empty, BESSEL)
    assert result["values"].shape == (0, BESSEL["_cuda_feature_count"])
    np.testing.assert_array_equal(result["row_offsets"], [0, 0])


# ------------------------------------------------------------ errors


def with_payload(**changes):
    basis = {**payload(False), **changes}
    return {"_cuda_payload": {k: v for k, v in basis.items() if v is not KeyError}}


SHORT_TABLES = [t[:-1] if l == 2 else t for l, t in enumerate(sampled_tables())]


@pytest.mark.parametrize(
    "changes, error, message",
    [
        ({"_cuda_payload": None}, ValueError, "C00PSMLFF CUDA backend requires its prepared basis payload"),
        ({"_cuda_payload": None, "species": []}, ValueError,
         "C00PSMLFF CUDA backend requires its prepared basis payload"),
        ({"_cuda_payload": 5}, ValueError, "_cuda_payload must be an object"),
        (with_payload(radial_counts=KeyError), KeyError, "radial_counts"),
        ({"species": []}, ValueError, "invalid C00PSMLFF CUDA basis payload"),
        ({"l_max": -1}, ValueError, "invalid C00PSMLFF CUDA basis payload"),
        ({"l_max": 3}, ValueError, "invalid C00PSMLFF CUDA basis payload"),
        ({"r_cut": 0.0}, ValueError, "invalid C00PSMLFF CUDA basis payload"),
        ({"r_cut": float("nan")}, ValueError, "invalid C00PSMLFF CUDA basis payload"),
        ({"radial_sigma": -0.1}, ValueError, "invalid C00PSMLFF CUDA basis payload"),
        (with_payload(basis_norms=[[1.0, 1.0], [1.0, 1.0]]), ValueError, "invalid C00PSMLFF CUDA basis payload"),
        (with_payload(basis_values=None), ValueError, "invalid C00PSMLFF CUDA basis payload"),
        ({"cutoff_function": "cos"}, ValueError, "invalid C00PSMLFF cutoff function"),
        ({"cutoff_function": "cos", "l_max": 9}, ValueError, "invalid C00PSMLFF CUDA basis payload"),
        ({"radial_sigma": 0.5, **with_payload(basis_values=SHORT_TABLES)}, ValueError,
         "C00PSMLFF CUDA radial table has an unexpected size"),
        ({"_cuda_feature_count": None}, ValueError, "C00PSMLFF CUDA feature count mismatch"),
        ({"_cuda_feature_count": 26}, ValueError, "C00PSMLFF CUDA feature count mismatch"),
        ({"include_radial": False, "include_angular": False, "_cuda_feature_count": 27}, ValueError,
         "C00PSMLFF CUDA feature count mismatch"),
        (with_payload(basis_zeros=3.0), TypeError, "Object of type 'float' is not an instance of 'sequence'"),
        (with_payload(basis_zeros=[[1.0, 2.0], ["a", "b"], [1.0]]), ValueError,
         "basis_zeros must be a sequence of numeric arrays"),
        (with_payload(basis_norms=[[1.0, 2.0], np.ones((2, 1)), [1.0]]), ValueError,
         "basis_norms must contain one-dimensional arrays"),
        (with_payload(radial_counts=[2, 2.5, 1]), RuntimeError, "Unable to cast"),
        # Beyond the documented checks: payloads the kernel could not read safely.
        (with_payload(radial_counts=[2, -1, 1]), ValueError, "invalid C00PSMLFF CUDA basis payload"),
        (with_payload(basis_zeros=[[1.0, 2.0], [1.0], [1.0]]), ValueError, "invalid C00PSMLFF CUDA basis payload"),
        ({"super_vector": True, "angular_weight": -1.0}, ValueError, "invalid C00PSMLFF CUDA basis payload"),
        # NaN or infinite numbers the kernel reads, and norms it divides by
        ({"super_vector": True, "radial_weight": float("nan")}, ValueError, "invalid C00PSMLFF CUDA basis payload"),
        ({"super_vector": True, "angular_weight": float("inf")}, ValueError, "invalid C00PSMLFF CUDA basis payload"),
        (with_payload(basis_zeros=[[1.0, float("nan")], [1.0, 2.0], [1.0]]), ValueError,
         "invalid C00PSMLFF CUDA basis payload"),
        (with_payload(basis_norms=[[1.0, 2.0], [float("inf"), 2.0], [1.0]]), ValueError,
         "invalid C00PSMLFF CUDA basis payload"),
        (with_payload(basis_norms=[[1.0, 2.0], [1.0, 2.0], [0.0]]), ValueError, "invalid C00PSMLFF CUDA basis payload"),
        ({"radial_sigma": 0.5, **with_payload(basis_values=[t * np.nan if l == 1 else t
                                                            for l, t in enumerate(sampled_tables())])},
         ValueError, "invalid C00PSMLFF CUDA basis payload"),
        ({"l_max": 21, "_cuda_payload": {"radial_counts": [1] * 22, "basis_zeros": [[1.0]] * 22,
                                         "basis_norms": [[1.0]] * 22, "basis_values": [[]] * 22}},
         ValueError, "invalid C00PSMLFF CUDA basis payload"),
    ],
)
def test_bad_settings_are_refused(cuda, make_batch, changes, error, message):
    backend = cuda.CudaBackend(C00PS, {**BESSEL, **changes})
    with pytest.raises(error, match=message):
        backend.compute(molecule(make_batch))
    backend.close()


def test_tables_are_checked_only_when_sampled(cuda, make_batch):
    settings = {**BESSEL, **with_payload(basis_values=SHORT_TABLES)}
    values = compute(cuda, molecule(make_batch), settings)["values"]
    np.testing.assert_allclose(values, reference_rows(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False, BESSEL),
                               rtol=1e-10, atol=1e-12)


def test_mapping_payload_and_list_inputs_are_accepted(cuda, make_batch):
    class Basis:  # a mapping that is not a dict
        def __init__(self, items):
            self.items_ = items

        def keys(self):
            return self.items_.keys()

        def __getitem__(self, key):
            return self.items_[key]

    basis = {"radial_counts": RADIAL_COUNTS, "basis_zeros": ZEROS, "basis_norms": tuple(NORMS),
             "basis_values": [[0]] * 3}
    values = compute(cuda, molecule(make_batch), {**BESSEL, "_cuda_payload": Basis(basis)})["values"]
    np.testing.assert_array_equal(values, compute(cuda, molecule(make_batch), BESSEL)["values"])


def test_failed_upload_of_a_first_compute_names_its_table_and_the_next_compute_recovers(cuda, standin, make_batch):
    tables = ["species", "radial counts", "zero offsets", "norm offsets", "table offsets", "zeros", "norms",
              "radial tables", "coefficient offsets"]
    assert_first_compute_allocations_end_with(
        cuda, standin, C00PS, SAMPLED, molecule(make_batch),
        [f"could not upload C00PS {table}" for table in tables] + [OUTPUT_FAILURE, WORKSPACE_FAILURE],
    )


@pytest.mark.parametrize("settings", [BESSEL, SAMPLED], ids=["bessel", "sampled"])
def test_second_identical_compute_allocates_nothing(cuda, standin, make_batch, settings):
    backend = cuda.CudaBackend(C00PS, settings)
    assert_second_compute_allocates_nothing(standin, backend, make_batch([MOLECULE, EMPTY, PERIODIC]))
    backend.close()


def test_changed_settings_take_effect(cuda, make_batch):
    batch = both(make_batch)
    settings = {**BESSEL, "_cuda_payload": payload(False)}
    backend = cuda.CudaBackend(C00PS, settings)
    backend.compute(batch)
    # The backend reads the caller's dict: an array changed in place is seen.
    settings["_cuda_payload"]["basis_norms"][1][0] = 0.6
    np.testing.assert_allclose(backend.compute(batch)["values"], both_reference(settings), rtol=1e-10, atol=1e-12)
    settings["cutoff_function"] = "mo"
    np.testing.assert_allclose(backend.compute(batch)["values"], both_reference(settings), rtol=1e-10, atol=1e-12)
    backend.close()
