"""The "NEP" descriptor end to end: model files, descriptors against a NumPy
transcription of the formulas, invariances, the supercell expansion and the
NEP specifics of the compute road."""
import hashlib

import numpy as np
import pytest
from numpy.polynomial import legendre

from conftest import assert_steady_second_compute, make_batch
from nep_model_writer import write_nep_model
from references import periodic_images, random_rotation
from structures import DATA, EMPTY

HYDROGEN_MODEL = str(DATA / "nep3_hydrogen.txt")
# |q| of the float32 kernel against the float64 reference.
RTOL = 2e-4
ATOL = 2e-5


# --------------------------------------------------------------- reference

def chebyshev_basis(r, rc, basis_size):
    fc = 0.5 * np.cos(np.pi * r / rc) + 0.5
    x = 2.0 * (r / rc - 1.0) ** 2 - 1.0
    polynomials = [np.ones_like(x), x]
    for _ in range(2, basis_size + 1):
        polynomials.append(2.0 * x * polynomials[-1] - polynomials[-2])
    return np.array([fc] + [(polynomials[k] + 1.0) * fc / 2.0 for k in range(1, basis_size + 1)])


def image_pairs(positions, cell, periodic, i, cutoff):
    """(j, vector) for every atom j and periodic image within the cutoff of i."""
    return [
        (j, vector)
        for j, image, vector in periodic_images(positions, cell, periodic, i, cutoff)
        if 0.0 < np.linalg.norm(vector) < cutoff
    ]


def reference_rows(model, numbers, positions, cell, periodic, type_of):
    """Radial columns, the three-body blocks as Legendre sums over pairs of
    neighbors, and flags 0 and 1 through their rotation invariants."""
    positions = np.asarray(positions, dtype=np.float64)
    cell = np.asarray(cell if cell is not None else np.zeros((3, 3)), dtype=np.float64)
    n_radial, n_angular = model["n_max"][0] + 1, model["n_max"][1] + 1
    types = model["types"]
    rows = []
    for i in range(len(positions)):
        ti = type_of[numbers[i]]
        row = []
        radial = np.zeros(n_radial)
        g, units = [], []
        for j, vector in image_pairs(positions, cell, periodic, i, model["max_cutoff"]):
            p = ti * types + type_of[numbers[j]]
            r = np.linalg.norm(vector)
            rc = model["pair_radial_cutoffs"][p]
            if r < rc:
                radial += model["radial"][p] @ chebyshev_basis(r, rc, model["basis_size"][0])
            rc = model["pair_angular_cutoffs"][p]
            if r < rc:
                g.append(model["angular"][p] @ chebyshev_basis(r, rc, model["basis_size"][1]))
                units.append(vector / r)
        row.extend(radial)
        g = np.array(g).reshape(-1, n_angular)
        units = np.array(units).reshape(-1, 3)
        cosines = units @ units.T
        for l in range(1, model["l_max"] + 1):
            legendre_l = legendre.legval(cosines, [0] * l + [1])
            row.extend((2 * l + 1) / (4 * np.pi) * np.einsum("jn,kn,jk->n", g, g, legendre_l))
        flags = model["flags"]
        if flags[0]:
            # The l = 2 four-body term is a multiple of tr(T^3), T = sum g (u u^T - I/3);
            # the factor follows from its first coefficient at T = diag(-1, -1, 2) / 3.
            factor = -0.00749948062 * 8.0 / (2.0 / 9.0)
            tensors = np.einsum("jn,ja,jb->nab", g, units, units) - g.sum(axis=0)[:, None, None] * np.eye(3) / 3.0
            row.extend(factor * np.einsum("nab,nbc,nca->n", tensors, tensors, tensors))
        if flags[1]:
            # The l = 1 five-body term is a multiple of |sum g u|^4.
            sums = np.einsum("jn,ja->na", g, units)
            row.extend(0.0265968107 * np.sum(sums**2, axis=1) ** 2)
        assert not any(flags[2:]), "the reference covers flags 0 and 1"
        rows.append(np.array(row) * model["q_scalers"])
    return np.array(rows).reshape(len(positions), model["dim"])


# --------------------------------------------------------------- structures

RNG = np.random.default_rng(7)


