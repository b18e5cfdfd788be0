""""SOAP" against a NumPy/SciPy transcription of its expansion and power
spectrum over a brute-force periodic neighbour search: both radial bases,
the four compression modes, the three averaging modes, the weightings, the
invariances and the errors."""
import itertools
import math

import numpy as np
import pytest
from scipy import special

from conftest import assert_lasting_failure_fails_the_fresh_start, assert_second_compute_allocates_nothing
from conftest import compute_once, first_compute_failure_messages
from references import periodic_images, random_rotation, real_harmonics
from structures import COMPACT_MOLECULE as MOLECULE, COMPACT_MOLECULE_NUMBERS as MOLECULE_NUMBERS
from structures import COMPACT_MOLECULE_POSITIONS as MOLECULE_POSITIONS
from structures import EMPTY, PERIODIC, PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC

SOAP = "SOAP"

N_MAX, L_MAX, R_CUT, SIGMA = 3, 3, 2.6, 0.45
GRID_POINTS = 12
MODES = ["off", "mu2", "mu1nu1", "crossover"]


def gto_payload(n_max=N_MAX, l_max=L_MAX, seed=3):
    # Any exponents and coefficients serve: the kernel only contracts them.
    l1 = l_max + 1
    alphas = np.array([[0.6 * (k + 1) + 0.1 * l for k in range(n_max)] for l in range(l1)])
    betas = np.random.default_rng(seed).normal(size=(l1, n_max, n_max))
    return {"radial_basis": {"alphas": alphas, "betas": betas}}


def polynomial_payload(n_max=N_MAX, r_cut=R_CUT, points=GRID_POINTS):
    nodes, weights = np.polynomial.legendre.leggauss(points)
    grid = 0.5 * r_cut * (nodes + 1.0)
    values = np.array([(r_cut - grid) ** (i + 2) / r_cut ** (i + 2) for i in range(n_max)])
    return {"radial_basis": {"radial_grid": grid, "radial_weights": 0.5 * r_cut * weights, "radial_values": values}}


def soap_settings(rbf="gto", mode="off", average="off", **extra):
    payload = gto_payload() if rbf == "gto" else polynomial_payload()
    settings = {"species": [1, 8], "n_max": N_MAX, "l_max": L_MAX, "r_cut": R_CUT, "sigma": SIGMA, "rbf": rbf,
                "compression": {"mode": mode}, "average": average, "_cuda_payload": payload}
    settings.update(extra)
    return settings


# ------------------------------------------------------------ reference


def radial_integrals(settings, r):
    """R_il(r) as [l, i], with the r^l factor of the GTO basis."""
    n, l1 = settings["n_max"], settings["l_max"] + 1
    a = 1.0 / (2.0 * settings["sigma"] ** 2)
    basis = settings["_cuda_payload"]["radial_basis"]
    if settings["rbf"] == "gto":
        alphas = np.asarray(basis["alphas"], dtype=float).reshape(l1, n)
        betas = np.asarray(basis["betas"], dtype=float).reshape(l1, n, n)
        out = np.zeros((l1, n))
        for l in range(l1):
            alpha = alphas[l]
            primitive = a**l * (a + alpha) ** -(l + 1.5) * np.exp(-a * alpha * r * r / (a + alpha))
            out[l] = math.pi**1.5 * betas[l] @ primitive * r**l
        return out
    grid = np.asarray(basis["radial_grid"], dtype=float)
    weights = np.asarray(basis["radial_weights"], dtype=float)
    values = np.asarray(basis["radial_values"], dtype=float).reshape(n, -1)
    out = np.zeros((l1, n))
    for l in range(l1):
        b = np.exp(-a * (r * r + grid**2)) * special.spherical_in(l, 2.0 * a * r * grid)
        out[l] = 4.0 * math.pi * values @ (weights * grid**2 * b)
    return out


