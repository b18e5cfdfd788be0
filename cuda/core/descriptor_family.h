// The one interface between the compute road and a descriptor family: each
// family's branch of the backend's constructor and compute call lives in that
// family's folder behind it, and the families are chosen here, by name.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velloquarin::cuda {

namespace py = pybind11;

class Backend;
struct StructureBatchArrays;

// What a compute call hands its family on every run: the batch, the control,
// the configuration as it stood when the call began (settings_snapshot),
// which every run reads in place of the caller's dict, and the metadata of
// the result, built from it before any device work.
struct FamilyCall {
    const StructureBatchArrays& arrays;
    const py::object& control;
    const py::dict& config;
    const py::dict& metadata;
};

// What a family's device work leaves for the end of the compute road.
struct FamilyOutcome {
    // Builds the result dict; called after the structures are marked
    // completed, so nothing the family does there comes before them.
    std::function<py::object()> result;
    // False when nothing was uploaded or run, so there is nothing to cancel.
    bool cancellable = true;
};

class DescriptorFamily {
public:
    // Families are asked in a fixed order; the first that serves a name has it.
    virtual bool serves(const std::string& name) const = 0;
    // The feature count of a backend being made, before any device call; 0
    // while unknown.
    virtual std::int64_t feature_count(const std::string& name, const py::dict& config) const = 0;
    // The family's engine, built once the context is open.
    virtual void make_engine(Backend& backend) const {}
    // True for a family that uploads the batch itself instead of the road.
    virtual bool uploads_batch_itself() const { return false; }
    // True for a family whose "_cuda_payload" is read only when the backend
    // is made (but for its "type_numbers" and "labels"): a call's settings
    // snapshot does not copy it.
    virtual bool reads_payload_when_made() const { return false; }
    // The family's work on one uploaded batch: entered and left with the
    // interpreter lock held; releases it around its device work. Runs a
    // second time when the backend frees its buffers to make room.
    virtual FamilyOutcome compute(Backend& backend, const FamilyCall& call) const = 0;
    // Frees what the family's engine keeps from its calls for the next (not
    // its weights), so that it holds what a fresh backend holds; runs with
    // the interpreter lock released.
    virtual void release_call_buffers(Backend& backend) const noexcept {}

protected:
    ~DescriptorFamily() = default;
};

// The family of a descriptor name: "NeighborList", "NEP", the DPA networks,
// the extended table, and every other name for the local descriptors.
const DescriptorFamily& descriptor_family(const std::string& name);

// The families, each defined in its own folder.
const DescriptorFamily& neighbor_list_family();  // cuda/graph
const DescriptorFamily& nep_family();            // cuda/nep
const DescriptorFamily& dpa_family();            // cuda/dpa4
const DescriptorFamily& extended_family();       // cuda/extended
const DescriptorFamily& local_family();          // cuda/local

// "_cuda_feature_count" when it is given and not None, 0 when negative.
std::optional<std::int64_t> configured_feature_count(const py::dict& config);

[[noreturn]] void throw_unsupported_descriptor();

}  // namespace velloquarin::cuda
