// Supercells of small periodic cells, so that the NEP list's minimum image is
// the only image within the cutoff.
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cuda/core/batch_search.cuh"
#include "cuda/core/launch.h"
#include "cuda/nep/nep.h"

namespace velloquarin::cuda {

namespace {

constexpr int kExpansionThreads = 128;
// Index types of the expanded batch and of the NEP list are int32.
constexpr std::int64_t kInt32Max = 2147483647;
// Keeps a cell exactly two cutoffs thick at one replica.
constexpr double kImageCountSlack = 1e-12;

struct ExpandNepBatchParams {
    int structures;
    std::int64_t expanded_atoms;
    const std::int32_t* numbers;
    const double* positions;
    const double* cells;
    const std::int64_t* offsets;
    const std::int64_t* expanded_offsets;
    const std::int32_t* counts;
    std::int32_t* expanded_numbers;
    double* expanded_positions;
};

__global__ void __launch_bounds__(kExpansionThreads) expand_nep_batch_kernel(const ExpandNepBatchParams params) {
    const std::int64_t t = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (t >= params.expanded_atoms) {
        return;
    }
    const int s = find_structure(params.expanded_offsets, params.structures, t);
    const std::int64_t source_count = params.offsets[s + 1] - params.offsets[s];
    if (source_count <= 0) {
        return;
    }
    const std::int64_t local = t - params.expanded_offsets[s];
    const std::int64_t copy = local / source_count;
    const std::int64_t atom = params.offsets[s] + local % source_count;
    const std::int64_t nb = params.counts[3 * s + 1];
    const std::int64_t nc = params.counts[3 * s + 2];
    const double ia = static_cast<double>(copy / (nb * nc));
    const double ib = static_cast<double>((copy % (nb * nc)) / nc);
    const double ic = static_cast<double>(copy % nc);
    const double* cell = params.cells + 9 * static_cast<std::int64_t>(s);
    params.expanded_numbers[t] = params.numbers[atom];
    for (int d = 0; d < 3; ++d) {
        params.expanded_positions[3 * t + d] =
            params.positions[3 * atom + d] + ia * cell[d] + ib * cell[3 + d] + ic * cell[6 + d];
    }
}

enum class NepPeriodicity { none, full };

NepPeriodicity nep_periodicity(const std::int32_t* flags) {
    if (flags[0] == 1 && flags[1] == 1 && flags[2] == 1) {
        return NepPeriodicity::full;
    }
    if (flags[0] == 0 && flags[1] == 0 && flags[2] == 0) {
        return NepPeriodicity::none;
    }
    throw std::invalid_argument("CUDA NEP supports all-zero or all-one pbc per structure");
}

// The host side of an expansion, filled before any device work.
struct ExpansionPlan {
    std::vector<std::int64_t> offsets{0};
    std::vector<double> cells;
    std::vector<std::int32_t> pbc;
    std::vector<std::int32_t> counts;  // 3 per structure
    bool replicated = false;
};

ExpansionPlan plan_expansion(const StructureBatch& batch, double cutoff) {
    ExpansionPlan plan;
    plan.cells.reserve(9 * static_cast<std::size_t>(batch.n_structures));
    plan.pbc.reserve(3 * static_cast<std::size_t>(batch.n_structures));
    plan.counts.reserve(3 * static_cast<std::size_t>(batch.n_structures));
    std::int64_t total = 0;
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        const std::int32_t* flags = batch.pbc + 3 * s;
        const double* cell = batch.cells + 9 * s;
        std::array<std::int32_t, 3> counts{1, 1, 1};
        if (nep_periodicity(flags) == NepPeriodicity::full) {
            counts = nep_image_counts(cell, cutoff);
        }
        const std::int64_t replicas = static_cast<std::int64_t>(counts[0]) * counts[1] * counts[2];
        const std::int64_t atoms = batch.offsets[s + 1] - batch.offsets[s];
        if (replicas > kInt32Max ||
            (atoms > 0 && replicas > (std::numeric_limits<std::int64_t>::max() - total) / atoms)) {
            throw CudaOutOfMemory("CUDA NEP expanded batch is too large");
        }
        const std::int64_t copies = replicas * atoms;
        if (total > kInt32Max || copies > kInt32Max || total + copies > kInt32Max) {
            throw CudaOutOfMemory("CUDA NEP expanded batch exceeds int32 index capacity");
        }
        total += copies;
        plan.offsets.push_back(total);
        for (int row = 0; row < 3; ++row) {
            for (int d = 0; d < 3; ++d) {
                plan.cells.push_back(counts[row] * cell[3 * row + d]);
            }
        }
        plan.pbc.insert(plan.pbc.end(), flags, flags + 3);
        plan.counts.insert(plan.counts.end(), counts.begin(), counts.end());
        plan.replicated = plan.replicated || replicas > 1;
    }
    return plan;
}

void clear_expansion(DeviceBatch& expanded) {
    expanded.is_expanded = false;
    expanded.source_atom_count = 0;
    expanded.host_cells.clear();
    expanded.host_pbc.clear();
    expanded.host_offsets.clear();
}

}  // namespace