def random_molecule(count, spread, numbers_from, seed):
    rng = np.random.default_rng(seed)
    while True:
        positions = rng.uniform(0.0, spread, (count, 3))
        distances = np.linalg.norm(positions[:, None] - positions[None], axis=-1) + np.eye(count) * 10
        if distances.min() > 0.8:
            return list(rng.choice(numbers_from, count)), positions


TRICLINIC_SMALL = np.array([[3.1, 0.0, 0.0], [0.9, 2.8, 0.0], [0.4, 0.6, 3.3]])


def mixed_structures():
    molecule = random_molecule(7, 4.0, [1, 8], seed=1)
    small_numbers = [8, 1, 1]
    small_positions = np.array([[0.1, 0.2, 0.3], [1.2, 0.9, 1.4], [2.5, 2.1, 0.8]])
    big_cell = np.diag([12.5, 11.0, 13.0])
    big = random_molecule(6, 10.0, [1, 8], seed=2)
    return [
        (molecule[0], molecule[1], None, False),
        (small_numbers, small_positions, TRICLINIC_SMALL, True),
        (big[0], big[1], big_cell, True),
    ]


def reference_for(model, structures, symbols_numbers):
    type_of = {z: t for t, z in enumerate(symbols_numbers)}
    return np.vstack([
        reference_rows(model, numbers, positions, cell, periodic, type_of)
        for numbers, positions, cell, periodic in structures
    ])


# --------------------------------------------------------------- tests

def test_hydrogen_model_by_hand(cuda):
    backend = cuda.CudaBackend("NEP", {"model_path": HYDROGEN_MODEL})
    assert backend.feature_count == 1
    # Dimer at half the radial cutoff 4: c * fc(2) * scaler = 2 * 0.5 * 0.5.
    dimer = make_batch([([1, 1], [[0, 0, 0], [0, 0, 2.0]], None, False)])
    result = backend.compute(dimer)
    np.testing.assert_allclose(result["values"], [[0.5], [0.5]], rtol=1e-6)
    assert result["labels"] == ["nep:q1"]
    assert result["level"] == "atom"
    # One atom in a cube of edge 3: its six images at distance 3 count, replicated 3 x 3 x 3.
    crystal = make_batch([([1], [[0.1, 0.2, 0.3]], np.eye(3) * 3.0, True)])
    expected = 6 * (0.5 * np.cos(np.pi * 3 / 4) + 0.5) * 2.0 * 0.5
    np.testing.assert_allclose(backend.compute(crystal)["values"], [[expected]], rtol=1e-6)


MODELS = [
    dict(version=4, n_max=(3, 2), basis_size=(4, 3), l_max=4, flags=(1, 1), ann=(4, 0)),
    dict(version=3, n_max=(2, 4), basis_size=(6, 8), l_max=8, flags=(0, 0), ann=(2, 0)),
    dict(version=5, n_max=(12, 1), basis_size=(16, 16), l_max=2, flags=(1, 0), ann=(3, 0)),
    dict(version=4, n_max=(1, 1), basis_size=(2, 2), l_max=3, flags=(0, 1), ann=(3, 2)),
]


@pytest.mark.parametrize("settings", MODELS, ids=lambda s: f"nep{s['version']}-l{s['l_max']}")
def test_descriptors_match_numpy_reference(cuda, tmp_path, settings):
    path = tmp_path / "model.txt"
    model = write_nep_model(path, ["O", "H"], [(3.6, 3.1), (3.0, 2.6)], seed=3, **settings)
    backend = cuda.CudaBackend("NEP", {"model_path": str(path)})
    assert backend.feature_count == model["dim"]
    structures = mixed_structures()
    result = backend.compute(make_batch(structures))
    expected = reference_for(model, structures, [8, 1])
    assert result["values"].shape == expected.shape
    np.testing.assert_allclose(result["values"], expected, rtol=RTOL, atol=ATOL * np.abs(expected).max())
    assert result["labels"] == [f"nep:q{k}" for k in range(1, model["dim"] + 1)]
    np.testing.assert_array_equal(result["row_offsets"], [0, 7, 10, 16])


