""""EAD" and "LodeSphericalExpansion" against NumPy/SciPy transcriptions of
their formulas (brute-force neighbours; a full-sphere reciprocal sum with
quadrature radial transforms and incomplete gamma functions), their
invariances and covariance, and their errors."""
import functools
import hashlib
import itertools
import math
import pathlib
import re

import numpy as np
import pytest
from scipy import integrate, special

from conftest import OUTPUT_FAILURE, WORKSPACE_FAILURE, assert_first_compute_allocations_end_with
from conftest import assert_second_compute_allocates_nothing
from conftest import assert_lasting_failure_fails_the_fresh_start, compute_once as compute, make_batch
from conftest import counted_compute
from references import cosine_cutoff, gto_radial_basis, periodic_images, random_rotation, real_harmonics
import structures
from structures import EMPTY

EAD = "EAD"
LODE = "LodeSphericalExpansion"

# The shared molecule without its last oxygen.
MOLECULE_NUMBERS = structures.MOLECULE_NUMBERS[:5]
MOLECULE_POSITIONS = structures.MOLECULE_POSITIONS[:5]
TRICLINIC = np.array([[2.6, 0.0, 0.0], [0.7, 2.4, 0.0], [-0.3, 0.5, 2.8]])
PERIODIC_NUMBERS = [1, 8, 1]
PERIODIC_POSITIONS = np.array([[0.1, 0.2, 0.3], [1.3, 1.1, 1.6], [3.0, 2.2, -0.4]])  # the last outside the cell

EAD_SETTINGS = {"parameters": {"L": 2, "eta": [0.5, 2.0], "Rs": [0.0, 1.1, 2.0]}, "Rc": 3.1}


# ------------------------------------------------------------ EAD reference


def neighbour_vectors(numbers, positions, cell, periodic, i, rc):
    """(Z, vector) of every neighbour of atom i closer than rc over all images,
    the zero-image self pair excluded."""
    return [
        (numbers[j], vector)
        for j, image, vector in periodic_images(positions, cell, periodic, i, rc)
        if 1e-12 < np.linalg.norm(vector) < rc
    ]


def ead_reference(numbers, positions, cell, periodic, settings):
    p = settings["parameters"]
    big_l, etas, centres, rc = p["L"], p["eta"], p["Rs"], settings["Rc"]
    rows = []
    for i in range(len(numbers)):
        pairs = neighbour_vectors(numbers, positions, cell, periodic, i, rc)
        row = np.zeros((big_l + 1, len(etas), len(centres)))
        for (e, eta), (r, rs) in itertools.product(enumerate(etas), enumerate(centres)):
            squares = []  # one squared sum per monomial, by its order t
            for t in range(big_l + 1):
                for lx in range(t + 1):
                    for ly in range(t - lx + 1):
                        lz = t - lx - ly
                        s = 0.0
                        for z, v in pairs:
                            d = np.linalg.norm(v)
                            fc = cosine_cutoff(d, rc)
                            g = math.exp(-eta * (d - rs) ** 2)
                            mono = v[0] ** lx * v[1] ** ly * v[2] ** lz
                            s += fc * z * g * mono / math.sqrt(math.factorial(lx) * math.factorial(ly) * math.factorial(lz))
                        squares.append((t, s * s))
            for l in range(big_l + 1):
                row[l, e, r] = math.factorial(l) / rc ** (2 * l) * sum(q for t, q in squares if t <= l)
        rows.append(row.ravel())
    return np.array(rows)


# ------------------------------------------------------------ EAD tests


def test_ead_molecule_and_periodic_cell_match_the_reference(cuda, make_batch):
    batch = make_batch(
        [
            (MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False),
            (PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True),  # rc beyond the cell: images of every atom
            ([8], [[0.5, 0.5, 0.5]], np.eye(3) * 2.0, True),  # only its own images
        ]
    )
    result = compute(cuda, EAD, batch, EAD_SETTINGS)
    expected = np.vstack(
        [
            ead_reference(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False, EAD_SETTINGS),
            ead_reference(PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True, EAD_SETTINGS),
            ead_reference([8], np.array([[0.5, 0.5, 0.5]]), np.eye(3) * 2.0, True, EAD_SETTINGS),
        ]
    )
    assert result["values"].shape == (9, 18)
    assert result["level"] == "atom"
    np.testing.assert_array_equal(result["row_offsets"], [0, 5, 8, 9])
    assert result["labels"] == [f"EAD:{k}" for k in range(18)]
    assert result["metadata"]["descriptor"] == EAD
    assert np.all(expected[-1] > 0)
    np.testing.assert_allclose(result["values"], expected, rtol=1e-11, atol=1e-14)


def test_ead_single_feature_and_isolated_atom(cuda, make_batch):
    # L = 0: the square of sum_j fc Z_j exp(-eta (d - Rs)^2); atom 2 is alone.
    settings = {"parameters": {"L": 0, "eta": [0.7], "Rs": [0.5]}, "Rc": 2.0}
    positions = [[0, 0, 0], [1.2, 0, 0], [10, 0, 0]]
    values = compute(cuda, EAD, make_batch([([1, 8, 1], positions, None, False)]), settings)["values"]
    fc = cosine_cutoff(1.2, 2.0)
    g = math.exp(-0.7 * 0.7**2)
    np.testing.assert_allclose(values[:, 0], [(8 * fc * g) ** 2, (fc * g) ** 2, 0.0], rtol=1e-14, atol=0)


