// Host drivers of "EAD" and "LodeSphericalExpansion": checks, sizes, the EAD
// graph, the LODE reciprocal vectors, radial tables and chunks of the
// reciprocal sum, the uploads of their states, the launches and the download.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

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

// Visits one vector of every +-k pair of the frame's lattice with 0 < |k| <
// k_cutoff, with its squared length, in the order of the half-space loops
// over the frame's coefficients.
template <class Visit>
void for_each_reciprocal_vector(const LodeKFrame& frame, double k_cutoff, Visit&& visit) {
    const int n1 = static_cast<int>(frame.counts[0]);
    const int n2 = static_cast<int>(frame.counts[1]);
    const int n3 = static_cast<int>(frame.counts[2]);
    const double limit = k_cutoff * k_cutoff;
    auto candidate = [&](int i, int j, int l) {
        double k[3];
        for (int axis = 0; axis < 3; ++axis) {
            k[axis] = i * frame.b[0][axis] + j * frame.b[1][axis] + l * frame.b[2][axis];
        }
        const double squared = dot(k, k);
        if (limit > squared) {
            visit(k, squared);
        }
    };
    // One of every +-k pair: the half-space i > 0, or i = 0 and j > 0, or
    // i = j = 0 and l > 0.
    for (int l = 1; l <= n3; ++l) {
        candidate(0, 0, l);
    }
    for (int j = 1; j <= n2; ++j) {
        for (int l = -n3; l <= n3; ++l) {
            candidate(0, j, l);
        }
    }
    for (int i = 1; i <= n1; ++i) {
        for (int j = -n2; j <= n2; ++j) {
            for (int l = -n3; l <= n3; ++l) {
                candidate(i, j, l);
            }
        }
    }
}

void append_k_vector(LodeKTables& tables, const double* k, double squared) {
    tables.vectors.insert(tables.vectors.end(), k, k + 3);
    tables.norms.push_back(std::sqrt(squared));
}

void clear_k_tables(LodeKTables& tables) {
    tables.offsets.assign(1, 0);
    tables.vectors.clear();
    tables.norms.clear();
    tables.volumes.clear();
}

void close_k_range(LodeKTables& tables, std::int64_t count, double volume) {
    tables.offsets.push_back(tables.offsets.back() + count);
    tables.volumes.push_back(volume);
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

std::int64_t lode_part_k_count(const LodeKSurvey& survey, const LodeCallPart& part) {
    return survey.offsets[part.end_structure] - survey.offsets[part.first_structure];
}

GrowthMessages k_table_messages(const char* message) { return GrowthMessages{message, message, nullptr}; }

constexpr const char* kKOffsetsUpload = "could not upload LODE k offsets";
constexpr const char* kKVectorsUpload = "could not upload LODE k vectors";
constexpr const char* kKNormsUpload = "could not upload LODE k norms";
constexpr const char* kKVolumesUpload = "could not upload LODE cell volumes";

// The arrays of the reciprocal vectors grow only, to the largest part of the
// call before the first is copied, so that no later part frees them under
// the kernels of the one before.
void reserve_lode_k_tables(LodeDeviceTables& tables, const std::vector<LodeCallPart>& parts,
                           const LodeKSurvey& survey) {
    std::int64_t structures = 0;
    std::int64_t k_count = 0;
    for (const LodeCallPart& part : parts) {
        structures = std::max(structures, part.end_structure - part.first_structure);
        k_count = std::max(k_count, lode_part_k_count(survey, part));
    }
    tables.k_offsets.ensure(structures + 1, k_table_messages(kKOffsetsUpload));
    tables.k_vectors.ensure(3 * k_count, k_table_messages(kKVectorsUpload));
    tables.k_norms.ensure(k_count, k_table_messages(kKNormsUpload));
    tables.k_volumes.ensure(structures, k_table_messages(kKVolumesUpload));
}

template <class Element>
void upload_k_table(DeviceAllocation<Element>& target, const std::vector<Element>& host, cudaStream_t stream,
                    const char* message) {
    upload_into(target, host.data(), host.size(), stream, k_table_messages(message), message);
}

// The host tables of a part may change once this returns: a copy from
// pageable memory has read its source when cudaMemcpyAsync returns.
void upload_lode_k_tables(CudaContext& context, LodeState& state) {
    LodeDeviceTables& tables = state.tables;
    upload_k_table(tables.k_offsets, state.k_tables.offsets, context.stream, kKOffsetsUpload);
    upload_k_table(tables.k_vectors, state.k_tables.vectors, context.stream, kKVectorsUpload);
    upload_k_table(tables.k_norms, state.k_tables.norms, context.stream, kKNormsUpload);
    upload_k_table(tables.k_volumes, state.k_tables.volumes, context.stream, kKVolumesUpload);
}

}  // namespace

