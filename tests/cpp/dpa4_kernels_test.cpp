// The preparation kernels of the DPA4 network against plain host loops of
// their formulas, on a four-atom graph with edges along +z, -z, at the cutoff
// and a self pair.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "cuda/core/context.h"
#include "cuda/dpa4/dpa4_model.h"
#include "host_batch.h"
#include "standin_device_arrays.h"
#include "standin_test_support.h"

namespace velloquarin::cuda {
namespace {

// Edge 3 is (3, 0, 0), exactly this long, so it sits on the cutoff.
constexpr float kRcut = 3.0f;
// Each embedding table below holds kTypes + 1 rows, one more than the two types the graph uses.
constexpr int kTypes = 2;

// Host graph: atom 0 has four edges (generic, +z, -z, exactly at the cutoff),
// atom 1 one edge and a self pair, atom 2 one edge, atom 3 none.
struct HostGraph {
    // CSR layout: atom i owns edges offsets[i] to offsets[i + 1] - 1. Atom 3's range runs from 7
    // to 7 and is empty.
    std::vector<std::int64_t> offsets{0, 4, 6, 7, 7};
    std::vector<std::int32_t> neighbors{1, 2, 3, 1, 0, 1, 0};
    // Three image components per edge. Only edge 3 has a nonzero image, (1, 0, 0), so only edge 5
    // pairs an atom with itself at zero image.
    std::vector<std::int32_t> images{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Three components per edge: edge 1 is +z, edge 2 is -z, edge 3 sits on the cutoff and edge 5
    // is the zero self-pair vector.
    std::vector<double> vectors{0.9, -0.4, 1.1, 0.0,  0.0, 1.5, 0.0, 0.0, -2.0, 3.0, 0.0,
                                0.0, -0.9, 0.4, -1.1, 0.0, 0.0, 0.0, 0.3, 0.0,  -1.5};
    std::vector<std::int32_t> types{0, 1, 0, 1};
    std::int64_t atoms() const { return 4; }
    std::int64_t pairs() const { return 7; }
    // Linear scan for the atom whose range holds e. For e = 5, offsets[1] = 4 <= 5 moves i to 1,
    // then offsets[2] = 6 stops it, giving atom 1. e must be below pairs().
    std::int64_t center(std::int64_t e) const {
        std::int64_t i = 0;
        while (offsets[i + 1] <= e) {
            ++i;
        }
        return i;
    }
    // True for edge 5 only: neighbor 1 equals its center 1, with a zero image.
    bool self_pair(std::int64_t e) const {
        return neighbors[e] == center(e) && images[3 * e] == 0 && images[3 * e + 1] == 0 && images[3 * e + 2] == 0;
    }
    void displacement(std::int64_t e, float* d) const {
        for (int k = 0; k < 3; ++k) {
            d[k] = static_cast<float>(vectors[3 * e + k]);
        }
    }
};

// The 1e-14 under the root keeps the zero self-pair vector at length 1e-7 instead of 0, so 1 /
// length stays finite.
float length_of(const float* d) { return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + 1e-14f); }
float silu(float y) { return y / (1.0f + std::exp(-y)); }

// Host copies of the weights the preparation reads.
struct HostModel {
    // Sizes are set in make_host_model. The Wigner arrays are flat row-major blocks read by
    // reference_wigner.
    std::vector<float> radial_freqs, l2, l3, type_embedding, env_type_embedding, projection, scale_norm, shift_norm;
    std::vector<std::int64_t> exponents, gie_rows, gie_groups;
    // Applied through exp in the FiLM reference: exp(0.3) scales the tanh scale term and exp(-0.7)
    // the shift term.
    float scale_log = 0.3f, shift_log = -0.7f;
};

// A fixed seed gives the same values on every run, and distinct seeds keep the inputs of different
// arrays independent.
std::vector<float> random_values(std::size_t count, unsigned seed, float low = -1.0f, float high = 1.0f) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(low, high);
    std::vector<float> values(count);
    for (float& value : values) {
        value = uniform(generator);
    }
    return values;
}

HostModel make_host_model() {
    HostModel m;
    m.radial_freqs = random_values(16, 11, 0.5f, 6.0f);
    m.radial_freqs[0] = 0.0f;  // a zero frequency takes the sinc limit
    // 6400 = 25 * 256: each of the 25 D2 entries weighs all 256 quartic products of quaternion
    // components.
    m.l2 = random_values(6400, 12);
    // 4116 = 49 * 84: each of the 49 D3 entries weighs 84 monomials whose exponents come from
    // `exponents`.
    m.l3 = random_values(4116, 13);
    m.type_embedding = random_values(64 * (kTypes + 1), 14);
    m.env_type_embedding = random_values(16 * (kTypes + 1), 15);
    // Read as a 512 by 128 row-major matrix, projection[128 * k + j], in the FiLM check.
    m.projection = random_values(512 * 128, 16, -0.1f, 0.1f);
    m.scale_norm = random_values(64, 17);
    m.shift_norm = random_values(64, 18);
    std::mt19937 generator(19);
    // 84 monomials with four exponents each. Each exponent is the generator output modulo 7, so it
    // runs from 0 to 6.
    for (int k = 0; k < 84; ++k) {
        for (int p = 0; p < 4; ++p) {
            m.exponents.push_back(static_cast<std::int64_t>(generator() % 7));
        }
    }
    // Two entries name a row or group out of range and must be ignored.
    m.gie_rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0, 16};
    // The finalize reference skips a pair whose row is outside 1..15 or whose group is outside
    // 0..2. Here that drops the last three pairs, (13, 3), (0, 0) and (16, 1).
    m.gie_groups = {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 0, 1};
    return m;
}

// host and graph are built by member initialisers before SetUp runs, so SetUp can upload them into
// the device model and into edges, giving kernels and host references the same data.
class Dpa4KernelsTest : public standin::StandinTest {
protected:
    // The base SetUp runs first, before any upload.
    void SetUp() override {
        StandinTest::SetUp();
        model.rcut = kRcut;
        model.ntypes = kTypes;
        model.radial_freqs = upload(host.radial_freqs);
        model.wigner_l2_tensor = upload(host.l2);
        model.wigner_l3_coefficients = upload(host.l3);
        model.wigner_l3_exponents = upload(host.exponents);
        model.type_embedding = upload(host.type_embedding);
        model.env_type_embedding = upload(host.env_type_embedding);
        model.env_output_projection = upload(host.projection);
        model.film_scale_norm = upload(host.scale_norm);
        model.film_shift_norm = upload(host.shift_norm);
        model.film_scale_strength_log = host.scale_log;
        model.film_shift_strength_log = host.shift_log;
        model.gie_row_index = upload(host.gie_rows);
        model.gie_radial_index = upload(host.gie_groups);
        // The device edge arrays mirror HostGraph, so the reference loops walk exactly the edges
        // the kernels see.
        edges.row_offsets = upload(graph.offsets);
        edges.neighbors = upload(graph.neighbors);
        edges.images = upload(graph.images);
        edges.vectors = upload(graph.vectors);
        edges.atoms = graph.atoms();
        edges.pairs = graph.pairs();
        types = upload(graph.types);
    }

    template <class T>
    T* upload(const std::vector<T>& values) {
        // Device pointers come from the fixture's DeviceArrayKeeper, so tests never free them by
        // hand.
        return arrays.upload(values);
    }

    template <class T>
    T* filled(std::size_t count, T value) {
        return upload(std::vector<T>(count, value));
    }

    // Waits for every launch queued on context.stream before copying back. Later downloads in the
    // same check use plain download because the stream is already drained.
    std::vector<float> run_and_download(const float* device, std::size_t count) {
        context.synchronize();
        return download(device, count);
    }

    // Each entry may differ by tolerance * (1 + |expected|). For example, 1e-5 against an expected
    // 3 allows 4e-5. A size mismatch ends the helper before any entry is compared.
    static void expect_close(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                             const char* what) {
        ASSERT_EQ(actual.size(), expected.size()) << what;
        for (std::size_t k = 0; k < actual.size(); ++k) {
            EXPECT_NEAR(actual[k], expected[k], tolerance * (1.0f + std::fabs(expected[k]))) << what << " " << k;
        }
    }

    CudaContext context{0};
    DeviceArrayKeeper arrays;
    HostGraph graph;
    HostModel host = make_host_model();
    DeviceModel model;
    Dpa4Edges edges;
    std::int32_t* types = nullptr;
};

// ---- rotation and GIE ----

