// "SO3", "SO4", "SNAP" and "LBispectrum": the settings, the coupling tables
// of the call and the handler in the extended descriptor table.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cuda/core/finite_values.h"
#include "cuda/core/interpreter_lock.h"
#include "cuda/core/params.h"
#include "cuda/core/results.h"
#include "cuda/extended/extended_descriptors_common.h"
#include "cuda/extended/extended_descriptors_rotational.h"
#include "cuda/extended/extended_descriptors_rotational_cache.h"

namespace velloquarin::cuda {

namespace {

// rfac0 of the LAMMPS-style bispectrum descriptors.
constexpr double kSnapRfac0 = 0.99363;

// Matches the four names exactly, so any other spelling or case throws before a single key is
// read.
std::int32_t rotational_kind(const std::string& name) {
    if (name == "SO3") {
        return rotational_so3;
    }
    if (name == "SO4") {
        return rotational_so4;
    }
    if (name == "SNAP") {
        return rotational_snap;
    }
    if (name == "LBispectrum") {
        return rotational_lbispectrum;
    }
    throw std::invalid_argument("unknown CUDA rotational descriptor: " + name);
}

// Reads the keys in a fixed order, so a failing conversion is always the
// first bad key.
RotationalParameters parse_rotational_parameters(const std::string& name, const py::dict& params) {
    RotationalParameters p;
    p.kind = rotational_kind(name);
    const bool so3 = p.kind == rotational_so3;
    // Only SO3 reads "nmax"; the bispectrum kinds set it to 1, so an "nmax" key in their dict is
    // ignored and cannot make their kept settings differ.
    p.nmax = so3 ? param_int(params, "nmax", 3) : 1;
    // SO3 sets rfac0 to 1.0 without reading the key; SO4 defaults to 1.0, and SNAP and LBispectrum
    // default to kSnapRfac0, so a SNAP dict without "rfac0" gives 0.99363.
    p.rfac0 = so3 ? 1.0 : param_double(params, "rfac0", p.kind == rotational_so4 ? 1.0 : kSnapRfac0);
    // The remaining keys are read for every kind, so a value that fails to convert under any of
    // them fails the call whatever the kind.
    p.lmax = param_int(params, "lmax", 3);
    p.twojmax = param_int(params, "twojmax", 3);
    p.diagonal = param_int(params, "diagonal", 3);
    p.rcut = param_double(params, "rcut", 3.5);
    p.alpha = param_double(params, "alpha", 2.0);
    p.rmin0 = param_double(params, "rmin0", 0.0);
    p.rcutfac = param_double(params, "rcutfac", 1.0);
    p.weight_on = param_bool(params, "weight_on", false);
    p.normalize_U = param_bool(params, "normalize_U", false);
    return p;
}

// One value per atom from a per-element mapping; empty when the key is
// absent or None.
std::vector<double> per_atom_values(const py::dict& params, const std::string& key, const StructureBatch& host,
                                    const std::vector<std::int32_t>& species, double default_value) {
    const py::object mapping = param_value(params, key);
    if (!mapping) {
        return {};
    }
    // The loop below indexes this by an atom's position in species, so it is read as one value per
    // entry of species, in the same order.
    const std::vector<double> by_species = mapped_species_values(mapping, species, default_value);
    if (!all_finite(by_species)) {
        // a NaN weight or radius fills the atom's row with NaN
        throw std::invalid_argument(kInvalidRotationalParameters);
    }
    std::vector<double> values(static_cast<std::size_t>(host.n_atoms));
    for (std::int64_t atom = 0; atom < host.n_atoms; ++atom) {
        // species is ascending and holds every atom's number, so lower_bound lands on the exact
        // match. With species {1, 8}, an atom of number 8 gives position 1 and takes
        // by_species[1].
        const auto position = std::lower_bound(species.begin(), species.end(), host.numbers[atom]);
        values[atom] = by_species[static_cast<std::size_t>(position - species.begin())];
    }
    return values;
}

// The feature count follows from these, so a state kept for them keeps its count.
bool same_rotational_parameters(const RotationalParameters& a, const RotationalParameters& b) {
    // All twelve fields of RotationalParameters take part, so the kept state is reused only when
    // every one of them matches.
    return a.kind == b.kind && a.nmax == b.nmax && a.lmax == b.lmax && a.twojmax == b.twojmax &&
           a.diagonal == b.diagonal && same_bits(a.rcut, b.rcut) && same_bits(a.alpha, b.alpha) &&
           same_bits(a.rfac0, b.rfac0) && same_bits(a.rmin0, b.rmin0) && same_bits(a.rcutfac, b.rcutfac) &&
           a.weight_on == b.weight_on && a.normalize_U == b.normalize_U;
}

}  // namespace

py::object compute_rotational_descriptor(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                         const StructureBatch& host, const std::string& name, const py::dict& params,
                                         const py::object& control, BispectrumTableCache* cache,
                                         ExtendedStateSlot& slot) {
    (void)control;
    // An empty species list means the batch has no atoms, and the call throws before any key is
    // read.
    const std::vector<std::int32_t> species = unique_species(host);
    if (species.empty()) {
        throw std::invalid_argument(name + " requires at least one atom");
    }
    // Read and checked on every call: the caller may have changed its dict.
    RotationalParameters parameters = parse_rotational_parameters(name, params);
    // Runs before any table is built or looked up, so values the kernels cannot take never reach
    // the table builders or the device.
    validate_rotational_parameters(name, parameters);

    RotationalInputs inputs;
    BispectrumDeviceTables cached_tables;
    FlatBispectrumTable call_tables;
    // SO3 takes its count from a formula and needs no coupling table; the other three kinds count
    // one feature per coupling block.
    if (parameters.kind == rotational_so3) {
        inputs.feature_count = so3_feature_count(parameters);
    } else {
        const std::int32_t order = bispectrum_order(name, parameters);
        const bool lbispectrum = parameters.kind == rotational_lbispectrum;
        // With a cache, the device tables are looked up or built without the interpreter lock and
        // stay owned by the cache. cached_tables lives to the end of the call, so the pointer
        // stored in inputs stays valid through the launch.
        if (cache != nullptr) {
            {
                GilRelease release;
                cached_tables = get_bispectrum_tables(*cache, context, order, parameters.diagonal, lbispectrum);
            }
            inputs.cached_tables = &cached_tables;
            inputs.feature_count = cached_tables.feature_count;
        } else {
            // Without a cache, the table is built and flattened on the host for this call alone,
            // and call_tables holds it until the launch.
            const BispectrumTable table = build_bispectrum_table(order, parameters.diagonal, lbispectrum);
            call_tables = flatten_bispectrum_table(table);
            inputs.call_tables = &call_tables;
            inputs.feature_count = static_cast<std::int64_t>(table.blocks.size());
        }
    }
    const std::int64_t feature_count = inputs.feature_count;
    // The count given by the dict's layout must equal the computed one; a value below 1 is
    // reported as a missing layout rather than as a mismatch.
    const std::int64_t expected = expected_feature_count(params, feature_count);
    if (expected < 1) {
        throw std::invalid_argument(name + " has no CUDA feature layout");
    }
    if (expected != feature_count) {
        throw std::invalid_argument(name + " CUDA feature count mismatch");
    }
    // Only SNAP and LBispectrum take per-atom weights, with 1.0 passed as the default.
    if (parameters.kind == rotational_snap || parameters.kind == rotational_lbispectrum) {
        inputs.weights = per_atom_values(params, "weights", host, species, 1.0);
    }
    if (parameters.kind == rotational_lbispectrum) {
        // Only LBispectrum takes per-atom radii, with half the cutoff as the default: rcut 3.5
        // gives 1.75.
        inputs.radii = per_atom_values(params, "element_radii", host, species, parameters.rcut / 2.0);
    }
    check_result_width(host.n_atoms, feature_count);

    HostValues values;
    {
        GilRelease release;
        // parameters is moved into the slot here and is not used afterwards. The lambda builds a
        // fresh state, with its feature count, for kept settings that differ by
        // same_rotational_parameters.
        RotationalState& state = state_for_settings<RotationalState>(
            slot, std::move(parameters), same_rotational_parameters,
            [&](RotationalState& fresh) { build_rotational_state(context, fresh, feature_count); });
        values = compute_rotational_values(context, batch, graph, host, state, inputs);
    }
    const std::vector<std::int64_t> row_offsets(host.offsets, host.offsets + host.n_structures + 1);
    // structure_level is false, so the result has one row per atom.
    return make_descriptor_result(std::move(values), host.n_atoms, feature_count, name, params,
                                  /*structure_level=*/false, row_offsets);
}

}  // namespace velloquarin::cuda
