#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "expect_error.h"
#include "host_batch.h"
#include "standin_controls.h"
#include "standin_test_support.h"

namespace velloquarin::cuda {
namespace {

namespace standin = velloquarin::standin;

// The largest count of 8-byte elements whose byte size still fits in 64 bits: 8 * (2^61 - 1) =
// 2^64 - 8, while one more element would need 2^64 bytes, so the tests pass this plus one to reach
// the size check.
constexpr std::uint64_t kLargestWordCount = (std::uint64_t{1} << 61) - 1;
// The same bound for 4-byte elements: 4 * (2^62 - 1) = 2^64 - 4.
constexpr std::uint64_t kLargestIntCount = (std::uint64_t{1} << 62) - 1;

// Non-periodic structures with the given atom counts; numbers and positions
// differ from atom to atom, cells from structure to structure.
HostBatch molecules(const std::vector<std::int64_t>& atoms_per_structure) {
    // Atoms are numbered by their running index across the whole batch, so no two atoms share a
    // position. For example, molecules({2, 3}) gives the second structure atoms 2, 3 and 4, with
    // numbers 3, 4 and 5.
    HostBatch batch;
    for (std::int64_t atoms : atoms_per_structure) {
        std::vector<Vec3> positions;
        std::vector<std::int32_t> numbers;
        for (std::int64_t k = 0; k < atoms; ++k) {
            const std::int64_t atom = batch.atoms() + k;
            const auto i = static_cast<double>(atom);
            // Atomic numbers cycle through 1..7, so neighbouring atoms differ and none is zero.
            numbers.push_back(1 + static_cast<std::int32_t>(atom % 7));
            positions.push_back({0.5 * i, -1.25 * i, 3.0 + i});
        }
        // The cube edge grows with the number of offsets already added, so each structure's cell
        // differs from the one before it.
        const double edge = 10.0 + static_cast<double>(batch.offsets.size());
        batch.add(positions, cubic(edge), {0, 0, 0}, numbers);
    }
    return batch;
}

template <class T>
std::vector<T> head(const std::vector<T>& values, std::size_t count) {
    return std::vector<T>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
}

// Checks every state that release() must leave: null device arrays with zero total capacity, zero
// counts and stride, and cleared expansion flags and host vectors. The expansion arrays are
// checked separately where a test fills them.
void expect_empty(const DeviceBatch& batch) {
    EXPECT_EQ(batch.numbers.get(), nullptr);
    EXPECT_EQ(batch.positions.get(), nullptr);
    EXPECT_EQ(batch.positions_soa.get(), nullptr);
    EXPECT_EQ(batch.cells.get(), nullptr);
    EXPECT_EQ(batch.pbc.get(), nullptr);
    EXPECT_EQ(batch.offsets.get(), nullptr);
    EXPECT_EQ(batch.n_structures, 0);
    EXPECT_EQ(batch.n_atoms, 0);
    EXPECT_EQ(batch.numbers.capacity() + batch.positions.capacity() + batch.positions_soa.capacity() +
                  batch.cells.capacity() + batch.pbc.capacity() + batch.offsets.capacity(),
              0);
    EXPECT_EQ(batch.soa_stride, 0);
    EXPECT_FALSE(batch.is_expanded);
    EXPECT_EQ(batch.source_atom_count, 0);
    EXPECT_TRUE(batch.host_cells.empty() && batch.host_pbc.empty() && batch.host_offsets.empty());
}

class BatchTest : public standin::DeviceMemoryTest {
protected:
    // The batch is released before the base teardown, so the batch's device arrays are already
    // freed when the base fixture's own teardown runs.
    void TearDown() override {
        batch.release();
        standin::DeviceMemoryTest::TearDown();
    }