def test_rotation_translation_and_permutation_invariance(cuda, tmp_path):
    # Every flag block, so the many-body coefficient tables are covered too.
    path = tmp_path / "all_flags.txt"
    write_nep_model(path, ["Si", "C"], (3.4, 3.0), n_max=(3, 3), basis_size=(5, 5), l_max=8,
                    flags=(1, 1, 1, 1, 1, 1), seed=5)
    backend = cuda.CudaBackend("NEP", {"model_path": str(path)})
    assert backend.feature_count == 4 + 14 * 4
    numbers, positions = random_molecule(9, 3.5, [14, 6], seed=4)
    cell = TRICLINIC_SMALL * 1.3
    crystal = ([14, 6, 6, 14], [[0.2, 0.1, 0.4], [1.9, 1.1, 0.3], [0.7, 2.6, 2.2], [3.0, 0.4, 2.9]], cell, True)
    base = backend.compute(make_batch([(numbers, positions, None, False), crystal]))["values"]

    rotation = random_rotation(11)
    shift = np.array([0.7, -1.3, 2.1])
    moved = backend.compute(make_batch([
        (numbers, np.asarray(positions) @ rotation.T + shift, None, False),
        (crystal[0], np.asarray(crystal[1]) @ rotation.T + shift, cell @ rotation.T, True),
    ]))["values"]
    scale = np.abs(base).max()
    np.testing.assert_allclose(moved, base, rtol=RTOL, atol=ATOL * scale)

    order = np.random.default_rng(2).permutation(len(numbers))
    permuted = backend.compute(make_batch([
        ([numbers[k] for k in order], np.asarray(positions)[order], None, False),
    ]))["values"]
    np.testing.assert_allclose(permuted, base[: len(numbers)][order], rtol=RTOL, atol=ATOL * scale)
    assert np.abs(base[:, 4:]).max() > 0  # the angular blocks are not trivially zero


def test_small_cell_rows_equal_those_of_a_supercell_without_replicas(cuda, tmp_path):
    path = tmp_path / "model.txt"
    model = write_nep_model(path, ["O", "H"], (3.5, 3.0), n_max=(2, 2), basis_size=(3, 3), l_max=4, flags=(1, 1), seed=9)
    backend = cuda.CudaBackend("NEP", {"model_path": str(path)})
    numbers = [8, 1, 1]
    positions = np.array([[0.1, 0.2, 0.3], [1.2, 0.9, 1.4], [2.5, 2.1, 0.8]])
    small = backend.compute(make_batch([(numbers, positions, TRICLINIC_SMALL, True)]))["values"]
    # 3 x 3 x 3 copies are thick enough: that batch is not expanded again.
    shifts = np.array([[a, b, c] for a in range(3) for b in range(3) for c in range(3)]) @ TRICLINIC_SMALL
    super_positions = (positions[None] + shifts[:, None]).reshape(-1, 3)
    supercell = backend.compute(make_batch([(numbers * 27, super_positions, TRICLINIC_SMALL * 3, True)]))["values"]
    scale = np.abs(small).max()
    for copy in range(27):
        np.testing.assert_allclose(supercell[3 * copy: 3 * copy + 3], small, rtol=RTOL, atol=ATOL * scale)


# --------------------------------------------------------------- skewed bases

WATER = ([1, 8, 1], np.array([[0.3, 0.4, 0.5], [1.1, 1.0, 0.9], [1.9, 0.7, 1.3]]))
SMALL_CRYSTAL = ([8, 1, 1], np.array([[0.1, 0.2, 0.3], [1.2, 0.9, 1.4], [2.5, 2.1, 0.8]]))


def skewed_cube(skew, edge=4.0):
    """Rows (e, 0, 0), (e s, e, 0), (e s, e s, e): the cubic lattice of edge e
    in a basis whose faces thin as the skew s grows."""
    return np.array([[edge, 0.0, 0.0], [edge * skew, edge, 0.0], [edge * skew, edge * skew, edge]])


