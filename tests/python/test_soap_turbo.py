""""SOAPTurbo" against a NumPy/SciPy transcription of its radial integrals,
angular terms, packed power spectrum, compression and normalisation over a
brute-force periodic neighbour search, with a hand-made basis payload; the
invariances, the zero and isolated rows and the errors."""
import itertools
import math

import numpy as np
import pytest

from scipy import special

from conftest import OUTPUT_FAILURE, WORKSPACE_FAILURE, assert_first_compute_allocations_end_with
from conftest import assert_second_compute_allocates_nothing, compute_once
from references import periodic_images, random_rotation
from structures import COMPACT_MOLECULE as MOLECULE, COMPACT_MOLECULE_NUMBERS as MOLECULE_NUMBERS
from structures import COMPACT_MOLECULE_POSITIONS as MOLECULE_POSITIONS
from structures import EMPTY, PERIODIC, PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC

TURBO = "SOAPTurbo"

SPECIES = [1, 8]
L_MAX = 3
COMPRESSED_FEATURES = 17


def payload(alphas=(3, 2), l_max=L_MAX, gauss=False, compression="map", seed=5):
    """Random basis transforms and Gaussian columns; compression "map" (a
    random sparse map onto 17 features), "none" (no map, F = D) or "identity"
    (a map with F = D, which copies)."""
    rng = np.random.default_rng(seed)
    n = sum(alphas)
    dense = n * (n + 1) // 2 * (l_max + 1)
    result = {
        "alpha_max": list(alphas),
        "channel_offsets": [0] + list(itertools.accumulate(alphas)),
        "central_allowed": [1] * len(alphas),
        "basis_transforms": np.concatenate([rng.normal(size=a * a) for a in alphas]),
        "compression_offsets": [0],
        "compression_sources": [],
    }
    if gauss:
        result["gaussian_columns"] = rng.normal(size=n)
    if compression == "map":
        counts = rng.integers(0, 4, size=COMPRESSED_FEATURES)
        result["compression_offsets"] = [0] + list(np.cumsum(counts))
        result["compression_sources"] = list(rng.integers(0, dense, size=int(counts.sum())))
        result["compression_factors"] = rng.normal(size=int(counts.sum()))
    elif compression == "identity":
        result["compression_offsets"] = list(range(dense + 1))
        result["compression_sources"] = list(range(dense))
        result["compression_factors"] = np.ones(dense)
    return result


def turbo_settings(compression="map", gauss=False, alphas=(3, 2), **extra):
    cuda_payload = payload(alphas=alphas, l_max=extra.get("l_max", L_MAX), gauss=gauss, compression=compression)
    n = sum(alphas)
    dense = n * (n + 1) // 2 * (extra.get("l_max", L_MAX) + 1)
    settings = {
        "species": SPECIES,
        "basis": "poly3gauss" if gauss else "poly3",
        "l_max": L_MAX,
        "rcut_hard": 3.0,
        "rcut_soft": 2.2,
        "_cuda_feature_count": COMPRESSED_FEATURES if compression == "map" else dense,
        "_cuda_payload": cuda_payload,
    }
    settings.update(extra)
    return settings


# ------------------------------------------------------------ reference


def neighbours(numbers, positions, cell, periodic, i, cutoff):
    """(j, displacement) for every other atom or periodic image within the cutoff."""
    return [(j, d) for j, image, d in periodic_images(np.asarray(positions, dtype=float), cell, periodic, i, cutoff)
            if np.linalg.norm(d) < cutoff and not (j == i and image == (0, 0, 0))]


def species_blocks(settings):
    p = settings["_cuda_payload"]
    alphas = p["alpha_max"]
    transforms = np.asarray(p["basis_transforms"], dtype=float)
    starts = np.concatenate([[0], np.cumsum([a * a for a in alphas])])
    matrices = [transforms[starts[s]:starts[s + 1]].reshape(alphas[s], alphas[s]) for s in range(len(alphas))]
    columns = None
    if "gaussian_columns" in p:
        g = np.asarray(p["gaussian_columns"], dtype=float)
        col_starts = np.concatenate([[0], np.cumsum(alphas)])
        columns = [g[col_starts[s]:col_starts[s + 1]] for s in range(len(alphas))]
    return matrices, columns


