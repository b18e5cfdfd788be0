"""NumPy/SciPy transcriptions shared by the descriptor tests: a brute-force
periodic image search, random rotations, real spherical harmonics, cutoff
functions and the orthonormal Gaussian-type radial basis. Nothing here calls
the code under test."""
import itertools
import math

import numpy as np
from scipy import special


def random_rotation(seed):
    """A proper rotation matrix drawn from the normal distribution's QR."""
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


def periodic_images(positions, cell, periodic, i, cutoff):
    """(j, image, vector) of every atom j and periodic image (a, b, c) that can
    lie within the cutoff of atom i, the zero-image self pair (vector 0)
    included; callers apply their own distance test. A non-periodic structure
    has the zero image only."""
    images = [(0, 0, 0)]
    if periodic:
        # column k of the inverse is the reciprocal vector of lattice row k
        reach = np.ceil(cutoff * np.linalg.norm(np.linalg.inv(cell), axis=0)).astype(int) + 1
        images = itertools.product(*(range(-k, k + 1) for k in reach))
    found = []
    for image in images:
        shift = np.asarray(image, dtype=np.float64) @ cell if periodic else np.zeros(3)
        for j in range(len(positions)):
            found.append((j, tuple(image), positions[j] + shift - positions[i]))
    return found


def real_harmonics(max_l, vectors):
    """Orthonormal real harmonics without the Condon-Shortley phase at
    l^2 + l + m, from SciPy's complex ones (which carry it): one row for one
    vector, (points, (max_l + 1)^2) for several. Vectors shorter than 1e-6
    count as +z."""
    single = np.ndim(vectors) == 1
    vectors = np.atleast_2d(np.asarray(vectors, dtype=np.float64))
    length = np.linalg.norm(vectors, axis=1)
    unit = np.where(length[:, None] < 1e-6, [0.0, 0.0, 1.0], vectors / np.maximum(length, 1e-300)[:, None])
    theta = np.arccos(np.clip(unit[:, 2], -1.0, 1.0))
    phi = np.arctan2(unit[:, 1], unit[:, 0])
    values = np.zeros((len(unit), (max_l + 1) ** 2))
    for l in range(max_l + 1):
        values[:, l * l + l] = special.sph_harm_y(l, 0, theta, phi).real
        for m in range(1, l + 1):
            complex_value = (-1) ** m * math.sqrt(2.0) * special.sph_harm_y(l, m, theta, phi)
            values[:, l * l + l + m] = complex_value.real
            values[:, l * l + l - m] = complex_value.imag
    return values[0] if single else values


def cosine_cutoff(r, cutoff):
    """0.5 (cos(pi r / rc) + 1), without a range test."""
    return 0.5 * (math.cos(math.pi * r / cutoff) + 1.0)


def smooth_cutoff(r, cutoff):
    """1 up to cutoff - t, a cosine descent to 0 at the cutoff, 0 beyond;
    t = min(0.5, cutoff)."""
    taper = min(0.5, cutoff)
    if r >= cutoff:
        return 0.0
    if r <= cutoff - taper:
        return 1.0
    return 0.5 * (1.0 + math.cos(math.pi * (r - cutoff + taper) / taper))


def gto_radial_basis(count, cutoff):
    """Exponents b_n and the matrix W (primitive n, function k) of the
    orthonormal functions sum_n W[n, k] r^n exp(-b_n r^2) under the weight r^2."""
    n = np.arange(count)
    sigma = np.maximum(1.0, np.sqrt(n)) * cutoff / count
    b = 1.0 / (2.0 * sigma**2)
    norm = np.sqrt(2.0 / (sigma ** (2 * n + 3) * special.gamma(n + 1.5)))
    h = (n[:, None] + n[None, :] + 3) / 2.0
    overlap = norm[:, None] * norm[None, :] * special.gamma(h) / (2.0 * (b[:, None] + b[None, :]) ** h)
    eigenvalues, eigenvectors = np.linalg.eigh(overlap)
    inverse_root = eigenvectors @ np.diag(eigenvalues**-0.5) @ eigenvectors.T
    return b, inverse_root * norm[:, None]


def gto_density_radial_functions(r, count, max_l, cutoff, width):
    """(max_l + 1, count): the Gaussian density of width `width` at distance r
    projected on each orthonormal function of each channel, smooth cutoff
    applied."""
    b, weights = gto_radial_basis(count, cutoff)
    a = 1.0 / (2.0 * width**2)
    pref = (math.pi / width**2) ** 0.75
    beta = a + b
    z = (a * r) ** 2 / beta
    rows = np.zeros((max_l + 1, count))
    for l in range(max_l + 1):
        big_a = (np.arange(count) + l + 3) / 2.0
        big_b = l + 1.5
        integrals = (
            pref * math.exp(-a * r * r) * (a * r) ** l * special.gamma(big_a) / special.gamma(big_b)
            * special.hyp1f1(big_a, big_b, z) * beta**-big_a
        )
        rows[l] = integrals @ weights
    return rows * smooth_cutoff(r, cutoff)
