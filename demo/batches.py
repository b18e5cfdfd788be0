"""Batches of structures for the demo and the benchmarks: a small extended-XYZ
reader, diamond silicon supercells and batches of small molecules."""
from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

import numpy as np

SYMBOLS = {"H": 1, "He": 2, "C": 6, "N": 7, "O": 8, "Si": 14}
STRUCTURES = Path(__file__).resolve().parent / "structures"
SILICON_LATTICE = 5.431


@dataclass
class Batch:
    """The batch object of the backend: flattened atoms plus per-structure cells."""

    numbers: np.ndarray
    positions: np.ndarray
    cells: np.ndarray
    pbc: np.ndarray
    offsets: np.ndarray

    @property
    def n_atoms(self) -> int:
        return int(self.offsets[-1])

    @property
    def n_structures(self) -> int:
        return len(self.offsets) - 1


@dataclass
class Structure:
    numbers: np.ndarray
    positions: np.ndarray
    cell: np.ndarray
    periodic: bool


def make_batch(structures: list[Structure]) -> Batch:
    counts = [len(s.numbers) for s in structures]
    return Batch(
        numbers=np.concatenate([s.numbers for s in structures]).astype(np.int32) if structures else np.zeros(0, np.int32),
        positions=np.concatenate([s.positions for s in structures]).reshape(-1, 3) if structures else np.zeros((0, 3)),
        cells=np.array([s.cell for s in structures], dtype=np.float64).reshape(-1, 3, 3),
        pbc=np.array([[int(s.periodic)] * 3 for s in structures], dtype=np.int32).reshape(-1, 3),
        offsets=np.concatenate([[0], np.cumsum(counts)]).astype(np.int64),
    )


def read_xyz(path: Path) -> list[Structure]:
    """Frames of an (extended) XYZ file; a Lattice entry makes a frame periodic."""
    lines = Path(path).read_text().splitlines()
    frames, i = [], 0
    while i < len(lines) and lines[i].strip():
        count = int(lines[i])
        comment = lines[i + 1]
        rows = [line.split() for line in lines[i + 2 : i + 2 + count]]
        lattice = re.search(r'Lattice="([^"]+)"', comment)
        cell = np.array(lattice.group(1).split(), dtype=float).reshape(3, 3) if lattice else np.zeros((3, 3))
        frames.append(
            Structure(
                numbers=np.array([SYMBOLS[r[0]] for r in rows], dtype=np.int32),
                positions=np.array([r[1:4] for r in rows], dtype=float),
                cell=cell,
                periodic=lattice is not None,
            )
        )
        i += 2 + count
    return frames


def diamond_silicon(repeats: int) -> Structure:
    """A cubic diamond silicon supercell of 8 * repeats^3 atoms."""
    basis = np.array(
        [[0, 0, 0], [0, .5, .5], [.5, 0, .5], [.5, .5, 0], [.25, .25, .25], [.25, .75, .75], [.75, .25, .75], [.75, .75, .25]]
    )
    grid = np.stack(np.meshgrid(*[np.arange(repeats)] * 3, indexing="ij"), axis=-1).reshape(-1, 1, 3)
    positions = ((grid + basis[None]) * SILICON_LATTICE).reshape(-1, 3)
    return Structure(
        numbers=np.full(len(positions), 14, dtype=np.int32),
        positions=positions,
        cell=np.eye(3) * SILICON_LATTICE * repeats,
        periodic=True,
    )


def molecule_batch(count: int, seed: int = 7) -> Batch:
    """`count` copies of the bundled molecules, each randomly rotated and shifted."""
    rng = np.random.default_rng(seed)
    templates = read_xyz(STRUCTURES / "molecules.xyz")
    structures = []
    for k in range(count):
        template = templates[k % len(templates)]
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        positions = template.positions @ q.T + rng.normal(scale=5.0, size=3)
        structures.append(Structure(template.numbers, positions, np.zeros((3, 3)), False))
    return make_batch(structures)