void normalize(float* q) {
    // Summed in double. The 1e-14 under the root means a zero quaternion is divided by 1e-7
    // instead of 0.
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
        sum += double(q[k]) * double(q[k]);
    }
    const float scale = std::sqrt(float(sum) + 1e-14f);
    for (int k = 0; k < 4; ++k) {
        q[k] /= scale;
    }
}

// Blends two candidate frames: qa vanishes when the direction is -z and qb vanishes when it is +z.
// Along +z, t = 1 gives s = 1 and q = (1, 0, 0, 0). Along -z, t = 0 gives s = 0 and q = qb = (0,
// 0, 2, 0) / 2.
void reference_quaternion(const float* d, float* q) {
    const float r1 = length_of(d);
    // The guard is added a second time, so r2 never reaches zero even for a zero vector.
    const float r2 = std::sqrt(r1 * r1 + 1e-14f);
    const float ux = d[0] / r2, uy = d[1] / r2, uz = d[2] / r2;
    float qa[4] = {1 + uz, uy, -ux, 0}, qb[4] = {-ux, 0, 1 - uz, uy};
    normalize(qa);
    normalize(qb);
    const float t = std::clamp((1 + uz) / 2, 0.0f, 1.0f);
    // The blend weight is f(t) / (f(t) + f(1 - t)) with f(x) = exp(-1/x), which is 0.5 at t = 0.5.
    // The floor on x keeps 1/x finite at x = 0.
    const auto f = [](float x) { return std::exp(-1.0f / std::max(x, 1.1920929e-7f)); };
    const float s = t <= 0 ? 0.0f : t >= 1 ? 1.0f : f(t) / (f(t) + f(1 - t));
    // When qa and qb point into opposite half-spaces, qa is negated before blending so the two do
    // not cancel.
    const float dot = qa[0] * qb[0] + qa[1] * qb[1] + qa[2] * qb[2] + qa[3] * qb[3];
    const float sign = dot < 0 ? -1.0f : 1.0f;
    for (int k = 0; k < 4; ++k) {
        q[k] = (1 - s) * qb[k] + (sign * s) * qa[k];
    }
    normalize(q);
}

