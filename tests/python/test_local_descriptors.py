""""SphericalExpansion", "SoapRadialSpectrum" and "SoapPowerSpectrum" against
a NumPy/SciPy transcription of the expansion, and their invariances."""
import math

import numpy as np
import pytest

from conftest import assert_steady_second_compute, compute_once as compute, counted_compute
from conftest import assert_lasting_failure_fails_the_fresh_start, first_compute_failure_messages
from references import gto_density_radial_functions, periodic_images, random_rotation, real_harmonics
from structures import EMPTY, TRICLINIC

EXPANSION, RADIAL, POWER = "SphericalExpansion", "SoapRadialSpectrum", "SoapPowerSpectrum"

MOLECULE_NUMBERS = [8, 1, 1, 6, 7, 1]  # 7 is not a listed species
MOLECULE_POSITIONS = np.array(
    [
        [0.00, 0.00, 0.00],
        [0.96, 0.10, -0.05],
        [-0.30, 0.91, 0.20],
        [1.45, 1.55, 0.70],
        [-1.20, -0.85, 1.10],
        [2.30, 0.35, 2.60],
    ]
)
PERIODIC_NUMBERS = [14, 6, 14]
PERIODIC_POSITIONS = np.array([[0.1, 0.2, 0.3], [1.6, 1.1, 1.9], [2.4, 2.2, 0.4]])


# ------------------------------------------------------------ reference


def neighbor_vectors(positions, cell, periodic, i, cutoff):
    """(j, vector) of every neighbour of atom i within the cutoff over the
    periodic images, the atom's own zero image included."""
    return [
        (j, vector)
        for j, image, vector in periodic_images(positions, cell, periodic, i, cutoff)
        if vector @ vector <= cutoff * cutoff
    ]


def reference_coefficients(numbers, positions, cell, periodic, species, cutoff, width, max_radial, max_angular):
    """c[atom, s, n, l^2 + l + m] of one structure."""
    count, harmonics = max_radial + 1, (max_angular + 1) ** 2
    coefficients = np.zeros((len(numbers), len(species), count, harmonics))
    for i in range(len(numbers)):
        for j, vector in neighbor_vectors(positions, cell, periodic, i, cutoff):
            if numbers[j] not in species:
                continue
            s = species.index(numbers[j])
            r = math.sqrt(vector @ vector)
            radial = gto_density_radial_functions(r, count, max_angular, cutoff, width)
            y = real_harmonics(max_angular, vector)
            for l in range(max_angular + 1):
                block = slice(l * l, (l + 1) ** 2)
                coefficients[i, s, :, block] += np.outer(radial[l], y[block])
    return coefficients


def species_pairs(count):
    return [(s1, s2) for s1 in range(count) for s2 in range(s1, count)]


def reference_rows(name, numbers, coefficients, species, max_radial, max_angular):
    count, channels, n_species = max_radial + 1, max_angular + 1, len(species)
    blocks = []
    for c in coefficients:
        if name == RADIAL:
            block = c[:, :, 0].reshape(-1)
        elif name == POWER:
            block = []
            for s1, s2 in species_pairs(n_species):
                weight = 1.0 if s1 == s2 else math.sqrt(2.0)
                for l in range(channels):
                    part = slice(l * l, (l + 1) ** 2)
                    products = c[s1][:, part] @ c[s2][:, part].T  # (n1, n2)
                    block.append(weight * (-1) ** l / math.sqrt(2 * l + 1) * products.reshape(-1))
            block = np.concatenate(block)
        else:
            block = c.transpose(0, 2, 1).reshape(-1)  # (s, lm, n): n fastest
        blocks.append(block)
    width = len(blocks[0]) if blocks else 0
    rows = np.zeros((len(numbers), n_species * width))
    for i, number in enumerate(numbers):
        if number in species:
            centre = species.index(number)
            rows[i, centre * width:(centre + 1) * width] = blocks[i]
    return rows


