""""MBTR", "LMBTR" and "ValleOganov" against a NumPy/SciPy transcription of the
many-body tensor over a brute-force periodic neighbour search: geometries,
weightings, normalisations, the payload form, invariances and errors."""
import itertools
import math

import numpy as np
import pytest
from scipy.special import erf

from conftest import (
    assert_second_compute_allocates_nothing, assert_steady_second_compute, compute_once as compute,
    counted_compute, first_compute_failure_messages
)
from references import periodic_images, random_rotation
from test_acsf import refused_launches
from test_ead_lode import SKEW_LATTICE, exact_rows
from structures import (
    EMPTY, MOLECULE, MOLECULE_NUMBERS, MOLECULE_POSITIONS, PERIODIC, PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC
)

SPECIES = [1, 8]

# Settings of the nested form, resolved the way the reference reads them.
K2_GRID = {"min": 0.0, "max": 4.0, "sigma": 0.15, "n": 40}
INVERSE_GRID = {"min": 0.0, "max": 1.5, "sigma": 0.05, "n": 30}
ANGLE_GRID = {"min": 0.0, "max": 180.0, "sigma": 6.0, "n": 37}
COSINE_GRID = {"min": -1.0, "max": 1.0, "sigma": 0.08, "n": 26}
Z_GRID = {"min": 0.0, "max": 9.0, "sigma": 0.5, "n": 19}
EXP = {"function": "exp", "scale": 1.5, "threshold": 0.01}

CASES = {
    "atomic_number": ({"function": "atomic_number"}, Z_GRID, {}),
    "distance_unity": ({"function": "distance"}, K2_GRID, {"function": "unity"}),
    "inverse_distance_exp": ({"function": "inverse_distance"}, INVERSE_GRID, EXP),
    "distance_inverse_square": ({"function": "distance"}, K2_GRID, {"function": "inverse_square", "r_cut": 3.5}),
    "distance_smooth_cutoff": ({"function": "distance"}, K2_GRID, {"function": "smooth_cutoff", "r_cut": 3.0,
                                                                  "sharpness": 3.0}),
    "angle_unity": ({"function": "angle"}, ANGLE_GRID, {"function": "none", "r_cut": 2.6}),
    "cosine_exp": ({"function": "cosine"}, COSINE_GRID, {**EXP, "scale": 0.8}),
    "angle_inverse_square": ({"function": "angle"}, ANGLE_GRID, {"function": "inverse_square", "r_cut": 2.4}),
    "cosine_smooth_cutoff": ({"function": "cosine"}, COSINE_GRID, {"function": "smooth_cutoff", "r_cut": 2.7}),
}


# ------------------------------------------------------------ reference


def resolve(settings):
    """The flat record of a nested configuration: geometry name, weighting
    name, grid and weighting numbers, normalisation."""
    geometry = settings.get("geometry", {}).get("function", "distance")
    grid = settings.get("grid", {})
    weighting = dict(settings.get("weighting", {}))
    function = weighting.get("function", "unity")
    function = "unity" if function == "none" else function
    cfg = {
        "geometry": geometry,
        "weighting": function,
        "min": grid.get("min", 0.0),
        "max": grid.get("max", 6.0),
        "sigma": grid.get("sigma", 0.1),
        "n": int(grid.get("n", 50)),
        "scale": weighting.get("scale", 0.5),
        "threshold": weighting.get("threshold", 0.001),
        "sharpness": weighting.get("sharpness", 2.0),
        "normalization": settings.get("normalization", "none"),
        "normalize_gaussians": settings.get("normalize_gaussians", True),
    }
    given = weighting.get("r_cut") is not None and weighting["r_cut"] > 0
    rc = weighting.get("r_cut", cfg["max"] if function != "unity" else 0.0)
    if geometry != "atomic_number" and rc <= 0:
        rc = cfg["max"]
    if function == "exp" and cfg["scale"] > 0:
        triples = geometry in ("angle", "cosine")
        radius = -math.log(cfg["threshold"]) * (0.5 if triples else 1.0) / cfg["scale"]
        # an angle grid is in degrees: without "r_cut" the threshold alone sets the radius
        rc = radius if triples and not given else max(rc, radius)
    cfg["r_cut"] = rc
    return cfg


def broadened(x, w, cfg):
    """The grid values of one Gaussian of weight w at x, integrated over the
    cells around each grid point and divided by the spacing."""
    n, lo, hi, sigma = cfg["n"], cfg["min"], cfg["max"], cfg["sigma"]
    dx = (hi - lo) / (n - 1)
    left = lo - dx / 2 + dx * np.arange(n)
    values = 0.5 * (erf((left + dx - x) / (sigma * math.sqrt(2))) - erf((left - x) / (sigma * math.sqrt(2)))) / dx
    if not cfg["normalize_gaussians"]:
        values *= sigma * math.sqrt(2 * math.pi)
    return w * values


def neighbours(positions, cell, periodic, i, rc):
    """(index, vector) of every neighbour of atom i up to and including rc,
    every periodic image, no self pair at the zero image."""
    return [
        (j, vector)
        for j, image, vector in periodic_images(positions, cell, periodic, i, rc)
        if not (j == i and not any(image)) and vector @ vector <= rc * rc
    ]


def switch(q, g):
    q = min(max(q, 0.0), 1.0)
    return 1 + g * q ** (g + 1) - (g + 1) * q**g


def pair_weight(cfg, r):
    rc, f = cfg["r_cut"], cfg["weighting"]
    if f == "exp":
        w = math.exp(-cfg["scale"] * r)
        return 0.0 if w < cfg["threshold"] else w
    if f == "inverse_square":
        return 1 / r**2 if r <= rc else 0.0
    if f == "smooth_cutoff":
        return switch(r / rc, cfg["sharpness"]) * switch(0.0, cfg["sharpness"]) if r <= rc else 0.0
    return 1.0


def triple_weight(cfg, ra, rb, rab):
    rc, f = cfg["r_cut"], cfg["weighting"]
    far = max(ra, rb)
    if f == "exp":
        w = math.exp(-cfg["scale"] * (ra + rb + rab))
        return 0.0 if w < cfg["threshold"] else w
    if f == "inverse_square":
        return 1 / far**2 if far <= rc else 0.0
    if f == "smooth_cutoff":
        return switch(ra / rc, cfg["sharpness"]) * switch(rb / rc, cfg["sharpness"]) if far <= rc else 0.0
    return 1.0


def cosine(adjacent1, adjacent2, opposite):
    return float(np.clip((adjacent1**2 + adjacent2**2 - opposite**2) / (2 * adjacent1 * adjacent2), -1, 1))


