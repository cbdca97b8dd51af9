// Reader of the ONNX file format: decodes the protobuf wire format of the part of
// ModelProto that a float inference graph needs (graph, nodes, attributes, initializers,
// inputs and outputs with static shapes), without libprotobuf. Internal to the engine:
// a malformed or unsupported file throws `EngineError`, which the engine turns into an
// error value at its boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::inference {

// Why a model cannot be loaded or run; the engine gives its text as the error value.
struct EngineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace platform::inference

namespace platform::inference::onnx {

// TensorProto.DataType values the engine reads.
enum DataType : std::int32_t { Float = 1, Uint8 = 2, Int8 = 3, Int32 = 6, Int64 = 7, Float16 = 10, Double = 11 };

struct Tensor {
    std::string name;
    std::vector<std::int64_t> dims;
    std::int32_t dtype = 0;
    std::vector<float> f;         // Float, Float16 and Double data, as float
    std::vector<std::int64_t> i;  // Int32 and Int64 data, widened
    std::size_t count() const;    // product of dims
};

struct Attribute {
    enum Type { Undefined = 0, FloatValue = 1, IntValue = 2, String = 3, TensorValue = 4, Floats = 6, Ints = 7 };
    std::string name;
    int type = Undefined;
    float f = 0;
    std::int64_t i = 0;
    std::string s;
    std::vector<float> floats;
    std::vector<std::int64_t> ints;
    Tensor t;
};

struct Node {
    std::string name, op, domain;
    std::vector<std::string> in, out;  // an empty input name is an absent optional input
    std::vector<Attribute> attrs;

    const Attribute* attr(const std::string& n) const;
    std::int64_t get_int(const std::string& n, std::int64_t def) const;
    float get_float(const std::string& n, float def) const;
    std::string get_str(const std::string& n, const std::string& def) const;
    std::vector<std::int64_t> get_ints(const std::string& n, const std::vector<std::int64_t>& def) const;
};

struct ValueInfo {
    std::string name;
    std::int32_t elem_type = 0;
    std::vector<std::int64_t> shape;  // -1 for a symbolic or unknown dimension
};

struct Graph {
    std::string name;
    std::vector<Node> nodes;
    std::vector<Tensor> initializers;
    std::vector<ValueInfo> inputs, outputs;
};

struct Model {
    std::int64_t ir_version = 0;
    std::int64_t opset = 0;  // version of the default ("" or "ai.onnx") domain
    std::string producer;
    Graph graph;
};

// Throws EngineError on truncated, corrupt or unsupported bytes.
Model parse(std::span<const std::uint8_t> bytes);

}  // namespace platform::inference::onnx
