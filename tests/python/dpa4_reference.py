"""A float64 NumPy forward pass of the "DPA4" network, written from the
network's description (edge frames, environment descriptor, FiLM, three
interaction blocks, output head), and the rotation tables that make a random
checkpoint equivariant: Wigner blocks of degrees 2 and 3 as polynomials of
the edge quaternion, and a product quadrature on the sphere for the grid
stages. Nothing here calls the code under test."""
import itertools

import numpy as np

from references import periodic_images, real_harmonics

DEGREE = np.array([0, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3])
LOCAL_DEGREE = np.array([0, 1, 2, 3, 1, 2, 3, 1, 2, 3])
MESSAGE_FACTOR = np.where(DEGREE == 2, np.sqrt(5.0 / 3.0), np.where(DEGREE == 3, np.sqrt(7.0 / 3.0), 1.0))
SEXTIC = [e for e in itertools.product(range(7), repeat=4) if sum(e) == 6]  # the 84 monomials of degree 6


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def inverse_rms(x):
    return 1.0 / np.sqrt(np.mean(x * x, axis=-1) + 1e-7)


# ---------------------------------------------------------------- rotation tables

def harmonics(vectors):
    """Real orthonormal harmonics of degrees 0..3 with the Condon-Shortley sign
    on odd positive orders, so degree 1 is (y, z, -x) up to a factor."""
    values = real_harmonics(3, vectors)
    for l, m in ((1, 1), (2, 1), (3, 1), (3, 3)):
        values[..., l * l + l + m] *= -1.0
    return values


def rotation_matrix(q):
    w, x, y, z = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
    ])


def wigner_block(rotation, l, points):
    """D with Y_l(R r) = D Y_l(r), by least squares over sample points."""
    block = slice(l * l, (l + 1) * (l + 1))
    before = harmonics(points)[:, block]
    after = harmonics(points @ rotation.T)[:, block]
    return np.linalg.lstsq(before, after, rcond=None)[0].T


def wigner_tables(seed=3):
    """"wigner_l2_tensor", "wigner_l3_coefficients" and "wigner_l3_exponents":
    D2 as a quartic and D3 as a sextic form of the unit quaternion, fitted on
    random unit quaternions (the fit is exact: both are such forms)."""
    rng = np.random.default_rng(seed)
    points = rng.normal(size=(40, 3))
    quaternions = rng.normal(size=(400, 4))
    quaternions /= np.linalg.norm(quaternions, axis=1, keepdims=True)
    quartic = [e for e in itertools.combinations_with_replacement(range(4), 4)]
    d2 = np.array([wigner_block(rotation_matrix(q), 2, points).ravel() for q in quaternions])
    d3 = np.array([wigner_block(rotation_matrix(q), 3, points).ravel() for q in quaternions])
    quartic_basis = np.array([[np.prod(q[list(e)]) for e in quartic] for q in quaternions])
    sextic_basis = np.array([[np.prod(q ** np.array(e)) for e in SEXTIC] for q in quaternions])
    c2 = np.linalg.lstsq(quartic_basis, d2, rcond=None)[0]  # (35, 25)
    c3 = np.linalg.lstsq(sextic_basis, d3, rcond=None)[0]  # (84, 49)
    assert np.abs(quartic_basis @ c2 - d2).max() < 1e-9 and np.abs(sextic_basis @ c3 - d3).max() < 1e-9
    l2 = np.zeros((25, 256))
    for column, (i, j, k, m) in enumerate(quartic):
        l2[:, 64 * i + 16 * j + 4 * k + m] = c2[column]
    return (l2.astype(np.float32), c3.T.astype(np.float32), np.array(SEXTIC, dtype=np.int64).ravel())