def angle_value(cfg, c):
    return c if cfg["geometry"] == "cosine" else math.degrees(math.acos(c))


def pair_index(a, b, s):
    a, b = min(a, b), max(a, b)
    return a * s + b - a * (a + 1) // 2


def valle_oganov_factors(types, cell, s, order):
    """Per-block factors V / (4 pi P) (pairs) or V / P (triples)."""
    counts = [types.count(t) for t in range(s)]
    volume = abs(np.linalg.det(cell)) if cell is not None else 0.0
    pairs = [(a, b) for a in range(s) for b in range(a, s)]
    factors = []
    if order == 2:
        for a, b in pairs:
            p = counts[a] * counts[b] if a != b else counts[a] ** 2 / 2
            factors.append(volume / (4 * math.pi * p) if p > 0 else 1.0)
    else:
        for c in range(s):
            for a, b in pairs:
                p = counts[a] * counts[c] * counts[b]
                factors.append(volume / p if p > 0 else 1.0)
    return np.array(factors)


def reference_rows(structure, species, cfg, local):
    """The rows of one structure (numbers, positions, cell, periodic)."""
    numbers, positions, cell, periodic = structure
    positions = np.asarray(positions, dtype=float)
    s, n = len(species), cfg["n"]
    types = [species.index(z) if z in species else -1 for z in numbers]
    geometry = cfg["geometry"]
    order = 1 if geometry == "atomic_number" else 2 if geometry in ("distance", "inverse_distance") else 3
    pairs = s * (s + 1) // 2
    if order == 1:
        blocks = s
    elif order == 2:
        blocks = s + 1 if local else pairs
    else:
        blocks = (s + 1) * (3 * s + 2) // 2 if local else s * pairs
    rows = []
    total = np.zeros((blocks, n))  # the global row: every centre adds into it
    centres = range(len(numbers))
    for i in centres:
        row = np.zeros((blocks, n)) if local else total
        if order == 1 and types[i] >= 0:
            row[types[i]] += broadened(float(numbers[i]), 1.0, cfg)
        elif order > 1 and (local or types[i] >= 0):
            listed = [(j, v) for j, v in neighbours(positions, cell, periodic, i, cfg["r_cut"]) if types[j] >= 0]
            if order == 2:
                for j, v in listed:
                    r = np.linalg.norm(v)
                    x = r if geometry == "distance" else 1 / r
                    if local:
                        row[types[j] + 1] += broadened(x, pair_weight(cfg, r), cfg)
                    else:  # every pair reached from both atoms
                        row[pair_index(types[i], types[j], s)] += broadened(x, 0.5 * pair_weight(cfg, r), cfg)
            else:
                for (ja, va), (jb, vb) in itertools.combinations(listed, 2):
                    ra, rb, rab = np.linalg.norm(va), np.linalg.norm(vb), np.linalg.norm(va - vb)
                    w = triple_weight(cfg, ra, rb, rab)
                    ta, tb = types[ja], types[jb]
                    centre = angle_value(cfg, cosine(ra, rb, rab))
                    if not local:
                        row[types[i] * pairs + pair_index(ta, tb, s)] += broadened(centre, w, cfg)
                        continue
                    q = (s + 1) * (s + 2) // 2
                    row[pair_index(ta + 1, tb + 1, s + 1)] += broadened(centre, w, cfg)
                    row[q + ta * (s + 1) + tb + 1] += broadened(angle_value(cfg, cosine(ra, rab, rb)), w, cfg)
                    row[q + tb * (s + 1) + ta + 1] += broadened(angle_value(cfg, cosine(rb, rab, ra)), w, cfg)
        if local:
            rows.append(row)
    if not local:
        rows = [total]
    normalization = cfg["normalization"]
    out = []
    for row in rows:
        if normalization == "l2" and np.linalg.norm(row) > 0:
            row = row / np.linalg.norm(row)
        elif normalization == "n_atoms" and len(numbers) > 0:
            row = row / len(numbers)
        elif normalization == "valle_oganov" and not local and order > 1:
            row = row * valle_oganov_factors(types, cell, s, order)[:, None]
        out.append(row.ravel())
    return np.array(out)


def reference(structures, species, cfg, local):
    return np.vstack([reference_rows(structure, species, cfg, local) for structure in structures])


# ------------------------------------------------------------ helpers


def nested(case, **extra):
    geometry, grid, weighting = CASES[case]
    return {"species": SPECIES, "geometry": geometry, "grid": grid, "weighting": weighting, **extra}


# ------------------------------------------------------------ values


@pytest.mark.parametrize("name", ["MBTR", "LMBTR"])
@pytest.mark.parametrize("case", list(CASES))
def test_geometries_and_weightings_match_the_reference(cuda, make_batch, name, case):
    settings = nested(case)
    structures = [MOLECULE, PERIODIC]
    result = compute(cuda, name, make_batch(structures), settings)
    local = name == "LMBTR"
    expected = reference(structures, SPECIES, resolve(settings), local)
    assert result["values"].shape == expected.shape
    assert result["level"] == ("atom" if local else "structure")
    assert result["labels"] == [f"{name}:{k}" for k in range(expected.shape[1])]
    assert result["metadata"]["descriptor"] == name
    if local:
        np.testing.assert_array_equal(result["row_offsets"], [0, 6, 9])
    else:
        assert "row_offsets" not in result
    assert np.count_nonzero(np.abs(expected) > 1e-6) > expected.shape[1] // 4  # the fixture reaches many blocks
    np.testing.assert_allclose(result["values"], expected, rtol=1e-9, atol=1e-11 * np.abs(expected).max())


@pytest.mark.parametrize("normalization", ["none", "l2", "n_atoms", "valle_oganov", "something_else"])
@pytest.mark.parametrize("case", ["atomic_number", "distance_unity", "angle_unity"])
def test_normalisations(cuda, make_batch, normalization, case):
    structures = [PERIODIC, MOLECULE]  # the molecule's zero cell gives V = 0
    for name in ["MBTR", "LMBTR"]:
        settings = nested(case, normalization=normalization)
        cfg = resolve(settings)
        if normalization == "something_else":
            cfg["normalization"] = "none"
        expected = reference(structures, SPECIES, cfg, name == "LMBTR")
        values = compute(cuda, name, make_batch(structures), settings)["values"]
        np.testing.assert_allclose(values, expected, rtol=1e-9, atol=1e-12 * np.abs(expected).max())


