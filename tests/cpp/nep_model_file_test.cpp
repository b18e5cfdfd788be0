/*
 * Tests reading NEP model text files: the header and descriptor lines, where each parameter value
 * ends up in the model's tables, the error text for each bad input, size-overflow checks, token
 * and number parsing, and the cache that shares loaded models. TempModel writes text to a
 * temporary file that is deleted with the object. read() builds a TempModel, parses it and drops
 * it within one expression, so the file exists for exactly one parse. values() produces ascending
 * numbers, so a test can tell which raw value landed in which table slot.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "cuda/nep/nep_model_file.h"
#include "expect_error.h"

namespace velloquarin {
namespace {

// A model file that lives as long as the object.
class TempModel {
public:
    // The static counter keeps file names apart within one process, and the process id keeps them
    // apart between test processes running at the same time.
    explicit TempModel(const std::string& text) {
        static int counter = 0;
        path_ = (std::filesystem::temp_directory_path() /
                 ("vq_nep_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".txt"))
                    .string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before any caller can read the path.
        std::ofstream(path_) << text;
    }
    // The result of std::remove is ignored, so a failed delete leaves the file behind without
    // failing the test.
    ~TempModel() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Writes count numbers first, first + 1, and so on, in std::to_string form, seven to a line, with
// a final newline. For example, values(3) gives "1.000000 2.000000 3.000000 " followed by "\n".
// When count is a multiple of seven the block ends in a blank line, which the parser must accept.
std::string values(int count, double first = 1.0) {
    std::string text;
    for (int k = 0; k < count; ++k) {
        text += std::to_string(first + k) + (k % 7 == 6 ? "\n" : " ");
    }
    return text + "\n";
}

// nep3, one type, every size 0: Q = 3, then 1 + R 1 + A 1 + dim 1.
const std::string kSmallTail = "cutoff 5 4 100 100\nn_max 0 0\nbasis_size 0 0\nl_max 0 0 0\nANN 1 0\n";

// The TempModel temporary lives until the end of the full expression, so the file is removed only
// after read_nep_model returns.
std::shared_ptr<const NepModel> read(const std::string& text) { return read_nep_model(TempModel(text).path()); }

TEST(NepModelFile, HeaderVersionsAndTheZblLine) {
    EXPECT_EQ(read("nep3 1 H\n" + kSmallTail + values(7))->version, 3);
    // A zbl line between the header and the cutoff line is accepted, and the "_zbl" suffix still
    // yields version 4.
    EXPECT_EQ(read("nep4_zbl 1 H\nzbl 0.5 1.2\n" + kSmallTail + values(3 * 1 + 1 + 3))->version, 4);
    // Version 5: (H1 (dim + 2) + 1) T network values.
    EXPECT_EQ(read("nep5 1 H\n" + kSmallTail + values(4 + 1 + 3))->version, 5);
}

TEST(NepModelFile, ReadsTheDescriptorTablesInFileLayout) {
    // T = 2, radial n 0..1 and k 0..1, angular n 0..0 and k 0..2, l_max 4 2 1 (flags 0 and 1).
    const std::string text =
        "  # leading comment\n\nnep4 2 Si O   # two types\n"
        "cutoff 5 4 6 5 100 100\nn_max 1 0\nbasis_size 1 2\n\n  l_max 4 2 1 \nANN 2 0\n";
    // Radial n_max 1 gives 2 radial terms; angular n_max 0 gives 1 term for each of the 6 angular
    // blocks. That makes 8.
    const int dim = 2 + 6 * 1;
    // For two types with ANN 2: 2 × (8 + 2) × 2 = 40. One more value is read after the network, so
    // 41 values run from -100 to -60.
    const int network = 2 * (dim + 2) * 2;
    std::string block = values(network + 1, -100.0);
    // After the network come 16 radial values (4 type pairs × 2 n × 2 k), then 12 angular values
    // (4 pairs × 1 n × 3 k), then dim q scalers. The trailing "7 8 9" after the last table must
    // not cause an error.
    block += "# the radial values\n" + values(16, 1.0) + values(12, 101.0) + values(dim, 0.5) + "7 8 9  # extra\n";
    const auto model = read(text + block);
    EXPECT_EQ(model->type_count, 2);
    EXPECT_EQ(model->atomic_numbers, (std::vector<std::int32_t>{14, 8}));
    EXPECT_EQ(model->angular_block_count, 6);
    EXPECT_EQ(model->descriptor_dimension, dim);
    EXPECT_TRUE(model->angular_flags[0] && model->angular_flags[1] && !model->angular_flags[2]);
    EXPECT_EQ(model->radial_cutoffs, (std::vector<double>{5, 6}));
    EXPECT_EQ(model->angular_cutoffs, (std::vector<double>{4, 5}));
    // Each pair cutoff is the mean of the two types' cutoffs. For example, Si with O gives (5 + 6)
    // / 2 = 5.5.
    EXPECT_EQ(model->pair_radial_cutoffs, (std::vector<double>{5, 5.5, 5.5, 6}));
    EXPECT_EQ(model->pair_angular_cutoffs, (std::vector<double>{4, 4.5, 4.5, 5}));
    EXPECT_DOUBLE_EQ(model->radial_cutoff_max, 6);
    EXPECT_DOUBLE_EQ(model->angular_cutoff_max, 5);
    // c_R[p][n][k] is raw value (n * 2 + k) * 4 + p; raw value v holds 1 + v.
    ASSERT_EQ(model->radial_coefficients.size(), 16u);
    for (int p = 0; p < 4; ++p) {
        for (int n = 0; n < 2; ++n) {
            for (int k = 0; k < 2; ++k) {
                // In the file the pair index varies fastest; in memory it varies slowest. For
                // example, p 1, n 1, k 0 is stored at index (1·2+1)·2 = 6 and holds raw value
                // (1·2+0)·4+1 = 9, so the stored number is 10.
                EXPECT_EQ(model->radial_coefficients[(p * 2 + n) * 2 + k], 1.0 + (n * 2 + k) * 4 + p);
            }
        }
    }
    ASSERT_EQ(model->angular_coefficients.size(), 12u);
    // Stored index 5 holds raw value (0·3+2)·4+1 = 9 of the angular block, so it reads 110.
    EXPECT_EQ(model->angular_coefficients[1 * 3 + 2], 101.0 + 2 * 4 + 1);  // p 1, n 0, k 2
    EXPECT_EQ(model->q_scalers.front(), 0.5);
    EXPECT_EQ(model->q_scalers.back(), 0.5 + dim - 1);
}

TEST(NepModelFile, SharedCutoffsAndFlags) {
    // One radial and one angular cutoff for two types apply to both types. The value count is a
    // network of 1 × (5 + 2), one extra value, 4 radial, 4 angular and 5 q scalers, where dim is 1
    // + 4.
    const auto shared = read("nep3 2 Si O\ncutoff 5 4 100 100\nn_max 0 0\nbasis_size 0 0\nl_max 4 0 0\nANN 1 0\n" +
                             values(1 * (5 + 2) + 1 + 4 + 4 + 5));
    EXPECT_EQ(shared->radial_cutoffs, (std::vector<double>{5, 5}));
    EXPECT_EQ(shared->angular_cutoffs, (std::vector<double>{4, 4}));
    EXPECT_EQ(shared->angular_block_count, 4);
    // Flags past the eighth token are ignored; l_max 8 with all six is 14 blocks.
    const auto all =
        read("nep3 1 H\ncutoff 5 4 100 100\nn_max 0 0\nbasis_size 0 0\nl_max 8 1 1 1 1 1 1 1 1\nANN 1 0\n" +
             values(1 * (15 + 2) + 1 + 1 + 1 + 15));
    EXPECT_EQ(all->angular_block_count, 14);
}

TEST(NepModelFile, FormatErrors) {
    const std::string tail = kSmallTail + values(7);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "unexpected end of NEP model"},
        {"nep3 1 H\n", "unexpected end of NEP model"},
        {"nep3 1\n" + tail, "invalid NEP model header"},
        {"xnep3 1 H\n" + tail, "invalid NEP model header"},
        {"nep 1 H\n" + tail, "invalid NEP version: "},
        {"nepx 1 H\n" + tail, "invalid NEP version: x"},
        {"nep6 1 H\n" + tail, "unsupported NEP model version"},
        {"nep4_dipole 1 H\n" + tail, "NepCalculator currently supports ordinary NEP descriptors only"},
        {"nep3_spin 1 H\n" + tail, "NepCalculator currently supports ordinary NEP descriptors only"},
        {"nep3 x H\n" + tail, "invalid number of NEP atom types: x"},
        {"nep3 99999999999 H\n" + tail, "invalid number of NEP atom types: 99999999999"},
        {"nep3 2 H\n" + tail, "NEP model header has an invalid atom type list"},
        {"nep3 0 H\n" + tail, "NEP model header has an invalid atom type list"},
        {"nep3 1 h\n" + tail, "unknown element in NEP model: h"},
        {"nep3 1 Am\n" + tail, "unknown element in NEP model: Am"},
        {"nep3 1 H\nspin_cutoff 5 4 1 1\n", "spin NEP descriptors are not supported by NepCalculator"},
        {"nep3 1 H\nn_max 0 0\n", "NEP model is missing cutoff"},
        {"nep3 2 H O\ncutoff 5 4 6 100 100\n", "NEP cutoff line has an invalid number of values"},
        {"nep3 1 H\ncutoff 5 0 100 100\n", "NEP cutoffs must be positive"},
        {"nep3 1 H\ncutoff 5 nan 100 100\n", "invalid angular cutoff: nan"},
        {"nep3 1 H\ncutoff 1e999 4 100 100\n", "invalid radial cutoff: 1e999"},
        {"nep3 1 H\ncutoff 5 4 100 100\nn_max 0\n", "invalid NEP n_max line"},
        {"nep3 1 H\ncutoff 5 4 100 100\nn_max 0 1.5\n", "invalid angular n_max: 1.5"},
        {"nep3 1 H\ncutoff 5 4 100 100\nn_max 0 0\nbasis 0 0\n", "invalid NEP basis_size line"},
        {"nep3 1 H\ncutoff 5 4 100 100\nn_max 0 0\nbasis_size 0 0\nl_max 4 0\n", "invalid NEP l_max line"},
        {"nep3 1 H\ncutoff 5 4 100 100\nn_max 0 0\nbasis_size 0 0\nl_max 9 0 0\n", "NEP l_max must be in [0, 8]"},
        {"nep3 1 H\ncutoff 5 4 100 100\nn_max 0 0\nbasis_size 0 0\nl_max 4 0 y\n", "invalid NEP angular flag: y"},
        {"nep3 1 H\ncutoff 5 4 100 100\nn_max 20 20\nbasis_size 0 0\nl_max 8 1 1 1 1 1 1\n",
         "invalid NEP descriptor dimensions"},
        {"nep3 1 H\ncutoff 5 4 100 100\nn_max -1 0\nbasis_size 0 0\nl_max 1 0 0\n",
         "invalid NEP descriptor dimensions"},
        {"nep3 1 H\ncutoff 5 4 100 100\nn_max 0 0\nbasis_size 0 0\nl_max 0 0 0\nANN 1\n", "invalid NEP ANN line"},
        {"nep3 1 H\ncutoff 5 4 100 100\nn_max 0 0\nbasis_size 0 0\nl_max 0 0 0\nANN 0 0\n", "invalid NEP ANN sizes"},
        {"nep3 1 H\ncutoff 5 4 100 100\nn_max 0 0\nbasis_size 0 0\nl_max 0 0 0\nANN 2 2\n",
         "unsupported two-layer NEP model"},
        {"nep3 1 H\n" + kSmallTail + values(6), "NEP model parameter block is truncated"},
        {"nep3 1 H\n" + kSmallTail + "1 2 3 4 5 6 oops\n", "invalid NEP parameter: oops"},
        // Absurd sizes are refused before anything of their size is allocated.
        {"nep3 1 H\ncutoff 5 4 100 100\nn_max 0 0\nbasis_size 2147483647 2147483647\nl_max 0 0 0\nANN 1 0\n" +
             values(20),
         "NEP model parameter block is truncated"},
        {"nep4 1 H\ncutoff 5 4 100 100\nn_max 0 0\nbasis_size 0 0\nl_max 0 0 0\nANN 2147483647 2147483647\n" +
             values(3),
         "NEP model parameter block is truncated"},
    };
    for (const auto& [text, message] : cases) {
        // Labels each failure with the start of its model text.
        SCOPED_TRACE(text.substr(0, 60));
        VQ_EXPECT_ERROR(std::invalid_argument, read(text), message);
    }
}

TEST(NepModelFile, OversizedCoefficientTablesOverflow) {
    // (255 + 1)(2^31) radial values per pair, times T^2 = 6000^2, passes 2^64.
    std::string header = "nep3 6000";
    for (int t = 0; t < 6000; ++t) {
        header += " H";
    }
    const std::string text =
        header + "\ncutoff 5 4 100 100\nn_max 255 0\nbasis_size 2147483647 0\nl_max 0 0 0\nANN 1 0\n1\n";
    // Only one parameter value follows, yet the overflow is reported. The table size is therefore
    // checked before the parameter block is read.
    VQ_EXPECT_ERROR(std::overflow_error, read(text), "NEP radial coefficients is too large");
    // 2^32 × 2^31 = 2^63 still fits in 64 unsigned bits. 2^32 × 2^32 = 2^64 does not, and the
    // error names the table passed in.
    EXPECT_EQ(checked_nep_product(1ull << 32, 1ull << 31, "x"), 1ull << 63);
    VQ_EXPECT_ERROR(std::overflow_error, checked_nep_product(1ull << 32, 1ull << 32, "angular basis"),
                    "NEP angular basis is too large");
}

TEST(NepModelFile, TokensAndNumbers) {
    // Tab, carriage return, vertical tab and form feed all split tokens, and everything from '#'
    // onward is dropped.
    EXPECT_EQ(tokenize_nep_line(" a\tb\r\v\fc  # d e"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(tokenize_nep_line("   # only a comment").empty());
    EXPECT_EQ(parse_nep_int("-12", "n"), -12);
    EXPECT_EQ(parse_nep_int("+7", "n"), 7);
    // 2147483648 is one past the largest 32-bit signed int, so it is rejected rather than wrapped.
    VQ_EXPECT_ERROR(std::invalid_argument, parse_nep_int("2147483648", "n"), "invalid n: 2147483648");
    VQ_EXPECT_ERROR(std::invalid_argument, parse_nep_int("3x", "n"), "invalid n: 3x");
    EXPECT_DOUBLE_EQ(parse_nep_double("-1.5e-3", "v"), -1.5e-3);
    // Non-finite values are refused even though they parse as numbers.
    VQ_EXPECT_ERROR(std::invalid_argument, parse_nep_double("inf", "v"), "invalid v: inf");
    VQ_EXPECT_ERROR(std::invalid_argument, parse_nep_double("1.0.0", "v"), "invalid v: 1.0.0");
}

TEST(NepModelFile, UnopenablePaths) {
    const std::string missing = "/nonexistent/dir/model.txt";
    VQ_EXPECT_ERROR(std::runtime_error, read_nep_model(missing), "could not open NEP model: " + missing);
    // A device file and an unexpanded "$HOME" get the same error as a missing path.
    VQ_EXPECT_ERROR(std::runtime_error, read_nep_model("/dev/zero"), "could not open NEP model: /dev/zero");
    VQ_EXPECT_ERROR(std::runtime_error, read_nep_model("$HOME"), "could not open NEP model: $HOME");
}

TEST(NepModelCache, SharesModelsByKeyWhileTheyLive) {
    const TempModel first("nep3 1 H\n" + kSmallTail + values(7));
    const TempModel second("nep3 1 O\n" + kSmallTail + values(7));
    const std::string digest = "digest-" + first.path();
    auto held = load_nep_model(first.path(), digest);
    // The digest is the cache key, so the second path is never read while the first model is still
    // held.
    auto again = load_nep_model(second.path(), digest);
    EXPECT_EQ(held.get(), again.get());
    EXPECT_EQ(again->atomic_numbers.front(), 1);
    // With both owners released the entry expires; the cache itself does not keep the model alive.
    held.reset();
    again.reset();
    // Expired: the next load with the key reads its own path.
    auto fresh = load_nep_model(second.path(), digest);
    EXPECT_EQ(fresh->atomic_numbers.front(), 8);
    // Without a digest the path is the key.
    const auto by_path = load_nep_model(first.path(), "");
    // With an empty digest, loading the same path twice gives one shared model, and a different
    // path gives a separate one.
    EXPECT_EQ(load_nep_model(first.path(), "").get(), by_path.get());
    EXPECT_NE(load_nep_model(second.path(), "").get(), by_path.get());
}

TEST(NepModelCache, CalculatorAndParameters) {
    const TempModel file("nep3 1 H\n" + kSmallTail + values(7));
    // The fields are path, digest and thread count; the empty digest makes the path the cache key.
    NepCalculatorSettings settings{file.path(), "", 2};
    const NepCalculator calculator = make_nep_calculator(settings);
    EXPECT_EQ(calculator.num_threads, 2);
    const NepDescriptorParameters parameters = nep_descriptor_parameters(calculator);
    EXPECT_EQ(parameters.descriptor_dimension, 1);
    // values(7) gives 1 to 7: three network values, one extra (4), then radial 5, angular 6 and q
    // scaler 7.
    EXPECT_EQ(parameters.radial_coefficients, (std::vector<double>{5.0}));
    EXPECT_EQ(parameters.angular_coefficients, (std::vector<double>{6.0}));
    EXPECT_EQ(parameters.q_scalers, (std::vector<double>{7.0}));
    settings.num_threads = -1;
    // The same settings with a negative thread count are refused when the calculator is built.
    VQ_EXPECT_ERROR(std::invalid_argument, make_nep_calculator(settings), "NEP num_threads must be non-negative");
}

}  // namespace
}  // namespace velloquarin
