// Host view of one batch of structures, valid during one compute call.
#pragma once

#include <cstdint>

namespace velloquarin::cuda {

struct StructureBatch {
    const std::int32_t* numbers = nullptr;  // one per atom
    const double* positions = nullptr;      // x y z per atom
    const double* cells = nullptr;          // 9 per structure, lattice vectors as rows
    const std::int32_t* pbc = nullptr;      // 3 per structure
    const std::int64_t* offsets = nullptr;  // n_structures + 1
    std::int64_t n_structures = 0;
    std::int64_t n_atoms = 0;
};

// Content checks of a view; throws std::invalid_argument on the first failure.
void validate_structure_batch(const StructureBatch& batch);

// Whether the offsets start at 0, end at n_atoms and never decrease (offsets
// must hold n_structures + 1 entries).
bool offsets_partition_atoms(const StructureBatch& batch);

}  // namespace velloquarin::cuda