def test_valle_oganov_scales_by_the_cell_volume_and_zero_cell_gives_zero(cuda, make_batch):
    settings = nested("distance_unity", normalization="valle_oganov")
    values = compute(cuda, "MBTR", make_batch([PERIODIC, MOLECULE]), settings)["values"]
    plain = compute(cuda, "MBTR", make_batch([PERIODIC, MOLECULE]), nested("distance_unity"))["values"]
    volume = abs(np.linalg.det(TRICLINIC))
    n = K2_GRID["n"]
    # H-H: 2 atoms, P = 2; H-O: P = 2; O-O: P = 1 / 2.
    factors = np.repeat([volume / (4 * math.pi * 2), volume / (4 * math.pi * 2), volume / (4 * math.pi * 0.5)], n)
    np.testing.assert_allclose(values[0], plain[0] * factors, rtol=1e-12)
    assert np.any(plain[1] != 0) and np.all(values[1] == 0)


def test_valle_oganov_leaves_rows_alone_beyond_64_species(cuda, make_batch):
    batch = make_batch([PERIODIC])
    settings = {"species": list(range(1, 66)), "grid": {"n": 10}}
    plain = compute(cuda, "MBTR", batch, settings)["values"]
    scaled = compute(cuda, "MBTR", batch, {**settings, "normalization": "valle_oganov"})["values"]
    assert np.count_nonzero(plain) > 0
    np.testing.assert_array_equal(scaled, plain)


@pytest.mark.parametrize("function", ["distance", "angle"])
@pytest.mark.parametrize("normalization", [None, "none", "l2", "n_atoms", "bogus"])
def test_valle_oganov_settings(cuda, make_batch, function, normalization):
    settings = {"species": SPECIES, "function": function, "n": 31, "sigma": 0.2 if function == "distance" else 5.0,
                "r_cut": 3.0, "normalize_gaussians": False}
    if normalization is not None:
        settings["normalization"] = normalization
    structures = [PERIODIC, MOLECULE]
    angles = function == "angle"
    cfg = {
        "geometry": "angle" if angles else "distance",
        "weighting": "smooth_cutoff" if angles else "inverse_square",
        "min": 0.0, "max": 180.0 if angles else 3.0, "sigma": settings["sigma"], "n": 31,
        "scale": 0.5, "threshold": 0.001, "sharpness": 2.0, "r_cut": 3.0,
        "normalization": "valle_oganov" if normalization in (None, "bogus") else normalization,
        "normalize_gaussians": False,
    }
    result = compute(cuda, "ValleOganov", make_batch(structures), settings)
    expected = reference(structures, SPECIES, cfg, local=False)
    assert result["level"] == "structure"
    assert result["values"].shape == expected.shape == (2, (6 if angles else 3) * 31)
    np.testing.assert_allclose(result["values"], expected, rtol=1e-9, atol=1e-12 * np.abs(expected).max())


def test_defaults_of_mbtr_and_lmbtr(cuda, make_batch):
    # O at the origin with two H: H-H once, O-H twice, O-O never.
    positions = [[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]]
    batch = make_batch([([8, 1, 1], positions, None, False)])
    global_row = compute(cuda, "MBTR", batch, {"species": [1, 8]})
    assert global_row["values"].shape == (1, 150)
    dx = 6.0 / 49
    blocks = global_row["values"].reshape(3, 50)
    np.testing.assert_allclose(blocks.sum(axis=1), [1 / dx, 2 / dx, 0.0], rtol=1e-12, atol=1e-14)
    r_hh = np.linalg.norm(np.subtract(positions[1], positions[2]))
    assert np.argmax(blocks[0]) == round(r_hh / dx)

    local = compute(cuda, "LMBTR", batch, {"species": [1, 8]})
    assert local["values"].shape == (3, 150)
    blocks = local["values"].reshape(3, 3, 50)
    assert np.all(blocks[:, 0] == 0)
    np.testing.assert_allclose(blocks.sum(axis=2), [[0, 2 / dx, 0], [0, 1 / dx, 1 / dx], [0, 1 / dx, 1 / dx]],
                               rtol=1e-12, atol=1e-14)

    height = compute(cuda, "MBTR", batch, {"species": [1, 8], "normalize_gaussians": False})["values"]
    np.testing.assert_allclose(height, global_row["values"] * 0.1 * math.sqrt(2 * math.pi), rtol=1e-14)


def test_atom_and_its_own_images_count_at_half_weight(cuda, make_batch):
    # One H in a cubic cell of 3.5: 6 images at 3.5 and 12 at 4.95 within the
    # cutoff of 6, every one reached once from the atom.
    batch = make_batch([([1], [[0.3, 0.2, 0.1]], np.eye(3) * 3.5, True)])
    values = compute(cuda, "MBTR", batch, {"species": [1]})["values"]
    np.testing.assert_allclose(values.sum(), 0.5 * 18 / (6.0 / 49), rtol=1e-12)


def test_exp_weighting_widens_the_cutoff(cuda, make_batch):
    # -ln(0.001) / 0.5 = 13.8: the pair at 10 counts although r_cut is 5,
    # the pair at 14.5 is beyond the widened cutoff.
    batch = make_batch([([1, 1, 8], [[0, 0, 0], [10.0, 0, 0], [-4.5, 0, 0]], None, False)])
    settings = {"species": [1, 8], "grid": {"min": 0, "max": 16, "n": 65, "sigma": 0.1},
                "weighting": {"function": "exp", "r_cut": 5.0}}
    blocks = compute(cuda, "MBTR", batch, settings)["values"].reshape(3, 65)
    dx = 16 / 64
    np.testing.assert_allclose(blocks.sum(axis=1), [math.exp(-5) / dx, math.exp(-2.25) / dx, 0], rtol=1e-12)


def test_absent_and_unlisted_species(cuda, make_batch):
    settings = nested("angle_unity")
    with_carbon = compute(cuda, "MBTR", make_batch([MOLECULE]), settings)["values"]
    listed = [k for k, z in enumerate(MOLECULE_NUMBERS) if z != 6]
    without = compute(cuda, "MBTR", make_batch([([MOLECULE_NUMBERS[k] for k in listed], MOLECULE_POSITIONS[listed],
                                                  None, False)]), settings)["values"]
    np.testing.assert_allclose(with_carbon, without, rtol=1e-12, atol=1e-14)
    # Fluorine occurs nowhere: every block that names it stays 0.
    with_fluorine = compute(cuda, "MBTR", make_batch([MOLECULE]), {**settings, "species": [1, 8, 9]})["values"]
    blocks = with_fluorine.reshape(3, 6, -1)
    pairs = [(a, b) for a in range(3) for b in range(a, 3)]
    for c in range(3):
        for p, (a, b) in enumerate(pairs):
            if 2 in (a, b, c):
                assert np.all(blocks[c, p] == 0)
            else:
                np.testing.assert_allclose(blocks[c, p], with_carbon.reshape(2, 3, -1)[c, pair_index(a, b, 2)],
                                           rtol=1e-12, atol=1e-14)


