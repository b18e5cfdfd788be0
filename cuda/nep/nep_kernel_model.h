// The NEP model as the descriptor kernel reads it: device pointers and
// numbers without device code, so that the device model can keep it filled.
#pragma once

#include <cstdint>

namespace velloquarin::cuda {

struct NepKernelModel {
    const std::int32_t* type_lookup;
    int type_count;
    int radial_n_max;
    int angular_n_max;
    int radial_basis_size;
    int angular_basis_size;
    int l_max;
    bool flags[6];
    int descriptor_dimension;
    const float* pair_radial_cutoffs;
    const float* pair_angular_cutoffs;
    const float* radial_coefficients;
    const float* angular_coefficients;
    const float* q_scalers;
};

}  // namespace velloquarin::cuda
