// The public face of the engine: errors become values, runs become tensors.
#include "platform/inference.h"

#include "inference/executor.h"
#include "inference/onnx_reader.h"

#include <new>

namespace platform::inference {
namespace {

// Multiplies the dimensions together, so an empty shape gives 1 and any zero dimension gives 0;
// callers reject negative dimensions first, because the size_t cast would wrap them.
std::size_t count_of(const std::vector<std::int64_t>& shape) {
    std::size_t n = 1;
    for (std::int64_t d : shape) n *= std::size_t(d);
    return n;
}

// Formats a shape for error messages; for example {1,3,224,224} gives "[1,3,224,224]" and an empty
// shape gives "[]".
std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k) s += ',';
        s += std::to_string(shape[k]);
    }
    return s + "]";
}

// Marks a plan busy for the length of one run.
class RunGuard {
public:
    // exchange returns the previous flag, so only the caller that found it false owns the run; a
    // refused caller's destructor leaves the owner's flag alone. The acquire pairs with the
    // release in the destructor, so the next run sees the plan's buffers as the last run left
    // them.
    explicit RunGuard(std::atomic<bool>& busy) : busy_(busy), owned_(!busy.exchange(true, std::memory_order_acquire)) {}
    ~RunGuard() {
        if (owned_) busy_.store(false, std::memory_order_release);
    }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;
    bool owned() const { return owned_; }

private:
    std::atomic<bool>& busy_;
    bool owned_;
};

}  // namespace

// Shape {2,3} needs exactly 6 values; the negative check comes first so that count_of never sees a
// negative dimension.
std::expected<Tensor, std::string> Tensor::from(std::vector<std::int64_t> shape, std::span<const float> values) {
    for (std::int64_t d : shape)
        if (d < 0) return std::unexpected("inference: negative dimension in tensor shape " + shape_text(shape));
    if (count_of(shape) != values.size())
        return std::unexpected("inference: " + std::to_string(values.size()) + " values do not fill shape " +
                               shape_text(shape));
    return Tensor(std::move(shape), std::vector<float>(values.begin(), values.end()));
}

Model::Model(std::unique_ptr<Plan> plan) : plan_(std::move(plan)) {}
Model::~Model() = default;

std::expected<std::shared_ptr<const Model>, std::string> Model::load(std::span<const std::uint8_t> onnx,
                                                                     Options options) {
    try {
        // Errors from parsing and from building both become the returned string: EngineError
        // messages pass unchanged, while other exceptions get an "inference: " prefix. bad_alloc
        // is caught before the general std::exception handler so it gets its own message.
        auto plan = Plan::build(onnx::parse(onnx), options.threads, options.own_kernels);
        return std::shared_ptr<const Model>(new Model(std::move(plan)));
    } catch (const EngineError& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("inference: out of memory while loading the model"));
    } catch (const std::exception& e) {
        return std::unexpected("inference: " + std::string(e.what()));
    }
}

const TensorInfo& Model::input() const { return plan_->in_info; }
const std::vector<TensorInfo>& Model::outputs() const { return plan_->out_info; }
unsigned Model::threads() const { return plan_->threads; }

int Model::own_kernel_convolutions() const {
    int n = 0;
    // Counts the operators in every step that runs on the engine's own kernels rather than on an
    // XNNPACK runtime.
    for (const Plan::Step& step : plan_->steps)
        if (step.kernel != Plan::Step::Kernel::None) n += int(step.ops.size());
    return n;
}

std::expected<std::vector<Tensor>, std::string> Model::run(const Tensor& input) const {
    // The shape must match exactly, not only the element count.
    if (input.shape() != plan_->in_info.shape)
        return std::unexpected("inference: input shape " + shape_text(input.shape()) + ", the model takes " +
                               shape_text(plan_->in_info.shape));
    return run(input.values());
}

std::expected<std::vector<Tensor>, std::string> Model::run(std::span<const float> input) const {
    if (input.size() != plan_->in_info.count)
        return std::unexpected("inference: " + std::to_string(input.size()) + " input values, the model takes " +
                               std::to_string(plan_->in_info.count));
    // The plan has one set of buffers, so a second concurrent run on the shared Model is refused
    // rather than made to wait.
    RunGuard guard(plan_->busy);
    if (!guard.owned()) return std::unexpected(std::string("inference: the model is already running"));
    try {
        plan_->run(input);
    } catch (const EngineError& e) {
        return std::unexpected(std::string(e.what()));
    }
    std::vector<Tensor> out;
    out.reserve(plan_->out_info.size());
    for (std::size_t i = 0; i < plan_->out_info.size(); ++i) {
        // Outputs are copied while the guard is still held, so another run cannot overwrite the
        // plan's buffers during the copy.
        const float* p = plan_->output(i);
        out.push_back(Tensor(plan_->out_info[i].shape, std::vector<float>(p, p + plan_->out_info[i].count)));
    }
    return out;
}

}  // namespace platform::inference