def test_rotation_translation_and_permutation_invariance(cuda, make_batch):
    rotation = random_rotation(11)
    order = [3, 0, 5, 1, 4, 2]
    moved = MOLECULE_POSITIONS @ rotation.T + [4.0, -2.5, 11.0]
    permuted = ([MOLECULE_NUMBERS[k] for k in order], moved[order], None, False)
    cell_moved = (PERIODIC_NUMBERS, PERIODIC_POSITIONS @ rotation.T + 0.37, TRICLINIC @ rotation.T, True)
    for case in ["distance_unity", "cosine_exp"]:
        settings = nested(case)
        base = compute(cuda, "MBTR", make_batch([MOLECULE, PERIODIC]), settings)["values"]
        moved_values = compute(cuda, "MBTR", make_batch([permuted, cell_moved]), settings)["values"]
        np.testing.assert_allclose(moved_values, base, rtol=1e-9, atol=1e-10 * np.abs(base).max())
        local = compute(cuda, "LMBTR", make_batch([MOLECULE]), settings)["values"]
        local_moved = compute(cuda, "LMBTR", make_batch([permuted]), settings)["values"]
        np.testing.assert_allclose(local_moved, local[order], rtol=1e-9, atol=1e-10 * np.abs(local).max())


# ------------------------------------------------------------ payload form


FLAT = {"species": [8, 1], "geometry": 4, "weighting": 1, "normalization": 1, "grid_min": -1.0, "grid_max": 1.0,
        "grid_sigma": 0.08, "grid_n": 26, "normalize_gaussians": False, "scale": 0.8, "threshold": 0.01,
        "r_cut": 0.5, "sharpness": 2.0}
FLAT_AS_NESTED = {"species": [8, 1], "geometry": {"function": "cosine"}, "grid": COSINE_GRID,
                  "weighting": {**EXP, "scale": 0.8, "r_cut": 0.5}, "normalization": "l2",
                  "normalize_gaussians": False}


@pytest.mark.parametrize("name", ["MBTR", "LMBTR", "ValleOganov"])
def test_payload_config_replaces_the_nested_dicts(cuda, make_batch, name):
    batch = make_batch([MOLECULE, PERIODIC])
    # The outer settings say otherwise on every point; the payload wins.
    outer = {"species": [1], "geometry": {"function": "bogus"}, "normalize_gaussians": True, "function": "angle"}
    values = compute(cuda, name, batch, {**outer, "_cuda_payload": {"mbtr_config": FLAT}})["values"]
    local = name == "LMBTR"
    expected = reference([MOLECULE, PERIODIC], [8, 1], resolve(FLAT_AS_NESTED), local)
    np.testing.assert_allclose(values, expected, rtol=1e-9, atol=1e-12)
    # "local" in the payload overrides the name's default.
    flipped = compute(cuda, name, batch, {"_cuda_payload": [("mbtr_config", {**FLAT, "local": not local})]})
    assert flipped["level"] == ("structure" if local else "atom")


def test_payload_codes_are_not_range_checked(cuda, make_batch):
    batch = make_batch([MOLECULE])
    as_angle = compute(cuda, "MBTR", batch, {"_cuda_payload": {"mbtr_config": {**FLAT, "geometry": 9,
                                                                                "weighting": 7,
                                                                                "normalization": -2}}})
    settings = {"species": [8, 1], "geometry": {"function": "angle"}, "grid": {"min": -1.0, "max": 1.0,
                "sigma": 0.08, "n": 26}, "weighting": {"function": "unity", "r_cut": 0.5},
                "normalize_gaussians": False}
    expected = compute(cuda, "MBTR", batch, settings)["values"]
    np.testing.assert_array_equal(as_angle["values"], expected)


@pytest.mark.parametrize("payload", [None, {}, {"mbtr_config": None}, {"mbtr_config": {}}])
def test_empty_payload_config_falls_back_to_the_settings(cuda, make_batch, payload):
    batch = make_batch([MOLECULE])
    settings = nested("distance_unity")
    expected = compute(cuda, "MBTR", batch, settings)["values"]
    np.testing.assert_array_equal(compute(cuda, "MBTR", batch, {**settings, "_cuda_payload": payload})["values"],
                                  expected)


# ------------------------------------------------------------ errors and edges


