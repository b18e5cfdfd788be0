"""CoulombMatrix, SineMatrix and EwaldSumMatrix against NumPy transcriptions,
the three permutations, padding, analytic lattice sums, the Ewald sum in
every basis of a lattice and the errors."""
import hashlib
import itertools
from fractions import Fraction

import numpy as np
import pytest

from scipy.special import erfc

from conftest import assert_second_compute_allocates_nothing, compute_once

NAMES = ["CoulombMatrix", "SineMatrix", "EwaldSumMatrix"]
PERMUTATIONS = ["none", "sorted_l2", "eigenspectrum"]

TRICLINIC = np.array([[4.0, 0.0, 0.0], [0.7, 3.6, 0.0], [-0.4, 0.5, 4.3]])
# Four distinct elements, one atom outside the cell, so wrapping matters.
CRYSTAL = ([8, 1, 6, 7], [[0.1, 0.2, 0.3], [1.3, 0.4, 2.2], [2.9, 2.6, 1.1], [4.6, -0.7, 3.9]], TRICLINIC, True)
SMALL = ([11, 17], [[0.0, 0.0, 0.0], [1.2, 1.5, 1.9]], np.diag([3.1, 3.3, 3.5]), True)


def exact_product(a, b):
    """a @ b in rational arithmetic, as rows of Fractions."""
    return [[sum(Fraction(x) * Fraction(y) for x, y in zip(row, column)) for column in zip(*b)] for row in a]


def integer_inverse(u):
    (a, b, c), (d, e, f), (g, h, i) = u
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    assert det in (1, -1)
    adjugate = [[e * i - f * h, c * h - b * i, b * f - c * e], [f * g - d * i, a * i - c * g, c * d - a * f],
                [d * h - e * g, b * g - a * h, a * e - b * d]]
    return [[x * det for x in row] for row in adjugate]


