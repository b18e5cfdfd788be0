"""The "DPA4C" network: payload validation, the descriptor against a NumPy
transcription of the network, invariances, labels and release on close."""
import numpy as np
import pytest

from conftest import assert_lasting_failure_fails_the_fresh_start, assert_steady_second_compute, make_batch
from structures import EMPTY

RCUT = 3.0
TYPE_NUMBERS = [1, 8]


# ---------------------------------------------------------------- reference

def harmonics(u):
    """Real solid harmonics of degrees 0 to 4 of a unit vector, degree 1 as
    x, y, z and the others from m = -l to l."""
    x, y, z = u
    q = x * x + y * y + z * z
    s3, s15, s5, s35 = np.sqrt([3.0, 15.0, 5.0, 35.0])
    return np.array([
        1.0,
        x, y, z,
        s3 * x * y, s3 * y * z, (3 * z * z - q) / 2, s3 * x * z, s3 / 2 * (x * x - y * y),
        np.sqrt(5 / 8) * y * (3 * x * x - y * y), s15 * x * y * z, np.sqrt(3 / 8) * y * (5 * z * z - q),
        z / 2 * (5 * z * z - 3 * q), np.sqrt(3 / 8) * x * (5 * z * z - q), s15 / 2 * z * (x * x - y * y),
        np.sqrt(5 / 8) * x * (x * x - 3 * y * y),
        s35 / 2 * x * y * (x * x - y * y), np.sqrt(35 / 8) * y * z * (3 * x * x - y * y),
        s5 / 2 * x * y * (7 * z * z - q), np.sqrt(5 / 8) * y * z * (7 * z * z - 3 * q),
        (35 * z ** 4 - 30 * z * z * q + 3 * q * q) / 8, np.sqrt(5 / 8) * x * z * (7 * z * z - 3 * q),
        s5 / 4 * (x * x - y * y) * (7 * z * z - q), np.sqrt(35 / 8) * x * z * (x * x - 3 * y * y),
        s35 / 8 * (x ** 4 - 6 * x * x * y * y + y ** 4),
    ])


def sphere_quadrature():
    """Gauss-Legendre in cos(theta) times a uniform phi grid: exact for the
    products of three harmonics of degree 4 or less."""
    t, w = np.polynomial.legendre.leggauss(12)
    phi = np.arange(26) * 2 * np.pi / 26
    points, weights = [], []
    for ti, wi in zip(t, w):
        s = np.sqrt(1 - ti * ti)
        for p in phi:
            points.append([s * np.cos(p), s * np.sin(p), ti])
            weights.append(wi * 2 * np.pi / 26)
    return np.array(points), np.array(weights)


def gaunt_coupling(l1, l2, l3):
    """The rotation-invariant coupling of three degrees in this basis."""
    points, weights = sphere_quadrature()
    Y = np.array([harmonics(p) for p in points])
    b = [Y[:, l * l:(l + 1) ** 2] for l in (l1, l2, l3)]
    return 10.0 * np.einsum("p,pa,pb,pc->abc", weights, *b)


def quadratic_matrix(y):
    s2, s6 = np.sqrt(2.0), np.sqrt(6.0)
    return np.array([
        [-y[2] / s6 + y[4] / s2, y[0] / s2, y[3] / s2],
        [y[0] / s2, -y[2] / s6 - y[4] / s2, y[1] / s2],
        [y[3] / s2, y[1] / s2, 2 * y[2] / s6],
    ])


def silu(x):
    return x / (1 + np.exp(-x))


def pair_network(p, P, Q):
    C, R, Hp = p["channels"], p["radial_modes"], p["pair_hidden"]
    e = np.asarray(p["type_embedding"], dtype=np.float64).reshape(-1, C)
    h = np.concatenate([e[P], e[Q]]) @ np.asarray(p["pair_w0"], np.float64).reshape(2 * C, 2 * Hp)
    g = silu(h[:Hp]) * h[Hp:]
    o = 0.1 * (g @ np.asarray(p["pair_w1"], np.float64).reshape(Hp, C * (R + 2)))
    return np.tanh(o[:C]) + 1, np.tanh(o[C:2 * C]) + e[Q] + e[P], np.tanh(o[2 * C:]).reshape(C, R)