    CudaContext context{0};
    DeviceBatch batch;
};

// An empty batch still needs the single leading offset 0, so exactly one allocation of one int64
// is made and every per-atom and per-structure array stays null.
TEST_F(BatchTest, EmptyBatchAllocatesOnlyTheOffsets) {
    const HostBatch host = molecules({});
    upload_structure_batch(batch, context, host.view());
    EXPECT_EQ(new_allocations(), 1u);
    EXPECT_EQ(new_bytes(), sizeof(std::int64_t));
    EXPECT_EQ(batch.offsets.capacity(), 1);
    EXPECT_EQ(download(batch.offsets, 1), std::vector<std::int64_t>{0});
    EXPECT_EQ(batch.numbers.get(), nullptr);
    EXPECT_EQ(batch.positions.get(), nullptr);
    EXPECT_EQ(batch.cells.get(), nullptr);
    EXPECT_EQ(batch.pbc.get(), nullptr);
    EXPECT_EQ(batch.n_structures, 0);
    EXPECT_EQ(batch.n_atoms, 0);
}

TEST_F(BatchTest, SmallerBatchReusesTheArrays) {
    const HostBatch large = molecules({60, 40});
    upload_structure_batch(batch, context, large.view());
    // Sixty plus forty atoms in two structures give five arrays: numbers of 100, positions of 3 *
    // 100 = 300, cells of 9 * 2 = 18, pbc of 3 * 2 = 6, and offsets of 2 + 1 = 3.
    EXPECT_EQ(new_allocations(), 5u);
    EXPECT_EQ(batch.numbers.capacity(), 100);
    EXPECT_EQ(batch.positions.capacity(), 300);
    EXPECT_EQ(batch.cells.capacity(), 18);
    EXPECT_EQ(batch.pbc.capacity(), 6);
    EXPECT_EQ(batch.offsets.capacity(), 3);
    // The numbers pointer is kept so that the second upload can be shown to write into the same
    // array instead of a new one.
    const std::int32_t* numbers = batch.numbers;

    HostBatch small = molecules({10});
    for (double& x : small.positions) {
        x += 100.0;  // differs from the first batch's atoms
    }
    upload_structure_batch(batch, context, small.view());
    // The counter still reads 5, so the smaller batch allocated nothing and every array kept its
    // larger capacity.
    EXPECT_EQ(new_allocations(), 5u);
    EXPECT_EQ(batch.numbers, numbers);
    EXPECT_EQ(batch.numbers.capacity(), 100);
    EXPECT_EQ(batch.positions.capacity(), 300);
    EXPECT_EQ(batch.cells.capacity(), 18);
    EXPECT_EQ(batch.n_atoms, 10);
    EXPECT_EQ(batch.n_structures, 1);
    EXPECT_EQ(download(batch.numbers, 10), small.numbers);
    EXPECT_EQ(download(batch.positions, 30), small.positions);
    EXPECT_EQ(download(batch.cells, 9), small.cells);
    EXPECT_EQ(download(batch.pbc, 3), small.pbc);
    EXPECT_EQ(download(batch.offsets, 2), small.offsets);
    // Beyond the new batch the old contents stay: nothing more was copied.
    EXPECT_EQ(download(batch.positions, 300)[30], large.positions[30]);
}

TEST_F(BatchTest, UploadClearsTheExpansionState) {
    // The expansion state is set by hand here, so that the upload alone can be shown to reset it.
    batch.is_expanded = true;
    batch.source_atom_count = 4;
    batch.host_cells.assign(9, 1.0);
    batch.host_pbc.assign(3, 1);
    batch.host_offsets.assign(2, 0);
    upload_structure_batch(batch, context, molecules({2}).view());
    EXPECT_FALSE(batch.is_expanded);
    EXPECT_EQ(batch.source_atom_count, 0);
    EXPECT_TRUE(batch.host_cells.empty() && batch.host_pbc.empty() && batch.host_offsets.empty());
}

TEST_F(BatchTest, SoaPlanesUseThePositionCapacityAsStride) {
    upload_structure_batch(batch, context, molecules({100}).view());
    HostBatch small = molecules({5});
    // The five atoms' coordinates include a tiny, a huge and a negative-zero value, so any
    // conversion or rounding during staging would show.
    small.positions = {1.0, 2.0, 3.0, -4.5, 5.25, 6.0, 0.1, 0.2, 0.3, 7e-300, -8e300, 9.0, 1.0 / 3.0, 2.0 / 3.0, -0.0};
    upload_structure_batch(batch, context, small.view());
    batch.stage_soa_positions(context);
    context.synchronize();
    // The stride is the positions capacity divided by three, here 300 / 3 = 100 from the earlier
    // 100-atom upload, not the five atoms now present. Coordinate d of atom i therefore lies at
    // planes[100 * d + i].
    EXPECT_EQ(batch.soa_stride, 100);
    EXPECT_EQ(batch.positions_soa.capacity(), 300);
    const std::vector<double> planes = download(batch.positions_soa, 300);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        for (int d = 0; d < 3; ++d) {
            EXPECT_EQ(planes[100 * d + i], small.positions[3 * i + d]);  // bit for bit
        }
    }
    // EXPECT_EQ cannot tell -0.0 from 0.0, so the sign bit of atom 4's z, small.positions[14], is
    // checked on its own.
    EXPECT_TRUE(std::signbit(planes[200 + 4]));

