// The descriptor part of a NEP model file, a process-wide cache of parsed
// models and the copy of it that the device model is built from. Host code
// only: no CUDA and no Python.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velloquarin {

// Number of optional many-body flags on the l_max line.
constexpr int kNepAngularFlagCount = 6;

// The descriptor tables of a model, copied out of it to build the device model.
struct NepDescriptorParameters {
    std::int32_t version = 0;
    std::int32_t type_count = 0;
    std::int32_t radial_n_max = 0;
    std::int32_t angular_n_max = 0;
    std::int32_t radial_basis_size = 0;
    std::int32_t angular_basis_size = 0;
    std::int32_t l_max = 0;
    std::int32_t angular_block_count = 0;
    std::array<bool, kNepAngularFlagCount> angular_flags{};
    std::int32_t descriptor_dimension = 0;
    double radial_cutoff_max = 0.0;
    double angular_cutoff_max = 0.0;
    std::vector<std::int32_t> atomic_numbers;
    std::vector<double> pair_radial_cutoffs;  // [pair], pair = centre type * T + neighbor type
    std::vector<double> pair_angular_cutoffs;
    std::vector<double> radial_coefficients;   // [pair][n][k]
    std::vector<double> angular_coefficients;  // [pair][n][k]
    std::vector<double> q_scalers;
};

// The parsed descriptor part of a model file: the tables and the per-type
// cutoffs that the pair cutoffs are made from.
struct NepModel : NepDescriptorParameters {
    std::vector<double> radial_cutoffs;
    std::vector<double> angular_cutoffs;
};

struct NepCalculatorSettings {
    std::string model_path;
    std::string model_digest;  // cache key when not empty; never compared with the file
    std::int32_t num_threads = 0;
};

struct NepCalculator {
    std::shared_ptr<const NepModel> model;
    std::int32_t num_threads = 0;
};

NepCalculator make_nep_calculator(const NepCalculatorSettings& settings);
NepDescriptorParameters nep_descriptor_parameters(const NepCalculator& calculator);

// The cached model of the key (digest, else path) while it lives, else the
// file read and parsed now.
std::shared_ptr<const NepModel> load_nep_model(const std::string& path, const std::string& digest);
// Parses a model file without touching the cache.
std::shared_ptr<const NepModel> read_nep_model(const std::string& path);

// The non-empty token lines of a file, "#" comments removed.
std::vector<std::vector<std::string>> read_nep_model_lines(const std::string& path);
std::vector<std::string> tokenize_nep_line(const std::string& line);
double parse_nep_double(const std::string& token, const std::string& what);
std::int32_t parse_nep_int(const std::string& token, const std::string& what);
std::uint64_t checked_nep_product(std::uint64_t a, std::uint64_t b, const std::string& what);

}  // namespace velloquarin