// ------------------------------------------------------------------ EAD

void check_ead_settings(const EadSettings& settings) {
    if (settings.max_angular < 0 || settings.max_angular > kEadMaxAngular || settings.cutoff <= 0.0 ||
        settings.eta.empty() || settings.centers.empty()) {
        throw std::invalid_argument("invalid CUDA EAD parameters");
    }
}

void check_ead_scales_finite(const EadSettings& settings) {
    // A NaN or infinite Rc passes the checks above and is the graph's to
    // refuse, with its own message, whatever the other settings hold.
    if (!std::isfinite(settings.cutoff)) {
        return;
    }
    // The features of order l are scaled by 1 / Rc^(2l), as the kernel forms
    // it: at L = 8 Rc^16 is subnormal below 2^-64 (5.42e-20), its reciprocal
    // infinite, and 0 below 5.95e-21.
    if (!std::isfinite(1.0 / std::pow(settings.cutoff, 2.0 * settings.max_angular))) {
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
    // "cutoff" is only the default of "radial_radius", which is checked as
    // what it is used for.
    if (settings.cutoff <= 0.0 || !positive_finite(settings.density_width) || settings.max_radial < 0 ||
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

namespace {

// Each structure's basis, the count of its k vectors (refused beyond
// kLodeMaxKVectors, or without any) and its shortest and longest |k|; the k
// vectors of the call's first part are kept in `first_part` as they are
// found, and every other one is listed again when its part is computed
// (listing costs far less than the kernels of a vector).
LodeKSurvey survey_lode_k_vectors(const StructureBatch& host, double k_cutoff, LodeKTables& first_part) {
    LodeKSurvey survey;
    survey.offsets.push_back(0);
    clear_k_tables(first_part);
    bool keeping = true;  // while the structures so far fit one part
    for (std::int64_t j = 0; j < host.n_structures; ++j) {
        const LodeKFrame frame = lode_k_frame(host.cells + 9 * j, k_cutoff);
        const auto kept = static_cast<std::int64_t>(first_part.norms.size());
        std::int64_t count = 0;
        double shortest = std::numeric_limits<double>::infinity();
        double longest = 0.0;
        for_each_reciprocal_vector(frame, k_cutoff, [&](const double* k, double squared) {
            if (++count > kLodeMaxKVectors) {
                throw CudaOutOfMemory(kTooManyKVectors);
            }
            shortest = std::min(shortest, squared);
            longest = std::max(longest, squared);
            keeping = keeping && kept + count <= kLodeMaxKVectors;
            if (keeping) {
                append_k_vector(first_part, k, squared);
            }
        });
        if (count == 0) {
            throw std::invalid_argument("no LODE reciprocal vectors for the current cell and k_cutoff");
        }
        if (keeping) {
            close_k_range(first_part, count, frame.volume);
        } else {
            first_part.vectors.resize(3 * first_part.offsets.back());
            first_part.norms.resize(first_part.offsets.back());
        }
        survey.frames.push_back(frame);
        survey.offsets.push_back(survey.offsets.back() + count);
        survey.shortest.push_back(std::sqrt(shortest));
        survey.longest.push_back(std::sqrt(longest));
    }
    return survey;
}

// Consecutive structures whose k vectors number at most kLodeMaxKVectors
// together, each part as long as that allows.
std::vector<LodeCallPart> lode_call_parts(const std::vector<std::int64_t>& k_offsets) {
    std::vector<LodeCallPart> parts;
    const auto structures = static_cast<std::int64_t>(k_offsets.size()) - 1;
    std::int64_t first = 0;
    for (std::int64_t j = 1; j <= structures; ++j) {
        if (k_offsets[j] - k_offsets[first] > kLodeMaxKVectors) {
            parts.push_back({first, j - 1});
            first = j - 1;
        }
    }
    if (structures > 0) {
        parts.push_back({first, structures});
    }
    return parts;
}

// The k vectors of a part's structures, as the survey found them.
void lode_part_k_tables(const LodeKSurvey& survey, const LodeCallPart& part, double k_cutoff, LodeKTables& tables) {
    clear_k_tables(tables);
    for (std::int64_t j = part.first_structure; j < part.end_structure; ++j) {
        const LodeKFrame& frame = survey.frames[j];
        for_each_reciprocal_vector(frame, k_cutoff,
                                   [&](const double* k, double squared) { append_k_vector(tables, k, squared); });
        close_k_range(tables, survey.offsets[j + 1] - survey.offsets[j], frame.volume);
    }
}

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
void check_lode_potential(const LodeSettings& settings, const LodeKSurvey& survey) {
    for (std::size_t j = 0; j < survey.frames.size(); ++j) {
        for (const double kappa : {survey.shortest[j], survey.longest[j]}) {
            if (!std::isfinite(
                    lode_amplitude(survey.frames[j].volume, kappa, settings.density_width, settings.exponent))) {
                throw std::invalid_argument("CUDA LODE density_width gives a potential that is not finite");
            }
        }
    }
}

// This call's structures, checked, then the width of its rows.
LodeKSurvey checked_lode_survey(const StructureBatch& host, const LodeSettings& settings, LodeKTables& first_part) {
    LodeKSurvey survey = survey_lode_k_vectors(host, settings.k_cutoff, first_part);
    check_lode_potential(settings, survey);
    check_result_width(host.n_atoms, lode_feature_count(settings));
    return survey;
}

// The call's survey and parts into the state, the arrays of the reciprocal
// vectors grown for its largest part and the first part's copy queued.
void take_lode_survey(CudaContext& context, LodeState& state, LodeKSurvey survey) {
    state.survey = std::move(survey);
    state.parts = lode_call_parts(state.survey.offsets);
    reserve_lode_k_tables(state.tables, state.parts, state.survey);
    upload_lode_k_tables(context, state);
}

}  // namespace

void build_lode_state(CudaContext& context, const StructureBatch& host, LodeState& state) {
    const LodeSettings& settings = state.settings;
    const std::int64_t radial_count = std::int64_t{settings.max_radial} + 1;
    state.radial =
        lode_radial_tables(static_cast<std::int32_t>(radial_count), settings.radial_radius, settings.max_angular);
    check_lode_series(settings, state.radial);
    LodeKSurvey survey = checked_lode_survey(host, settings, state.k_tables);

    LodeDeviceTables& tables = state.tables;
    const LodeRadialTables& radial = state.radial;
    tables.species = upload_device(settings.species, context.stream, "could not upload LODE species");
    take_lode_survey(context, state, std::move(survey));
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
    take_lode_survey(context, state, checked_lode_survey(host, state.settings, state.k_tables));
}

namespace {

// Kernels of a chunk besides the structure factors: its wave tables, radial
// transforms, radial sums, phases and output values.
constexpr std::int64_t kLodeChunkLaunches = 5;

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

// A structure too large for the budget alone, cut into chunks of `run` of
// its k vectors (the last shorter).
struct LodeRuns {
    LodeChunk whole;
    std::int64_t run;

    std::int64_t count() const { return (whole.end_k - whole.first_k + run - 1) / run; }
    // The first run, which takes the most of them.
    LodeChunk first() const { return piece(whole.first_k); }
    LodeChunk piece(std::int64_t first_k) const {
        LodeChunk piece = whole;
        piece.first_k = first_k;
        piece.end_k = std::min(whole.end_k, first_k + run);
        piece.stride = piece.end_k - piece.first_k;
        return piece;
    }
};

// Visits the chunks of a part in order, their structures and k vectors
// counted from the part's first (its atoms are the batch's): `visit` for a
// chunk of whole structures, `visit_runs` for a structure cut into runs (so
// that a plan's cost is counted per structure, not per run). Consecutive
// structures with atoms share a chunk while its tables fit the budget and
// padding takes at most half of them; a structure too large for the budget
// alone is cut into runs of its k vectors (one at least). Structures without
// atoms need no tables (their k vectors between two merged structures ride
// along).
template <class Visit, class VisitRuns>
void for_each_lode_chunk(const StructureBatch& host, const LodeKSurvey& survey, const LodeCallPart& part,
                         std::int64_t doubles_per_k, std::int64_t budget, Visit&& visit, VisitRuns&& visit_runs) {
    const std::int64_t first_structure = part.first_structure;
    const std::int64_t k_base = survey.offsets[first_structure];
    bool open = false;
    LodeChunk current{};
    std::int64_t useful = 0;  // doubles of the open chunk that are not padding
    for (std::int64_t j = first_structure; j < part.end_structure; ++j) {
        const std::int64_t atoms = host.offsets[j + 1] - host.offsets[j];
        if (atoms == 0) {
            continue;
        }
        const std::int64_t local = j - first_structure;
        LodeChunk whole{local,
                        local + 1,
                        host.offsets[j],
                        host.offsets[j + 1],
                        survey.offsets[j] - k_base,
                        survey.offsets[j + 1] - k_base,
                        survey.offsets[j + 1] - survey.offsets[j]};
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
            visit(current);
            open = false;
        }
        if (whole_doubles <= budget) {
            current = whole;
            useful = whole_doubles;
            open = true;
            continue;
        }
        // One k vector costs its tables and a phase per atom.
        const std::int64_t per_k = lode_chunk_doubles(LodeChunk{local, local + 1, 0, atoms, 0, 1, 1}, doubles_per_k);
        visit_runs(LodeRuns{whole, std::max<std::int64_t>(1, budget / per_k)});
    }
    if (open) {
        visit(current);
    }
}

// A workspace plan with what it takes and costs over the parts of a call:
// the largest chunk's tables, then (with the structure factors of whole
// parts) the largest part's structure factors, and its launches.
struct LodePlanCost {
    LodeWorkspacePlan plan;
    std::int64_t chunk_doubles = 0;
    std::int64_t factor_doubles = 0;
    std::int64_t launches = 0;

    std::int64_t total_doubles() const { return checked_add(chunk_doubles, factor_doubles, kLodeTooLarge); }
};

LodePlanCost lode_plan_cost(const StructureBatch& host, const LodeState& state, const LodeExactParams& kernel,
                            const LodeWorkspacePlan& plan) {
    LodePlanCost cost{plan};
    const std::int64_t doubles_per_k = lode_doubles_per_k(kernel, !plan.part_factors);
    for (const LodeCallPart& part : state.parts) {
        std::int64_t chunks = 0;
        for_each_lode_chunk(
            host, state.survey, part, doubles_per_k, plan.chunk_doubles,
            [&](const LodeChunk& chunk) {
                ++chunks;
                cost.chunk_doubles = std::max(cost.chunk_doubles, lode_chunk_doubles(chunk, doubles_per_k));
            },
            [&](const LodeRuns& runs) {
                chunks += runs.count();
                cost.chunk_doubles = std::max(cost.chunk_doubles, lode_chunk_doubles(runs.first(), doubles_per_k));
            });
        if (chunks == 0) {
            continue;
        }
        cost.launches += kLodeChunkLaunches * chunks + (plan.part_factors ? 1 : chunks);
        if (plan.part_factors) {
            cost.factor_doubles =
                std::max(cost.factor_doubles, checked_multiply(2 * std::int64_t{kernel.species_count},
                                                               lode_part_k_count(state.survey, part), kLodeTooLarge));
        }
    }
    return cost;
}

// Each smaller plan's chunks take at most this share of the largest chunk of
// the one before: halving would pass from runs of 3 k vectors to runs of 1
// and leave a device with room for runs of 2 twice their launches.
constexpr std::int64_t kLodePlanShrinkNumerator = 3;
constexpr std::int64_t kLodePlanShrinkDenominator = 4;

// The plans a call may take, cheapest first, each taking less workspace than
// every cheaper one: chunks of at most kLodeChunkDoubles, shrunk until one k
// vector each, with each part's structure factors and with each chunk's. By
// launches, so that a device with more room never serves a call with more:
// chunks halved beside a part's factors took 776 launches where factors per
// chunk, in a little less room, took 42 (two atoms and three species in a 10
// A cube).
std::vector<LodePlanCost> lode_plans_by_cost(const StructureBatch& host, const LodeState& state,
                                             const LodeExactParams& kernel) {
    std::vector<LodePlanCost> plans;
    for (const bool part_factors : {true, false}) {
        LodePlanCost plan = lode_plan_cost(host, state, kernel, LodeWorkspacePlan{kLodeChunkDoubles, part_factors});
        for (;;) {
            plans.push_back(plan);
            const std::int64_t budget = plan.chunk_doubles / kLodePlanShrinkDenominator * kLodePlanShrinkNumerator;
            const LodePlanCost smaller = lode_plan_cost(host, state, kernel, LodeWorkspacePlan{budget, part_factors});
            if (!(smaller.total_doubles() < plan.total_doubles())) {
                break;
            }
            plan = smaller;
        }
    }
    std::stable_sort(plans.begin(), plans.end(), [](const LodePlanCost& a, const LodePlanCost& b) {
        return a.launches != b.launches ? a.launches < b.launches : a.total_doubles() < b.total_doubles();
    });
    std::vector<LodePlanCost> useful;
    for (const LodePlanCost& plan : plans) {
        if (useful.empty() || plan.total_doubles() < useful.back().total_doubles()) {
            useful.push_back(plan);
        }
    }
    return useful;
}

std::int64_t lode_workspace_bytes(const LodePlanCost& plan) {
    return checked_multiply(plan.total_doubles(), static_cast<std::int64_t>(sizeof(double)), kLodeTooLarge);
}

// Whether the device has room for a workspace of `bytes` in place of the one
// held: a probe of what it takes beyond that, freed at once. The workspace
// held stays, so that a device still short of room costs one failed attempt
// and no allocation.
bool device_has_room_for_workspace(CudaContext& context, std::int64_t bytes) {
    const auto held = static_cast<std::int64_t>(context.workspace.bytes());
    if (bytes <= held) {
        return true;
    }
    DeviceAllocation<std::byte> probe;
    try {
        probe.ensure(bytes - held, GrowthMessages{"could not release the CUDA workspace",
                                                  "could not allocate the CUDA workspace", nullptr});
    } catch (const CudaOutOfMemory& error) {
        if (!error.is_refused_allocation()) {
            throw;
        }
        return false;
    }
    return true;
}

// The cheapest plan whose workspace the device gives, tried from the
// cheapest on. After a call whose cheapest plan was refused, a call first
// asks whether the device has room for the cheapest again (a fresh
// backend's plan, taken when it has); when not, it skips every plan that
// takes more than the one that fitted, which its workspace still holds. So
// under lasting pressure a call makes one failed attempt and allocates
// nothing.
LodePlanCost lode_workspace(CudaContext& context, LodeState& state, const std::vector<LodePlanCost>& plans,
                            double*& workspace) {
    std::size_t first = 0;
    if (state.pressure_doubles > 0) {
        if (device_has_room_for_workspace(context, lode_workspace_bytes(plans.front()))) {
            state.pressure_doubles = 0;
        } else if (plans.size() > 1) {
            first = 1;
        }
    }
    for (std::size_t i = first; i < plans.size(); ++i) {
        const LodePlanCost& plan = plans[i];
        const bool last = i + 1 == plans.size();
        if (!last && state.pressure_doubles > 0 && plan.total_doubles() > state.pressure_doubles) {
            continue;
        }
        try {
            workspace =
                static_cast<double*>(context.ensure_workspace(static_cast<std::uint64_t>(lode_workspace_bytes(plan))));
        } catch (const CudaOutOfMemory& error) {
            if (!error.is_refused_allocation() || last) {
                throw;
            }
            continue;
        }
        state.pressure_doubles = i == 0 ? 0 : plan.total_doubles();
        return plan;
    }
    throw std::logic_error("LODE has no workspace plan");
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

// The launches of one part of the call, whose k vectors are on the device:
// its structures are seen as a batch of their own, their atoms keep their
// rows of the call's output.
void launch_lode_part(CudaContext& context, const StructureBatch& host, const LodeState& state,
                      const LodeCallPart& part, const LodePlanCost& cost, double* workspace, LodeExactParams params) {
    params.offsets += part.first_structure;
    params.n_structures = part.end_structure - part.first_structure;
    const bool part_factors = cost.plan.part_factors;
    double* const factors = workspace + cost.chunk_doubles;
    if (part_factors) {
        // Once for every k vector of the part, before the chunks that read them.
        params.factor_range = {0, lode_part_k_count(state.survey, part)};
        params.tables.factors = factors;
        launch_lode_structure_factors(context, params);
    }
    // Each chunk's kernels run after the previous chunk's on the stream, so
    // they reuse its workspace and add onto its output values.
    const auto launch_chunk = [&](const LodeChunk& chunk) {
        params.chunk = chunk;
        params.tables = cut_lode_workspace(workspace, chunk, params);
        if (part_factors) {
            params.tables.factors = factors;
        } else {
            params.factor_range = {chunk.first_k, chunk.end_k - chunk.first_k};
        }
        launch_lode_chunk(context, params, !part_factors);
    };
    for_each_lode_chunk(host, state.survey, part, lode_doubles_per_k(params, !part_factors), cost.plan.chunk_doubles,
                        launch_chunk, [&](const LodeRuns& runs) {
                            for (std::int64_t first = runs.whole.first_k; first < runs.whole.end_k; first += runs.run) {
                                launch_chunk(runs.piece(first));
                            }
                        });
}

bool lode_part_has_atoms(const StructureBatch& host, const LodeCallPart& part) {
    return host.offsets[part.end_structure] > host.offsets[part.first_structure];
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
        params.n_atoms = host.n_atoms;
        params.out = output;
        double* workspace = nullptr;
        const LodePlanCost cost = lode_workspace(context, state, lode_plans_by_cost(host, state, params), workspace);
        // The first part's k vectors are on the device; each later part's
        // are listed and copied after the kernels of the one before on the
        // stream. Each structure's values are its own sums, whatever part it
        // is in.
        for (std::size_t p = 0; p < state.parts.size(); ++p) {
            const LodeCallPart& part = state.parts[p];
            if (!lode_part_has_atoms(host, part)) {
                continue;
            }
            if (p > 0) {
                lode_part_k_tables(state.survey, part, state.settings.k_cutoff, state.k_tables);
                upload_lode_k_tables(context, state);
            }
            launch_lode_part(context, host, state, part, cost, workspace, params);
        }
    }
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

}  // namespace velloquarin::cuda
