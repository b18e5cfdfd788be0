""""MTP": the generic moment descriptors and the MLIP-2 and MLIP-4 evaluators
against NumPy transcriptions of their formulas over a brute-force neighbour
search, with small hand-made payloads; invariances, layouts and errors."""
import math

import numpy as np
import pytest

from conftest import OUTPUT_FAILURE, WORKSPACE_FAILURE, assert_first_compute_allocations_end_with
from conftest import assert_second_compute_allocates_nothing, compute_once
from references import periodic_images, random_rotation
from structures import EMPTY

MTP = "MTP"

# 6 (carbon) is not a listed species.
MOLECULE_NUMBERS = [8, 1, 1, 6, 1]
MOLECULE_POSITIONS = np.array(
    [[0.0, 0.0, 0.0], [0.96, 0.10, -0.05], [-0.30, 0.91, 0.20], [1.25, 1.05, 0.70], [1.60, -0.60, 1.10]]
)
CELL = np.array([[3.1, 0.0, 0.0], [0.6, 2.9, 0.0], [-0.3, 0.5, 3.2]])
PERIODIC_NUMBERS = [1, 8, 1]
PERIODIC_POSITIONS = np.array([[0.1, 0.2, 0.3], [1.5, 1.1, 1.8], [3.3, 2.1, -0.4]])


def pairs(numbers, positions, cell, periodic, i, cutoff):
    """(atomic number, vector) of every neighbour within the inclusive cutoff."""
    found = []
    for j, image, vector in periodic_images(np.asarray(positions, float), cell, periodic, i, cutoff):
        if j == i and not any(image):
            continue
        if vector @ vector <= cutoff * cutoff:
            found.append((numbers[j], vector))
    return found


def compute(cuda, batch, settings):
    return compute_once(cuda, MTP, batch, settings)


def molecule(make_batch, positions=MOLECULE_POSITIONS, numbers=MOLECULE_NUMBERS):
    return make_batch([(numbers, positions, None, False)])


def both(make_batch):
    return make_batch(
        [(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False), (PERIODIC_NUMBERS, PERIODIC_POSITIONS, CELL, True)]
    )


def both_reference(reference, *args):
    return np.vstack(
        [
            reference(MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False, *args),
            reference(PERIODIC_NUMBERS, PERIODIC_POSITIONS, CELL, True, *args),
        ]
    )


# ------------------------------------------------------------ generic moments


def chebyshev(k, x):
    return np.polynomial.chebyshev.chebval(x, [0] * k + [1])