def test_ead_rotation_translation_and_permutation_invariance(cuda, make_batch):
    rotation = random_rotation(3)
    order = [3, 0, 4, 1, 2]
    reference = compute(cuda, EAD, make_batch([(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False)]), EAD_SETTINGS)
    moved = MOLECULE_POSITIONS @ rotation.T + [3.0, -1.0, 7.5]
    permuted = compute(
        cuda, EAD, make_batch([([MOLECULE_NUMBERS[k] for k in order], moved[order], None, False)]), EAD_SETTINGS
    )
    np.testing.assert_allclose(permuted["values"], reference["values"][order], rtol=1e-10, atol=1e-13)
    periodic = compute(cuda, EAD, make_batch([(PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True)]), EAD_SETTINGS)
    rotated = compute(
        cuda, EAD,
        make_batch([(PERIODIC_NUMBERS, PERIODIC_POSITIONS @ rotation.T + 0.4, TRICLINIC @ rotation.T, True)]),
        EAD_SETTINGS,
    )
    np.testing.assert_allclose(rotated["values"], periodic["values"], rtol=1e-10, atol=1e-13)


@pytest.mark.parametrize("count", [18, None, 0, -4])
def test_ead_feature_count_setting_is_accepted(cuda, make_batch, count):
    settings = {**EAD_SETTINGS, "_cuda_feature_count": count}
    values = compute(cuda, EAD, make_batch([(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False)]), settings)["values"]
    assert values.shape == (5, 18)


@pytest.mark.parametrize(
    "settings, error, message",
    [
        ({"parameters": {"L": 9, "eta": [1.0], "Rs": [0.0]}}, ValueError, "invalid CUDA EAD parameters"),
        ({"parameters": {"L": -1, "eta": [1.0], "Rs": [0.0]}}, ValueError, "invalid CUDA EAD parameters"),
        ({"parameters": {"eta": [], "Rs": [0.0]}}, ValueError, "invalid CUDA EAD parameters"),
        ({"parameters": {"eta": [1.0]}}, ValueError, "invalid CUDA EAD parameters"),
        ({"parameters": {"eta": [1.0], "Rs": [0.0]}, "Rc": 0.0}, ValueError, "invalid CUDA EAD parameters"),
        ({}, ValueError, "invalid CUDA EAD parameters"),
        ({"parameters": 5}, ValueError, "parameters must be an object"),
        ({"parameters": {"eta": [1.0], "Rs": [0.0]}, "_cuda_feature_count": 5}, ValueError,
         "CUDA EAD feature count mismatch"),
        ({"parameters": {"L": 9, "eta": [1.0], "Rs": [0.0]}, "_cuda_feature_count": 5}, ValueError,
         "invalid CUDA EAD parameters"),
        # Settings whose tables are not finite: Rc^16 is 0, the Gaussian of a
        # negative eta overflows within the cutoff, a centre at infinity.
        ({"parameters": {"L": 8, "eta": [1.0], "Rs": [0.0]}, "Rc": 1e-100}, ValueError,
         "CUDA EAD Rc is too small for its scale 1 / Rc^(2 L)"),
        ({"parameters": {"L": 2, "eta": [1.0], "Rs": [0.0]}, "Rc": 1e-100}, ValueError,
         "CUDA EAD Rc is too small for its scale 1 / Rc^(2 L)"),
        ({"parameters": {"L": 2, "eta": [0.5, -1000.0], "Rs": [0.0]}, "Rc": 3.0}, ValueError,
         "CUDA EAD eta must be finite and not negative"),
        ({"parameters": {"L": 2, "eta": [0.0], "Rs": [0.0, float("inf")]}, "Rc": 3.0}, ValueError,
         "CUDA EAD Rs must be finite"),
        # Just below 2^-64, Rc^16 is subnormal and its reciprocal infinite.
        ({"parameters": {"L": 8, "eta": [1.0], "Rs": [0.0]}, "Rc": 5e-20}, ValueError,
         "CUDA EAD Rc is too small for its scale 1 / Rc^(2 L)"),
        # The checks of finite scales judge only what the checks before them
        # pass: a feature count that does not match is refused as such, and a
        # NaN or infinite Rc, whatever the other settings hold, by the graph.
        ({"parameters": {"L": 2, "eta": [1.0], "Rs": [0.0]}, "Rc": 1e-100, "_cuda_feature_count": 5}, ValueError,
         "CUDA EAD feature count mismatch"),
        ({"parameters": {"L": 8, "eta": [1.0], "Rs": [0.0]}, "Rc": float("nan")}, ValueError,
         "CUDA DPA graph cutoff must be positive"),
        ({"parameters": {"L": 2, "eta": [-1.0], "Rs": [float("inf")]}, "Rc": float("inf")}, ValueError,
         "CUDA DPA graph cutoff must be positive"),
    ],
)
def test_ead_bad_settings_are_refused(cuda, standin, make_batch, settings, error, message):
    backend = cuda.CudaBackend(EAD, settings)
    standin.reset_counters()
    standin.set_counting(True)
    try:
        with pytest.raises(error, match="^" + re.escape(message) + "$"):
            backend.compute(make_batch([(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False)]))
    finally:
        standin.set_counting(False)
        backend.close()
    assert standin.counters()["launches"] == 0  # refused before the graph


@pytest.mark.parametrize("big_l, rc", [(1, 1e-100), (8, 5.421010862427523e-20)])  # the least Rc of L = 8
def test_ead_cutoff_below_every_pair_gives_zeros(cuda, make_batch, big_l, rc):
    # 1 / Rc^(2L) is still a number: no pair lies in (1e-12, Rc), and every
    # feature is 0, also over the periodic images.
    settings = {"parameters": {"L": big_l, "eta": [0.5], "Rs": [0.0]}, "Rc": rc}
    batch = make_batch([(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False),
                        (PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True)])
    values = compute(cuda, EAD, batch, settings)["values"]
    assert values.shape == (8, big_l + 1)
    np.testing.assert_array_equal(values, 0.0)


# ------------------------------------------------------------ LODE reference