def in_basis(numbers, fractional, cell, u):
    """The crystal of `fractional` coordinates in `cell` given in the basis
    U.cell of the same lattice, its atoms wrapped into that cell; exact, so
    both give the same lattice and the same atoms up to lattice translates."""
    skewed = exact_product(u, cell)
    f = exact_product(fractional, integer_inverse(u))
    wrapped = [[x - (x.numerator // x.denominator) for x in row] for row in f]
    return numbers, np.array(exact_product(wrapped, skewed), float), np.array(skewed, float), True


# A triclinic H/O crystal in a reduced basis, atoms at multiples of 1/8.
HO_CELL = [[4, 0, 0], [Fraction(5, 4), Fraction(15, 4), 0], [Fraction(1, 2), 1, Fraction(7, 2)]]
HO_FRACTIONAL = [[Fraction(k, 8) for k in row] for row in [[1, 2, 3], [4, 5, 1], [6, 1, 4], [2, 7, 6]]]
HO_CRYSTAL = in_basis([1, 8, 1, 8], HO_FRACTIONAL, HO_CELL, np.eye(3, dtype=int).tolist())
# A cell 2^-7 A thin and two atoms.
FLAT_CELL = [[3, 0, 0], [0, 3, 0], [0, 0, Fraction(1, 128)]]
FLAT_FRACTIONAL = [[0, 0, 0], [Fraction(1, 2), Fraction(1, 2), Fraction(1, 2)]]
FLAT_CRYSTAL = in_basis([1, 8], FLAT_FRACTIONAL, FLAT_CELL, np.eye(3, dtype=int).tolist())
# The H/O crystal in a unimodular basis of max |U| 102.
SKEWED_HO = in_basis([1, 8, 1, 8], HO_FRACTIONAL, HO_CELL, [[64, 102, -93], [39, 49, -51], [41, 64, -59]])


def coulomb_reference(numbers, positions, cell, exponent=2.4):
    z = np.asarray(numbers, float)
    r = np.linalg.norm(positions[:, None] - positions[None], axis=-1)
    with np.errstate(divide="ignore"):
        m = np.outer(z, z) / r
    np.fill_diagonal(m, 0.5 * z**exponent)
    return m


def sine_reference(numbers, positions, cell, exponent=2.4):
    z = np.asarray(numbers, float)
    fractional = (positions[:, None] - positions[None]) @ np.linalg.inv(cell)
    length = np.linalg.norm(np.sin(np.pi * fractional) ** 2 @ cell, axis=-1)
    with np.errstate(divide="ignore"):
        m = np.outer(z, z) / length
    np.fill_diagonal(m, 0.5 * z**exponent)
    return m


def ewald_reference(numbers, positions, cell, accuracy=1e-5, w=1.0, r_cut=0.0, g_cut=0.0, a=0.0):
    """Real-space images of the unwrapped positions in a generous box, the
    reciprocal cosine sum over a generous box, self and background terms."""
    z = np.asarray(numbers, float)
    na = len(z)
    volume = abs(np.linalg.det(cell))
    inverse = np.linalg.inv(cell)
    alpha = a if a > 0 else np.sqrt(np.pi) * (na * w / volume**2) ** (1 / 6)
    reach = np.sqrt(-np.log(accuracy))
    rc = r_cut if r_cut > 0 else reach / alpha
    gc = g_cut if g_cut > 0 else 2 * alpha * reach
    spread = np.abs((positions[:, None] - positions[None]) @ inverse).max(axis=(0, 1))
    real_box = np.ceil(rc * np.linalg.norm(inverse, axis=0) + spread).astype(int) + 1
    recip_box = np.ceil(gc * np.linalg.norm(cell, axis=1) / (2 * np.pi)).astype(int) + 1
    shifts = np.array(list(itertools.product(*[range(-k, k + 1) for k in real_box]))) @ cell
    g = np.array(list(itertools.product(*[range(-k, k + 1) for k in recip_box]))) @ (2 * np.pi * inverse.T)
    g2 = (g**2).sum(axis=1)
    keep = (g2 > 1e-24) & (g2 <= gc**2)
    g, g2 = g[keep], g2[keep]
    m = np.zeros((na, na))
    for i, j in itertools.product(range(na), repeat=2):
        d = np.linalg.norm(positions[j] - positions[i] + shifts, axis=1)
        d = d[(d**2 > 1e-16) & (d <= rc)]
        real = (erfc(alpha * d) / d).sum()
        reciprocal = 4 * np.pi / volume * (np.cos(g @ (positions[j] - positions[i])) * np.exp(-g2 / (4 * alpha**2)) / g2).sum()
        background = np.pi / (volume * alpha**2) * z[i] * z[j]
        if i == j:
            m[i, i] = 0.5 * z[i] ** 2 * (real + reciprocal) - alpha / np.sqrt(np.pi) * z[i] ** 2 - 0.5 * background
        else:
            m[i, j] = z[i] * z[j] * (real + reciprocal) - background
    return m


REFERENCES = {"CoulombMatrix": coulomb_reference, "SineMatrix": sine_reference, "EwaldSumMatrix": ewald_reference}


def permuted_row(matrix, n, permutation):
    na = len(matrix)
    if permutation == "eigenspectrum":
        eigenvalues = np.linalg.eigvalsh(matrix)
        eigenvalues = eigenvalues[np.argsort(-np.abs(eigenvalues), kind="stable")]
        return np.concatenate([eigenvalues, np.zeros(n - na)])
    if permutation == "sorted_l2":
        order = np.argsort(-(matrix**2).sum(axis=1), kind="stable")
        matrix = matrix[np.ix_(order, order)]
    out = np.zeros((n, n))
    out[:na, :na] = matrix
    return out.ravel()


def compute(cuda, name, batch, **settings):
    return compute_once(cuda, name, batch, settings)


def structure_arrays(structure):
    numbers, positions, cell, _ = structure
    return numbers, np.asarray(positions, float), None if cell is None else np.asarray(cell, float)


@pytest.mark.parametrize("permutation", PERMUTATIONS)
@pytest.mark.parametrize("name", NAMES)
def test_rows_match_the_reference_with_padding(cuda, make_batch, name, permutation):
    structures = [CRYSTAL, SMALL, ([], [], None, False)]
    result = compute(cuda, name, make_batch(structures), n_atoms_max=5, permutation=permutation)
    width = 5 if permutation == "eigenspectrum" else 25
    assert result["values"].shape == (3, width)
    assert result["level"] == "structure" and "row_offsets" not in result
    assert len(result["labels"]) == width and result["metadata"]["descriptor"] == name
    for row, structure in zip(result["values"][:2], structures[:2]):
        numbers, positions, cell = structure_arrays(structure)
        expected = permuted_row(REFERENCES[name](numbers, positions, cell), 5, permutation)
        np.testing.assert_allclose(row, expected, rtol=1e-9, atol=1e-9)
    np.testing.assert_array_equal(result["values"][2], np.zeros(width))


def test_settings_reach_the_formulas(cuda, make_batch):
    numbers, positions, cell = structure_arrays(CRYSTAL)
    batch = make_batch([CRYSTAL])
    for name in ("CoulombMatrix", "SineMatrix"):
        got = compute(cuda, name, batch, permutation="none", exponent=1.7)["values"][0]
        np.testing.assert_allclose(got, REFERENCES[name](numbers, positions, cell, exponent=1.7).ravel(), rtol=1e-12)
    ewald = {"accuracy": 1e-8, "w": 0.5, "r_cut": 7.5, "g_cut": 3.5, "a": 0.6}
    got = compute(cuda, "EwaldSumMatrix", batch, permutation="none", **ewald)["values"][0]
    np.testing.assert_allclose(got, ewald_reference(numbers, positions, cell, **ewald).ravel(), rtol=1e-9, atol=1e-9)


def test_ewald_of_a_simple_cubic_lattice_is_its_madelung_energy(cuda, make_batch):
    # One unit charge per cube of side a in a neutralising background:
    # E = -2.8372974794806 / (2 a) per charge.
    side = 2.5
    structure = ([1], [[0.3, 0.1, 0.2]], np.eye(3) * side, True)
    value = compute(cuda, "EwaldSumMatrix", make_batch([structure]), accuracy=1e-12)["values"][0, 0]
    assert value == pytest.approx(-2.8372974794806 / (2 * side), rel=1e-9)


def test_ewald_reciprocal_sum_covers_the_sphere_in_a_skewed_cell(cuda, make_batch):
    # gc / |b_k| images per axis miss part of the |G| <= gc sphere in this
    # cell (1.6e-4 relative); gc |a_k| / 2 pi images cover it.
    cell = np.array([[5.1, 0.0, 0.0], [4.8, 1.2, 0.0], [0.8, 0.6, 4.2]])
    positions = np.array([[0.1, 0.2, 0.3], [0.6, 0.55, 0.75], [0.35, 0.9, 0.1]]) @ cell
    numbers = [14, 8, 8]
    got = compute(cuda, "EwaldSumMatrix", make_batch([(numbers, positions, cell, True)]), n_atoms_max=3,
                  permutation="none")["values"][0]
    np.testing.assert_allclose(got, ewald_reference(numbers, positions, cell).ravel(), rtol=1e-9, atol=1e-9)


# Skewed bases of the same lattices, all refused before the sums took a
# reduced basis ("CUDA Ewald sum needs too many lattice images").
OTHER_BASES = {
    "max-U-102": (HO_CRYSTAL, SKEWED_HO, {}),
    "max-U-102-own-cutoffs": (HO_CRYSTAL, SKEWED_HO, {"r_cut": 6.0, "g_cut": 4.0, "a": 0.7}),
    "max-U-4108": (HO_CRYSTAL, in_basis([1, 8, 1, 8], HO_FRACTIONAL, HO_CELL,
                                        [[164, 137, -52], [3182, 4108, -1487], [1113, 1388, -504]]), {}),
    "flat-cell": (FLAT_CRYSTAL, in_basis([1, 8], FLAT_FRACTIONAL, FLAT_CELL, [[1, 1, 0], [0, 1, 0], [2, -1, 1]]),
                  {}),
}


@pytest.mark.parametrize("case", OTHER_BASES)
def test_ewald_sum_is_the_same_in_every_basis_of_the_lattice(cuda, make_batch, case):
    reduced, skewed, settings = OTHER_BASES[case]
    numbers, positions, cell = structure_arrays(reduced)
    values = compute(cuda, "EwaldSumMatrix", make_batch([skewed, reduced]), permutation="none", **settings)["values"]
    expected = ewald_reference(numbers, positions, cell, **settings).ravel()
    np.testing.assert_allclose(values[1], expected, rtol=1e-9, atol=1e-9 * np.abs(expected).max())
    np.testing.assert_allclose(values[0], values[1], rtol=0, atol=1e-12 * np.abs(values[1]).max())


@pytest.mark.pinned
def test_ewald_sum_of_a_reduced_basis_keeps_its_values_bit_for_bit(cuda, make_batch):
    # Cells already reduced, one with its rows out of length order, keep the
    # given basis and the bits of the sums laid out in it, also beside a
    # structure whose sum takes a reduced basis.
    numbers, positions, cell, _ = HO_CRYSTAL
    permuted = (numbers, positions, cell[[1, 0, 2]], True)
    structures = [CRYSTAL, HO_CRYSTAL, permuted, FLAT_CRYSTAL]
    pinned = ["e741650896cf66bd", "7564df7b9053f8e9", "b4518aaeda0d757a", "dc37c419ee9cf828"]
    for batch in (structures, structures + [SKEWED_HO]):
        values = compute(cuda, "EwaldSumMatrix", make_batch(batch), n_atoms_max=4, permutation="none")["values"]
        assert [hashlib.sha256(row.tobytes()).hexdigest()[:16] for row in values[:4]] == pinned


def total_energy(matrix):
    return np.trace(matrix) + 0.5 * (matrix.sum() - np.trace(matrix))


def test_ewald_energy_is_extensive_and_independent_of_the_splitting(cuda, make_batch):
    numbers, positions, cell = structure_arrays(SMALL)
    reps = np.array(list(itertools.product(range(2), repeat=3))) @ cell
    supercell = (list(numbers) * 8, (positions[None] + reps[:, None]).reshape(-1, 3), 2 * cell, True)
    energies = []
    for structure, a in [(SMALL, 0.0), (SMALL, 0.9), (supercell, 0.0)]:
        values = compute(cuda, "EwaldSumMatrix", make_batch([structure]), permutation="none", accuracy=1e-12, a=a)
        n = len(structure[0])
        energies.append(total_energy(values["values"][0].reshape(n, n)))
    assert energies[1] == pytest.approx(energies[0], rel=1e-9)
    assert energies[2] == pytest.approx(8 * energies[0], rel=1e-9)


@pytest.mark.parametrize("name", NAMES)
def test_sorted_and_eigenspectrum_rows_ignore_atom_order(cuda, make_batch, name):
    numbers, positions, cell = structure_arrays(CRYSTAL)
    shuffle = [2, 0, 3, 1]
    shuffled = ([numbers[k] for k in shuffle], positions[shuffle], cell, True)
    batch = make_batch([CRYSTAL, shuffled])
    for permutation in ("sorted_l2", "eigenspectrum"):
        values = compute(cuda, name, batch, permutation=permutation)["values"]
        np.testing.assert_allclose(values[1], values[0], rtol=1e-10, atol=1e-10)
    values = compute(cuda, name, batch, permutation="none")["values"]
    assert not np.allclose(values[1], values[0])


def test_eigenspectrum_of_larger_matrices_matches_eigvalsh(cuda, make_batch):
    rng = np.random.default_rng(7)
    count = 40
    positions = rng.uniform(0.0, 9.0, size=(count, 3))
    numbers = rng.integers(1, 30, size=count)
    structure = (numbers.tolist(), positions, np.eye(3) * 9.0, True)
    for name in NAMES[:2]:
        got = compute(cuda, name, make_batch([structure]), permutation="eigenspectrum")["values"][0]
        expected = permuted_row(REFERENCES[name](numbers, positions, np.eye(3) * 9.0), count, "eigenspectrum")
        np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-9 * np.abs(expected).max())


def test_single_hydrogen_and_identical_atoms(cuda, make_batch):
    hydrogen = make_batch([([1], [[0.0, 0.0, 0.0]], None, False)])
    none = compute(cuda, "CoulombMatrix", hydrogen, n_atoms_max=2, permutation="none")
    assert none["values"].tolist() == [[0.5, 0.0, 0.0, 0.0]]
    spectrum = compute(cuda, "CoulombMatrix", hydrogen, n_atoms_max=2, permutation="eigenspectrum")
    assert spectrum["values"].tolist() == [[0.5, 0.0]]


def test_sorted_l2_keeps_tied_rows_in_batch_order(cuda, make_batch):
    # Two hydrogens at different places whose Coulomb rows have the same norm:
    # 1/1.1^2 + 1/1.6^2 = 1/1.3^2 + 1/r^2 to the carbons at 0 and 2 A.
    def place(r_first, r_second, axis):
        x = (r_first**2 - r_second**2 + 4.0) / 4.0
        point = np.zeros(3)
        point[0], point[axis] = x, np.sqrt(r_first**2 - x**2)
        return point

    r_tied = 1.0 / np.sqrt(1 / 1.1**2 + 1 / 1.6**2 - 1 / 1.3**2)
    carbons = [[0.0, 0.0, 0.0], [2.0, 0.0, 0.0]]
    hydrogens = [place(1.1, 1.6, 1), place(1.3, r_tied, 2)]
    for order in ([0, 1], [1, 0]):
        positions = np.array(carbons + [hydrogens[k] for k in order])
        got = compute(cuda, "CoulombMatrix", make_batch([([6, 6, 1, 1], positions, None, False)]))["values"][0]
        matrix = coulomb_reference([6, 6, 1, 1], positions, None)
        norms = (matrix**2).sum(axis=1)
        assert norms[2] == pytest.approx(norms[3], rel=1e-13)
        rank = np.lexsort((np.arange(4), -np.round(norms, 9)))
        assert rank[2:].tolist() == [2, 3]
        np.testing.assert_allclose(got, matrix[np.ix_(rank, rank)].ravel(), rtol=1e-13)


def insertion_sorted_row_order(norms):
    """Rows by descending norm with a stable insertion sort (a row passes only
    strictly smaller norms, so a NaN stops every row), then runs of neighbours
    within 2^-50 x max(1, largest norm) in ascending atom order."""
    keys, order = [float(k) for k in norms], list(range(len(norms)))
    for i in range(1, len(keys)):
        key, atom, j = keys[i], order[i], i
        while j > 0 and keys[j - 1] < key:
            keys[j], order[j] = keys[j - 1], order[j - 1]
            j -= 1
        keys[j], order[j] = key, atom
    tolerance = 2.0**-50 * max([1.0] + [k for k in keys if not np.isnan(k)])
    start = 0
    for i in range(1, len(keys) + 1):
        if i == len(keys) or keys[i - 1] - keys[i] > tolerance:
            order[start:i] = sorted(order[start:i])
            start = i
    return order


def grid_of_carbons():
    # 4 x 8 x 8 sites in shuffled atom order: 20 classes of 8 or 16 rows
    # whose norms differ only by rounding, at the width of the largest matrix.
    grid = np.stack(np.meshgrid(np.arange(4), np.arange(8), np.arange(8), indexing="ij"), axis=-1).reshape(-1, 3)
    positions = 1.5 * grid[np.random.default_rng(3).permutation(len(grid))]
    return ([6] * len(grid), positions, None, False)


def ewald_with_overflowing_pair():
    # Atoms 5 and 17 at +-1e308: their separation overflows, so their
    # reciprocal term, and with it their norms, are NaN; with g_cut 1.0 only
    # the six shortest G enter, and every other pair stays finite.
    rng = np.random.default_rng(11)
    cell = np.diag([8.0, 8.5, 9.0])
    positions = rng.uniform(0.0, 8.0, size=(24, 3))
    positions[5], positions[17] = [1e308, -1e308, 5e307], [-1e308, 1e308, -5e307]
    return (rng.integers(1, 30, size=24).tolist(), positions, cell, True)


def coulomb_with_coincident_atoms():
    # Atom 12 on atom 4: infinite entries and norms, so every row is in one run.
    rng = np.random.default_rng(5)
    positions = rng.uniform(0.0, 8.0, size=(30, 3))
    positions[12] = positions[4]
    return (rng.integers(1, 30, size=30).tolist(), positions, None, False)


@pytest.mark.parametrize(
    "name, structure, settings",
    [
        ("CoulombMatrix", grid_of_carbons(), {}),
        ("EwaldSumMatrix", ewald_with_overflowing_pair(), {"g_cut": 1.0}),
        ("CoulombMatrix", coulomb_with_coincident_atoms(), {}),
    ],
    ids=["tied-runs-at-width", "nan-rows", "infinite-rows"],
)
def test_sorted_l2_follows_the_insertion_sort_and_its_runs(cuda, make_batch, name, structure, settings):
    batch = make_batch([structure])
    count = len(structure[0])
    if name == "EwaldSumMatrix":
        # Cosines of 1e308 hang on the last bit of G . d, so the entries are
        # this build's own (checked elsewhere); the order is what is checked.
        matrix = compute(cuda, name, batch, permutation="none", **settings)["values"][0].reshape(count, count)
        assert np.isnan(matrix).any(axis=1).tolist() == [k in (5, 17) for k in range(count)]
    else:
        with np.errstate(divide="ignore"):
            matrix = coulomb_reference(*structure_arrays(structure))
    order = insertion_sorted_row_order((matrix**2).sum(axis=1))
    got = compute(cuda, name, batch, permutation="sorted_l2", **settings)["values"][0]
    np.testing.assert_allclose(got, matrix[np.ix_(order, order)].ravel(), rtol=1e-12)


@pytest.mark.parametrize("far_atoms", [{}, {255: [1e200, 0.0, 0.0], 100: [0.0, -3e180, 1e170]}],
                         ids=["cluster", "far-atoms"])
def test_eigenspectrum_at_the_largest_size_matches_eigvalsh(cuda, make_batch, far_atoms):
    # Far atoms have rows of zeros (Z Z / inf) below the diagonal, so steps of
    # the reduction that reflect nothing sit between steps that do.
    rng = np.random.default_rng(17)
    positions = rng.uniform(0.0, 14.0, size=(256, 3))
    for atom, position in far_atoms.items():
        positions[atom] = position
    numbers = rng.integers(1, 30, size=256)
    with np.errstate(over="ignore"):
        expected = permuted_row(coulomb_reference(numbers, positions, None), 256, "eigenspectrum")
    structure = (numbers.tolist(), positions, None, False)
    got = compute(cuda, "CoulombMatrix", make_batch([structure, SMALL]), permutation="eigenspectrum")["values"]
    np.testing.assert_allclose(got[0], expected, rtol=1e-9, atol=1e-9 * np.abs(expected).max())
    small = permuted_row(coulomb_reference(*structure_arrays(SMALL)), 256, "eigenspectrum")
    np.testing.assert_allclose(got[1], small, rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("warps", range(1, 9))
def test_per_structure_step_at_every_block_width(cuda, make_batch, warps):
    # The largest structure takes whole warps of threads: 32 per warp, fewer
    # atoms than threads in the last one; smaller structures share the width.
    rng = np.random.default_rng(warps)
    sizes = [32 * warps - 13, 1, 0, int(rng.integers(2, 32 * warps - 12))]
    structures = [(rng.integers(1, 20, size=na).tolist(), rng.uniform(0.0, 2.2 * na ** (1 / 3), size=(na, 3)), None,
                   False) for na in sizes]
    batch = make_batch(structures)
    n = max(sizes)
    for permutation in ("sorted_l2", "eigenspectrum"):
        got = compute(cuda, "CoulombMatrix", batch, permutation=permutation)["values"]
        for row, (numbers, positions, _, _) in zip(got, structures):
            if not numbers:
                np.testing.assert_array_equal(row, 0.0)
                continue
            expected = permuted_row(coulomb_reference(numbers, positions, None), n, permutation)
            np.testing.assert_allclose(row, expected, rtol=1e-9, atol=1e-9 * np.abs(expected).max())


def test_singular_cell_keeps_the_sine_diagonal_and_zeros_the_ewald_sum(cuda, make_batch):
    batch = make_batch([([8, 1], [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]], None, False)])
    sine = compute(cuda, "SineMatrix", batch, permutation="none")["values"][0]
    np.testing.assert_allclose(sine, [0.5 * 8**2.4, 0.0, 0.0, 0.5])
    ewald = compute(cuda, "EwaldSumMatrix", batch, permutation="none")["values"][0]
    np.testing.assert_array_equal(ewald, np.zeros(4))


def test_feature_count_follows_the_largest_structure(cuda, make_batch):
    backend = cuda.CudaBackend("CoulombMatrix", {"permutation": "eigenspectrum"})
    try:
        assert backend.compute(make_batch([SMALL, CRYSTAL]))["values"].shape == (2, 4)
        assert backend.compute(make_batch([SMALL]))["values"].shape == (1, 2)
        empty = backend.compute(make_batch([([], [], None, False)] * 3))
        assert empty["values"].shape == (3, 0) and empty["labels"] == [] and empty["level"] == "structure"
    finally:
        backend.close()


@pytest.mark.parametrize(
    "name, settings, message",
    [
        ("CoulombMatrix", {"n_atoms_max": 3}, "structure exceeds n_atoms_max"),
        ("CoulombMatrix", {"n_atoms_max": 257}, "CUDA matrix descriptors require 1 <= n_atoms_max <= 256"),
        ("SineMatrix", {"permutation": ""}, "invalid CUDA matrix permutation"),
        ("SineMatrix", {"permutation": "Sorted_L2"}, "invalid CUDA matrix permutation"),
        ("EwaldSumMatrix", {"accuracy": 0.0}, "invalid CUDA Ewald sum settings"),
        ("EwaldSumMatrix", {"accuracy": 1.0}, "invalid CUDA Ewald sum settings"),
        ("EwaldSumMatrix", {"w": 0.0}, "invalid CUDA Ewald sum settings"),
        ("EwaldSumMatrix", {"r_cut": float("inf")}, "invalid CUDA Ewald sum settings"),
        ("EwaldSumMatrix", {"r_cut": 1e4}, "CUDA Ewald sum needs too many lattice images"),
        ("EwaldSumMatrix", {"g_cut": 1e4}, "CUDA Ewald sum needs too many lattice images"),
        ("CoulombMatrix", {"exponent": float("nan")}, "CUDA matrix exponent must be finite"),
        ("SineMatrix", {"exponent": float("inf")}, "CUDA matrix exponent must be finite"),
    ],
)
def test_errors(cuda, make_batch, name, settings, message):
    backend = cuda.CudaBackend(name, settings)
    try:
        with pytest.raises(ValueError, match=f"^{message}$"):
            backend.compute(make_batch([CRYSTAL]))
    finally:
        backend.close()


def test_backend_stays_usable_after_a_size_error(cuda, make_batch):
    backend = cuda.CudaBackend("CoulombMatrix", {"n_atoms_max": 3, "permutation": "none"})
    try:
        with pytest.raises(ValueError, match="^structure exceeds n_atoms_max$"):
            backend.compute(make_batch([SMALL, CRYSTAL]))
        numbers, positions, cell = structure_arrays(SMALL)
        expected = permuted_row(coulomb_reference(numbers, positions, cell), 3, "none")
        np.testing.assert_allclose(backend.compute(make_batch([SMALL]))["values"][0], expected, rtol=1e-12)
    finally:
        backend.close()


def test_ewald_settings_are_checked_only_by_the_ewald_sum(cuda, make_batch):
    values = compute(cuda, "CoulombMatrix", make_batch([SMALL]), accuracy=0.0, w=-1.0)["values"]
    assert compute(cuda, "EwaldSumMatrix", make_batch([SMALL]), exponent=float("nan"))["values"].shape == (1, 4)
    assert values.shape == (1, 4)


@pytest.mark.parametrize("name, permutation", [(name, p) for name in NAMES for p in PERMUTATIONS])
def test_second_identical_compute_allocates_nothing(cuda, standin, make_batch, name, permutation):
    backend = cuda.CudaBackend(name, {"permutation": permutation})
    assert_second_compute_allocates_nothing(standin, backend, make_batch([CRYSTAL, SMALL, SKEWED_HO]))
    backend.close()