# ------------------------------------------------------------ helpers


def config(species, cutoff=6.0, density_width=0.3, max_radial=6, max_angular=4):
    return {
        "species": list(species),
        "cutoff": cutoff,
        "density_width": density_width,
        "max_radial": max_radial,
        "max_angular": max_angular,
    }


def molecule_batch(make_batch, positions=MOLECULE_POSITIONS, numbers=MOLECULE_NUMBERS):
    return make_batch([(numbers, positions, None, False)])


# ------------------------------------------------------------ values


@pytest.mark.parametrize("name", [EXPANSION, RADIAL, POWER])
@pytest.mark.parametrize(
    "structure, orders",
    [
        ("molecule", (4, 3)),
        ("molecule", (6, 4)),
        ("periodic", (3, 2)),
    ],
)
def test_rows_match_the_reference_transcription(cuda, make_batch, name, structure, orders):
    species = [1, 6, 8, 14]
    max_radial, max_angular = orders
    if structure == "molecule":
        numbers, positions, cell, periodic, cutoff = MOLECULE_NUMBERS, MOLECULE_POSITIONS, np.zeros((3, 3)), False, 3.0
    else:
        numbers, positions, cell, periodic, cutoff = PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True, 3.7
    batch = make_batch([(numbers, positions, cell if periodic else None, periodic)])
    settings = config(species, cutoff=cutoff, max_radial=max_radial, max_angular=max_angular, density_width=0.35)
    result = compute(cuda, name, batch, settings)

    coefficients = reference_coefficients(
        numbers, positions, cell, periodic, species, cutoff, 0.35, max_radial, max_angular
    )
    expected = reference_rows(name, numbers, coefficients, species, max_radial, max_angular)
    assert result["values"].shape == expected.shape
    assert result["level"] == "atom"
    np.testing.assert_allclose(result["values"], expected, rtol=1e-9, atol=1e-11)


def test_highest_angular_order_matches_the_reference(cuda, make_batch):
    positions = np.array([[0.0, 0.0, 0.0], [0.7, -1.1, 0.9], [-0.4, 0.3, -1.3]])
    numbers = [6, 6, 6]
    batch = make_batch([(numbers, positions, None, False)])
    result = compute(cuda, EXPANSION, batch, config([6], cutoff=2.5, max_radial=1, max_angular=31))
    coefficients = reference_coefficients(numbers, positions, None, False, [6], 2.5, 0.3, 1, 31)
    expected = reference_rows(EXPANSION, numbers, coefficients, [6], 1, 31)
    assert result["values"].shape == (3, 2 * 32 * 32)
    np.testing.assert_allclose(result["values"], expected, rtol=1e-8, atol=1e-12)


def test_batch_rows_follow_the_structures(cuda, make_batch):
    """Two structures in one batch give the rows of each computed alone."""
    species = [1, 6, 8, 14]
    settings = config(species, cutoff=3.5, max_radial=3, max_angular=2)
    molecule = (MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False)
    crystal = (PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True)
    together = compute(cuda, POWER, make_batch([molecule, crystal]), settings)
    alone = [compute(cuda, POWER, make_batch([s]), settings)["values"] for s in (molecule, crystal)]
    np.testing.assert_array_equal(together["values"], np.vstack(alone))
    np.testing.assert_array_equal(together["row_offsets"], [0, 6, 9])


# ------------------------------------------------------------ invariances


def wigner_matrix(l, rotation):
    """D with Y_l(R u) = D Y_l(u), fitted from sampled directions."""
    directions = np.random.default_rng(l).normal(size=(4 * l + 8, 3))
    before = real_harmonics(l, directions)[:, l * l:]
    after = real_harmonics(l, directions @ rotation.T)[:, l * l:]
    transposed, *_ = np.linalg.lstsq(before, after, rcond=None)
    return transposed.T