@functools.lru_cache(maxsize=None)
def primitive_transform(n, l, kappa, sigma):
    """integral over r > 0 of r^2 r^n exp(-r^2 / (2 sigma^2)) j_l(kappa r)."""
    def f(r):
        return r ** (n + 2) * math.exp(-r * r / (2 * sigma * sigma)) * special.spherical_jn(l, kappa * r)
    value, _ = integrate.quad(f, 0.0, 14 * sigma, limit=500, epsabs=0.0, epsrel=1e-11)
    return value


@functools.lru_cache(maxsize=None)
def upper_gamma(s, x):
    value, _ = integrate.quad(lambda t: t ** (s - 1) * math.exp(-t), x, np.inf, epsabs=0.0, epsrel=1e-13)
    return value


def reciprocal_potential(kappa, w, p):
    x = w * w * kappa * kappa / 2
    s = (3 - p) / 2
    return math.pi**1.5 * (2 * w * w) ** s / math.gamma(p / 2) * x ** (-s) * upper_gamma(s, x)


def full_sphere_k_vectors(cell, k_cutoff):
    reciprocal = 2 * math.pi * np.linalg.inv(cell).T  # rows b_i
    reach = [math.ceil(k_cutoff * np.linalg.norm(a) / (2 * math.pi)) + 1 for a in cell]
    ks = []
    for m in itertools.product(*[range(-r, r + 1) for r in reach]):
        k = np.asarray(m, dtype=float) @ reciprocal
        if 0 < np.linalg.norm(k) < k_cutoff:
            ks.append(k)
    return ks


def lode_reference(numbers, positions, cell, settings):
    """Every k of the sphere, -k included: c = Re sum_k (4 pi / V) G(k) i^l S_k
    Y_lm(k) sum_n' W[n', n] I_n'l(k), S_k = sum_j in species s exp(-i k (r_j - r_i))."""
    species = list(settings["species"])
    n_radial = settings.get("max_radial", 6) + 1
    big_l = settings.get("max_angular", 4)
    w = settings.get("density_width", 0.3)
    p = settings.get("exponent", 1)
    exponents, weights = gto_radial_basis(n_radial, settings.get("radial_radius", settings.get("cutoff", 6.0)))
    sigma = np.sqrt(0.5 / exponents)  # R_k(r) = sum_n W[n, k] r^n exp(-r^2 / (2 sigma_n^2))
    n_species = len(species)
    volume = abs(np.linalg.det(cell))
    ks = full_sphere_k_vectors(cell, settings.get("k_cutoff", 2.5))
    rows = np.zeros((len(numbers), n_species, n_species, (big_l + 1) ** 2, n_radial))
    for k in ks:
        kappa = float(np.linalg.norm(k))
        g = reciprocal_potential(kappa, w, p)
        y = real_harmonics(big_l, k)
        radial = [
            np.array([primitive_transform(n, l, round(kappa, 12), sigma[n]) for n in range(n_radial)]) @ weights
            for l in range(big_l + 1)
        ]
        for i, zi in enumerate(numbers):
            if zi not in species:
                continue
            c = species.index(zi)
            for s in range(n_species):
                members = [j for j, zj in enumerate(numbers) if zj in species and species.index(zj) == s]
                structure_factor = sum(np.exp(-1j * k @ (positions[j] - positions[i])) for j in members)
                for l in range(big_l + 1):
                    amplitude = (4 * math.pi / volume * g * 1j**l * structure_factor).real
                    for m in range(-l, l + 1):
                        rows[i, c, s, l * l + l + m] += amplitude * y[l * l + l + m] * radial[l]
    return rows.reshape(len(numbers), -1)


# ------------------------------------------------------------ LODE tests

LODE_CELL = np.array([[3.0, 0.0, 0.0], [0.4, 2.8, 0.0], [-0.2, 0.3, 3.2]])
LODE_NUMBERS = [8, 1, 1, 6]  # 6 is not listed
LODE_POSITIONS = np.array([[0.1, 0.2, 0.3], [1.0, 0.4, 0.9], [0.3, 1.3, 2.6], [2.0, 2.0, 1.0]])
LODE_SETTINGS = {"species": [1, 8], "max_radial": 2, "max_angular": 3, "k_cutoff": 4.0, "density_width": 0.5,
                 "cutoff": 5.0}


@pytest.mark.parametrize(
    "extra",
    [
        {},
        # x = w^2 k^2 / 2 on both sides of 1: the two branches of E1
        *({"exponent": p} for p in range(2, 10)),
        # broad primitives, z = -k^2 sigma^2 / 2 far below -8 also for n < l
        {"max_radial": 0, "radial_radius": 8.0, "max_angular": 2},
    ],
)
def test_lode_matches_the_reciprocal_space_sum(cuda, make_batch, extra):
    settings = {**LODE_SETTINGS, **extra}
    batch = make_batch([(LODE_NUMBERS, LODE_POSITIONS, LODE_CELL, True)])
    result = compute(cuda, LODE, batch, settings)
    expected = lode_reference(LODE_NUMBERS, LODE_POSITIONS, LODE_CELL, settings)
    n = settings["max_radial"] + 1
    features = 4 * n * (settings["max_angular"] + 1) ** 2
    assert result["values"].shape == (4, features)
    assert result["labels"] == [f"{LODE}:{k}" for k in range(features)]
    np.testing.assert_array_equal(result["row_offsets"], [0, 4])
    # only the centre's own block is written; the unlisted atom's row is zero
    blocks = result["values"].reshape(4, 2, -1)
    assert np.all(blocks[0, 0] == 0) and np.all(blocks[1:3, 1] == 0) and np.all(result["values"][3] == 0)
    scale = np.abs(expected).max()
    np.testing.assert_allclose(result["values"], expected, rtol=1e-8, atol=1e-10 * scale)