@pytest.mark.parametrize(
    "name, settings, error, message",
    [
        ("MBTR", {"_cuda_payload": 5}, ValueError, "_cuda_payload must be an object"),
        ("MBTR", {"_cuda_payload": {"mbtr_config": [1, 2]}}, ValueError, "_cuda_payload.mbtr_config must be an object"),
        ("MBTR", {"species": []}, ValueError, "MBTR species must not be empty"),
        ("LMBTR", {"species": None}, ValueError, "LMBTR species must not be empty"),
        ("ValleOganov", {"species": []}, ValueError, "ValleOganov species must not be empty"),
        ("MBTR", {"_cuda_payload": {"mbtr_config": {"grid_n": 5}}}, ValueError, "MBTR species must not be empty"),
        ("MBTR", {"geometry": {"function": "volume"}}, ValueError, "unsupported CUDA MBTR geometry"),
        ("LMBTR", {"weighting": {"function": "gaussian"}}, ValueError, "unsupported CUDA MBTR weighting"),
        ("MBTR", {"geometry": "distance"}, ValueError, "geometry must be an object"),
        ("MBTR", {"geometry": {"function": 3}}, RuntimeError, "Unable to cast"),
        ("ValleOganov", {"r_cut": 0.0}, ValueError, "CUDA DPA graph cutoff must be positive"),
        ("ValleOganov", {"r_cut": -1.0, "function": "distance"}, ValueError, "CUDA DPA graph cutoff must be positive"),
        ("MBTR", {"grid": {"n": 1}}, ValueError, "CUDA MBTR grid needs at least two points"),
        ("MBTR", {"grid": {"n": float("nan")}}, ValueError, "CUDA MBTR grid needs at least two points"),
        ("ValleOganov", {"n": 0}, ValueError, "CUDA MBTR grid needs at least two points"),
        ("MBTR", {"_cuda_payload": {"mbtr_config": {"species": [1], "grid_n": -3}}}, ValueError,
         "CUDA MBTR grid needs at least two points"),
        ("MBTR", {"grid": {"min": 2.0, "max": 2.0}}, ValueError, "CUDA MBTR grid max must be greater than grid min"),
        ("MBTR", {"geometry": {"function": "atomic_number"}, "grid": {"min": 3.0, "max": 1.0}}, ValueError,
         "CUDA MBTR grid max must be greater than grid min"),
        ("LMBTR", {"grid": {"sigma": 0.0}}, ValueError, "CUDA MBTR grid sigma must be positive"),
        # grid_max is also the default cutoff: the grid is named, not the graph
        ("MBTR", {"grid": {"min": 0.0, "max": 0.0}}, ValueError, "CUDA MBTR grid max must be greater than grid min"),
        ("LMBTR", {"grid": {"min": -1.0, "max": -2.0}, "weighting": {"function": "smooth_cutoff"}}, ValueError,
         "CUDA MBTR grid max must be greater than grid min"),
        ("MBTR", {"_cuda_payload": {"mbtr_config": {"species": [1], "grid_max": 0.0}}}, ValueError,
         "CUDA MBTR grid max must be greater than grid min"),
        ("MBTR", {"geometry": {"function": "angle"}, "weighting": {"function": "exp", "threshold": 1.0}}, ValueError,
         "CUDA MBTR exp weighting threshold must be between 0 and 1"),
        ("LMBTR", {"geometry": {"function": "cosine"}, "weighting": {"function": "exp", "threshold": float("nan")}},
         ValueError, "CUDA MBTR weighting settings must be finite"),
        ("MBTR", {"weighting": {"function": "exp", "scale": float("nan")}}, ValueError,
         "CUDA MBTR weighting settings must be finite"),
        ("LMBTR", {"weighting": {"function": "smooth_cutoff", "sharpness": float("inf")}}, ValueError,
         "CUDA MBTR weighting settings must be finite"),
        ("MBTR", {"_cuda_payload": {"mbtr_config": {"species": [1], "weighting": 1, "scale": float("inf")}}},
         ValueError, "CUDA MBTR weighting settings must be finite"),
        # One rule for the threshold of a fading exp weighting in every geometry
        # (a negative one once gave distances the grid maximum as radius, and
        # 0 an infinite one), and the scale named where it is at fault.
        *[(name, {"geometry": {"function": geometry}, "weighting": {"function": "exp", "threshold": threshold}},
           ValueError, "CUDA MBTR exp weighting threshold must be between 0 and 1")
          for name, geometry, threshold in [("MBTR", "distance", -1e-3), ("LMBTR", "inverse_distance", -1.0),
                                            ("MBTR", "inverse_distance", -1e300), ("MBTR", "distance", 0.0),
                                            ("LMBTR", "distance", 1.5), ("MBTR", "atomic_number", -1.0)]],
        ("MBTR", {"geometry": {"function": "angle"}, "weighting": {"function": "exp", "threshold": -1.0, "r_cut": 3.0}},
         ValueError, "CUDA MBTR exp weighting threshold must be between 0 and 1"),
        ("MBTR", {"_cuda_payload": {"mbtr_config": {"species": [1], "weighting": 1, "threshold": -0.5}}}, ValueError,
         "CUDA MBTR exp weighting threshold must be between 0 and 1"),
        *[(name, {"geometry": {"function": geometry}, "weighting": {"function": "exp", "scale": 5e-324,
                                                                    "threshold": 1e-3}},
           ValueError, "CUDA MBTR exp weighting scale is out of range for its threshold")
          for name, geometry in [("MBTR", "angle"), ("LMBTR", "cosine"), ("MBTR", "distance")]],
    ],
)
def test_bad_settings_are_refused(cuda, make_batch, name, settings, error, message):
    backend = cuda.CudaBackend(name, {"species": [1, 8], **settings})
    with pytest.raises(error, match="^" + message.replace(".", r"\.")):
        backend.compute(make_batch([MOLECULE]))
    backend.close()


SILICON = ([14, 14], [[0.0, 0.0, 0.0], [1.3575, 1.3575, 1.3575]],
           [[0.0, 2.715, 2.715], [2.715, 0.0, 2.715], [2.715, 2.715, 0.0]], True)


@pytest.mark.parametrize("name", ["MBTR", "LMBTR"])
@pytest.mark.parametrize("geometry, grid", [("angle", ANGLE_GRID), ("cosine", COSINE_GRID)])
def test_exp_weighted_angles_without_r_cut_stop_at_the_threshold_radius(cuda, standin, make_batch, name, geometry,
                                                                         grid):
    # The angle grid ends at 180 degrees; read as a length that was a graph
    # of millions of pairs on this cell, far beyond this memory cap.
    settings = {"species": [14], "geometry": {"function": geometry}, "grid": grid,
                "weighting": {"function": "exp", "scale": 0.5, "threshold": 0.001}}
    standin.set_memory_capacity(standin.bytes_in_use() + (16 << 20))
    values = compute(cuda, name, make_batch([SILICON]), settings)["values"]
    standin.set_memory_capacity(0)
    cfg = resolve(settings)
    assert cfg["r_cut"] == pytest.approx(-math.log(0.001))
    cfg["r_cut"] += 2.0  # a wider sphere adds no triple above the threshold
    expected = reference([SILICON], [14], cfg, name == "LMBTR")
    assert np.count_nonzero(expected > 1e-6) > 10
    np.testing.assert_allclose(values, expected, rtol=1e-9, atol=1e-12 * np.abs(expected).max())


def test_explicit_r_cut_of_exp_weighted_angles_is_kept(cuda, make_batch):
    # 2.6 is inside the threshold radius of 6.9, so it trims triples.
    settings = {"species": [14], "geometry": {"function": "angle"}, "grid": ANGLE_GRID,
                "weighting": {"function": "exp", "scale": 0.5, "threshold": 0.001, "r_cut": 2.6}}
    values = compute(cuda, "MBTR", make_batch([SILICON]), settings)["values"]
    cfg = resolve(settings)
    assert cfg["r_cut"] == pytest.approx(-math.log(0.001))
    trimmed = reference([SILICON], [14], {**cfg, "r_cut": 2.6}, False)
    np.testing.assert_allclose(values, reference([SILICON], [14], cfg, False), rtol=1e-9, atol=1e-12)
    assert not np.allclose(values, trimmed)