def grid_tables(seed=4):
    """"grid_to" (152 x 48) and "grid_from" (48 x 152) on 8 Gauss-Legendre
    polar nodes times 19 azimuths: exact for the degree-9 integrands of
    products of two degree-3 functions against a degree-3 harmonic. Row 3p + s
    is harmonic p with a random weight per sub-row s."""
    nodes, weights = np.polynomial.legendre.leggauss(8)
    azimuths = 2.0 * np.pi * np.arange(19) / 19
    cos_t = np.repeat(nodes, 19)
    sin_t = np.sqrt(1.0 - cos_t ** 2)
    phi = np.tile(azimuths, 8)
    points = np.stack([sin_t * np.cos(phi), sin_t * np.sin(phi), cos_t], axis=1)
    quadrature = np.repeat(weights, 19) * (2.0 * np.pi / 19)
    y = harmonics(points)  # (152, 16)
    rng = np.random.default_rng(seed)
    to_weight, from_weight = rng.uniform(0.5, 1.5, 3), rng.uniform(0.5, 1.5, 3)
    grid_to = np.repeat(y, 3, axis=1) * np.tile(to_weight, 16)
    grid_from = (np.repeat(y, 3, axis=1) * np.tile(from_weight, 16) * quadrature[:, None]).T
    return grid_to.astype(np.float32), grid_from.astype(np.float32)


# ---------------------------------------------------------------- neighbor pairs

def neighbor_pairs(structures, rcut):
    """(centers, neighbors, vectors) of every pair within rcut (inclusive),
    self pairs left out, over a list of (numbers, positions, cell, periodic)."""
    centers, neighbors, vectors, first = [], [], [], 0
    for numbers, positions, cell, periodic in structures:
        positions = np.asarray(positions, dtype=np.float64).reshape(-1, 3)
        for i in range(len(positions)):
            for j, image, vector in periodic_images(positions, np.asarray(cell, dtype=np.float64)
                                                    if cell is not None else np.zeros((3, 3)), periodic, i, rcut):
                length = np.linalg.norm(vector)
                if 0.0 < length <= rcut:
                    centers.append(first + i)
                    neighbors.append(first + j)
                    vectors.append(vector)
        first += len(positions)
    return np.array(centers, dtype=np.int64), np.array(neighbors, dtype=np.int64), np.array(vectors).reshape(-1, 3)


# ---------------------------------------------------------------- the network

def weights(model, key, *shape):
    return np.asarray(model[key], dtype=np.float64).reshape(shape)


def edge_quaternions(u):
    ux, uy, uz = u.T
    qa = np.stack([1 + uz, uy, -ux, np.zeros_like(ux)], axis=1)
    qb = np.stack([-ux, np.zeros_like(ux), 1 - uz, uy], axis=1)
    qa /= np.sqrt(np.sum(qa * qa, axis=1, keepdims=True) + 1e-14)
    qb /= np.sqrt(np.sum(qb * qb, axis=1, keepdims=True) + 1e-14)
    t = np.clip((1 + uz) / 2, 0, 1)
    f = lambda x: np.exp(-1.0 / np.maximum(x, 1.1920929e-7))  # noqa: E731
    s = np.where(t <= 0, 0.0, np.where(t >= 1, 1.0, f(t) / (f(t) + f(1 - t))))
    sign = np.where(np.sum(qa * qb, axis=1) < 0, -1.0, 1.0)
    q = (1 - s)[:, None] * qb + (sign * s)[:, None] * qa
    return q / np.sqrt(np.sum(q * q, axis=1, keepdims=True) + 1e-14)


def edge_frames(model, q):
    """The 10 x 16 edge-frame rows and the 15 GIE coefficients of each edge."""
    w, x, y, z = q.T
    r = np.stack([rotation_matrix(row) for row in q]) if len(q) else np.zeros((0, 3, 3))
    d1 = np.stack([r[:, 1, 1], r[:, 1, 2], -r[:, 1, 0], r[:, 2, 1], r[:, 2, 2], -r[:, 2, 0],
                   -r[:, 0, 1], -r[:, 0, 2], r[:, 0, 0]], axis=1).reshape(-1, 3, 3)
    l2 = weights(model, "wigner_l2_tensor", 25, 4, 4, 4, 4)
    d2 = np.einsum("aijkl,ei,ej,ek,el->ea", l2, q, q, q, q).reshape(-1, 5, 5)
    exponents = np.asarray(model["wigner_l3_exponents"]).reshape(84, 4)
    monomials = np.prod(q[:, None, :] ** exponents[None, :, :], axis=2)  # (E, 84)
    d3 = (monomials @ weights(model, "wigner_l3_coefficients", 49, 84).T).reshape(-1, 7, 7)
    rotation = np.zeros((len(q), 10, 16))
    rotation[:, 0, 0] = 1.0
    for shift, offset in ((0, 0), (1, -1), (2, 1)):
        rotation[:, 1 + 3 * shift, 1:4] = d1[:, 1 + offset]
        rotation[:, 2 + 3 * shift, 4:9] = d2[:, 2 + offset]
        rotation[:, 3 + 3 * shift, 9:16] = d3[:, 3 + offset]
    gie = np.concatenate([d1[:, 1], d2[:, 2], d3[:, 3]], axis=1)
    return rotation, gie


