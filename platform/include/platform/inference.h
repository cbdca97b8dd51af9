// The ONNX inference engine: loads a model from the bytes of an ONNX file, builds a
// runnable plan for the input shape declared in the file, and runs it on the CPU with
// 32-bit float tensors (XNNPACK underneath, activations kept channel-last).
//
// A graph the engine cannot run exactly is refused at load time with a text; it is never
// run wrongly. A loaded `Model` is immutable from the outside and may be shared through a
// `std::shared_ptr<const Model>`; it runs one input at a time (a run that overlaps another
// run of the same model fails with an error instead of waiting).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform::inference {

// A dense row-major float32 tensor that owns its values.
class Tensor {
public:
    Tensor() = default;

    // A copy of `values` with the given shape; fails when a dimension is negative or the
    // number of values is not the product of the dimensions.
    static std::expected<Tensor, std::string> from(std::vector<std::int64_t> shape, std::span<const float> values);

    const std::vector<std::int64_t>& shape() const { return shape_; }
    std::span<const float> values() const { return values_; }
    std::span<float> values() { return values_; }

private:
    Tensor(std::vector<std::int64_t> shape, std::vector<float> values)
        : shape_(std::move(shape)), values_(std::move(values)) {}
    friend class Model;

    std::vector<std::int64_t> shape_;
    std::vector<float> values_;
};

// Name and shape of a graph input or output.
struct TensorInfo {
    std::string name;
    std::vector<std::int64_t> shape;
    std::size_t count = 0;  // number of values
};

struct Options {
    // Threads that share one run: 1 (what the program uses) runs on the calling thread;
    // more start a pool of that many threads, the caller being one of them, asleep between
    // runs. A run never waits for a pool thread that the system has not yet scheduled,
    // so on a busy machine it is no slower than on one thread.
    unsigned threads = 1;
    // Where the processor has AVX-512F, the convolutions of the shapes the models are made
    // of run on the engine's own kernels; false leaves them to XNNPACK, as on any other
    // processor. Tests turn it off to check that path on such a processor too.
    bool own_kernels = true;
};

class Model {
public:
    // Parses the ONNX file in `onnx` (the bytes are not kept) and makes it runnable.
    // Errors: truncated or corrupt bytes, a dynamic or non-float input, an operator or
    // attribute the engine cannot run exactly.
    static std::expected<std::shared_ptr<const Model>, std::string> load(std::span<const std::uint8_t> onnx,
                                                                         Options options = {});

    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // The declared input 0 (the only input the engine feeds).
    const TensorInfo& input() const;
    // The graph outputs, in graph order.
    const std::vector<TensorInfo>& outputs() const;
    unsigned threads() const;
    // The convolutions that a run computes on the engine's own kernels: none without
    // AVX-512F or with `Options::own_kernels` off, when XNNPACK runs every operator.
    int own_kernel_convolutions() const;

    // Runs the model on `input`, whose shape must equal `input().shape`; gives the outputs
    // in graph order.
    std::expected<std::vector<Tensor>, std::string> run(const Tensor& input) const;
    // The same with the values of input 0 in row-major order (`input().count` of them).
    std::expected<std::vector<Tensor>, std::string> run(std::span<const float> input) const;

    struct Plan;

private:
    explicit Model(std::unique_ptr<Plan> plan);
    std::unique_ptr<Plan> plan_;
};

}  // namespace platform::inference