def test_lode_rotation_covariance_and_permutation(cuda, make_batch):
    settings = {**LODE_SETTINGS, "max_angular": 2}
    rotation = random_rotation(11)
    order = [2, 0, 3, 1]
    base = compute(cuda, LODE, make_batch([(LODE_NUMBERS, LODE_POSITIONS, LODE_CELL, True)]), settings)["values"]
    moved = compute(
        cuda, LODE,
        make_batch([([LODE_NUMBERS[k] for k in order], (LODE_POSITIONS @ rotation.T + 0.7)[order],
                     LODE_CELL @ rotation.T, True)]),
        settings,
    )["values"]
    big_l, n = settings["max_angular"], settings["max_radial"] + 1
    base = base.reshape(4, 2, 2, (big_l + 1) ** 2, n)[order]
    moved = moved.reshape(4, 2, 2, (big_l + 1) ** 2, n)
    # D with Y(R v) = D Y(v); c_lm of the rotated structure = D c_lm
    directions = np.random.default_rng(5).normal(size=(64, 3))
    y = np.array([real_harmonics(big_l, v) for v in directions])
    y_rotated = np.array([real_harmonics(big_l, rotation @ v) for v in directions])
    d = np.linalg.lstsq(y, y_rotated, rcond=None)[0].T
    expected = np.einsum("ab,ijkbn->ijkan", d, base)
    assert np.abs(base[..., 1:4, :]).max() > 1e-3  # odd channels are present
    np.testing.assert_allclose(moved, expected, rtol=0, atol=1e-9 * np.abs(base).max())


def test_lode_non_periodic_structures_use_their_cell(cuda, make_batch):
    periodic = compute(cuda, LODE, make_batch([(LODE_NUMBERS, LODE_POSITIONS, LODE_CELL, True)]), LODE_SETTINGS)
    flagged = compute(cuda, LODE, make_batch([(LODE_NUMBERS, LODE_POSITIONS, LODE_CELL, False)]), LODE_SETTINGS)
    np.testing.assert_array_equal(flagged["values"], periodic["values"])
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        compute(cuda, LODE, make_batch([(LODE_NUMBERS, LODE_POSITIONS, None, False)]), LODE_SETTINGS)


def test_lode_k_cutoff_around_the_first_shell(cuda, make_batch):
    # cubic edge a: the first shell is at 2 pi / a; just above it three
    # vectors of the half space, one per axis
    a = 3.0
    batch = make_batch([([1, 1], [[0.2, 0.1, 0.4], [1.1, 1.9, 0.7]], np.eye(3) * a, True)])
    settings = {"species": [1], "max_radial": 1, "max_angular": 1, "exponent": 3, "density_width": 0.6}
    with pytest.raises(ValueError, match="^no LODE reciprocal vectors for the current cell and k_cutoff$"):
        compute(cuda, LODE, batch, {**settings, "k_cutoff": 2 * math.pi / a * 0.999})
    settings["k_cutoff"] = 2 * math.pi / a * 1.001
    values = compute(cuda, LODE, batch, settings)["values"]
    expected = lode_reference([1, 1], batch.positions, np.eye(3) * a, settings)
    np.testing.assert_allclose(values, expected, rtol=1e-9, atol=1e-12 * np.abs(expected).max())


def test_lode_radial_radius_defaults_to_the_cutoff(cuda, make_batch):
    batch = make_batch([(LODE_NUMBERS, LODE_POSITIONS, LODE_CELL, True)])
    base = {"species": [1, 8], "max_radial": 1, "max_angular": 1}
    explicit = compute(cuda, LODE, batch, {**base, "radial_radius": 4.0})["values"]
    np.testing.assert_array_equal(compute(cuda, LODE, batch, {**base, "cutoff": 4.0})["values"], explicit)
    default = compute(cuda, LODE, batch, {**base, "radial_radius": 6.0})["values"]
    np.testing.assert_array_equal(compute(cuda, LODE, batch, base)["values"], default)
    assert not np.allclose(default, explicit)
    # Beside a radial_radius, "cutoff" is not used: only a value <= 0 is refused.
    for cutoff in (float("nan"), float("inf")):
        given = compute(cuda, LODE, batch, {**base, "cutoff": cutoff, "radial_radius": 4.0})["values"]
        np.testing.assert_array_equal(given, explicit)


def test_lode_highest_angular_order_is_accepted(cuda, make_batch):
    batch = make_batch([([1], [[0.0, 0.0, 0.0]], np.eye(3) * 2.5, True)])
    values = compute(cuda, LODE, batch, {"species": [1], "max_radial": 0, "max_angular": 20, "k_cutoff": 3.0})
    assert values["values"].shape == (1, 441)
    assert np.all(np.isfinite(values["values"]))


