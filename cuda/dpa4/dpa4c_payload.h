// Reading and validating the "DPA4C" model dict into a host record.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velloquarin::cuda {

namespace py = pybind11;

struct Dpa4cPayload {
    double rcut = 0.0;
    std::int32_t ntypes = 0;
    std::int32_t channels = 0;
    std::int32_t lmax = 0;
    std::int32_t n_radial = 0;
    std::int32_t radial_modes = 0;
    std::int32_t radial_hidden = 0;
    std::int32_t pair_hidden = 0;
    bool calibrate = true;
    std::vector<float> type_embedding;
    std::vector<float> radial_freqs;
    std::vector<float> radial_w0;
    std::vector<float> radial_w1;
    std::vector<float> radial_mode_w;
    std::vector<float> pair_w0;
    std::vector<float> pair_w1;
    std::vector<std::int32_t> degree_channels;
    std::vector<std::int32_t> bispectrum_ranks;
    std::vector<float> readout_alignment;
    std::vector<std::int64_t> readout_alignment_offsets;
    std::vector<float> readout_projections;
    std::vector<std::int64_t> readout_projection_offsets;
    std::vector<float> bispectrum_coupling;
    std::vector<std::int64_t> coupling_offsets;
    std::vector<std::int32_t> degree_triples;
    std::vector<std::int64_t> probe_offsets;
    std::vector<std::int64_t> probe_index;
    std::vector<float> probe_scale;
    std::vector<float> output_mean;
    std::vector<float> output_stddev;
    std::vector<std::int32_t> type_numbers;
    bool has_type_numbers = false;  // the model dict gave "type_numbers"
};

// The model dict of a payload: its "model" entry as a dict, else the payload.
py::dict dpa4c_model_dict(const py::dict& payload);
Dpa4cPayload parse_dpa4c_payload(const py::dict& model);
py::object dpa4c_payload_item(const py::dict& dict, const char* key);
template <class Element>
std::vector<Element> read_dpa4c_array(const py::handle& value, const std::string& key);
void check_dpa4c_size(std::uint64_t count, std::uint64_t expected, const std::string& key);
void check_dpa4c_offsets(const std::vector<std::int64_t>& offsets, std::uint64_t length, const std::string& key);
// S and D of a parsed payload.
std::int64_t dpa4c_expansion_width(const Dpa4cPayload& payload);
std::int64_t dpa4c_output_width(const Dpa4cPayload& payload);
// Type numbers, in order, each 1 to 118 and none twice (none at all is fine).
void check_dpa4c_type_numbers(const std::vector<std::int32_t>& type_numbers);

}  // namespace velloquarin::cuda
