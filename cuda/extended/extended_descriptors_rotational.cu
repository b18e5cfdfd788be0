// Host driver of "SO3", "SO4", "SNAP" and "LBispectrum": parameter checks,
// the SO3 radial basis, the dpa graph, uploads, the cleared output and the
// one kernel launch.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "cuda/core/checked_sizes.h"
#include "cuda/core/cleared_output.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/finite_values.h"
#include "cuda/core/launch.h"
#include "cuda/core/order_dispatch.h"
#include "cuda/extended/extended_descriptors_rotational.h"
#include "cuda/extended/extended_descriptors_rotational_kernels.cuh"

namespace velloquarin::cuda {

namespace {

// Largest diagonal mode of the LBispectrum triple selection.
constexpr std::int32_t kMaxDiagonal = 3;
// Jacobi stops once every off-diagonal element is below this...
constexpr double kJacobiTolerance = 1e-15;
// ...or after this many rotations per matrix element.
constexpr int kJacobiRotationsPerElement = 100;

// The largest |A[p][q]| with p < q, the first one in row-major order.
double largest_off_diagonal(const std::vector<double>& a, int n, int& p_out, int& q_out) {
    double largest = -1.0;
    for (int p = 0; p < n; ++p) {
        for (int q = p + 1; q < n; ++q) {
            if (std::fabs(a[p * n + q]) > largest) {
                largest = std::fabs(a[p * n + q]);
                p_out = p;
                q_out = q;
            }
        }
    }
    return largest;
}

void rotate_columns(std::vector<double>& m, int n, int p, int q, double c, double s) {
    for (int k = 0; k < n; ++k) {
        const double kp = m[k * n + p];
        const double kq = m[k * n + q];
        m[k * n + p] = c * kp - s * kq;
        m[k * n + q] = s * kp + c * kq;
    }
}

void rotate_rows(std::vector<double>& m, int n, int p, int q, double c, double s) {
    for (int k = 0; k < n; ++k) {
        const double pk = m[p * n + k];
        const double qk = m[q * n + k];
        m[p * n + k] = c * pk - s * qk;
        m[q * n + k] = s * pk + c * qk;
    }
}

// The doubled order J of a bispectrum kind, 2 lmax in 64 bits: an lmax near
// the int32 limit must not wrap below 10.
std::int64_t doubled_order(const RotationalParameters& p) {
    return p.kind == rotational_lbispectrum ? std::max(p.twojmax, 0) : 2 * std::max<std::int64_t>(p.lmax, 0);
}

double so3_chebyshev_node(int q, int nq) { return std::cos((2 * q - 1) * kPi / (2.0 * nq)); }

}  // namespace

void validate_rotational_parameters(const std::string& name, const RotationalParameters& p) {
    (void)name;
    const bool valid = all_finite({p.rcut, p.alpha, p.rfac0, p.rmin0, p.rcutfac}) && p.rcut > 0.0 && p.alpha > 0.0 &&
                       p.rfac0 > 0.0 && p.rmin0 >= 0.0 && p.rcutfac > 0.0 && p.lmax >= 0 && p.nmax >= 1 &&
                       p.diagonal >= 0 && p.diagonal <= kMaxDiagonal && (p.kind == rotational_so3 || p.twojmax >= 0);
    if (!valid) {
        throw std::invalid_argument(kInvalidRotationalParameters);
    }
    if (p.kind == rotational_so3 && (p.nmax > kMaxSo3Nmax || p.lmax > kMaxSo3Lmax)) {
        throw std::invalid_argument("CUDA SO3 supports nmax and lmax up to 8 in the current kernel");
    }
}

std::int32_t bispectrum_order(const std::string& name, const RotationalParameters& p) {
    const std::int64_t order = doubled_order(p);
    if (order > kMaxBispectrumOrder) {
        throw std::invalid_argument(name + " CUDA expansion order is limited to 10");
    }
    return static_cast<std::int32_t>(order);
}

std::int64_t so3_feature_count(const RotationalParameters& p) {
    return static_cast<std::int64_t>(p.nmax) * (p.nmax + 1) / 2 * (p.lmax + 1);
}

std::vector<std::int32_t> unique_species(const StructureBatch& host) {
    std::vector<std::int32_t> species(host.numbers, host.numbers + host.n_atoms);
    std::sort(species.begin(), species.end());
    species.erase(std::unique(species.begin(), species.end()), species.end());
    return species;
}

std::int32_t so3_quadrature_points(std::int32_t nmax, std::int32_t lmax) { return 10 * (nmax + lmax) + 10; }

std::vector<double> so3_overlap_inverse_sqrt(const std::vector<double>& overlap, int n) {
    std::vector<double> a = overlap;
    std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0);
    for (int k = 0; k < n; ++k) {
        v[k * n + k] = 1.0;
    }
    const int max_rotations = kJacobiRotationsPerElement * n * n;
    for (int rotation = 0; rotation < max_rotations; ++rotation) {
        int p = 0;
        int q = 0;
        if (largest_off_diagonal(a, n, p, q) < kJacobiTolerance) {
            break;
        }
        const double theta = std::atan2(2.0 * a[p * n + q], a[q * n + q] - a[p * n + p]);
        const double c = std::cos(theta / 2.0);
        const double s = std::sin(theta / 2.0);
        rotate_columns(a, n, p, q, c, s);
        rotate_rows(a, n, p, q, c, s);
        rotate_columns(v, n, p, q, c, s);
    }
    for (int k = 0; k < n; ++k) {
        const double eigenvalue = a[k * n + k];
        if (!std::isfinite(eigenvalue) || !(eigenvalue > 0.0)) {
            throw std::invalid_argument("SO3 radial overlap matrix is not positive definite");
        }
    }
    std::vector<double> w(static_cast<std::size_t>(n) * n, 0.0);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            double sum = 0.0;
            for (int k = 0; k < n; ++k) {
                sum += v[r * n + k] * v[c * n + k] / std::sqrt(a[k * n + k]);
            }
            w[r * n + c] = sum;
        }
    }
    return w;
}