@pytest.mark.parametrize(
    "settings, error, message",
    [
        ({"species": None}, ValueError, "LODE species must not be empty"),
        ({"species": [], "exponent": 0}, ValueError, "LODE species must not be empty"),
        ({"exponent": 0}, ValueError, "invalid CUDA LODE parameters"),
        ({"exponent": 10}, ValueError, "invalid CUDA LODE parameters"),
        ({"max_angular": 21}, ValueError, "invalid CUDA LODE parameters"),
        ({"max_angular": -1}, ValueError, "invalid CUDA LODE parameters"),
        ({"max_radial": -1}, ValueError, "invalid CUDA LODE parameters"),
        ({"k_cutoff": 0.0}, ValueError, "invalid CUDA LODE parameters"),
        ({"k_cutoff": float("nan")}, ValueError, "invalid CUDA LODE parameters"),
        ({"k_cutoff": float("inf")}, ValueError, "invalid CUDA LODE parameters"),
        ({"density_width": -0.1}, ValueError, "invalid CUDA LODE parameters"),
        ({"density_width": float("nan")}, ValueError, "invalid CUDA LODE parameters"),
        ({"cutoff": 0.0}, ValueError, "invalid CUDA LODE parameters"),
        ({"cutoff": -1.0, "radial_radius": 4.0}, ValueError, "invalid CUDA LODE parameters"),
        ({"cutoff": float("nan")}, ValueError, "invalid CUDA LODE parameters"),  # the radial_radius then
        ({"radial_radius": 0.0}, ValueError, "invalid CUDA LODE parameters"),
        ({"_cuda_feature_count": 7}, ValueError, "CUDA LODE feature count mismatch"),
        ({"max_radial": 2147483647}, ValueError, "local descriptor radial basis is numerically singular"),
        ({"k_cutoff": 1e4, "max_radial": 0}, None, "CUDA LODE reciprocal grid is too large"),
        # Work beyond the bounds: Kummer series of 1.7e7 terms each (ran for
        # minutes), 1.5e7 k vectors (ran for hours).
        ({"cutoff": 1e6}, ValueError, "CUDA LODE radial series are too long for radial_radius and k_cutoff"),
        ({"radial_radius": 1000.0}, ValueError, "CUDA LODE radial series are too long for radial_radius and k_cutoff"),
        ({"k_cutoff": 1e4}, ValueError, "CUDA LODE radial series are too long for radial_radius and k_cutoff"),
        ({"k_cutoff": 400.0, "max_radial": 0}, None, "CUDA LODE k_cutoff gives too many reciprocal vectors"),
        # Widths whose potential is not finite (NaN rows before): sqrt(pi / x)
        # overflows, x^3 overflows beside e^-x = 0.
        ({"density_width": 1e-160, "exponent": 2}, ValueError,
         "CUDA LODE density_width gives a potential that is not finite"),
        ({"density_width": 1e-60, "exponent": 9}, ValueError,
         "CUDA LODE density_width gives a potential that is not finite"),
        ({"density_width": 1e100, "exponent": 9}, ValueError,
         "CUDA LODE density_width gives a potential that is not finite"),
    ],
)
def test_lode_bad_settings_are_refused(cuda, standin, make_batch, settings, error, message):
    backend = cuda.CudaBackend(LODE, {"species": [1, 8], **settings})
    standin.reset_counters()
    standin.set_counting(True)
    try:
        with pytest.raises(error or cuda.CudaOutOfMemory, match="^" + re.escape(message) + "$"):
            backend.compute(make_batch([(LODE_NUMBERS, LODE_POSITIONS, LODE_CELL, True)]))
    finally:
        standin.set_counting(False)
        backend.close()
    assert standin.counters()["launches"] == 0


@pytest.mark.parametrize("width, exponent", [(1e-20, 9), (1e-20, 4), (1e50, 2), (1e-150, 3)])
def test_lode_extreme_density_widths_within_range_stay_finite(cuda, make_batch, width, exponent):
    settings = {"species": [1, 8], "max_radial": 1, "max_angular": 2, "density_width": width, "exponent": exponent}
    values = compute(cuda, LODE, make_batch([(LODE_NUMBERS, LODE_POSITIONS, LODE_CELL, True)]), settings)["values"]
    assert np.all(np.isfinite(values))


@pytest.mark.parametrize("count", [16 * 4, None, 0, -1])
def test_lode_feature_count_setting_is_accepted(cuda, make_batch, count):
    settings = {"species": [1, 8], "max_radial": 0, "max_angular": 3, "_cuda_feature_count": count}
    values = compute(cuda, LODE, make_batch([(LODE_NUMBERS, LODE_POSITIONS, LODE_CELL, True)]), settings)["values"]
    assert values.shape == (4, 64)


# ------------------------------------------------------------ LODE on any basis

# A small triclinic crystal, given as U R for unimodular integer U: each U R
# is exact in float64 (integers times multiples of 1/4), the same lattice.
SKEW_LATTICE = np.array([[4.0, 0.0, 0.0], [1.25, 3.75, 0.0], [0.5, 1.0, 3.5]])
SKEW_NUMBERS = [1, 8, 1]
SKEW_POSITIONS = np.array([[0.3, 0.2, 0.1], [1.4, 1.1, 0.9], [2.2, 0.4, 2.6]])


def unimodular(a, b, c, d, e, f):
    """L U with unit lower and upper triangles: det 1, integer arithmetic."""
    lower = [[1, 0, 0], [a, 1, 0], [b, c, 1]]
    upper = [[1, d, e], [0, 1, f], [0, 0, 1]]
    return [[sum(lower[i][m] * upper[m][j] for m in range(3)) for j in range(3)] for i in range(3)]


def exact_rows(u, rows):
    return np.array([[math.fsum(u[i][m] * rows[m][d] for m in range(3)) for d in range(3)] for i in range(3)])


@pytest.mark.parametrize(
    "entries, k_cutoff",
    [
        ((1, 0, 1, 2, 0, 1), 3.0),  # max |U| 3
        ((-7, 5, 11, 13, -6, 8), 3.0),  # max |U| 90: listed in the given basis, it lost digits to 1.4e-11
        ((5, -11, 16, 17, 9, -12), 4.5),  # max |U| 290: its given box was refused as too large
    ],
)
def test_lode_skewed_basis_gives_the_values_of_its_lattice(cuda, make_batch, entries, k_cutoff):
    settings = {"species": [1, 8], "max_radial": 1, "max_angular": 2, "k_cutoff": k_cutoff, "density_width": 0.5,
                "cutoff": 4.0}
    u = unimodular(*entries)
    skewed = exact_rows(u, SKEW_LATTICE)
    assert np.array_equal(skewed, np.array(u, dtype=float) @ SKEW_LATTICE)
    expected = compute(cuda, LODE, make_batch([(SKEW_NUMBERS, SKEW_POSITIONS, SKEW_LATTICE, True)]), settings)
    values = compute(cuda, LODE, make_batch([(SKEW_NUMBERS, SKEW_POSITIONS, skewed, True)]), settings)["values"]
    scale = np.abs(expected["values"]).max()
    assert scale > 0
    np.testing.assert_allclose(values, expected["values"], rtol=0, atol=5e-12 * scale)