UNBOUNDED_TRIPLES = "CUDA MBTR angles and cosines require a positive r_cut or an exp weighting for periodic structures"
# Settings whose neighbour radius would be the grid maximum, 180 degrees read
# as a length: every triple of a periodic cell within 180 A.
UNBOUNDED_SETTINGS = [
    ("MBTR", {"geometry": {"function": "angle"}, "grid": ANGLE_GRID}),
    ("LMBTR", {"geometry": {"function": "cosine"}, "grid": {**ANGLE_GRID, "min": -1.0}}),
    ("MBTR", {"geometry": {"function": "angle"}, "grid": ANGLE_GRID,
              "weighting": {"function": "inverse_square", "r_cut": 0.0}}),
    ("LMBTR", {"geometry": {"function": "angle"}, "grid": ANGLE_GRID, "weighting": {"function": "smooth_cutoff"}}),
    ("MBTR", {"geometry": {"function": "cosine"}, "grid": {**ANGLE_GRID, "min": -1.0},
              "weighting": {"function": "exp", "scale": 0.0}}),
    ("MBTR", {"_cuda_payload": {"mbtr_config": {"species": [1, 14], "geometry": 9, "grid_max": 180.0}}}),
    ("ValleOganov", {"function": "angle", "r_cut": 0.0, "sigma": 6.0}),
]


@pytest.mark.parametrize("name, settings", UNBOUNDED_SETTINGS)
def test_unbounded_periodic_triples_are_refused_and_molecules_served(cuda, standin, make_batch, name, settings):
    settings = {"species": [1, 14], **settings}
    backend = cuda.CudaBackend(name, settings)
    standin.reset_counters()
    standin.set_counting(True)
    try:
        with pytest.raises(ValueError, match="^" + UNBOUNDED_TRIPLES + "$"):
            backend.compute(make_batch([MOLECULE, SILICON]))
    finally:
        standin.set_counting(False)
    counts = standin.counters()
    assert (counts["launches"], counts["memsets"], counts["algorithms"]) == (0, 0, 0)  # before any device work
    # The backend stays usable; a molecule takes every triple within the grid maximum.
    values = backend.compute(make_batch([MOLECULE]))["values"]
    backend.close()
    if name == "ValleOganov":
        cfg = {"geometry": "angle", "weighting": "smooth_cutoff", "min": 0.0, "max": 180.0, "sigma": 6.0, "n": 50,
               "scale": 0.5, "threshold": 0.001, "sharpness": 2.0, "r_cut": 180.0, "normalization": "valle_oganov",
               "normalize_gaussians": True}
        molecule_reference = reference([MOLECULE], [1, 14], cfg, local=False)
        assert np.all(molecule_reference == 0)  # the molecule's zero cell
        np.testing.assert_array_equal(values, molecule_reference)
        return
    if "_cuda_payload" in settings:
        settings = {"species": [1, 14], "geometry": {"function": "angle"}, "grid": {"max": 180.0}}
    cfg = resolve(settings)
    assert cfg["r_cut"] == 180.0
    expected = reference([MOLECULE], [1, 14], cfg, name == "LMBTR")
    assert np.count_nonzero(expected) > 0
    np.testing.assert_allclose(values, expected, rtol=1e-9, atol=1e-12 * np.abs(expected).max())


# One water molecule in a periodic 8 A box within about 70 A: rows of some
# 8,000 neighbours, 3.3e7 pairs of them per atom, past the 2^24 that one
# thread walks. The threshold radius is -ln(1e-30) = 69.1.
WATER_BOX = ((8, 1, 1), ((0.0, 0.0, 0.0), (0.96, 0.0, 0.0), (-0.24, 0.93, 0.0)), np.eye(3) * 8.0, True)
TOO_MANY_TRIPLES = "CUDA MBTR triples are too many for r_cut"
LONG_ROW_TRIPLES = [
    ("MBTR", {"geometry": {"function": "angle"}, "grid": ANGLE_GRID,
              "weighting": {"function": "exp", "scale": 0.5, "threshold": 1e-30}},
     -math.log(1e-30), TOO_MANY_TRIPLES + " and the exp threshold"),
    ("LMBTR", {"geometry": {"function": "cosine"}, "grid": COSINE_GRID, "weighting": {"function": "unity", "r_cut": 70.0}},
     70.0, TOO_MANY_TRIPLES),
    ("ValleOganov", {"function": "angle", "r_cut": 70.0, "sigma": 6.0, "normalization": "none"}, 70.0,
     TOO_MANY_TRIPLES),
]


@pytest.mark.parametrize("name, settings, radius, message", LONG_ROW_TRIPLES)
def test_triples_of_rows_beyond_the_pair_bound_are_refused_after_the_graph(cuda, standin, make_batch, name, settings,
                                                                         radius, message):
    batch = make_batch([WATER_BOX])
    # The graph alone: "ACSF" without angular terms at the same radius, less its one kernel.
    radial = cuda.CudaBackend("ACSF", {"species": [1], "r_cut": radius})
    graph_launches = counted_compute(standin, radial, batch)[1]["launches"] - 1
    radial.close()
    settings = {"species": SPECIES, **settings}
    backend = cuda.CudaBackend(name, settings)
    assert refused_launches(standin, backend, batch, message) == graph_launches
    # The backend stays usable: a molecule's rows are short at any radius.
    values = backend.compute(make_batch([MOLECULE]))["values"]
    backend.close()
    cfg = resolve(settings) if name != "ValleOganov" else {
        "geometry": "angle", "weighting": "smooth_cutoff", "min": 0.0, "max": 180.0, "sigma": 6.0, "n": 50,
        "scale": 0.5, "threshold": 0.001, "sharpness": 2.0, "r_cut": 70.0, "normalization": "none",
        "normalize_gaussians": True}
    expected = reference([MOLECULE], SPECIES, cfg, name == "LMBTR")
    assert np.count_nonzero(expected) > 0
    np.testing.assert_allclose(values, expected, rtol=1e-9, atol=1e-12 * np.abs(expected).max())


@pytest.mark.parametrize("name", ["MBTR", "LMBTR"])
@pytest.mark.parametrize("case, blocks", [("atomic_number", 2), ("distance_unity", 3), ("angle_unity", 6)])
def test_batch_without_atoms(cuda, make_batch, name, case, blocks):
    empty = make_batch([EMPTY])
    result = compute(cuda, name, empty, nested(case, normalization="valle_oganov"))
    n = CASES[case][1]["n"]
    if name == "MBTR":
        assert result["values"].shape == (1, blocks * n)
        assert np.all(result["values"] == 0)
    else:
        local_blocks = {"atomic_number": 2, "distance_unity": 3, "angle_unity": 12}[case]
        assert result["values"].shape == (0, local_blocks * n)
        np.testing.assert_array_equal(result["row_offsets"], [0, 0])