def radial_weight(weighting, r):
    function = weighting.get("function", "")
    r0, c, d, m = (weighting.get(k, default) for k, default in (("r0", 1.0), ("c", 1.0), ("d", 0.0), ("m", 1.0)))
    x = r / r0
    if function == "poly":
        return 0.0 if r > r0 else c * max(0.0, 1 + 2 * x**3 - 3 * x**2) ** m
    if function == "pow":
        return c / (max(x, 1e-30) ** m + d)
    if function == "exp":
        return c / (math.exp(-x) + d)
    return 1.0


def pairs_of(numbers, positions, cell, periodic, i, cutoff):
    """(atomic number, vector, self pair) of every pair of atom i shorter than
    the cutoff over every periodic image, its own zero image included."""
    return [
        (numbers[j], vector, j == i and not any(image))
        for j, image, vector in periodic_images(positions, cell, periodic, i, cutoff)
        if np.linalg.norm(vector) < cutoff
    ]


def coefficient_rows(numbers, positions, cell, periodic, settings, species_weights=None):
    """[atom, channel, i, lm] of one structure."""
    species = list(settings["species"])
    n, l_max = settings["n_max"], settings["l_max"]
    channels = 1 if settings["compression"]["mode"] == "mu2" else len(species)
    cutoff = settings["r_cut"] + (math.sqrt(-2 * math.log(0.001)) * settings["sigma"] if settings["rbf"] == "gto" else 0)
    weighting = settings.get("weighting", {})
    weights = np.ones(len(species)) if species_weights is None else np.asarray(species_weights)
    rows = np.zeros((len(numbers), channels, n, (l_max + 1) ** 2))
    for atom in range(len(numbers)):
        for number, vector, self_pair in pairs_of(numbers, positions, cell, periodic, atom, cutoff):
            if number not in species:
                continue
            s = species.index(number)
            r = np.linalg.norm(vector)
            w = weighting["w0"] if self_pair and "w0" in weighting else radial_weight(weighting, r)
            direction = vector / r if r >= 1e-6 else np.array([0.0, 0.0, 1.0])
            ylm = real_harmonics(l_max, direction)
            radial = radial_integrals(settings, r)
            for l in range(l_max + 1):
                block = slice(l * l, (l + 1) ** 2)
                rows[atom, 0 if channels == 1 else s, :, block] += weights[s] * w * np.outer(radial[l], ylm[block])
    return rows


def power(l, first, second):
    return math.pi * math.sqrt(8.0 / (2 * l + 1)) * float(first[l * l : (l + 1) ** 2] @ second[l * l : (l + 1) ** 2])


def power_row(c, settings):
    """Features of one coefficient row c[channel, i, lm]."""
    n, l1, s_count = settings["n_max"], settings["l_max"] + 1, len(settings["species"])
    mode = settings["compression"]["mode"]
    upper = [(i1, i2) for i1 in range(n) for i2 in range(i1, n)]
    full = list(itertools.product(range(n), repeat=2))
    out = []
    if mode == "off":
        for s1 in range(s_count):
            for s2 in range(s1, s_count):
                for l in range(l1):
                    out += [power(l, c[s1, i1], c[s2, i2]) for i1, i2 in (upper if s1 == s2 else full)]
    elif mode == "mu2":
        for l in range(l1):
            out += [power(l, c[0, i1], c[0, i2]) for i1, i2 in upper]
    elif mode == "crossover":
        for s in range(s_count):
            for l in range(l1):
                out += [power(l, c[s, i1], c[s, i2]) for i1, i2 in upper]
    else:
        total = c.sum(axis=0)
        for s in range(s_count):
            for l in range(l1):
                out += [power(l, c[s, i1], total[i2]) for i1, i2 in full]
    return np.array(out)


def reference(structures, settings, species_weights=None):
    """Rows of a list of (numbers, positions, cell, periodic) by the call's average."""
    average = settings.get("average", "inner")
    width = feature_count(len(settings["species"]), settings["n_max"], settings["l_max"], settings["compression"]["mode"])
    rows = []
    for numbers, positions, cell, periodic in structures:
        coefficients = coefficient_rows(numbers, positions, cell, periodic, settings, species_weights)
        if average == "off":
            rows += [power_row(c, settings) for c in coefficients]
        elif not len(numbers):
            rows.append(np.zeros(width))
        elif average == "inner":
            rows.append(power_row(coefficients.mean(axis=0), settings))
        else:
            rows.append(np.mean([power_row(c, settings) for c in coefficients], axis=0))
    return np.array(rows).reshape(-1, width)