// D1, D2 and D3 of q, each square and row-major.
void reference_wigner(const HostModel& m, const float* q, float* d1, float* d2, float* d3) {
    // R is the rotation matrix of the unit quaternion q = (w, x, y, z).
    const float w = q[0], x = q[1], y = q[2], z = q[3];
    const float R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                           {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                           {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    // D1 is R with its rows and columns taken in the order 1, 2, 0, and with every entry that
    // pairs index 0 with index 1 or 2 negated.
    const float D1[9] = {R[1][1], R[1][2], -R[1][0], R[2][1], R[2][2], -R[2][0], -R[0][1], -R[0][2], R[0][0]};
    std::copy(D1, D1 + 9, d1);
    for (int ab = 0; ab < 25; ++ab) {
        float sum = 0;
        for (int t = 0; t < 256; ++t) {
            // t is read as four base-4 digits. For example, t = 27 gives i = 0, j = 1, k = 2, l =
            // 3, so the term weighs q0 q1 q2 q3.
            const int i = t / 64, j = t / 16 % 4, k = t / 4 % 4, l = t % 4;
            sum += m.l2[ab * 256 + t] * ((q[i] * q[j]) * (q[k] * q[l]));
        }
        d2[ab] = sum;
    }
    for (int ab = 0; ab < 49; ++ab) {
        float sum = 0;
        for (int k = 0; k < 84; ++k) {
            float powers[4];
            for (int p = 0; p < 4; ++p) {
                powers[p] = 1;
                // Powers are built by repeated multiplication, so an exponent of 0 gives 1 even
                // when the component is 0.
                for (std::int64_t e = 0; e < m.exponents[4 * k + p]; ++e) {
                    powers[p] *= q[p];
                }
            }
            sum += m.l3[ab * 84 + k] * ((powers[0] * powers[1]) * (powers[2] * powers[3]));
        }
        d3[ab] = sum;
    }
}

TEST_F(Dpa4KernelsTest, RotationRowsAndGieFollowTheBlendedEdgeFrame) {
    // Outputs are pre-filled with 9.0, so any entry the kernel leaves untouched shows up against
    // the expected zeros, such as those of the self pair.
    float* rotation = filled(160 * graph.pairs(), 9.0f);
    float* gie = filled(15 * graph.pairs(), 9.0f);
    launch_dpa4_rotation_gie(edges, model, rotation, gie, context.stream);
    const std::vector<float> got_rotation = run_and_download(rotation, 160 * graph.pairs());
    const std::vector<float> got_gie = run_and_download(gie, 15 * graph.pairs());
    std::vector<float> want_rotation(160 * graph.pairs(), 0.0f), want_gie(15 * graph.pairs(), 0.0f);
    for (std::int64_t e = 0; e < graph.pairs(); ++e) {
        // Self-pair rotation rows and gie values are expected to stay all zero.
        if (graph.self_pair(e)) {
            continue;
        }
        float d[3], q[4], d1[9], d2[25], d3[49];
        graph.displacement(e, d);
        reference_quaternion(d, q);
        reference_wigner(host, q, d1, d2, d3);
        float* rows = want_rotation.data() + 160 * e;
        // Row 0 of each 10-row, 16-column block is the degree-0 entry, a single 1 in column 0.
        rows[0] = 1;
        // Row l + 3s, for degree l, holds columns l*l to (l+1)^2 - 1, taken from row l + m of D_l.
        // For example, s = 1 (m = -1) and degree 2 fill row 5, columns 4 to 8, from row 1 of D2.
        const int middle_of[3] = {0, -1, 1};  // m = 0, -1, +1
        for (int s = 0; s < 3; ++s) {
            for (int b = 0; b < 3; ++b) {
                rows[16 * (1 + 3 * s) + 1 + b] = d1[3 * (1 + middle_of[s]) + b];
            }
            for (int b = 0; b < 5; ++b) {
                rows[16 * (2 + 3 * s) + 4 + b] = d2[5 * (2 + middle_of[s]) + b];
            }
            for (int b = 0; b < 7; ++b) {
                rows[16 * (3 + 3 * s) + 9 + b] = d3[7 * (3 + middle_of[s]) + b];
            }
        }
        // gie holds the middle row of each matrix: D1 row 1, D2 row 2 and D3 row 3, giving 3 + 5 +
        // 7 = 15 values.
        float* g = want_gie.data() + 15 * e;
        std::copy(d1 + 3, d1 + 6, g);
        std::copy(d2 + 10, d2 + 15, g + 3);
        std::copy(d3 + 21, d3 + 28, g + 8);
    }
    expect_close(got_rotation, want_rotation, 2e-5f, "rotation");
    expect_close(got_gie, want_gie, 2e-5f, "gie");
    // Along +z the frame is the identity (q = qa = 1); along -z it is q = qb = (0, 0, 1, 0).
    const float identity_d1[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float flip_d1[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    // Edge 1 is +z and edge 2 is -z. Row 4 of edge 1 (m = -1, degree 1) should match identity row
    // 0, and row 7 of edge 2 (m = +1) should match flip row 2.
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(got_gie[15 * 1 + k], identity_d1[3 + k], 1e-6f);
        EXPECT_NEAR(got_gie[15 * 2 + k], flip_d1[3 + k], 1e-6f);
        EXPECT_NEAR(got_rotation[160 * 1 + 16 * 4 + 1 + k], identity_d1[k], 1e-6f);
        EXPECT_NEAR(got_rotation[160 * 2 + 16 * 7 + 1 + k], flip_d1[6 + k], 1e-6f);
    }
    // The degree-1 block of a generic edge is orthogonal.
    const float* m0 = got_rotation.data() + 16 * 1 + 1;
    // Rows 1, 4 and 7 of edge 0, columns 1 to 3, hold D1 rows 1, 0 and 2. They are reordered here
    // into D1 row order before checking that their pairwise dot products form the identity.
    const float* mm = got_rotation.data() + 16 * 4 + 1;
    const float* mp = got_rotation.data() + 16 * 7 + 1;
    const float* d1_rows[3] = {mm, m0, mp};
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            float dot = 0;
            for (int k = 0; k < 3; ++k) {
                dot += d1_rows[a][k] * d1_rows[b][k];
            }
            EXPECT_NEAR(dot, a == b ? 1.0f : 0.0f, 1e-5f) << a << b;
        }
    }
}

// ---- geometry ----

float envelope(float a, std::vector<float> coefficients) {
    // Horner's rule in v = 1 - a, with the highest coefficient first, then a factor of a^4. With
    // {35, 20, 10, 4, 1} and a = 0.5 the sum is 10.1875 * 0.0625 = 0.63671875. a = 1 gives 1 and a
    // = 0 gives 0.
    const float v = 1 - a;
    float poly = 0;
    for (float c : coefficients) {
        poly = poly * v + c;
    }
    return a * (a * (a * a)) * poly;
}

TEST_F(Dpa4KernelsTest, GeometryGivesEnvelopeSincBasisAndActiveCenters) {
    float* geometry = filled(25 * graph.pairs(), 9.0f);
    float* weight = filled(graph.pairs(), 9.0f);
    // Starts at 0. The expected result marks atoms 0 to 2, which have edges, and leaves atom 3,
    // which has none.
    std::int32_t* active = filled<std::int32_t>(graph.atoms(), 0);
    launch_dpa4_geometry(edges, model, active, geometry, weight, context.stream);
    const std::vector<float> got_geometry = run_and_download(geometry, 25 * graph.pairs());
    const std::vector<float> got_weight = download(weight, graph.pairs());
    EXPECT_EQ(download(active, graph.atoms()), (std::vector<std::int32_t>{1, 1, 1, 0}));
    std::vector<float> want_geometry(25 * graph.pairs(), 0.0f), want_weight(graph.pairs(), 0.0f);
    for (std::int64_t e = 0; e < graph.pairs(); ++e) {
        if (graph.self_pair(e)) {
            continue;
        }
        float d[3];
        graph.displacement(e, d);
        const float r = length_of(d);
        // a = (3 - r) / 3 clamped to [0, 1]. Edge 1 at r = 1.5 gets a = 0.5, and edge 3 at r = 3
        // gets a = 0 and so zero weight.
        const float a = std::clamp((kRcut - r) / kRcut, 0.0f, 1.0f);
        want_weight[e] = envelope(a, {35, 20, 10, 4, 1});
        const float env6 = envelope(a, {84, 56, 35, 20, 10, 4, 1});
        for (int k = 0; k < 16; ++k) {
            const float f = host.radial_freqs[k];
            // z = r f / pi, so sin(z pi) / (z pi) is sin(r f) / (r f). The zero frequency of
            // column 0 takes sinc = 1 and then multiplies it by f = 0. Columns 16 to 24 of every
            // edge are expected to stay zero.
            const float z = (r * f) / 3.14159274f;
            const float sinc = z == 0 ? 1.0f : std::sin(z * 3.14159274f) / (z * 3.14159274f);
            want_geometry[25 * e + k] = env6 * (sinc * f);
        }
    }
    expect_close(got_geometry, want_geometry, 1e-5f, "geometry");
    expect_close(got_weight, want_weight, 1e-6f, "weight");
    // The neighbor at the cutoff weighs nothing and has an all-zero basis.
    EXPECT_EQ(got_weight[3], 0.0f);
    // Edge 3 lies exactly on the cutoff, so a = 0 makes both envelopes 0, and every basis column
    // is 0 with it.
    for (int k = 0; k < 25; ++k) {
        EXPECT_EQ(got_geometry[25 * 3 + k], 0.0f);
    }
    EXPECT_GT(got_weight[0], 0.0f);
}

// ---- environment input and activation ----

TEST_F(Dpa4KernelsTest, EnvironmentInputRowsAndSiluColumns) {
    const std::vector<float> hidden = random_values(256 * graph.pairs(), 21, -3.0f, 3.0f);
    // Each row is 256 wide but only the first 64 columns are expected to change. The rest must
    // keep the 5.0 fill.
    float* env = upload(std::vector<float>(256 * graph.pairs(), 5.0f));
    // Columns 0 to 31 copy hidden columns 32 to 63, columns 32 to 47 take the neighbor's type
    // embedding and columns 48 to 63 the center's. The self pair's 64 columns become zero.
    launch_dpa4_environment_input(edges, types, upload(hidden), model, env, context.stream);
    std::vector<float> want(256 * graph.pairs(), 5.0f);
    for (std::int64_t e = 0; e < graph.pairs(); ++e) {
        float* row = want.data() + 256 * e;
        if (graph.self_pair(e)) {
            std::fill(row, row + 64, 0.0f);
            continue;
        }
        std::copy(hidden.begin() + 256 * e + 32, hidden.begin() + 256 * e + 64, row);
        std::copy_n(host.env_type_embedding.begin() + 16 * graph.types[graph.neighbors[e]], 16, row + 32);
        std::copy_n(host.env_type_embedding.begin() + 16 * graph.types[graph.center(e)], 16, row + 48);
    }
    // Exact equality holds because every expected value is a plain copy.
    EXPECT_EQ(run_and_download(env, want.size()), want);

    // silu of columns 64..191 only: the input columns stay as they are.
    float* data = upload(hidden);
    // With start 64 and width 128, only columns 64 to 191 of each 256-wide row are expected to
    // change.
    launch_dpa4_environment_silu(graph.pairs(), data, 64, 128, context.stream, "test silu launch failed");
    std::vector<float> activated = hidden;
    for (std::int64_t e = 0; e < graph.pairs(); ++e) {
        for (int c = 64; c < 192; ++c) {
            activated[256 * e + c] = silu(hidden[256 * e + c]);
        }
    }
    expect_close(run_and_download(data, hidden.size()), activated, 1e-6f, "silu");
    // A zero edge count must return without error, even with a real data pointer.
    launch_dpa4_environment_silu(0, data, 0, 32, context.stream, "test silu launch failed");  // nothing to do
}

// ---- aggregate, FiLM and the initial state ----

struct AtomReference {
    // Row-major 64 by 8 per atom.
    std::vector<float> descriptor;  // 512 per atom
    std::vector<float> normalizer;  // 1 per atom
};

// normalizer = 1 / sqrt(0.25 + sum of weight^2), so an atom without edges gets 2. T sums, over the
// atom's edges, weight/r (g = 0) and weight * d_k / r^2 (g = 1 to 3) times each environment
// output. descriptor[a][b] sums over g of (T[g][a] inv)(T[g][b] inv), with b limited to the first
// 8 channels.
AtomReference reference_aggregate(const HostGraph& graph, const std::vector<float>& weight,
                                  const std::vector<float>& env_out) {
    AtomReference out{std::vector<float>(512 * graph.atoms()), std::vector<float>(graph.atoms())};
    for (std::int64_t i = 0; i < graph.atoms(); ++i) {
        double sum = 0.25;
        for (std::int64_t e = graph.offsets[i]; e < graph.offsets[i + 1]; ++e) {
            sum += double(weight[e]) * weight[e];
        }
        const double inv = 1.0 / std::sqrt(sum);
        out.normalizer[i] = float(inv);
        double T[4][64] = {};
        for (std::int64_t e = graph.offsets[i]; e < graph.offsets[i + 1]; ++e) {
            float d[3];
            graph.displacement(e, d);
            const float inv_r = 1.0f / length_of(d);
            for (int g = 0; g < 4; ++g) {
                // With zero weight, the self pair's huge 1 / r of 1e7 multiplies 0, so it adds
                // nothing.
                const float factor = g == 0 ? weight[e] * inv_r : inv_r * ((weight[e] * inv_r) * d[g - 1]);
                for (int c = 0; c < 64; ++c) {
                    T[g][c] += double(factor) * double(env_out[64 * e + c]);
                }
            }
        }
        for (int a = 0; a < 64; ++a) {
            for (int b = 0; b < 8; ++b) {
                float v = 0;
                for (int g = 0; g < 4; ++g) {
                    v += float((T[g][a] * inv) * (T[g][b] * inv));
                }
                out.descriptor[512 * i + 8 * a + b] = v;
            }
        }
    }
    return out;
}

TEST_F(Dpa4KernelsTest, AggregateFilmAndFinalizeBuildTheInitialState) {
    std::vector<float> weight = random_values(graph.pairs(), 31, 0.0f, 1.0f);
    // Zero weight keeps the self pair out of the normalizer and out of T.
    weight[5] = 0.0f;  // the self pair, as the geometry kernel leaves it
    const std::vector<float> env_out = random_values(64 * graph.pairs(), 32);
    const std::vector<float> gie = random_values(15 * graph.pairs(), 33);
    const std::vector<float> radial = random_values(256 * graph.pairs(), 34);
    const std::int64_t n = graph.atoms();
    float* scratch = filled(1024 * n, 7.0f);
    float* state = filled(1024 * n, 7.0f);
    float* device_radial = upload(radial);
    // Each atom owns a 1024-float scratch row: FiLM inputs at columns 0 to 127, the descriptor at
    // 128 to 639 and the normalizer at 640.
    launch_dpa4_environment_aggregate(edges, upload(weight), upload(env_out), scratch + 128, scratch + 640,
                                      context.stream);
    // Reads the descriptor written by the aggregate and fills columns 0 to 127 of each atom's
    // scratch row.
    launch_dpa4_film(n, scratch + 128, model, scratch, context.stream);
    // Reads the FiLM values and normalizer from scratch and writes the state. It adds type
    // embeddings into device_radial in place, so `radial` keeps the values from before the call.
    launch_dpa4_prepare_finalize(edges, types, scratch, scratch + 640, upload(gie), model, device_radial, state,
                                 context.stream);
    const std::vector<float> got_scratch = run_and_download(scratch, 1024 * n);
    const std::vector<float> got_state = download(state, 1024 * n);
    const std::vector<float> got_radial = download(device_radial, radial.size());

    const AtomReference agg = reference_aggregate(graph, weight, env_out);
    std::vector<float> want_state(1024 * n, 0.0f), want_radial = radial;
    for (std::int64_t i = 0; i < n; ++i) {
        const float* row = got_scratch.data() + 1024 * i;
        // The normalizer and descriptor are compared with the double-precision reference.
        EXPECT_NEAR(row[640], agg.normalizer[i], 1e-7f) << i;
        expect_close(std::vector<float>(row + 128, row + 640),
                     std::vector<float>(agg.descriptor.begin() + 512 * i, agg.descriptor.begin() + 512 * (i + 1)),
                     1e-5f, "descriptor");
        // FiLM inputs from the kernel's own descriptor, so each stage is checked on its input.
        std::vector<float> film(128);
        for (int j = 0; j < 128; ++j) {
            double sum = 0;
            for (int k = 0; k < 512; ++k) {
                // Column j of the FiLM input is the descriptor row times column j of the 512 by
                // 128 projection.
                sum += double(row[128 + k]) * double(host.projection[128 * k + j]);
            }
            film[j] = float(sum);
        }
        expect_close(std::vector<float>(row, row + 128), film, 1e-6f, "film");
        // Mean squares of the scale half (columns 0 to 63) and the shift half (64 to 127). Each
        // half is RMS-normalised with 1e-7 added before the root.
        double ss = 0, sh = 0;
        for (int c = 0; c < 64; ++c) {
            ss += double(row[c]) * row[c], sh += double(row[64 + c]) * row[64 + c];
        }
        const float inv_s = float(1 / std::sqrt(ss / 64 + 1e-7)), inv_h = float(1 / std::sqrt(sh / 64 + 1e-7));
        const float* center_type = host.type_embedding.data() + 64 * graph.types[i];
        float* x = want_state.data() + 1024 * i;
        for (int c = 0; c < 64; ++c) {
            const float s = std::tanh(row[c] * inv_s * host.scale_norm[c]);
            const float h = std::tanh(row[64 + c] * inv_h * host.shift_norm[c]);
            // Degree-0 channels: (1 + exp(scale_log) s) times the center type embedding, plus
            // exp(shift_log) h.
            x[c] = (1 + std::exp(host.scale_log) * s) * center_type[c] + std::exp(host.shift_log) * h;
        }
        // For each non-self edge, each valid gie pair (r, group) adds g * gie[k] * radial block
        // group + 1 into state row r. Row 0 and radial block 0 are never touched by this.
        const float g = row[640];
        for (std::int64_t e = graph.offsets[i]; e < graph.offsets[i + 1]; ++e) {
            if (graph.self_pair(e)) {
                continue;
            }
            for (int k = 0; k < 15; ++k) {
                const std::int64_t r = host.gie_rows[k], group = host.gie_groups[k];
                if (r < 1 || r > 15 || group < 0 || group > 2) {
                    continue;
                }
                for (int c = 0; c < 64; ++c) {
                    x[64 * r + c] =
                        std::fma(g, gie[15 * e + k] * radial[256 * e + 64 * (group + 1) + c], x[64 * r + c]);
                }
            }
            const float* neighbor_type = host.type_embedding.data() + 64 * graph.types[graph.neighbors[e]];
            for (int k = 0; k < 256; ++k) {
                // Every non-self edge's radial row gains the center and neighbor type embeddings,
                // repeated every 64 columns across its 256 columns.
                want_radial[256 * e + k] += center_type[k % 64] + neighbor_type[k % 64];
            }
        }
    }
    expect_close(got_state, want_state, 1e-5f, "state");
    expect_close(got_radial, want_radial, 1e-6f, "radial");

    // Atom 3 has no neighbors: zero descriptor and FiLM terms, normalizer 2,
    // degree 0 exactly its type embedding, degrees 1 to 3 zero.
    const float* isolated = got_scratch.data() + 1024 * 3;
    // 1 / sqrt(0.25) = 2 with no edges.
    EXPECT_EQ(isolated[640], 2.0f);
    for (int k = 0; k < 640; ++k) {
        EXPECT_EQ(isolated[k], 0.0f) << k;
    }
    // A zero FiLM input gives tanh(0) = 0 for both s and h, even after RMS scaling by 1 /
    // sqrt(1e-7). So degree 0 is exactly the type embedding.
    for (int k = 0; k < 1024; ++k) {
        EXPECT_EQ(got_state[1024 * 3 + k], k < 64 ? host.type_embedding[64 * graph.types[3] + k] : 0.0f) << k;
    }
    // The self pair's radial row gets no type embeddings.
    for (int k = 0; k < 256; ++k) {
        // Edge 5 is skipped, so its radial row must come back bit for bit unchanged.
        EXPECT_EQ(got_radial[256 * 5 + k], radial[256 * 5 + k]);
    }
}

// ---- radial MLP helpers ----

TEST_F(Dpa4KernelsTest, RadialPreNormAndEnvelope) {
    const std::vector<float> hidden = random_values(256 * graph.pairs(), 41, -2.0f, 2.0f);
    const std::vector<float> scale = random_values(64, 42);
    float* data = upload(hidden);
    // Input and output are the same pointer, so the norm runs in place. Only the first 64 columns
    // of each 256-wide row are RMS-normalised, scaled and passed through silu.
    launch_dpa4_radial_pre_norm(graph.pairs(), data, upload(scale), data, context.stream);
    std::vector<float> want = hidden;
    for (std::int64_t e = 0; e < graph.pairs(); ++e) {
        float sum = 0;
        for (int c = 0; c < 64; ++c) {
            sum += hidden[256 * e + c] * hidden[256 * e + c];
        }
        // The RMS is taken over the 64 columns being normalised, not over all 256.
        const float rms = 1 / std::sqrt(sum / 64 + 1e-7f);
        for (int c = 0; c < 64; ++c) {
            want[256 * e + c] = silu(hidden[256 * e + c] * rms * scale[c]);
        }
    }
    expect_close(run_and_download(data, hidden.size()), want, 1e-6f, "pre-norm");

    const std::vector<float> weight = random_values(graph.pairs(), 43, 0.0f, 1.0f);
    float* radial = upload(hidden);
    // Every column of an edge's row is scaled by that edge's weight, so k / 256 picks the weight.
    launch_dpa4_radial_envelope(graph.pairs(), upload(weight), radial, context.stream);
    std::vector<float> scaled = hidden;
    for (std::size_t k = 0; k < scaled.size(); ++k) {
        scaled[k] *= weight[k / 256];
    }
    // A single multiply per value, so exact equality is expected.
    EXPECT_EQ(run_and_download(radial, hidden.size()), scaled);
}

TEST_F(Dpa4KernelsTest, EmptyCountsLaunchNothing) {
    // A copy with both counts set to zero. Its device arrays and types stay valid.
    Dpa4Edges none = edges;
    none.pairs = 0;
    none.atoms = 0;
    // Null outputs would fault if anything ran.
    launch_dpa4_rotation_gie(none, model, nullptr, nullptr, context.stream);
    launch_dpa4_geometry(none, model, nullptr, nullptr, nullptr, context.stream);
    launch_dpa4_environment_input(none, types, nullptr, model, nullptr, context.stream);
    launch_dpa4_environment_aggregate(none, nullptr, nullptr, nullptr, nullptr, context.stream);
    launch_dpa4_film(0, nullptr, model, nullptr, context.stream);
    launch_dpa4_prepare_finalize(none, types, nullptr, nullptr, nullptr, model, nullptr, nullptr, context.stream);
    launch_dpa4_radial_pre_norm(0, nullptr, nullptr, nullptr, context.stream);
    launch_dpa4_radial_envelope(0, nullptr, nullptr, context.stream);
    // The synchronize and the error query catch any launch that failed or touched a null pointer.
    context.synchronize();
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// ---- block kernels ----

int degree_of(int p) { return p == 0 ? 0 : p < 4 ? 1 : p < 9 ? 2 : 3; }
// degree_of maps a component p to l with l*l <= p < (l+1)^2: 0, then 1 to 3, 4 to 8 and 9 to 15.
// local_degree_of maps the 10 local rows: rows 0 to 3 give 0 to 3, and rows 4 to 6 and 7 to 9 each
// give 1 to 3; row 5 gives 2.
int local_degree_of(int r) { return r < 4 ? r : r < 7 ? r - 3 : r - 6; }
float sigmoid(float y) { return 1.0f / (1.0f + std::exp(-y)); }

// One per-atom norm: the mean comes from the 64 degree-0 channels and is subtracted only there.
// The variance is the balance-weighted sum of squares over all 16 components. The scale is picked
// by degree and the bias applies only to degree 0.
std::vector<float> reference_norm(const std::vector<float>& x, std::int64_t atoms, const std::vector<float>& scale,
                                  const std::vector<float>& bias, const std::vector<float>& balance) {
    std::vector<float> out(x.size());
    for (std::int64_t i = 0; i < atoms; ++i) {
        const float* row = x.data() + 1024 * i;
        double mean = 0;
        for (int c = 0; c < 64; ++c) {
            mean += row[c];
        }
        mean /= 64;
        double var = 0;
        for (int p = 0; p < 16; ++p) {
            double squares = 0;
            for (int c = 0; c < 64; ++c) {
                // The centered value is rounded to float before squaring, matching the value used
                // in the output loop.
                const double y = p == 0 ? double(float(row[c] - mean)) : double(row[64 * p + c]);
                squares += y * y;
            }
            var += double(balance[p]) * squares;
        }
        const float inv = float(1 / std::sqrt(var + 1e-5));
        for (int p = 0; p < 16; ++p) {
            for (int c = 0; c < 64; ++c) {
                const float y = p == 0 ? float(row[c] - mean) : row[64 * p + c];
                out[1024 * i + 64 * p + c] = scale[64 * degree_of(p) + c] * (y * inv) + (p == 0 ? bias[c] : 0.0f);
            }
        }
    }
    return out;
}

TEST_F(Dpa4KernelsTest, NormalizationsCopiesAndInactiveRestore) {
    const std::int64_t n = graph.atoms();
    const std::vector<float> x = random_values(1024 * n, 51, -2.0f, 2.0f);
    const std::vector<float> scale = random_values(256, 52), bias = random_values(64, 53);
    const std::vector<float> balance = random_values(16, 54, 0.01f, 0.2f);
    DeviceBlock block;
    // The pre-norm and FFN-norm fields share the same arrays, so one reference serves both
    // launches.
    block.pre_norm_scale = block.ffn_norm_scale = upload(scale);
    block.pre_norm_bias = block.ffn_norm_bias = upload(bias);
    block.pre_norm_balance = block.ffn_norm_balance = upload(balance);
    const std::vector<float> normalized = reference_norm(x, n, scale, bias, balance);
    const float* input = upload(x);
    // Disabled, both launches are expected to copy the input unchanged; enabled, to match
    // reference_norm.
    for (const std::int32_t enabled : {0, 1}) {
        block.pre_norm_enabled = block.ffn_norm_enabled = enabled;
        float* pre = filled(1024 * n, 3.0f);
        float* ffn = filled(1024 * n, 3.0f);
        launch_dpa4_pre_norm(n, input, block, pre, context.stream);
        launch_dpa4_ffn_normalize(n, input, block, ffn, context.stream);
        const std::vector<float>& want = enabled != 0 ? normalized : x;
        expect_close(run_and_download(pre, x.size()), want, 1e-5f, "pre-norm");
        expect_close(download(ffn, x.size()), want, 1e-5f, "ffn norm");
    }
    float* snapshot = filled(1024 * n, 0.0f);
    float* state = upload(x);
    launch_dpa4_copy_state(n, state, snapshot, context.stream);
    EXPECT_EQ(run_and_download(snapshot, x.size()), x);
    const std::vector<float> changed = random_values(1024 * n, 55);
    // A synchronous copy that overwrites the state after the snapshot has been taken and
    // downloaded.
    ASSERT_EQ(cudaMemcpy(state, changed.data(), changed.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    // Atoms 1 and 3 are flagged 0 and are expected to get their snapshot rows back. Atoms 0 and 2
    // keep the changed values.
    launch_dpa4_restore_inactive_state(n, snapshot, upload(std::vector<std::int32_t>{1, 0, 1, 0}), state,
                                       context.stream);
    std::vector<float> want = changed;
    for (const int i : {1, 3}) {
        std::copy_n(x.begin() + 1024 * i, 1024, want.begin() + 1024 * i);
    }
    EXPECT_EQ(run_and_download(state, x.size()), want);
}

TEST_F(Dpa4KernelsTest, EdgeFrameRoundTripAndRadialMixing) {
    const std::int64_t E = graph.pairs();
    const std::vector<float> rotation = random_values(160 * E, 61);
    const std::vector<float> projected = random_values(1024 * graph.atoms(), 62);
    const std::vector<float> radial = random_values(256 * E, 63);
    float* local = filled(640 * E, 4.0f);
    float* env_out = filled(64 * E, 4.0f);
    const float* device_rotation = upload(rotation);
    // Local row r of degree l is the sum over p from l*l to (l+1)^2 - 1 of rotation[r][p] times
    // the neighbor's projected component p. env_out takes the first 64 radial columns of the edge.
    launch_dpa4_edge_local_from_state(edges, device_rotation, upload(projected), upload(radial), local, env_out,
                                      context.stream);
    std::vector<float> want_local(640 * E, 0.0f), want_env(64 * E, 0.0f);
    for (std::int64_t e = 0; e < E; ++e) {
        if (graph.self_pair(e)) {
            continue;
        }
        // The self pair keeps zero rows in both outputs.
        std::copy_n(radial.begin() + 256 * e, 64, want_env.begin() + 64 * e);
        for (int r = 0; r < 10; ++r) {
            const int l = local_degree_of(r);
            for (int c = 0; c < 64; ++c) {
                double sum = 0;
                for (int p = l * l; p < (l + 1) * (l + 1); ++p) {
                    sum += double(rotation[160 * e + 16 * r + p]) * projected[1024 * graph.neighbors[e] + 64 * p + c];
                }
                want_local[640 * e + 64 * r + c] = float(sum);
            }
        }
    }
    const std::vector<float> got_local = run_and_download(local, 640 * E);
    expect_close(got_local, want_local, 1e-6f, "edge local");
    // Zero tolerance: env_out must be an exact copy.
    expect_close(download(env_out, 64 * E), want_env, 0.0f, "edge env out");

    // The mixer on the kernel's own edge-frame rows.
    const std::vector<float> mixer = random_values(25 * E, 64), basis = random_values(64, 65);
    // The mixer holds 25 values per edge. The first 16 mix rows 0 to 3, with m[4k + r] weighing
    // input row k in output row r. The last 9 mix rows 4 to 6 and, separately, 7 to 9. Every
    // result is scaled by basis[c], in place on local.
    launch_dpa4_radial_mix_initial(E, upload(mixer), upload(basis), local, context.stream);
    std::vector<float> mixed(640 * E);
    for (std::int64_t e = 0; e < E; ++e) {
        const float* m = mixer.data() + 25 * e;
        const float* L = got_local.data() + 640 * e;
        for (int c = 0; c < 64; ++c) {
            for (int r = 0; r < 4; ++r) {
                float sum = 0;
                for (int k = 0; k < 4; ++k) {
                    sum += m[4 * k + r] * L[64 * k + c];
                }
                mixed[640 * e + 64 * r + c] = sum * basis[c];
            }
            for (int b : {4, 7}) {
                for (int l = 1; l <= 3; ++l) {
                    float sum = 0;
                    for (int k = 0; k < 3; ++k) {
                        sum += m[16 + 3 * k + l - 1] * L[64 * (b + k) + c];
                    }
                    mixed[640 * e + 64 * (b + l - 1) + c] = sum * basis[c];
                }
            }
        }
    }
    const std::vector<float> got_mixed = run_and_download(local, 640 * E);
    expect_close(got_mixed, mixed, 1e-6f, "initial mix");

    float* hidden = filled(256 * E, 0.0f);
    float* m1_in = filled(384 * E, 0.0f);
    // Rows 0 to 3 (columns 0 to 255) go to hidden. Rows 4 to 6 go to the first E * 192 block of
    // m1_in and rows 7 to 9 to the second.
    launch_dpa4_pack_radial_values(E, local, hidden, context.stream);
    launch_dpa4_pack_radial_m1_inputs(E, local, m1_in, context.stream);
    const std::vector<float> got_hidden = run_and_download(hidden, 256 * E);
    const std::vector<float> got_m1 = download(m1_in, 384 * E);
    for (std::int64_t e = 0; e < E; ++e) {
        for (int k = 0; k < 256; ++k) {
            EXPECT_EQ(got_hidden[256 * e + k], got_mixed[640 * e + k]);
        }
        for (int k = 0; k < 192; ++k) {
            // Exact equality: the pack kernels only move values.
            EXPECT_EQ(got_m1[192 * e + k], got_mixed[640 * e + 256 + k]);
            EXPECT_EQ(got_m1[192 * (E + e) + k], got_mixed[640 * e + 448 + k]);
        }
    }

    // A gated round, then the plain last round.
    const std::vector<float> env = random_values(256 * E, 66, -2.0f, 2.0f);
    // m1_out has two halves of E * 384: P at 384 * e and Q at 384 * (E + e).
    const std::vector<float> m1_out = random_values(768 * E, 67, -2.0f, 2.0f);
    const std::vector<float> gate = random_values(64 * 192, 68, -0.3f, 0.3f);
    const float* device_env = upload(env);
    const float* device_m1_out = upload(m1_out);
    std::vector<float> want = got_mixed;
    for (const bool last : {false, true}) {
        // The gated round is given a gate matrix and the last round a null one. Both add into
        // local, so the last round is checked on top of the gated round's result.
        launch_dpa4_radial_apply(E, device_env, device_m1_out, last ? nullptr : upload(gate), last, local,
                                 context.stream);
        for (std::int64_t e = 0; e < E; ++e) {
            const float* A = env.data() + 256 * e;
            const float* P = m1_out.data() + 384 * e;
            const float* Q = m1_out.data() + 384 * (E + e);
            float logits[192];
            for (int t = 0; t < 192; ++t) {
                float sum = 0;
                for (int k = 0; k < 64; ++k) {
                    sum += A[k] * gate[192 * k + t];
                }
                logits[t] = sum;
            }
            // Rows 0 to 3 come from env; rows 4 to 6 are P minus shifted Q; rows 7 to 9 are
            // shifted P plus Q.
            for (int t = 0; t < 640; ++t) {
                const float value = t < 256   ? A[t]
                                    : t < 448 ? P[t - 256] - Q[192 + t - 256]
                                              : P[192 + t - 448] + Q[t - 448];
                float& target = want[640 * e + t];
                // In the last round every value is added raw. Otherwise row 0 adds silu(value),
                // and every other row adds value times the sigmoid of the logit for its degree and
                // channel.
                if (last) {
                    target += value;
                } else if (t < 64) {
                    target += silu(value);
                } else {
                    target += value * sigmoid(logits[64 * (local_degree_of(t / 64) - 1) + t % 64]);
                }
            }
        }
        expect_close(run_and_download(local, 640 * E), want, 1e-5f, last ? "last round" : "gated round");
    }

    // Back to the global frame.
    float* message = filled(1024 * E, 0.0f);
    // Maps the 10 local rows back to 16 components per edge with the same rotation rows.
    launch_dpa4_rotate_edge(E, device_rotation, local, message, context.stream);
    const std::vector<float> final_local = run_and_download(local, 640 * E);
    std::vector<float> want_message(1024 * E);
    for (std::int64_t e = 0; e < E; ++e) {
        const float* R = rotation.data() + 160 * e;
        const float* L = final_local.data() + 640 * e;
        for (int p = 0; p < 16; ++p) {
            const int l = degree_of(p);
            // Component p of degree l sums rotation rows l, l + 3 and l + 6 against the matching
            // local rows (only row 0 for degree 0). Degrees 2 and 3 are then scaled by sqrt(5/3)
            // and sqrt(7/3).
            const float f = p < 4 ? 1.0f : p < 9 ? std::sqrt(5.0f / 3.0f) : std::sqrt(7.0f / 3.0f);
            for (int c = 0; c < 64; ++c) {
                float v = R[16 * l + p] * L[64 * l + c];
                if (l >= 1) {
                    v = v + R[16 * (l + 3) + p] * L[64 * (l + 3) + c] + R[16 * (l + 6) + p] * L[64 * (l + 6) + c];
                }
                want_message[1024 * e + 64 * p + c] = f * v;
            }
        }
    }
    expect_close(run_and_download(message, 1024 * E), want_message, 1e-6f, "message");
}

TEST_F(Dpa4KernelsTest, QueriesKeysAndSoftmaxAttentionWithANullLogit) {
    const std::int64_t n = graph.atoms(), E = graph.pairs();
    const std::vector<float> projected = random_values(1024 * n, 71);
    const std::vector<float> qk_scale = random_values(64, 72), wq = random_values(4096, 73),
                             wk = random_values(4096, 74);
    const std::vector<float> logit_weight = random_values(64, 75), gate_scale = random_values(64, 76);
    const std::vector<float> gate_weight = random_values(64, 77);
    const std::vector<float> z_raw{0.4f};
    std::vector<float> weight = random_values(E, 78, 0.2f, 1.0f);
    weight[3] = 0.0f;  // at the cutoff: left out
    const std::vector<float> env_out = random_values(64 * E, 79);
    std::vector<float> message = random_values(1024 * E, 80);
    std::fill_n(message.begin() + 1024 * 3, 1024, INFINITY);  // 0 x inf would poison the sum if it took part
    DeviceBlock block;
    block.attn_qk_scale = upload(qk_scale);
    block.attn_q_weight = upload(wq);
    block.attn_k_weight = upload(wk);
    block.attn_logit_weight = upload(logit_weight);
    block.attn_output_gate_scale = upload(gate_scale);
    block.attn_gate_weight = upload(gate_weight);
    block.attn_z_bias_raw = upload(z_raw);
    const float* device_projected = upload(projected);
    float* qk = filled(128 * n, 0.0f);
    // Queries fill the first 64 * n floats of qk and keys the next 64 * n.
    launch_dpa4_qk(n, device_projected, block, qk, qk + 64 * n, context.stream);
    std::vector<float> q(64 * n), k(64 * n);
    const auto rms_of = [](const float* x) {
        float sum = 0;
        for (int c = 0; c < 64; ++c) {
            sum += x[c] * x[c];
        }
        return 1 / std::sqrt(sum / 64 + 1e-7f);
    };
    for (std::int64_t i = 0; i < n; ++i) {
        const float* x = projected.data() + 1024 * i;
        const float rms = rms_of(x);
        for (int c = 0; c < 64; ++c) {
            float sq = 0, sk = 0;
            for (int j = 0; j < 64; ++j) {
                // Each atom's 64 degree-0 channels are RMS-normalised, scaled by qk_scale, then
                // multiplied by the 64 by 64 query and key weights.
                const float nx = x[j] * rms * qk_scale[j];
                sq += nx * wq[64 * j + c];
                sk += nx * wk[64 * j + c];
            }
            q[64 * i + c] = sq;
            k[64 * i + c] = sk;
        }
    }
    const std::vector<float> got_qk = run_and_download(qk, 128 * n);
    expect_close(std::vector<float>(got_qk.begin(), got_qk.begin() + 64 * n), q, 1e-5f, "queries");
    expect_close(std::vector<float>(got_qk.begin() + 64 * n, got_qk.end()), k, 1e-5f, "keys");

    float* out = filled(1024 * n, 6.0f);
    launch_dpa4_attention(edges, upload(weight), upload(env_out), upload(message), device_projected, qk, qk + 64 * n,
                          block, out, context.stream);
    const std::vector<float> got = run_and_download(out, 1024 * n);
    // The null logit is log(softplus(z_raw) + 1e-7). For 0.4: softplus is ln(2.4918) = 0.9130, and
    // its log is -0.0910.
    const double z = std::log(double(std::log(1.0f + std::exp(z_raw[0]))) + 1e-7);
    std::vector<float> want(1024 * n, 0.0f);
    for (std::int64_t i = 0; i < n; ++i) {
        std::vector<std::pair<std::int64_t, double>> logits;
        for (std::int64_t e = graph.offsets[i]; e < graph.offsets[i + 1]; ++e) {
            // Edges with zero weight, such as edge 3 on the cutoff, are left out along with the
            // self pair. So the infinite message of edge 3 must never be read into the sum.
            if (graph.self_pair(e) || weight[e] <= 0) {
                continue;
            }
            double dot = 0, radial = 0;
            for (int c = 0; c < 64; ++c) {
                dot += double(got_qk[64 * i + c]) * got_qk[64 * n + 64 * graph.neighbors[e] + c];
                radial += double(env_out[64 * e + c]) * logit_weight[c];
            }
            // Logit: q·k / 8, plus env_out · logit_weight, plus 2 log(weight).
            logits.emplace_back(e, 0.125 * dot + radial + 2 * std::log(double(weight[e])));
        }
        // The softmax includes the null logit in its maximum and in its denominator, but the null
        // logit carries no message.
        double top = z;
        for (const auto& [e, l] : logits) {
            top = std::max(top, l);
        }
        double total = std::exp(z - top);
        for (const auto& [e, l] : logits) {
            total += std::exp(l - top);
        }
        float* acc = want.data() + 1024 * i;
        for (const auto& [e, l] : logits) {
            const float w = float(std::exp(l - top) / total);
            EXPECT_LT(w, 1.0f);  // the null logit keeps a share even for a single neighbor
            for (int t = 0; t < 1024; ++t) {
                acc[t] = std::fma(w, message[1024 * e + t], acc[t]);
            }
        }
        const float* x = projected.data() + 1024 * i;
        const float rms = rms_of(x);
        double g = 0;
        for (int c = 0; c < 64; ++c) {
            g += double(x[c] * rms * gate_scale[c]) * gate_weight[c];
        }
        // Gate: sigmoid of the RMS-normalised degree-0 channels times gate_scale, dotted with
        // gate_weight. It scales all 1024 values of the atom.
        const float s = float(1 / (1 + std::exp(-g)));
        for (int t = 0; t < 1024; ++t) {
            acc[t] *= s;
        }
    }
    expect_close(got, want, 1e-5f, "attention");
    // Atom 3 has no edges, so its sum stays zero whatever its gate.
    for (int t = 0; t < 1024; ++t) {
        EXPECT_EQ(got[1024 * 3 + t], 0.0f);  // no edges: nothing attended
    }
}

// ---- message grid, state update and grid networks ----

TEST_F(Dpa4KernelsTest, MessageGridOfAChunkAndThePostFocusUpdate) {
    const std::int64_t n = graph.atoms(), offset = 1, count = 2;  // atoms 1 and 2
    std::vector<float> attention = random_values(1024 * n, 81);
    std::fill_n(attention.begin() + 1024 * 2, 1024, 0.0f);  // atom 2 attended nothing
    const std::vector<float> projected = random_values(1024 * n, 82);
    // One 64 by 192 expand matrix per degree, and one 192 by 64 contract matrix per degree below.
    const std::vector<float> expand = random_values(4 * 64 * 192, 83, -0.2f, 0.2f);
    const std::vector<float> contract = random_values(4 * 192 * 64, 84, -0.2f, 0.2f);
    const std::vector<float> scalar_gate = random_values(128 * 64, 85, -0.2f, 0.2f);
    const std::vector<float> residual_scale = random_values(64, 86);
    const std::vector<float> to = random_values(152 * 48, 87, -0.3f, 0.3f),
                             from = random_values(48 * 152, 88, -0.3f, 0.3f);
    DeviceBlock block;
    block.message_frame_expand = upload(expand);
    block.message_frame_contract = upload(contract);
    block.message_scalar_gate = upload(scalar_gate);
    block.message_residual_scale = upload(residual_scale);
    model.grid_to = upload(to);
    model.grid_from = upload(from);
    // Scratch grids handed to the kernel. The reference does not read them back.
    float* grid_a = filled(128 * 58368, 0.0f);
    float* grid_b = filled(128 * 58368, 0.0f);
    float* grid_c = filled(128 * 58368, 0.0f);
    float* message = filled(1024 * n, 5.0f);
    const float* device_attention = upload(attention);
    launch_dpa4_message_grid(offset, count, device_attention, upload(projected), block, model, grid_a, grid_b, grid_c,
                             message, context.stream);
    const std::vector<float> got = run_and_download(message, 1024 * n);
    std::vector<float> want(1024 * n, 5.0f);  // rows outside the chunk are untouched
    for (std::int64_t i = offset; i < offset + count; ++i) {
        const float* a = attention.data() + 1024 * i;
        const float* x = projected.data() + 1024 * i;
        // Each of the 16 components expands into 3 rows of 64, giving 48 rows, which `to` maps to
        // 152 grid points and `from` maps back.
        std::vector<float> A(48 * 64), X(48 * 64), G(152 * 64), B(48 * 64);
        for (int p = 0; p < 16; ++p) {
            for (int j = 0; j < 192; ++j) {
                float sa = 0, sx = 0;
                for (int h = 0; h < 64; ++h) {
                    sa += a[64 * p + h] * expand[64 * 192 * degree_of(p) + 192 * h + j];
                    sx += x[64 * p + h] * expand[64 * 192 * degree_of(p) + 192 * h + j];
                }
                // Column j of the expansion lands in row 3p + j / 64, column j mod 64.
                A[64 * (3 * p + j / 64) + j % 64] = sa;
                X[64 * (3 * p + j / 64) + j % 64] = sx;
            }
        }
        for (int g = 0; g < 152; ++g) {
            for (int c = 0; c < 64; ++c) {
                float l = 0, r = 0;
                for (int k = 0; k < 48; ++k) {
                    l += to[48 * g + k] * A[64 * k + c], r += to[48 * g + k] * X[64 * k + c];
                }
                // The grid value is the product of the projected attention and the projected state
                // at each grid point and channel.
                G[64 * g + c] = l * r;
            }
        }
        for (int k = 0; k < 48; ++k) {
            for (int c = 0; c < 64; ++c) {
                float sum = 0;
                for (int g = 0; g < 152; ++g) {
                    sum += from[152 * k + g] * G[64 * g + c];
                }
                B[64 * k + c] = sum;
            }
        }
        // sg gates the grid path with the sigmoid of the concatenated 128 degree-0 channels of a
        // and x. so = silu(a) x feeds a scalar path into component 0 only.
        float sg[64], so[64];
        for (int c = 0; c < 64; ++c) {
            float sum = 0;
            for (int k = 0; k < 128; ++k) {
                sum += (k < 64 ? a[k] : x[k - 64]) * scalar_gate[64 * k + c];
            }
            sg[c] = sigmoid(sum);
            so[c] = silu(a[c]) * x[c];
        }
        for (int p = 0; p < 16; ++p) {
            const float* w = contract.data() + 192 * 64 * degree_of(p);
            for (int c = 0; c < 64; ++c) {
                float sum = 0;
                for (int s3 = 0; s3 < 3; ++s3) {
                    for (int h = 0; h < 64; ++h) {
                        // Row 64 * s3 + h of the degree's contract matrix, so the three 64-row
                        // slots of each component map back to 64 channels.
                        sum += (B[64 * (3 * p + s3) + h] * sg[h]) * w[64 * (64 * s3 + h) + c];
                    }
                }
                if (p == 0) {
                    float scalar = 0;
                    for (int h = 0; h < 64; ++h) {
                        scalar += so[h] * w[64 * h + c];
                    }
                    sum = sum + scalar;
                }
                // Every row of the chunk is scaled per channel by residual_scale.
                want[1024 * i + 64 * p + c] = residual_scale[c] * sum;
            }
        }
    }
    expect_close(got, want, 1e-5f, "message");
    for (int k = 0; k < 1024; ++k) {
        EXPECT_EQ(got[1024 * 2 + k], 0.0f);  // A = 0 zeroes the grid and scalar paths
    }

    // Post-focus update on the kernel's own messages, plain and normalized.
    const std::vector<float> state = random_values(1024 * n, 89);
    // One 64 by 64 focus matrix per degree, applied to attention plus message.
    const std::vector<float> focus = random_values(4 * 64 * 64, 90, -0.3f, 0.3f);
    const std::vector<float> scale = random_values(256, 91), bias = random_values(64, 92);
    const std::vector<float> balance = random_values(16, 93, 0.01f, 0.2f);
    block.post_focus_weight = upload(focus);
    block.post_norm_scale = upload(scale);
    block.post_norm_bias = upload(bias);
    block.post_norm_balance = upload(balance);
    std::vector<float> post(1024 * n);
    for (std::int64_t i = 0; i < n; ++i) {
        for (int p = 0; p < 16; ++p) {
            for (int c = 0; c < 64; ++c) {
                float sum = 0;
                for (int h = 0; h < 64; ++h) {
                    sum += focus[4096 * degree_of(p) + 64 * h + c] *
                           (attention[1024 * i + 64 * p + h] + got[1024 * i + 64 * p + h]);
                }
                post[1024 * i + 64 * p + c] = sum;
            }
        }
    }
    const std::vector<float> normalized = reference_norm(post, n, scale, bias, balance);
    const float* device_state = upload(state);
    for (const std::int32_t enabled : {0, 1}) {
        block.post_norm_enabled = enabled;
        float* out = filled(1024 * n, 0.0f);
        // message is the device buffer from the grid launch, so the update is checked on the
        // kernel's own messages.
        launch_dpa4_post_state(n, device_state, device_attention, message, block, out, context.stream);
        std::vector<float> want_state(1024 * n);
        for (std::size_t k = 0; k < want_state.size(); ++k) {
            // The state gains either the plain focused sum or its normalised form, depending on
            // post_norm_enabled.
            want_state[k] = state[k] + (enabled ? normalized[k] : post[k]);
        }
        expect_close(run_and_download(out, want_state.size()), want_state, 1e-5f, enabled ? "post norm" : "post plain");
    }
}

TEST_F(Dpa4KernelsTest, GridPackingGatesAndOutputMaps) {
    const std::int64_t n = graph.atoms(), offset = 2, count = 2;
    // Each atom's wide row holds 16 components of 1152 floats: a left half of 576 and a right half
    // of 576, each as three slots of 192.
    const std::vector<float> wide = random_values(16 * 1152 * n, 101);
    float* device_wide = upload(wide);
    // The chunk is atoms 2 and 3. Each layout holds 2 * 48 rows of 192 values per atom.
    float* block_in = filled(2 * 9216 * count, 0.0f);
    float* output_in = filled(2 * 9216 * count, 0.0f);
    launch_dpa4_pack_block_grid_input(offset, count, device_wide, block_in, context.stream);
    launch_dpa4_pack_output_grid_input(offset, count, device_wide, output_in, context.stream);
    std::vector<float> want_block(2 * 9216 * count), want_output(2 * 9216 * count);
    for (std::int64_t a = 0; a < count; ++a) {
        const float* w = wide.data() + 16 * 1152 * (offset + a);
        for (int row = 0; row < 48; ++row) {
            const int p = row / 3, s3 = row % 3;
            for (int t = 0; t < 192; ++t) {
                // Block layout: left halves fill rows 0 to 48 * count - 1, and right halves follow
                // in a second block of the same size.
                want_block[(48 * a + row) * 192 + t] = w[1152 * p + 192 * s3 + t];
                want_block[(48 * (count + a) + row) * 192 + t] = w[1152 * p + 576 + 192 * s3 + t];
                // Output layout: one 384-wide row per component slot, with left in columns 0 to
                // 191 and right in 192 to 383.
                want_output[(48 * a + row) * 384 + t] = w[1152 * p + 192 * s3 + t];
                want_output[(48 * a + row) * 384 + 192 + t] = w[1152 * p + 576 + 192 * s3 + t];
            }
        }
    }
    EXPECT_EQ(run_and_download(block_in, want_block.size()), want_block);
    EXPECT_EQ(download(output_in, want_output.size()), want_output);

    const std::vector<float> left = random_values(1000, 102), right = random_values(1000, 103);
    float* product = filled(1000, 0.0f);
    // Elementwise product of two 1000-value arrays, exact.
    launch_dpa4_grid_product(1000, upload(left), upload(right), product, context.stream, "test product failed");
    std::vector<float> want_product(1000);
    for (int k = 0; k < 1000; ++k) {
        want_product[k] = left[k] * right[k];
    }
    EXPECT_EQ(run_and_download(product, 1000), want_product);

    // Gates of the chunk's rows; atoms outside the chunk keep their grid rows.
    const std::vector<float> gate = random_values(384 * 192, 104, -0.2f, 0.2f);
    // 9216 grid floats per atom, read as 48 rows of 192.
    const std::vector<float> grid_out = random_values(9216 * n, 105);
    const float* device_gate = upload(gate);
    for (const bool output_grid : {false, true}) {
        float* out = upload(grid_out);
        if (output_grid) {
            launch_dpa4_output_grid_post(offset, count, output_in, device_gate, out, context.stream);
        } else {
            launch_dpa4_block_grid_post(offset, count, block_in, device_gate, out, context.stream);
        }
        std::vector<float> want = grid_out;
        for (std::int64_t a = 0; a < count; ++a) {
            // l0 and r0 point at row 0 of the left and right halves. In the output layout they
            // share a row; in the block layout they sit count atoms apart.
            const float* l0 = output_grid ? want_output.data() + 2 * 9216 * a : want_block.data() + 9216 * a;
            const float* r0 = output_grid ? l0 + 192 : want_block.data() + 9216 * (count + a);
            float* rows = want.data() + 9216 * (offset + a);
            for (int t = 0; t < 192; ++t) {
                float sum = 0;
                for (int k = 0; k < 384; ++k) {
                    sum += gate[192 * k + t] * (k < 192 ? l0[k] : r0[k - 192]);
                }
                for (int r = 0; r < 48; ++r) {
                    // Logits come from row 0 of both halves through the 384 by 192 gate. Their
                    // sigmoid scales column t in all 48 rows of the chunk atom.
                    rows[192 * r + t] *= sigmoid(sum);
                }
                // After gating, row 0 also gains right times silu(left).
                rows[t] += r0[t] * silu(l0[t]);
            }
        }
        expect_close(run_and_download(out, want.size()), want, 1e-6f, output_grid ? "output gate" : "block gate");
    }

    // The output maps of the grid rows.
    const std::vector<float> post = random_values(1024 * n, 106);
    const std::vector<float> linear2 = random_values(4 * 576 * 64, 107, -0.1f, 0.1f);
    DeviceBlock block;
    block.ffn_linear2 = upload(linear2);
    const float* device_grid = upload(grid_out);
    float* state = filled(1024 * n, 0.0f);
    // Component p multiplies its 576 grid columns by the degree's 576 by 64 matrix and adds the
    // result to the post values.
    launch_dpa4_linear2_residual(n, upload(post), device_grid, block, state, context.stream);
    std::vector<float> want_state(1024 * n);
    for (std::int64_t i = 0; i < n; ++i) {
        for (int p = 0; p < 16; ++p) {
            for (int c = 0; c < 64; ++c) {
                double sum = 0;
                for (int k = 0; k < 576; ++k) {
                    sum += double(grid_out[9216 * i + 576 * p + k]) * linear2[576 * 64 * degree_of(p) + 64 * k + c];
                }
                want_state[1024 * i + 64 * p + c] = post[1024 * i + 64 * p + c] + float(sum);
            }
        }
    }
    expect_close(run_and_download(state, want_state.size()), want_state, 1e-6f, "linear2 residual");

    std::vector<double> out(64 * n, 0.0);
    double* device_out = upload(out);
    // Only component 0 and the degree-0 matrix feed this output, written as 64 doubles per atom.
    launch_dpa4_output_linear2(n, upload(post), device_grid, block.ffn_linear2, device_out, context.stream);
    // Synchronised by hand because run_and_download handles only floats.
    context.synchronize();
    const std::vector<double> got = download(device_out, out.size());
    for (std::int64_t i = 0; i < n; ++i) {
        for (int c = 0; c < 64; ++c) {
            float sum = 0;
            for (int k = 0; k < 576; ++k) {
                // The reference sums in float and is compared with the double output to within
                // 1e-5.
                sum += grid_out[9216 * i + k] * linear2[64 * k + c];
            }
            EXPECT_NEAR(got[64 * i + c], double(post[1024 * i + c]) + double(sum), 1e-5) << i << " " << c;
        }
    }
}

}  // namespace
}  // namespace velloquarin::cuda