def test_spectra_are_rotation_invariant_and_the_expansion_rotates_covariantly(cuda, make_batch):
    species, max_radial, max_angular = [1, 6, 8], 4, 4
    settings = config(species, cutoff=3.2, max_radial=max_radial, max_angular=max_angular)
    rotation = random_rotation(3)
    original = molecule_batch(make_batch)
    rotated = molecule_batch(make_batch, MOLECULE_POSITIONS @ rotation.T)
    for name in (RADIAL, POWER):
        np.testing.assert_allclose(
            compute(cuda, name, rotated, settings)["values"],
            compute(cuda, name, original, settings)["values"],
            rtol=1e-10,
            atol=1e-12,
        )

    count, harmonics = max_radial + 1, (max_angular + 1) ** 2
    shape = (len(MOLECULE_NUMBERS), len(species), len(species), harmonics, count)  # centre, s, lm, n
    before = compute(cuda, EXPANSION, original, settings)["values"].reshape(shape)
    after = compute(cuda, EXPANSION, rotated, settings)["values"].reshape(shape)
    assert np.abs(before[:, :, :, 1:, :]).max() > 1e-3  # the check below is not vacuous
    for l in range(max_angular + 1):
        part = slice(l * l, (l + 1) ** 2)
        expected = np.einsum("mk,csakn->csamn", wigner_matrix(l, rotation), before[:, :, :, part, :])
        np.testing.assert_allclose(after[:, :, :, part, :], expected, rtol=1e-8, atol=1e-11)


def test_translation_and_permutation_invariance(cuda, make_batch):
    species = [1, 6, 8, 14]
    settings = config(species, cutoff=3.4, max_radial=3, max_angular=3)
    reference = compute(cuda, EXPANSION, molecule_batch(make_batch), settings)["values"]
    shifted = compute(cuda, EXPANSION, molecule_batch(make_batch, MOLECULE_POSITIONS + [5.3, -2.1, 11.7]), settings)
    np.testing.assert_allclose(shifted["values"], reference, rtol=1e-9, atol=1e-11)

    order = np.array([3, 0, 5, 1, 4, 2])
    permuted = compute(
        cuda,
        EXPANSION,
        molecule_batch(make_batch, MOLECULE_POSITIONS[order], [MOLECULE_NUMBERS[k] for k in order]),
        settings,
    )
    np.testing.assert_allclose(permuted["values"], reference[order], rtol=1e-12, atol=1e-14)

    crystal = compute(cuda, POWER, make_batch([(PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True)]), settings)
    moved = make_batch([(PERIODIC_NUMBERS, PERIODIC_POSITIONS + [0.77, -1.9, 0.4], TRICLINIC, True)])
    np.testing.assert_allclose(compute(cuda, POWER, moved, settings)["values"], crystal["values"], rtol=1e-9,
                               atol=1e-11)


# ------------------------------------------------------------ edge cases


def test_self_pair_contributes_only_at_l_zero(cuda, make_batch):
    species, max_radial, max_angular = [1, 6], 3, 3
    batch = make_batch([([6], [[0.4, -0.2, 1.0]], None, False)])
    values = compute(cuda, EXPANSION, batch, config(species, max_radial=max_radial, max_angular=max_angular))["values"]
    count, harmonics = max_radial + 1, (max_angular + 1) ** 2
    blocks = values.reshape(len(species), len(species), harmonics, count)  # centre, s, lm, n
    expected = np.zeros_like(blocks)
    y00 = 0.5 / math.sqrt(math.pi)
    expected[1, 1, 0, :] = gto_density_radial_functions(0.0, count, 0, 6.0, 0.3)[0] * y00
    assert np.all(expected[1, 1, 0, :] != 0.0)
    np.testing.assert_allclose(blocks, expected, rtol=1e-11, atol=0.0)