def feature_count(s, n, l_max, mode):
    l1, p = l_max + 1, n * (n + 1) // 2
    return {"off": l1 * (s * p + s * (s - 1) // 2 * n * n), "mu2": l1 * p, "mu1nu1": l1 * s * n * n,
            "crossover": l1 * s * p}[mode]


# ------------------------------------------------------------ helpers


def compute(cuda, batch, settings):
    return compute_once(cuda, SOAP, batch, settings)


def assert_matches(values, expected):
    assert values.shape == expected.shape
    scale = np.abs(expected).max()
    np.testing.assert_allclose(values, expected, rtol=1e-8, atol=1e-10 * scale)


# ------------------------------------------------------------ values


@pytest.mark.parametrize("rbf", ["gto", "polynomial"])
@pytest.mark.parametrize("mode", MODES)
def test_atom_rows_match_the_reference(cuda, make_batch, rbf, mode):
    settings = soap_settings(rbf, mode)
    result = compute(cuda, make_batch([MOLECULE, PERIODIC]), settings)
    width = feature_count(2, N_MAX, L_MAX, mode)
    assert result["level"] == "atom"
    np.testing.assert_array_equal(result["row_offsets"], [0, 5, 8])
    assert result["labels"] == [f"SOAP:{k}" for k in range(width)]
    assert result["metadata"]["descriptor"] == SOAP
    expected = reference([MOLECULE, PERIODIC], settings)
    assert np.count_nonzero(np.abs(expected) > 1e-6 * np.abs(expected).max()) > width  # not a trivial fixture
    assert_matches(result["values"], expected)


@pytest.mark.parametrize("average", [None, "inner", "outer"])  # None: the default, "inner"
@pytest.mark.parametrize("mode, rbf", [("off", "gto"), ("mu1nu1", "polynomial")])
def test_structure_averages_match_the_reference(cuda, make_batch, average, mode, rbf):
    settings = soap_settings(rbf, mode, average)
    if average is None:
        del settings["average"]
    structures = [MOLECULE, EMPTY, PERIODIC]
    result = compute(cuda, make_batch(structures), settings)
    assert result["level"] == "structure"
    assert "row_offsets" not in result
    values = result["values"]
    assert values.shape == (3, feature_count(2, N_MAX, L_MAX, mode))
    np.testing.assert_array_equal(values[1], 0.0)  # the structure without atoms
    assert_matches(values, reference(structures, {**settings, "average": average or "inner"}))


@pytest.mark.parametrize("mode", MODES)
def test_inner_rows_of_more_structures_than_a_block_match_the_reference(cuda, make_batch, mode):
    # 67 rows (every tenth structure empty) pass the 64 threads of a block,
    # and the rows x F values cross block boundaries within rows.
    rng = np.random.default_rng(11)
    sizes = [0 if k % 10 == 9 else 2 + k % 3 for k in range(67)]
    structures = [((8, 1, 1, 8)[:n], rng.uniform(-1.0, 1.0, (n, 3)), None, False) if n else EMPTY for n in sizes]
    settings = soap_settings(mode=mode, average="inner")
    values = compute(cuda, make_batch(structures), settings)["values"]
    assert_matches(values, reference(structures, settings))


@pytest.mark.parametrize("average", ["inner", "outer"])
def test_averages_of_structures_longer_than_a_group_of_runs(cuda, standin, make_batch, average):
    # Rows of 2 coefficients and 3 features average in runs of 2 or 3 atoms:
    # 400 atoms are 200 runs in groups of 64, 64, 64 and 8 ("inner") or 134
    # runs, the last of one atom, in groups of 64, 64 and 6 ("outer"); 70
    # atoms take runs without groups, 2 atoms a single run.
    rng = np.random.default_rng(23)

    def cluster(count, side):
        numbers = [1, 8] + rng.choice([1, 8], count - 2).tolist()
        return (numbers, rng.uniform(0.0, side, (count, 3)), None, False)

    structures = [cluster(400, 11.0), EMPTY, cluster(2, 1.5), cluster(70, 6.0), EMPTY]
    settings = soap_settings(average=average, n_max=1, l_max=0, _cuda_payload=gto_payload(n_max=1, l_max=0))
    backend = cuda.CudaBackend(SOAP, settings)
    batch = make_batch(structures)
    assert_second_compute_allocates_nothing(standin, backend, batch)
    values = backend.compute(batch)["values"]
    backend.close()
    expected = reference(structures, settings)
    assert np.all(np.abs(expected[[0, 2, 3]]) > 1e-3)
    np.testing.assert_array_equal(values[[1, 4]], 0.0)
    np.testing.assert_allclose(values, expected, rtol=1e-12)


@pytest.mark.parametrize(
    "weighting",
    [
        {"function": "poly", "r0": 2.2, "c": 1.5, "m": 2.0},
        {"function": "poly", "r0": 2.2, "w0": 0.3},
        {"function": "pow", "r0": 1.3, "c": 0.8, "d": 0.5, "m": 3.0},
        {"function": "pow", "r0": 1.3, "d": 0.2, "m": 2.0, "w0": 1.0},
        {"function": "exp", "r0": 0.7, "c": 2.0, "d": 1.5},
        {"function": "", "w0": 0.25},
    ],
)
def test_radial_weightings_match_the_reference(cuda, make_batch, weighting):
    settings = soap_settings(weighting=weighting)
    result = compute(cuda, make_batch([MOLECULE, PERIODIC]), settings)
    assert_matches(result["values"], reference([MOLECULE, PERIODIC], settings))


@pytest.mark.parametrize(
    "mapping, weights",
    [
        ({1: 0.5, 8: 2.0}, [0.5, 2.0]),
        ({"1": 0.5, "8": 2.0}, [0.5, 2.0]),
        ({"H": 0.5, "O": 2.0}, [0.5, 2.0]),
        ({1: 0.5, "H": 9.0, "O": 2.0}, [0.5, 2.0]),  # the int key wins over the symbol
        ([("O", 3.0)], [1.0, 3.0]),  # pairs through the dict constructor; H missing weighs 1
        (None, [1.0, 1.0]),
    ],
)
def test_species_weighting_by_number_text_or_symbol(cuda, make_batch, mapping, weights):
    settings = soap_settings(mode="crossover")
    settings["compression"]["species_weighting"] = mapping
    result = compute(cuda, make_batch([MOLECULE]), settings)
    assert_matches(result["values"], reference([MOLECULE], settings, weights))


def test_rotation_translation_and_permutation_invariance(cuda, make_batch):
    settings = soap_settings()
    rotation = random_rotation(11)
    reference_rows = compute(cuda, make_batch([MOLECULE]), settings)["values"]
    order = [3, 0, 4, 1, 2]
    moved = (MOLECULE_POSITIONS @ rotation.T + [4.0, -2.5, 11.0])[order]
    permuted = compute(cuda, make_batch([([MOLECULE_NUMBERS[k] for k in order], moved, None, False)]), settings)
    np.testing.assert_allclose(permuted["values"], reference_rows[order], rtol=1e-9, atol=1e-12)

    periodic = compute(cuda, make_batch([PERIODIC]), settings)["values"]
    turned = (PERIODIC_NUMBERS, PERIODIC_POSITIONS @ rotation.T + 0.37, TRICLINIC @ rotation.T, True)
    np.testing.assert_allclose(compute(cuda, make_batch([turned]), settings)["values"], periodic, rtol=1e-9,
                               atol=1e-12)


def test_unlisted_neighbours_contribute_nothing(cuda, make_batch):
    settings = soap_settings()
    listed = [k for k, z in enumerate(MOLECULE_NUMBERS) if z != 6]
    with_carbon = compute(cuda, make_batch([MOLECULE]), settings)["values"]
    without = compute(cuda, make_batch([([MOLECULE_NUMBERS[k] for k in listed], MOLECULE_POSITIONS[listed], None,
                                         False)]), settings)["values"]
    np.testing.assert_allclose(with_carbon[listed], without, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("rbf", ["gto", "polynomial"])
def test_isolated_atom_has_only_l0_and_w0_zero_removes_it(cuda, make_batch, rbf):
    settings = soap_settings(rbf, mode="mu2", species=[1])
    alone = make_batch([([1], [[0.3, 0.2, 0.1]], None, False)])
    values = compute(cuda, alone, settings)["values"]
    pairs = N_MAX * (N_MAX + 1) // 2
    assert np.all(np.abs(values[0, :pairs]) > 1e-8)
    np.testing.assert_array_equal(values[0, pairs:], 0.0)
    silent = compute(cuda, alone, {**settings, "weighting": {"w0": 0}})["values"]
    np.testing.assert_array_equal(silent, 0.0)


def test_largest_orders_match_the_reference(cuda, make_batch):
    # n_max 32 and l_max 20 fill the kernels' scratch arrays.
    settings = soap_settings(mode="mu1nu1", n_max=32, l_max=20, r_cut=2.0, sigma=0.6,
                             _cuda_payload=gto_payload(32, 20))
    structure = ([8, 1, 1], MOLECULE_POSITIONS[:3], None, False)
    values = compute(cuda, make_batch([structure]), settings)["values"]
    assert values.shape == (3, feature_count(2, 32, 20, "mu1nu1"))
    assert_matches(values, reference([structure], settings))


# ------------------------------------------------------------ layout, feature count, empty batches


@pytest.mark.parametrize("mode, width", [("off", 20), ("mu2", 6), ("mu1nu1", 16), ("crossover", 12)])
def test_feature_count_setting_must_match_the_layout(cuda, make_batch, mode, width):
    settings = {"species": [1, 8], "n_max": 2, "l_max": 1, "compression": {"mode": mode}, "average": "off",
                "_cuda_payload": gto_payload(2, 1)}
    batch = make_batch([MOLECULE])
    for given in (None, 0, width):
        assert compute(cuda, batch, {**settings, "_cuda_feature_count": given})["values"].shape == (5, width)
    backend = cuda.CudaBackend(SOAP, {**settings, "_cuda_feature_count": width + 1})
    with pytest.raises(ValueError, match="^CUDA SOAP feature count does not match its layout$"):
        backend.compute(batch)
    backend.close()


@pytest.mark.parametrize("average, rows", [("off", 0), ("inner", 2), ("outer", 2)])
def test_batch_without_atoms(cuda, make_batch, average, rows):
    # A weighting number that does not convert is not read without atoms.
    settings = soap_settings(average=average, weighting={"function": "poly", "w0": "x"})
    result = compute(cuda, make_batch([EMPTY, EMPTY]), settings)
    assert result["values"].shape == (rows, feature_count(2, N_MAX, L_MAX, "off"))
    np.testing.assert_array_equal(result["values"], 0.0)
    if average == "off":
        np.testing.assert_array_equal(result["row_offsets"], [0, 0, 0])


# ------------------------------------------------------------ errors


def with_basis(**arrays):
    return {"radial_basis": arrays}


def with_table_value(rbf, key, value):
    """The settings changes of a basis whose table `key` holds `value` once."""
    payload = gto_payload() if rbf == "gto" else polynomial_payload()
    table = np.array(payload["radial_basis"][key], dtype=float)
    table.flat[2] = value
    payload["radial_basis"][key] = table
    return {"rbf": rbf, "_cuda_payload": payload}


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "changes, error, message",
    [
        ({"species": []}, ValueError, "SOAP species must not be empty"),
        ({"species": None, "n_max": 0}, ValueError, "SOAP species must not be empty"),
        ({"n_max": 0}, ValueError, "invalid CUDA SOAP parameters"),
        ({"n_max": 33}, ValueError, "invalid CUDA SOAP parameters"),
        ({"l_max": -1}, ValueError, "invalid CUDA SOAP parameters"),
        ({"l_max": 21}, ValueError, "invalid CUDA SOAP parameters"),
        ({"r_cut": 0.0}, ValueError, "invalid CUDA SOAP parameters"),
        ({"sigma": 0.0}, ValueError, "invalid CUDA SOAP parameters"),
        ({"sigma": float("nan")}, ValueError, "invalid CUDA SOAP parameters"),
        ({"r_cut": float("inf")}, ValueError, "invalid CUDA SOAP parameters"),
        ({"sigma": -1.0, "rbf": "bessel"}, ValueError, "invalid CUDA SOAP parameters"),
        ({"rbf": "GTO", "compression": {"mode": "x"}}, ValueError, "unsupported CUDA SOAP radial basis"),
        ({"compression": {"mode": "MU2"}, "average": "x"}, ValueError, "unsupported CUDA SOAP compression"),
        ({"compression": 3.5}, ValueError, "compression must be an object"),
        ({"average": "mean", "_cuda_feature_count": 7}, ValueError, "unsupported CUDA SOAP average mode"),
        ({"_cuda_feature_count": 7, "_cuda_payload": {}}, ValueError,
         "CUDA SOAP feature count does not match its layout"),
        ({"_cuda_payload": {}}, ValueError, "CUDA SOAP GTO payload has an invalid shape"),
        ({"_cuda_payload": with_basis(alphas=np.ones(12), betas=np.ones(35))}, ValueError,
         "CUDA SOAP GTO payload has an invalid shape"),
        ({"rbf": "polynomial", "_cuda_payload": with_basis(radial_grid=[1.0], radial_weights=[1.0],
                                                           radial_values=[1.0, 1.0, 1.0])},
         ValueError, "CUDA SOAP polynomial payload has an invalid shape"),
        ({"rbf": "polynomial", "_cuda_payload": with_basis(radial_grid=[1.0, 2.0], radial_weights=[1.0, 1.0],
                                                           radial_values=np.ones(5))},
         ValueError, "CUDA SOAP polynomial payload has an invalid shape"),
        ({"_cuda_payload": {}, "weighting": {"function": "gauss"}}, ValueError,
         "CUDA SOAP GTO payload has an invalid shape"),
        ({"weighting": {"function": "gauss"}}, ValueError, "unsupported CUDA SOAP weighting"),
        ({"weighting": {"function": "poly", "w0": "x"}}, RuntimeError, "Unable to cast"),
        ({"n_max": 3.0}, RuntimeError, "Unable to cast"),
        # numbers the kernels read, NaN or infinite
        ({"weighting": {"function": "poly", "w0": NAN}}, ValueError, "invalid CUDA SOAP parameters"),
        ({"weighting": {"w0": INF}}, ValueError, "invalid CUDA SOAP parameters"),
        ({"weighting": {"function": "pow", "m": NAN}}, ValueError, "invalid CUDA SOAP parameters"),
        ({"weighting": {"function": "exp", "c": -INF}}, ValueError, "invalid CUDA SOAP parameters"),
        ({"weighting": {"function": "poly", "r0": NAN}}, ValueError, "invalid CUDA SOAP parameters"),
        ({"compression": {"mode": "off", "species_weighting": {"O": NAN}}}, ValueError,
         "invalid CUDA SOAP parameters"),
        (with_table_value("gto", "betas", INF), ValueError, "invalid CUDA SOAP parameters"),
        (with_table_value("gto", "alphas", NAN), ValueError, "invalid CUDA SOAP parameters"),
        (with_table_value("polynomial", "radial_values", NAN), ValueError, "invalid CUDA SOAP parameters"),
        (with_table_value("polynomial", "radial_weights", INF), ValueError, "invalid CUDA SOAP parameters"),
        (with_table_value("polynomial", "radial_grid", NAN), ValueError, "invalid CUDA SOAP parameters"),
    ],
)
def test_bad_settings_are_refused(cuda, make_batch, changes, error, message):
    backend = cuda.CudaBackend(SOAP, {**soap_settings(), **changes})
    with pytest.raises(error, match="^" + message):
        backend.compute(make_batch([MOLECULE]))
    backend.close()


def test_numbers_of_an_unused_weighting_are_not_checked(cuda, make_batch):
    settings = soap_settings()
    unused = compute(cuda, make_batch([MOLECULE]), {**settings, "weighting": {"m": NAN, "r0": INF}})["values"]
    np.testing.assert_array_equal(unused, compute(cuda, make_batch([MOLECULE]), settings)["values"])


def test_polynomial_call_ignores_the_gto_arrays(cuda, make_batch):
    settings = soap_settings("polynomial")
    settings["_cuda_payload"]["radial_basis"]["alphas"] = [1.0]  # the wrong shape for "gto"
    assert_matches(compute(cuda, make_batch([MOLECULE]), settings)["values"], reference([MOLECULE], settings))


@pytest.mark.parametrize(
    "rbf, tables",
    [
        ("gto", ["species", "species weights", "GTO alphas", "GTO betas"]),
        ("polynomial", ["species", "species weights", "polynomial grid", "polynomial quadrature weights",
                        "polynomial basis"]),
    ],
)
def test_failed_upload_of_a_first_compute_names_its_table_and_the_next_compute_recovers(
    cuda, standin, make_batch, rbf, tables
):
    messages = first_compute_failure_messages(
        cuda, standin, SOAP, soap_settings(rbf, average="outer"), make_batch([MOLECULE, PERIODIC])
    )
    uploads = [f"could not upload SOAP {table}: out of memory" for table in tables]
    # The tables come after the graph and before the output and workspace.
    start = messages.index(uploads[0])
    assert messages[start:] == uploads + [
        "could not allocate the CUDA output buffer: out of memory",
        "could not allocate the CUDA workspace: out of memory",
    ]


@pytest.mark.parametrize("rbf, average", [("gto", "off"), ("gto", "outer"), ("polynomial", "inner")])
def test_second_identical_compute_allocates_nothing(cuda, standin, make_batch, rbf, average):
    backend = cuda.CudaBackend(SOAP, soap_settings(rbf, average=average))
    assert_second_compute_allocates_nothing(standin, backend, make_batch([MOLECULE, EMPTY, PERIODIC]))
    backend.close()


def test_changed_settings_take_effect_and_a_failed_rebuild_runs_again_from_a_fresh_state(cuda, standin, make_batch):
    structures = [MOLECULE, PERIODIC]
    batch = make_batch(structures)
    settings = soap_settings(average="outer")
    made = standin.bytes_in_use()
    backend = cuda.CudaBackend(SOAP, settings)
    first = backend.compute(batch)["values"]
    before = standin.bytes_in_use()
    # The backend reads the caller's dict: a table changed in place is seen.
    settings["_cuda_payload"]["radial_basis"]["betas"] *= 0.5
    # The betas, the last of the four tables, failing once: the call runs
    # again from a fresh backend's state and keeps what a fresh backend keeps.
    standin.fail_nth_allocation(4)
    values = backend.compute(batch)["values"]
    assert standin.bytes_in_use() == before
    assert_matches(values, reference(structures, settings))
    np.testing.assert_allclose(values, first / 4, rtol=1e-12)  # the power spectrum is quadratic in betas
    # Back to the first settings, failing for good, then served.
    settings["_cuda_payload"]["radial_basis"]["betas"] *= 2.0
    assert_lasting_failure_fails_the_fresh_start(cuda, standin, backend, batch, 4, made, "could not upload SOAP GTO betas")
    np.testing.assert_array_equal(backend.compute(batch)["values"], first)
    assert standin.bytes_in_use() == before
    backend.close()
