// "MBTR", "LMBTR" and "ValleOganov", the many-body tensor representation: the
// resolved settings of one call, the row layout and the device driver. No
// Python, so the .cu unit can include it.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/structure_batch.h"
#include "cuda/extended/extended_ordered_sums.h"
#include "cuda/graph/neighbor_graph.h"
#include "cuda/graph/pair_graph_view.h"

namespace velloquarin::cuda {

// Geometry codes; a code outside these behaves as `mbtr_angle`.
enum MbtrGeometry : std::int32_t {
    mbtr_atomic_number = 0,
    mbtr_distance = 1,
    mbtr_inverse_distance = 2,
    mbtr_angle = 3,
    mbtr_cosine = 4,
};

// Weighting codes; a code outside these counts as unity.
enum MbtrWeighting : std::int32_t {
    mbtr_unity = 0,
    mbtr_exp = 1,
    mbtr_inverse_square = 2,
    mbtr_smooth_cutoff = 3,
};

// Normalisation codes; a code outside these leaves the rows as they are.
enum MbtrNormalization : std::int32_t {
    mbtr_no_normalization = 0,
    mbtr_l2 = 1,
    mbtr_n_atoms = 2,
    mbtr_valle_oganov = 3,
};

struct MbtrSettings {
    std::vector<std::int32_t> species;
    std::int32_t geometry = mbtr_distance;
    std::int32_t weighting = mbtr_unity;
    std::int32_t normalization = mbtr_no_normalization;
    double grid_min = 0.0;
    double grid_max = 6.0;
    double sigma = 0.1;
    std::int32_t n = 50;
    bool normalize_gaussians = true;
    double scale = 0.5;
    double threshold = 0.001;
    double r_cut = 0.0;
    // "r_cut" was set rather than defaulted.
    bool r_cut_given = false;
    double sharpness = 2.0;
    bool local = false;
};

// Many-body order of a geometry code: 1, 2 or 3.
int mbtr_order(std::int32_t geometry);

// Blocks of n grid values per row. Throws CudaOutOfMemory when the count
// does not fit int32.
std::int32_t mbtr_block_count(const MbtrSettings& settings);

// blocks x n. Throws CudaOutOfMemory when it does not fit the index types.
std::int64_t mbtr_feature_count(const MbtrSettings& settings);

// The cutoff of the graph and the weightings: grid_max when unset, widened
// so that the exp weighting reaches its threshold; for angles and cosines
// with exp weighting and no "r_cut", the threshold radius alone.
double resolved_mbtr_cutoff(const MbtrSettings& settings);

// Refuses a grid without a positive span or width, or one whose spacing,
// tails or heights float64 cannot hold (std::invalid_argument).
void check_mbtr_grid(const MbtrSettings& settings);

// Refuses settings of a resolved cutoff under which one contribution, the
// largest weight times the largest grid value, could exceed
// kMbtrMaxContribution (std::invalid_argument); a grid that check_mbtr_grid
// refuses, or a cutoff the graph builder refuses, is left to them.
void check_mbtr_contributions(const MbtrSettings& settings);

// The kernels' parameters: the settings' codes and numbers, the graph and
// the batch's arrays.
struct MbtrParams {
    PairGraphView graph;
    const std::int32_t* atom_types;
    // The valle_oganov cell volumes, one per structure (null when not counted).
    const double* volumes;
    const std::int64_t* atom_offsets;
    std::int32_t species_count;
    std::int32_t geometry;
    std::int32_t weighting;
    std::int32_t normalization;
    double grid_min;
    double grid_max;
    double sigma;
    std::int32_t n;
    bool normalize_gaussians;
    double scale;
    double threshold;
    double r_cut;
    double sharpness;
    bool local;
    std::int64_t n_structures;
    std::int64_t n_atoms;
    std::int64_t feature_count;
    // Global rows, in the workspace: each structure's first chunk (n_structures
    // + 1 entries; a structure of N atoms in C chunks has ceil(N / C) atoms
    // per chunk, the last shorter), the chunks' partial rows (chunk_count x
    // feature_count), the last step of their ordered sums (each structure's
    // remaining parts), and the valle_oganov species counts (n_structures x
    // species_count, null when not counted). A pass of the batch sees its
    // own structures only.
    const std::int64_t* chunk_offsets;
    std::int64_t chunk_count;
    double* partials;
    OrderedSumStep row_sums;
    double* species_counts;
    // The l2 normalisation of global rows: each row's sum of squares.
    const double* squared_norms;
    double* out;
};

// What the family keeps per backend: the settings read, the kernel's
// parameters with every field they fix, and the atom types and the
// structures' longest graph rows of the last batch, grown only.
struct MbtrState {
    MbtrSettings settings;
    MbtrParams params{};
    DeviceAllocation<std::int32_t> atom_types;
    DeviceAllocation<std::int32_t> longest_rows;
};

// Fills the parameters `state.settings` fix; nothing to upload.
void build_mbtr_state(MbtrState& state);

// Rows (atoms when local, else structures) x F values, row-major in batch
// order: output, atom types, the dpa graph for pair geometries, the
// structures' longest rows where global triple rows need them for their
// chunks (one wait more), the global rows' workspace, the launches, download.
// Runs without the interpreter lock.
HostValues compute_mbtr_values(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                               const StructureBatch& host, MbtrState& state);

}  // namespace velloquarin::cuda
