/*
 * Maps an extended descriptor's name to its handler through a fixed table and runs that handler.
 * compute_extended_descriptor first checks the control object for cancellation, then finds the row
 * whose name matches exactly and passes every argument, including the backend's state slot, to
 * that row's handler. Handlers that keep no state are fitted to the stateful signature by
 * without_state, which drops the slot. is_extended_descriptor uses the same lookup, so it and the
 * dispatcher always agree on which names exist.
 */
#include "cuda/extended/extended_descriptors_common.h"

#include <cstring>
#include <iterator>
#include <stdexcept>

#include "cuda/core/control.h"

namespace velloquarin::cuda {

namespace {

template <std::size_t N>
constexpr ExtendedDescriptorEntry entry(const char (&name)[N], ExtendedDescriptorHandler handler) {
    // N counts the terminating null, so the length is N - 1. For example, "ACE" has N = 4 and
    // length 3.
    return {name, N - 1, handler};
}

// A handler that keeps nothing across calls leaves the state slot alone.
template <ExtendedDescriptorFunction* Handler>
py::object without_state(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                         const std::string& name, const py::dict& params, const py::object& control,
                         BispectrumTableCache* cache, ExtendedStateSlot&) {
    // Forwards every argument but the slot, which this handler never touches.
    return Handler(context, batch, graph, host, name, params, control, cache);
}

// The 21 rows, in this order; a handler shared by rows tells them apart by name.
constexpr ExtendedDescriptorEntry extended_descriptor_table[] = {
    entry("AtomicComposition", compute_basic_descriptor),
    entry("SortedDistances", compute_basic_descriptor),
    entry("SphericalExpansionByPair", compute_basic_descriptor),
    entry("SOAP", compute_soap),
    entry("SOAPTurbo", compute_soap_turbo),
    entry("ACSF", compute_acsf),
    entry("ACE", compute_ace),
    entry("LodeSphericalExpansion", compute_ead_lode),
    entry("CoulombMatrix", without_state<compute_matrix_descriptor>),
    entry("SineMatrix", without_state<compute_matrix_descriptor>),
    entry("EwaldSumMatrix", without_state<compute_matrix_descriptor>),
    entry("MBTR", compute_mbtr),
    entry("LMBTR", compute_mbtr),
    entry("ValleOganov", compute_mbtr),
    entry("EAD", compute_ead_lode),
    entry("SO3", compute_rotational_descriptor),
    entry("SO4", compute_rotational_descriptor),
    entry("SNAP", compute_rotational_descriptor),
    entry("LBispectrum", compute_rotational_descriptor),
    entry("MTP", compute_mtp),
    entry("C00PSMLFF", compute_c00psmlff),
};

// A linear scan over the table. Comparing lengths first keeps memcmp within both strings and makes
// the match exact and case-sensitive.
const ExtendedDescriptorEntry* find_row(const std::string& name) {
    for (const ExtendedDescriptorEntry& row : extended_descriptor_table) {
        if (row.length == name.size() && std::memcmp(row.name, name.data(), row.length) == 0) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

bool is_extended_descriptor(const std::string& name) { return find_row(name) != nullptr; }

py::object compute_extended_descriptor(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                       const StructureBatch& host, const std::string& name, const py::dict& params,
                                       const py::object& control, BispectrumTableCache* cache,
                                       ExtendedStateSlot& state) {
    // Runs before the lookup, so a cancelled call throws even when the name is unknown.
    throw_if_cancelled(control);
    const ExtendedDescriptorEntry* row = find_row(name);
    if (row == nullptr) {
        throw std::invalid_argument("CUDA backend does not support this extended descriptor");
    }
    // Every row gets the same arguments; shared handlers read `name` to pick their descriptor.
    return row->handler(context, batch, graph, host, name, params, control, cache, state);
}

}  // namespace velloquarin::cuda
