// Host-side fixtures of the batch and graph tests: a structure batch built by
// hand, a brute-force walk over its pairs and a download of device arrays.
#pragma once

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cuda/core/device_allocation.h"
#include "cuda/core/structure_batch.h"

namespace velloquarin::cuda {

using Vec3 = std::array<double, 3>;
using Image = std::array<int, 3>;
using Cell = std::array<double, 9>;

constexpr Cell kNoCell = {0, 0, 0, 0, 0, 0, 0, 0, 0};

inline Cell cubic(double edge) { return {edge, 0, 0, 0, edge, 0, 0, 0, edge}; }

// Fractional coordinates to Cartesian ones of a row-major cell.
inline Vec3 cartesian(const Cell& cell, const Vec3& f) {
    Vec3 p{};
    for (int d = 0; d < 3; ++d) {
        p[d] = f[0] * cell[d] + f[1] * cell[3 + d] + f[2] * cell[6 + d];
    }
    return p;
}

// A batch built structure by structure; view() stays valid while the batch
// lives unchanged.
struct HostBatch {
    std::vector<std::int32_t> numbers;
    std::vector<double> positions;
    std::vector<double> cells;
    std::vector<std::int32_t> pbc;
    std::vector<std::int64_t> offsets{0};
    std::int32_t atomic_number = 1;  // of atoms added without their own numbers

    HostBatch() = default;
    explicit HostBatch(std::int32_t number) : atomic_number(number) {}

    // `atom_numbers` empty: every atom gets `atomic_number`.
    HostBatch& add(const std::vector<Vec3>& atoms, const Cell& cell, std::array<int, 3> flags,
                   const std::vector<std::int32_t>& atom_numbers = {}) {
        for (std::size_t k = 0; k < atoms.size(); ++k) {
            numbers.push_back(atom_numbers.empty() ? atomic_number : atom_numbers[k]);
            positions.insert(positions.end(), atoms[k].begin(), atoms[k].end());
        }
        cells.insert(cells.end(), cell.begin(), cell.end());
        pbc.insert(pbc.end(), flags.begin(), flags.end());
        offsets.push_back(offsets.back() + static_cast<std::int64_t>(atoms.size()));
        return *this;
    }
    HostBatch& periodic(const std::vector<Vec3>& atoms, const Cell& cell) { return add(atoms, cell, {1, 1, 1}); }
    HostBatch& molecule(const std::vector<Vec3>& atoms) { return add(atoms, kNoCell, {0, 0, 0}); }

    std::int64_t structures() const { return static_cast<std::int64_t>(offsets.size()) - 1; }
    std::int64_t atoms() const { return offsets.back(); }
    Vec3 position(std::int64_t atom) const {
        return {positions[3 * atom], positions[3 * atom + 1], positions[3 * atom + 2]};
    }
    StructureBatch view() const {
        StructureBatch view;
        view.numbers = numbers.data();
        view.positions = positions.data();
        view.cells = cells.data();
        view.pbc = pbc.data();
        view.offsets = offsets.data();
        view.n_structures = structures();
        view.n_atoms = atoms();
        return view;
    }
};

// Calls visit(i, j, image, vector, squared_distance) for every ordered pair of
// atoms of one structure (global indices; i with itself included) and every
// image up to `image_reach` along each axis of a periodic structure, the zero
// image only otherwise. The reference of the graph and list tests.
template <class Visit>
void for_each_image_pair(const HostBatch& batch, int image_reach, Visit&& visit) {
    for (std::int64_t s = 0; s < batch.structures(); ++s) {
        const int reach = batch.pbc[3 * s] == 1 ? image_reach : 0;
        const double* cell = batch.cells.data() + 9 * s;
        for (std::int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            for (std::int64_t j = batch.offsets[s]; j < batch.offsets[s + 1]; ++j) {
                for (int a = -reach; a <= reach; ++a) {
                    for (int b = -reach; b <= reach; ++b) {
                        for (int c = -reach; c <= reach; ++c) {
                            Vec3 vector{};
                            double squared_distance = 0.0;
                            for (int d = 0; d < 3; ++d) {
                                const double shift = a * cell[d] + b * cell[3 + d] + c * cell[6 + d];
                                vector[d] = batch.positions[3 * j + d] + shift - batch.positions[3 * i + d];
                                squared_distance += vector[d] * vector[d];
                            }
                            visit(i, j, Image{a, b, c}, vector, squared_distance);
                        }
                    }
                }
            }
        }
    }
}

// The first `count` elements of a device array (none for 0).
template <class T>
std::vector<T> download(const T* device, std::size_t count) {
    std::vector<T> host(count);
    if (count > 0) {
        EXPECT_EQ(cudaMemcpy(host.data(), device, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    }
    return host;
}

template <class T>
std::vector<T> download(const DeviceAllocation<T>& device, std::size_t count) {
    return download(device.get(), count);
}

}  // namespace velloquarin::cuda
