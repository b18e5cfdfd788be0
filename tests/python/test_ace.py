""""ACE" against a NumPy/SciPy transcription of the one-particle basis and the
feature products over a brute-force periodic neighbour search, with a small
hand-made basis payload; invariances, payload checks and errors."""
import copy

import numpy as np
import pytest
from scipy import special

from conftest import OUTPUT_FAILURE, WORKSPACE_FAILURE, assert_first_compute_allocations_end_with
from conftest import assert_second_compute_allocates_nothing, compute_once
from references import periodic_images, random_rotation
from structures import (
    EMPTY, MOLECULE, MOLECULE_NUMBERS, MOLECULE_POSITIONS, PERIODIC, PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC,
    molecule, periodic_cell
)

ACE = "ACE"


# A basis functions (neighbour species, n, l, m).
BASIS = (
    [(0, 1, 0, 0), (1, 1, 0, 0)]
    + [(0, 2, 1, m) for m in (-1, 0, 1)]  # 2..4
    + [(1, 1, 1, m) for m in (-1, 0, 1)]  # 5..7
    + [(0, 3, 2, m) for m in range(-2, 3)]  # 8..12
    + [(1, 2, 3, 1)]  # 13: order 3, reached only through "N"
)


def invariant_terms(first, second, l, coefficient=1.0):
    """sum_m (-1)^m A_{first+l+m} A_{second+l-m}: the rotation-invariant
    contraction of two order-l channels starting at first and second."""
    return [(coefficient * (-1) ** m, [first + l + m, second + l - m]) for m in range(-l, l + 1)]


# Features per centre species as (coefficient, channels) terms; H has five
# (the last one, Re A_13, is not rotation invariant), O has two.
H_FEATURES = [
    [(1.0, [0])],
    invariant_terms(2, 2, 1),
    invariant_terms(2, 5, 1, 0.5),
    [(0.75, []), (-0.3, [0, 1, 1])],  # a term without factors adds its coefficient
    [(1.0, [13])],
]
O_FEATURES = [[(1.0, [1])], invariant_terms(8, 8, 2)]
FEATURE_COUNT = 5
INVARIANT_COLUMNS = [0, 1, 2, 3]


def flatten_payload(basis, features_by_species):
    feature_offsets, term_offsets, channel_offsets = [0], [0], [0]
    channels, coefficients = [], []
    for features in features_by_species:
        for terms in features:
            for coefficient, factors in terms:
                coefficients.append(coefficient)
                channels.extend(factors)
                channel_offsets.append(len(channels))
            term_offsets.append(len(coefficients))
        feature_offsets.append(len(term_offsets) - 1)
    species, radial, angular, magnetic = (list(column) for column in zip(*basis))
    return {
        "base_species": species,
        "base_radial": np.array(radial, dtype=np.int32),
        "base_angular": angular,
        "base_magnetic": magnetic,
        "radial_a": [0.8, 1.1, -0.6],
        "radial_b": np.array([0.0, -0.4, 0.9]),
        "radial_c": [0.0, 0.0, 0.3],
        "center_feature_offsets": feature_offsets,
        "feature_term_offsets": np.array(term_offsets, dtype=np.int64),
        "term_channel_offsets": channel_offsets,
        "term_channels": channels,
        "term_coefficients": np.array(coefficients),
        "radial_p_right": 1,
        "radial_p_left": 2,
        "radial_t_right": 3.0,  # x > 3 below r ~ 1.02: the O-H bonds of the molecule
        "radial_t_left": 0.5,  # x < 0.5 beyond r ~ 3.95: far periodic images
    }


PAYLOAD = flatten_payload(BASIS, [H_FEATURES, O_FEATURES])
SETTINGS = {"species": [1, 8], "_cuda_feature_count": FEATURE_COUNT, "_cuda_payload": PAYLOAD}
# Another scaling, no envelope bounds, explicit orders.
OPEN_SETTINGS = {
    **SETTINGS,
    "rcut": 3.6,
    "r0": 2.0,
    "trans": {"a": 0.5, "p": 1.5},
    "N": 0,
    "_cuda_payload": {**PAYLOAD, "radial_p_left": 0, "radial_p_right": 0, "max_angular": 4, "max_radial": 2},
}


# ------------------------------------------------------------ reference