def random_unimodular(seed):
    """An integer basis change of determinant +-1 (the same lattice): L U of
    unit triangular factors with entries up to +-12, times its transpose with
    the rows reversed; entries up to about 10^4."""
    rng = np.random.default_rng(seed)
    lower = np.eye(3, dtype=np.int64) + np.tril(rng.integers(-12, 13, (3, 3)), -1)
    upper = np.eye(3, dtype=np.int64) + np.triu(rng.integers(-12, 13, (3, 3)), 1)
    basis = lower @ upper
    basis = basis @ basis.T[::-1]
    assert round(abs(np.linalg.det(basis))) == 1
    return basis


def unwrapped(positions, cell, images):
    return positions + np.asarray(images, dtype=np.float64) @ cell


def exact_basis(basis, cell):
    """basis @ cell in exact integer arithmetic (cell entries are multiples
    of 1/4), then rounded once: exact when the entries stay below 2^53."""
    quarters = np.rint(np.asarray(cell) * 4).astype(np.int64).astype(object)
    return (np.asarray(basis, dtype=object) @ quarters).astype(np.float64) / 4.0


TRICLINIC_QUARTERS = np.array([[4.0, 0.0, 0.0], [1.25, 3.75, 0.0], [0.5, 1.0, 3.5]])
LARGE_TRICLINIC_BASIS = [[579, -98333, -73180], [-92, 13343, -6586], [3463, -588363, -439551]]
LARGE_CUBE_BASIS = [[7255, -598204, -12924], [-25538723, 2105966801, 46263790], [851777, -70238991, -1543015]]

# (numbers, positions, the cell as given, the reduced cell of its lattice)
SKEWED_BASES = {
    **{f"cube skewed by {s}": (*WATER, skewed_cube(s), np.eye(3) * 4.0) for s in (5, 10, 30, 100)},
    **{f"triclinic, unimodular basis {seed}": (*SMALL_CRYSTAL, random_unimodular(seed) @ TRICLINIC_SMALL,
                                               TRICLINIC_SMALL) for seed in (1, 2, 3)},
    "triclinic, atoms unwrapped, unimodular basis": (
        SMALL_CRYSTAL[0], unwrapped(SMALL_CRYSTAL[1], TRICLINIC_SMALL, [[40, -25, 13], [0, 0, 0], [-7, 90, -61]]),
        random_unimodular(4) @ TRICLINIC_SMALL, TRICLINIC_SMALL),
    "cube skewed by 30, atoms unwrapped": (
        WATER[0], unwrapped(WATER[1], np.eye(3) * 4.0, [[-300, 12, 45], [7, -8, 0], [0, 1000, -1000]]),
        skewed_cube(30), np.eye(3) * 4.0),
    # Reductions whose coefficients times the given rows pass 2^53: the float64
    # sums of the reduced rows would round away up to 0.5 A of them.
    "triclinic, basis with rows of 2e6 A": (
        *SMALL_CRYSTAL, exact_basis(LARGE_TRICLINIC_BASIS, TRICLINIC_QUARTERS), TRICLINIC_QUARTERS),
    "cube, basis with rows of 8e9 A": (*WATER, exact_basis(LARGE_CUBE_BASIS, np.eye(3) * 4.0), np.eye(3) * 4.0),
}


@pytest.mark.parametrize("case", SKEWED_BASES.values(), ids=SKEWED_BASES.keys())
def test_skewed_basis_gives_the_values_of_the_reduced_cell(cuda, tmp_path, case):
    numbers, positions, given, reduced = case
    path = tmp_path / "model.txt"
    model = write_nep_model(path, ["O", "H"], (3.5, 3.0), n_max=(2, 2), basis_size=(3, 3), l_max=4, flags=(1, 1), seed=6)
    backend = cuda.CudaBackend("NEP", {"model_path": str(path)})
    skewed = backend.compute(make_batch([(numbers, positions, given, True)]))["values"]
    expected = backend.compute(make_batch([(numbers, positions, reduced, True)]))["values"]
    # Float32 rounding of the same pairs, however far the atoms were folded.
    scale = np.abs(expected).max()
    np.testing.assert_allclose(skewed, expected, rtol=1e-5, atol=1e-5 * scale)
    # The NumPy reference searches the images of atoms inside the cell.
    fractions = positions @ np.linalg.inv(reduced)
    wrapped = (fractions - np.floor(fractions)) @ reduced
    reference = reference_for(model, [(numbers, wrapped, reduced, True)], [8, 1])
    np.testing.assert_allclose(skewed, reference, rtol=RTOL, atol=ATOL * scale)


