/*
 * Parses a NEP model text file into its descriptor tables and shares parsed models across the
 * process. The file is first reduced to non-empty token lines with "#" comments removed. The parse
 * then reads them in a fixed order: header, an optional zbl line, cutoffs, n_max, basis_size,
 * l_max and ANN. Every remaining token forms one parameter block. From it the network values are
 * skipped, the radial and angular coefficients are reordered to [pair][n][k], and the q scalers
 * are taken. load_nep_model keeps weak references keyed by digest or path under one mutex, so a
 * model is parsed again only once no caller holds it.
 */
#include "cuda/nep/nep_model_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "cuda/core/element_symbols.h"

namespace velloquarin {

namespace {

// NEP models name elements from hydrogen to plutonium.
constexpr int kNepElementCount = 94;
// Widest descriptor row a model may declare.
constexpr std::int64_t kMaxNepDescriptorDimension = 256;
// read_l_max refuses any l_max above this.
constexpr int kMaxNepLMax = 8;
// Tokens of the l_max line that can hold flags: 3 to 8.
constexpr std::size_t kFirstFlagToken = 2;

constexpr const char* kUnexpectedEnd = "unexpected end of NEP model";

using Line = std::vector<std::string>;

// Walks the token lines in file order.
class LineCursor {
public:
    // Holds a reference, so the line vector must outlive the cursor; both accessors throw at the
    // end rather than read past it.
    explicit LineCursor(const std::vector<Line>& lines) : lines_(lines) {}
    const Line& next() {
        if (index_ >= lines_.size()) {
            throw std::invalid_argument(kUnexpectedEnd);
        }
        return lines_[index_++];
    }
    const Line& peek() const {
        if (index_ >= lines_.size()) {
            throw std::invalid_argument(kUnexpectedEnd);
        }
        return lines_[index_];
    }
    std::size_t position() const { return index_; }

private:
    const std::vector<Line>& lines_;
    std::size_t index_ = 0;
};

// When text is shorter than prefix, compare takes the whole text and the result is false.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// a + b, saturated at the largest uint64: a block that long is truncated anyway.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    // Testing against max - b avoids forming the wrapped sum; for example, a = max - 1 and b = 5
    // gives max.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    // b == 0 skips the division and yields 0.
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                       : a * b;
}

// Exact comparison against the symbols of 1 to 94; a symbol past that range is refused like an
// unknown one.
std::int32_t atomic_number_of(const std::string& symbol) {
    for (int z = 1; z <= kNepElementCount; ++z) {
        if (symbol == cuda::element_symbol(z)) {
            return z;
        }
    }
    throw std::invalid_argument("unknown element in NEP model: " + symbol);
}

// The version is the fourth character of the first token, so "nep4_zbl" gives 4. A bare "nep"
// yields an empty substring, which parse_nep_int refuses. "nep4 2 C H" has types + 2 = 4 tokens.
void read_header(const Line& line, NepModel& model) {
    if (line.size() < 3 || !starts_with(line[0], "nep")) {
        throw std::invalid_argument("invalid NEP model header");
    }
    const std::string& kind = line[0];
    model.version = parse_nep_int(kind.substr(3, 1), "NEP version");
    if (model.version < 3 || model.version > 5) {
        throw std::invalid_argument("unsupported NEP model version");
    }
    // The whole first token is searched, so a suffix such as "nep4_dipole" is refused.
    for (const char* special : {"spin", "charge", "dipole", "polar"}) {
        if (contains(kind, special)) {
            throw std::invalid_argument("NepCalculator currently supports ordinary NEP descriptors only");
        }
    }
    const std::int32_t types = parse_nep_int(line[1], "number of NEP atom types");
    // types < 1 is tested first, so the cast never sees a negative count.
    if (types < 1 || line.size() != static_cast<std::size_t>(types) + 2) {
        throw std::invalid_argument("NEP model header has an invalid atom type list");
    }
    model.type_count = types;
    model.atomic_numbers.reserve(static_cast<std::size_t>(types));
    for (std::size_t t = 0; t < static_cast<std::size_t>(types); ++t) {
        model.atomic_numbers.push_back(atomic_number_of(line[t + 2]));
    }
}

double positive_cutoff(const std::string& token, const char* what) {
    const double value = parse_nep_double(token, what);
    // parse_nep_double already refuses NaN and infinities, so this refuses only zero and negative
    // values.
    if (!(value > 0.0)) {
        throw std::invalid_argument("NEP cutoffs must be positive");
    }
    return value;
}

// Token lines are never empty, so line[0] exists. A 5-token line gives every type tokens 1 and 2.
// Otherwise type t reads tokens 2t+1 and 2t+2. With T = 2 the line has 7 tokens and type 1 reads
// tokens 3 and 4. With T = 1 both forms have 5 tokens and read the same pair.
void read_cutoffs(const Line& line, NepModel& model) {
    if (starts_with(line[0], "spin_")) {
        throw std::invalid_argument("spin NEP descriptors are not supported by NepCalculator");
    }
    if (line[0] != "cutoff") {
        throw std::invalid_argument("NEP model is missing cutoff");
    }
    const std::size_t types = static_cast<std::size_t>(model.type_count);
    const bool shared = line.size() == 5;
    if (!shared && line.size() != 2 * types + 3) {
        throw std::invalid_argument("NEP cutoff line has an invalid number of values");
    }
    model.radial_cutoffs.resize(types);
    model.angular_cutoffs.resize(types);
    for (std::size_t t = 0; t < types; ++t) {
        const std::size_t first = shared ? 1 : 2 * t + 1;
        model.radial_cutoffs[t] = positive_cutoff(line[first], "radial cutoff");
        model.angular_cutoffs[t] = positive_cutoff(line[first + 1], "angular cutoff");
        // The maxima start at 0.0, and every cutoff is positive, so they end at the largest
        // per-type value.
        model.radial_cutoff_max = std::fmax(model.radial_cutoff_max, model.radial_cutoffs[t]);
        model.angular_cutoff_max = std::fmax(model.angular_cutoff_max, model.angular_cutoffs[t]);
    }
}

void read_pair_line(const Line& line, const char* keyword, const char* radial_what, const char* angular_what,
                    std::int32_t& radial, std::int32_t& angular) {
    // No range check here; read_l_max rejects negative sizes, so it must run after the n_max and
    // basis_size lines.
    if (line.size() != 3 || line[0] != keyword) {
        throw std::invalid_argument(std::string("invalid NEP ") + keyword + " line");
    }
    radial = parse_nep_int(line[1], radial_what);
    angular = parse_nep_int(line[2], angular_what);
}

void read_l_max(const Line& line, NepModel& model) {
    // Flags come from tokens 2 to 7; a token missing from a short line counts as an unset flag.
    if (line.size() < 4 || line[0] != "l_max") {
        throw std::invalid_argument("invalid NEP l_max line");
    }
    model.l_max = parse_nep_int(line[1], "l_max");
    if (model.l_max < 0 || model.l_max > kMaxNepLMax) {
        throw std::invalid_argument("NEP l_max must be in [0, 8]");
    }
    int set_flags = 0;
    for (int f = 0; f < kNepAngularFlagCount; ++f) {
        const std::size_t token = kFirstFlagToken + static_cast<std::size_t>(f);
        model.angular_flags[f] = token < line.size() && parse_nep_int(line[token], "NEP angular flag") != 0;
        set_flags += model.angular_flags[f] ? 1 : 0;
    }
    // For example, l_max 4 with flags 1 1 0 0 0 0 gives 6 angular blocks.
    model.angular_block_count = model.l_max + set_flags;

    const bool sizes_valid = model.radial_n_max >= 0 && model.angular_n_max >= 0 && model.radial_basis_size >= 0 &&
                             model.angular_basis_size >= 0;
    // Computed in 64 bits, so large n_max values cannot overflow before the bound check. For
    // example, n_max 4 and 4 with 6 blocks gives 5 + 6 * 5 = 35.
    const std::int64_t dimension =
        (static_cast<std::int64_t>(model.radial_n_max) + 1) +
        static_cast<std::int64_t>(model.angular_block_count) * (static_cast<std::int64_t>(model.angular_n_max) + 1);
    if (!sizes_valid || dimension > kMaxNepDescriptorDimension) {
        throw std::invalid_argument("invalid NEP descriptor dimensions");
    }
    model.descriptor_dimension = static_cast<std::int32_t>(dimension);
}

struct NetworkShape {
    std::int32_t first_hidden = 0;
    std::int32_t second_hidden = 0;
};

NetworkShape read_ann(const Line& line, std::int32_t version) {
    if (line.size() != 3 || line[0] != "ANN") {
        throw std::invalid_argument("invalid NEP ANN line");
    }
    NetworkShape shape;
    shape.first_hidden = parse_nep_int(line[1], "NEP first hidden layer size");
    shape.second_hidden = parse_nep_int(line[2], "NEP second hidden layer size");
    // A second_hidden of 0 selects the one-hidden-layer shape; only version 4 accepts a second
    // layer.
    if (shape.first_hidden < 1 || shape.second_hidden < 0) {
        throw std::invalid_argument("invalid NEP ANN sizes");
    }
    if (shape.second_hidden > 0 && version != 4) {
        throw std::invalid_argument("unsupported two-layer NEP model");
    }
    return shape;
}

// Network values before the descriptor coefficients; saturates instead of
// wrapping, since no file holds that many values.
std::uint64_t network_value_count(const NepModel& model, const NetworkShape& shape) {
    // The count depends on the version and layers. Version 3 uses h1(dim+2) once. Version 4 with
    // one layer uses h1(dim+2) per type. Version 5 uses h1(dim+2)+1 per type. Two layers use
    // h1(dim+1)+h2(h1+2) per type. For example, version 4 with h1 = 30, dim = 35 and T = 2 gives
    // 30 * 37 * 2 = 2220.
    const std::uint64_t h1 = static_cast<std::uint64_t>(shape.first_hidden);
    const std::uint64_t h2 = static_cast<std::uint64_t>(shape.second_hidden);
    const std::uint64_t dim = static_cast<std::uint64_t>(model.descriptor_dimension);
    const std::uint64_t types = static_cast<std::uint64_t>(model.type_count);
    if (model.version == 3) {
        return saturating_product(h1, dim + 2);
    }
    if (model.version == 5) {
        return saturating_product(saturating_product(h1, dim + 2) + 1, types);
    }
    if (h2 == 0) {
        return saturating_product(saturating_product(h1, dim + 2), types);
    }
    const std::uint64_t per_type = saturating_sum(saturating_product(h1, dim + 1), saturating_product(h2, h1 + 2));
    return saturating_product(per_type, types);
}

std::uint64_t coefficient_count(std::int32_t n_max, std::int32_t basis_size, std::uint64_t pairs,
                                const char* basis_what, const char* table_what) {
    // Overflow throws instead of saturating, because this product also sizes the tables that
    // reorder_coefficients allocates.
    const std::uint64_t per_pair = checked_nep_product(static_cast<std::uint64_t>(n_max) + 1,
                                                       static_cast<std::uint64_t>(basis_size) + 1, basis_what);
    return checked_nep_product(per_pair, pairs, table_what);
}

// c[p][n][k] from the raw block, which holds value (n * (K + 1) + k) * T^2 + p.
std::vector<double> reorder_coefficients(const double* raw, std::int32_t n_max, std::int32_t basis_size,
                                         std::size_t pairs) {
    // Example with n_max 1, basis_size 2 and 4 pairs: c[1][1][2] is read from raw[(1*3+2)*4+1] =
    // raw[21] and stored at table[(1*2+1)*3+2] = table[11].
    const std::size_t radial = static_cast<std::size_t>(n_max) + 1;
    const std::size_t basis = static_cast<std::size_t>(basis_size) + 1;
    std::vector<double> table(pairs * radial * basis);
    for (std::size_t p = 0; p < pairs; ++p) {
        for (std::size_t n = 0; n < radial; ++n) {
            for (std::size_t k = 0; k < basis; ++k) {
                table[(p * radial + n) * basis + k] = raw[(n * basis + k) * pairs + p];
            }
        }
    }
    return table;
}

void read_parameters(LineCursor& cursor, std::size_t line_count, NepModel& model, const NetworkShape& shape) {
    std::vector<double> values;
    // Every line left after ANN is consumed, so the parameter block must come last. Values run on
    // across line breaks.
    while (cursor.position() < line_count) {
        for (const std::string& token : cursor.next()) {
            values.push_back(parse_nep_double(token, "NEP parameter"));
        }
    }
    const std::uint64_t types = static_cast<std::uint64_t>(model.type_count);
    const std::uint64_t pairs = types * types;  // T < 2^31, so T^2 fits
    const std::uint64_t radial =
        coefficient_count(model.radial_n_max, model.radial_basis_size, pairs, "radial basis", "radial coefficients");
    const std::uint64_t angular = coefficient_count(model.angular_n_max, model.angular_basis_size, pairs,
                                                    "angular basis", "angular coefficients");
    // One value after the network values is skipped along with them before the radial coefficients
    // begin.
    const std::uint64_t skipped = saturating_sum(network_value_count(model, shape), 1);
    const std::uint64_t needed = saturating_sum(saturating_sum(saturating_sum(skipped, radial), angular),
                                                static_cast<std::uint64_t>(model.descriptor_dimension));
    // Extra values past the needed count are ignored. A shortfall throws before any pointer
    // arithmetic, so block stays inside values.
    if (needed > values.size()) {
        throw std::invalid_argument("NEP model parameter block is truncated");
    }

    // Every table below is no larger than the values read, so the file bounds the memory.
    const double* block = values.data() + skipped;
    model.radial_coefficients = reorder_coefficients(block, model.radial_n_max, model.radial_basis_size, pairs);
    block += radial;
    model.angular_coefficients = reorder_coefficients(block, model.angular_n_max, model.angular_basis_size, pairs);
    block += angular;
    model.q_scalers.assign(block, block + model.descriptor_dimension);

    model.pair_radial_cutoffs.resize(pairs);
    model.pair_angular_cutoffs.resize(pairs);
    for (std::size_t t1 = 0; t1 < types; ++t1) {
        for (std::size_t t2 = 0; t2 < types; ++t2) {
            const std::size_t p = t1 * types + t2;
            // Each pair cutoff is the mean of both types' cutoffs, so the table is symmetric; for
            // example, 5.0 and 4.0 give 4.5.
            model.pair_radial_cutoffs[p] = (model.radial_cutoffs[t2] + model.radial_cutoffs[t1]) * 0.5;
            model.pair_angular_cutoffs[p] = (model.angular_cutoffs[t2] + model.angular_cutoffs[t1]) * 0.5;
        }
    }
}

std::shared_ptr<const NepModel> parse_nep_model(const std::vector<Line>& lines) {
    auto model = std::make_shared<NepModel>();
    LineCursor cursor(lines);
    read_header(cursor.next(), *model);
    // peek throws if the file ends after the header. A zbl line is skipped whole, with none of its
    // tokens read.
    if (cursor.peek()[0] == "zbl") {
        cursor.next();
    }
    read_cutoffs(cursor.next(), *model);
    read_pair_line(cursor.next(), "n_max", "radial n_max", "angular n_max", model->radial_n_max, model->angular_n_max);
    read_pair_line(cursor.next(), "basis_size", "radial basis size", "angular basis size", model->radial_basis_size,
                   model->angular_basis_size);
    read_l_max(cursor.next(), *model);
    const NetworkShape shape = read_ann(cursor.next(), model->version);
    read_parameters(cursor, lines.size(), *model, shape);
    return model;
}

struct NepModelCache {
    std::mutex mutex;
    // Weak references do not keep models alive. An expired entry stays in the map until the next
    // load of its key overwrites it.
    std::map<std::string, std::weak_ptr<const NepModel>> models;
};

NepModelCache& nep_model_cache() {
    static NepModelCache cache;  // lives as long as the process
    return cache;
}

}  // namespace

