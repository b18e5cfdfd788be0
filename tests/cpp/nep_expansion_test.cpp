/*
 * Tests how NEP expansion sizes and fills an expanded batch, and how NepCudaModel checks its
 * parameters. nep_image_counts gives, per cell axis, how many replicas make a cell at least two
 * cutoffs thick. expand_nep_batch reads an uploaded source DeviceBatch with its host
 * StructureBatch view, reduces skewed bases, folds atoms into the cell and replicates thin
 * periodic cells, recording offsets, cells, per-atom mapping, strides and replica counts. When no
 * structure needs any of this, it returns false and clears the expanded batch. Its device work
 * stays queued, so tests synchronize the context before downloading.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/nep/nep.h"
#include "expect_error.h"
#include "host_batch.h"
#include "standin_controls.h"
#include "standin_test_support.h"

namespace velloquarin::cuda {
namespace {

using Counts = std::array<std::int32_t, 3>;

TEST(NepImageCounts, TwoCutoffsThick) {
    // Edge 10 is exactly two cutoffs of 5, so one copy suffices; at cutoff 5.1 two cutoffs are
    // 10.2, so each axis needs 2.
    EXPECT_EQ(nep_image_counts(cubic(10.0).data(), 5.0), (Counts{1, 1, 1}));
    EXPECT_EQ(nep_image_counts(cubic(10.0).data(), 5.1), (Counts{2, 2, 2}));
    // Plane spacings V / |b x c| = 80 / 43.5, 80 / 20.4 and 80 / 8 of this
    // cell: 2 * 3 / spacing replicas, rounded up.
    const Cell skewed = {2.0, 0, 0, 1.0, 4.0, 0, 3.0, -2.0, 10.0};
    // 6 divided by the spacings 1.84, 3.92 and 10 gives 3.27, 1.53 and 0.6, which round up to 4, 2
    // and 1.
    EXPECT_EQ(nep_image_counts(skewed.data(), 3.0), (Counts{4, 2, 1}));
    VQ_EXPECT_ERROR(std::invalid_argument, nep_image_counts(kNoCell.data(), 1.0),
                    "cannot expand a singular periodic NEP cell");
    // Two cutoffs of 2e9 in a cube of edge 1 ask for 4e9 replicas per axis, past the int32 range.
    VQ_EXPECT_ERROR(std::invalid_argument, nep_image_counts(cubic(1.0).data(), 2e9),
                    "CUDA NEP periodic image range is too large");
}

class NepExpansion : public standin::StandinTest {
protected:
    CudaContext context{0};
    // Holds the uploaded source; expanded receives the result and is reused across the calls in a
    // test.
    DeviceBatch source;
    DeviceBatch expanded;
};

TEST_F(NepExpansion, ReplicatesOnlyTheSmallPeriodicCells) {
    HostBatch batch;
    batch.molecule({{0, 0, 0}, {1, 0, 0}});
    // A periodic cell with edges 3, 4 and 2.5 along the axes, holding two atoms with numbers 6 and
    // 8.
    batch.add({{0.5, 0.5, 0.5}, {1.0, 1.5, 2.0}}, {3.0, 0, 0, 0, 4.0, 0, 0, 0, 2.5}, {1, 1, 1}, {6, 8});
    batch.periodic({{1, 1, 1}}, cubic(20.0));
    upload_structure_batch(source, context, batch.view());
    standin::reset_counters();
    standin::set_counting(true);
    const bool replicated = expand_nep_batch(expanded, context, source, batch.view(), 2.5);
    standin::set_counting(false);
    ASSERT_TRUE(replicated);
    // Its copies and kernel are left queued: nothing here needs the host to wait.
    EXPECT_EQ(standin::counters().host_waits, 0u);
    context.synchronize();

    // Counts 2 x 2 x 2 for the small cell (thicknesses 3, 4 and 2.5 below 5).
    EXPECT_TRUE(expanded.is_expanded);
    // Five source atoms: 2 in the molecule, 2 in the small cell and 1 in the large cell.
    EXPECT_EQ(expanded.source_atom_count, 5);
    EXPECT_EQ(expanded.n_structures, 3);
    // The small cell's 2 atoms times 8 replicas give 16.
    EXPECT_EQ(expanded.n_atoms, 2 + 16 + 1);
    EXPECT_EQ(expanded.host_offsets, (std::vector<std::int64_t>{0, 2, 18, 19}));
    EXPECT_EQ(std::vector<double>(expanded.host_cells.begin() + 9, expanded.host_cells.begin() + 18),
              (std::vector<double>{6, 0, 0, 0, 8, 0, 0, 0, 5}));
    EXPECT_EQ(expanded.host_pbc, batch.pbc);
    // For each source atom, the expanded index of its first copy; the small cell's atoms start at
    // 2 and 3.
    EXPECT_EQ(download(expanded.expansion_mapping, 5), (std::vector<std::int64_t>{0, 1, 2, 3, 18}));
    // The step between successive copies of an atom equals its structure's atom count, so copies
    // of source atom 2 sit at 2, 4, up to 16.
    EXPECT_EQ(download(expanded.expansion_strides, 5), (std::vector<std::int64_t>{2, 2, 2, 2, 1}));
    // Replica totals per source atom; the molecule and the large cell give 1.
    EXPECT_EQ(download(expanded.replica_counts, 5), (std::vector<std::int32_t>{1, 1, 8, 8, 1}));
    // Axis counts, three per structure, in batch order.
    EXPECT_EQ(download(expanded.expansion_counts, 9), (std::vector<std::int32_t>{1, 1, 1, 2, 2, 2, 1, 1, 1}));

    const auto numbers = download(expanded.numbers, 19);
    const auto positions = download(expanded.positions, 57);
    for (int r = 0; r < 8; ++r) {
        const int ia = r / 4, ib = (r / 2) % 2, ic = r % 2;  // copy r = (ia nb + ib) nc + ic
        for (int k = 0; k < 2; ++k) {
            // Copies are laid out replica by replica, each holding the structure's atoms in source
            // order.
            const std::int64_t t = 2 + 2 * r + k;
            EXPECT_EQ(numbers[t], k == 0 ? 6 : 8);
            const Vec3 atom = batch.position(2 + k);
            EXPECT_DOUBLE_EQ(positions[3 * t], atom[0] + 3.0 * ia);
            EXPECT_DOUBLE_EQ(positions[3 * t + 1], atom[1] + 4.0 * ib);
            EXPECT_DOUBLE_EQ(positions[3 * t + 2], atom[2] + 2.5 * ic);
        }
    }
    EXPECT_DOUBLE_EQ(positions[3 * 18], 1.0);  // the large cell's single copy
}

// Rows (e, 0, 0), (e s, e, 0), (e s, e s, e): a basis of the cubic lattice of
// edge e whose faces thin as the skew s grows.
Cell skewed_cube(double edge, double skew) {
    return {edge, 0, 0, edge * skew, edge, 0, edge * skew, edge * skew, edge};
}

TEST_F(NepExpansion, SkewedBasisIsExpandedInTheReducedCellWithItsAtomsFolded) {
    HostBatch batch;
    // Thick in its given basis: kept as given, unwrapped atom and all.
    batch.periodic({{12.5, -3.0, 4.0}}, cubic(10.0));
    // Replicated 2 x 2 x 2 in the 4 A cube (2 * 3 / 4 = 1.5), where the given
    // basis would need 31 x 8 x 2 replicas.
    batch.periodic({{-1.0, 5.5, 9.1}, {30.25, 0.5, -2.0}}, skewed_cube(4.0, 5.0));
    // Thick once reduced (2 * 3 / 10 below 1): folded, not replicated.
    batch.periodic({{-0.5, 21.0, 37.0}}, skewed_cube(10.0, 3.0));
    upload_structure_batch(source, context, batch.view());
    // Cutoff 3 makes two cutoffs 6, which is above the reduced second cube's edge of 4 but below
    // the edges of 10.
    ASSERT_TRUE(expand_nep_batch(expanded, context, source, batch.view(), 3.0));
    context.synchronize();

    // 1 + 2 x 8 + 1 atoms, with the second structure's rows spanning 1 to 17.
    EXPECT_EQ(expanded.host_offsets, (std::vector<std::int64_t>{0, 1, 17, 18}));
    // Both skewed bases come out as cubes: the second's edge 4 doubled to 8, and the third's edge
    // kept at 10.
    EXPECT_EQ(expanded.host_cells, (std::vector<double>{10, 0, 0, 0, 10, 0, 0, 0, 10,  //
                                                        8,  0, 0, 0, 8,  0, 0, 0, 8,   //
                                                        10, 0, 0, 0, 10, 0, 0, 0, 10}));
    EXPECT_EQ(download(expanded.expansion_counts, 9), (std::vector<std::int32_t>{1, 1, 1, 2, 2, 2, 1, 1, 1}));
    EXPECT_EQ(download(expanded.expansion_mapping, 4), (std::vector<std::int64_t>{0, 1, 2, 17}));
    // Strides equal each structure's atom count: 1, 2, 2 and 1.
    EXPECT_EQ(download(expanded.expansion_strides, 4), (std::vector<std::int64_t>{1, 2, 2, 1}));
    EXPECT_EQ(download(expanded.replica_counts, 4), (std::vector<std::int32_t>{1, 8, 8, 1}));

    const auto positions = download(expanded.positions, 3 * 18);
    const auto expect_at = [&](std::int64_t t, const Vec3& p) {
        for (int d = 0; d < 3; ++d) {
            EXPECT_NEAR(positions[3 * t + d], p[d], 1e-12) << "atom " << t << " axis " << d;
        }
    };
    // The thick structure's atom is copied unchanged, still outside its cell.
    EXPECT_EQ(std::vector<double>(positions.begin(), positions.begin() + 3), (std::vector<double>{12.5, -3.0, 4.0}));
    // The skewed structure's atoms, folded into [0, 4)^3, then shifted by the replicas.
    const Vec3 folded[2] = {{3.0, 1.5, 1.1}, {2.25, 0.5, 2.0}};
    // For example, (-1, 5.5, 9.1) taken modulo 4 on each axis gives (3, 1.5, 1.1).
    for (int r = 0; r < 8; ++r) {
        const int ia = r / 4, ib = (r / 2) % 2, ic = r % 2;
        for (int k = 0; k < 2; ++k) {
            expect_at(1 + 2 * r + k, {folded[k][0] + 4.0 * ia, folded[k][1] + 4.0 * ib, folded[k][2] + 4.0 * ic});
        }
    }
    // The third structure's atom folded modulo 10: (-0.5, 21, 37) becomes (9.5, 1, 7).
    expect_at(17, {9.5, 1.0, 7.0});

    // A fold without replicas still needs the expanded batch.
    HostBatch fold_only;
    fold_only.periodic({{-0.5, 21.0, 37.0}}, skewed_cube(10.0, 3.0));
    upload_structure_batch(source, context, fold_only.view());
    // Returns true although the only replica count is 1, because the folded position differs from
    // the source.
    ASSERT_TRUE(expand_nep_batch(expanded, context, source, fold_only.view(), 3.0));
    context.synchronize();
    EXPECT_EQ(download(expanded.replica_counts, 1), (std::vector<std::int32_t>{1}));
    const auto alone = download(expanded.positions, 3);
    for (int d = 0; d < 3; ++d) {
        EXPECT_NEAR(alone[d], (Vec3{9.5, 1.0, 7.0})[d], 1e-12);
    }
}

TEST_F(NepExpansion, RefusesOffsetsBeyondTheAtoms) {
    HostBatch batch;
    batch.periodic({{0, 0, 0}}, cubic(2.0));
    upload_structure_batch(source, context, batch.view());
    // None of these spans the single uploaded atom from 0: {0, 5} runs past it, {1, 1} starts at
    // 1, and {0, 0} ends before it.
    for (const std::vector<std::int64_t>& offsets : {std::vector<std::int64_t>{0, 5}, {1, 1}, {0, 0}}) {
        StructureBatch view = batch.view();
        view.offsets = offsets.data();
        VQ_EXPECT_ERROR(std::invalid_argument, expand_nep_batch(expanded, context, source, view, 1.5),
                        "invalid source batch for CUDA NEP expansion");
    }
}

TEST_F(NepExpansion, NothingToReplicate) {
    // A cube of edge 2 at cutoff 1.5 needs 2 replicas per axis, 3 / 2 rounded up.
    HostBatch needs;
    needs.periodic({{0, 0, 0}}, cubic(2.0));
    upload_structure_batch(source, context, needs.view());
    ASSERT_TRUE(expand_nep_batch(expanded, context, source, needs.view(), 1.5));

    HostBatch thick;
    thick.molecule({{0, 0, 0}});
    thick.periodic({{0, 0, 0}}, cubic(10.0));
    upload_structure_batch(source, context, thick.view());
    // A molecule and a cube exactly two cutoffs thick need no change, so the call returns false
    // and resets the expanded batch filled by the call above.
    EXPECT_FALSE(expand_nep_batch(expanded, context, source, thick.view(), 5.0));
    EXPECT_FALSE(expanded.is_expanded);
    EXPECT_EQ(expanded.source_atom_count, 0);
    EXPECT_TRUE(expanded.host_cells.empty() && expanded.host_pbc.empty() && expanded.host_offsets.empty());
}

TEST_F(NepExpansion, ArgumentErrors) {
    HostBatch batch;
    // Mixed pbc, periodic along only two axes.
    batch.add({{0, 0, 0}}, cubic(2.0), {1, 0, 1});
    upload_structure_batch(source, context, batch.view());
    VQ_EXPECT_ERROR(std::invalid_argument, expand_nep_batch(expanded, context, source, batch.view(), 1.0),
                    "CUDA NEP supports all-zero or all-one pbc per structure");
    VQ_EXPECT_ERROR(std::invalid_argument, expand_nep_batch(expanded, context, source, batch.view(), 0.0),
                    "CUDA NEP expansion cutoff must be positive");
    StructureBatch view = batch.view();
    // The view claims 2 atoms while its offsets end at 1.
    view.n_atoms = 2;
    VQ_EXPECT_ERROR(std::invalid_argument, expand_nep_batch(expanded, context, source, view, 1.0),
                    "invalid source batch for CUDA NEP expansion");
    // A skew whose reduction needs coefficients beyond 2^40 keeps the thin
    // faces of the given basis.
    HostBatch sheared;
    sheared.periodic({{0, 0, 0}}, skewed_cube(4.0, 1e13));
    upload_structure_batch(source, context, sheared.view());
    VQ_EXPECT_ERROR(std::invalid_argument, expand_nep_batch(expanded, context, source, sheared.view(), 3.0),
                    "CUDA NEP periodic image range is too large");
    // 20^3 replicas of 300000 atoms pass the int32 index space.
    HostBatch crowded;
    // Cutoff 10 in a cube of edge 1 gives 20 replicas per axis, 8000 in all, so 300000 atoms
    // become 2.4e9, beyond the int32 limit of about 2.15e9.
    crowded.periodic(std::vector<Vec3>(300000, Vec3{0, 0, 0}), cubic(1.0));
    upload_structure_batch(source, context, crowded.view());
    VQ_EXPECT_ERROR(CudaOutOfMemory, expand_nep_batch(expanded, context, source, crowded.view(), 10.0),
                    "CUDA NEP expanded batch exceeds int32 index capacity");
}

NepDescriptorParameters small_parameters() {
    // The table sizes agree with the dimensions: 4 = type_count squared pair entries; radial 4 x 2
    // x 2 and angular 4 x 1 x 2; and descriptor_dimension 2 + 2 is radial_n_max + 1 plus
    // angular_n_max + 1 times angular_block_count, with one q_scaler per descriptor value.
    NepDescriptorParameters p;
    p.version = 4;
    p.type_count = 2;
    p.radial_n_max = 1;
    p.angular_n_max = 0;
    p.radial_basis_size = 1;
    p.angular_basis_size = 1;
    p.l_max = 2;
    p.angular_block_count = 2;
    p.descriptor_dimension = 2 + 2;
    p.radial_cutoff_max = 4.0;
    p.angular_cutoff_max = 3.0;
    p.atomic_numbers = {8, 1};
    p.pair_radial_cutoffs.assign(4, 4.0);
    p.pair_angular_cutoffs.assign(4, 3.0);
    p.radial_coefficients.assign(4 * 2 * 2, 0.5);
    p.angular_coefficients.assign(4 * 1 * 2, 0.25);
    p.q_scalers.assign(4, 1.0);
    return p;
}

class NepModelTest : public standin::DeviceMemoryTest {};

TEST_F(NepModelTest, KnowsItsElements) {
    CudaContext context(0);
    NepCudaModel model(context, small_parameters());
    EXPECT_TRUE(model.has_atomic_number(8));
    EXPECT_TRUE(model.has_atomic_number(1));
    // Negative numbers, 0, an unlisted species and numbers above 118 all report false.
    for (std::int32_t z : {0, -1, 6, 118, 119, 1000}) {
        EXPECT_FALSE(model.has_atomic_number(z)) << z;
    }
    // One entry for each atomic number from 0 to 118.
    EXPECT_EQ(model.type_lookup.size(), 119u);
    EXPECT_FALSE(model.device_q_scalers.empty());
}

TEST_F(NepModelTest, RefusesParametersBeyondTheKernel) {
    CudaContext context(0);
    // The baseline shows whether a refused construction leaves device memory behind.
    const std::uint64_t before = standin::bytes_in_use();
    using Edit = void (*)(NepDescriptorParameters&);
    const std::vector<std::pair<Edit, const char*>> cases = {
        {[](NepDescriptorParameters& p) { p.type_count = 0; }, "invalid NEP descriptor model dimensions"},
        {[](NepDescriptorParameters& p) { p.atomic_numbers.push_back(6); }, "invalid NEP descriptor model dimensions"},
        {[](NepDescriptorParameters& p) { p.radial_n_max = 13; }, "unsupported NEP descriptor model dimensions"},
        {[](NepDescriptorParameters& p) { p.angular_n_max = 9; }, "unsupported NEP descriptor model dimensions"},
        {[](NepDescriptorParameters& p) { p.radial_basis_size = 17; }, "unsupported NEP descriptor model dimensions"},
        {[](NepDescriptorParameters& p) { p.angular_basis_size = -1; }, "unsupported NEP descriptor model dimensions"},
        {[](NepDescriptorParameters& p) { p.q_scalers.pop_back(); }, "incomplete NEP descriptor model parameters"},
        {[](NepDescriptorParameters& p) { p.radial_coefficients.push_back(1.0); },
         "incomplete NEP descriptor model parameters"},
        // A row wider than the tables describe would be written past its end.
        {[](NepDescriptorParameters& p) { p.angular_block_count = 3; }, "incomplete NEP descriptor model parameters"},
        {[](NepDescriptorParameters& p) { p.atomic_numbers = {1, 1}; }, "invalid or duplicate NEP model species"},
        {[](NepDescriptorParameters& p) { p.atomic_numbers = {8, 119}; }, "invalid or duplicate NEP model species"},
    };
    for (const auto& [edit, message] : cases) {
        NepDescriptorParameters p = small_parameters();
        edit(p);
        // Each edit breaks one rule of a valid small model, and the constructor throws with that
        // rule's message.
        VQ_EXPECT_ERROR(std::invalid_argument, NepCudaModel(context, p), message);
    }
    // Device memory after all eleven refusals matches the baseline.
    EXPECT_EQ(standin::bytes_in_use(), before);
}

TEST_F(NepModelTest, AcceptsTheWidestModelAndFreesAFailedUpload) {
    CudaContext context(0);
    NepDescriptorParameters widest = small_parameters();
    // The widest model accepted: l_max 8, all six angular flags and 14 angular blocks, with
    // q_scalers grown to match the 16 descriptor values.
    widest.l_max = 8;
    widest.angular_flags = {true, true, true, true, true, true};
    widest.angular_block_count = 14;
    widest.descriptor_dimension = 2 + 14;
    widest.q_scalers.assign(16, 1.0);
    { NepCudaModel accepted(context, widest); }

    const std::uint64_t before = standin::bytes_in_use();
    standin::fail_nth_allocation(4);  // the radial coefficients
    VQ_EXPECT_ERROR(CudaOutOfMemory, NepCudaModel(context, small_parameters()),
                    "could not upload NEP radial coefficients: out of memory");
    // The allocations made before the failing one are released when the constructor throws.
    EXPECT_EQ(standin::bytes_in_use(), before);
}

}  // namespace
}  // namespace velloquarin::cuda