def norm_enabled(block, name):
    flag = block.get(f"{name}_norm_enabled")
    return name != "pre" if flag is None else flag


def equivariant_norm(x, block, name):
    if not norm_enabled(block, name):
        return x.copy()
    scale = weights(block, f"{name}_norm_scale", 4, 64)
    bias = weights(block, f"{name}_norm_bias", 64)
    balance = weights(block, f"{name}_norm_balance", 16)
    y = x.copy()
    y[:, 0] -= y[:, 0].mean(axis=1, keepdims=True)
    inv = 1.0 / np.sqrt(np.einsum("p,npc->n", balance, y * y) + 1e-5)
    out = scale[DEGREE][None] * y * inv[:, None, None]
    out[:, 0] += bias
    return out


def so3_linear(x, w, c, d):
    return np.einsum("npc,pcd->npd", x, np.asarray(w, dtype=np.float64).reshape(4, c, d)[DEGREE])


def grid_network(model, left_in, right_in, left0, right0, w, left, right, out, gate):
    grid_to = weights(model, "grid_to", 152, 48)
    grid_from = weights(model, "grid_from", 48, 152)
    a = left_in @ left
    b = right_in @ right
    coefficients = grid_from @ ((grid_to @ a) * (grid_to @ b))
    result = (coefficients @ out) * sigmoid(np.concatenate([left0, right0], axis=1) @ gate)[:, None, :]
    result[:, 0] += right0 * silu(left0)
    return result