def per_species(settings, key, default):
    value = settings.get(key, default)
    return np.broadcast_to(np.asarray(value, dtype=float), (len(settings["species"]),))


def inner_integrals(x, s, xs, soft, q_max):
    j = np.zeros(q_max + 1)
    w = math.sqrt(2.0) * s
    j[0] = math.sqrt(math.pi / 2) * s * (math.erf((xs - x) / w) - math.erf(-x / w))
    e0 = math.exp(-x * x / (2 * s * s))
    es = math.exp(-((xs - x) ** 2) / (2 * s * s)) if soft else 0.0
    j[1] = (1 - x) * j[0] + s * s * es - s * s * e0
    for q in range(2, q_max + 1):
        j[q] = (1 - x) * j[q - 1] + s * s * (1 - xs) ** (q - 1) * es - s * s * e0 + (q - 1) * s * s * j[q - 2]
    return j


def outer_integrals(x, s, xs, sf2, soft, q_max):
    k = np.zeros(q_max + 1)
    if not soft or not xs - x < 4 * s:
        return 0.0, k
    wb = math.exp(-((xs - x) ** 2) / (2 * (sf2 + s * s)))
    sp2 = sf2 * s * s / (sf2 + s * s)
    sp = math.sqrt(sp2)
    xp = (xs * s * s + sf2 * x) / (sf2 + s * s)
    w = math.sqrt(2.0) * sp
    k[0] = math.sqrt(math.pi / 2) * sp * (math.erf((1 - xp) / w) - math.erf((xs - xp) / w))
    eb = math.exp(-((xs - xp) ** 2) / (2 * sp2))
    k[1] = (1 - xp) * k[0] - sp2 * eb
    for q in range(2, q_max + 1):
        k[q] = (1 - xp) * k[q - 1] - sp2 * (1 - xs) ** (q - 1) * eb + (q - 1) * sp2 * k[q - 2]
    return wb, k


def channel_values(r, t, settings, weight=1.0):
    """R_k of a neighbour of species t at distance r, or None."""
    rc = settings["rcut_hard"]
    rs = settings.get("rcut_soft", rc)
    nf = settings.get("nf", 1.0)
    gauss = settings["basis"] == "poly3gauss"
    a = settings["_cuda_payload"]["alpha_max"][t]
    sr = per_species(settings, "atom_sigma_r", 0.5)[t]
    x = r / rc
    s = sr / rc + x * per_species(settings, "atom_sigma_r_scaling", 0.0)[t]
    amp = 1.0 / s
    exponent = per_species(settings, "amplitude_scaling", 0.0)[t]
    if exponent != 0:
        b = 1 + 2 * x**3 - 3 * x**2
        if b <= 1e-10:
            return None
        amp *= b**exponent
    enhancement = settings.get("radial_enhancement", 0)
    if enhancement == 1:
        amp *= x + math.sqrt(2 / math.pi) * s
    elif enhancement == 2:
        amp *= x * x + s * s + math.sqrt(8 / math.pi) * x * s
    amp *= weight
    xs = rs / rc
    polys = a - 1 if gauss else a
    q_max = max(polys + 2, 2)
    inner = inner_integrals(x, s, xs, rs < rc, q_max)
    wb, outer = outer_integrals(x, s, xs, (1 - xs) ** 2 / nf**2, rs < rc, q_max)
    raw = np.zeros(a)
    for j in range(polys):
        q = j + 3
        raw[j] = amp * math.sqrt(2 * q + 1) * (inner[q] + wb * outer[q])
    if gauss:
        g = sr / rc
        root = math.sqrt(g * g + s * s)
        raw[a - 1] = amp * (math.sqrt(math.pi / 2) * s * g * math.exp(-x * x / (2 * root**2)) / root
                            * (1 + math.erf(x * g / (s * math.sqrt(2) * root))) * math.sqrt(2 / g) / math.pi**0.25)
    return math.sqrt(rc) * (species_blocks(settings)[0][t] @ raw)


