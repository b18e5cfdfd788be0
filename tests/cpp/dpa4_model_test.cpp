// The "DPA4" model holder: the swap of a new model, the cutoff and release.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cuda/core/context.h"
#include "cuda/dpa4/dpa4_holder.h"
#include "cuda/dpa4/dpa4_model.h"
#include "standin_controls.h"
#include "standin_test_support.h"

namespace velloquarin::cuda {
namespace {

namespace standin = velloquarin::standin;

class Dpa4ModelTest : public standin::DeviceMemoryTest {
protected:
    // A model record holding one weight in each kind of slot and both per-call buffers.
    Dpa4ModelPointer model_with_buffers(double rcut) {
        Dpa4ModelPointer model(new Dpa4Model{});
        model->rcut = rcut;
        const std::vector<float> weights(100, 1.0f);
        const std::vector<std::int32_t> flags(10, 0);
        model->model_slots[0] = upload_dpa4_buffer(context, weights, "weights");
        model->block_slots[2][41] = upload_dpa4_buffer(context, weights, "weights");
        model->type_indices = upload_dpa4_buffer(context, flags, "types");
        model->active_flags = upload_dpa4_buffer(context, flags, "flags");
        return model;
    }

    CudaContext context{0};
};

TEST_F(Dpa4ModelTest, InstallReplacesAndResetReleases) {
    const std::uint64_t one_model = 2 * 400 + 2 * 40;
    {
        Dpa4ModelHolder holder;
        EXPECT_EQ(dpa4_model_cutoff(holder), 0.0);
        install_dpa4_model(holder, model_with_buffers(4.5));
        EXPECT_EQ(dpa4_model_cutoff(holder), 4.5);
        EXPECT_EQ(new_bytes(), one_model);
        install_dpa4_model(holder, model_with_buffers(6.0));  // the first model is released
        EXPECT_EQ(dpa4_model_cutoff(holder), 6.0);
        EXPECT_EQ(new_bytes(), one_model);
        reset_dpa4_model(holder);
        EXPECT_EQ(holder.model, nullptr);
        EXPECT_EQ(dpa4_model_cutoff(holder), 0.0);
        EXPECT_EQ(new_bytes(), 0u);
        reset_dpa4_model(holder);  // an empty holder stays empty
        install_dpa4_model(holder, model_with_buffers(3.0));
    }
    EXPECT_EQ(new_bytes(), 0u);  // the holder's destruction released the last one
}

}  // namespace
}  // namespace velloquarin::cuda
