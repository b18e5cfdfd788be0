""""SO3", "SO4", "SNAP" and "LBispectrum" against NumPy transcriptions of the
power spectrum and of the bispectrum (full double sums over an independently
written Clebsch-Gordan formula), their invariances, limits, errors and the
per-backend coupling-table cache."""
import itertools
import math

import numpy as np
import pytest
from scipy.spatial.transform import Rotation
from scipy.special import ive, sph_harm_y

from conftest import assert_lasting_failure_fails_the_fresh_start, assert_second_compute_allocates_nothing
from conftest import compute_once as compute
from structures import EMPTY

MOLECULE_NUMBERS = [8, 1, 1, 6]
MOLECULE_POSITIONS = np.array([[0.0, 0.0, 0.0], [0.96, 0.21, 0.1], [-0.3, 1.1, 0.4], [0.5, -0.6, 1.7]])
CELL = np.array([[3.3, 0.0, 0.0], [0.6, 3.1, 0.0], [-0.4, 0.5, 3.6]])
PERIODIC_NUMBERS = [1, 8, 1]
PERIODIC_POSITIONS = np.array([[0.1, 0.2, 0.3], [1.6, 1.1, 1.9], [3.5, 2.2, -0.4]])  # the last outside the cell


def molecule(make_batch, positions=MOLECULE_POSITIONS, numbers=MOLECULE_NUMBERS):
    return make_batch([(numbers, positions, None, False)])


def periodic(make_batch, positions=PERIODIC_POSITIONS, cell=CELL):
    return make_batch([(PERIODIC_NUMBERS, positions, cell, True)])


# ------------------------------------------------------------ references


def neighbours(numbers, positions, cell, is_periodic, i, rc):
    """(index, vector) of every neighbour of atom i up to and including rc."""
    found = []
    ranges = [range(1)] * 3
    if is_periodic:
        volume = abs(np.linalg.det(cell))
        widths = [volume / np.linalg.norm(np.cross(cell[(k + 1) % 3], cell[(k + 2) % 3])) for k in range(3)]
        ranges = [range(-math.ceil(rc / w) - 2, math.ceil(rc / w) + 3) for w in widths]
    for image in itertools.product(*ranges):
        shift = np.asarray(image, dtype=float) @ cell if is_periodic else np.zeros(3)
        for j in range(len(numbers)):
            if j == i and not any(image):
                continue
            vector = positions[j] + shift - positions[i]
            if vector @ vector <= rc * rc:
                found.append((j, vector))
    return found


def cg_physical(j1, m1, j2, m2, j, m):
    """<j1 m1 j2 m2 | j m> for (half-)integer arguments, Racah's closed form."""
    if abs(m1 + m2 - m) > 1e-9 or j > j1 + j2 or j < abs(j1 - j2) or abs(m) > j:
        return 0.0
    f = lambda x: math.factorial(int(round(x)))  # noqa: E731
    prefactor = math.sqrt(
        (2 * j + 1) * f(j + j1 - j2) * f(j - j1 + j2) * f(j1 + j2 - j) / f(j1 + j2 + j + 1)
    ) * math.sqrt(f(j + m) * f(j - m) * f(j1 - m1) * f(j1 + m1) * f(j2 - m2) * f(j2 + m2))
    total = 0.0
    for k in range(0, int(round(j1 + j2 - j)) + 1):
        args = [j1 + j2 - j - k, j1 - m1 - k, j2 + m2 - k, j - j2 + m1 + k, j - j1 - m2 + k]
        if min(args) < -1e-9:
            continue
        total += (-1) ** k / (f(k) * np.prod([f(a) for a in args]))
    return prefactor * total