std::vector<double> so3_radial_basis(std::int32_t nmax, std::int32_t lmax, double rcut) {
    const int n = nmax;
    std::vector<double> overlap(static_cast<std::size_t>(n) * n);
    for (int a = 1; a <= n; ++a) {
        for (int b = 1; b <= n; ++b) {
            const double numerator = std::sqrt(static_cast<double>((2 * a + 5) * (2 * a + 6) * (2 * a + 7)) *
                                               static_cast<double>((2 * b + 5) * (2 * b + 6) * (2 * b + 7)));
            overlap[(a - 1) * n + (b - 1)] = numerator / static_cast<double>((a + b + 5) * (a + b + 6) * (a + b + 7));
        }
    }
    const std::vector<double> w = so3_overlap_inverse_sqrt(overlap, n);
    std::vector<double> norms(n);
    for (int a = 1; a <= n; ++a) {
        norms[a - 1] = std::sqrt(2.0 * std::pow(rcut, 2 * a + 7) / ((2 * a + 5) * (2 * a + 6) * (2 * a + 7)));
    }
    const int nq = so3_quadrature_points(nmax, lmax);
    std::vector<double> table(static_cast<std::size_t>(n) * nq);
    for (int q = 1; q <= nq; ++q) {
        const double x = so3_chebyshev_node(q, nq);
        const double r = (x + 1.0) * rcut / 2.0;
        // exp(-alpha r_q^2) is left to the kernel, which takes it together
        // with exp(-alpha r^2) and i_l as one factor that cannot overflow.
        const double weight = std::sqrt(std::max(1.0 - x * x, 0.0)) * r * r * (kPi / nq) * (rcut / 2.0);
        for (int row = 0; row < n; ++row) {
            double sum = 0.0;
            for (int a = 1; a <= n; ++a) {
                sum += w[row * n + (a - 1)] * std::pow(rcut - r, a + 2) / norms[a - 1];
            }
            table[static_cast<std::size_t>(row) * nq + (q - 1)] = weight * sum;
        }
    }
    return table;
}

void build_rotational_state(CudaContext& context, RotationalState& state, std::int64_t feature_count) {
    const RotationalParameters& p = state.settings;
    if (p.kind == rotational_so3) {
        state.host_radial = so3_radial_basis(p.nmax, p.lmax, p.rcut);
        state.radial = upload_device(state.host_radial, context.stream, "could not upload CUDA SO3 radial basis");
        So3Params& so3 = state.so3;
        so3.nmax = p.nmax;
        so3.rcut = p.rcut;
        so3.alpha = p.alpha;
        so3.weight_on = p.weight_on;
        so3.nq = so3_quadrature_points(p.nmax, p.lmax);
        so3.radial = state.radial.get();
        so3.feature_count = feature_count;
        return;
    }
    RotationalParams& bispectrum = state.bispectrum;
    bispectrum.kind = p.kind;
    bispectrum.nmax = p.nmax;
    bispectrum.lmax = p.lmax;
    bispectrum.twojmax = p.twojmax;
    bispectrum.rcut = p.rcut;
    bispectrum.rfac0 = p.rfac0;
    bispectrum.rmin0 = p.rmin0;
    bispectrum.rcutfac = p.rcutfac;
    bispectrum.normalize_u = p.normalize_U;
    bispectrum.feature_count = static_cast<std::int32_t>(feature_count);
}