def test_a_molecule_in_a_vacuum_box_of_any_edge_has_its_open_rows(cuda, tmp_path):
    """The cell grid of a vast box is capped at one cell per atom at once;
    the 6e9 A cube took 21 s to get there, one cell less per step."""
    path = tmp_path / "model.txt"
    write_nep_model(path, ["O", "H"], (3.5, 3.0), n_max=(2, 2), basis_size=(3, 3), l_max=4, flags=(1, 1), seed=6)
    backend = cuda.CudaBackend("NEP", {"model_path": str(path)})
    numbers, positions = WATER
    open_rows = backend.compute(make_batch([(numbers, positions, None, False)]))["values"]
    for edge in (1e8, 1e9, 6e9):
        boxed = backend.compute(make_batch([(numbers, positions, np.eye(3) * edge, True)]))["values"]
        np.testing.assert_allclose(boxed, open_rows, rtol=1e-6, atol=1e-7 * np.abs(open_rows).max(), err_msg=edge)


# Cells whose expansion would be beyond the bounds, or whose reduced basis
# cannot be found within the coefficient bound of the reduction.
UNEXPANDABLE_CELLS = {
    "1e-4 A thick": ([8, 1], np.array([[0.1, 0.2, 0.0], [2.0, 2.0, 5e-5]]),
                     np.array([[4.0, 0.0, 0.0], [1.0, 4.0, 0.0], [0.3, 0.2, 1e-4]])),
    "1e-3 A thick": ([8, 1], np.array([[0.1, 0.2, 0.0], [2.0, 2.0, 5e-4]]),
                     np.array([[4.0, 0.0, 0.0], [1.0, 4.0, 0.0], [0.3, 0.2, 1e-3]])),
    # Sparse, but a line of atoms 5e-4 A apart: 14,000 replicas that all
    # neighbor each other.
    "line of atoms": ([8], np.zeros((1, 3)), np.diag([100.0, 100.0, 5e-4])),
    # A basis of the cube whose reduction needs coefficients near 10^13.
    "cube, reduction beyond its bound": (*WATER, exact_basis(
        np.array([[1, 0, 0], [1500, 1, 0], [-1700, 1900, 1]]) @ np.array([[1, 1800, 1600], [0, 1, -2000], [0, 0, 1]]),
        np.eye(3) * 4.0)),
}


@pytest.mark.parametrize("case", UNEXPANDABLE_CELLS.values(), ids=UNEXPANDABLE_CELLS.keys())
def test_cells_beyond_the_expansion_bounds_are_refused(cuda, tmp_path, case):
    path = tmp_path / "model.txt"
    write_nep_model(path, ["O", "H"], (3.5, 3.0), n_max=(2, 2), basis_size=(3, 3), l_max=4, flags=(1, 1), seed=6)
    backend = cuda.CudaBackend("NEP", {"model_path": str(path)})
    numbers, positions, cell = case
    with pytest.raises(ValueError, match="^CUDA NEP periodic image range is too large$"):
        backend.compute(make_batch([(numbers, positions, cell, True)]))
    # The backend still serves a cell it can expand.
    values = backend.compute(make_batch([(*WATER, np.eye(3) * 4.0, True)]))["values"]
    assert values.shape[0] == 3 and np.isfinite(values).all()


# Digests of the float64 rows of the cells below (model seed 9), as the
# expansion gave them before it learnt reduced bases.
UNCHANGED_DIGESTS = {
    "replicated in its own basis": "ab63fdf5c3d31abc6c4d8aacde70f9bf1f9f6abde13fcea6b8a92e1a29a37424",
    "thick cube, atoms unwrapped": "9faafe92a0ec6c812214ec9343fd8136e5aa128986351552de3de811d213065a",
}