std::vector<std::string> tokenize_nep_line(const std::string& line) {
    static const char* const kWhitespace = " \t\r\n\v\f";
    // Everything from the first '#' is dropped; for example, "  cutoff 6 5 # x" yields the tokens
    // cutoff, 6 and 5.
    const std::string text = line.substr(0, line.find('#'));
    std::vector<std::string> tokens;
    std::size_t start = text.find_first_not_of(kWhitespace);
    while (start != std::string::npos) {
        const std::size_t end = text.find_first_of(kWhitespace, start);
        tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // After the last token, end is npos, which ends the loop.
        start = end == std::string::npos ? end : text.find_first_not_of(kWhitespace, end);
    }
    return tokens;
}

std::vector<std::vector<std::string>> read_nep_model_lines(const std::string& path) {
    // Only a regular file: a device or pipe could be read without end.
    std::error_code status_error;
    const bool regular = std::filesystem::is_regular_file(std::filesystem::path(path), status_error);
    std::ifstream file;
    if (regular) {
        file.open(path, std::ios::in);
    }
    if (!regular || !file.is_open()) {
        throw std::runtime_error("could not open NEP model: " + path);
    }
    std::vector<Line> lines;
    std::string line;
    while (std::getline(file, line)) {
        Line tokens = tokenize_nep_line(line);
        if (!tokens.empty()) {
            lines.push_back(std::move(tokens));
        }
    }
    // bad() separates a read failure from the normal end of file that stops getline.
    if (file.bad()) {
        throw std::runtime_error("could not open NEP model: " + path);
    }
    return lines;
}