def radial_values(x, payload, max_radial):
    values = np.zeros(max_radial)
    p_left, p_right = payload["radial_p_left"], payload["radial_p_right"]
    t_left, t_right = payload["radial_t_left"], payload["radial_t_right"]
    if (p_left > 0 and x < t_left) or (p_right > 0 and x > t_right):
        return values
    a, b, c = (np.asarray(payload[key], dtype=float) for key in ("radial_a", "radial_b", "radial_c"))
    values[0] = a[0] * (x - t_left) ** p_left * (x - t_right) ** p_right
    for k in range(1, max_radial):
        values[k] = (x * a[k] + b[k]) * values[k - 1] + (c[k] * values[k - 2] if k >= 2 else 0.0)
    return values


def reference_rows(numbers, positions, cell, periodic, settings):
    payload = settings["_cuda_payload"]
    species = list(settings["species"])
    rcut = settings.get("rcut", 5.0)
    r0 = settings.get("r0", 2.5)
    trans = settings.get("trans", {})
    a, p = trans.get("a", 1.0), trans.get("p", 2.0)
    max_radial = payload.get("max_radial", len(payload["radial_a"]))
    max_angular = payload.get("max_angular", settings.get("N", 3))
    basis = list(zip(payload["base_species"], payload["base_radial"], payload["base_angular"], payload["base_magnetic"]))
    feature_offsets = list(payload["center_feature_offsets"])
    term_offsets = list(payload["feature_term_offsets"])
    channel_offsets = list(payload["term_channel_offsets"])
    rows = np.zeros((len(numbers), settings["_cuda_feature_count"]))
    for i, number in enumerate(numbers):
        if number not in species:
            continue
        center = species.index(number)
        A = np.zeros(len(basis), dtype=complex)
        for j, image, v in periodic_images(positions, cell, periodic, i, rcut):
            r = np.linalg.norm(v)
            if (j == i and not any(image)) or r > rcut or numbers[j] not in species:
                continue
            radial = radial_values(((a + r0) / (r + a)) ** p, payload, max_radial)
            theta, phi = np.arccos(np.clip(v[2] / r, -1.0, 1.0)), np.arctan2(v[1], v[0])
            for b, (s, n, l, m) in enumerate(basis):
                if s == species.index(numbers[j]) and 1 <= n <= max_radial and l <= max_angular:
                    A[b] += radial[n - 1] * special.sph_harm_y(l, m, theta, phi)
        first = feature_offsets[center]
        for f in range(first, feature_offsets[center + 1]):
            value = 0.0
            for t in range(term_offsets[f], term_offsets[f + 1]):
                z = complex(payload["term_coefficients"][t])
                for c in range(channel_offsets[t], channel_offsets[t + 1]):
                    z *= A[payload["term_channels"][c]]
                value += z.real
            rows[i, f - first] = value
    return rows


# ------------------------------------------------------------ helpers


def compute(cuda, batch, settings):
    return compute_once(cuda, ACE, batch, settings)


def with_payload(**changes):
    settings = copy.deepcopy(SETTINGS)
    settings["_cuda_payload"].update(changes)
    return settings


# ------------------------------------------------------------ values


@pytest.mark.parametrize("settings", [SETTINGS, OPEN_SETTINGS], ids=["default-scaling", "open-envelope"])
def test_molecule_and_periodic_cell_match_the_reference(cuda, make_batch, settings):
    batch = make_batch([MOLECULE, PERIODIC])  # rcut beyond the cell: many images
    result = compute(cuda, batch, settings)
    expected = np.vstack(
        [
            reference_rows(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False, settings),
            reference_rows(PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True, settings),
        ]
    )
    assert result["values"].shape == (9, FEATURE_COUNT)
    assert result["level"] == "atom"
    np.testing.assert_array_equal(result["row_offsets"], [0, 6, 9])
    assert result["labels"] == [f"ACE:{k}" for k in range(FEATURE_COUNT)]
    assert result["metadata"]["descriptor"] == ACE
    # Every listed atom has non-zero features; the unlisted carbon and the
    # columns past the oxygen's two features stay zero.
    listed = [k for k, z in enumerate(MOLECULE_NUMBERS + PERIODIC_NUMBERS) if z != 6]
    assert np.all(np.any(expected[listed] != 0.0, axis=1))
    assert not np.any(result["values"][3])
    oxygens = [k for k, z in enumerate(MOLECULE_NUMBERS + PERIODIC_NUMBERS) if z == 8]
    assert not np.any(result["values"][oxygens, 2:])
    np.testing.assert_allclose(result["values"], expected, rtol=1e-10, atol=1e-12)