# ------------------------------------------------------------ LODE in parts

# An empty 160 A cube lists about 2.2e6 k vectors below k_cutoff 4, two of
# them more than one part holds (2^22).
EMPTY_CUBE = ([], np.zeros((0, 3)), np.eye(3) * 160.0, True)


def test_lode_batch_beyond_one_part_gives_each_structure_its_own_values(cuda, make_batch):
    """A call whose structures list more k vectors together than one part
    holds is served part after part (the last structure here is in the
    second), and each structure's values are bit for bit those it has
    alone. Before, such a call was refused although each structure fits."""
    settings = {**LODE_SETTINGS, "max_radial": 1, "max_angular": 2}
    per_cube = 4 / 3 * math.pi * (settings["k_cutoff"] * EMPTY_CUBE[2][0, 0] / (2 * math.pi)) ** 3 / 2
    assert 1.02 * per_cube < 1 << 22 < 0.98 * 2 * per_cube  # the sphere's volume to 2 %
    real = [(LODE_NUMBERS, LODE_POSITIONS, LODE_CELL, True),
            (LODE_NUMBERS[:3], LODE_POSITIONS[:3], 1.1 * LODE_CELL, True),
            (LODE_NUMBERS, LODE_POSITIONS[::-1], 0.8 * LODE_CELL, True)]
    batch = make_batch([real[0], EMPTY_CUBE, real[1], EMPTY_CUBE, real[2]])
    values = compute(cuda, LODE, batch, settings)["values"]
    alone = np.vstack([compute(cuda, LODE, make_batch([structure]), settings)["values"] for structure in real])
    assert np.abs(alone).max() > 0
    np.testing.assert_array_equal(values, alone)


# ------------------------------------------------------------ LODE on the device's terms

# Two atoms in a 20 A cube at L = 20: about 6,200 k vectors whose tables fill
# more than the 32 MiB of one chunk.
CHUNKED_STRUCTURE = ([8, 1], [[0.3, 0.2, 0.1], [7.0, 12.5, 3.3]], np.eye(3) * 20.0, True)
CHUNKED_SETTINGS = {"species": [1, 8], "max_radial": 1, "max_angular": 20, "k_cutoff": 4.5, "radial_radius": 3.0}


def test_lode_structure_factors_are_summed_once_per_call(cuda, standin, make_batch):
    # A structure whose k vectors take several chunks, then two of it (twice
    # the chunks): each chunk launches its tables, phases and values, and the
    # call one more launch, the structure factors of all its k vectors.
    backend = cuda.CudaBackend(LODE, CHUNKED_SETTINGS)
    try:
        one = counted_compute(standin, backend, make_batch([CHUNKED_STRUCTURE]))[1]["launches"]
        two = counted_compute(standin, backend, make_batch([CHUNKED_STRUCTURE] * 2))[1]["launches"]
    finally:
        backend.close()
    assert one > 6  # more than one chunk
    assert 2 * one - two == 1


def test_lode_workspace_fits_the_device_that_has_less_room(cuda, standin, make_batch):
    # The first plan's workspace (32 MiB of chunk tables) cannot be had with 8
    # MiB less on the device: the call plans again with smaller chunks, gives
    # the same values, and its second call allocates nothing.
    batch = make_batch([CHUNKED_STRUCTURE])
    baseline = standin.bytes_in_use()
    standin.reset_peak_bytes_in_use()
    expected = compute(cuda, LODE, batch, CHUNKED_SETTINGS)["values"]
    peak = standin.peak_bytes_in_use()
    assert standin.bytes_in_use() == baseline
    standin.set_memory_capacity(peak - (8 << 20))
    backend = cuda.CudaBackend(LODE, CHUNKED_SETTINGS)
    try:
        np.testing.assert_array_equal(backend.compute(batch)["values"], expected)
        assert_second_compute_allocates_nothing(standin, backend, batch)
    finally:
        backend.close()


def test_lode_workspace_plans_down_to_one_k_vector(cuda, standin, make_batch):
    # Each refused workspace asks for the next plan by launches, each taking
    # less room, down to one k vector per chunk with its own structure
    # factors; only when even that is refused does the call fail, and the
    # backend stays usable.
    batch = make_batch([(LODE_NUMBERS, LODE_POSITIONS, LODE_CELL, True)])
    k_count = len(full_sphere_k_vectors(LODE_CELL, LODE_SETTINGS["k_cutoff"])) // 2
    backend = cuda.CudaBackend(LODE, LODE_SETTINGS)
    expected, counts = counted_compute(standin, backend, batch)
    backend.close()
    workspace = counts["allocations"]  # the call's last allocation
    assert counts["launches"] == 6  # one chunk and the call's structure factors
    refusals = 0
    while True:
        refusals += 1
        backend = cuda.CudaBackend(LODE, LODE_SETTINGS)
        standin.fail_nth_allocation(workspace, refusals)
        try:
            values, counts = counted_compute(standin, backend, batch)
        except cuda.CudaOutOfMemory as error:
            assert str(error) == f"{WORKSPACE_FAILURE}: out of memory"
            standin.fail_nth_allocation(0)
            np.testing.assert_array_equal(backend.compute(batch)["values"], expected)
            break
        finally:
            standin.fail_nth_allocation(0)
            backend.close()
        np.testing.assert_array_equal(values, expected)
        last = counts["launches"]
    assert refusals > 3
    assert last == 6 * k_count  # the last plan: one chunk per k vector, each with its structure factors


