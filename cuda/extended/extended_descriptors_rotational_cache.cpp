// The bispectrum coupling tables (Clebsch-Gordan contractions of the U
// arrays, built on the host and flattened into ten index lists) and the
// per-backend cache that keeps the device copy of the last one.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cuda/extended/extended_descriptors_rotational.h"
#include "cuda/extended/extended_descriptors_rotational_cache.h"

namespace velloquarin::cuda {

// Holds the one cached key and its device arrays. valid stays false until every array of the key
// has been uploaded, so a lookup can only hit a complete set.
struct BispectrumCacheState {
    bool valid = false;
    std::int32_t order = -1;
    std::int32_t diagonal = -1;
    bool lbispectrum = false;
    std::int64_t feature_count = 0;
    BispectrumDeviceArrays arrays;
};

namespace {

// Computes n! as a double through the gamma function, so large factorials do not overflow an
// integer type.
double factorial(int n) { return std::tgamma(static_cast<double>(n) + 1.0); }

// The rule that selects the triple (j1, j2, j) of a table; LBispectrum
// diagonal 2 is handled by the caller.
bool selects_triple(int j1, int j2, int j, std::int32_t diagonal, bool lbispectrum) {
    // Outside LBispectrum, diagonal is ignored and only triples with j >= j1 are kept.
    if (!lbispectrum) {
        return j >= j1;
    }
    // For LBispectrum, diagonal 0 keeps every triple, 1 keeps only j2 == j1, and any other value
    // that reaches here keeps j >= j1.
    switch (diagonal) {
        case 0:
            return true;
        case 1:
            return j2 == j1;
        default:
            return j >= j1;
    }
}

// The first projection of the first momentum, the last of the second and
// the count of the pairs (m1, m2) that couple to projection index m of j.
struct ProjectionRange {
    int first_min;
    int second_max;
    int count;
};

// All momenta are doubled. Pairs that couple to m satisfy m1 + m2 = m + (j1 + j2 - j)/2, with 0 <=
// m1 <= j1 and 0 <= m2 <= j2, and the even total j1 + j2 + j makes each halving exact. For
// example, j1 = j2 = 1, j = 2, m = 1 gives first_min 0, second_max 1 and count 2, which are the
// pairs (0, 1) and (1, 0).
ProjectionRange coupled_projections(int j1, int j2, int j, int m) {
    ProjectionRange range{};
    range.first_min = std::max(0, (2 * m - j - j2 + j1) / 2);
    range.second_max = (2 * m - j - 2 * range.first_min + j1 + j2) / 2;
    range.count = std::min(j1, (2 * m - j + j2 + j1) / 2) - range.first_min + 1;
    return range;
}

// Builds one Z element (mb, ma). It has an outer term per row pair (mb1, mb2), weighted by its
// Clebsch-Gordan coefficient, and each outer term holds an inner term per column pair (ma1, ma2).
// U_j is stored row-major as (j+1) x (j+1), so U_j1(mb1, ma1) sits at u_offsets[j1] + mb1 (j1+1) +
// ma1.
std::vector<ZOuterTerm> z_element(const BispectrumTable& table, int j1, int j2, int j, int mb, int ma) {
    const ProjectionRange rows = coupled_projections(j1, j2, j, mb);
    const ProjectionRange columns = coupled_projections(j1, j2, j, ma);
    std::vector<ZOuterTerm> outer;
    for (int ib = 0; ib < rows.count; ++ib) {
        const int mb1 = rows.first_min + ib;
        const int mb2 = rows.second_max - ib;
        ZOuterTerm term{clebsch_gordan(j1, j2, j, mb1, mb2), {}};
        for (int ia = 0; ia < columns.count; ++ia) {
            const int ma1 = columns.first_min + ia;
            const int ma2 = columns.second_max - ia;
            term.inner.push_back({table.u_offsets[j1] + mb1 * (j1 + 1) + ma1,
                                  table.u_offsets[j2] + mb2 * (j2 + 1) + ma2, clebsch_gordan(j1, j2, j, ma1, ma2)});
        }
        outer.push_back(std::move(term));
    }
    return outer;
}

// The upper half of U_j (rows with 2 mb < j), then for even j the left half
// of the middle row and its middle element at half weight: together with
// the symmetry of U they cover the full contraction once.
std::vector<ProjectionTerm> projection_terms(const BispectrumTable& table, int j) {
    // n numbers the block's Z elements in the order add_bispectrum_block creates them, mb outer
    // and ma inner, so n equals mb (j+1) + ma. For j = 2, row mb = 0 gives n 0 to 2, the middle
    // row gives n 3, and the middle element gives n 4 at weight 0.5; Z element 5 is built but
    // never projected.
    std::vector<ProjectionTerm> terms;
    const std::int64_t base = table.u_offsets[j];
    std::int64_t n = 0;
    for (int mb = 0; 2 * mb < j; ++mb) {
        for (int ma = 0; ma <= j; ++ma) {
            terms.push_back({base + mb * (j + 1) + ma, n++, 1.0});
        }
    }
    if (j % 2 == 0) {
        const int half = j / 2;
        for (int ma = 0; ma < half; ++ma) {
            terms.push_back({base + half * (j + 1) + ma, n++, 1.0});
        }
        // half (j + 2) equals half (j + 1) + half, the diagonal entry of the middle row, and n has
        // reached the same index.
        terms.push_back({base + half * (j + 2), n, 0.5});
    }
    return terms;
}

// The flag is cleared before the arrays are freed, so the state never reads as valid over released
// arrays.
void clear_state_arrays(BispectrumCacheState& state) noexcept {
    state.valid = false;
    state.arrays.release();
}

}  // namespace

double clebsch_gordan(int j1, int j2, int j, int m1, int m2) {
    // a and b are twice the projections, so a + b + j must be even, and m indexes the coupled
    // projection in 0..j. For j1 = j2 = 1, j = 0, m1 = 0, m2 = 1 this gives a = -1, b = 1 and m =
    // 0, the single term z = 1 with sum -1, triangle sqrt(1/2) and projections 1, so the result is
    // -1/sqrt(2).
    const int a = 2 * m1 - j1;
    const int b = 2 * m2 - j2;
    if ((a + b + j) % 2 != 0) {
        return 0.0;
    }
    const int m = (a + b + j) / 2;
    if (m < 0 || m > j) {
        return 0.0;
    }
    // Outside the triangle the coefficient vanishes; the factorials below
    // would take negative arguments.
    if (j > j1 + j2 || j < std::abs(j1 - j2)) {
        return 0.0;
    }
    // These bounds keep every factorial argument in the sum non-negative, and the even total
    // checked above makes each halving exact.
    const int z_min = std::max({0, -(j - j2 + a) / 2, -(j - j1 - b) / 2});
    const int z_max = std::min({(j1 + j2 - j) / 2, (j1 - a) / 2, (j2 + b) / 2});
    double sum = 0.0;
    for (int z = z_min; z <= z_max; ++z) {
        const double sign = z % 2 == 0 ? 1.0 : -1.0;
        sum += sign / (factorial(z) * factorial((j1 + j2 - j) / 2 - z) * factorial((j1 - a) / 2 - z) *
                       factorial((j2 + b) / 2 - z) * factorial((j - j2 + a) / 2 + z) * factorial((j - j1 - b) / 2 + z));
    }
    const double triangle = std::sqrt(factorial((j1 + j2 - j) / 2) * factorial((j1 - j2 + j) / 2) *
                                      factorial((j2 - j1 + j) / 2) / factorial((j1 + j2 + j) / 2 + 1));
    const double projections =
        std::sqrt(factorial((j1 + a) / 2) * factorial((j1 - a) / 2) * factorial((j2 + b) / 2) *
                  factorial((j2 - b) / 2) * factorial(m) * factorial(j - m) * static_cast<double>(j + 1));
    return sum * triangle * projections;
}

void add_bispectrum_block(BispectrumTable& table, int j1, int j2, int j) {
    BispectrumBlock block;
    block.j1 = j1;
    block.j2 = j2;
    block.j = j;
    // An odd total couples nothing: the feature stays 0.
    if ((j1 + j2 + j) % 2 == 0) {
        // Z elements are made only for rows with 2 mb <= j, which are the rows projection_terms
        // reads. z_element reads table.u_offsets, so those offsets must already be filled.
        for (int mb = 0; 2 * mb <= j; ++mb) {
            for (int ma = 0; ma <= j; ++ma) {
                block.z_elements.push_back(z_element(table, j1, j2, j, mb, ma));
            }
        }
        block.projections = projection_terms(table, j);
    }
    // The block is kept even when the total is odd and its lists are empty, so it still takes a
    // feature slot and the feature count equals the block count.
    table.blocks.push_back(std::move(block));
}

BispectrumTable build_bispectrum_table(std::int32_t order, std::int32_t diagonal, bool lbispectrum) {
    BispectrumTable table;
    table.order = order;
    // assign replaces the default {0}. The offsets are filled before any block is added because
    // z_element reads them.
    table.u_offsets.assign(static_cast<std::size_t>(order) + 1, 0);
    for (int j = 0; j <= order; ++j) {
        table.u_offsets[j] = u_block_offset(j);
    }
    // The loop order sets the feature order. Order 2 outside LBispectrum gives the five features
    // (0,0,0), (1,0,1), (1,1,2), (2,0,2) and (2,2,2).
    for (int j1 = 0; j1 <= order; ++j1) {
        // LBispectrum with diagonal 2 keeps one block (j1, j1, j1) per j1, order + 1 in all. The
        // total 3 j1 is odd for odd j1, so those features stay 0.
        if (lbispectrum && diagonal == 2) {
            add_bispectrum_block(table, j1, j1, j1);
            continue;
        }
        for (int j2 = 0; j2 <= j1; ++j2) {
            for (int j = j1 - j2; j <= std::min(j1 + j2, static_cast<int>(order)); j += 2) {
                if (selects_triple(j1, j2, j, diagonal, lbispectrum)) {
                    add_bispectrum_block(table, j1, j2, j);
                }
            }
        }
    }
    return table;
}

FlatBispectrumTable flatten_bispectrum_table(const BispectrumTable& table) {
    FlatBispectrumTable flat;
    for (const BispectrumBlock& block : table.blocks) {
        // This is the index of the block's first Z element across the whole table, since z_offsets
        // starts with one leading 0. It turns the block-local z_index into a table-wide one.
        const std::int64_t z_base = static_cast<std::int64_t>(flat.z_offsets.size()) - 1;
        for (const std::vector<ZOuterTerm>& element : block.z_elements) {
            for (const ZOuterTerm& outer : element) {
                for (const ZInnerTerm& inner : outer.inner) {
                    flat.first_indices.push_back(inner.first);
                    flat.second_indices.push_back(inner.second);
                    flat.cg_coefficients.push_back(inner.coefficient);
                }
                flat.outer_coefficients.push_back(outer.coefficient);
                // The three offset lists close runs: inner_offsets ends each outer term's inner
                // terms, z_offsets ends each Z element's outer terms, and projection_offsets ends
                // each block's projections.
                flat.inner_offsets.push_back(static_cast<std::int64_t>(flat.first_indices.size()));
            }
            flat.z_offsets.push_back(static_cast<std::int64_t>(flat.outer_coefficients.size()));
        }
        for (const ProjectionTerm& term : block.projections) {
            flat.projection_u_indices.push_back(term.u_index);
            flat.projection_z_indices.push_back(z_base + term.z_index);
            flat.projection_scales.push_back(term.scale);
        }
        flat.projection_offsets.push_back(static_cast<std::int64_t>(flat.projection_u_indices.size()));
    }
    return flat;
}

void upload_bispectrum_table(const FlatBispectrumTable& flat, BispectrumDeviceArrays& arrays, cudaStream_t stream) {
    arrays.z_offsets = upload_device(flat.z_offsets, stream, "could not upload CUDA bispectrum Z offsets");
    arrays.inner_offsets = upload_device(flat.inner_offsets, stream, "could not upload CUDA bispectrum inner offsets");
    arrays.outer_coefficients =
        upload_device(flat.outer_coefficients, stream, "could not upload CUDA bispectrum outer coefficients");
    arrays.first_indices = upload_device(flat.first_indices, stream, "could not upload CUDA bispectrum first indices");
    arrays.second_indices =
        upload_device(flat.second_indices, stream, "could not upload CUDA bispectrum second indices");
    arrays.cg_coefficients =
        upload_device(flat.cg_coefficients, stream, "could not upload CUDA bispectrum CG coefficients");
    arrays.projection_offsets =
        upload_device(flat.projection_offsets, stream, "could not upload CUDA bispectrum projection offsets");
    arrays.projection_u_indices =
        upload_device(flat.projection_u_indices, stream, "could not upload CUDA bispectrum projection U indices");
    arrays.projection_z_indices =
        upload_device(flat.projection_z_indices, stream, "could not upload CUDA bispectrum projection Z indices");
    arrays.projection_scales =
        upload_device(flat.projection_scales, stream, "could not upload CUDA bispectrum projection scales");
}

// The returned pointers borrow the cached arrays, so they stay valid only until a lookup with
// another key, or a release, frees them.
BispectrumDeviceTables device_tables_of(const BispectrumDeviceArrays& arrays, std::int64_t feature_count) {
    BispectrumDeviceTables tables;
    tables.z_offsets = arrays.z_offsets;
    tables.inner_offsets = arrays.inner_offsets;
    tables.outer_coefficients = arrays.outer_coefficients;
    tables.first_indices = arrays.first_indices;
    tables.second_indices = arrays.second_indices;
    tables.cg_coefficients = arrays.cg_coefficients;
    tables.projection_offsets = arrays.projection_offsets;
    tables.projection_u_indices = arrays.projection_u_indices;
    tables.projection_z_indices = arrays.projection_z_indices;
    tables.projection_scales = arrays.projection_scales;
    tables.feature_count = feature_count;
    return tables;
}

// The state record is allocated on the heap and freed only by destroy_bispectrum_table_cache.
BispectrumTableCache make_bispectrum_table_cache() {
    BispectrumTableCache cache;
    cache.state = new BispectrumCacheState();
    return cache;
}

BispectrumDeviceTables get_bispectrum_tables(BispectrumTableCache& cache, CudaContext& context, std::int32_t order,
                                             std::int32_t diagonal, bool lbispectrum) {
    // Needs a handle from make_bispectrum_table_cache that has not yet been destroyed.
    BispectrumCacheState& state = *cache.state;
    // After release_bispectrum_tables the key remains but valid is false, so the next lookup
    // rebuilds and uploads.
    if (state.valid && state.order == order && state.diagonal == diagonal && state.lbispectrum == lbispectrum) {
        return device_tables_of(state.arrays, state.feature_count);
    }
    // The host table is built before the old arrays are freed, so an exception while building
    // leaves the previous tables valid.
    const BispectrumTable table = build_bispectrum_table(order, diagonal, lbispectrum);
    const FlatBispectrumTable flat = flatten_bispectrum_table(table);
    clear_state_arrays(state);
    // A failure here leaves the state invalid, owning what was uploaded.
    upload_bispectrum_table(flat, state.arrays, context.stream);
    // The key and count are set only after every upload has succeeded, and valid is set last.
    state.order = order;
    state.diagonal = diagonal;
    state.lbispectrum = lbispectrum;
    state.feature_count = static_cast<std::int64_t>(table.blocks.size());
    state.valid = true;
    return device_tables_of(state.arrays, state.feature_count);
}

void release_bispectrum_tables(BispectrumTableCache& cache) noexcept {
    if (cache.state != nullptr) {
        clear_state_arrays(*cache.state);
    }
}

void destroy_bispectrum_table_cache(BispectrumTableCache& cache) noexcept {
    if (cache.state == nullptr) {
        return;
    }
    release_bispectrum_tables(cache);
    // The pointer is nulled after delete, so a second destroy returns early.
    delete cache.state;
    cache.state = nullptr;
}

}  // namespace velloquarin::cuda