HostValues compute_rotational_values(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                     const StructureBatch& host, RotationalState& state,
                                     const RotationalInputs& inputs) {
    const RotationalParameters& p = state.settings;
    double cutoff = p.rcut;
    if (!inputs.radii.empty()) {
        cutoff = 2.0 * *std::max_element(inputs.radii.begin(), inputs.radii.end()) * p.rcutfac;
    }
    build_neighbor_graph(graph, context, batch, host, cutoff, /*image_tie_break=*/true, /*float32_vectors=*/false,
                         /*include_self=*/false, /*wrap_positions=*/true, /*inclusive_cutoff=*/true,
                         GraphOrdering::dpa);

    const char* weights_message = "could not upload rotational weights";
    upload_into(state.weights, inputs.weights.data(), inputs.weights.size(), context.stream,
                GrowthMessages{weights_message, weights_message, nullptr}, weights_message);
    const char* radii_message = "could not upload rotational radii";
    upload_into(state.radii, inputs.radii.data(), inputs.radii.size(), context.stream,
                GrowthMessages{radii_message, radii_message, nullptr}, radii_message);
    BispectrumDeviceArrays call_arrays;
    BispectrumDeviceTables tables;
    if (inputs.cached_tables != nullptr) {
        tables = *inputs.cached_tables;
    } else if (inputs.call_tables != nullptr) {
        upload_bispectrum_table(*inputs.call_tables, call_arrays, context.stream);
        tables = device_tables_of(call_arrays, inputs.feature_count);
    }

    const std::int64_t feature_count = inputs.feature_count;
    const std::int64_t value_count =
        checked_multiply(host.n_atoms, feature_count, "requested CUDA output buffer is too large");
    double* output = cleared_output(context, value_count, "could not clear CUDA rotational output");

    if (value_count > 0) {
        const dim3 grid(blocks_for(host.n_atoms, kRotationalThreads));
        const dim3 block(kRotationalThreads);
        if (p.kind == rotational_so3) {
            with_order<kMaxSo3Lmax>(p.lmax, [&](auto order) {
                So3Params so3_params = state.so3;
                so3_params.graph = pair_graph_view(batch, graph);
                so3_params.n_atoms = host.n_atoms;
                so3_params.out = output;
                launch_checked("CUDA SO3 kernel launch failed", so3_kernel<decltype(order)::value>, grid, block,
                               context.stream, so3_params);
            });
        } else {
            with_order<kMaxBispectrumOrder>(static_cast<int>(doubled_order(p)), [&](auto order) {
                RotationalParams rotational_params = state.bispectrum;
                rotational_params.graph = pair_graph_view(batch, graph);
                // Null without weights or radii, whatever the buffers hold from earlier batches.
                rotational_params.weights = inputs.weights.empty() ? nullptr : state.weights.get();
                rotational_params.radii = inputs.radii.empty() ? nullptr : state.radii.get();
                rotational_params.z_offsets = tables.z_offsets;
                rotational_params.inner_offsets = tables.inner_offsets;
                rotational_params.outer_coefficients = tables.outer_coefficients;
                rotational_params.first_indices = tables.first_indices;
                rotational_params.second_indices = tables.second_indices;
                rotational_params.cg_coefficients = tables.cg_coefficients;
                rotational_params.projection_offsets = tables.projection_offsets;
                rotational_params.projection_u_indices = tables.projection_u_indices;
                rotational_params.projection_z_indices = tables.projection_z_indices;
                rotational_params.projection_scales = tables.projection_scales;
                rotational_params.n_atoms = host.n_atoms;
                rotational_params.out = output;
                launch_checked("CUDA rotational kernel launch failed", rotational_kernel<decltype(order)::value>, grid,
                               block, context.stream, rotational_params);
            });
        }
    }
    // The per-call host arrays and tables stay alive until the copy below
    // has waited for the stream.
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

}  // namespace velloquarin::cuda