def test_resource_check_no_longer_allows_lode_spills(tmp_path):
    # lode_exact_kernel spills nothing (152 registers on sm_75, 153 on sm_90):
    # a spill of it is a new one and fails the check.
    from test_kernel_resource_check import bounds_of, entry, run_check
    kernel = "_ZN11velloquarin4cuda17lode_exact_kernelENS0_15LodeExactParamsE"
    code, _, errors = run_check(tmp_path, entry(kernel, 152, spills=(12, 8)), bounds_of(bounds={kernel: 128}))
    assert code == 1
    assert "kernel resource violation: lode_exact_kernel on sm_90: spills 12 bytes stored, 8 loaded" in errors


# ------------------------------------------------------------ LODE values kept bit for bit

PINNED_VALUES = pathlib.Path(__file__).resolve().parent / "data" / "lode_pinned_values.npz"


def water_box(molecules, seed=0):
    """(numbers, positions, cell) of a cubic box of water at 1 g/cm^3: O on a
    jittered grid, two H at 0.9572 A and 104.52 degrees in random orientations."""
    rng = np.random.default_rng(seed)
    edge = (molecules * 18.015 / 0.60221) ** (1 / 3)
    side = math.ceil(molecules ** (1 / 3))
    sites = np.array(list(itertools.product(range(side), repeat=3)))[rng.permutation(side**3)[:molecules]]
    oxygens = (sites + 0.5 + rng.uniform(-0.15, 0.15, size=(molecules, 3))) * (edge / side)
    half = math.radians(104.52) / 2
    local = 0.9572 * np.array([[math.sin(half), math.cos(half), 0.0], [-math.sin(half), math.cos(half), 0.0]])
    numbers, positions = [], []
    for o in oxygens:
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        numbers += [8, 1, 1]
        positions += [o, o + q @ local[0], o + q @ local[1]]
    return numbers, np.array(positions), np.eye(3) * edge


SKEWED_CELL = np.array([[3.0, 0.0, 0.0], [2.9, 0.6, 0.0], [-1.4, 0.5, 2.7]])
THREE_SPECIES_NUMBERS = [8, 1, 6, 7, 1, 6, 8]  # 7 is not listed
THREE_SPECIES_POSITIONS = np.array([[0.1, 0.2, 0.3], [1.0, 0.4, 0.9], [0.3, 1.3, 2.6], [2.0, 2.0, 1.0],
                                    [2.6, 0.2, 1.7], [1.5, 2.4, 2.9], [-0.8, 1.1, 0.4]])
# water_box builds its positions with BLAS, whose last bits differ between
# CPU families: the pinned values were recorded from these inputs, stored
# beside them (as water_box(16, seed=4) built them under OpenBLAS's Haswell
# kernels).
WATER_16_INPUTS = ("water_16_positions", "water_16_cell")


def stored_water_16():
    with np.load(PINNED_VALUES) as stored:
        return [8, 1, 1] * 16, stored["water_16_positions"], stored["water_16_cell"]


WATER_16 = stored_water_16()
BIG_CUBE = np.eye(3) * 20.0  # ~6,200 k vectors below k_cutoff 4.5


def pinned_cases():
    """name -> (structures, settings): every exponent, L = 0 and 20, several
    species, a repeated and an unlisted one, empty structures, skewed and mixed
    batches, and a structure whose k vectors fill more than one workspace chunk."""
    lode = (LODE_NUMBERS, LODE_POSITIONS, LODE_CELL, True)
    three = (THREE_SPECIES_NUMBERS, THREE_SPECIES_POSITIONS, LODE_CELL * 1.2, True)
    empty = ([], np.zeros((0, 3)), np.eye(3) * 3.3, True)
    cases = {f"exponent_{p}": ([lode], {**LODE_SETTINGS, "exponent": p}) for p in range(1, 10)}
    cases.update({
        "l0_single": ([lode], {"species": [8], "max_radial": 0, "max_angular": 0, "k_cutoff": 3.0}),
        "l0_radial": ([lode], {"species": [1, 8], "max_radial": 4, "max_angular": 0, "exponent": 3}),
        "l20": ([([1, 1], [[0.0, 0.0, 0.0], [0.7, 1.1, 0.4]], np.eye(3) * 2.5, True)],
                {"species": [1], "max_radial": 1, "max_angular": 20, "k_cutoff": 5.0}),
        "three_species": ([three], {**LODE_SETTINGS, "species": [6, 1, 8], "exponent": 2}),
        # the second 1 names no atom: its blocks stay zero
        "repeated_species": ([three], {**LODE_SETTINGS, "species": [1, 8, 1, 6]}),
        "defaults": ([three], {"species": [1, 6, 8]}),
        "broad_primitives": ([lode], {**LODE_SETTINGS, "max_radial": 3, "radial_radius": 8.0, "k_cutoff": 3.0}),
        "skewed": ([(LODE_NUMBERS, LODE_POSITIONS, SKEWED_CELL, True)], {**LODE_SETTINGS, "exponent": 4}),
        "empty_structures": ([empty, lode, empty, empty, three, empty], {**LODE_SETTINGS, "exponent": 6}),
        "mixed_batch": (
            [([8], [[0.5, 0.5, 0.5]], np.eye(3) * 2.0, True), three, (LODE_NUMBERS, LODE_POSITIONS, SKEWED_CELL, False),
             ([1, 1, 8], LODE_POSITIONS[:3] * 2.0, LODE_CELL * 2.2, True), (*WATER_16, True)],
            {**LODE_SETTINGS, "exponent": 1},
        ),
        "water_box": ([(*WATER_16, True)], LODE_SETTINGS),
        "chunked": (
            [([8, 1], [[0.3, 0.2, 0.1], [7.0, 12.5, 3.3]], BIG_CUBE, True), empty, lode, three, empty],
            {"species": [1, 8], "max_radial": 1, "max_angular": 20, "k_cutoff": 4.5, "radial_radius": 3.0},
        ),
    })
    return cases