def test_failed_allocation_of_a_first_compute_names_it_and_the_next_compute_recovers(cuda, standin, make_batch):
    # Without a graph the output, the types and the workspace of the partial
    # rows are the only allocations after the batch's.
    messages = first_compute_failure_messages(cuda, standin, "MBTR", nested("atomic_number"), make_batch([MOLECULE]))
    assert messages[-3:] == [
        "could not allocate the CUDA output buffer: out of memory",
        "could not upload MBTR atom types: out of memory",
        "could not allocate the CUDA workspace: out of memory",
    ]


@pytest.mark.parametrize(
    "name, settings",
    [
        ("MBTR", nested("atomic_number", normalization="n_atoms")),
        ("MBTR", nested("distance_smooth_cutoff", normalization="l2")),
        ("MBTR", nested("angle_unity", normalization="valle_oganov")),
        ("LMBTR", nested("cosine_exp", normalization="l2")),
        ("ValleOganov", {"species": SPECIES, "function": "angle", "r_cut": 3.0}),
    ],
)
def test_second_identical_compute_allocates_nothing(cuda, standin, make_batch, name, settings):
    backend = cuda.CudaBackend(name, settings)
    assert_second_compute_allocates_nothing(standin, backend, make_batch([MOLECULE, EMPTY, PERIODIC]))
    backend.close()


def jittered_lattice(sites, spacing, seed, periodic, count=None):
    """The first `count` of sites^3 atoms of H, C, N and O near the points of
    a cubic lattice, in its cell (which counts for valle_oganov also when not
    periodic)."""
    rng = np.random.default_rng(seed)
    points = np.array(list(itertools.product(range(sites), repeat=3)), dtype=float) * spacing
    positions = points + rng.uniform(-0.2, 0.2, points.shape)
    numbers = [int(z) for z in rng.choice([1, 6, 7, 8], len(points))]
    return numbers[:count], positions[:count], np.eye(3) * sites * spacing, periodic


def species_without_nitrogen(count):
    return [z for z in range(1, count + 2) if z != 7]


# Rows so wide that partial rows of one atom each would pass 64 MiB: the
# 64-atom structure in chunks of two atoms, the others of one, in passes; 64
# species are the most the valle_oganov normalisation counts.
@pytest.mark.parametrize(
    "case, species, n, normalization",
    [("distance_unity", 64, 100, "valle_oganov"), ("angle_unity", 12, 200, "n_atoms")],
)
def test_rows_wider_than_the_partial_rows_cap(cuda, standin, make_batch, case, species, n, normalization):
    structures = [jittered_lattice(4, 1.7, 3, True), EMPTY, jittered_lattice(3, 1.6, 4, False, count=25), MOLECULE]
    geometry, grid, weighting = CASES[case]
    settings = {"species": species_without_nitrogen(species), "geometry": geometry, "grid": {**grid, "n": n},
                "weighting": weighting, "normalization": normalization}
    cfg = resolve(settings)
    expected = reference(structures, settings["species"], cfg, False)
    assert sum(len(z) for z, *_ in structures) * expected.shape[1] * 8 > 64 << 20
    backend = cuda.CudaBackend("MBTR", settings)
    batch = make_batch(structures)
    assert_steady_second_compute(standin, backend, batch, table_uploads=0)
    values = backend.compute(batch)["values"]
    backend.close()
    assert all(np.count_nonzero(expected[k] > 1e-6) > 100 for k in (0, 2))
    np.testing.assert_allclose(values, expected, rtol=1e-9, atol=1e-12 * np.abs(expected).max())


# A structure of 125 atoms has 125 one-atom chunks, summed in two runs (64
# and 61) before the runs are added; the molecule's few chunks are added
# directly and the empty structure has none.
@pytest.mark.parametrize("normalization", ["l2", "n_atoms", "valle_oganov"])
def test_large_structures_sum_their_chunks_in_groups(cuda, make_batch, normalization):
    structures = [MOLECULE, jittered_lattice(5, 1.7, 5, True), EMPTY, jittered_lattice(4, 1.6, 6, True, count=63)]
    geometry, grid, weighting = CASES["distance_unity"]
    settings = {"species": SPECIES, "geometry": geometry, "grid": grid, "weighting": weighting,
                "normalization": normalization}
    values = compute(cuda, "MBTR", make_batch(structures), settings)["values"]
    expected = reference(structures, SPECIES, resolve(settings), False)
    assert np.count_nonzero(expected[1] > 1e-6) > 10
    np.testing.assert_allclose(values, expected, rtol=1e-10, atol=1e-13 * np.abs(expected).max())


# Rows of 4,400 values: their squared norms are summed in 69 runs of 64
# columns, the last of 48, then in groups of 64 and 5 runs; the empty
# structure's row has no norm and stays 0.
def test_l2_norms_of_rows_longer_than_a_group_of_runs(cuda, standin, make_batch):
    structures = [EMPTY, jittered_lattice(3, 1.7, 8, True), MOLECULE]
    settings = {"species": [1, 6, 7, 8], "geometry": {"function": "angle"}, "grid": {**ANGLE_GRID, "n": 110},
                "weighting": {"function": "unity", "r_cut": 2.6}, "normalization": "l2"}
    backend = cuda.CudaBackend("MBTR", settings)
    batch = make_batch(structures)
    assert_second_compute_allocates_nothing(standin, backend, batch)
    values = backend.compute(batch)["values"]
    backend.close()
    expected = reference(structures, settings["species"], resolve(settings), False)
    assert expected.shape == (3, 4400) and np.count_nonzero(expected[1] > 1e-6) > 1000
    np.testing.assert_array_equal(values[0], 0.0)
    np.testing.assert_allclose(values, expected, rtol=1e-11, atol=1e-14)


def test_rows_of_more_chunks_than_a_group_of_runs_scale_with_the_supercell(cuda, make_batch):
    # 17^3 cells of two silicon atoms: 9,826 one-atom chunks, summed in 154
    # runs of 64 (the last of 34) and those in groups of 64, 64 and 26; with
    # n_atoms the row of the supercell is the row of its cell.
    cell = 2.715 * np.array([[0.0, 1.0, 1.0], [1.0, 0.0, 1.0], [1.0, 1.0, 0.0]])
    basis = np.array([[0.0, 0.0, 0.0], [1.3575, 1.3575, 1.3575]])
    shifts = np.array(list(itertools.product(range(17), repeat=3)), dtype=float) @ cell
    supercell = ([14] * (2 * len(shifts)), (shifts[:, None] + basis[None]).reshape(-1, 3), 17 * cell, True)
    settings = {"species": [14], "grid": {"min": 2.0, "max": 4.0, "sigma": 0.05, "n": 41},
                "weighting": {"function": "unity", "r_cut": 4.0}, "normalization": "n_atoms"}
    values = compute(cuda, "MBTR", make_batch([supercell, EMPTY, SILICON]), settings)["values"]
    expected = reference([SILICON], [14], resolve(settings), False)[0]
    assert np.count_nonzero(expected > 1e-3) > 5
    np.testing.assert_allclose(values[[0, 2]], [expected, expected], rtol=1e-11, atol=1e-13)
    np.testing.assert_array_equal(values[1], 0.0)