def test_envelope_bound_and_default_order(cuda, make_batch):
    batch = molecule(make_batch)
    values = compute(cuda, batch, SETTINGS)["values"]
    # The bonded hydrogens see their oxygen at x > t_right: without that bound
    # it contributes.
    unbounded = compute(cuda, batch, with_payload(radial_p_right=0))["values"]
    assert not np.allclose(values[1], unbounded[1])
    # Without "max_angular" the largest order is "N", 3 by default; A_13 of
    # order 3 then feeds column 4.
    for settings in ({**SETTINGS, "N": 3}, with_payload(max_angular=3), {**with_payload(max_angular=3), "N": 1}):
        np.testing.assert_array_equal(compute(cuda, batch, settings)["values"], values)
    assert np.any(values[:, 4] != 0.0)


def test_rotation_translation_and_permutation_invariance(cuda, make_batch):
    reference = compute(cuda, molecule(make_batch), SETTINGS)["values"][:, INVARIANT_COLUMNS]
    rotation = random_rotation(11)
    moved = MOLECULE_POSITIONS @ rotation.T + [4.0, -2.5, 11.0]
    order = [3, 0, 5, 1, 4, 2]
    permuted = compute(cuda, molecule(make_batch, moved[order], [MOLECULE_NUMBERS[k] for k in order]), SETTINGS)
    np.testing.assert_allclose(permuted["values"][:, INVARIANT_COLUMNS], reference[order], rtol=1e-9, atol=1e-11)

    periodic = compute(cuda, periodic_cell(make_batch), SETTINGS)["values"][:, INVARIANT_COLUMNS]
    rotated = compute(
        cuda, periodic_cell(make_batch, PERIODIC_POSITIONS @ rotation.T + 0.37, TRICLINIC @ rotation.T), SETTINGS
    )["values"][:, INVARIANT_COLUMNS]
    np.testing.assert_allclose(rotated, periodic, rtol=1e-9, atol=1e-11)


def test_batch_without_atoms_never_reads_the_envelope(cuda, make_batch):
    settings = copy.deepcopy(SETTINGS)
    for key in ("radial_p_right", "radial_p_left", "radial_t_right", "radial_t_left"):
        del settings["_cuda_payload"][key]
    empty = make_batch([EMPTY])
    result = compute(cuda, empty, settings)
    assert result["values"].shape == (0, FEATURE_COUNT)
    np.testing.assert_array_equal(result["row_offsets"], [0, 0])


def test_missing_envelope_key_fails_after_the_uploads_and_frees_them(cuda, standin, make_batch):
    settings = copy.deepcopy(SETTINGS)
    del settings["_cuda_payload"]["radial_t_left"]
    backend = cuda.CudaBackend(ACE, settings)
    with pytest.raises(KeyError, match="radial_t_left"):
        backend.compute(molecule(make_batch))
    before = standin.bytes_in_use()
    with pytest.raises(KeyError):
        backend.compute(molecule(make_batch))
    assert standin.bytes_in_use() == before
    backend.close()


def test_feature_count_comes_from_the_setting(cuda, make_batch):
    backend = cuda.CudaBackend(ACE, {**SETTINGS, "_cuda_feature_count": 7})
    assert backend.feature_count == 7
    values = backend.compute(molecule(make_batch))["values"]
    assert values.shape == (6, 7)
    np.testing.assert_array_equal(values[:, FEATURE_COUNT:], 0.0)
    backend.close()


# ------------------------------------------------------------ errors

INVALID = "invalid ACE CUDA basis payload"