def test_neighbor_exactly_at_the_cutoff_contributes_nothing(cuda, make_batch):
    settings = config([1], cutoff=2.5, max_radial=3, max_angular=2)
    isolated = compute(cuda, POWER, make_batch([([1], [[0.0, 0.0, 0.0]], None, False)]), settings)["values"]
    at_cutoff = make_batch([([1, 1], [[0.0, 0.0, 0.0], [0.0, 0.0, 2.5]], None, False)])
    np.testing.assert_array_equal(compute(cuda, POWER, at_cutoff, settings)["values"], np.vstack([isolated] * 2))
    inside = make_batch([([1, 1], [[0.0, 0.0, 0.0], [0.0, 0.0, 2.4999]], None, False)])
    assert not np.array_equal(compute(cuda, POWER, inside, settings)["values"][0], isolated[0])


def test_power_spectrum_layout_pairs_and_signs(cuda, make_batch):
    """Blocks (0, 0), (0, 1), (1, 1) of L1 N^2 values; the cross block carries
    sqrt(2); same-species l = 1 values are -1/sqrt(3) times a sum of squares."""
    species, max_radial, max_angular = [1, 8], 2, 1
    count, channels = max_radial + 1, max_angular + 1
    settings = config(species, cutoff=3.0, max_radial=max_radial, max_angular=max_angular)
    batch = molecule_batch(make_batch)
    power = compute(cuda, POWER, batch, settings)["values"]
    expansion = compute(cuda, EXPANSION, batch, settings)["values"]
    pair_width = channels * count * count
    assert power.shape == (6, 2 * 3 * pair_width)

    oxygen = 0  # centre block 1 (species 8)
    block = power[oxygen, 3 * pair_width:].reshape(3, channels, count, count)
    c = expansion[oxygen, 2 * count * channels**2:].reshape(2, channels**2, count)  # s, lm, n
    np.testing.assert_allclose(block[0, 0], np.outer(c[0, 0], c[0, 0]), rtol=1e-12)
    np.testing.assert_allclose(block[1, 0], math.sqrt(2.0) * np.outer(c[0, 0], c[1, 0]), rtol=1e-12)
    np.testing.assert_allclose(block[2, 1], -(c[1, 1:4].T @ c[1, 1:4]) / math.sqrt(3.0), rtol=1e-12, atol=1e-15)
    assert np.all(np.diag(block[0, 1]) <= 0.0) and np.any(np.diag(block[0, 1]) < 0.0)
    np.testing.assert_array_equal(power[oxygen, :3 * pair_width], 0.0)
    np.testing.assert_array_equal(power[4], 0.0)  # nitrogen is not a listed species


def test_radial_spectrum_ignores_max_angular(cuda, make_batch):
    batch = molecule_batch(make_batch)
    low = compute(cuda, RADIAL, batch, config([1, 8], cutoff=3.0, max_angular=0))
    high = compute(cuda, RADIAL, batch, config([1, 8], cutoff=3.0, max_angular=31))
    assert high["values"].shape == (6, 2 * 2 * 7)
    np.testing.assert_array_equal(high["values"], low["values"])


@pytest.mark.parametrize("name", [EXPANSION, RADIAL, POWER])
@pytest.mark.parametrize("max_angular", [32, -1])
def test_angular_orders_outside_0_to_31_are_refused(cuda, make_batch, name, max_angular):
    with pytest.raises(ValueError) as error:
        compute(cuda, name, molecule_batch(make_batch), config([1], max_angular=max_angular))
    if max_angular == 32:
        assert str(error.value) == "CUDA local descriptors support max_angular up to 31"


@pytest.mark.parametrize(
    "overrides, message",
    [
        ({"cutoff": 0.0}, "invalid local descriptor descriptor parameters"),
        ({"cutoff": math.nan}, "invalid local descriptor descriptor parameters"),
        ({"density_width": -0.1}, "invalid local descriptor descriptor parameters"),
        ({"density_width": math.inf}, "invalid local descriptor descriptor parameters"),
        ({"max_radial": 10**6}, "local descriptor radial basis is numerically singular"),
        ({"max_radial": 2**31 - 1}, "local descriptor radial basis is numerically singular"),
        ({"max_radial": 60}, "radial overlap matrix is singular, lower max_radial"),
    ],
)
def test_bad_settings_are_refused(cuda, make_batch, overrides, message):
    settings = {**config([1, 8], max_angular=2), **overrides}
    with pytest.raises(ValueError, match=f"^{message}$"):
        compute(cuda, EXPANSION, molecule_batch(make_batch), settings)