def bessel_terms(y, l_max):
    b = np.zeros(l_max + 1)
    b[0] = 1 - y if math.sqrt(y) < 1e-7 else (1 - math.exp(-2 * y)) / (2 * y)
    if l_max >= 1:
        b[1] = (y - y * y) / 3 if y < 1e-4 else abs(((y + 1) * math.exp(-2 * y) + y - 1) / (2 * y * y))
    for l in range(2, l_max + 1):
        t = y**l / special.factorial2(2 * l + 1)
        b[l] = t if l * t < 1e-7 else abs(b[l - 2] - (2 * l - 1) / y * b[l - 1])
    return b


def angular_values(r, d, t, settings):
    """v(l, m), m >= 0, at l (l + 1) / 2 + m, from SciPy's complex harmonics."""
    l_max, rc = settings["l_max"], settings["rcut_hard"]
    st = per_species(settings, "atom_sigma_t", 0.5)[t] + r * per_species(settings, "atom_sigma_t_scaling", 0.0)[t]
    b = bessel_terms((r / st) ** 2, l_max)
    theta = math.acos(max(-1.0, min(1.0, d[2] / r))) if r >= 1e-14 else 0.0
    phi = math.atan2(d[1], d[0]) if r >= 1e-14 else 0.0
    values = []
    for l in range(l_max + 1):
        for m in range(l + 1):
            values.append(rc * rc / (st * st) * special.sph_harm_y(l, m, theta, phi) * b[l])
    return np.array(values)