def pinned_values(cuda):
    return {name: compute(cuda, LODE, make_batch(structures), settings)["values"]
            for name, (structures, settings) in pinned_cases().items()}


@pytest.mark.pinned
def test_lode_values_are_the_pinned_ones_bit_for_bit(cuda):
    pinned = np.load(PINNED_VALUES)
    values = pinned_values(cuda)
    assert sorted([*values, *WATER_16_INPUTS]) == sorted(pinned.files)
    changed = [name for name in values
               if values[name].shape != pinned[name].shape or values[name].tobytes() != pinned[name].tobytes()]
    assert not changed
    # the chunked case spans more than one chunk of k vectors and is not zero
    assert np.abs(values["chunked"]).max() > 0


if __name__ == "__main__":
    # Writes the pinned values from the build on PYTHONPATH: run only from a
    # build whose values are the ones to keep.
    from conftest import _cuda as built_module
    inputs = dict(zip(WATER_16_INPUTS, WATER_16[1:]))
    np.savez_compressed(PINNED_VALUES, **pinned_values(built_module), **inputs)
    for name, array in np.load(PINNED_VALUES).items():
        print(name, array.shape, hashlib.sha256(array.tobytes()).hexdigest()[:16])


# ------------------------------------------------------------ both


@pytest.mark.parametrize("name, settings, features", [(EAD, EAD_SETTINGS, 18), (LODE, LODE_SETTINGS, 192)])
def test_batch_without_atoms_gives_an_empty_matrix(cuda, make_batch, name, settings, features):
    empty = make_batch([([], np.zeros((0, 3)), np.eye(3) * 3.0, True)])
    result = compute(cuda, name, empty, settings)
    assert result["values"].shape == (0, features)
    np.testing.assert_array_equal(result["row_offsets"], [0, 0])


def test_lode_batch_without_atoms_still_needs_cells(cuda, make_batch):
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        compute(cuda, LODE, make_batch([EMPTY]), LODE_SETTINGS)


@pytest.mark.parametrize(
    "name, settings, tables, buffers",
    [
        (EAD, EAD_SETTINGS, ["EAD eta", "EAD centers"], [OUTPUT_FAILURE]),
        (LODE, LODE_SETTINGS, ["LODE species", "LODE k offsets", "LODE k vectors", "LODE k norms",
                               "LODE cell volumes", "LODE radial widths", "LODE radial prefactors", "LODE gamma values",
                               "LODE gamma denominators", "LODE radial orthonormalization"],
         # a refused workspace is planned again, smaller
         [OUTPUT_FAILURE]),
    ],
)
def test_failed_upload_of_a_first_compute_names_its_table_and_the_next_compute_recovers(
    cuda, standin, make_batch, name, settings, tables, buffers
):
    batch = make_batch([(PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True)])
    assert_first_compute_allocations_end_with(
        cuda, standin, name, settings, batch, [f"could not upload {table}" for table in tables] + buffers
    )


@pytest.mark.parametrize("name, settings", [(EAD, EAD_SETTINGS), (LODE, LODE_SETTINGS)])
def test_second_identical_compute_allocates_nothing(cuda, standin, make_batch, name, settings):
    batch = make_batch([(PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True), (LODE_NUMBERS, LODE_POSITIONS,
                                                                                  LODE_CELL, False)])
    backend = cuda.CudaBackend(name, settings)
    assert_second_compute_allocates_nothing(standin, backend, batch)
    backend.close()


def test_changed_ead_settings_take_effect(cuda, make_batch):
    structures = [(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False)]
    settings = {"parameters": {"L": 2, "eta": np.array([0.5, 2.0]), "Rs": [0.0, 1.1, 2.0]}, "Rc": 3.1}
    backend = cuda.CudaBackend(EAD, settings)
    backend.compute(make_batch(structures))
    settings["parameters"]["eta"][1] = 1.2  # in place: the backend reads the caller's dict
    np.testing.assert_allclose(backend.compute(make_batch(structures))["values"],
                               ead_reference(*structures[0], settings), rtol=1e-10, atol=1e-12)
    backend.close()


def test_lode_reciprocal_vectors_follow_each_batch(cuda, standin, make_batch):
    # The settings' tables stay; each batch brings its own cells, and one
    # with more reciprocal vectors grows their arrays.
    settings = {**LODE_SETTINGS, "k_cutoff": 2.6, "max_radial": 1, "max_angular": 2}  # a quick reference
    made = standin.bytes_in_use()
    backend = cuda.CudaBackend(LODE, settings)
    small = [(LODE_NUMBERS, LODE_POSITIONS, LODE_CELL, True)]
    wider = [(LODE_NUMBERS, LODE_POSITIONS, 1.3 * LODE_CELL, True)]  # same atoms, more k vectors
    two = [(LODE_NUMBERS, LODE_POSITIONS, 0.8 * LODE_CELL, True), (LODE_NUMBERS[:3], LODE_POSITIONS[:3],
                                                                   1.1 * LODE_CELL, True)]

    def assert_matches(structures):
        values = backend.compute(make_batch(structures))["values"]
        expected = np.vstack([lode_reference(numbers, positions, cell, settings)
                              for numbers, positions, cell, _ in structures])
        np.testing.assert_allclose(values, expected, rtol=1e-8, atol=1e-10 * np.abs(expected).max())

    assert_matches(small)
    # The k vectors failing to grow once, the call runs again from a fresh backend's state.
    standin.fail_nth_allocation(1)
    assert_matches(wider)
    # Two structures grow the batch, its numbers first.
    assert_lasting_failure_fails_the_fresh_start(cuda, standin, backend, make_batch(two), 1, made,
                                                 "could not upload numbers")
    for structures in (wider, two, small):
        assert_matches(structures)
    backend.close()