def scattered(count, side, seed, numbers):
    """`count` atoms at random in a periodic cube, at least 0.5 A apart."""
    rng = np.random.default_rng(seed)
    points = []
    while len(points) < count:
        point = rng.uniform(0.0, side, 3)
        if all(np.linalg.norm((point - other + side / 2) % side - side / 2) > 0.5 for other in points):
            points.append(point)
    return numbers[:count], np.array(points), np.eye(3) * side, True


# Rows of 131,072 values (one species, angles on a fine grid): 64 of them fill
# the 64 MiB that one pass's partial rows may take. DENSE is a silicon atom
# among 49 unlisted ones in a 4 A cube: rows of about 4,980 entries within
# 11.5 A, 1.2e7 pairs, as many as one thread may walk for one centre (its
# walk is short: silicon's images are few). CROWDED is DENSE with 100 atoms,
# too many for one-atom chunks within the cap, yet one centre a thread: its
# pass alone takes 100 partial rows. SPARSE is 100 silicon atoms with rows of
# some 10 entries, two atoms to a chunk within the cap.
WIDE_ANGLES = {"species": [14], "geometry": {"function": "angle"},
               "grid": {"min": 0.0, "max": 180.0, "sigma": 0.01, "n": 131072},
               "weighting": {"function": "unity", "r_cut": 11.5}}
WIDE_STRUCTURES = {"D": scattered(50, 4.0, 11, [14] + [2] * 49), "C": scattered(100, 4.0 * 2 ** (1 / 3), 13,
                                                                               [14] + [2] * 99),
                   "S": scattered(100, 40.0, 12, [14] * 100)}


# SD also counts its structures' own rows (SPARSE's chunks pass the cap, and
# DENSE's rows would ask for smaller ones), in two passes: its second call
# is steady.
@pytest.mark.parametrize("kinds, steady", [("DD", False), ("SD", True), ("SS", False), ("CS", False)])
def test_each_structure_of_a_batch_gives_its_row_alone_bit_for_bit(cuda, standin, make_batch, kinds, steady):
    # A batch past the partial rows' cap was once cut into larger chunks for
    # all its structures: rows changed in their last bits, and chunks of two
    # or three dense centres passed the pairs one thread may walk, so batches
    # of structures served alone were refused.
    backend = cuda.CudaBackend("MBTR", WIDE_ANGLES)
    alone = {kind: backend.compute(make_batch([WIDE_STRUCTURES[kind]]))["values"][0] for kind in set(kinds)}
    batch = make_batch([WIDE_STRUCTURES[kind] for kind in kinds])
    if steady:
        assert_steady_second_compute(standin, backend, batch, table_uploads=0)
    rows = backend.compute(batch)["values"]
    backend.close()
    assert all(np.count_nonzero(row > 1e-3) > 1000 for row in alone.values())
    for row, kind in zip(rows, kinds):
        np.testing.assert_array_equal(row, alone[kind])


# A 4-atom crystal given as U R, max |U| 1.2e6 (and of U^-1 3.2e5), exact in
# float64 (integers times multiples of 2^-20): the determinant of these rows
# cancels to 2.3 % off, that of its reduced rows does not.
HUGE_SHEAR = [[803, 1203111, 1143108], [-394, -590317, -560876], [0, -401, -381]]
FINE_LATTICE = SKEW_LATTICE + np.array([[1, 3, -2], [5, -7, 1], [-3, 2, 9]]) / 2**20
SKEW_CRYSTAL = ([1, 8, 1, 8], np.array([[0.3, 0.2, 0.1], [1.4, 1.1, 0.9], [2.2, 0.4, 2.6], [3.1, 2.9, 1.7]]))


def cofactor_volume(a):
    """|det| expanded along the first row, as the given rows once gave it."""
    a = np.ravel(a)
    return abs(a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6])
               + a[2] * (a[3] * a[7] - a[4] * a[6]))


@pytest.mark.parametrize(
    "name, settings",
    [
        ("ValleOganov", {"function": "distance", "r_cut": 4.0, "sigma": 0.2}),
        ("ValleOganov", {"function": "angle", "r_cut": 3.5, "sigma": 5.0}),
        ("MBTR", {"grid": {"min": 0.0, "max": 4.0, "sigma": 0.2, "n": 30}, "weighting": {"function": "unity",
                                                                                      "r_cut": 4.0},
                  "normalization": "valle_oganov"}),
    ],
)
def test_valle_oganov_volume_of_a_skewed_basis_is_its_lattice_s(cuda, make_batch, name, settings):
    skewed = exact_rows(HUGE_SHEAR, FINE_LATTICE)
    assert np.array_equal(skewed, np.array(HUGE_SHEAR, dtype=float) @ FINE_LATTICE)
    assert round(np.linalg.det(np.array(HUGE_SHEAR, dtype=float))) == 1
    assert abs(cofactor_volume(skewed) / abs(np.linalg.det(FINE_LATTICE)) - 1) > 0.02
    numbers, positions = SKEW_CRYSTAL
    settings = {"species": [1, 8], **settings}
    expected = compute(cuda, name, make_batch([(numbers, positions, FINE_LATTICE, True)]), settings)["values"]
    values = compute(cuda, name, make_batch([(numbers, positions, skewed, True)]), settings)["values"]
    assert np.count_nonzero(expected > 1e-3 * expected.max()) > 10
    np.testing.assert_allclose(values, expected, rtol=0, atol=1e-12 * expected.max())


def test_settings_changed_in_the_callers_dict_take_effect(cuda, make_batch):
    structures = [MOLECULE, PERIODIC]
    batch = make_batch(structures)
    settings = nested("distance_smooth_cutoff")
    backend = cuda.CudaBackend("MBTR", settings)
    first = backend.compute(batch)["values"]
    settings["grid"] = {**K2_GRID, "sigma": 0.3}
    settings["weighting"] = {**settings["weighting"], "sharpness": 2.0}
    values = backend.compute(batch)["values"]
    expected = reference(structures, SPECIES, resolve(settings), False)
    np.testing.assert_allclose(values, expected, rtol=1e-9, atol=1e-12)
    assert not np.allclose(values, first)
    backend.close()
