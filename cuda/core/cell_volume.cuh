// The volume of a cell, on the device or the host.
#pragma once

#include <cuda_runtime.h>

#include <cmath>

namespace velloquarin::cuda {

// |det| of the cell's rows (row-major, lattice vectors as rows), expanded
// along the first row.
__host__ __device__ inline double cell_volume(const double* a) {
    const double det =
        a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) + a[2] * (a[3] * a[7] - a[4] * a[6]);
    return fabs(det);
}

}  // namespace velloquarin::cuda