std::int32_t parse_nep_int(const std::string& token, const std::string& what) {
    const char* begin = token.c_str();
    // strtoll would skip leading whitespace, so a token starting with a space or tab is refused up
    // front. The end test then requires the whole token to be consumed, so "4a" fails.
    const bool starts_well = !token.empty() && token[0] != ' ' && token[0] != '\t';
    char* end = nullptr;
    errno = 0;
    const long long value = starts_well ? std::strtoll(begin, &end, 10) : 0;
    // The value is parsed as long long and range-checked, so "3000000000" is refused instead of
    // being truncated.
    if (!starts_well || errno == ERANGE || end != begin + token.size() ||
        value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        throw std::invalid_argument("invalid " + what + ": " + token);
    }
    return static_cast<std::int32_t>(value);
}

double parse_nep_double(const std::string& token, const std::string& what) {
    const char* begin = token.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = token.empty() ? 0.0 : std::strtod(begin, &end);
    // strtod accepts "inf" and "nan", which isfinite refuses. ERANGE covers overflow and,
    // depending on the library, may also be set on underflow.
    if (token.empty() || errno == ERANGE || end != begin + token.size() || !std::isfinite(value)) {
        throw std::invalid_argument("invalid " + what + ": " + token);
    }
    return value;
}

std::uint64_t checked_nep_product(std::uint64_t a, std::uint64_t b, const std::string& what) {
    // Unlike the saturating helpers, this throws, so callers never see a clamped size.
    if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) {
        throw std::overflow_error("NEP " + what + " is too large");
    }
    return a * b;
}

