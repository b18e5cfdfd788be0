// The checks of the "DPA4" forward pass, which come before any device work,
// and the workspace arithmetic with its overflow refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/dpa4/dpa4_forward.h"
#include "cuda/dpa4/dpa4_model.h"
#include "cuda/dpa4/dpa4_stages.h"
#include "cuda/graph/neighbor_graph.h"
#include "expect_error.h"
#include "standin_test_support.h"

namespace velloquarin::cuda {
namespace {

// The holder starts empty, so a forward call made before install_two_types meets a closed model.
class Dpa4ForwardTest : public standin::DeviceMemoryTest {
protected:
    // A model record without weights: enough for the checks, which touch no weight.
    void install_two_types() {
        // The model is value-initialised and only ntypes is set, so the valid type indices are 0
        // and 1.
        Dpa4ModelPointer model(new Dpa4Model{});
        model->ntypes = 2;
        install_dpa4_model(holder, std::move(model));
    }

    // Only n_atoms of the default batch changes. The graph keeps its default state unless a test
    // sets pair_count, so these checks need no device data at all.
    HostValues forward(std::int64_t atoms, const std::vector<std::int32_t>& types) {
        batch.n_atoms = atoms;
        return dpa4_forward(holder, context, batch, graph, types);
    }

    CudaContext context{0};
    Dpa4ModelHolder holder;
    DeviceBatch batch;
    NeighborGraph graph;
};

TEST_F(Dpa4ForwardTest, ChecksComeInOrderAndBeforeAnyDeviceWork) {
    // No model is installed, so the closed check fires even for zero atoms and no types.
    VQ_EXPECT_ERROR(std::runtime_error, forward(0, {}), "DPA4 CUDA model is closed");
    install_two_types();
    // Three atoms against two type indices.
    VQ_EXPECT_ERROR(std::invalid_argument, forward(3, {0, 1}), "DPA4 CUDA type index count does not match the batch");
    // Index 2 equals ntypes, so it lies outside 0..1.
    VQ_EXPECT_ERROR(std::invalid_argument, forward(2, {0, 2}),
                    "DPA4 CUDA type index is outside the checkpoint type map");
    VQ_EXPECT_ERROR(std::invalid_argument, forward(1, {-1}), "DPA4 CUDA type index is outside the checkpoint type map");
    // the count is checked before the indices
    VQ_EXPECT_ERROR(std::invalid_argument, forward(1, {5, 5}), "DPA4 CUDA type index count does not match the batch");
    // Zero atoms with an empty type list passes every check and returns no values.
    EXPECT_TRUE(forward(0, {}).empty());
    // None of the calls above allocated anything or grew the context workspace, including the last
    // one, which passed every check.
    EXPECT_EQ(new_allocations(), 0u);
    EXPECT_EQ(context.workspace.bytes(), 0u);
}

TEST_F(Dpa4ForwardTest, WorkspaceSizeAndRegions) {
    for (const auto& [atoms, pairs] : {std::pair<std::int64_t, std::int64_t>{0, 0}, {1, 0}, {7, 13}, {129, 4000}}) {
        // The sum is rounded down to a multiple of 8 by clearing its low three bits. For 1 atom
        // and 0 pairs, 131072 + 99090439 = 99221511, which becomes 99221504.
        const std::uint64_t expected = (131072ull * atoms + 15396ull * pairs + 99090439ull) & ~std::uint64_t{7};
        EXPECT_EQ(dpa4_workspace_bytes(atoms, pairs), expected) << atoms << " atoms, " << pairs << " pairs";
    }
    // Regions follow one another in order, each as long as its rows.
    alignas(8) static unsigned char base[1];
    // Only pointers carved from base are compared below and no region is read or written, so a
    // one-byte base is enough.
    const std::int64_t n = 5, e = 3;
    const Dpa4Workspace ws = carve_dpa4_workspace(base, n, e);
    // Distances are counted in floats, so a gap of 1024 * n means the earlier region holds 1024
    // floats for each of the 5 atoms.
    const auto floats_between = [](const float* a, const float* b) { return b - a; };
    EXPECT_EQ(reinterpret_cast<unsigned char*>(ws.state), base);
    EXPECT_EQ(floats_between(ws.state, ws.scratch_a), 1024 * n);
    EXPECT_EQ(floats_between(ws.snapshot, ws.wide), 1024 * n);
    EXPECT_EQ(floats_between(ws.wide, ws.grid_out), 18432 * n);
    EXPECT_EQ(floats_between(ws.grid_out, ws.edge_radial), 9216 * n);
    EXPECT_EQ(floats_between(ws.edge_radial, ws.edge_geometry), 256 * e);
    EXPECT_EQ(floats_between(ws.edge_m1_out, ws.edge_weight), 768 * e);
    EXPECT_EQ(floats_between(ws.edge_weight, ws.edge_env_out), e);
    EXPECT_EQ(floats_between(ws.edge_gie, ws.grid_a), 15 * e);
    // These grid regions do not depend on n or e: 128 rows of 58368 floats.
    EXPECT_EQ(floats_between(ws.grid_c, ws.grid_in), 128 * 58368);
    // The end of grid_in, 128 * 18432 floats past its start, must fall within the size the
    // workspace function reports for the same counts.
    const std::uint64_t end =
        static_cast<std::uint64_t>(reinterpret_cast<unsigned char*>(ws.grid_in + 128 * 18432) - base);
    EXPECT_LE(end, dpa4_workspace_bytes(n, e));
}

TEST_F(Dpa4ForwardTest, AnOversizedWorkspaceIsOutOfMemoryNotAWrappedSize) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    // With largest / 1024 atoms, the atom term alone is 131072 times about 2^53, near 2^70, which
    // cannot fit in 64 bits.
    VQ_EXPECT_ERROR(CudaOutOfMemory, dpa4_workspace_bytes(largest / 1024, 0), "DPA4 CUDA workspace is too large");
    // 15396 times largest / 4 pairs also overflows, so the pair term is guarded on its own.
    VQ_EXPECT_ERROR(CudaOutOfMemory, dpa4_workspace_bytes(1, largest / 4), "DPA4 CUDA workspace is too large");
    // just under 2^64 in total: each term fits, their sum does not
    VQ_EXPECT_ERROR(CudaOutOfMemory, dpa4_workspace_bytes(std::int64_t{1} << 46, std::int64_t{1} << 50),
                    "DPA4 CUDA workspace is too large");
}

TEST_F(Dpa4ForwardTest, ATooLargeBatchFailsBeforeAllocating) {
    // With two types and one atom of type 0, every earlier check passes and the size check is
    // reached.
    install_two_types();
    // E so large that the workspace size would wrap 64 bits
    graph.pair_count = std::numeric_limits<std::int64_t>::max() / 8;
    // 15396 times this pair count overflows 64 bits, as in the direct call in the test above.
    VQ_EXPECT_ERROR(CudaOutOfMemory, forward(1, {0}), "DPA4 CUDA workspace is too large");
    // The refusal comes before any allocation.
    EXPECT_EQ(new_allocations(), 0u);
    graph.pair_count = 0;
}

}  // namespace
}  // namespace velloquarin::cuda
