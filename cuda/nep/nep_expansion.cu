// Supercells of small periodic cells, so that the NEP list's minimum image is
// the only image within the cutoff.
#include <cuda_runtime.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cuda/core/batch_search.cuh"
#include "cuda/core/cell_volume.cuh"
#include "cuda/core/lattice_reduction.h"
#include "cuda/core/launch.h"
#include "cuda/nep/nep.h"

namespace velloquarin::cuda {

namespace {

constexpr int kExpansionThreads = 128;
// Index types of the expanded batch and of the NEP list are int32.
constexpr std::int64_t kInt32Max = 2147483647;
// Keeps a cell exactly two cutoffs thick at one replica.
constexpr double kImageCountSlack = 1e-12;

// A structure expanded in a reduced basis of its lattice: its rows and their
// inverse. Its atoms are folded into that cell before they are replicated.
struct NepFoldedFrame {
    double rows[9];
    double inverse[9];
};

struct ExpandNepBatchParams {
    int structures;
    std::int64_t expanded_atoms;
    const std::int32_t* numbers;
    const double* positions;
    const double* cells;
    const std::int64_t* offsets;
    const std::int64_t* expanded_offsets;
    const std::int32_t* counts;
    // Null when no structure is folded; else per structure its folded frame, or -1.
    const std::int32_t* frame_of_structure;
    const NepFoldedFrame* folded_frames;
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
    double ia = static_cast<double>(copy / (nb * nc));
    double ib = static_cast<double>((copy % (nb * nc)) / nc);
    double ic = static_cast<double>(copy % nc);
    const double* p = params.positions + 3 * atom;
    const double* cell = params.cells + 9 * static_cast<std::int64_t>(s);
    const int frame = params.frame_of_structure != nullptr ? params.frame_of_structure[s] : -1;
    if (frame >= 0) {
        // Folded by the whole reduced image t = floor(f) of its fractional
        // coordinates f, in the same sum as the replica's shift.
        const NepFoldedFrame& folded = params.folded_frames[frame];
        const double* inv = folded.inverse;
        ia -= floor(p[0] * inv[0] + p[1] * inv[3] + p[2] * inv[6]);
        ib -= floor(p[0] * inv[1] + p[1] * inv[4] + p[2] * inv[7]);
        ic -= floor(p[0] * inv[2] + p[1] * inv[5] + p[2] * inv[8]);
        cell = folded.rows;
    }
    params.expanded_numbers[t] = params.numbers[atom];
    for (int d = 0; d < 3; ++d) {
        params.expanded_positions[3 * t + d] = p[d] + ia * cell[d] + ib * cell[3 + d] + ic * cell[6 + d];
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

constexpr const char* kRangeTooLarge = "CUDA NEP periodic image range is too large";

// Replicas per axis from the inverse of a cell's rows; false when a count
// would pass int32.
bool image_counts_from_inverse(const double* inverse, double cutoff, std::array<std::int32_t, 3>& counts) {
    for (int d = 0; d < 3; ++d) {
        // Column d of the inverse is the reciprocal vector of lattice row d.
        const double reciprocal =
            std::sqrt(inverse[d] * inverse[d] + inverse[3 + d] * inverse[3 + d] + inverse[6 + d] * inverse[6 + d]);
        const double reach = 2.0 * cutoff * reciprocal;
        if (!std::isfinite(reach) || reach > static_cast<double>(kInt32Max)) {
            return false;
        }
        const double count = std::ceil(reach - kImageCountSlack);
        counts[d] = count < 2.0 ? 1 : static_cast<std::int32_t>(count);
    }
    return true;
}

// na nb nc, or kInt32Max + 1 for every product beyond int32 (all refused alike).
std::int64_t replica_count(const std::array<std::int32_t, 3>& counts) {
    const std::int64_t ab = static_cast<std::int64_t>(counts[0]) * counts[1];
    if (ab > kInt32Max) {
        return kInt32Max + 1;
    }
    return std::min(ab * counts[2], kInt32Max + 1);
}

// How a periodic structure is expanded: replicas of its given cell, or of the
// cell of a reduced basis of its lattice with its atoms folded into it.
struct ExpansionFrame {
    std::array<std::int32_t, 3> counts{1, 1, 1};
    double rows[9];  // of the cell the replicas are shifted by
    bool folded = false;
    NepFoldedFrame device{};  // folded only
};

// The work of a replicated structure is bounded before any of it is queued.
// Replicas grow as (2 cutoff)^3 over the cell's volume: diamond's primitive
// cell (two atoms, 11.4 A^3, the densest solid) takes 1,000 at a cutoff of
// 10 A, any cell of 5.7 A^3 (one atom of diamond) about 2,200. More come
// from a cell flatter than any lattice of atoms, such as a line of atoms
// 1e-3 A apart, whose atoms all neighbor each other: 8,192 of them make
// 6.7e7 pairs.
constexpr std::int64_t kMaxNepReplicas = std::int64_t{1} << 13;
// The neighbors each atom of a replicated structure finds on average, its
// density times the volume of the cutoff sphere: the pairs the NEP list
// holds and the descriptor kernels visit per atom. About 740 for diamond
// (0.18 atoms per A^3) at a cutoff of 10 A; a cell 1e-3 A thick holding two
// atoms has 14,000 at 3 A (44 s and 14 GB a call on the stand-in), one
// 1e-4 A thick 140,000.
constexpr double kMaxNepNeighborsPerAtom = 4096.0;
constexpr double kSphereVolumeFactor = 4.1887902047863905;  // 4 pi / 3

// Whether the replicas of a structure of `atoms` atoms in the frame stay
// within the bounds above; a structure without replicas always does.
bool replica_work_is_bounded(const ExpansionFrame& frame, std::int64_t atoms, double cutoff) {
    const std::int64_t replicas = replica_count(frame.counts);
    if (replicas <= 1) {
        return true;
    }
    const double sphere = kSphereVolumeFactor * cutoff * cutoff * cutoff;
    const double neighbors = static_cast<double>(atoms) / cell_volume(frame.rows) * sphere;
    return replicas <= kMaxNepReplicas && neighbors <= kMaxNepNeighborsPerAtom;
}

// A thin face of the given basis (a sheared box, an unreduced cell) costs
// replicas as a power of its skew; the reduced basis of the same lattice, with
// the atoms folded into its cell, needs only those its own thickness asks for.
// The reduced basis is taken only when it is sound (reduced_lattice_frame) and
// needs fewer replicas, so a cell that needs no change keeps its expansion and
// its values bit for bit.
ExpansionFrame periodic_expansion_frame(const double* cell, double cutoff) {
    ExpansionFrame given;
    std::copy(cell, cell + 9, given.rows);
    double inverse[9];
    if (!invert3x3(cell, inverse)) {
        throw std::invalid_argument("cannot expand a singular periodic NEP cell");
    }
    const bool given_fits = image_counts_from_inverse(inverse, cutoff, given.counts);
    if (given_fits && replica_count(given.counts) == 1) {
        return given;
    }
    LatticeFrame lattice;
    ExpansionFrame reduced;
    reduced.folded = true;
    if (reduced_lattice_frame(cell, lattice)) {
        std::copy(lattice.rows, lattice.rows + 9, reduced.rows);
        if (invert3x3(reduced.rows, reduced.device.inverse) &&
            image_counts_from_inverse(reduced.device.inverse, cutoff, reduced.counts) &&
            (!given_fits || replica_count(reduced.counts) < replica_count(given.counts))) {
            std::copy(reduced.rows, reduced.rows + 9, reduced.device.rows);
            return reduced;
        }
    }
    if (!given_fits) {
        throw std::invalid_argument(kRangeTooLarge);
    }
    return given;
}

// The host side of an expansion, filled before any device work.
struct ExpansionPlan {
    std::vector<std::int64_t> offsets{0};
    std::vector<double> cells;
    std::vector<std::int32_t> pbc;
    std::vector<std::int32_t> counts;  // 3 per structure
    // Per structure its index in folded_frames, or -1; empty when none is folded.
    std::vector<std::int32_t> frame_of_structure;
    std::vector<NepFoldedFrame> folded_frames;
    bool expanded = false;  // some structure is replicated or folded
};

void record_folded_frame(ExpansionPlan& plan, std::int64_t s, const NepFoldedFrame& frame) {
    if (plan.frame_of_structure.empty()) {
        plan.frame_of_structure.assign(static_cast<std::size_t>(s), -1);
    }
    // Below the structure count, itself within int32.
    plan.frame_of_structure.push_back(static_cast<std::int32_t>(plan.folded_frames.size()));
    plan.folded_frames.push_back(frame);
}

ExpansionPlan plan_expansion(const StructureBatch& batch, double cutoff) {
    ExpansionPlan plan;
    plan.cells.reserve(9 * static_cast<std::size_t>(batch.n_structures));
    plan.pbc.reserve(3 * static_cast<std::size_t>(batch.n_structures));
    plan.counts.reserve(3 * static_cast<std::size_t>(batch.n_structures));
    std::int64_t total = 0;
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        const std::int32_t* flags = batch.pbc + 3 * s;
        const double* cell = batch.cells + 9 * s;
        ExpansionFrame frame;
        std::copy(cell, cell + 9, frame.rows);
        const std::int64_t atoms = batch.offsets[s + 1] - batch.offsets[s];
        if (nep_periodicity(flags) == NepPeriodicity::full) {
            frame = periodic_expansion_frame(cell, cutoff);
        }
        const std::array<std::int32_t, 3>& counts = frame.counts;
        const std::int64_t replicas = replica_count(counts);
        if (replicas > kInt32Max ||
            (atoms > 0 && replicas > (std::numeric_limits<std::int64_t>::max() - total) / atoms)) {
            throw CudaOutOfMemory("CUDA NEP expanded batch is too large");
        }
        const std::int64_t copies = replicas * atoms;
        if (total > kInt32Max || copies > kInt32Max || total + copies > kInt32Max) {
            throw CudaOutOfMemory("CUDA NEP expanded batch exceeds int32 index capacity");
        }
        if (!replica_work_is_bounded(frame, atoms, cutoff)) {
            throw std::invalid_argument(kRangeTooLarge);
        }
        total += copies;
        plan.offsets.push_back(total);
        for (int row = 0; row < 3; ++row) {
            for (int d = 0; d < 3; ++d) {
                plan.cells.push_back(counts[row] * frame.rows[3 * row + d]);
            }
        }
        plan.pbc.insert(plan.pbc.end(), flags, flags + 3);
        plan.counts.insert(plan.counts.end(), counts.begin(), counts.end());
        if (frame.folded) {
            record_folded_frame(plan, s, frame.device);
        } else if (!plan.frame_of_structure.empty()) {
            plan.frame_of_structure.push_back(-1);
        }
        plan.expanded = plan.expanded || replicas > 1 || frame.folded;
    }
    return plan;
}

// Where the kernel finds the folded frames; both null when none is folded.
struct DeviceFoldedFrames {
    const std::int32_t* frame_of_structure = nullptr;
    const NepFoldedFrame* frames = nullptr;
};

// The folded frames and then the frame of each structure, staged in
// `staging` (which must outlive the copy) and copied in one into the
// context's workspace: nothing else holds it between the expansion and its
// kernel, and later users are ordered after both on the stream. At most
// 2^31 - 1 structures: the bytes fit 64 bits with room to spare.
DeviceFoldedFrames upload_folded_frames(CudaContext& context, const ExpansionPlan& plan,
                                        std::vector<std::byte>& staging) {
    staging.clear();
    if (plan.folded_frames.empty()) {
        return {};
    }
    const std::size_t frame_bytes = plan.folded_frames.size() * sizeof(NepFoldedFrame);
    const std::size_t index_bytes = plan.frame_of_structure.size() * sizeof(std::int32_t);
    staging.resize(frame_bytes + index_bytes);
    std::memcpy(staging.data(), plan.folded_frames.data(), frame_bytes);
    std::memcpy(staging.data() + frame_bytes, plan.frame_of_structure.data(), index_bytes);
    auto* device = static_cast<std::byte*>(context.ensure_workspace(staging.size()));
    check_cuda(cudaMemcpyAsync(device, staging.data(), staging.size(), cudaMemcpyHostToDevice, context.stream),
               "could not upload NEP expansion frames");
    return {reinterpret_cast<const std::int32_t*>(device + frame_bytes),
            reinterpret_cast<const NepFoldedFrame*>(device)};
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
    if (!image_counts_from_inverse(inverse, cutoff, counts)) {
        throw std::invalid_argument(kRangeTooLarge);
    }
    return counts;
}

bool expand_nep_batch(DeviceBatch& expanded, CudaContext& context, const DeviceBatch& source,
                      const StructureBatch& batch, double cutoff) {
    if (batch.n_structures != source.n_structures || batch.n_atoms != source.n_atoms || batch.n_structures < 0 ||
        batch.n_atoms < 0 || batch.offsets == nullptr ||
        (batch.n_structures > 0 && (batch.cells == nullptr || batch.pbc == nullptr)) ||
        !offsets_partition_atoms(batch)) {
        throw std::invalid_argument("invalid source batch for CUDA NEP expansion");
    }
    if (!std::isfinite(cutoff) || !(cutoff > 0.0)) {
        throw std::invalid_argument("CUDA NEP expansion cutoff must be positive");
    }
    if (batch.n_structures > kInt32Max || batch.n_atoms > kInt32Max) {
        throw CudaOutOfMemory("CUDA NEP expansion exceeds int32 index capacity");
    }
    ExpansionPlan plan = plan_expansion(batch, cutoff);
    if (!plan.expanded) {
        clear_expansion(expanded);
        return false;
    }
    select_device_plainly(context.device, "could not select the CUDA device");

    const std::int64_t structures = batch.n_structures;
    const std::int64_t source_atoms = batch.n_atoms;
    const std::int64_t expanded_atoms = plan.offsets.back();
    // The previous expansion's copies have passed: its call waited for its
    // download.
    DeviceBatch::ExpansionStaging& staging = expanded.host_expansion_staging;
    std::vector<std::int64_t>& mapping = staging.mapping;
    std::vector<std::int64_t>& strides = staging.strides;
    std::vector<std::int32_t>& replica_counts = staging.replica_counts;
    mapping.resize(static_cast<std::size_t>(source_atoms));
    strides.resize(static_cast<std::size_t>(source_atoms));
    replica_counts.resize(static_cast<std::size_t>(source_atoms));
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
    staging.counts = std::move(plan.counts);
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
    upload_batch_array(expanded.expansion_counts, staging.counts.data(), 3 * s_count, stream,
                       "could not upload NEP expansion counts");
    if (expanded_atoms > 0) {
        const DeviceFoldedFrames folded = upload_folded_frames(context, plan, staging.folded_frames);
        ExpandNepBatchParams expand_nep_batch_params{};
        expand_nep_batch_params.structures = static_cast<int>(structures);
        expand_nep_batch_params.expanded_atoms = expanded_atoms;
        expand_nep_batch_params.numbers = static_cast<const std::int32_t*>(source.numbers);
        expand_nep_batch_params.positions = static_cast<const double*>(source.positions);
        expand_nep_batch_params.cells = static_cast<const double*>(source.cells);
        expand_nep_batch_params.offsets = static_cast<const std::int64_t*>(source.offsets);
        expand_nep_batch_params.expanded_offsets = static_cast<const std::int64_t*>(expanded.offsets);
        expand_nep_batch_params.counts = static_cast<const std::int32_t*>(expanded.expansion_counts);
        expand_nep_batch_params.frame_of_structure = folded.frame_of_structure;
        expand_nep_batch_params.folded_frames = folded.frames;
        expand_nep_batch_params.expanded_numbers = expanded.numbers;
        expand_nep_batch_params.expanded_positions = expanded.positions;
        launch_checked("CUDA NEP batch expansion failed", expand_nep_batch_kernel,
                       dim3(blocks_for(expanded_atoms, kExpansionThreads)), dim3(kExpansionThreads), stream,
                       expand_nep_batch_params);
    }
    // No wait for the copies: their sources stay with the record.
    expanded.host_cells = std::move(plan.cells);
    expanded.host_pbc = std::move(plan.pbc);
    expanded.host_offsets = std::move(plan.offsets);
    expanded.source_atom_count = source_atoms;
    expanded.is_expanded = true;
    return true;
}

}  // namespace velloquarin::cuda