    // Staging again allocates nothing new.
    const std::uint64_t allocations = new_allocations();
    batch.stage_soa_positions(context);
    EXPECT_EQ(new_allocations(), allocations);
}

TEST_F(BatchTest, SoaStagingChecksThePositionCapacity) {
    // No atoms: only the stride is set.
    upload_structure_batch(batch, context, molecules({}).view());
    // With no atoms the staging sets the stride to 0 and allocates no planes.
    batch.stage_soa_positions(context);
    EXPECT_EQ(batch.soa_stride, 0);
    EXPECT_EQ(batch.positions_soa.get(), nullptr);

    DeviceBatch broken;
    // n_atoms is set without any positions, so the capacity is 0 and the staging must refuse.
    broken.n_atoms = 3;
    VQ_EXPECT_ERROR(std::runtime_error, broken.stage_soa_positions(context), "invalid CUDA position capacity");
    // Ten values are enough for three atoms' nine coordinates but are not a whole number of xyz
    // triples, and the staging still refuses.
    broken.positions.ensure(10, kBatchStorage);
    VQ_EXPECT_ERROR(std::runtime_error, broken.stage_soa_positions(context), "invalid CUDA position capacity");
    // Fewer positions than atoms would read past the array.
    broken.positions.ensure(12, kBatchStorage);
    // Twelve values hold four atoms, but five atoms need 15.
    broken.n_atoms = 5;
    VQ_EXPECT_ERROR(std::runtime_error, broken.stage_soa_positions(context), "invalid CUDA position capacity");
    EXPECT_EQ(broken.positions_soa.get(), nullptr);
}

TEST_F(BatchTest, ReserveRefusesSizesBeyondSixtyFourBits) {
    DeviceAllocation<std::int64_t> words;
    words.ensure(std::uint64_t{4}, kBatchStorage);
    words.ensure(std::uint64_t{2}, kBatchStorage);
    // ensure only grows: asking for 2 after 4 keeps the 4-element array and makes no second
    // allocation.
    EXPECT_EQ(words.capacity(), 4);
    EXPECT_EQ(new_allocations(), 1u);
    VQ_EXPECT_ERROR(CudaOutOfMemory, words.ensure(kLargestWordCount + 1, kBatchStorage),
                    "requested CUDA batch storage is too large");
    // The refused request still leaves the array empty, with no bytes held, so the old 4-element
    // array has been freed.
    EXPECT_EQ(words.get(), nullptr);
    EXPECT_EQ(words.capacity(), 0);
    EXPECT_EQ(new_bytes(), 0u);

    DeviceAllocation<std::int32_t> ints;
    VQ_EXPECT_ERROR(CudaOutOfMemory, ints.ensure(kLargestIntCount + 1, kBatchStorage),
                    "requested CUDA batch storage is too large");
    // The largest counts pass the check and reach the allocator.
    standin::set_memory_capacity(1u << 20);
    VQ_EXPECT_ERROR(CudaOutOfMemory, ints.ensure(kLargestIntCount, kBatchStorage),
                    "could not allocate CUDA batch storage: out of memory");
    DeviceAllocation<double> doubles;
    VQ_EXPECT_ERROR(CudaOutOfMemory, doubles.ensure(kLargestWordCount, kBatchStorage),
                    "could not allocate CUDA batch storage: out of memory");
    EXPECT_EQ(doubles.get(), nullptr);
    EXPECT_EQ(doubles.capacity(), 0);
}

TEST_F(BatchTest, UploadHelpersRefuseSizesBeyondSixtyFourBits) {
    DeviceAllocation<double> words;
    const double host[1] = {1.0};
    // The host array holds one element, but the size check refuses the count before anything is
    // read or allocated.
    VQ_EXPECT_ERROR(CudaOutOfMemory,
                    upload_batch_array(words, host, kLargestWordCount + 1, context.stream, "could not upload"),
                    "requested CUDA batch storage is too large");
    DeviceAllocation<std::int32_t> ints;
    const std::int32_t host_ints[1] = {1};
    VQ_EXPECT_ERROR(CudaOutOfMemory,
                    upload_batch_array(ints, host_ints, kLargestIntCount + 1, context.stream, "could not upload"),
                    "requested CUDA batch storage is too large");
    // Neither refused upload reached the allocator.
    EXPECT_EQ(new_allocations(), 0u);
}

TEST_F(BatchTest, FailedUploadAllocationReportsTheHelpersMessage) {
    const HostBatch host = molecules({3, 4});
    // The upload allocates numbers first and positions second, so the second allocation is the one
    // that fails.
    standin::fail_nth_allocation(2);  // numbers succeed, positions fail
    VQ_EXPECT_ERROR(CudaOutOfMemory, upload_structure_batch(batch, context, host.view()),
                    "could not upload positions: out of memory");
    EXPECT_EQ(batch.positions.get(), nullptr);
    EXPECT_EQ(batch.positions.capacity(), 0);
    // Numbers were already uploaded for the 3 + 4 atoms before the failure and are kept.
    EXPECT_EQ(batch.numbers.capacity(), 7);

    // The same upload run again succeeds: the failed positions array is allocated afresh and the
    // offsets that were never reached are uploaded too.
    upload_structure_batch(batch, context, host.view());
    EXPECT_EQ(batch.positions.capacity(), 21);
    EXPECT_EQ(download(batch.positions, 21), host.positions);
    EXPECT_EQ(download(batch.offsets, 3), host.offsets);
}

TEST_F(BatchTest, FailedGrowthFreesTheOldArray) {
    upload_structure_batch(batch, context, molecules({2}).view());
    const HostBatch larger = molecules({5, 5});
    // Every array must grow from its two-atom size, and the offsets come fifth after numbers,
    // positions, cells and pbc.
    standin::fail_nth_allocation(5);  // the offsets of the larger batch
    VQ_EXPECT_ERROR(CudaOutOfMemory, upload_structure_batch(batch, context, larger.view()),
                    "could not upload offsets: out of memory");
    EXPECT_EQ(batch.offsets.get(), nullptr);
    EXPECT_EQ(batch.offsets.capacity(), 0);
    // The bytes held are the four new arrays of the larger batch: 10 int32 numbers, 30 double
    // positions, 18 double cells and 6 int32 pbc flags. The old offsets are gone and the new ones
    // were never made.
    EXPECT_EQ(new_bytes(), 10 * 4 + 30 * 8 + 18 * 8 + 6 * 4u);
}

TEST_F(BatchTest, FailedFreeLeavesAnEmptyArrayAndNoLastError) {
    // Freed behind the helpers' back, the old array cannot be freed again.
    DeviceAllocation<std::int32_t> ints;
    ints.ensure(4, kBatchStorage);
    ASSERT_EQ(cudaFree(ints), cudaSuccess);
    // The growth has to free the old array first, and that free fails because the array was
    // already freed.
    VQ_EXPECT_ERROR(std::runtime_error, ints.ensure(8, kBatchStorage),
                    "could not release CUDA batch storage: invalid argument");
    EXPECT_EQ(ints.get(), nullptr);
    EXPECT_EQ(ints.capacity(), 0);
    // The failing free left no status behind for a later cudaGetLastError.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // With its state cleared, the allocation grows normally and can be freed through free_checked
    // without error.
    ints.ensure(8, kBatchStorage);
    EXPECT_EQ(ints.capacity(), 8);
    EXPECT_NO_THROW(ints.free_checked("could not release CUDA batch storage"));

    // release() ignores the failure.
    upload_structure_batch(batch, context, molecules({3}).view());
    ASSERT_EQ(cudaFree(batch.positions), cudaSuccess);
    // release() must get past the failing free of positions and still free and clear every other
    // array.
    batch.release();
    expect_empty(batch);
    EXPECT_EQ(new_bytes(), 0u);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(BatchTest, ReleaseFreesEverythingAndCanRepeat) {
    expect_empty(batch);
    batch.release();
    expect_empty(batch);
    EXPECT_EQ(new_allocations(), 0u);

    // The empty middle structure and the SOA planes and expansion arrays make sure that release
    // covers every device array.
    upload_structure_batch(batch, context, molecules({4, 0, 3}).view());
    batch.stage_soa_positions(context);
    batch.expansion_mapping.ensure(7, kBatchStorage);
    batch.expansion_counts.ensure(9, kBatchStorage);
    batch.host_offsets.assign(100, 1);
    EXPECT_GT(new_bytes(), 0u);

    batch.release();
    expect_empty(batch);
    EXPECT_EQ(batch.expansion_mapping.get(), nullptr);
    EXPECT_EQ(batch.expansion_counts.get(), nullptr);
    EXPECT_EQ(batch.expansion_mapping.capacity() + batch.expansion_counts.capacity(), 0);
    // host_offsets is emptied but keeps its capacity for the next expansion.
    EXPECT_GE(batch.host_offsets.capacity(), 100u);  // storage kept for the next expansion
    EXPECT_EQ(new_bytes(), 0u);
    // A second release of an already empty batch changes nothing.
    batch.release();
    expect_empty(batch);
    EXPECT_EQ(new_bytes(), 0u);

    // A later upload allocates afresh.
    upload_structure_batch(batch, context, molecules({1}).view());
    // The next upload allocates at the exact size, with no capacity left over from before the
    // release.
    EXPECT_EQ(batch.numbers.capacity(), 1);
}

TEST_F(BatchTest, DestructorFreesTheArrays) {
    {
        // Destroying the batch at the end of the scope must free its arrays without any explicit
        // release.
        DeviceBatch scoped;
        upload_structure_batch(scoped, context, molecules({8}).view());
        EXPECT_GT(new_bytes(), 0u);
    }
    EXPECT_EQ(new_bytes(), 0u);
}

}  // namespace
}  // namespace velloquarin::cuda