def neighbors_of(i, positions, cell):
    """(j, displacement) of every neighbor within RCUT, cutoff inclusive."""
    shifts = [np.zeros(3)]
    if cell is not None:
        r = range(-2, 3)
        shifts = [np.array([a, b, c], float) @ cell for a in r for b in r for c in r]
    found = []
    for j, pj in enumerate(positions):
        for shift in shifts:
            d = pj + shift - positions[i]
            if (j == i and not shift.any()) or d @ d > RCUT * RCUT:
                continue
            found.append((j, d))
    return found


def reference_rows(p, positions, types, cell=None):
    C, L, R, H = p["channels"], p["lmax"], p["radial_modes"], p["radial_hidden"]
    w, ranks = p["degree_channels"], [None] + list(p["bispectrum_ranks"])
    f = np.asarray(p["radial_freqs"], np.float64)
    w0 = np.asarray(p["radial_w0"], np.float64).reshape(-1, 2 * H)
    w1 = np.asarray(p["radial_w1"], np.float64).reshape(H, C)
    wm = np.asarray(p["radial_mode_w"], np.float64).reshape(H, R)
    emb = np.asarray(p["type_embedding"], np.float64).reshape(-1, C)
    align, align_off = np.asarray(p["readout_alignment"], np.float64), p["readout_alignment_offsets"]
    proj, proj_off = np.asarray(p["readout_projections"], np.float64), p["readout_projection_offsets"]
    triples = np.asarray(p["degree_triples"]).reshape(-1, 3)
    rows = []
    for i in range(len(positions)):
        t = types[i]
        acc0 = acc1 = 0.0
        deg0 = np.zeros(C)
        blocks = {l: np.zeros((2 * l + 1, w[l])) for l in range(1, L + 1)}
        for j, d in neighbors_of(i, positions, cell):
            r = np.sqrt(d @ d + 1e-14)
            a = np.clip((RCUT - r) / RCUT, 0, 1)
            v = 1 - a
            env = a ** 4 * ((((35 * v + 20) * v + 10) * v + 4) * v + 1)
            gated_in = (np.sinc(r * f / np.pi) * f) @ w0
            gated = silu(gated_in[:H]) * gated_in[H:]
            scales, shifts, mixing = pair_network(p, t, types[j])
            weight = (gated @ w1) * scales + shifts + mixing @ (gated @ wm)
            e = env * env
            acc0 += env * env
            acc1 += e * e
            deg0 += weight * env
            Y = harmonics(d / r)
            for l in blocks:
                blocks[l] += e * np.outer(Y[l * l:(l + 1) ** 2], weight[:w[l]])
        s0, s1 = np.sqrt(acc0 + 0.25), np.sqrt(acc1 + 0.25)
        X = {l: b / s1 for l, b in blocks.items()}
        for l in (1, 2):
            X[l] = X[l] + X[l] @ align[align_off[l - 1]:align_off[l]].reshape(w[l], w[l])
        P = {}
        for l in X:
            block = proj[proj_off[l - 1]:proj_off[l]]
            P[l] = X[l] if block.size == 0 else X[l] @ block.reshape(w[l], ranks[l])
        features = list(deg0 / s0)
        for l in X:
            for a in range(w[l]):
                for b in range(a, w[l]):
                    features.append((1.0 if a == b else np.sqrt(2)) * X[l][:, a] @ X[l][:, b])
        for k, (l1, l2, l3) in enumerate(triples):
            if (l1, l2, l3) == (1, 1, 2):
                T = np.einsum("ai,kab,bj->ijk", P[1], np.array([quadratic_matrix(y) for y in P[2].T]), P[1])
                T = T / -np.sqrt(5.0)
            else:
                lo, hi = p["coupling_offsets"][k], p["coupling_offsets"][k + 1]
                Cp = np.asarray(p["bispectrum_coupling"][lo:hi], np.float64).reshape(2 * l1 + 1, 2 * l2 + 1, 2 * l3 + 1)
                T = np.einsum("abc,ai,bj,ck->ijk", Cp, P[l1], P[l2], P[l3])
            for q in range(p["probe_offsets"][k], p["probe_offsets"][k + 1]):
                features.append(T.ravel()[p["probe_index"][q]] * p["probe_scale"][q])
        for q2 in range(ranks[2]):
            M = quadratic_matrix(P[2][:, q2])
            for q1 in range(ranks[1]):
                features.append(np.sum((M @ P[1][:, q1]) ** 2))
        features += [s0, s1] + list(emb[t])
        rows.append(features)
    rows = np.array(rows).reshape(len(positions), -1)
    if p.get("calibrate", True):
        rows = (rows - np.asarray(p["output_mean"], np.float64)) / np.asarray(p["output_stddev"], np.float64)
    return rows