@pytest.mark.parametrize(
    "settings",
    [
        {**SETTINGS, "species": []},
        {**SETTINGS, "species": None},
        with_payload(base_radial=[1] * (len(BASIS) - 1)),
        with_payload(base_magnetic=[0] * (len(BASIS) + 1)),
        with_payload(base_species=[], base_radial=[], base_angular=[], base_magnetic=[]),
        with_payload(base_species=[0] * 2049, base_radial=[1] * 2049, base_angular=[0] * 2049,
                     base_magnetic=[0] * 2049),
        with_payload(radial_a=[], radial_b=[], radial_c=[]),
        with_payload(radial_b=[0.0, 1.0]),
        with_payload(radial_c=[0.0] * 4),
        with_payload(center_feature_offsets=[0, 5]),
        with_payload(center_feature_offsets=[0, 5, 6]),  # feature_term_offsets one too long
        with_payload(term_channel_offsets=[]),
        with_payload(term_channels=PAYLOAD["term_channels"][:-1]),
        with_payload(term_coefficients=list(PAYLOAD["term_coefficients"]) + [1.0]),
        {**SETTINGS, "_cuda_feature_count": None},
        {**SETTINGS, "_cuda_feature_count": 0},
        with_payload(max_radial=0),
        with_payload(max_radial=257),
        with_payload(max_angular=-1),
        with_payload(max_angular=21),
        {**SETTINGS, "rcut": 0.0},
        {**SETTINGS, "rcut": float("nan")},
        {**SETTINGS, "r0": -1.0},
        {**SETTINGS, "trans": {"p": 0.0}},
        {**SETTINGS, "trans": {"p": float("nan")}},
        # Tables that the kernel would read or write out of bounds.
        with_payload(max_radial=4),
        {**SETTINGS, "N": 2},  # a basis function of order 3
        with_payload(base_magnetic=[0, 0, -1, 0, 1, -1, 0, 1, -2, -1, 0, 1, 3, 1]),
        with_payload(term_channels=[len(BASIS)] + list(PAYLOAD["term_channels"][1:])),
        with_payload(term_channels=[-1] + list(PAYLOAD["term_channels"][1:])),
        with_payload(feature_term_offsets=[0, 1, 4, 7, 9, 10, 11, 20]),
        with_payload(term_channel_offsets=[0, -1] + list(PAYLOAD["term_channel_offsets"][2:])),
        {**SETTINGS, "_cuda_feature_count": 4},  # H has five features
    ],
)
def test_inconsistent_payloads_are_refused(cuda, make_batch, settings):
    backend = cuda.CudaBackend(ACE, settings)
    with pytest.raises(ValueError, match=f"^{INVALID}$"):
        backend.compute(molecule(make_batch))
    backend.close()


def test_missing_payload_and_keys(cuda, make_batch):
    batch = molecule(make_batch)
    for settings in ({"species": [1, 8], "_cuda_feature_count": 5}, {**SETTINGS, "_cuda_payload": None}):
        with pytest.raises(ValueError, match="^ACE CUDA backend requires its generated basis payload$"):
            compute(cuda, batch, settings)
    settings = copy.deepcopy(SETTINGS)
    del settings["_cuda_payload"]["term_channels"]
    with pytest.raises(KeyError, match="term_channels"):
        compute(cuda, batch, settings)
    # A mapping that is not a dict goes through dict().
    mapped = {**SETTINGS, "_cuda_payload": list(PAYLOAD.items())}
    np.testing.assert_array_equal(compute(cuda, batch, mapped)["values"], compute(cuda, batch, SETTINGS)["values"])


def test_failed_upload_of_a_first_compute_names_its_table_and_the_next_compute_recovers(cuda, standin, make_batch):
    tables = ["species", "base species", "base radial indices", "base angular indices", "magnetic indices",
              "radial recurrence", "radial recurrence offset", "radial recurrence second offset",
              "center feature offsets", "feature term offsets", "term channel offsets", "term channels",
              "term coefficients"]
    uploads = [f"could not upload ACE {table}" for table in tables]
    assert_first_compute_allocations_end_with(
        cuda, standin, ACE, SETTINGS, make_batch([MOLECULE, PERIODIC]), uploads + [OUTPUT_FAILURE, WORKSPACE_FAILURE]
    )


@pytest.mark.parametrize("settings", [SETTINGS, OPEN_SETTINGS], ids=["default-scaling", "open-envelope"])
def test_second_identical_compute_allocates_nothing(cuda, standin, make_batch, settings):
    backend = cuda.CudaBackend(ACE, settings)
    assert_second_compute_allocates_nothing(standin, backend, make_batch([MOLECULE, EMPTY, PERIODIC]))
    backend.close()


def test_changed_basis_and_envelope_take_effect(cuda, make_batch):
    batch = make_batch([MOLECULE, PERIODIC])
    settings = copy.deepcopy(SETTINGS)
    backend = cuda.CudaBackend(ACE, settings)
    backend.compute(batch)
    # The backend reads the caller's dict: a table changed in place is seen,
    # and the envelope is read on every call.
    settings["_cuda_payload"]["term_coefficients"][1:] *= 2.0
    settings["_cuda_payload"]["radial_p_right"] = 0
    expected = np.vstack(
        [
            reference_rows(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False, settings),
            reference_rows(PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True, settings),
        ]
    )
    np.testing.assert_allclose(backend.compute(batch)["values"], expected, rtol=1e-10, atol=1e-12)
    backend.close()