std::shared_ptr<const NepModel> read_nep_model(const std::string& path) {
    return parse_nep_model(read_nep_model_lines(path));
}

std::shared_ptr<const NepModel> load_nep_model(const std::string& path, const std::string& digest) {
    // A non-empty digest is the key, so two paths with one digest share the first model read.
    const std::string& key = digest.empty() ? path : digest;
    NepModelCache& cache = nep_model_cache();
    // Held while reading, so concurrent loads of one key read the file once.
    std::lock_guard<std::mutex> guard(cache.mutex);
    auto found = cache.models.find(key);
    if (found != cache.models.end()) {
        if (std::shared_ptr<const NepModel> alive = found->second.lock()) {
            return alive;
        }
    }
    // A new or expired entry is replaced by the freshly parsed model.
    std::shared_ptr<const NepModel> model = read_nep_model(path);
    cache.models[key] = model;
    return model;
}

NepCalculator make_nep_calculator(const NepCalculatorSettings& settings) {
    NepCalculator calculator;
    calculator.model = load_nep_model(settings.model_path, settings.model_digest);
    // The model is loaded before this check, so a negative count still reads the file before
    // failing.
    if (settings.num_threads < 0) {
        throw std::invalid_argument("NEP num_threads must be non-negative");
    }
    calculator.num_threads = settings.num_threads;
    return calculator;
}

NepDescriptorParameters nep_descriptor_parameters(const NepCalculator& calculator) {
    if (!calculator.model) {
        throw std::invalid_argument("invalid NEP descriptor model dimensions");
    }
    // The cast exposes only the base part, and returning by value copies it; the per-type cutoffs
    // do not carry over.
    return static_cast<const NepDescriptorParameters&>(*calculator.model);
}

}  // namespace velloquarin