def test_rows_beyond_the_index_types_are_refused_before_any_allocation(cuda, standin, make_batch):
    """80 species at max_radial 20 and max_angular 31 make 3.7e9 power spectrum features."""
    backend = cuda.CudaBackend(POWER, config(range(1, 81), max_radial=20, max_angular=31))
    assert backend.feature_count == 80 * (80 * 81 // 2) * 32 * 21 * 21
    before = standin.allocation_count()
    with pytest.raises(cuda.CudaOutOfMemory, match="^CUDA local descriptor is too large for index types$"):
        backend.compute(molecule_batch(make_batch))
    # the batch upload and the graph are the only allocations
    assert standin.bytes_in_use() < 1 << 20
    assert standin.allocation_count() - before < 64
    backend.close()


def test_repeated_calls_are_identical(cuda, make_batch):
    settings = config([1, 6, 8], cutoff=3.3, max_radial=5, max_angular=4)
    backend = cuda.CudaBackend(POWER, settings)
    try:
        first = backend.compute(molecule_batch(make_batch))["values"]
        other = make_batch([(PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True)] * 3)
        backend.compute(other)  # larger workspace in between
        second = backend.compute(molecule_batch(make_batch))["values"]
    finally:
        backend.close()
    np.testing.assert_array_equal(first, second)


def test_batch_without_atoms_gives_an_empty_matrix(cuda, make_batch):
    result = compute(cuda, EXPANSION, make_batch([EMPTY]), config([1]))
    assert result["values"].shape == (0, 7 * 25)  # S S N L1^2 with S = 1


# ------------------------------------------------------------ state kept across calls

# What a backend uploads once for its settings, in this order.
TABLE_UPLOADS = [
    "could not upload CUDA species",
    "could not upload CUDA radial constants",
    "could not upload CUDA radial gamma ratios",
    "could not upload CUDA radial exponent logarithms",
    "could not upload CUDA radial orthonormalization",
    "could not upload CUDA radial powers",
    "could not upload CUDA radial series factors",
    "could not upload CUDA radial asymptotic factors",
]
CRYSTAL = (PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True)
STATE_SETTINGS = dict(cutoff=3.3, max_radial=4, max_angular=3)


def molecule_and_crystal(make_batch):
    return make_batch([(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False), EMPTY, CRYSTAL])


@pytest.mark.parametrize("name", [EXPANSION, RADIAL, POWER])
@pytest.mark.parametrize("species", [[1, 8], [1, 6, 8, 14]])
def test_second_identical_compute_builds_and_uploads_nothing_of_the_settings(cuda, standin, make_batch, name, species):
    backend = cuda.CudaBackend(name, config(species, **STATE_SETTINGS))
    assert_steady_second_compute(standin, backend, molecule_and_crystal(make_batch), len(TABLE_UPLOADS))
    backend.close()


@pytest.mark.parametrize(
    "name, key, value",
    [
        (EXPANSION, "max_radial", 2),
        (EXPANSION, "cutoff", 2.6),
        (EXPANSION, "density_width", 0.45),
        (EXPANSION, "species", [1, 6, 8]),
        (POWER, "max_angular", 1),
        (RADIAL, "max_radial", 6),
    ],
)
def test_a_changed_setting_is_followed_by_the_next_compute(cuda, standin, make_batch, name, key, value):
    """The backend reads the caller's dict on every call."""
    settings = config([1, 8], density_width=0.3, **STATE_SETTINGS)
    batch = molecule_batch(make_batch)
    backend = cuda.CudaBackend(name, settings)
    first = backend.compute(batch)["values"]
    tables = standin.live_allocations()
    settings[key] = value
    changed = backend.compute(batch)["values"]
    np.testing.assert_array_equal(changed, compute(cuda, name, batch, settings)["values"])
    s = settings
    coefficients = reference_coefficients(
        MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False, s["species"], s["cutoff"], s["density_width"],
        s["max_radial"], s["max_angular"],
    )
    expected = reference_rows(name, MOLECULE_NUMBERS, coefficients, s["species"], s["max_radial"], s["max_angular"])
    np.testing.assert_allclose(changed, expected, rtol=1e-9, atol=1e-11)
    # The new tables took the old ones' place.
    assert standin.live_allocations() == tables
    settings.update(config([1, 8], density_width=0.3, **STATE_SETTINGS))
    np.testing.assert_array_equal(backend.compute(batch)["values"], first)
    backend.close()


@pytest.mark.parametrize(
    "overrides, message",
    [
        ({"max_radial": 60}, "radial overlap matrix is singular, lower max_radial"),
        ({"max_angular": 32}, "CUDA local descriptors support max_angular up to 31"),
        ({"density_width": 0.0}, "invalid local descriptor descriptor parameters"),
        ({"species": []}, "species must not be empty"),
    ],
)
def test_bad_settings_after_a_good_compute_are_refused_and_the_kept_state_serves_again(
    cuda, standin, make_batch, overrides, message
):
    settings = config([1, 8], **STATE_SETTINGS)
    batch = molecule_batch(make_batch)
    backend = cuda.CudaBackend(POWER, settings)
    first = backend.compute(batch)["values"]
    settings.update(overrides)
    with pytest.raises(ValueError, match=f"^{message}$"):
        backend.compute(batch)
    settings.update(config([1, 8], **STATE_SETTINGS))
    values, counts = counted_compute(standin, backend, batch)
    assert counts["allocations"] == 0
    np.testing.assert_array_equal(values, first)
    backend.close()


def test_failed_table_upload_of_a_first_compute_names_its_table(cuda, standin, make_batch):
    messages = first_compute_failure_messages(
        cuda, standin, POWER, config([1, 8], **STATE_SETTINGS), molecule_and_crystal(make_batch)
    )
    # The tables come before the graph (a singular basis fails before any
    # device work), the workspace and the output last.
    start = messages.index(f"{TABLE_UPLOADS[0]}: out of memory")
    assert messages[start:start + len(TABLE_UPLOADS)] == [f"{upload}: out of memory" for upload in TABLE_UPLOADS]
    assert any("neighbor" in message for message in messages[start + len(TABLE_UPLOADS):])
    assert messages[-2:] == [
        "could not allocate the CUDA workspace: out of memory",
        "could not allocate the CUDA output buffer: out of memory",
    ]


def test_failed_rebuild_for_changed_settings_runs_again_from_a_fresh_state(cuda, standin, make_batch):
    """A table upload failing once on a reused backend, the call runs again
    from a fresh backend's state and gives a fresh backend's values; failing
    for good, it raises the error of the table that failed, and the next call
    is served."""
    settings = config([1, 8], **STATE_SETTINGS)
    batch = molecule_batch(make_batch)
    made = standin.bytes_in_use()
    backend = cuda.CudaBackend(EXPANSION, settings)
    first = backend.compute(batch)["values"]
    settings["species"] = [1, 6, 8]
    changed = compute(cuda, EXPANSION, batch, settings)["values"]
    standin.fail_nth_allocation(3)  # the third table: the graph of the same cutoff needs nothing new
    np.testing.assert_array_equal(backend.compute(batch)["values"], changed)
    settings["species"] = [1, 8]
    assert_lasting_failure_fails_the_fresh_start(cuda, standin, backend, batch, 3, made, TABLE_UPLOADS[2])
    np.testing.assert_array_equal(backend.compute(batch)["values"], first)
    backend.close()
