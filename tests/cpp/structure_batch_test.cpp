// Checks of a StructureBatch view that Python cannot reach: null arrays and
// negative counts. The content checks are covered through the module.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "cuda/core/structure_batch.h"
#include "expect_error.h"

namespace velloquarin::cuda {
namespace {

// One structure holding one atom; offsets 0 and 1 give that structure atoms 0 up to 1. The arrays
// live in the object, so the pointers from view() stay valid while it lives. Each call returns a
// fresh valid view, so every check below breaks only one field.
struct OneAtom {
    std::int32_t numbers[1] = {1};
    double positions[3] = {0.0, 0.0, 0.0};
    double cells[9] = {};
    std::int32_t pbc[3] = {0, 0, 0};
    std::int64_t offsets[2] = {0, 1};

    StructureBatch view() { return StructureBatch{numbers, positions, cells, pbc, offsets, 1, 1}; }
};

TEST(StructureBatchValidation, AcceptsAValidView) {
    OneAtom batch;
    EXPECT_NO_THROW(validate_structure_batch(batch.view()));
}

TEST(StructureBatchValidation, RefusesNegativeCountsAndNullOffsets) {
    OneAtom batch;
    StructureBatch view = batch.view();
    view.n_structures = -1;
    // The view is rebuilt before each change, so only one field is invalid at a time.
    VQ_EXPECT_ERROR(std::invalid_argument, validate_structure_batch(view), "invalid structure batch");
    view = batch.view();
    view.n_atoms = -1;
    VQ_EXPECT_ERROR(std::invalid_argument, validate_structure_batch(view), "invalid structure batch");
    view = batch.view();
    view.offsets = nullptr;
    VQ_EXPECT_ERROR(std::invalid_argument, validate_structure_batch(view), "invalid structure batch");
}

TEST(StructureBatchValidation, RefusesEachNullArray) {
    OneAtom batch;
    // Each pass nulls exactly one of the four data arrays; all four must give the same message.
    for (int field = 0; field < 4; ++field) {
        StructureBatch view = batch.view();
        if (field == 0) {
            view.numbers = nullptr;
        }
        if (field == 1) {
            view.positions = nullptr;
        }
        if (field == 2) {
            view.cells = nullptr;
        }
        if (field == 3) {
            view.pbc = nullptr;
        }
        VQ_EXPECT_ERROR(std::invalid_argument, validate_structure_batch(view), "structure batch contains null arrays");
    }
}

// With only offsets set, the view passes while its data arrays keep their defaults. Giving it one
// atom while it still holds no structure is refused with the empty-batch message.
TEST(StructureBatchValidation, EmptyBatchNeedsNoArraysButOffsets) {
    const std::int64_t offsets[1] = {0};
    StructureBatch view;
    view.offsets = offsets;
    EXPECT_NO_THROW(validate_structure_batch(view));
    view.n_atoms = 1;
    VQ_EXPECT_ERROR(std::invalid_argument, validate_structure_batch(view),
                    "empty structure batch has non-empty atom data");
}

}  // namespace
}  // namespace velloquarin::cuda