std::array<std::int32_t, 3> nep_image_counts(const double* cell, double cutoff) {
    double inverse[9];
    if (!invert3x3(cell, inverse)) {
        throw std::invalid_argument("cannot expand a singular periodic NEP cell");
    }
    std::array<std::int32_t, 3> counts{};
    for (int d = 0; d < 3; ++d) {
        // Column d of the inverse is the reciprocal vector of lattice row d.
        const double reciprocal =
            std::sqrt(inverse[d] * inverse[d] + inverse[3 + d] * inverse[3 + d] + inverse[6 + d] * inverse[6 + d]);
        const double reach = 2.0 * cutoff * reciprocal;
        if (!std::isfinite(reach) || reach > static_cast<double>(kInt32Max)) {
            throw std::invalid_argument("CUDA NEP periodic image range is too large");
        }
        const double count = std::ceil(reach - kImageCountSlack);
        counts[d] = count < 2.0 ? 1 : static_cast<std::int32_t>(count);
    }
    return counts;
}

bool expand_nep_batch(DeviceBatch& expanded, CudaContext& context, const DeviceBatch& source,
                      const StructureBatch& batch, double cutoff) {
    if (batch.n_structures != source.n_structures || batch.n_atoms != source.n_atoms || batch.n_structures < 0 ||
        batch.n_atoms < 0 || batch.offsets == nullptr ||
        (batch.n_structures > 0 && (batch.cells == nullptr || batch.pbc == nullptr))) {
        throw std::invalid_argument("invalid source batch for CUDA NEP expansion");
    }
    if (!std::isfinite(cutoff) || !(cutoff > 0.0)) {
        throw std::invalid_argument("CUDA NEP expansion cutoff must be positive");
    }
    if (batch.n_structures > kInt32Max || batch.n_atoms > kInt32Max) {
        throw CudaOutOfMemory("CUDA NEP expansion exceeds int32 index capacity");
    }
    ExpansionPlan plan = plan_expansion(batch, cutoff);
    if (!plan.replicated) {
        clear_expansion(expanded);
        return false;
    }
    select_device_plainly(context.device, "could not select the CUDA device");

    const std::int64_t structures = batch.n_structures;
    const std::int64_t source_atoms = batch.n_atoms;
    const std::int64_t expanded_atoms = plan.offsets.back();
    std::vector<std::int64_t> mapping(static_cast<std::size_t>(source_atoms));
    std::vector<std::int64_t> strides(static_cast<std::size_t>(source_atoms));
    std::vector<std::int32_t> replica_counts(static_cast<std::size_t>(source_atoms));
    for (std::int64_t s = 0; s < structures; ++s) {
        const std::int64_t atoms = batch.offsets[s + 1] - batch.offsets[s];
        const std::int32_t* counts = plan.counts.data() + 3 * s;
        for (std::int64_t k = 0; k < atoms; ++k) {
            const std::size_t atom = static_cast<std::size_t>(batch.offsets[s] + k);
            mapping[atom] = plan.offsets[s] + k;
            strides[atom] = atoms;
            replica_counts[atom] = counts[0] * counts[1] * counts[2];
        }
    }
    // A failure from here on leaves the record marked as not expanded.
    clear_expansion(expanded);
    expanded.n_structures = structures;
    expanded.n_atoms = expanded_atoms;

    const auto n = static_cast<std::uint64_t>(source_atoms);
    const auto big_n = static_cast<std::uint64_t>(expanded_atoms);
    const auto s_count = static_cast<std::uint64_t>(structures);
    expanded.numbers.ensure(big_n, kBatchStorage);
    expanded.positions.ensure(3 * big_n, kBatchStorage);
    expanded.cells.ensure(9 * s_count, kBatchStorage);
    expanded.pbc.ensure(3 * s_count, kBatchStorage);
    expanded.offsets.ensure(s_count + 1, kBatchStorage);
    expanded.expansion_mapping.ensure(n, kBatchStorage);
    expanded.expansion_strides.ensure(n, kBatchStorage);
    expanded.replica_counts.ensure(n, kBatchStorage);
    expanded.expansion_counts.ensure(3 * s_count, kBatchStorage);

    const cudaStream_t stream = context.stream;
    upload_batch_array(expanded.cells, plan.cells.data(), 9 * s_count, stream, "could not upload expanded NEP cells");
    upload_batch_array(expanded.pbc, plan.pbc.data(), 3 * s_count, stream, "could not upload expanded NEP pbc");
    upload_batch_array(expanded.offsets, plan.offsets.data(), s_count + 1, stream,
                       "could not upload expanded NEP offsets");
    upload_batch_array(expanded.expansion_mapping, mapping.data(), n, stream, "could not upload NEP expansion mapping");
    upload_batch_array(expanded.expansion_strides, strides.data(), n, stream, "could not upload NEP expansion strides");
    upload_batch_array(expanded.replica_counts, replica_counts.data(), n, stream,
                       "could not upload NEP expansion replica counts");
    upload_batch_array(expanded.expansion_counts, plan.counts.data(), 3 * s_count, stream,
                       "could not upload NEP expansion counts");
    if (expanded_atoms > 0) {
        ExpandNepBatchParams expand_nep_batch_params{};
        expand_nep_batch_params.structures = static_cast<int>(structures);
        expand_nep_batch_params.expanded_atoms = expanded_atoms;
        expand_nep_batch_params.numbers = static_cast<const std::int32_t*>(source.numbers);
        expand_nep_batch_params.positions = static_cast<const double*>(source.positions);
        expand_nep_batch_params.cells = static_cast<const double*>(source.cells);
        expand_nep_batch_params.offsets = static_cast<const std::int64_t*>(source.offsets);
        expand_nep_batch_params.expanded_offsets = static_cast<const std::int64_t*>(expanded.offsets);
        expand_nep_batch_params.counts = static_cast<const std::int32_t*>(expanded.expansion_counts);
        expand_nep_batch_params.expanded_numbers = expanded.numbers;
        expand_nep_batch_params.expanded_positions = expanded.positions;
        launch_checked("CUDA NEP batch expansion failed", expand_nep_batch_kernel,
                       dim3(blocks_for(expanded_atoms, kExpansionThreads)), dim3(kExpansionThreads), stream,
                       expand_nep_batch_params);
    }
    // No wait for the copies: a copy from pageable host memory has read its
    // source when cudaMemcpyAsync returns, so the local tables may go.
    expanded.host_cells = std::move(plan.cells);
    expanded.host_pbc = std::move(plan.pbc);
    expanded.host_offsets = std::move(plan.offsets);
    expanded.source_atom_count = source_atoms;
    expanded.is_expanded = true;
    return true;
}

}  // namespace velloquarin::cuda