@pytest.mark.pinned
def test_cells_that_need_no_other_basis_keep_their_values_bit_for_bit(cuda, tmp_path):
    path = tmp_path / "model.txt"
    write_nep_model(path, ["O", "H"], (3.5, 3.0), n_max=(2, 2), basis_size=(3, 3), l_max=4, flags=(1, 1), seed=9)
    backend = cuda.CudaBackend("NEP", {"model_path": str(path)})
    numbers, positions = SMALL_CRYSTAL
    cells = {
        "replicated in its own basis": (numbers, positions, TRICLINIC_SMALL, True),
        "thick cube, atoms unwrapped": (
            numbers, unwrapped(positions, np.eye(3) * 7.5, [[-1, 2, 0], [0, 0, 0], [3, -1, 1]]), np.eye(3) * 7.5, True),
    }
    folded = (*WATER, skewed_cube(10), True)
    for name, structure in cells.items():
        alone = backend.compute(make_batch([structure]))["values"]
        digest = hashlib.sha256(np.ascontiguousarray(alone).tobytes()).hexdigest()
        assert digest == UNCHANGED_DIGESTS[name], name
        # Beside a folded cell, in the expanded batch: the same rows.
        beside = backend.compute(make_batch([structure, folded]))["values"]
        np.testing.assert_array_equal(beside[:3], alone)


@pytest.mark.parametrize("structures", ["molecule", "small cell", "mixed", "skewed cell"])
def test_second_identical_compute_uploads_nothing_of_the_model(cuda, standin, tmp_path, structures):
    """The model went to the device with the backend; the small cell's replicas
    add no wait of their own."""
    path = tmp_path / "model.txt"
    write_nep_model(path, ["O", "H"], (3.5, 3.0), n_max=(2, 2), basis_size=(3, 3), l_max=4, flags=(1, 1), seed=4)
    small = ([8, 1, 1], np.array([[0.1, 0.2, 0.3], [1.2, 0.9, 1.4], [2.5, 2.1, 0.8]]), TRICLINIC_SMALL, True)
    numbers, positions = random_molecule(7, 4.0, [1, 8], seed=1)
    batch = {
        "molecule": [(numbers, positions, None, False)],
        "small cell": [small],
        "mixed": mixed_structures(),
        "skewed cell": [(small[0], small[1], skewed_cube(5), True)],
    }[structures]
    backend = cuda.CudaBackend("NEP", {"model_path": str(path)})
    assert_steady_second_compute(standin, backend, make_batch(batch), table_uploads=0)
    backend.close()


def test_element_check_names_the_first_unknown_number(cuda, make_batch, RecordingControl):
    backend = cuda.CudaBackend("NEP", {"model_path": HYDROGEN_MODEL})
    batch = make_batch([([1, 1], [[0, 0, 0], [0, 0, 1]], None, False), ([1, 6, 95], [[0, 0, 0], [1, 0, 0], [2, 0, 0]], None, False)])
    control = RecordingControl()
    with pytest.raises(ValueError, match="^structure contains an element not present in the NEP model: 6$"):
        backend.compute(batch, control)
    assert control.calls == [("reset", 2), "cancelled"]
    beyond_the_model = make_batch([([95], [[0, 0, 0]], None, False)])
    with pytest.raises(ValueError, match="model: 95$"):
        backend.compute(beyond_the_model)
    assert backend.compute(make_batch([([1], [[0, 0, 0]], None, False)]))["values"].shape == (1, 1)


def test_batch_without_atoms(cuda, make_batch, RecordingControl):
    backend = cuda.CudaBackend("NEP", {"model_path": HYDROGEN_MODEL})
    control = RecordingControl()
    result = backend.compute(make_batch([EMPTY] * 2), control)
    assert result["values"].shape == (0, 1)
    assert result["labels"] == ["nep:q1"]
    np.testing.assert_array_equal(result["row_offsets"], [0, 0, 0])
    # No upload, so no cancellation check after the one that follows reset.
    assert control.calls == [("reset", 2), "cancelled", "mark_completed", "mark_completed"]
    assert result["metadata"]["descriptor"] == "NEP"


def test_cancellation_around_the_device_work(cuda, make_batch, RecordingControl):
    backend = cuda.CudaBackend("NEP", {"model_path": HYDROGEN_MODEL})
    batch = make_batch([([1, 1], [[0, 0, 0], [0, 0, 1]], None, False)])
    for cancel_at in (1, 2):
        control = RecordingControl(cancel_at=[cancel_at])
        with pytest.raises(RuntimeError, match="^descriptor computation cancelled$"):
            backend.compute(batch, control)
        assert "mark_completed" not in control.calls
        assert control.cancelled_calls == cancel_at
    control = RecordingControl()
    backend.compute(batch, control)
    assert control.calls == [("reset", 1), "cancelled", "cancelled", "mark_completed"]