def reference_row(numbers, positions, cell, periodic, i, settings):
    p = settings["_cuda_payload"]
    species = settings["species"]
    l_max = settings["l_max"]
    offsets = p["channel_offsets"]
    n = offsets[-1]
    dense_count = n * (n + 1) // 2 * (l_max + 1)
    features = settings["_cuda_feature_count"]
    if numbers[i] not in species or p["central_allowed"][species.index(numbers[i])] == 0:
        return np.zeros(features)
    c = species.index(numbers[i])
    coeffs = np.zeros((n, (l_max + 1) * (l_max + 2) // 2), dtype=complex)
    weight = per_species(settings, "central_weight", 1.0)[c]
    rc = settings["rcut_hard"]
    if weight != 0:
        if settings["basis"] == "poly3gauss":
            matrices, columns = species_blocks(settings)
            sr = per_species(settings, "atom_sigma_r", 0.5)[c]
            st = per_species(settings, "atom_sigma_t", 0.5)[c]
            en0 = {1: math.sqrt(2 / math.pi) * sr / rc, 2: sr * sr / rc / rc}.get(
                settings.get("radial_enhancement", 0), 1.0)
            f = en0 * weight * math.sqrt(4 * math.pi) * math.pi**0.25 * math.sqrt(sr / 2) * rc**3 / (sr * st * st)
            coeffs[offsets[c]:offsets[c + 1], 0] += f * (matrices[c] @ columns[c])
        else:
            radial = channel_values(0.0, c, settings, weight)
            coeffs[offsets[c]:offsets[c + 1]] += 4 * math.pi * np.outer(radial, angular_values(0.0, np.zeros(3), c,
                                                                                              settings))
    for j, d in neighbours(numbers, positions, cell, periodic, i, rc):
        if numbers[j] not in species:
            continue
        t = species.index(numbers[j])
        r = float(np.linalg.norm(d))
        radial = channel_values(r, t, settings)
        if radial is not None:
            coeffs[offsets[t]:offsets[t + 1]] += 4 * math.pi * np.outer(radial, angular_values(r, d, t, settings))
    dense = []
    h = [1.0 if m == 0 else 2.0 for l in range(l_max + 1) for m in range(l + 1)]
    ls = [l for l in range(l_max + 1) for m in range(l + 1)]
    for ch1 in range(n):
        for ch2 in range(ch1, n):
            w = 1.0 if ch1 == ch2 else math.sqrt(2)
            products = np.real(coeffs[ch1] * np.conj(coeffs[ch2])) * h
            dense.extend(w * np.bincount(ls, weights=products, minlength=l_max + 1))
    dense = np.array(dense)
    assert dense.size == dense_count
    if features == dense_count:  # no map, or one that copies
        row = dense
    else:
        offs, sources = p["compression_offsets"], p["compression_sources"]
        factors = np.asarray(p["compression_factors"], dtype=float)
        row = np.array([sum(factors[e] * dense[sources[e]] for e in range(offs[f], offs[f + 1]))
                        for f in range(features)])
    norm = np.linalg.norm(row)
    return row / (norm if norm >= 1e-5 else 1.0)


def reference(structures, settings):
    rows = [reference_row(numbers, positions, cell, periodic, i, settings)
            for numbers, positions, cell, periodic in structures for i in range(len(numbers))]
    return np.array(rows).reshape(-1, settings["_cuda_feature_count"])


def compute(cuda, batch, settings):
    return compute_once(cuda, TURBO, batch, settings)


# ------------------------------------------------------------ values

CASES = {
    "poly3 soft region, map": turbo_settings(),
    "poly3 widths grow, amplitude switch-off, enhancement 1": turbo_settings(
        atom_sigma_r=[0.4, 0.55], atom_sigma_r_scaling=0.1, atom_sigma_t=[0.45, 0.6], atom_sigma_t_scaling=0.05,
        amplitude_scaling=[1.5, 0.7], central_weight=[0.8, 1.3], radial_enhancement=1, nf=2.5),
    "poly3 hard cutoff only, no map, enhancement 2": turbo_settings(
        compression="none", rcut_soft=3.0, radial_enhancement=2, central_weight=0.0),
    "poly3gauss soft region, identity map": turbo_settings(compression="identity", gauss=True, alphas=(4, 3)),
    "poly3gauss hard cutoff, map, enhancement 1": turbo_settings(
        gauss=True, rcut_soft=None, radial_enhancement=1, atom_sigma_r_scaling=0.05),
    "l_max 0, a single channel": turbo_settings(
        compression="none", alphas=(1, 1), l_max=0),
}


@pytest.mark.parametrize("case", CASES)
def test_rows_match_the_reference(cuda, make_batch, case):
    settings = CASES[case]
    if settings.get("rcut_soft", 0) is None:
        reference_settings = {**settings, "rcut_soft": settings["rcut_hard"]}
    else:
        reference_settings = settings
    result = compute(cuda, make_batch([MOLECULE, PERIODIC]), settings)
    values = result["values"]
    np.testing.assert_allclose(values, reference([MOLECULE, PERIODIC], reference_settings), rtol=1e-9, atol=1e-12)
    assert result["level"] == "atom"
    np.testing.assert_array_equal(result["row_offsets"], [0, 5, 8])
    assert result["labels"] == [f"SOAPTurbo:{k}" for k in range(settings["_cuda_feature_count"])]
    assert result["metadata"]["descriptor"] == TURBO
    norms = np.linalg.norm(values, axis=1)
    np.testing.assert_allclose(np.delete(norms, 3), 1.0, rtol=1e-12)  # row 3 is the unlisted carbon
    assert not values[3].any()


def test_rotation_translation_and_permutation_invariance(cuda, make_batch):
    settings = turbo_settings(atom_sigma_r_scaling=0.1, amplitude_scaling=1.0)
    rows = compute(cuda, make_batch([MOLECULE]), settings)["values"]
    rotation = random_rotation(11)
    order = [3, 0, 4, 2, 1]
    moved = MOLECULE_POSITIONS[order] @ rotation.T + np.array([4.0, -2.5, 7.0])
    permuted = compute(cuda, make_batch([([MOLECULE_NUMBERS[k] for k in order], moved, None, False)]), settings)
    np.testing.assert_allclose(permuted["values"], rows[order], rtol=1e-9, atol=1e-12)

    periodic = compute(cuda, make_batch([PERIODIC]), settings)["values"]
    turned = (PERIODIC_NUMBERS, PERIODIC_POSITIONS @ rotation.T + 0.7, TRICLINIC @ rotation.T, True)
    np.testing.assert_allclose(compute(cuda, make_batch([turned]), settings)["values"], periodic, rtol=1e-9,
                               atol=1e-12)


def test_unlisted_and_masked_centres_give_zero_rows(cuda, make_batch):
    settings = turbo_settings()
    settings["_cuda_payload"]["central_allowed"] = [1, 0]  # oxygen rows masked
    values = compute(cuda, make_batch([MOLECULE]), settings)["values"]
    assert not values[[0, 3]].any()
    np.testing.assert_allclose(values, reference([MOLECULE], settings), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("gauss", [False, True])
def test_isolated_atom_keeps_its_centre_term_at_l0(cuda, make_batch, gauss):
    settings = turbo_settings(compression="none", gauss=gauss)
    alone = ([8, 1], [[0.0, 0.0, 0.0], [5.0, 0.0, 0.0]], None, False)
    values = compute(cuda, make_batch([alone]), settings)["values"]
    np.testing.assert_allclose(np.linalg.norm(values, axis=1), 1.0, rtol=1e-12)
    l_of_feature = np.tile(np.arange(L_MAX + 1), values.shape[1] // (L_MAX + 1))
    assert not values[:, l_of_feature > 0].any()
    np.testing.assert_allclose(values, reference([alone], settings), rtol=1e-9, atol=1e-12)


def test_batch_without_atoms(cuda, make_batch):
    result = compute(cuda, make_batch([EMPTY, EMPTY]), turbo_settings())
    assert result["values"].shape == (0, COMPRESSED_FEATURES)
    np.testing.assert_array_equal(result["row_offsets"], [0, 0, 0])


def test_largest_alpha_of_poly3gauss_passes(cuda, make_batch):
    settings = turbo_settings(compression="none", gauss=True, alphas=(11, 1), l_max=1)
    values = compute(cuda, make_batch([MOLECULE]), settings)["values"]
    np.testing.assert_allclose(values, reference([MOLECULE], settings), rtol=1e-8, atol=1e-12)


# ------------------------------------------------------------ errors


def with_payload(**changes):
    settings = turbo_settings()
    settings["_cuda_payload"] = {**settings["_cuda_payload"], **changes}
    return settings


def with_table_value(key, value):
    table = np.array(turbo_settings()["_cuda_payload"][key], dtype=float)
    table[1] = value
    return with_payload(**{key: table})


INVALID_PAYLOAD = "invalid SOAPTurbo CUDA basis payload"
NAN, INF = float("nan"), float("inf")
ERRORS = {
    "payload absent": ({k: v for k, v in turbo_settings().items() if k != "_cuda_payload"}, ValueError,
                       "SOAPTurbo CUDA backend requires its prepared basis payload"),
    "payload None": ({**turbo_settings(), "_cuda_payload": None}, ValueError,
                     "SOAPTurbo CUDA backend requires its prepared basis payload"),
    "payload not a mapping": ({**turbo_settings(), "_cuda_payload": 3}, TypeError, "not iterable"),
    "no feature count": ({k: v for k, v in turbo_settings().items() if k != "_cuda_feature_count"}, ValueError,
                         INVALID_PAYLOAD),
    "no species": ({**turbo_settings(), "species": []}, ValueError, INVALID_PAYLOAD),
    "alpha_max too short": (with_payload(alpha_max=[3]), ValueError, INVALID_PAYLOAD),
    "channel offsets too short": (with_payload(channel_offsets=[0, 3]), ValueError, INVALID_PAYLOAD),
    "central mask too long": (with_payload(central_allowed=[1, 1, 1]), ValueError, INVALID_PAYLOAD),
    "l_max 21": ({**turbo_settings(), "l_max": 21}, ValueError, INVALID_PAYLOAD),
    "rcut_hard 0": ({**turbo_settings(), "rcut_hard": 0.0, "rcut_soft": 0.0}, ValueError, INVALID_PAYLOAD),
    "rcut_soft beyond rcut_hard": ({**turbo_settings(), "rcut_soft": 3.5}, ValueError, INVALID_PAYLOAD),
    "nf 0": ({**turbo_settings(), "nf": 0.0}, ValueError, INVALID_PAYLOAD),
    "no transforms": (with_payload(basis_transforms=None), ValueError, INVALID_PAYLOAD),
    "poly3gauss without columns": ({**turbo_settings(), "basis": "poly3gauss"}, ValueError, INVALID_PAYLOAD),
    "no compression offsets": (with_payload(compression_offsets=[]), ValueError, INVALID_PAYLOAD),
    "factors and sources differ": (with_payload(compression_factors=[1.0]), ValueError, INVALID_PAYLOAD),
    "channel offsets skip a channel": (with_payload(channel_offsets=[0, 3, 6]), ValueError, INVALID_PAYLOAD),
    "transforms of the wrong size": (with_payload(basis_transforms=np.ones(12)), ValueError, INVALID_PAYLOAD),
    "packed count changed": (with_payload(packed_count=9), ValueError, INVALID_PAYLOAD),
    "dense count changed": (with_payload(dense_feature_count=59), ValueError, INVALID_PAYLOAD),
    "packed count None": (with_payload(packed_count=None), RuntimeError, "Unable to cast"),
    "poly3 alpha 11": (turbo_settings(alphas=(11, 1)), ValueError,
                       "SOAPTurbo alpha_max exceeds the supported CUDA range"),
    "alpha 0": (turbo_settings(alphas=(0, 2)), ValueError, "SOAPTurbo alpha_max exceeds the supported CUDA range"),
    "map of the wrong length": ({**turbo_settings(), "_cuda_feature_count": COMPRESSED_FEATURES + 1}, ValueError,
                                "invalid SOAPTurbo CUDA compression map"),
    "map ends early": (with_payload(compression_offsets=[0] * (COMPRESSED_FEATURES + 1)), ValueError,
                       "invalid SOAPTurbo CUDA compression map"),
    "map source beyond the dense row": (with_payload(compression_sources=[60] * 3, compression_factors=[1.0] * 3,
                                                     compression_offsets=[0, 3] + [3] * (COMPRESSED_FEATURES - 1)),
                                        ValueError, "invalid SOAPTurbo CUDA compression map"),
    "map without entries, F below D": ({**turbo_settings(compression="none"), "_cuda_feature_count": 5},
                                       ValueError, "invalid SOAPTurbo CUDA compression map"),
    # widths of 0 or below, and floats that would only give rows of NaN
    "atom_sigma_r 0": (turbo_settings(atom_sigma_r=0.0), ValueError, INVALID_PAYLOAD),
    "atom_sigma_r negative for one species": (turbo_settings(atom_sigma_r=[0.5, -0.3]), ValueError, INVALID_PAYLOAD),
    "atom_sigma_t 0": (turbo_settings(atom_sigma_t=0.0), ValueError, INVALID_PAYLOAD),
    "atom_sigma_t NaN": (turbo_settings(atom_sigma_t=[0.5, NAN]), ValueError, INVALID_PAYLOAD),
    "radial width gone before rcut_hard": (turbo_settings(atom_sigma_r=0.5, atom_sigma_r_scaling=-0.2), ValueError,
                                           INVALID_PAYLOAD),
    "angular width gone before rcut_hard": (turbo_settings(atom_sigma_t=0.4, atom_sigma_t_scaling=-0.15), ValueError,
                                            INVALID_PAYLOAD),
    "radial scaling infinite": (turbo_settings(atom_sigma_r_scaling=INF), ValueError, INVALID_PAYLOAD),
    "amplitude scaling NaN": (turbo_settings(amplitude_scaling=NAN), ValueError, INVALID_PAYLOAD),
    "central weight infinite": (turbo_settings(central_weight=[1.0, INF]), ValueError, INVALID_PAYLOAD),
    "nf infinite": (turbo_settings(nf=INF), ValueError, INVALID_PAYLOAD),
    "rcut_soft NaN": (turbo_settings(rcut_soft=NAN), ValueError, INVALID_PAYLOAD),
    "transform NaN": (with_table_value("basis_transforms", NAN), ValueError, INVALID_PAYLOAD),
    "compression factor infinite": (with_table_value("compression_factors", -INF), ValueError, INVALID_PAYLOAD),
    "rcut_hard NaN is the graph's": (turbo_settings(rcut_hard=NAN, rcut_soft=NAN), ValueError,
                                     "CUDA DPA graph cutoff must be positive"),
}


@pytest.mark.parametrize("case", ERRORS)
def test_invalid_settings_are_refused_before_any_work(cuda, make_batch, case):
    settings, error, message = ERRORS[case]
    backend = cuda.CudaBackend(TURBO, settings)
    with pytest.raises(error, match=message):
        backend.compute(make_batch([MOLECULE]))
    backend.close()


def test_widths_that_shrink_but_stay_positive_are_kept(cuda, make_batch):
    settings = turbo_settings(atom_sigma_r=0.6, atom_sigma_r_scaling=-0.1, atom_sigma_t=[0.5, 0.45],
                              atom_sigma_t_scaling=-0.1)
    values = compute(cuda, make_batch([MOLECULE, PERIODIC]), settings)["values"]
    np.testing.assert_allclose(values, reference([MOLECULE, PERIODIC], settings), rtol=1e-9, atol=1e-12)


def test_missing_payload_key_raises_key_error(cuda, make_batch):
    settings = turbo_settings()
    del settings["_cuda_payload"]["compression_sources"]
    backend = cuda.CudaBackend(TURBO, settings)
    with pytest.raises(KeyError, match="compression_sources"):
        backend.compute(make_batch([MOLECULE]))
    backend.close()


@pytest.mark.parametrize(
    "settings, tables",
    [
        # "poly3" uploads no Gaussian column
        (turbo_settings(), ["species", "alpha_max", "channel offsets", "central mask", "radial widths",
                            "radial scaling", "angular widths", "angular scaling", "amplitudes", "center weights",
                            "radial transforms", "compression offsets", "compression sources",
                            "compression factors"]),
        # no map: its sources and factors are empty
        (turbo_settings(compression="none", gauss=True), ["species", "alpha_max", "channel offsets", "central mask",
                                                          "radial widths", "radial scaling", "angular widths",
                                                          "angular scaling", "amplitudes", "center weights",
                                                          "radial transforms", "Gaussian column",
                                                          "compression offsets"]),
    ],
    ids=["poly3 map", "poly3gauss no map"],
)
def test_failed_upload_of_a_first_compute_names_its_table_and_the_next_compute_recovers(
    cuda, standin, make_batch, settings, tables
):
    uploads = [f"could not upload SOAPTurbo {table}" for table in tables]
    assert_first_compute_allocations_end_with(
        cuda, standin, TURBO, settings, make_batch([MOLECULE, PERIODIC]), uploads + [OUTPUT_FAILURE, WORKSPACE_FAILURE]
    )


@pytest.mark.parametrize("case", ["poly3 soft region, map", "poly3gauss soft region, identity map"])
def test_second_identical_compute_allocates_nothing(cuda, standin, make_batch, case):
    backend = cuda.CudaBackend(TURBO, CASES[case])
    assert_second_compute_allocates_nothing(standin, backend, make_batch([MOLECULE, EMPTY, PERIODIC]))
    backend.close()


def test_changed_settings_take_effect(cuda, make_batch):
    structures = [MOLECULE, PERIODIC]
    batch = make_batch(structures)
    settings = turbo_settings()
    backend = cuda.CudaBackend(TURBO, settings)
    first = backend.compute(batch)["values"]
    # The backend reads the caller's dict: a table changed in place is seen
    # (hydrogen's 3 x 3 block; a uniform scale would vanish in the norm).
    settings["_cuda_payload"]["basis_transforms"][:9] *= 0.5
    changed = backend.compute(batch)["values"]
    np.testing.assert_allclose(changed, reference(structures, settings), rtol=1e-9, atol=1e-12)
    assert not np.allclose(changed, first)
    settings["atom_sigma_r"] = [0.45, 0.6]
    np.testing.assert_allclose(backend.compute(batch)["values"], reference(structures, settings), rtol=1e-9,
                               atol=1e-12)
    backend.close()
