// Which translated operators run on the engine's own kernels (kernels.h), and how: a
// convolution is taken when its shape is one the kernels have (any window of a dense
// convolution; 3x3 and 5x5 depthwise windows with stride 1 or 2), and the Add and PRelu
// that follow it as its only consumer are folded into its output. A dense convolution
// whose output is larger than a core's cache and read only by the depthwise convolution
// after it is computed band by band into that one. Internal to the engine.
#pragma once

#include "inference/executor.h"

namespace platform::inference::native {

// Marks the convolutions of `plan.ops` that the kernels run and folds the operators
// that follow them; the folded operators leave `plan.ops`.
void take(Model::Plan& plan);

// The kernel call of a marked operator whose tensors have their memory: the weights
// packed for the kernel (kept in the plan) and the geometry.
kernels::Gemm gemm(Model::Plan& plan, const Model::Plan::Op& op);
kernels::Depthwise depthwise(Model::Plan& plan, const Model::Plan::Op& op);
kernels::ExpandDepthwise expand_depthwise(Model::Plan& plan, const Model::Plan::Op& conv,
                                          const Model::Plan::Op& depthwise);

// Runs one kernel call on the plan's threads; `flags` are the pthreadpool flags.
void run(const kernels::Gemm& g, pthreadpool* pool, std::uint32_t flags);
void run(const kernels::Depthwise& d, pthreadpool* pool, std::uint32_t flags);
void run(const kernels::ExpandDepthwise& f, pthreadpool* pool, std::uint32_t flags);

}  // namespace platform::inference::native
