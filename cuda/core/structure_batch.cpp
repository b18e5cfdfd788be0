/*
 * Checks a flattened batch of structures before use: the offsets must cut the atom arrays into one
 * run per structure, each structure needs all-0 or all-1 pbc flags and a finite cell (nonsingular
 * when periodic), and each atom needs a positive atomic number and a finite position.
 * validate_structure_batch throws std::invalid_argument at the first failure, while
 * offsets_partition_atoms only answers with a bool whether the offsets cover the atoms in order.
 */
#include "cuda/core/structure_batch.h"

#include <cmath>
#include <stdexcept>

namespace velloquarin::cuda {

namespace {

// Below this a periodic cell is degenerate: its reciprocal vectors, and with
// them the image search, would blow up.
constexpr double kMinCellDeterminant = 1e-14;

[[noreturn]] void reject(const char* message) { throw std::invalid_argument(message); }

bool all_finite(const double* values, int count) {
    for (int k = 0; k < count; ++k) {
        if (!std::isfinite(values[k])) {
            return false;
        }
    }
    return true;
}

// Row-major cell, lattice vectors as rows; evaluated in this order so that
// every build rounds alike.
double cell_determinant(const double* c) {
    return (c[8] * c[4] - c[5] * c[7]) * c[0] - (c[3] * c[8] - c[6] * c[5]) * c[1] + (c[3] * c[7] - c[6] * c[4]) * c[2];
}

void validate_structure(const StructureBatch& batch, std::int64_t s) {
    const std::int64_t begin = batch.offsets[s];
    const std::int64_t end = batch.offsets[s + 1];
    // Keeps each structure's run inside [0, n_atoms]; offsets {0, 3, 2} fail at s = 1 because end
    // 2 < begin 3.
    if (begin < 0 || end < begin || end > batch.n_atoms) {
        reject("offsets must be monotonic");
    }
    const std::int32_t* flags = batch.pbc + 3 * s;
    for (int k = 0; k < 3; ++k) {
        if (flags[k] != 0 && flags[k] != 1) {
            reject("pbc must contain only 0 or 1");
        }
    }
    // Flags {1, 0, 1} are neither periodic nor open, so they are rejected below.
    const bool periodic = flags[0] == 1 && flags[1] == 1 && flags[2] == 1;
    const bool open = flags[0] == 0 && flags[1] == 0 && flags[2] == 0;
    if (!periodic && !open) {
        reject("mixed periodicity is not supported; use all-zero or all-one pbc");
    }
    const double* cell = batch.cells + 9 * s;
    if (!all_finite(cell, 9)) {
        reject("cells must be finite");
    }
    // An open structure's cell only has to be finite, so an all-zero cell passes.
    if (periodic) {
        const double det = cell_determinant(cell);
        if (!std::isfinite(det) || std::fabs(det) < kMinCellDeterminant) {
            reject("cells must be nonsingular");
        }
    }
}

void validate_atom(const StructureBatch& batch, std::int64_t i) {
    if (batch.numbers[i] <= 0) {
        reject("atomic numbers must be positive");
    }
    if (!all_finite(batch.positions + 3 * i, 3)) {
        reject("positions must be finite");
    }
}

}  // namespace

void validate_structure_batch(const StructureBatch& batch) {
    if (batch.n_structures < 0 || batch.n_atoms < 0 || batch.offsets == nullptr) {
        reject("invalid structure batch");
    }
    if (batch.n_structures == 0) {
        // Even an empty batch reads offsets[0], so offsets must hold one entry; the other arrays
        // may be null here.
        if (batch.n_atoms != 0 || batch.offsets[0] != 0) {
            reject("empty structure batch has non-empty atom data");
        }
        return;
    }
    if (batch.numbers == nullptr || batch.positions == nullptr || batch.cells == nullptr || batch.pbc == nullptr) {
        reject("structure batch contains null arrays");
    }
    if (batch.offsets[0] != 0 || batch.offsets[batch.n_structures] != batch.n_atoms) {
        reject("offsets do not describe the flattened arrays");
    }
    // Every structure is checked before any atom, so a bad offset is reported before a bad atom.
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        validate_structure(batch, s);
    }
    for (std::int64_t i = 0; i < batch.n_atoms; ++i) {
        validate_atom(batch, i);
    }
}

// Reads n_structures + 1 offsets and allows empty runs: {0, 2, 2, 5} with n_atoms 5 gives true.
bool offsets_partition_atoms(const StructureBatch& batch) {
    if (batch.offsets[0] != 0 || batch.offsets[batch.n_structures] != batch.n_atoms) {
        return false;
    }
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (batch.offsets[s + 1] < batch.offsets[s]) {
            return false;
        }
    }
    return true;
}

}  // namespace velloquarin::cuda
