// Host drivers of "EAD" and "LodeSphericalExpansion": checks, sizes, the EAD
// graph, the LODE reciprocal vectors, radial tables and chunks of the
// reciprocal sum, the uploads of their states, the launches and the download.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "cuda/core/cell_volume.cuh"
#include "cuda/core/checked_sizes.h"
#include "cuda/core/cleared_output.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/finite_values.h"
#include "cuda/core/lattice_reduction.h"
#include "cuda/core/launch.h"
#include "cuda/core/result_width.h"
#include "cuda/extended/extended_descriptors_ead_lode.h"
#include "cuda/extended/extended_descriptors_ead_lode_kernels.cuh"
#include "cuda/local/gto_radial_basis.h"

namespace velloquarin::cuda {

namespace {

constexpr const char* kEadTooLarge = "CUDA EAD descriptor is too large for index types";
constexpr const char* kLodeTooLarge = "CUDA LODE descriptor is too large for index types";
constexpr const char* kOutputTooLarge = "requested CUDA output buffer is too large";
constexpr const char* kGridTooLarge = "CUDA LODE reciprocal grid is too large";
constexpr const char* kTooManyKVectors = "CUDA LODE k_cutoff gives too many reciprocal vectors";
constexpr double kTwoPi = 6.283185307179586;
// Cells whose determinant is smaller have no usable reciprocal lattice.
constexpr double kSingularCellDeterminant = 1e-14;
// Candidate lattice points of one structure's reciprocal box: about 2^27
// candidates take seconds to scan on the host.
constexpr double kLodeMaxGridPoints = 134217728.0;
// A basis whose candidate box holds more than this many times the reduced
// basis's is listed in the reduced one. A sheared cell such as rows (3, 0,
// 0), (2.9, 0.6, 0), (-1.4, 0.5, 2.7) scans 1.7 times the candidates and
// loses no digits; a small crystal given as U R with max |U| 3 scans 16
// times as many, with max |U| 90 57,000 times.
constexpr double kLodeSkewFactor = 4.0;
// A merged chunk keeps at least this share of its tables useful: the phase
// slots of a structure with fewer k vectors than the chunk's stride are idle.
constexpr std::int64_t kLodePaddingFactor = 2;

double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void cross(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

double cross_length(const double* a, const double* b) {
    double c[3];
    cross(a, b, c);
    return std::sqrt(dot(c, c));
}

// Points along one reciprocal axis: max(1, ceil(length / V* * k_cutoff)),
// infinite where that is not finite or beyond int32.
double axis_count(double face, double reciprocal_volume, double k_cutoff) {
    const double count = std::ceil((face / reciprocal_volume) * k_cutoff);
    if (!std::isfinite(count) || count > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<double>::infinity();
    }
    return count < 1.0 ? 1.0 : count;
}

// A basis of a structure's lattice in which its k vectors are listed: the
// reciprocal rows b_i, the candidate counts along them and the volume V that
// the amplitudes take.
struct LodeKFrame {
    double b[3][3];
    double counts[3];
    double volume;
};

LodeKFrame lode_k_frame_of(const double* rows, double k_cutoff) {
    double inv[9];
    invert_cell_matrix(rows, inv);
    LodeKFrame frame;
    for (int i = 0; i < 3; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            frame.b[i][axis] = kTwoPi * inv[3 * axis + i];
        }
    }
    double b23[3];
    cross(frame.b[1], frame.b[2], b23);
    const double reciprocal_volume = std::fabs(dot(frame.b[0], b23));
    frame.counts[0] = axis_count(std::sqrt(dot(b23, b23)), reciprocal_volume, k_cutoff);
    frame.counts[1] = axis_count(cross_length(frame.b[2], frame.b[0]), reciprocal_volume, k_cutoff);
    frame.counts[2] = axis_count(cross_length(frame.b[0], frame.b[1]), reciprocal_volume, k_cutoff);
    frame.volume = cell_volume(rows);
    return frame;
}

double candidate_points(const LodeKFrame& frame) {
    return (2.0 * frame.counts[0] + 1.0) * (2.0 * frame.counts[1] + 1.0) * (2.0 * frame.counts[2] + 1.0);
}

// The given rows, unless a reduced basis of the same lattice (one rule with
// the graphs and NEP: reduced_lattice_frame) scans fewer than a
// kLodeSkewFactor-th of their candidates, or they are beyond the grid bound:
// a skewed basis costs a scan of as many candidates per k vector kept, and
// the digits of each k, whose coefficients along its long reciprocal rows
// cancel (a small crystal given with max |U| 90 lost them to 1.4e-11). A
// nearly reduced basis keeps its k vectors bit for bit.
LodeKFrame lode_k_frame(const double* cell, double k_cutoff) {
    const LodeKFrame given = lode_k_frame_of(cell, k_cutoff);
    const bool given_fits = candidate_points(given) <= kLodeMaxGridPoints;
    LatticeFrame lattice;
    if (reduced_lattice_frame(cell, lattice) && !is_identity_change(lattice.change)) {
        const LodeKFrame reduced = lode_k_frame_of(lattice.rows, k_cutoff);
        const double points = candidate_points(reduced);
        if (points <= kLodeMaxGridPoints && (!given_fits || candidate_points(given) > kLodeSkewFactor * points)) {
            return reduced;
        }
    }
    if (!given_fits) {
        throw CudaOutOfMemory(kGridTooLarge);
    }
    return given;
}

// Appends one vector of every +-k pair of the frame's lattice with 0 < |k| <
// k_cutoff to `tables`, at most `room` of them, in the order of the
// half-space loops over the frame's coefficients; returns their count.
std::int64_t append_reciprocal_vectors(const LodeKFrame& frame, double k_cutoff, std::int64_t room,
                                       LodeKTables& tables) {
    const int n1 = static_cast<int>(frame.counts[0]);
    const int n2 = static_cast<int>(frame.counts[1]);
    const int n3 = static_cast<int>(frame.counts[2]);
    const double limit = k_cutoff * k_cutoff;
    std::int64_t count = 0;
    auto visit = [&](int i, int j, int l) {
        double k[3];
        for (int axis = 0; axis < 3; ++axis) {
            k[axis] = i * frame.b[0][axis] + j * frame.b[1][axis] + l * frame.b[2][axis];
        }
        const double squared = dot(k, k);
        if (limit > squared) {
            if (++count > room) {
                throw CudaOutOfMemory(kTooManyKVectors);
            }
            tables.vectors.insert(tables.vectors.end(), k, k + 3);
            tables.norms.push_back(std::sqrt(squared));
        }
    };
    // One of every +-k pair: the half-space i > 0, or i = 0 and j > 0, or
    // i = j = 0 and l > 0.
    for (int l = 1; l <= n3; ++l) {
        visit(0, 0, l);
    }
    for (int j = 1; j <= n2; ++j) {
        for (int l = -n3; l <= n3; ++l) {
            visit(0, j, l);
        }
    }
    for (int i = 1; i <= n1; ++i) {
        for (int j = -n2; j <= n2; ++j) {
            for (int l = -n3; l <= n3; ++l) {
                visit(i, j, l);
            }
        }
    }
    return count;
}

LodeRadialTables lode_radial_tables(std::int32_t radial_count, double radius, int max_angular) {
    LodeRadialTables tables;
    for (int l = 0; l <= max_angular; ++l) {
        const GtoRadialBasis basis(radial_count, radius, l);
        if (l == 0) {
            tables.widths = basis.widths;
            tables.prefactors = basis.prefactors;
        }
        append_channel_tables(tables, basis);
    }
    return tables;
}

// A table of the batch, into an array that grows only.
template <class Element>
void upload_batch_table(DeviceAllocation<Element>& target, const std::vector<Element>& host, cudaStream_t stream,
                        const char* message) {
    upload_into(target, host.data(), host.size(), stream, GrowthMessages{message, message, nullptr}, message);
}

void upload_lode_k_tables(CudaContext& context, LodeState& state, LodeKTables k_tables) {
    // The previous call's copies have passed: its download waited for them.
    state.k_tables = std::move(k_tables);
    LodeDeviceTables& tables = state.tables;
    upload_batch_table(tables.k_offsets, state.k_tables.offsets, context.stream, "could not upload LODE k offsets");
    upload_batch_table(tables.k_vectors, state.k_tables.vectors, context.stream, "could not upload LODE k vectors");
    upload_batch_table(tables.k_norms, state.k_tables.norms, context.stream, "could not upload LODE k norms");
    upload_batch_table(tables.k_volumes, state.k_tables.volumes, context.stream, "could not upload LODE cell volumes");
}

}  // namespace

// ------------------------------------------------------------------ EAD

void check_ead_settings(const EadSettings& settings) {
    if (settings.max_angular < 0 || settings.max_angular > kEadMaxAngular || settings.cutoff <= 0.0 ||
        settings.eta.empty() || settings.centers.empty()) {
        throw std::invalid_argument("invalid CUDA EAD parameters");
    }
    // The features are scaled by 1 / Rc^(2l), as the kernel forms it: below
    // about 1e-19 (L = 8) Rc^16 is 0 and the features 0 / 0.
    if (!(std::pow(settings.cutoff, 2.0 * settings.max_angular) > 0.0)) {
        throw std::invalid_argument("CUDA EAD Rc is too small for its scale 1 / Rc^(2 L)");
    }
    // exp(-eta (d - Rs)^2) of a negative eta grows without bound (eta -1000
    // overflows within 3 A), and a width or centre that is not finite gives
    // NaN.
    if (!all_finite(settings.eta) ||
        std::any_of(settings.eta.begin(), settings.eta.end(), [](double width) { return width < 0.0; })) {
        throw std::invalid_argument("CUDA EAD eta must be finite and not negative");
    }
    if (!all_finite(settings.centers)) {
        throw std::invalid_argument("CUDA EAD Rs must be finite");
    }
}

std::int64_t ead_feature_count(const EadSettings& settings) {
    const std::int64_t eta = checked_int32(settings.eta.size(), kEadTooLarge);
    const std::int64_t centers = checked_int32(settings.centers.size(), kEadTooLarge);
    return checked_multiply(checked_multiply(centers, std::int64_t{settings.max_angular} + 1, kEadTooLarge), eta,
                            kEadTooLarge);
}

void build_ead_graph(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                     const EadSettings& settings) {
    build_neighbor_graph(graph, context, batch, host, settings.cutoff, /*image_tie_break=*/true,
                         /*float32_vectors=*/false, /*include_self=*/false, /*wrap_positions=*/true,
                         /*inclusive_cutoff=*/true, GraphOrdering::dpa);
}

void build_ead_state(CudaContext& context, EadState& state) {
    const EadSettings& settings = state.settings;
    EadDeviceTables& tables = state.tables;
    tables.eta = upload_device(settings.eta, context.stream, "could not upload EAD eta");
    tables.centers = upload_device(settings.centers, context.stream, "could not upload EAD centers");

    EadParams& kernel = state.kernel;
    kernel.cutoff = settings.cutoff;
    kernel.eta = tables.eta.get();
    kernel.eta_count = static_cast<std::int32_t>(settings.eta.size());
    kernel.centers = tables.centers.get();
    kernel.center_count = static_cast<std::int32_t>(settings.centers.size());
    kernel.max_angular = settings.max_angular;
}

HostValues compute_ead_values(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                              const StructureBatch& host, const EadState& state) {
    const std::int64_t feature_count = ead_feature_count(state.settings);
    const std::int64_t value_count = checked_multiply(host.n_atoms, feature_count, kOutputTooLarge);
    double* output = cleared_output(context, value_count, "could not clear CUDA EAD output");
    if (value_count > 0) {
        EadParams ead_params = state.kernel;
        ead_params.graph = pair_graph_view(batch, graph);
        ead_params.n_atoms = host.n_atoms;
        ead_params.out = output;
        launch_checked("CUDA EAD kernel launch failed", ead_kernel, dim3(blocks_for(host.n_atoms, kEadThreads)),
                       dim3(kEadThreads), context.stream, ead_params);
    }
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

// ------------------------------------------------------------------ LODE

void check_lode_settings(const LodeSettings& settings) {
    if (!positive_finite(settings.cutoff) || !positive_finite(settings.density_width) || settings.max_radial < 0 ||
        settings.max_angular < 0 || settings.max_angular > kLodeMaxAngular || !positive_finite(settings.k_cutoff) ||
        settings.exponent < kLodeMinExponent || settings.exponent > kLodeMaxExponent ||
        !positive_finite(settings.radial_radius)) {
        throw std::invalid_argument("invalid CUDA LODE parameters");
    }
}

std::int64_t lode_feature_count(const LodeSettings& settings) {
    const std::int64_t species = checked_int32(settings.species.size(), kLodeTooLarge);
    const std::int64_t radial = std::int64_t{settings.max_radial} + 1;
    const std::int64_t channels = (std::int64_t{settings.max_angular} + 1) * (settings.max_angular + 1);
    return checked_multiply(checked_multiply(species * species, radial, kLodeTooLarge), channels, kLodeTooLarge);
}

void invert_cell_matrix(const double* a, double* inv) {
    const double det =
        (a[4] * a[8] - a[5] * a[7]) * a[0] - (a[3] * a[8] - a[6] * a[5]) * a[1] + (a[3] * a[7] - a[6] * a[4]) * a[2];
    if (!std::isfinite(det) || std::fabs(det) < kSingularCellDeterminant) {
        throw std::invalid_argument("cell matrix is singular");
    }
    inv[0] = (a[8] * a[4] - a[5] * a[7]) / det;
    inv[1] = (a[2] * a[7] - a[8] * a[1]) / det;
    inv[2] = (a[5] * a[1] - a[4] * a[2]) / det;
    inv[3] = (a[5] * a[6] - a[3] * a[8]) / det;
    inv[4] = (a[8] * a[0] - a[6] * a[2]) / det;
    inv[5] = (a[3] * a[2] - a[5] * a[0]) / det;
    inv[6] = (a[3] * a[7] - a[6] * a[4]) / det;
    inv[7] = (a[6] * a[1] - a[0] * a[7]) / det;
    inv[8] = (a[4] * a[0] - a[3] * a[1]) / det;
}

LodeKTables lode_k_tables(const StructureBatch& host, double k_cutoff) {
    LodeKTables tables;
    tables.offsets.push_back(0);
    for (std::int64_t j = 0; j < host.n_structures; ++j) {
        const LodeKFrame frame = lode_k_frame(host.cells + 9 * j, k_cutoff);
        const std::int64_t count =
            append_reciprocal_vectors(frame, k_cutoff, kLodeMaxKVectors - tables.offsets.back(), tables);
        if (count == 0) {
            throw std::invalid_argument("no LODE reciprocal vectors for the current cell and k_cutoff");
        }
        tables.offsets.push_back(tables.offsets.back() + count);
        tables.volumes.push_back(frame.volume);
    }
    return tables;
}

namespace {

// Kummer's branch of a transform serves n' > l with n' - l odd; its series
// is longest at the widest such primitive and the longest k vector, below
// k_cutoff. Refused before the basis's tables go to the device.
void check_lode_series(const LodeSettings& settings, const LodeRadialTables& radial) {
    const double kappa = settings.k_cutoff;
    for (std::size_t n = 1; n < radial.widths.size(); ++n) {
        const auto lowest_order = static_cast<int>((n - 1) % 2);
        if (lowest_order > settings.max_angular) {
            continue;
        }
        const double sigma = radial.widths[n];
        const double z = sigma * ((kappa * (-kappa / 2.0)) * sigma);
        if (z < kKummerLimit && !(kummer_term_limit(-z) <= kLodeMaxSeriesTerms)) {
            throw std::invalid_argument("CUDA LODE radial series are too long for radial_radius and k_cutoff");
        }
    }
}

// Every term of the potential G is monotonic in |k| (the powers of x = w^2
// k^2 / 2 and sqrt(pi / x) on one side, e^-x, erfc and E1 on the other), so
// an overflow, or a 0 x infinity, starts at the shortest or the longest k
// vector of a structure: the amplitudes of a density_width are finite when
// they are there.
void check_lode_potential(const LodeSettings& settings, const LodeKTables& k_tables) {
    for (std::size_t j = 0; j + 1 < k_tables.offsets.size(); ++j) {
        const auto first = k_tables.norms.begin() + k_tables.offsets[j];
        const auto last = k_tables.norms.begin() + k_tables.offsets[j + 1];
        const auto [shortest, longest] = std::minmax_element(first, last);
        for (const double kappa : {*shortest, *longest}) {
            if (!std::isfinite(lode_amplitude(k_tables.volumes[j], kappa, settings.density_width, settings.exponent))) {
                throw std::invalid_argument("CUDA LODE density_width gives a potential that is not finite");
            }
        }
    }
}

// This call's reciprocal vectors, checked, then the width of its rows.
LodeKTables checked_lode_k_tables(const StructureBatch& host, const LodeSettings& settings) {
    LodeKTables k_tables = lode_k_tables(host, settings.k_cutoff);
    check_lode_potential(settings, k_tables);
    check_result_width(host.n_atoms, lode_feature_count(settings));
    return k_tables;
}

}  // namespace

void build_lode_state(CudaContext& context, const StructureBatch& host, LodeState& state) {
    const LodeSettings& settings = state.settings;
    const std::int64_t radial_count = std::int64_t{settings.max_radial} + 1;
    state.radial =
        lode_radial_tables(static_cast<std::int32_t>(radial_count), settings.radial_radius, settings.max_angular);
    check_lode_series(settings, state.radial);
    LodeKTables k_tables = checked_lode_k_tables(host, settings);

    LodeDeviceTables& tables = state.tables;
    const LodeRadialTables& radial = state.radial;
    tables.species = upload_device(settings.species, context.stream, "could not upload LODE species");
    upload_lode_k_tables(context, state, std::move(k_tables));
    tables.widths = upload_device(radial.widths, context.stream, "could not upload LODE radial widths");
    tables.prefactors = upload_device(radial.prefactors, context.stream, "could not upload LODE radial prefactors");
    tables.gamma_values = upload_device(radial.gamma_values, context.stream, "could not upload LODE gamma values");
    tables.gamma_denominators =
        upload_device(radial.gamma_denominators, context.stream, "could not upload LODE gamma denominators");
    tables.orthonormalization =
        upload_device(radial.orthonormalization, context.stream, "could not upload LODE radial orthonormalization");

    LodeExactParams& kernel = state.kernel;
    kernel.species = tables.species.get();
    kernel.species_count = static_cast<std::int32_t>(settings.species.size());
    kernel.radial_count = static_cast<std::int32_t>(radial_count);
    kernel.max_angular = settings.max_angular;
    kernel.density_width = settings.density_width;
    kernel.exponent = settings.exponent;
    kernel.widths = tables.widths.get();
    kernel.prefactors = tables.prefactors.get();
    kernel.gamma_values = tables.gamma_values.get();
    kernel.gamma_denominators = tables.gamma_denominators.get();
    kernel.orthonormalization = tables.orthonormalization.get();
    kernel.feature_count = lode_feature_count(settings);
}

void reuse_lode_state(CudaContext& context, const StructureBatch& host, LodeState& state) {
    upload_lode_k_tables(context, state, checked_lode_k_tables(host, state.settings));
}

namespace {

// Workspace doubles of the tables per k vector of a chunk, the phases apart;
// with the structure factors when the chunk holds its own.
std::int64_t lode_doubles_per_k(const LodeExactParams& kernel, bool chunk_factors) {
    const std::int64_t l_count = std::int64_t{kernel.max_angular} + 1;
    return 1 + spherical_harmonics_count(kernel.max_angular) + legendre_count(kernel.max_angular) +
           2 * l_count * kernel.radial_count + (chunk_factors ? 2 * std::int64_t{kernel.species_count} : 0);
}

std::int64_t lode_chunk_doubles(const LodeChunk& chunk, std::int64_t doubles_per_k) {
    const std::int64_t k_count = chunk.end_k - chunk.first_k;
    const std::int64_t slots = checked_multiply(lode_phase_tiles(chunk.end_atom - chunk.first_atom) * kLodePhaseTile,
                                                chunk.stride, kLodeTooLarge);
    return checked_add(checked_multiply(k_count, doubles_per_k, kLodeTooLarge),
                       checked_multiply(slots, std::int64_t{2}, kLodeTooLarge), kLodeTooLarge);
}

// Consecutive structures with atoms share a chunk while its tables fit the
// budget and padding takes at most half of them; a structure too large for
// the budget alone is cut into runs of its k vectors (one at least).
// Structures without atoms need no tables (their k vectors between two
// merged structures ride along).
std::vector<LodeChunk> plan_lode_chunks(const StructureBatch& host, const std::vector<std::int64_t>& k_offsets,
                                        std::int64_t doubles_per_k, std::int64_t budget) {
    std::vector<LodeChunk> chunks;
    bool open = false;
    LodeChunk current{};
    std::int64_t useful = 0;  // doubles of the open chunk that are not padding
    for (std::int64_t j = 0; j < host.n_structures; ++j) {
        const std::int64_t atoms = host.offsets[j + 1] - host.offsets[j];
        if (atoms == 0) {
            continue;
        }
        LodeChunk whole{j,
                        j + 1,
                        host.offsets[j],
                        host.offsets[j + 1],
                        k_offsets[j],
                        k_offsets[j + 1],
                        k_offsets[j + 1] - k_offsets[j]};
        const std::int64_t whole_doubles = lode_chunk_doubles(whole, doubles_per_k);
        if (open) {
            LodeChunk merged = current;
            merged.end_structure = whole.end_structure;
            merged.end_atom = whole.end_atom;
            merged.end_k = whole.end_k;
            merged.stride = std::max(current.stride, whole.stride);
            const std::int64_t merged_doubles = lode_chunk_doubles(merged, doubles_per_k);
            const std::int64_t merged_useful = checked_add(useful, whole_doubles, kLodeTooLarge);
            if (merged_doubles <= budget && merged_doubles <= kLodePaddingFactor * merged_useful) {
                current = merged;
                useful = merged_useful;
                continue;
            }
            chunks.push_back(current);
            open = false;
        }
        if (whole_doubles <= budget) {
            current = whole;
            useful = whole_doubles;
            open = true;
            continue;
        }
        // One k vector costs its tables and a phase per atom.
        const std::int64_t per_k = lode_chunk_doubles(LodeChunk{j, j + 1, 0, atoms, 0, 1, 1}, doubles_per_k);
        const std::int64_t run = std::max<std::int64_t>(1, budget / per_k);
        for (std::int64_t first = whole.first_k; first < whole.end_k; first += run) {
            LodeChunk part = whole;
            part.first_k = first;
            part.end_k = std::min(whole.end_k, first + run);
            part.stride = part.end_k - part.first_k;
            chunks.push_back(part);
        }
    }
    if (open) {
        chunks.push_back(current);
    }
    return chunks;
}

// The chunks of a call under a workspace plan and the doubles they take: the
// largest chunk's tables, then the call's structure factors.
struct LodeCallPlan {
    std::vector<LodeChunk> chunks;
    std::int64_t chunk_doubles = 0;
    std::int64_t factor_doubles = 0;

    std::int64_t total_doubles() const { return checked_add(chunk_doubles, factor_doubles, kLodeTooLarge); }
};

LodeCallPlan plan_lode_call(const StructureBatch& host, const std::vector<std::int64_t>& k_offsets,
                            const LodeExactParams& kernel, const LodeWorkspacePlan& plan) {
    LodeCallPlan call;
    const std::int64_t doubles_per_k = lode_doubles_per_k(kernel, !plan.call_factors);
    call.chunks = plan_lode_chunks(host, k_offsets, doubles_per_k, plan.chunk_doubles);
    for (const LodeChunk& chunk : call.chunks) {
        call.chunk_doubles = std::max(call.chunk_doubles, lode_chunk_doubles(chunk, doubles_per_k));
    }
    if (plan.call_factors) {
        call.factor_doubles = checked_multiply(2 * std::int64_t{kernel.species_count}, k_offsets.back(), kLodeTooLarge);
    }
    return call;
}

// The next plan after `failed` could not have its workspace: half the chunk
// tables, and once a chunk holds a single k vector, the structure factors per
// chunk; false when no plan would take less.
bool smaller_lode_plan(const StructureBatch& host, const std::vector<std::int64_t>& k_offsets,
                       const LodeExactParams& kernel, const LodeCallPlan& failed, LodeWorkspacePlan& plan) {
    LodeWorkspacePlan halved = plan;
    halved.chunk_doubles = failed.chunk_doubles / 2;
    if (plan_lode_call(host, k_offsets, kernel, halved).total_doubles() < failed.total_doubles()) {
        plan = halved;
        return true;
    }
    if (plan.call_factors) {
        LodeWorkspacePlan per_chunk{failed.total_doubles() / 2, false};
        if (plan_lode_call(host, k_offsets, kernel, per_chunk).total_doubles() < failed.total_doubles()) {
            plan = per_chunk;
            return true;
        }
    }
    return false;
}

// The workspace of the call under the state's plan, or under smaller plans
// while the device refuses it; the plan that fits stays with the state, so
// that the next call of the same batch allocates nothing.
double* lode_workspace(CudaContext& context, const StructureBatch& host, LodeState& state,
                       const LodeExactParams& kernel, LodeCallPlan& call) {
    const std::vector<std::int64_t>& k_offsets = state.k_tables.offsets;
    for (;;) {
        call = plan_lode_call(host, k_offsets, kernel, state.plan);
        const std::int64_t bytes =
            checked_multiply(call.total_doubles(), static_cast<std::int64_t>(sizeof(double)), kLodeTooLarge);
        try {
            return static_cast<double*>(context.ensure_workspace(static_cast<std::uint64_t>(bytes)));
        } catch (const CudaOutOfMemory& error) {
            if (!error.is_refused_allocation() || !smaller_lode_plan(host, k_offsets, kernel, call, state.plan)) {
                throw;
            }
        }
    }
}

// The chunk's tables, one after another in the workspace: the phases first,
// so that their tiles start on the allocation's alignment; the structure
// factors last, when the chunk holds its own.
LodeChunkTables cut_lode_workspace(double* workspace, const LodeChunk& chunk, const LodeExactParams& kernel) {
    const std::int64_t k_count = chunk.end_k - chunk.first_k;
    const std::int64_t radial = (std::int64_t{kernel.max_angular} + 1) * kernel.radial_count;
    const std::int64_t phase_slots =
        lode_phase_tiles(chunk.end_atom - chunk.first_atom) * kLodePhaseTile * chunk.stride;
    LodeChunkTables tables;
    tables.phases = workspace;
    tables.amplitudes = tables.phases + 2 * phase_slots;
    tables.harmonics = tables.amplitudes + k_count;
    tables.legendre = tables.harmonics + k_count * spherical_harmonics_count(kernel.max_angular);
    tables.transforms = tables.legendre + k_count * legendre_count(kernel.max_angular);
    tables.radial_sums = tables.transforms + k_count * radial;
    tables.factors = tables.radial_sums + k_count * radial;
    return tables;
}

// (C, D) of every neighbour species and k vector of the factor range: one
// thread each.
void launch_lode_structure_factors(CudaContext& context, const LodeExactParams& params) {
    launch_checked(
        "CUDA LODE kernel launch failed", lode_structure_factors_kernel,
        dim3(blocks_for(checked_multiply(params.factor_range.count, std::int64_t{params.species_count}, kLodeTooLarge),
                        kLodeAtomThreads)),
        dim3(kLodeAtomThreads), context.stream, params);
}

// The k tables and the phases (and the structure factors, when the chunk
// holds its own), then the output values, of one chunk.
void launch_lode_chunk(CudaContext& context, const LodeExactParams& params, bool chunk_factors) {
    const LodeChunk& chunk = params.chunk;
    const std::int64_t k_count = chunk.end_k - chunk.first_k;
    const std::int64_t radial_items = k_count * (params.max_angular + 1) * params.radial_count;
    const std::int64_t atoms = chunk.end_atom - chunk.first_atom;
    const std::int64_t value_groups =
        checked_multiply(lode_phase_tiles(atoms) * kLodePhaseTile,
                         std::int64_t{params.species_count} * lode_order_groups(params.max_angular) *
                             lode_radial_groups(params.radial_count),
                         kLodeTooLarge);
    const dim3 table_block(kLodeTableThreads);
    const dim3 atom_block(kLodeAtomThreads);
    launch_checked("CUDA LODE kernel launch failed", lode_wave_tables_kernel,
                   dim3(blocks_for(k_count, kLodeTableThreads)), table_block, context.stream, params);
    launch_checked("CUDA LODE kernel launch failed", lode_radial_transforms_kernel,
                   dim3(blocks_for(radial_items, kLodeTableThreads)), table_block, context.stream, params);
    launch_checked("CUDA LODE kernel launch failed", lode_radial_sums_kernel,
                   dim3(blocks_for(radial_items, kLodeTableThreads)), table_block, context.stream, params);
    launch_checked(
        "CUDA LODE kernel launch failed", lode_phases_kernel,
        dim3(blocks_for(checked_multiply(lode_phase_tiles(atoms), chunk.stride, kLodeTooLarge), kLodeAtomThreads)),
        atom_block, context.stream, params);
    if (chunk_factors) {
        launch_lode_structure_factors(context, params);
    }
    launch_checked("CUDA LODE kernel launch failed", lode_exact_kernel,
                   dim3(blocks_for(value_groups, kLodeAtomThreads)), atom_block, context.stream, params);
}

}  // namespace

HostValues compute_lode_values(CudaContext& context, const DeviceBatch& batch, const StructureBatch& host,
                               LodeState& state) {
    const std::int64_t value_count = checked_multiply(host.n_atoms, state.kernel.feature_count, kOutputTooLarge);
    double* output = cleared_output(context, value_count, "could not clear CUDA LODE output");
    if (value_count > 0) {
        LodeExactParams params = state.kernel;
        params.numbers = batch.numbers;
        params.positions = batch.positions;
        params.offsets = batch.offsets;
        // Growth may have moved the batch's tables.
        params.k_offsets = state.tables.k_offsets.get();
        params.k_vectors = state.tables.k_vectors.get();
        params.k_norms = state.tables.k_norms.get();
        params.k_volumes = state.tables.k_volumes.get();
        params.n_structures = host.n_structures;
        params.n_atoms = host.n_atoms;
        params.out = output;
        LodeCallPlan call;
        double* workspace = lode_workspace(context, host, state, params, call);
        const bool call_factors = call.factor_doubles > 0;
        if (call_factors) {
            // Once for every k vector of the call, before the chunks that read them.
            params.factor_range = {0, state.k_tables.offsets.back()};
            params.tables.factors = workspace + call.chunk_doubles;
            launch_lode_structure_factors(context, params);
        }
        // Each chunk's kernels run after the previous chunk's on the stream,
        // so they reuse its workspace and add onto its output values.
        for (const LodeChunk& chunk : call.chunks) {
            params.chunk = chunk;
            params.tables = cut_lode_workspace(workspace, chunk, params);
            if (call_factors) {
                params.tables.factors = workspace + call.chunk_doubles;
            } else {
                params.factor_range = {chunk.first_k, chunk.end_k - chunk.first_k};
            }
            launch_lode_chunk(context, params, !call_factors);
        }
    }
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

}  // namespace velloquarin::cuda