def generic_reference(numbers, positions, cell, periodic, settings):
    species = list(settings["species"])
    basis = settings.get("radial_basis_size", 4)
    funcs = settings.get("radial_funcs_count", 1)
    rank = settings.get("max_rank", 2)
    r_min = settings.get("min_dist", 0.0)
    r_max = settings.get("max_dist", settings.get("r_cut", 5.0))
    channels = [(s, f, k) for s in range(len(species)) for f in range(funcs) for k in range(basis)]
    count = len(channels)
    traces = count * (rank // 2 + 1)
    width = settings.get("_cuda_feature_count", traces + (rank + 1) * count * (count + 1) // 2)
    channel_pairs = [(a, b) for a in range(count) for b in range(a, count)]
    rows = []
    for i in range(len(numbers)):
        # moments[c][k]: the rank-k tensor with axes alpha_0 .. alpha_(k-1)
        moments = [[np.zeros((3,) * k) for k in range(rank + 1)] for _ in channels]
        for number, vector in pairs(numbers, positions, cell, periodic, i, r_max):
            r = np.linalg.norm(vector)
            if r < r_min or number not in species:
                continue
            t = (r - r_min) / max(r_max - r_min, 1e-12)
            smooth = ((math.cos(math.pi * t) + 1) / 2) ** 2
            u = vector / r
            for c, (s, f, k) in enumerate(channels):
                if s != species.index(number):
                    continue
                radial = smooth * t**f * chebyshev(k, 2 * t - 1)
                tensor = np.array(radial)
                for kk in range(rank + 1):
                    moments[c][kk] += tensor
                    tensor = np.multiply.outer(tensor, u)
        row = []
        for j in range(width):
            if j < traces:
                c, half = divmod(j, rank // 2 + 1)
                tensor = moments[c][2 * half]
                for _ in range(half):
                    tensor = np.trace(tensor, axis1=0, axis2=1)
                row.append(float(tensor))
            else:
                jj = j - traces
                kk = (jj // len(channel_pairs)) % (rank + 1)
                a, b = channel_pairs[jj % len(channel_pairs)]
                row.append(float(np.sum(moments[a][kk] * moments[b][kk])))
        rows.append(row)
    return np.asarray(rows).reshape(len(numbers), width)


GENERIC = {"species": [1, 8], "radial_basis_size": 2, "radial_funcs_count": 2, "max_rank": 3, "min_dist": 0.2,
           "max_dist": 2.6}


@pytest.mark.parametrize(
    "settings",
    [
        GENERIC,
        {"species": [8, 1], "max_rank": 4, "radial_basis_size": 3, "r_cut": 2.4},
        {"species": [1], "max_rank": 5, "radial_basis_size": 1, "radial_funcs_count": 3, "max_dist": 3.0},
        {**GENERIC, "max_rank": 0},
        {**GENERIC, "_cuda_feature_count": 7},  # truncated
        {**GENERIC, "_cuda_feature_count": 200},  # pair contractions repeat with the rank wrapped
    ],
)
def test_generic_moments_match_the_reference(cuda, make_batch, settings):
    result = compute(cuda, both(make_batch), settings)
    expected = both_reference(generic_reference, settings)
    assert result["values"].shape == expected.shape
    assert result["level"] == "atom"
    np.testing.assert_array_equal(result["row_offsets"], [0, 5, 8])
    assert result["labels"] == [f"MTP:{k}" for k in range(expected.shape[1])]
    assert np.count_nonzero(expected) > expected.shape[1]
    np.testing.assert_allclose(result["values"], expected, rtol=1e-10, atol=1e-12)


def test_generic_default_layout_and_unlisted_elements(cuda, make_batch):
    values = compute(cuda, molecule(make_batch), {"species": [1, 8]})["values"]
    assert values.shape == (5, 8 * 2 + 3 * 36)
    assert np.any(values[3] != 0)  # the carbon centre still gets features
    # an extra carbon changes nothing; a lone atom has all-zero features
    positions = np.vstack([MOLECULE_POSITIONS, [[0.4, -0.7, 0.9]]])
    more = compute(cuda, molecule(make_batch, positions, MOLECULE_NUMBERS + [6]), {"species": [1, 8]})["values"]
    np.testing.assert_allclose(more[:5], values, rtol=1e-13, atol=1e-15)
    alone = compute(cuda, molecule(make_batch, [[0, 0, 0], [9, 0, 0]], [1, 8]), {"species": [1, 8]})["values"]
    np.testing.assert_array_equal(alone, 0.0)


def test_generic_distance_window(cuda, make_batch):
    # a neighbour closer than min_dist is ignored; one at exactly max_dist has
    # smooth factor 0
    settings = {"species": [1], "min_dist": 0.5, "max_dist": 2.0}
    values = compute(cuda, molecule(make_batch, [[0, 0, 0], [0.3, 0, 0], [2.0, 0, 0]], [1, 1, 1]), settings)["values"]
    np.testing.assert_array_equal(values[0], 0.0)
    assert np.any(values[1] != 0)  # 1.7 from atom 2


def test_generic_rotation_and_permutation_invariance(cuda, make_batch):
    reference = compute(cuda, molecule(make_batch), GENERIC)["values"]
    rotated = compute(cuda, molecule(make_batch, MOLECULE_POSITIONS @ random_rotation(3).T + 0.7), GENERIC)
    np.testing.assert_allclose(rotated["values"], reference, rtol=1e-9, atol=1e-11)
    order = [3, 0, 4, 2, 1]
    permuted = compute(
        cuda, molecule(make_batch, MOLECULE_POSITIONS[order], [MOLECULE_NUMBERS[k] for k in order]), GENERIC
    )
    np.testing.assert_allclose(permuted["values"], reference[order], rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"species": []}, "MTP species must not be empty"),
        ({"species": [1], "radial_basis_size": 0}, "MTP radial basis sizes must be positive"),
        ({"species": [1], "radial_funcs_count": -1}, "MTP radial basis sizes must be positive"),
        ({"species": [1], "max_rank": -1}, "invalid CUDA generic descriptor parameters"),
        ({"species": [1], "max_rank": 21}, "invalid CUDA generic descriptor parameters"),
        # the kernel computes ranks up to 5 only: refused, not rows of zeros
        ({"species": [1], "max_rank": 6}, "invalid CUDA generic descriptor parameters"),
        ({"species": [1, 8], "radial_basis_size": 16, "radial_funcs_count": 9}, "invalid CUDA generic descriptor parameters"),
        ({"species": [1], "min_dist": -0.1}, "invalid CUDA generic descriptor parameters"),
        ({"species": [1], "min_dist": 2.0, "max_dist": 2.0}, "invalid CUDA generic descriptor parameters"),
        ({"species": [1], "_cuda_payload": {"other": 1}, "r_cut": 0.0}, "invalid CUDA generic descriptor parameters"),
    ],
)
def test_generic_settings_are_refused(cuda, make_batch, settings, message):
    backend = cuda.CudaBackend(MTP, settings)
    with pytest.raises(ValueError, match="^" + message + "$"):
        backend.compute(molecule(make_batch))


# ------------------------------------------------------------ MLIP-2


def mlip2_reference(numbers, positions, cell, periodic, settings):
    p = settings["_cuda_payload"]
    species = list(settings["species"])
    n_species, basis, funcs = p["species_count"], p["radial_basis_size"], p["radial_funcs_count"]
    r_min, r_max = p["radial_min_dist"], p["radial_max_dist"]
    coefficients = np.asarray(p["radial_coefficients"], float).ravel()
    basic = np.reshape(p["alpha_index_basic"], (-1, 4))
    times = np.reshape(p["alpha_index_times"], (-1, 4))
    mapping = p["alpha_moment_mapping"]
    count = p["alpha_moments_count"]
    repulsive = p.get("radial_basis_type") == "RBChebyshev_repuls"
    rows = np.zeros((len(numbers), len(mapping) + 1))
    for i in range(len(numbers)):
        if numbers[i] not in species:
            continue
        t = species.index(numbers[i])
        moments = np.zeros(count)
        for number, v in pairs(numbers, positions, cell, periodic, i, r_max):
            if number not in species:
                continue
            s = species.index(number)
            r = np.linalg.norm(v)
            rb = max(r, r_min) if repulsive else r
            xi = (2 * rb - (r_min + r_max)) / (r_max - r_min)
            q = np.array([(rb - r_max) ** 2 * chebyshev(k, xi) for k in range(basis)]) * p["scaling"]
            block = coefficients[(t * n_species + s) * funcs * basis:][: funcs * basis].reshape(funcs, basis)
            radial = block @ q
            for b, (mu, a, beta, gamma) in enumerate(basic):
                if 0 <= mu < funcs:
                    moments[b] += radial[mu] * v[0] ** a * v[1] ** beta * v[2] ** gamma / r ** (a + beta + gamma)
        for i1, i2, m, k in times:
            if all(0 <= x < count for x in (i1, i2, k)):
                moments[k] += m * moments[i1] * moments[i2]
        rows[i, 0] = 1.0
        for col, moment in enumerate(mapping):
            if 0 <= moment < count:
                rows[i, 1 + col] = moments[moment]
    return rows


def mlip2_payload(**changes):
    payload = {
        "radial_coefficients": np.random.default_rng(5).normal(size=(2, 2, 2, 3)),
        "alpha_index_basic": [0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 1, 2, 0, 0],
        # M4 += M0 M0; M5 += 2 M1 M2; M5 += M4 M0 (sees the new M4); one row out of range
        "alpha_index_times": [0, 0, 1, 4, 1, 2, 2, 5, 4, 0, 1, 5, 7, 0, 1, 5],
        "alpha_moment_mapping": [0, 4, 5, 3, 9],  # 9 lies outside: its column stays 0
        "species_count": 2,
        "radial_basis_size": 3,
        "radial_funcs_count": 2,
        "alpha_moments_count": 6,
        "radial_min_dist": 0.8,
        "radial_max_dist": 2.5,
        "scaling": 1.3,
    }
    payload.update(changes)
    return payload


def mlip2_settings(**changes):
    payload = mlip2_payload(**changes)
    return {"species": [1, 8], "_cuda_payload": payload, "_cuda_feature_count": len(payload["alpha_moment_mapping"]) + 1}


@pytest.mark.parametrize("basis_type", ["RBChebyshev", "RBChebyshev_repuls"])
def test_mlip2_matches_the_reference(cuda, make_batch, basis_type):
    settings = mlip2_settings(radial_basis_type=basis_type, radial_min_dist=1.0)
    result = compute(cuda, both(make_batch), settings)
    expected = both_reference(mlip2_reference, settings)
    assert result["values"].shape == (8, 6)
    np.testing.assert_array_equal(result["row_offsets"], [0, 5, 8])
    assert result["metadata"]["descriptor"] == MTP
    np.testing.assert_array_equal(expected[3], 0.0)  # the carbon centre, without the leading 1
    np.testing.assert_array_equal(expected[:, 5], 0.0)  # mapped to a moment out of range
    assert np.count_nonzero(expected[:, 1:5]) > 20
    np.testing.assert_allclose(result["values"], expected, rtol=1e-10, atol=1e-12)


def test_mlip2_repulsive_basis_clamps_only_the_radial_part(cuda, make_batch):
    positions = [[0, 0, 0], [0.3, 0.4, 0.2], [1.2, 0.0, 0.9]]  # the first pair is closer than r_min
    plain = mlip2_settings(radial_min_dist=1.0)
    repulsive = mlip2_settings(radial_min_dist=1.0, radial_basis_type="RBChebyshev_repuls")
    batch = molecule(make_batch, positions, [8, 1, 1])
    for settings in (plain, repulsive):
        expected = mlip2_reference([8, 1, 1], np.asarray(positions, float), None, False, settings)
        np.testing.assert_allclose(compute(cuda, batch, settings)["values"], expected, rtol=1e-10, atol=1e-12)
    assert not np.allclose(compute(cuda, batch, plain)["values"], compute(cuda, batch, repulsive)["values"])


def test_mlip2_neighbour_at_the_cutoff_and_constant_only_rows(cuda, make_batch):
    settings = mlip2_settings(radial_max_dist=2.0)
    near = compute(cuda, molecule(make_batch, [[0, 0, 0], [0, 1.1, 0]], [1, 8]), settings)["values"]
    with_edge = compute(cuda, molecule(make_batch, [[0, 0, 0], [0, 1.1, 0], [2.0, 0, 0]], [1, 8, 1]), settings)
    np.testing.assert_allclose(with_edge["values"][:1], near[:1], rtol=1e-13, atol=1e-15)  # d = 0 at r_max
    constant = {**mlip2_settings(alpha_moment_mapping=[]), "_cuda_feature_count": 1}
    values = compute(cuda, molecule(make_batch), constant)["values"]
    np.testing.assert_array_equal(values, [[1.0], [1.0], [1.0], [0.0], [1.0]])


def invalid_mlip2_cases():
    payload = mlip2_payload()
    yield {"species": [], "_cuda_payload": payload, "_cuda_feature_count": 6}
    yield {**mlip2_settings(species_count=3)}
    for key, value in [("radial_basis_size", 0), ("radial_basis_size", 129), ("radial_funcs_count", 65),
                       ("alpha_moments_count", 0), ("alpha_index_basic", [0, 0, 0]), ("alpha_index_times", [0, 0]),
                       ("radial_coefficients", np.zeros(23)), ("radial_min_dist", -0.1), ("radial_max_dist", 0.8),
                       # more basic rows than moments, and more moments than the workspace takes
                       ("alpha_moments_count", 3), ("alpha_moments_count", 65537)]:
        yield mlip2_settings(**{key: value})
    yield {**mlip2_settings(), "_cuda_feature_count": 5}
    without_count = mlip2_settings()
    del without_count["_cuda_feature_count"]
    yield without_count


@pytest.mark.parametrize("settings", list(invalid_mlip2_cases()))
def test_mlip2_invalid_payloads_are_refused(cuda, make_batch, settings):
    backend = cuda.CudaBackend(MTP, settings)
    with pytest.raises(ValueError, match="^invalid MLIP-2 MTP CUDA evaluator payload$"):
        backend.compute(molecule(make_batch))


def test_mlip2_missing_key_and_upload_failure(cuda, standin, make_batch):
    settings = mlip2_settings()
    del settings["_cuda_payload"]["scaling"]
    with pytest.raises(KeyError, match="scaling"):
        compute(cuda, molecule(make_batch), settings)
    tables = ["species", "radial coefficients", "basic indices", "product indices", "moment mapping"]
    assert_first_compute_allocations_end_with(
        cuda, standin, MTP, mlip2_settings(), molecule(make_batch),
        [f"could not upload MLIP-2 {table}" for table in tables] + [OUTPUT_FAILURE, WORKSPACE_FAILURE],
    )


# ------------------------------------------------------------ MLIP-4


def mlip4_basis(p, kind, q, r, t, s, previous):
    basis_size = p["radial_basis_size"]
    r_min, r_max = p["radial_min_dist"], p["radial_max_dist"]
    h = np.asarray(p.get("radial_recursive", []), float)
    out = previous.copy()
    if kind == 0:
        out[:] = 0
        if q < p["radial_maxdist_sq_minus_eps"]:
            x = q / p["radial_maxdist_sq"]
            out[0] = p["radial_zeroth"] * math.exp(p["radial_exp_ratio"] / (1 - x))
            for k in range(1, basis_size):
                before = out[k - 2] if k >= 2 else 0.0
                out[k] = h[3 * (k - 1)] * ((x + h[3 * k - 2]) * out[k - 1] + h[3 * k - 1] * before)
    elif kind == 1:
        out[:] = 0
        if q < p["radial_maxdist_sq"]:
            xi = (2 * r - (r_min + r_max)) / (r_max - r_min)
            out[:] = [(r - r_max) ** 2 * chebyshev(k, xi) for k in range(basis_size)]
    elif kind == 2:
        out[:] = 0
        if q <= 1.02 * r_min**2:
            out[0] = 2.5
        elif q < p["radial_maxdist_sq"]:
            u = r_min**2 / q
            w = math.exp(1 / (u - 1))
            out[0] = 2.5 * (1 - math.e * w) ** 3
            if basis_size >= 2:
                out[1] = 102.29506754983308 * u**3 * w
            for k in range(2, basis_size):
                before = out[k - 2] if k - 2 >= 1 else 0.0
                out[k] = h[3 * (k - 1)] * ((u + h[3 * k - 2]) * out[k - 1] + h[3 * k - 1] * before)
    else:
        vdw = p["radial_vdw_params"]
        rho = vdw[0] * (vdw[2 + t] + vdw[2 + s]) + vdw[1]
        out[0] = 100 / (r**6 + rho**6)
        if basis_size >= 2:
            out[1] = 100 / (r**8 + rho**8)
    return out


def mlip4_reference(numbers, positions, cell, periodic, settings):
    p = settings["_cuda_payload"]
    species = list(settings["species"])
    n, basis_size, funcs = len(species), p["radial_basis_size"], p["radial_funcs_count"]
    parameters = np.asarray(p["model_parameters"], float).ravel()
    moments = np.reshape(p["moments"], (-1, 4))
    kinds = p["eval_kinds"]
    slots_count = len(kinds)
    outputs = p["scalar_output_ids"]
    rows = np.zeros((len(numbers), len(outputs)))
    for i in range(len(numbers)):
        if numbers[i] not in species:
            continue
        t = species.index(numbers[i])
        slots = np.zeros(slots_count)
        basis = np.zeros(basis_size)
        for number, v in pairs(numbers, positions, cell, periodic, i, p["radial_max_dist"]):
            if number not in species:
                continue
            s = species.index(number)
            q = float(v @ v)
            r = math.sqrt(q)
            basis = mlip4_basis(p, p["radial_kind"], q, r, t, s, basis)
            block = parameters[(t * n + s) * funcs * basis_size:][: funcs * basis_size].reshape(funcs, basis_size)
            radial = p["radial_scaling"] * (block @ basis)
            for b, (mu, a, beta, c) in enumerate(moments):
                if c <= 1 and 0 <= mu < funcs:
                    slots[b] += v[0] ** a * v[1] ** beta * (v[2] if c else 1.0) * radial[mu] / r ** (a + beta + c)
        offsets = p["eval_product_offsets"]
        for slot, kind in enumerate(kinds):
            if kind == 1:
                terms = zip(p["eval_linear_ids"][3 * slot: 3 * slot + 3], p["eval_linear_coefficients"][3 * slot:])
                slots[slot] = sum(coef * slots[index] for index, coef in terms if index >= 0)
            elif kind != 0:
                slots[slot] = sum(
                    p["eval_product_coefficients"][k] * slots[p["eval_product_left"][k]] * slots[p["eval_product_right"][k]]
                    for k in range(offsets[slot], offsets[slot + 1])
                )
        rows[i] = slots[outputs]
    return rows


RADIAL_KINDS = {
    0: {"radial_zeroth": 1.3, "radial_exp_ratio": -1.0},
    1: {},
    2: {"radial_min_dist": 0.9},
    3: {"radial_vdw_params": [0.5, 0.2, 1.0, 1.4]},
}


def mlip4_payload(kind=1, **changes):
    rng = np.random.default_rng(11)
    payload = {
        "model_species": [1, 8],
        "model_parameters": rng.normal(size=2 * 2 * 2 * 4),
        "radial_recursive": rng.uniform(0.5, 1.5, size=9),
        # slot 4 has c = 2 and stays 0
        "moments": [0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 2],
        # 5: 0.5 s0 + 2 s1; 6: 1.5 s1 s1 - s2 s3; 7: s6 + 3 s8 (s8 still its moment value 0); 8: empty product
        "eval_kinds": [0, 0, 0, 0, 0, 1, 2, 1, 5],
        "eval_linear_ids": [-1] * 15 + [0, 1, -1, -1, -1, -1, 6, 8, -1, -1, -1, -1],
        "eval_linear_coefficients": [0.0] * 15 + [0.5, 2.0, 9.0, 0, 0, 0, 1.0, 3.0, 0, 0, 0, 0],
        "eval_product_offsets": [0, 0, 0, 0, 0, 0, 0, 2, 2, 2],
        "eval_product_left": [1, 2],
        "eval_product_right": [1, 3],
        "eval_product_coefficients": [1.5, -1.0],
        "scalar_output_ids": [0, 5, 6, 7, 3, 8, 4],
        "radial_kind": kind,
        "radial_basis_size": 4,
        "radial_funcs_count": 2,
        "radial_min_dist": 0.4,
        "radial_max_dist": 2.5,
        "radial_scaling": 0.8,
        "radial_zeroth": 0.0,
        "radial_exp_ratio": 0.0,
        "radial_maxdist_sq": 2.5**2,
        "radial_maxdist_sq_minus_eps": 2.5**2 - 1e-6,
    }
    payload.update(RADIAL_KINDS[kind])
    payload.update(changes)
    return payload


def mlip4_settings(kind=1, **changes):
    payload = mlip4_payload(kind, **changes)
    return {"species": [1, 8], "_cuda_payload": payload, "_cuda_feature_count": len(payload["scalar_output_ids"])}


@pytest.mark.parametrize("kind", [0, 1, 2, 3])
def test_mlip4_matches_the_reference(cuda, make_batch, kind):
    settings = mlip4_settings(kind)
    result = compute(cuda, both(make_batch), settings)
    expected = both_reference(mlip4_reference, settings)
    assert result["values"].shape == (8, 7)
    np.testing.assert_array_equal(expected[3], 0.0)  # unlisted centre
    np.testing.assert_array_equal(expected[:, 5:], 0.0)  # the empty product and the c = 2 moment
    assert np.count_nonzero(expected[:, :5]) > 30
    np.testing.assert_allclose(result["values"], expected, rtol=1e-10, atol=1e-12)


def test_mlip4_core_of_the_switched_recurrence(cuda, make_batch):
    # q <= 1.02 r_min^2 gives Q = (2.5, 0, 0, 0): the slot of (mu 0, a 1) is
    # then 2.5 c_0 x / r scaled, for one neighbour on the x axis
    settings = mlip4_settings(2, radial_min_dist=1.0, moments=[0, 1, 0, 0], eval_kinds=[0],
                              eval_linear_ids=[-1] * 3, eval_linear_coefficients=[0.0] * 3,
                              eval_product_offsets=[0, 0], eval_product_left=[], eval_product_right=[],
                              eval_product_coefficients=[], scalar_output_ids=[0])
    values = compute(cuda, molecule(make_batch, [[0, 0, 0], [1.005, 0, 0]], [1, 1]), settings)["values"]
    c0 = settings["_cuda_payload"]["model_parameters"][0]
    np.testing.assert_allclose(values[:, 0], [0.8 * 2.5 * c0, -0.8 * 2.5 * c0], rtol=1e-13)


def test_mlip4_without_outputs_has_zero_columns(cuda, make_batch):
    settings = mlip4_settings(scalar_output_ids=[])
    del settings["_cuda_feature_count"]
    result = compute(cuda, molecule(make_batch), settings)
    assert result["values"].shape == (5, 0)


def invalid_mlip4_cases():
    message = "invalid MLIP-4 MTP CUDA evaluator payload"
    for key, value in [("model_species", [1]), ("radial_kind", 4), ("radial_basis_size", 65), ("radial_funcs_count", 33),
                       ("radial_min_dist", math.nan), ("radial_max_dist", math.inf), ("radial_min_dist", -1.0),
                       ("radial_max_dist", 0.4), ("model_parameters", np.zeros(31)), ("moments", [0, 0, 0]),
                       ("moments", []), ("eval_linear_ids", [-1] * 26), ("eval_linear_coefficients", [0.0] * 26),
                       ("eval_product_offsets", [0] * 9), ("eval_product_right", [1]),
                       ("eval_product_coefficients", [1.0]), ("eval_product_offsets", [0] * 9 + [1]),
                       # tables the kernel would read outside their arrays
                       ("eval_product_left", [1, 9]), ("eval_product_offsets", [0, 0, 0, 0, 0, 0, 3, 2, 2, 2]),
                       ("eval_linear_ids", [-1] * 15 + [0, 9] + [-1] * 10), ("moments", [0, 0, 0, 0] * 10)]:
        yield mlip4_settings(**{key: value}), message
    yield {**mlip4_settings(), "species": []}, message
    yield {**mlip4_settings(), "_cuda_feature_count": 6}, message
    yield mlip4_settings(2, radial_recursive=[1.0] * 8), message
    yield mlip4_settings(0, radial_recursive=[1.0] * 8), "MLIP-4 Cinf radial evaluator payload is incomplete"
    yield mlip4_settings(3, radial_vdw_params=[0.5, 0.2, 1.0]), "MLIP-4 damped radial evaluator payload is incomplete"
    yield mlip4_settings(scalar_output_ids=[0, 1, 2, 3, 4, 5, 9]), "MLIP-4 scalar output id is out of range"


@pytest.mark.parametrize("settings, message", list(invalid_mlip4_cases()))
def test_mlip4_invalid_payloads_are_refused(cuda, make_batch, settings, message):
    backend = cuda.CudaBackend(MTP, settings)
    with pytest.raises(ValueError, match="^" + message + "$"):
        backend.compute(molecule(make_batch))


def test_mlip4_missing_key_and_upload_failure(cuda, standin, make_batch):
    settings = mlip4_settings()
    del settings["_cuda_payload"]["moments"]
    with pytest.raises(KeyError, match="moments"):
        compute(cuda, molecule(make_batch), settings)
    # kind 1 has no damped parameters, so nothing is made for them
    tables = ["species", "radial parameters", "radial recurrence", "moments", "evaluator kinds",
              "linear evaluator ids", "linear evaluator coefficients", "product evaluator offsets",
              "product evaluator left ids", "product evaluator right ids", "product evaluator coefficients",
              "scalar output ids"]
    assert_first_compute_allocations_end_with(
        cuda, standin, MTP, mlip4_settings(), molecule(make_batch),
        [f"could not upload MLIP-4 {table}" for table in tables] + [OUTPUT_FAILURE, WORKSPACE_FAILURE],
    )


# ------------------------------------------------------------ all variants


@pytest.mark.parametrize(
    "settings, width",
    [(GENERIC, None), (mlip2_settings(), 6), (mlip4_settings(), 7)],
)
def test_batch_without_atoms_and_feature_count(cuda, make_batch, settings, width):
    backend = cuda.CudaBackend(MTP, settings)
    empty = make_batch([EMPTY])
    expected_width = width or generic_reference(*EMPTY, GENERIC).shape[1]
    assert backend.compute(empty)["values"].shape == (0, expected_width)
    if width is not None:
        assert backend.feature_count == width
    backend.close()


@pytest.mark.parametrize("settings", [GENERIC, mlip2_settings(), mlip4_settings(3)], ids=["generic", "MLIP-2", "MLIP-4"])
def test_second_identical_compute_allocates_nothing(cuda, standin, make_batch, settings):
    backend = cuda.CudaBackend(MTP, settings)
    assert_second_compute_allocates_nothing(standin, backend, both(make_batch))
    backend.close()


def test_generic_moments_upload_their_channel_tables_on_a_first_compute(cuda, standin, make_batch):
    tables = ["species", "channel species", "channel indices"]
    assert_first_compute_allocations_end_with(
        cuda, standin, MTP, GENERIC, both(make_batch),
        [f"could not upload generic descriptor {table}" for table in tables] + [OUTPUT_FAILURE, WORKSPACE_FAILURE],
    )


def test_one_backend_follows_its_dict_from_one_variant_to_another(cuda, make_batch):
    batch = both(make_batch)
    settings = dict(GENERIC)
    backend = cuda.CudaBackend(MTP, settings)
    steps = [
        (GENERIC, generic_reference),
        ({**GENERIC, "max_rank": 2, "radial_basis_size": 3, "_cuda_feature_count": 40}, generic_reference),
        (mlip2_settings(), mlip2_reference),
        (mlip4_settings(0), mlip4_reference),
        (mlip4_settings(0, radial_scaling=1.7), mlip4_reference),
        (GENERIC, generic_reference),
    ]
    for step, reference in steps:
        settings.clear()
        settings.update(step)
        np.testing.assert_allclose(backend.compute(batch)["values"], both_reference(reference, step), rtol=1e-10,
                                   atol=1e-12)
    backend.close()


def test_payload_without_evaluator_keys_falls_back_to_generic(cuda, make_batch):
    plain = compute(cuda, molecule(make_batch), GENERIC)["values"]
    for payload in (None, {"something": 1}, [("other", 2)]):
        values = compute(cuda, molecule(make_batch), {**GENERIC, "_cuda_payload": payload})["values"]
        np.testing.assert_array_equal(values, plain)
