"""Writes small NEP model files for the tests, in the text format the
backend reads, and returns the descriptor tables they hold."""
import numpy as np

FLAG_COUNT = 6


def network_value_count(version, dim, types, h1, h2):
    if version == 3:
        return h1 * (dim + 2)
    if version == 5:
        return (h1 * (dim + 2) + 1) * types
    if h2 == 0:
        return h1 * (dim + 2) * types
    return (h1 * (dim + 1) + h2 * (h1 + 2)) * types


def write_nep_model(path, symbols, cutoffs, n_max, basis_size, l_max, flags=(0, 0), version=4, ann=(3, 0),
                    seed=0, zbl=False, header_suffix=""):
    """cutoffs: (radial, angular) for every type, or one (radial, angular)
    pair per type. Returns the model as a dict of NumPy tables."""
    rng = np.random.default_rng(seed)
    types = len(symbols)
    flags = list(flags) + [0] * (FLAG_COUNT - len(flags))
    blocks = l_max + sum(1 for f in flags if f)
    dim = (n_max[0] + 1) + blocks * (n_max[1] + 1)
    pairs = types * types
    radial_raw = rng.uniform(-1.0, 1.0, (n_max[0] + 1) * (basis_size[0] + 1) * pairs)
    angular_raw = rng.uniform(-1.0, 1.0, (n_max[1] + 1) * (basis_size[1] + 1) * pairs)
    scalers = rng.uniform(0.5, 2.0, dim)
    network = rng.uniform(-1.0, 1.0, network_value_count(version, dim, types, *ann) + 1)

    if np.ndim(cutoffs[0]) == 0:
        per_type = [tuple(cutoffs)] * types
        cutoff_tokens = [cutoffs[0], cutoffs[1]]
    else:
        per_type = [tuple(c) for c in cutoffs]
        cutoff_tokens = [v for c in per_type for v in c]
    lines = [f"nep{version}{header_suffix} {types} {' '.join(symbols)}  # written by the tests"]
    if zbl:
        lines.append("zbl 0.5 1.0")
    lines.append("cutoff " + " ".join(repr(float(v)) for v in cutoff_tokens) + " 100 100")
    lines.append(f"n_max {n_max[0]} {n_max[1]}")
    lines.append(f"basis_size {basis_size[0]} {basis_size[1]}")
    lines.append(f"l_max {l_max} " + " ".join(str(f) for f in flags))
    lines.append(f"ANN {ann[0]} {ann[1]}")
    lines.append("")
    for block in (network, radial_raw, angular_raw, scalers):
        lines.extend(repr(float(v)) for v in block)
    with open(path, "w") as handle:
        handle.write("\n".join(lines) + "\n")

    def reorder(raw, n_count, k_count):
        # The file holds value (n * K + k) * T^2 + p for pair p.
        return raw.reshape(n_count, k_count, pairs).transpose(2, 0, 1).copy()

    radial_cut = np.array([c[0] for c in per_type])
    angular_cut = np.array([c[1] for c in per_type])
    return {
        "types": types,
        "dim": dim,
        "n_max": n_max,
        "basis_size": basis_size,
        "l_max": l_max,
        "flags": flags,
        "radial": reorder(radial_raw, n_max[0] + 1, basis_size[0] + 1),
        "angular": reorder(angular_raw, n_max[1] + 1, basis_size[1] + 1),
        "q_scalers": scalers,
        "pair_radial_cutoffs": ((radial_cut[:, None] + radial_cut[None, :]) * 0.5).ravel(),
        "pair_angular_cutoffs": ((angular_cut[:, None] + angular_cut[None, :]) * 0.5).ravel(),
        "max_cutoff": max(radial_cut.max(), angular_cut.max()),
    }
