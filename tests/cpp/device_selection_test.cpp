// The builders that report a failed device selection with their message alone,
// as a plain runtime error, whatever the runtime's status.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/graph/neighbor_graph.h"
#include "cuda/nep/nep.h"
#include "expect_error.h"
#include "host_batch.h"
#include "standin_controls.h"
#include "standin_test_support.h"

namespace velloquarin::cuda {
namespace {

// Fixture shared by every builder case: one context on device 0, the uploaded source batch, the
// batch that expand_nep_batch fills, and the graph that both graph builders write into.
class DeviceSelection : public standin::DeviceMemoryTest {
protected:
    CudaContext context{0};
    DeviceBatch source;
    DeviceBatch expanded;
    NeighborGraph graph;
};

TEST_F(DeviceSelection, FailureIsAPlainRuntimeErrorWithTheBuildersMessage) {
    HostBatch batch;
    batch.molecule({{0, 0, 0}, {1, 0, 0}});
    batch.periodic({{0.5, 0.5, 0.5}}, cubic(2.0));  // replicated for a cutoff of 1.5
    // The source is uploaded once, while selection still works, so each forced failure below hits
    // only the builder call. The same source also serves the recovery build after each builder's
    // loop.
    upload_structure_batch(source, context, batch.view());
    const StructureBatch view = batch.view();
    struct Builder {
        const char* message;
        std::function<void()> build;
    };
    // Two builders share one message and the DPA graph builder has its own, so each check ties the
    // error text to the builder that raised it.
    const std::vector<Builder> builders = {
        {"could not select the CUDA device", [&] { expand_nep_batch(expanded, context, source, view, 1.5); }},
        {"could not select the CUDA device", [&] { build_nep_neighbor_list(graph, context, source, view, 1.5); }},
        {"could not select the CUDA device for DPA graph construction",
         [&] {
             build_neighbor_graph(graph, context, source, view, 1.5, true, false, false, true, true,
                                  GraphOrdering::dpa);
         }},
    };
    // Statuses check_cuda would turn into CudaUnavailable, and one it would not.
    const cudaError_t statuses[] = {cudaErrorInsufficientDriver, cudaErrorNoDevice, cudaErrorSystemDriverMismatch,
                                    cudaErrorUnknown, cudaErrorInvalidDevice};
    // Three builders times five statuses gives fifteen forced failures. The trace names the
    // message and the status number of each.
    for (const Builder& builder : builders) {
        for (const cudaError_t status : statuses) {
            SCOPED_TRACE(std::string(builder.message) + ", status " + std::to_string(status));
            // Taken before the failure is forced, so the check after it can show that the failed
            // build left the allocation count where it was.
            const std::uint64_t allocations = standin::allocation_count();
            // The forced status covers only the one expected failure. It is set back to
            // cudaSuccess before the remaining checks, so they and the next case start from a
            // working device.
            standin::set_device_query_status(status);
            // Every status, including the four the comment above lists as becoming
            // CudaUnavailable, must come out here as std::runtime_error with the builder's own
            // message.
            VQ_EXPECT_ERROR(std::runtime_error, builder.build(), builder.message);
            standin::set_device_query_status(cudaSuccess);
            EXPECT_EQ(standin::allocation_count(), allocations);
            // cudaGetLastError also clears a pending error, so a leftover failure is caught here
            // instead of surfacing in a later call.
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        }
        // Runs with the status back at cudaSuccess; a throw here fails the test.
        builder.build();  // and the builder works again
    }
    // expand_nep_batch last ran in its recovery build, so this shows that run completed into
    // `expanded`.
    EXPECT_TRUE(expanded.is_expanded);
}

}  // namespace
}  // namespace velloquarin::cuda