# ---------------------------------------------------------------- payloads

def output_width(widths, ranks, probes, channels):
    return sum(v * (v + 1) // 2 for v in widths[1:]) + ranks[0] * ranks[1] + 2 * channels + probes + 2


def make_payload(seed=0, lmax=3, widths=(3, 2, 2, 1), ranks=(2, 1, 1), radial_modes=2,
                 triples=((1, 1, 2), (1, 2, 3), (2, 2, 2)), probes=((0, 3, 1), (1,), (0,)),
                 coupling="gaunt", calibrate=True):
    """A small consistent payload; degrees whose rank equals their width get
    an empty projection block, the (1, 1, 2) triple an empty coupling block."""
    rng = np.random.default_rng(seed)
    T, C, N, H, Hp, R = len(TYPE_NUMBERS), widths[0], 4, 3, 2, radial_modes

    def weights(*shape, scale=0.5):
        return (scale * rng.standard_normal(shape)).astype(np.float32)

    alignment = [weights(widths[l], widths[l], scale=0.2).ravel() for l in (1, 2)]
    projections = [np.zeros(0, np.float32) if ranks[l - 1] == widths[l]
                   else weights(widths[l], ranks[l - 1]).ravel() for l in range(1, lmax + 1)]
    couplings = []
    for l1, l2, l3 in triples:
        if (l1, l2, l3) == (1, 1, 2):
            couplings.append(np.zeros(0, np.float32))
        elif coupling == "gaunt":
            couplings.append(gaunt_coupling(l1, l2, l3).astype(np.float32).ravel())
        else:
            couplings.append(weights((2 * l1 + 1) * (2 * l2 + 1) * (2 * l3 + 1)))
    probe_index = np.array([q for group in probes for q in group], dtype=np.int64)
    D = output_width(widths, ranks, len(probe_index), C)

    def offsets(parts):
        return np.concatenate([[0], np.cumsum([len(x) for x in parts])]).astype(np.int64)

    return {
        "feature_count": D, "type_numbers": list(TYPE_NUMBERS),
        "rcut": RCUT, "ntypes": T, "channels": C, "lmax": lmax, "n_radial": N,
        "radial_modes": R, "radial_hidden": H, "pair_hidden": Hp, "calibrate": calibrate,
        "type_embedding": weights(T + 1, C), "radial_freqs": (np.arange(1, N + 1) * np.pi / RCUT).astype(np.float32),
        "radial_w0": weights(N, 2 * H), "radial_w1": weights(H, C), "radial_mode_w": weights(H, R),
        "pair_w0": weights(2 * C, 2 * Hp), "pair_w1": weights(Hp, C * (R + 2)),
        "degree_channels": list(widths), "bispectrum_ranks": list(ranks),
        "readout_alignment": np.concatenate(alignment), "readout_alignment_offsets": offsets(alignment),
        "readout_projections": np.concatenate(projections), "readout_projection_offsets": offsets(projections),
        "bispectrum_coupling": np.concatenate(couplings + [np.zeros(0, np.float32)]),
        "coupling_offsets": offsets(couplings),
        "degree_triples": [l for triple in triples for l in triple],
        "probe_offsets": offsets(probes), "probe_index": probe_index,
        "probe_scale": weights(len(probe_index), scale=1.0) + 1.5,
        "output_mean": weights(D, scale=0.1), "output_stddev": (0.5 + rng.random(D)).astype(np.float32),
    }


def settings(payload):
    return {"_cuda_payload": payload}


MOLECULE_NUMBERS = [8, 1, 1, 8, 1]
MOLECULE = np.array([[0.0, 0.0, 0.0], [0.96, 0.1, -0.05], [-0.3, 0.9, 0.2],
                     [1.9, 1.4, 0.6], [2.5, 0.4, 1.8]])
CRYSTAL_CELL = np.array([[2.6, 0.0, 0.0], [0.3, 2.4, 0.0], [0.1, 0.2, 2.8]])
CRYSTAL = np.array([[0.1, 0.2, 0.3], [1.3, 1.1, 1.6]])


def type_indices(numbers):
    return [TYPE_NUMBERS.index(z) for z in numbers]


# ---------------------------------------------------------------- descriptor

PAYLOAD_VARIANTS = {
    "lmax3 random coupling": dict(coupling="random", triples=((1, 1, 2), (1, 2, 2), (2, 2, 2)),
                                  probes=((0, 3, 1), (1,), (0,))),
    "lmax3 gaunt": {},
    "lmax2 no triples": dict(lmax=2, widths=(3, 2, 2), ranks=(2, 1), triples=(), probes=()),
    "lmax4 no radial modes": dict(lmax=4, widths=(3, 2, 2, 2, 1), ranks=(1, 2, 1, 1), radial_modes=0,
                                  triples=((1, 1, 2), (2, 3, 4), (1, 4, 3)), probes=((0, 1), (0,), (0,)),
                                  coupling="random"),
    "uncalibrated": dict(calibrate=False),
}


@pytest.mark.parametrize("variant", list(PAYLOAD_VARIANTS))
def test_descriptor_matches_numpy_transcription(cuda, variant):
    payload = make_payload(seed=3, **PAYLOAD_VARIANTS[variant])
    backend = cuda.CudaBackend("DPA4C", settings(payload))
    result = backend.compute(make_batch([(MOLECULE_NUMBERS, MOLECULE, None, False),
                                         ([8, 1], CRYSTAL, CRYSTAL_CELL, True)]))
    backend.close()
    expected = np.vstack([reference_rows(payload, MOLECULE, type_indices(MOLECULE_NUMBERS)),
                          reference_rows(payload, CRYSTAL, type_indices([8, 1]), CRYSTAL_CELL)])
    assert result["values"].shape == (7, payload["feature_count"])
    np.testing.assert_allclose(result["values"], expected, rtol=2e-4, atol=2e-5)


def test_atom_without_neighbors_and_pair_at_the_cutoff(cuda):
    payload = make_payload(calibrate=False)
    C = payload["channels"]
    embedding = payload["type_embedding"].reshape(-1, C)
    # The second atom sits exactly at the cutoff: envelope 0, nothing added.
    result = cuda.CudaBackend("DPA4C", settings(payload)).compute(
        make_batch([([8], [[0, 0, 0]], None, False), ([1, 8], [[0, 0, 0], [RCUT, 0, 0]], None, False)]))
    values = result["values"]
    for row, t in zip(values, [1, 0, 1]):
        np.testing.assert_array_equal(row[:-C - 2], 0.0)
        np.testing.assert_array_equal(row[-C - 2:-C], [0.5, 0.5])
        np.testing.assert_array_equal(row[-C:], embedding[t].astype(np.float64))


def test_calibrated_feature_equal_to_its_mean_is_zero(cuda):
    payload = make_payload()
    payload["output_mean"][-payload["channels"] - 2] = 0.5  # s0 of an isolated atom
    values = cuda.CudaBackend("DPA4C", settings(payload)).compute(
        make_batch([([1], [[0, 0, 0]], None, False)]))["values"]
    assert values[0, -payload["channels"] - 2] == 0.0


def random_rotation(seed):
    q, r = np.linalg.qr(np.random.default_rng(seed).standard_normal((3, 3)))
    q = q * np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


def test_rotation_translation_and_permutation_invariance(cuda):
    backend = cuda.CudaBackend("DPA4C", settings(make_payload(seed=5)))
    numbers = np.array(MOLECULE_NUMBERS)
    base = backend.compute(make_batch([(numbers, MOLECULE, None, False),
                                       ([8, 1], CRYSTAL, CRYSTAL_CELL, True)]))["values"]
    rotation = random_rotation(7)
    order = np.array([3, 0, 4, 2, 1])
    moved = backend.compute(make_batch([
        (numbers[order], MOLECULE[order] @ rotation.T + [4.0, -2.0, 7.5], None, False),
        ([8, 1], CRYSTAL @ rotation.T + [0.7, 0.1, -0.4], CRYSTAL_CELL @ rotation.T, True),
    ]))["values"]
    backend.close()
    np.testing.assert_allclose(moved[:5], base[:5][order], rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(moved[5:], base[5:], rtol=1e-4, atol=1e-5)
    # The raw probe features (columns 10 to 14) are not all zero, so the check has teeth.
    payload = make_payload(seed=5)
    raw = base * payload["output_stddev"] + payload["output_mean"]
    assert np.abs(raw[:, 10:15]).max() > 1e-2


def test_batch_without_atoms(cuda):
    payload = make_payload()
    empty = make_batch([EMPTY])
    result = cuda.CudaBackend("DPA4C", settings(payload)).compute(empty)
    assert result["values"].shape == (0, payload["feature_count"])


def test_labels_from_payload_or_generic(cuda):
    payload = make_payload()
    batch = make_batch([([1], [[0, 0, 0]], None, False)])
    generic = cuda.CudaBackend("DPA4C", settings(payload)).compute(batch)["labels"]
    assert list(generic) == [f"DPA4C:{k}" for k in range(payload["feature_count"])]
    payload["labels"] = ("a", "b")
    assert list(cuda.CudaBackend("DPA4C", settings(payload)).compute(batch)["labels"]) == ["a", "b"]


def test_close_frees_device_memory(cuda, standin):
    start = standin.bytes_in_use()
    backend = cuda.CudaBackend("DPA4C", settings(make_payload()))
    backend.compute(make_batch([(MOLECULE_NUMBERS, MOLECULE, None, False)]))
    assert standin.bytes_in_use() > start
    backend.close()
    assert standin.bytes_in_use() == start


def test_second_identical_call_allocates_nothing(cuda, standin):
    """A call uploads no network table: its host-to-device copies, in number
    and bytes, are the same for two networks with different tables."""
    batch = make_batch([(MOLECULE_NUMBERS, MOLECULE, None, False), ([8, 1], CRYSTAL, CRYSTAL_CELL, True)])
    copies = []
    for payload in (make_payload(), make_payload(**PAYLOAD_VARIANTS["lmax4 no radial modes"])):
        backend = cuda.CudaBackend("DPA4C", settings(payload))
        steady = assert_steady_second_compute(standin, backend, batch, table_uploads=0)
        backend.close()
        copies.append((steady["host_to_device_copies"], steady["host_to_device_bytes"]))
    assert copies[0] == copies[1]


def test_device_memory_exhausted_while_the_call_grows(cuda, standin):
    """The call's own growths (the output, right after the batch's five
    arrays and before the graph's, then the type indices and workspace, the
    last two allocations of a call on a larger batch) fail in turn. The call runs again
    from a fresh backend's state and gives a fresh backend's rows; failing
    there too, it reports the allocation that failed first. Either way the next call gives
    the small batch's rows again, and close frees everything."""
    payload = make_payload()
    small = make_batch([(MOLECULE_NUMBERS, MOLECULE, None, False)])
    larger = make_batch([(MOLECULE_NUMBERS, MOLECULE, None, False)] * 3 + [([8, 1], CRYSTAL, CRYSTAL_CELL, True)])
    start = standin.bytes_in_use()
    fresh = cuda.CudaBackend("DPA4C", settings(payload))
    fresh_rows = fresh.compute(larger)["values"]
    fresh.close()
    backend = cuda.CudaBackend("DPA4C", settings(payload))
    backend.compute(small)
    counted = standin.allocation_count()
    backend.compute(larger)
    allocations = standin.allocation_count() - counted
    backend.close()
    messages = ["could not allocate the CUDA output buffer", "could not allocate DPA4C CUDA type indices",
                "could not allocate the CUDA workspace"]
    for nth, message in zip((6, allocations - 1, allocations), messages):
        for lasting in (False, True):
            backend = cuda.CudaBackend("DPA4C", settings(payload))
            made = standin.bytes_in_use()
            expected = backend.compute(small)["values"]
            if lasting:
                assert_lasting_failure_fails_the_fresh_start(cuda, standin, backend, larger, nth, made, message)
            else:
                standin.fail_nth_allocation(nth)
                np.testing.assert_array_equal(backend.compute(larger)["values"], fresh_rows)
                standin.fail_nth_allocation(0)
            np.testing.assert_array_equal(backend.compute(small)["values"], expected)
            backend.close()
            assert standin.bytes_in_use() == start


@pytest.mark.parametrize("nth, table", [(1, "type embedding"), (5, "radial first layer"), (24, "gram scales")])
def test_failed_table_upload_leaves_nothing_allocated(cuda, standin, nth, table):
    payload = make_payload()
    start = standin.bytes_in_use()
    standin.fail_nth_allocation(nth)
    with pytest.raises(MemoryError, match=f"^could not upload DPA4C {table}: out of memory$"):
        cuda.CudaBackend("DPA4C", settings(payload))
    assert standin.bytes_in_use() == start


def nested(payload, **outer):
    """The payload as a "model" sub-dict; the outer keys default to its own."""
    model = dict(payload)
    wrapped = {"feature_count": model.pop("feature_count"), "type_numbers": model.pop("type_numbers"), "model": model}
    wrapped.update(outer)
    return wrapped


def test_type_index_beyond_the_network_types_is_rejected(cuda):
    # The outer type map is not compared with ntypes; its extra elements have no embedding.
    backend = cuda.CudaBackend("DPA4C", settings(nested(make_payload(), type_numbers=TYPE_NUMBERS + [6])))
    with pytest.raises(ValueError, match="^DPA4C CUDA type index is outside the checkpoint type map$"):
        backend.compute(make_batch([([6], [[0, 0, 0]], None, False)]))


def test_model_sub_dict(cuda):
    payload = make_payload()
    outer = nested(payload)
    batch = make_batch([(MOLECULE_NUMBERS, MOLECULE, None, False)])
    values = cuda.CudaBackend("DPA4C", settings(outer)).compute(batch)["values"]
    np.testing.assert_allclose(values, reference_rows(payload, MOLECULE, type_indices(MOLECULE_NUMBERS)),
                               rtol=2e-4, atol=2e-5)


# ---------------------------------------------------------------- payload checks

def with_changes(**changes):
    def change(payload):
        payload.update(changes)
    return change


def removing(key):
    return lambda payload: payload.pop(key)


def projection_offsets(payload):
    payload["readout_projection_offsets"] = np.array([0, 0, 3, 3], np.int64)
    payload["readout_projections"] = np.zeros(3, np.float32)


INVALID_PAYLOADS = [
    (with_changes(compress=True), "DPA4C CUDA does not support compress; use the uncompressed spin-free native payload"),
    (with_changes(compress=0), "DPA4C CUDA does not support compress;"),
    (with_changes(use_spin=""), "DPA4C CUDA does not support use_spin;"),
    (removing("rcut"), "DPA4C CUDA payload is missing rcut"),
    (removing("output_stddev"), "DPA4C CUDA payload is missing output_stddev"),
    (with_changes(type_embedding="abc"), "DPA4C type_embedding must be a numeric array"),
    (with_changes(lmax=1), "DPA4C CUDA has an invalid structural configuration"),
    (with_changes(lmax=5), "DPA4C CUDA has an invalid structural configuration"),
    (with_changes(radial_modes=-1), "DPA4C CUDA has an invalid structural configuration"),
    (with_changes(rcut=float("inf")), "DPA4C CUDA has an invalid structural configuration"),
    (with_changes(degree_channels=[3, 2, 2]), "DPA4C CUDA degree_channels has unexpected size"),
    (with_changes(degree_channels=[2, 2, 2, 1]), "DPA4C CUDA degree-zero width does not match channels"),
    (with_changes(degree_channels=[3, 2, 2, 0]), "DPA4C CUDA degree widths must be positive"),
    (with_changes(bispectrum_ranks=[2, 0, 1]), "DPA4C CUDA probe ranks must be positive"),
    (with_changes(degree_channels=[3, 2, 2, 4]), "DPA4C CUDA degree widths must not exceed channels"),
    (with_changes(radial_w0=np.zeros(5, np.float32)), "DPA4C CUDA radial_w0 has unexpected size"),
    (with_changes(pair_w1=np.zeros(3, np.float32)), "DPA4C CUDA pair_w1 has unexpected size"),
    (with_changes(readout_alignment_offsets=np.array([0, 4, 3])), "DPA4C CUDA readout_alignment_offsets is not monotonic"),
    (with_changes(readout_alignment_offsets=np.array([1, 4, 13])), "DPA4C CUDA readout_alignment_offsets is invalid"),
    (with_changes(readout_alignment_offsets=np.array([0, 4])), "DPA4C CUDA readout_alignment_offsets has unexpected size"),
    (with_changes(readout_alignment_offsets=np.array([0, 3, 8]), readout_alignment=np.zeros(8, np.float32)),
     "DPA4C CUDA alignment matrix has unexpected shape"),
    (with_changes(readout_alignment=np.zeros(3, np.float32)), "DPA4C CUDA readout_alignment has unexpected size"),
    (with_changes(bispectrum_ranks=[1, 1, 1]), "DPA4C CUDA non-full-rank probe is missing"),
    (projection_offsets, "DPA4C CUDA projection matrix has unexpected shape"),
    (with_changes(degree_triples=[1, 1, 2, 1]), "DPA4C CUDA degree triples are malformed"),
    (with_changes(probe_offsets=np.array([0, 3, 4])), "DPA4C CUDA probe_offsets has unexpected size"),
    (with_changes(probe_scale=np.zeros(2, np.float32)), "DPA4C CUDA probe_scale has unexpected size"),
    (with_changes(output_mean=np.zeros(3, np.float32)), "DPA4C CUDA output calibration has unexpected shape"),
    (lambda p: p["output_stddev"].__setitem__(4, 0.0), "DPA4C CUDA output standard deviations must be positive"),
    (lambda p: p["output_stddev"].__setitem__(0, np.nan), "DPA4C CUDA output standard deviations must be positive"),
    (with_changes(type_numbers=[1]), "DPA4C CUDA type_numbers must have ntypes entries"),
    (with_changes(type_numbers=[1, 1]), "DPA4C CUDA type_numbers contains an invalid or duplicate atomic number"),
    (with_changes(type_numbers=[1, 119]), "DPA4C CUDA type_numbers contains an invalid or duplicate atomic number"),
    (with_changes(degree_triples=[1, 1, 2, 1, 2, 4, 2, 2, 2]), "DPA4C CUDA degree triple is outside lmax"),
    (with_changes(degree_triples=[1, 1, 2, 1, 2, 2, 2, 2, 2]), "DPA4C CUDA coupling tensor has unexpected shape"),
    (lambda p: p["probe_index"].__setitem__(4, 1), "DPA4C CUDA probe index is outside its contraction"),
    (lambda p: p["probe_index"].__setitem__(0, -1), "DPA4C CUDA probe index is outside its contraction"),
    (with_changes(feature_count=5), "DPA4C CUDA feature_count 5 does not match the network's descriptor width 22"),
]


@pytest.mark.parametrize("change, message", INVALID_PAYLOADS)
def test_invalid_payload_is_refused(cuda, standin, change, message):
    payload = make_payload()
    change(payload)
    start = standin.bytes_in_use()
    with pytest.raises(ValueError) as raised:
        cuda.CudaBackend("DPA4C", settings(payload))
    assert str(raised.value).startswith(message)
    assert standin.bytes_in_use() == start


def test_accepted_payload_variants(cuda):
    payloads = []
    for changes in [dict(compress=False, compression=None, spin=False, charge_spin_embedding=None),
                    dict(calibrate=None), dict(type_numbers=np.array([8.0, 1.0]))]:
        payload = make_payload()
        payload.update(changes)
        payloads.append(payload)
    # The outer map only is not compared with ntypes; an empty one in the model dict is not checked.
    payloads.append(nested(make_payload(), type_numbers=[1]))
    payloads.append(nested({**make_payload(), "type_numbers": []}))
    for payload in payloads:
        backend = cuda.CudaBackend("DPA4C", settings(payload))
        assert backend.feature_count == 22
        backend.close()
    # Outer "type_numbers" that do not convert fail with the array message.
    with pytest.raises(ValueError, match="^DPA4C type_numbers must be a numeric array$"):
        cuda.CudaBackend("DPA4C", settings(nested(make_payload(), type_numbers=["x"])))


def test_scalar_and_list_conversions_keep_their_own_errors(cuda):
    payload = make_payload()
    payload["ntypes"] = "two"
    with pytest.raises((TypeError, RuntimeError)):
        cuda.CudaBackend("DPA4C", settings(payload))
    payload = make_payload()
    payload["degree_channels"] = "abc"
    with pytest.raises((TypeError, RuntimeError)):
        cuda.CudaBackend("DPA4C", settings(payload))


# Payloads the backend accepts and batches that its compute refuses before
# any network work: atoms are mapped by the outer "type_numbers", which the
# construction does not read when the model dict has its own.
def model_map_and_outer(outer_type_numbers):
    payload = nested(make_payload(), type_numbers=outer_type_numbers)
    payload["model"]["type_numbers"] = TYPE_NUMBERS
    return payload


ATOM = [[0.0, 0.0, 0.0]]
ABSENT = "DPA4C batch contains an element absent from the checkpoint type map: "
INVALID = "DPA4C CUDA model payload has invalid type_numbers"
TYPE_MAP_CASES = {
    "carbon": (lambda: make_payload(), [([1, 8], ATOM * 2, None, False), ([6], ATOM, None, False)], ABSENT + "6"),
    "first in batch order": (lambda: make_payload(), [([7, 1, 6], ATOM * 3, None, False)], ABSENT + "7"),
    "empty outer map": (lambda: nested({**make_payload(), "type_numbers": []}), [([1], ATOM, None, False)], INVALID),
    "two-dimensional": (lambda: model_map_and_outer([TYPE_NUMBERS]), [([1], ATOM, None, False)], INVALID),
    "text": (lambda: model_map_and_outer(["x"]), [([1], ATOM, None, False)], INVALID),
    "no atoms": (lambda: model_map_and_outer("x"), [EMPTY], INVALID),
}


@pytest.mark.parametrize("case", list(TYPE_MAP_CASES))
def test_batches_the_type_map_cannot_serve(cuda, case):
    payload, structures, message = TYPE_MAP_CASES[case]
    backend = cuda.CudaBackend("DPA4C", settings(payload()))
    for _ in range(2):  # nothing of the first call stays behind
        with pytest.raises(ValueError, match=f"^{message}$"):
            backend.compute(make_batch(structures))
    backend.close()