def pair_u(x, y, z, rc, rfac0, rmin0, order):
    """U_j as (j+1) x (j+1) matrices of the neighbour's point on the 3-sphere."""
    length = math.sqrt(x * x + y * y + z * z)
    u = [np.ones((1, 1), dtype=complex)]
    theta0 = rfac0 * math.pi * (length - rmin0) / max(rc - rmin0, 1e-12)
    s, c = math.sin(theta0), math.cos(theta0)
    a = c - 1j * z * s / length
    b = y * s / length - 1j * x * s / length
    for j in range(1, order + 1):
        previous = u[-1]
        block = np.zeros((j + 1, j + 1), dtype=complex)
        for mb in range(j // 2 + 1):
            for ma in range(j + 1):
                value = 0.0
                if ma <= j - 1:
                    value += math.sqrt((j - ma) / (j - mb)) * np.conj(a) * previous[mb, ma]
                if ma >= 1:
                    value -= math.sqrt(ma / (j - mb)) * np.conj(b) * previous[mb, ma - 1]
                block[mb, ma] = value
        for mb in range(j // 2 + 1):
            for ma in range(j + 1):
                block[j - mb, j - ma] = (-1) ** (ma + mb) * np.conj(block[mb, ma])
        u.append(block)
    return u


def bispectrum_triples(order, diagonal, lbispectrum):
    if lbispectrum and diagonal == 2:
        return [(j1, j1, j1) for j1 in range(order + 1)]
    keep = {0: lambda j1, j2, j: True, 1: lambda j1, j2, j: j1 == j2}.get(diagonal if lbispectrum else 3)
    keep = keep or (lambda j1, j2, j: j >= j1)
    return [
        (j1, j2, j)
        for j1 in range(order + 1)
        for j2 in range(j1 + 1)
        for j in range(j1 - j2, min(j1 + j2, order) + 1, 2)
        if keep(j1, j2, j)
    ]


def bispectrum_component(u, j1, j2, j):
    """Re sum over all (mb, ma) of conj(U_j) Z_j, Z contracted with CG coefficients."""
    if (j1 + j2 + j) % 2:
        return 0.0
    h1, h2, h = j1 / 2, j2 / 2, j / 2
    total = 0.0
    for mb, ma in itertools.product(range(j + 1), repeat=2):
        z = 0.0
        for mb1, ma1 in itertools.product(range(j1 + 1), repeat=2):
            mb2 = mb + (j1 + j2 - j) // 2 - mb1
            ma2 = ma + (j1 + j2 - j) // 2 - ma1
            if not (0 <= mb2 <= j2 and 0 <= ma2 <= j2):
                continue
            cb = cg_physical(h1, mb1 - h1, h2, mb2 - h2, h, mb - h)
            ca = cg_physical(h1, ma1 - h1, h2, ma2 - h2, h, ma - h)
            z += cb * ca * u[j1][mb1, ma1] * u[j2][mb2, ma2]
        total += (np.conj(u[j][mb, ma]) * z).real
    return total


SYMBOLS = {1: "H", 6: "C", 8: "O"}


def mapped(mapping, z, default):
    for key in (z, str(z), SYMBOLS[z]):
        if key in mapping:
            return mapping[key]
    return default


def bispectrum_reference(name, numbers, positions, cell, is_periodic, settings):
    kind = name
    rcut = settings.get("rcut", 3.5)
    rfac0 = settings.get("rfac0", 1.0 if kind == "SO4" else 0.99363)
    rmin0 = settings.get("rmin0", 0.0)
    rcutfac = settings.get("rcutfac", 1.0)
    diagonal = settings.get("diagonal", 3)
    order = settings.get("twojmax", 3) if kind == "LBispectrum" else 2 * settings.get("lmax", 3)
    weights = settings.get("weights")
    radii = settings.get("element_radii") if kind == "LBispectrum" else None
    weight_of = lambda z: float(z) if kind == "SO4" else (mapped(weights, z, 1.0) if weights else 1.0)  # noqa: E731
    radius_of = lambda z: mapped(radii, z, rcut / 2)  # noqa: E731
    graph_cutoff = 2 * max(radius_of(z) for z in numbers) * rcutfac if radii else rcut
    rows = []
    for i in range(len(numbers)):
        w_self = float(numbers[i]) if kind == "SO4" else 1.0
        total = [w_self * np.eye(j + 1, dtype=complex) for j in range(order + 1)]
        for k, v in neighbours(numbers, positions, cell, is_periodic, i, graph_cutoff):
            r = np.linalg.norm(v)
            rc = (radius_of(numbers[i]) + radius_of(numbers[k])) * rcutfac if radii else rcut
            if r <= 1e-8 or rc <= rmin0 or r > rc:
                continue
            fc = 1.0 if r <= rmin0 else 0.5 * (math.cos(math.pi * (r - rmin0) / (rc - rmin0)) + 1)
            for j, block in enumerate(pair_u(*v, rc, rfac0, rmin0, order)):
                total[j] += fc * weight_of(numbers[k]) * block
        if settings.get("normalize_U", False):
            total = [4 * math.pi / math.sqrt(j + 1) * block for j, block in enumerate(total)]
        rows.append([bispectrum_component(total, *t) for t in bispectrum_triples(order, diagonal, kind == "LBispectrum")])
    return np.array(rows)


def so3_reference(numbers, positions, cell, is_periodic, settings):
    nmax, lmax = settings.get("nmax", 3), settings.get("lmax", 3)
    rcut, alpha = settings.get("rcut", 3.5), settings.get("alpha", 2.0)
    a = np.arange(1, nmax + 1)
    g = np.sqrt((2 * a + 5) * (2 * a + 6) * (2 * a + 7))
    s = np.outer(g, g) / ((a[:, None] + a[None, :] + 5) * (a[:, None] + a[None, :] + 6) * (a[:, None] + a[None, :] + 7))
    eigenvalues, vectors = np.linalg.eigh(s)
    w = vectors @ np.diag(eigenvalues ** -0.5) @ vectors.T
    norms = np.sqrt(2 * rcut ** (2 * a + 7) / ((2 * a + 5) * (2 * a + 6) * (2 * a + 7)))
    nq = 10 * (nmax + lmax) + 10
    x = np.cos((2 * np.arange(1, nq + 1) - 1) * np.pi / (2 * nq))
    rq = (x + 1) * rcut / 2
    weight = np.sqrt(1 - x ** 2) * rq ** 2 * np.pi / nq * rcut / 2
    table = weight * (w @ ((rcut - rq)[None, :] ** (a[:, None] + 2) / norms[:, None]))
    rows = []
    for i in range(len(numbers)):
        c = np.zeros((nmax, lmax + 1, 2 * lmax + 1), dtype=complex)
        for k, v in neighbours(numbers, positions, cell, is_periodic, i, rcut):
            r = np.linalg.norm(v)
            if r <= 0 or r >= rcut:
                continue
            wk = float(numbers[k])
            if settings.get("weight_on", False) and numbers[k] != numbers[i]:
                wk = -wk
            pair = 4 * np.pi * wk * 0.5 * (np.cos(np.pi * r / rcut) + 1)
            theta, phi = math.acos(v[2] / r), math.atan2(v[1], v[0])
            # exp(-alpha (r^2 + r_q^2)) i_l(x), x = 2 alpha r r_q, from the
            # exponentially scaled I_(l+1/2) so that no factor overflows
            arg = 2 * alpha * r * rq
            gaussian = np.exp(-alpha * (r - rq) ** 2) * np.sqrt(np.pi / (2 * arg))
            for l in range(lmax + 1):
                radial = table @ (gaussian * ive(l + 0.5, arg))
                for m in range(-l, l + 1):
                    y = sph_harm_y(l, m, theta, phi)
                    c[:, l, lmax + m] += pair * radial * math.sqrt(2 * math.sqrt(2) * math.pi / math.sqrt(2 * l + 1)) * y
        rows.append(
            [np.sum(c[n, l] * np.conj(c[n2, l])).real for n in range(nmax) for n2 in range(n + 1) for l in range(lmax + 1)]
        )
    return np.array(rows)


# ------------------------------------------------------------ values


BISPECTRUM_CASES = [
    ("SO4", {"lmax": 2}),
    ("SNAP", {"lmax": 2, "weights": {1: 0.4, "O": 1.3, "6": 0.8}, "rmin0": 0.3, "normalize_U": True}),
    ("LBispectrum", {"twojmax": 4, "diagonal": 0, "element_radii": {1: 1.1, 8: 1.6, 6: 1.4}, "rcutfac": 1.2}),
    ("LBispectrum", {"twojmax": 3, "diagonal": 2, "rfac0": 0.8}),
    ("LBispectrum", {"twojmax": 4, "diagonal": 1, "weights": {"H": 2.0}}),
]


@pytest.mark.parametrize("name, settings", BISPECTRUM_CASES)
@pytest.mark.parametrize("structure", ["molecule", "periodic"])
def test_bispectrum_matches_the_reference(cuda, make_batch, name, settings, structure):
    if structure == "molecule":
        batch, args = molecule(make_batch), (MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False)
    else:
        batch, args = periodic(make_batch), (PERIODIC_NUMBERS, PERIODIC_POSITIONS, CELL, True)
    result = compute(cuda, name, batch, settings)
    expected = bispectrum_reference(name, *args, settings)
    assert result["values"].shape == expected.shape
    np.testing.assert_allclose(result["values"], expected, rtol=1e-10, atol=1e-10 * np.abs(expected).max())
    np.testing.assert_array_equal(result["row_offsets"], [0, len(args[0])])


def test_empty_coupling_blocks_give_exact_zeros(cuda, make_batch):
    values = compute(cuda, "LBispectrum", molecule(make_batch), {"twojmax": 3, "diagonal": 2})["values"]
    assert np.all(values[:, [1, 3]] == 0.0)
    assert np.all(values[:, [0, 2]] != 0.0)


@pytest.mark.parametrize(
    "settings",
    [{}, {"nmax": 2, "lmax": 4, "weight_on": True, "alpha": 1.3, "rcut": 3.0}, {"nmax": 1, "lmax": 0},
     {"nmax": 2, "lmax": 8, "alpha": 0.6}],
)
@pytest.mark.parametrize("structure", ["molecule", "periodic"])
def test_so3_matches_the_reference(cuda, make_batch, settings, structure):
    if structure == "molecule":
        batch, args = molecule(make_batch), (MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False)
    else:
        batch, args = periodic(make_batch), (PERIODIC_NUMBERS, PERIODIC_POSITIONS, CELL, True)
    values = compute(cuda, "SO3", batch, settings)["values"]
    expected = so3_reference(*args, settings)
    assert values.shape == expected.shape
    np.testing.assert_allclose(values, expected, rtol=1e-9, atol=1e-11 * np.abs(expected).max())
    if settings.get("weight_on"):
        diagonal = [t for t, (n, n2, _) in enumerate(
            (n, n2, l) for n in range(2) for n2 in range(n + 1) for l in range(5)) if n == n2]
        assert np.all(values[:, diagonal] >= 0.0)


def test_so3_sharp_density_far_neighbour_is_finite(cuda, make_batch):
    # i_l(2 alpha r r_q) alone passes the double range here; the product
    # with both Gaussians is about 3e-9.
    numbers, positions = [8, 1], np.array([[0.0, 0.0, 0.0], [7.0, 0.0, 0.0]])
    settings = {"alpha": 10.0, "rcut": 8.0}
    values = compute(cuda, "SO3", molecule(make_batch, positions, numbers), settings)["values"]
    expected = so3_reference(numbers, positions, None, False, settings)
    assert np.all(np.isfinite(values))
    assert expected[0, 0] == pytest.approx(3.05e-9, rel=1e-2)
    np.testing.assert_allclose(values, expected, rtol=1e-9, atol=1e-11 * np.abs(expected).max())


INVARIANCE_CASES = [
    ("SO3", {"nmax": 4, "lmax": 6}),
    ("SO4", {"lmax": 5}),
    ("SNAP", {"lmax": 3, "normalize_U": True, "weights": {1: 0.5}}),
    ("LBispectrum", {"twojmax": 7, "diagonal": 0, "element_radii": {1: 1.2, 8: 1.7, 6: 1.5}}),
]


@pytest.mark.parametrize("name, settings", INVARIANCE_CASES)
def test_rotation_translation_and_permutation_invariance(cuda, make_batch, name, settings):
    reference = compute(cuda, name, molecule(make_batch), settings)["values"]
    scale = np.abs(reference).max()
    rotation = Rotation.from_euler("zyx", [0.7, -1.2, 2.3]).as_matrix()
    moved = MOLECULE_POSITIONS @ rotation.T + [4.0, -2.5, 1.0]
    rotated = compute(cuda, name, molecule(make_batch, moved), settings)["values"]
    np.testing.assert_allclose(rotated, reference, atol=1e-11 * scale)
    order = [2, 0, 3, 1]
    permuted = compute(
        cuda, name, molecule(make_batch, MOLECULE_POSITIONS[order], [MOLECULE_NUMBERS[k] for k in order]), settings
    )["values"]
    np.testing.assert_allclose(permuted, reference[order], atol=1e-11 * scale)
    # A rotated periodic cell: positions and cell rotated together.
    cell_reference = compute(cuda, name, periodic(make_batch), settings)["values"]
    cell_rotated = compute(
        cuda, name, periodic(make_batch, PERIODIC_POSITIONS @ rotation.T, CELL @ rotation.T), settings
    )["values"]
    np.testing.assert_allclose(cell_rotated, cell_reference, atol=1e-11 * np.abs(cell_reference).max())


def test_isolated_atoms_see_only_their_self_term(cuda, make_batch):
    far = make_batch([([1], [[0, 0, 0]], None, False), ([8], [[0, 0, 0]], None, False)])
    snap = compute(cuda, "SNAP", far, {"lmax": 2})["values"]
    np.testing.assert_array_equal(snap[0], snap[1])
    so4 = compute(cuda, "SO4", far, {"lmax": 2})["values"]
    # Every feature is cubic in the diagonal self weight Z.
    np.testing.assert_allclose(so4[1], so4[0] * 8.0 ** 3, rtol=1e-13)
    single = compute(cuda, "LBispectrum", far, {"twojmax": 0})["values"]
    np.testing.assert_allclose(single, [[1.0], [1.0]], rtol=1e-14)
    np.testing.assert_array_equal(compute(cuda, "SO3", far, {})["values"], 0.0)


def test_order_zero_is_the_cube_of_the_total_weight(cuda, make_batch):
    positions = [[0, 0, 0], [1.2, 0.4, 0.0], [0.0, 0.0, -2.0]]
    values = compute(cuda, "LBispectrum", molecule(make_batch, positions, [1, 1, 1]), {"twojmax": 0, "rcut": 3.0})
    r01, r02 = np.linalg.norm(positions[1]), 2.0
    fc = lambda r: 0.5 * (math.cos(math.pi * r / 3.0) + 1)  # noqa: E731
    assert values["values"][0, 0] == pytest.approx((1 + fc(r01) + fc(r02)) ** 3, rel=1e-13)


def test_cutoff_edges(cuda, make_batch):
    isolated = molecule(make_batch, [[0, 0, 0]], [1])
    at_cutoff = molecule(make_batch, [[0, 0, 0], [3.5, 0, 0]], [1, 1])
    beyond = molecule(make_batch, [[0, 0, 0], [3.5000001, 0, 0]], [1, 1])
    alone = compute(cuda, "SNAP", isolated, {"lmax": 2})["values"][0]
    np.testing.assert_allclose(compute(cuda, "SNAP", at_cutoff, {"lmax": 2})["values"], [alone, alone], atol=1e-14)
    np.testing.assert_array_equal(compute(cuda, "SNAP", beyond, {"lmax": 2})["values"], [alone, alone])
    np.testing.assert_array_equal(compute(cuda, "SO3", at_cutoff, {})["values"], 0.0)
    # Radii fix the cutoff at (1.5 + 1.5) x rcutfac whatever rcut says.
    near = molecule(make_batch, [[0, 0, 0], [2.9, 0, 0]], [1, 1])
    far = molecule(make_batch, [[0, 0, 0], [3.1, 0, 0]], [1, 1])
    radii = {"twojmax": 2, "element_radii": {1: 1.5}, "rcut": 9.0}
    lonely = compute(cuda, "LBispectrum", isolated, radii)["values"][0]
    np.testing.assert_array_equal(compute(cuda, "LBispectrum", far, radii)["values"], [lonely, lonely])
    assert not np.allclose(compute(cuda, "LBispectrum", near, radii)["values"][0], lonely)
    # A pair cutoff at or below rmin0 never contributes.
    blocked = compute(cuda, "LBispectrum", near, {**radii, "element_radii": {1: 0.2}, "rmin0": 0.4})["values"]
    np.testing.assert_array_equal(blocked, [lonely, lonely])


@pytest.mark.parametrize(
    "name, settings, count",
    [("SO3", {}, 24), ("SO4", {}, 30), ("SNAP", {}, 30), ("LBispectrum", {}, 8), ("SO4", {"lmax": 5}, 91),
     ("SNAP", {"lmax": 5, "_cuda_feature_count": 91}, 91), ("SO3", {"nmax": 8, "lmax": 8}, 324),
     ("LBispectrum", {"twojmax": 10, "diagonal": 0}, 216), ("SO4", {"_cuda_feature_count": 0}, 30)],
)
def test_feature_counts(cuda, make_batch, name, settings, count):
    result = compute(cuda, name, molecule(make_batch), settings)
    assert result["values"].shape == (4, count)
    assert np.all(np.isfinite(result["values"]))
    assert len(result["labels"]) == count


# ------------------------------------------------------------ errors

INVALID = "invalid CUDA rotational descriptor parameters"


@pytest.mark.parametrize(
    "name, settings, message",
    [
        ("SO4", {"lmax": 6}, "SO4 CUDA expansion order is limited to 10"),
        ("SNAP", {"lmax": 6}, "SNAP CUDA expansion order is limited to 10"),
        ("LBispectrum", {"twojmax": 11}, "LBispectrum CUDA expansion order is limited to 10"),
        ("SO4", {"lmax": 2 ** 30}, "SO4 CUDA expansion order is limited to 10"),
        ("SO3", {"nmax": 9}, "CUDA SO3 supports nmax and lmax up to 8 in the current kernel"),
        ("SO3", {"lmax": 9}, "CUDA SO3 supports nmax and lmax up to 8 in the current kernel"),
        ("SO3", {"nmax": 0}, INVALID),
        ("SO3", {"twojmax": -1}, None),
        ("SO4", {"twojmax": -1}, INVALID),
        ("LBispectrum", {"twojmax": -1}, INVALID),
        ("SO3", {"diagonal": 4}, INVALID),
        ("SO4", {"diagonal": 4}, INVALID),
        ("SNAP", {"diagonal": -1}, INVALID),
        ("LBispectrum", {"diagonal": 4}, INVALID),
        ("SNAP", {"rcut": 0.0}, INVALID),
        ("SO3", {"alpha": float("nan")}, INVALID),
        ("SO4", {"rfac0": 0.0}, INVALID),
        ("SNAP", {"rmin0": -0.1}, INVALID),
        ("LBispectrum", {"rcutfac": float("inf")}, INVALID),
        ("SO4", {"lmax": -1}, INVALID),
        ("SNAP", {"weights": {"H": float("nan")}}, INVALID),
        ("LBispectrum", {"weights": {8: float("inf")}}, INVALID),
        ("LBispectrum", {"element_radii": {"C": float("nan")}}, INVALID),
        ("SO4", {"weights": {"H": float("nan")}}, None),  # not read by SO4
        ("SO3", {"rfac0": 0.0}, None),  # not read by SO3
        ("SO3", {"_cuda_feature_count": 25}, "SO3 CUDA feature count mismatch"),
        ("LBispectrum", {"_cuda_feature_count": 9}, "LBispectrum CUDA feature count mismatch"),
    ],
)
def test_bad_settings_are_refused(cuda, make_batch, name, settings, message):
    backend = cuda.CudaBackend(name, settings)
    try:
        if message is None:
            backend.compute(molecule(make_batch))
        else:
            with pytest.raises(ValueError, match="^" + message + "$"):
                backend.compute(molecule(make_batch))
    finally:
        backend.close()


@pytest.mark.parametrize("name", ["SO3", "SO4", "SNAP", "LBispectrum"])
def test_batch_without_atoms_is_refused_before_the_settings(cuda, make_batch, name):
    empty = make_batch([EMPTY])
    backend = cuda.CudaBackend(name, {"rcut": -1.0, "diagonal": 9})
    with pytest.raises(ValueError, match=f"^{name} requires at least one atom$"):
        backend.compute(empty)
    backend.close()


def test_unreadable_weights_fail_in_the_mapping(cuda, make_batch):
    with pytest.raises(TypeError):
        compute(cuda, "SNAP", molecule(make_batch), {"weights": 5})
    with pytest.raises(RuntimeError):
        compute(cuda, "LBispectrum", molecule(make_batch), {"element_radii": {1: "big"}})


# ------------------------------------------------------------ the table cache


def test_cache_uploads_once_per_key_and_close_frees_it(cuda, standin, make_batch):
    batch = molecule(make_batch)
    baseline = standin.bytes_in_use()
    settings = {"lmax": 2}
    backend = cuda.CudaBackend("SO4", settings)
    first = backend.compute(batch)["values"]
    allocations = standin.allocation_count()
    np.testing.assert_array_equal(backend.compute(batch)["values"], first)
    assert standin.allocation_count() == allocations  # nothing uploaded again
    settings["lmax"] = 1  # the backend reads its own dict
    assert backend.compute(batch)["values"].shape == (4, 5)
    assert standin.allocation_count() == allocations + 10  # a new table replaced the old one
    settings["lmax"] = 2
    np.testing.assert_array_equal(backend.compute(batch)["values"], first)
    assert standin.allocation_count() == allocations + 20
    backend.close()
    assert standin.bytes_in_use() == baseline


@pytest.mark.parametrize(
    "nth, message",
    [(1, "could not upload CUDA bispectrum Z offsets"), (6, "could not upload CUDA bispectrum CG coefficients"),
     (10, "could not upload CUDA bispectrum projection scales")],
)
def test_failed_table_upload_is_rebuilt(cuda, standin, make_batch, nth, message):
    """A table upload of a new key failing once, the call runs again from a
    fresh backend's state, tables built anew; failing for good, it leaves no
    table behind, and the next call builds them."""
    batch = molecule(make_batch)
    baseline = standin.bytes_in_use()
    settings = {"lmax": 2}
    backend = cuda.CudaBackend("SNAP", settings)
    expected = backend.compute(batch)["values"]
    settings["lmax"] = 1
    changed = compute(cuda, "SNAP", batch, settings)["values"]
    standin.fail_nth_allocation(nth)
    np.testing.assert_array_equal(backend.compute(batch)["values"], changed)
    settings["lmax"] = 2
    assert_lasting_failure_fails_the_fresh_start(cuda, standin, backend, batch, nth, baseline, message)
    np.testing.assert_array_equal(backend.compute(batch)["values"], expected)
    backend.close()
    assert standin.bytes_in_use() == baseline


@pytest.mark.parametrize(
    "name, settings",
    [("SO3", {"nmax": 2, "lmax": 2}), ("SO4", {"lmax": 1}), ("SNAP", {"lmax": 1, "weights": {1: 0.5, 8: 2.0}}),
     ("LBispectrum", {"twojmax": 2, "element_radii": {1: 1.2, 8: 1.6}, "weights": {8: 3.0}})],
)
def test_second_identical_compute_allocates_nothing(cuda, standin, make_batch, name, settings):
    backend = cuda.CudaBackend(name, settings)
    assert_second_compute_allocates_nothing(standin, backend, make_batch([
        (MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False), (PERIODIC_NUMBERS, PERIODIC_POSITIONS, CELL, True)
    ]))
    backend.close()


def test_changed_so3_settings_rebuild_the_radial_table(cuda, standin, make_batch):
    batch = molecule(make_batch)
    baseline = standin.bytes_in_use()
    settings = {"nmax": 2, "lmax": 2}
    backend = cuda.CudaBackend("SO3", settings)
    first = backend.compute(batch)["values"]
    settings["rcut"] = 3.0  # the backend reads the caller's dict
    values = backend.compute(batch)["values"]
    expected = so3_reference(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False, settings)
    np.testing.assert_allclose(values, expected, rtol=1e-9, atol=1e-11 * np.abs(expected).max())
    assert not np.allclose(values, first)
    del settings["rcut"]
    np.testing.assert_array_equal(backend.compute(batch)["values"], first)
    backend.close()
    assert standin.bytes_in_use() == baseline