def radial_mixer(block, radial, local):
    m = radial @ weights(block, "radial_mixer_weight", 256, 25)
    mixed = np.zeros_like(local)
    for r in range(4):
        mixed[:, r] = sum(m[:, 4 * k + r, None] * local[:, k] for k in range(4))
    for base in (4, 7):
        for l in (1, 2, 3):
            mixed[:, base + l - 1] = sum(m[:, 16 + 3 * k + l - 1, None] * local[:, base + k] for k in range(3))
    local = mixed * weights(block, "radial_channel_basis", 64)
    edges = len(local)
    gate_index = np.array([64 * (LOCAL_DEGREE[t // 64] - 1) + t % 64 for t in range(64, 640)])
    for round_ in range(4):
        m0 = np.asarray(block["so2_weight_m0"][round_], dtype=np.float64).reshape(256, 256)
        a = local[:, 0:4].reshape(edges, 256) @ m0
        m1 = np.asarray(block["so2_weight_m1"][round_], dtype=np.float64).reshape(192, 384)
        p = local[:, 4:7].reshape(edges, 192) @ m1
        q = local[:, 7:10].reshape(edges, 192) @ m1
        value = np.concatenate([a, p[:, :192] - q[:, 192:], p[:, 192:] + q[:, :192]], axis=1)
        flat = local.reshape(edges, 640)
        if round_ == 3:
            flat += value
        else:
            gate = np.asarray(block["so2_gate_weight"][round_], dtype=np.float64).reshape(64, 192)
            logits = a[:, :64] @ gate
            flat[:, :64] += silu(value[:, :64])
            flat[:, 64:] += value[:, 64:] * sigmoid(logits[:, gate_index])
        local = flat.reshape(edges, 10, 64)
    return local


def attention(block, n, centers, neighbors, weight, env_out, message, x0):
    nx = x0 * inverse_rms(x0)[:, None] * weights(block, "attn_qk_scale", 64)
    queries = nx @ weights(block, "attn_q_weight", 64, 64)
    keys = nx @ weights(block, "attn_k_weight", 64, 64)
    raw = float(np.asarray(block["attn_z_bias_raw"]).ravel()[0])
    null = np.log((raw if raw > 20 else np.log1p(np.exp(raw))) + 1e-7)
    logits = (0.125 * np.sum(queries[centers] * keys[neighbors], axis=1)
              + env_out @ weights(block, "attn_logit_weight", 64) + 2 * np.log(np.maximum(weight, 1e-300)))
    out = np.zeros((n, 16, 64))
    for i in range(n):
        edges = np.flatnonzero((centers == i) & (weight > 0))
        top = max([null] + list(logits[edges]))
        total = np.exp(null - top) + np.sum(np.exp(logits[edges] - top))
        out[i] = np.einsum("e,epc->pc", np.exp(logits[edges] - top) / total, message[edges])
    gate = (x0 * inverse_rms(x0)[:, None] * weights(block, "attn_output_gate_scale", 64)) @ \
        weights(block, "attn_gate_weight", 64)
    return sigmoid(gate)[:, None, None] * out


def message_grid(model, block, a, x):
    n = len(a)
    expand = weights(block, "message_frame_expand", 4, 64, 192)[DEGREE]
    contract = weights(block, "message_frame_contract", 4, 192, 64)
    grid_to = weights(model, "grid_to", 152, 48)
    grid_from = weights(model, "grid_from", 48, 152)
    a48 = np.einsum("npk,pkj->npj", a, expand).reshape(n, 48, 64)
    x48 = np.einsum("npk,pkj->npj", x, expand).reshape(n, 48, 64)
    back = grid_from @ ((grid_to @ a48) * (grid_to @ x48))
    gates = sigmoid(np.concatenate([a[:, 0], x[:, 0]], axis=1) @ weights(block, "message_scalar_gate", 128, 64))
    gated = (back * gates[:, None, :]).reshape(n, 16, 192)
    message = np.einsum("npk,pkc->npc", gated, contract[DEGREE])
    message[:, 0] += (silu(a[:, 0]) * x[:, 0]) @ contract[0, :64]
    return message * weights(block, "message_residual_scale", 64)


def interaction_block(model, block, state, edges, active):
    n = len(state)
    centers, neighbors, rotation, weight, radial = edges
    snapshot = state.copy()
    projected = so3_linear(equivariant_norm(state, block, "pre"), block["pre_focus_weight"], 64, 64)
    env_out = radial[:, :64]
    local = np.einsum("erp,epc->erc", rotation, projected[neighbors])
    local = radial_mixer(block, radial, local)
    l = DEGREE
    message = rotation[:, l, np.arange(16)][:, :, None] * local[:, l]
    upper = l >= 1
    message[:, upper] += (rotation[:, l + 3, np.arange(16)][:, upper, None] * local[:, (l + 3)[upper]]
                          + rotation[:, l + 6, np.arange(16)][:, upper, None] * local[:, (l + 6)[upper]])
    message *= MESSAGE_FACTOR[None, :, None]
    attended = attention(block, n, centers, neighbors, weight, env_out, message, projected[:, 0])
    grid_message = message_grid(model, block, attended, projected)
    post = np.einsum("npk,pkc->npc", attended + grid_message,
                     weights(block, "post_focus_weight", 4, 64, 64)[DEGREE])
    post_state = state + equivariant_norm(post, block, "post")
    wide = so3_linear(equivariant_norm(post_state, block, "ffn"), block["ffn_linear1"], 64, 1152)
    left, right = wide[:, :, :576].reshape(n, 48, 192), wide[:, :, 576:].reshape(n, 48, 192)
    grid = grid_network(model, left, right, left[:, 0], right[:, 0], 192,
                        weights(block, "ffn_grid_left", 192, 192), weights(block, "ffn_grid_right", 192, 192),
                        weights(block, "ffn_grid_out", 192, 192), weights(block, "ffn_scalar_gate", 384, 192))
    new_state = post_state + np.einsum("npk,pkc->npc", grid.reshape(n, 16, 576),
                                       weights(block, "ffn_linear2", 4, 576, 64)[DEGREE])
    new_state[~active] = snapshot[~active]
    return new_state


def forward(model, types, centers, neighbors, vectors):
    """64 descriptor values per atom (float64) for atoms with type indices
    `types` and the pairs (center, neighbor, displacement)."""
    types = np.asarray(types)
    n = len(types)
    rc = float(model["rcut"])
    r = np.sqrt(np.sum(vectors * vectors, axis=1) + 1e-14)
    a = np.clip((rc - r) / rc, 0, 1)
    v = 1 - a
    env4 = a ** 4 * (1 + 4 * v + 10 * v ** 2 + 20 * v ** 3 + 35 * v ** 4)
    env6 = a ** 4 * (1 + 4 * v + 10 * v ** 2 + 20 * v ** 3 + 35 * v ** 4 + 56 * v ** 5 + 84 * v ** 6)
    rotation, gie = edge_frames(model, edge_quaternions(vectors / r[:, None]))
    freqs = weights(model, "radial_freqs", 16)
    rf = r[:, None] * freqs
    geometry = env6[:, None] * np.where(rf == 0, 1.0, np.sin(rf) / np.where(rf == 0, 1.0, rf)) * freqs

    hidden = silu(geometry @ weights(model, "env_rbf_layer1", 16, 32))
    hidden = hidden @ weights(model, "env_rbf_layer2", 32, 32)
    env_types = weights(model, "env_type_embedding", -1, 16)
    env_in = np.concatenate([hidden, env_types[types[neighbors]], env_types[types[centers]]], axis=1)
    env_out = silu(env_in @ weights(model, "env_g_layer1", 64, 128)) @ weights(model, "env_g_layer2", 128, 64)
    radial = geometry @ weights(model, "radial_layer1", 16, 64)
    radial = silu(radial * inverse_rms(radial)[:, None] * weights(model, "radial_norm_scale", 64))
    radial = (radial @ weights(model, "radial_layer2", 64, 256)) * env4[:, None]

    inv = 1.0 / np.sqrt(0.25 + np.bincount(centers, env4 ** 2, minlength=n))
    factors = (env4 / r)[:, None] * np.concatenate([np.ones((len(r), 1)), vectors / r[:, None]], axis=1)
    moments = np.zeros((n, 4, 64))
    np.add.at(moments, centers, factors[:, :, None] * env_out[:, None, :])
    moments *= inv[:, None, None]
    descriptor = np.einsum("nga,ngb->nab", moments, moments[:, :, :8]).reshape(n, 512)
    film = descriptor @ weights(model, "env_output_projection", 512, 128)
    scale = np.tanh(film[:, :64] * inverse_rms(film[:, :64])[:, None] * weights(model, "film_scale_norm", 64))
    shift = np.tanh(film[:, 64:] * inverse_rms(film[:, 64:])[:, None] * weights(model, "film_shift_norm", 64))
    embedding = weights(model, "type_embedding", -1, 64)
    strength_scale = np.exp(float(np.asarray(model["film_scale_strength_log"]).ravel()[0]))
    strength_shift = np.exp(float(np.asarray(model["film_shift_strength_log"]).ravel()[0]))
    state = np.zeros((n, 16, 64))
    state[:, 0] = (1 + strength_scale * scale) * embedding[types] + strength_shift * shift
    rows, groups = np.asarray(model["gie_row_index"]), np.asarray(model["gie_radial_index"])
    for k in range(15):
        if 1 <= rows[k] <= 15 and 0 <= groups[k] <= 2:
            contribution = inv[centers][:, None] * gie[:, k, None] * radial[:, 64 * (groups[k] + 1):64 * (groups[k] + 2)]
            np.add.at(state[:, rows[k]], centers, contribution)
    radial = radial + np.tile(embedding[types[centers]] + embedding[types[neighbors]], 4)
    active = np.bincount(centers, minlength=n) > 0

    if len(centers):
        edges = (centers, neighbors, rotation, env4, radial)
        for block in model["blocks"]:
            state = interaction_block(model, block, state, edges, active)

    wide = so3_linear(state, model["output_linear1"], 64, 1152)
    packed = np.concatenate([wide[:, :, :576].reshape(n, 48, 192), wide[:, :, 576:].reshape(n, 48, 192)], axis=2)
    grid = grid_network(model, packed, packed, packed[:, 0, :192], packed[:, 0, 192:], 384,
                        weights(model, "output_grid_left", 384, 384), weights(model, "output_grid_right", 384, 384),
                        weights(model, "output_grid_out", 384, 192), weights(model, "output_scalar_gate", 384, 192))
    head = weights(model, "output_linear2", 4, 576, 64)[0]
    return state[:, 0] + grid.reshape(n, 16, 576)[:, 0] @ head
