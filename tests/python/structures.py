"""Structures that several test files share, as the (numbers, positions, cell,
periodic) parts that `make_batch` takes, and the folder of the test data
files. The arrays are read-only: no test can move an atom under another."""
import pathlib

import numpy as np

DATA = pathlib.Path(__file__).resolve().parent / "data"


def fixed(rows):
    """A read-only float64 array of `rows`."""
    array = np.array(rows, dtype=np.float64)
    array.setflags(write=False)
    return array


# Water with a methyl-like tail; 6 is not a listed species.
MOLECULE_NUMBERS = (8, 1, 1, 6, 1, 8)
MOLECULE_POSITIONS = fixed(
    [
        [0.00, 0.00, 0.00],
        [0.96, 0.10, -0.05],
        [-0.30, 0.91, 0.20],
        [1.45, 1.55, 0.70],
        [2.10, -0.60, 1.30],
        [-1.40, -1.10, 1.90],
    ]
)
MOLECULE = (MOLECULE_NUMBERS, MOLECULE_POSITIONS, None, False)

# Water with a methyl-like neighbour: the first four atoms of the molecule
# and a hydrogen nearer to them.
COMPACT_MOLECULE_NUMBERS = MOLECULE_NUMBERS[:5]
COMPACT_MOLECULE_POSITIONS = fixed(np.vstack((MOLECULE_POSITIONS[:4], [1.90, -0.60, 1.10])))
COMPACT_MOLECULE = (COMPACT_MOLECULE_NUMBERS, COMPACT_MOLECULE_POSITIONS, None, False)

TRICLINIC = fixed([[3.1, 0.0, 0.0], [0.9, 2.8, 0.0], [-0.4, 0.6, 3.3]])
PERIODIC_NUMBERS = (1, 8, 1)
PERIODIC_POSITIONS = fixed([[0.1, 0.2, 0.3], [1.6, 1.1, 1.9], [3.4, 2.2, -0.4]])  # the last outside the cell
PERIODIC = (PERIODIC_NUMBERS, PERIODIC_POSITIONS, TRICLINIC, True)

EMPTY = ((), fixed(np.zeros((0, 3))), None, False)
DIMER = ((1, 1), fixed([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]]), None, False)
WATER = ((8, 1, 1), fixed([[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]]), None, False)
# One oxygen in a small cubic cell.
LONE_OXYGEN = ((8,), fixed([[0.0, 0.0, 0.0]]), fixed(np.eye(3) * 2.0), True)


def molecule(make_batch, positions=MOLECULE_POSITIONS, numbers=MOLECULE_NUMBERS):
    """A batch of the molecule alone, or of other positions and numbers."""
    return make_batch([(numbers, positions, None, False)])


def periodic_cell(make_batch, positions=PERIODIC_POSITIONS, cell=TRICLINIC):
    """A batch of the periodic cell alone, or of its atoms moved or in another cell."""
    return make_batch([(PERIODIC_NUMBERS, positions, cell, True)])