def test_close_frees_the_model_and_buffers(cuda, standin, make_batch):
    start = standin.bytes_in_use()
    backend = cuda.CudaBackend("NEP", {"model_path": HYDROGEN_MODEL})
    backend.compute(make_batch([([1], [[0.1, 0.2, 0.3]], np.eye(3) * 3.0, True)]))
    assert standin.bytes_in_use() > start
    backend.close()
    assert standin.bytes_in_use() == start
    assert backend.feature_count == 1
    with pytest.raises(RuntimeError, match="^CUDA backend is closed$"):
        backend.compute(make_batch([([1], [[0, 0, 0]], None, False)]))


def write_text(tmp_path, text):
    path = tmp_path / "model.txt"
    path.write_text(text)
    return str(path)


VALID_TAIL = "cutoff 4 3 100 100\nn_max 0 0\nbasis_size 0 0\nl_max 0 0 0\nANN 1 0\n" + "0.5\n" * 7


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("nep3 2 H H\n" + VALID_TAIL.replace("0.5\n" * 7, "0.5\n" * 13), ValueError, "^invalid or duplicate NEP model species$"),
        ("nep3 1 H\ncutoff 4 3 100 100\nn_max 13 0\nbasis_size 0 0\nl_max 0 0 0\nANN 1 0\n" + "0.5\n" * 50,
         ValueError, "^unsupported NEP descriptor model dimensions$"),
        ("nep3 1 Xx\n" + VALID_TAIL, ValueError, "^unknown element in NEP model: Xx$"),
        ("nep3 1 H\n" + VALID_TAIL.replace("0.5\n" * 7, "0.5\n" * 6), ValueError, "^NEP model parameter block is truncated$"),
        # four network values, then the radial and angular coefficients and the q scaler: beyond float32 they
        # would reach the device as infinities
        ("nep3 1 H\n" + VALID_TAIL.replace("0.5\n" * 7, "0.5\n" * 4 + "1e39\n" + "0.5\n" * 2), ValueError,
         "^NEP descriptor model parameters exceed the float32 range$"),
        ("nep3 1 H\n" + VALID_TAIL.replace("0.5\n" * 7, "0.5\n" * 6 + "-3.5e38\n"), ValueError,
         "^NEP descriptor model parameters exceed the float32 range$"),
    ],
)
def test_model_errors_reach_python(cuda, tmp_path, text, error, message):
    with pytest.raises(error, match=message):
        cuda.CudaBackend("NEP", {"model_path": write_text(tmp_path, text)})


def test_model_parameters_up_to_the_float32_limit_load(cuda, tmp_path):
    text = "nep3 1 H\n" + VALID_TAIL.replace("0.5\n" * 7, "0.5\n" * 4 + "3.4028235e38\n" + "0.5\n" * 2)
    backend = cuda.CudaBackend("NEP", {"model_path": write_text(tmp_path, text)})
    assert backend.feature_count == 1
    backend.close()


def test_model_path_is_read_as_a_plain_file(cuda, tmp_path):
    missing = str(tmp_path / "absent.txt")
    with pytest.raises(RuntimeError, match="^could not open NEP model: " + missing + "$"):
        cuda.CudaBackend("NEP", {"model_path": missing})
    with pytest.raises(RuntimeError, match="^could not open NEP model: ~/model.txt$"):
        cuda.CudaBackend("NEP", {"model_path": "~/model.txt"})
    with pytest.raises(RuntimeError, match="^could not open NEP model: "):
        cuda.CudaBackend("NEP", {"model_path": str(tmp_path)})  # a directory
    with pytest.raises(ValueError, match="^CUDA NEP backend requires model_path$"):
        cuda.CudaBackend("NEP", {"model_path": None})
    backend = cuda.CudaBackend("NEP", {"model_path": HYDROGEN_MODEL, "model_digest": "sha-of-hydrogen"})
    assert backend.feature_count == 1
