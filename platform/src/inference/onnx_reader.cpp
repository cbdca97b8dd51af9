// Protobuf wire-format decoder for the ONNX messages of onnx_reader.h. Field numbers
// follow onnx.proto (ONNX 1.x); unknown fields are skipped.
#include "inference/onnx_reader.h"

#include <cstring>
#include <limits>
#include <ranges>

namespace platform::inference::onnx {
namespace {

// Every decoding error ends here: it throws an EngineError prefixed "onnx: " and never returns, so
// a switch case that calls it needs no break after it.
[[noreturn]] void fail(const std::string& m) { throw EngineError("onnx: " + m); }

// A cursor over the bytes [p, end) of one message. Every read advances p and calls fail rather
// than reading past end. sub() hands out a child reader over the same bytes, so nested messages
// are parsed in place; only str() copies.
struct Reader {
    const std::uint8_t* p;
    const std::uint8_t* end;

    bool done() const { return p >= end; }
    // Base-128 varint, low group first: each byte gives 7 bits, and a set high bit means another
    // byte follows. For example, 0x96 0x01 gives 0x16 | (1 << 7) = 150. After ten bytes (shift
    // reaching 70) the loop ends and the value is rejected.
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p >= end) fail("truncated varint");
            const std::uint8_t b = *p++;
            v |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        fail("varint too long");
    }
    Reader sub() {  // a length-delimited payload
        // The length is compared as an unsigned 64-bit count against the bytes left before p + n
        // is formed, so a huge length fails instead of moving the pointer outside the buffer.
        const std::uint64_t n = varint();
        if (n > std::uint64_t(end - p)) fail("length past the end of the data");
        Reader r{p, p + n};
        p += n;
        return r;
    }
    std::string str() {
        const Reader r = sub();
        return std::string(reinterpret_cast<const char*>(r.p), std::size_t(r.end - r.p));
    }
    std::uint32_t fixed32() {
        if (end - p < 4) fail("truncated fixed32");
        // memcpy into a local avoids any alignment requirement on p.
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        p += 4;
        return v;
    }
    std::uint64_t fixed64() {
        if (end - p < 8) fail("truncated fixed64");
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        p += 8;
        return v;
    }
    // Skips a field of an unknown number by wire type: 0 varint, 1 eight bytes, 2
    // length-delimited, 5 four bytes. Any other wire type fails.
    void skip(int wire) {
        switch (wire) {
        case 0: varint(); break;
        case 1: fixed64(); break;
        case 2: sub(); break;
        case 5: fixed32(); break;
        default: fail("unsupported wire type " + std::to_string(wire));
        }
    }
    // The next field's tag; false at the end.
    bool tag(std::uint32_t& field, int& wire) {
        // The key is field << 3 | wire. For example, 0x0a is field 1, wire type 2. Field 0 is
        // rejected, and so is a field number above 32 bits.
        if (done()) return false;
        const std::uint64_t t = varint();
        if ((t >> 3) == 0 || (t >> 3) > std::numeric_limits<std::uint32_t>::max()) fail("bad field number");
        field = std::uint32_t(t >> 3);
        wire = int(t & 7);
        return true;
    }
};

float f32(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// IEEE binary16 has 1 sign, 5 exponent and 10 mantissa bits. The exponent is rebiased from 15 to
// 127, and the mantissa moves up 13 bits to fill the float's 23.
float half_to_float(std::uint16_t h) {
    std::uint32_t sign = std::uint32_t(h & 0x8000) << 16, exp = (h >> 10) & 0x1f, man = h & 0x3ff, bits;
    if (exp == 0) {
        if (man == 0) {
            bits = sign;
        } else {  // subnormal
            // A subnormal half is normalised by shifting the mantissa left until the implicit bit
            // 0x400 appears, lowering the exponent once per shift. With man = 1 that takes ten
            // shifts, so exp = 113 - 10 = 103, which is 2^-24.
            exp = 127 - 15 + 1;
            while (!(man & 0x400)) {
                man <<= 1;
                --exp;
            }
            bits = sign | (exp << 23) | ((man & 0x3ff) << 13);
        }
    } else if (exp == 31) {
        // Exponent 31 maps to the float's all-ones exponent: infinity when the mantissa is 0, NaN
        // otherwise, with the payload kept in the high mantissa bits.
        bits = sign | 0x7f800000u | (man << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (man << 13);
    }
    return f32(bits);
}

// A repeated scalar field, packed (wire type 2) or not.
void read_varints(Reader& r, int wire, std::vector<std::int64_t>& out) {
    // Packed form is one length-delimited run of varints. Unpacked form has one value per tag, so
    // each call appends one value and repeated tags accumulate in order.
    if (wire == 2) {
        Reader s = r.sub();
        while (!s.done()) out.push_back(std::int64_t(s.varint()));
    } else if (wire == 0) {
        out.push_back(std::int64_t(r.varint()));
    } else {
        fail("bad wire type for an integer list");
    }
}
void read_floats(Reader& r, int wire, std::vector<float>& out) {
    if (wire == 2) {
        Reader s = r.sub();
        // A packed float run must be a whole number of 4-byte values.
        if ((s.end - s.p) % 4) fail("packed float length");
        while (!s.done()) out.push_back(f32(s.fixed32()));
    } else if (wire == 5) {
        out.push_back(f32(r.fixed32()));
    } else {
        fail("bad wire type for a float list");
    }
}
// Each double is narrowed to float as it is read, so callers only ever see floats.
void read_doubles(Reader& r, int wire, std::vector<float>& out) {
    auto one = [&](std::uint64_t b) {
        double d;
        std::memcpy(&d, &b, 8);
        out.push_back(float(d));
    };
    if (wire == 2) {
        Reader s = r.sub();
        if ((s.end - s.p) % 8) fail("packed double length");
        while (!s.done()) one(s.fixed64());
    } else if (wire == 1) {
        one(r.fixed64());
    } else {
        fail("bad wire type for a double list");
    }
}

// All data fields are collected first and chosen by dtype only after the loop, because dims, dtype
// and data may arrive in any order. A raw-data field takes precedence over the typed lists.
Tensor parse_tensor(Reader r) {
    Tensor t;
    std::string raw;
    bool has_raw = false;
    std::vector<std::int64_t> i32data, i64data;
    std::vector<float> fdata, ddata;
    std::uint32_t field;
    int wire;
    while (r.tag(field, wire)) {
        switch (field) {
        case 1: read_varints(r, wire, t.dims); break;
        case 2: t.dtype = std::int32_t(r.varint()); break;
        case 4: read_floats(r, wire, fdata); break;
        case 5: read_varints(r, wire, i32data); break;
        case 7: read_varints(r, wire, i64data); break;
        case 8: t.name = r.str(); break;
        case 9:
            raw = r.str();
            has_raw = true;
            break;
        case 10: read_doubles(r, wire, ddata); break;
        case 13: fail("external tensor data is not supported");
        case 14:
            // This varint field may only be zero; any other value is refused as external data.
            if (r.varint() != 0) fail("external tensor data is not supported");
            break;
        default: r.skip(wire);
        }
    }
    // Empty dims give 1, a scalar, and any zero dimension gives 0.
    const std::size_t n = t.count();
    auto check = [&](std::size_t got) {
        if (got != n)
            fail("tensor '" + t.name + "' has " + std::to_string(got) + " values, its shape needs " +
                 std::to_string(n));
    };
    // The values of raw_data, each a little-endian Raw, converted into out.
    auto decode = [&]<class Raw, class Out>(std::vector<Out>& out, auto convert) {
        // The raw byte length must split evenly into elements and match the shape's count. Each
        // element is then copied out by memcpy, because the string's bytes carry no alignment.
        if (raw.size() % sizeof(Raw)) fail("tensor '" + t.name + "': raw data length");
        check(raw.size() / sizeof(Raw));
        out.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            Raw v;
            std::memcpy(&v, raw.data() + k * sizeof(Raw), sizeof(Raw));
            out[k] = convert(v);
        }
    };
    // The values of a typed field.
    auto take = [&](auto& out, auto&& values) {
        check(values.size());
        out.assign(values.begin(), values.end());
    };
    // Identity conversion, for raw elements already of the output type.
    auto same = [](auto v) { return v; };
    switch (t.dtype) {
    case Float:
        if (has_raw) decode.operator()<float>(t.f, same);
        else take(t.f, fdata);
        break;
    case Float16:
        if (has_raw) {
            decode.operator()<std::uint16_t>(t.f, half_to_float);
        } else {
            // Without raw data, halves come in the int32 list, one per entry, and only the low 16
            // bits of each are used.
            check(i32data.size());
            for (std::int64_t v : i32data) t.f.push_back(half_to_float(std::uint16_t(v)));
        }
        break;
    case Double:
        if (has_raw) decode.operator()<double>(t.f, [](double v) { return float(v); });
        else take(t.f, ddata);
        break;
    case Int64:
        if (has_raw) decode.operator()<std::int64_t>(t.i, same);
        else take(t.i, i64data);
        break;
    case Int32:
        // negative int32 values arrive as 64-bit varints
        if (has_raw) decode.operator()<std::int32_t>(t.i, same);
        else take(t.i, std::views::transform(i32data, [](std::int64_t v) { return std::int64_t(std::int32_t(v)); }));
        break;
    default:
        // Other element types are kept without data; using one as a constant fails later.
        break;
    }
    return t;
}

// List fields (floats, ints) append across repeated tags. A repeated scalar field such as the name
// keeps its last occurrence.
Attribute parse_attr(Reader r) {
    Attribute a;
    std::uint32_t field;
    int wire;
    while (r.tag(field, wire)) {
        switch (field) {
        case 1: a.name = r.str(); break;
        case 2: a.f = f32(r.fixed32()); break;
        case 3: a.i = std::int64_t(r.varint()); break;
        case 4: a.s = r.str(); break;
        case 5: a.t = parse_tensor(r.sub()); break;
        case 7: read_floats(r, wire, a.floats); break;
        case 8: read_varints(r, wire, a.ints); break;
        case 20: a.type = int(r.varint()); break;
        default: r.skip(wire);
        }
    }
    return a;
}

// Inputs and outputs are pushed in wire order, so their positions are the operator's argument
// positions.
Node parse_node(Reader r) {
    Node n;
    std::uint32_t field;
    int wire;
    while (r.tag(field, wire)) {
        switch (field) {
        case 1: n.in.push_back(r.str()); break;
        case 2: n.out.push_back(r.str()); break;
        case 3: n.name = r.str(); break;
        case 4: n.op = r.str(); break;
        case 5: n.attrs.push_back(parse_attr(r.sub())); break;
        case 7: n.domain = r.str(); break;
        default: r.skip(wire);
        }
    }
    return n;
}

// Descends the nested type messages to the tensor's element type and shape. Other type kinds, such
// as a sequence, are skipped and leave the shape empty.
ValueInfo parse_value_info(Reader r) {
    ValueInfo v;
    std::uint32_t field;
    int wire;
    while (r.tag(field, wire)) {
        if (field == 1) {
            v.name = r.str();
            continue;
        }
        if (field != 2) {
            r.skip(wire);
            continue;
        }
        Reader type = r.sub();  // TypeProto
        std::uint32_t f2;
        int w2;
        while (type.tag(f2, w2)) {
            if (f2 != 1) {
                type.skip(w2);
                continue;
            }
            Reader tt = type.sub();  // TypeProto.Tensor
            std::uint32_t f3;
            int w3;
            while (tt.tag(f3, w3)) {
                if (f3 == 1) {
                    v.elem_type = std::int32_t(tt.varint());
                } else if (f3 == 2) {
                    Reader shape = tt.sub();  // TensorShapeProto
                    std::uint32_t f4;
                    int w4;
                    while (shape.tag(f4, w4)) {
                        if (f4 != 1) {
                            shape.skip(w4);
                            continue;
                        }
                        Reader dim = shape.sub();  // Dimension
                        // A dimension without field 1 (for example, one given only by name) stays
                        // -1.
                        std::int64_t d = -1;
                        std::uint32_t f5;
                        int w5;
                        while (dim.tag(f5, w5)) {
                            if (f5 == 1) d = std::int64_t(dim.varint());
                            else dim.skip(w5);
                        }
                        v.shape.push_back(d);
                    }
                } else {
                    tt.skip(w3);
                }
            }
        }
    }
    return v;
}

Graph parse_graph(Reader r) {
    Graph g;
    std::uint32_t field;
    int wire;
    while (r.tag(field, wire)) {
        switch (field) {
        case 1: g.nodes.push_back(parse_node(r.sub())); break;
        case 2: g.name = r.str(); break;
        case 5: g.initializers.push_back(parse_tensor(r.sub())); break;
        case 11: g.inputs.push_back(parse_value_info(r.sub())); break;
        case 12: g.outputs.push_back(parse_value_info(r.sub())); break;
        case 15: fail("sparse initializers are not supported");
        default: r.skip(wire);
        }
    }
    return g;
}

}  // namespace

// Multiplies the dims while refusing any product above the 32-bit range: the check divides the
// limit before multiplying, so n never overflows. For example, dims {2, 3, 4} give 24, and a
// negative dim fails.
std::size_t Tensor::count() const {
    std::size_t n = 1;
    for (std::int64_t d : dims) {
        if (d < 0) fail("negative tensor dimension");
        if (d != 0 && n > std::numeric_limits<std::uint32_t>::max() / std::size_t(d)) fail("tensor too large");
        n *= std::size_t(d);
    }
    return n;
}

const Attribute* Node::attr(const std::string& n) const {
    // Linear search; with duplicate names the first attribute wins.
    for (const Attribute& a : attrs)
        if (a.name == n) return &a;
    return nullptr;
}
// The default is returned only when the attribute is absent, whatever its stored type.
std::int64_t Node::get_int(const std::string& n, std::int64_t def) const {
    const Attribute* a = attr(n);
    return a ? a->i : def;
}
float Node::get_float(const std::string& n, float def) const {
    const Attribute* a = attr(n);
    return a ? a->f : def;
}
std::string Node::get_str(const std::string& n, const std::string& def) const {
    const Attribute* a = attr(n);
    return a ? a->s : def;
}
std::vector<std::int64_t> Node::get_ints(const std::string& n, const std::vector<std::int64_t>& def) const {
    const Attribute* a = attr(n);
    return a ? a->ints : def;
}

// The top-level message. The graph and the operator set may appear in any order; the checks after
// the loop require both, an IR version of at least 3, and at least one graph output.
Model parse(std::span<const std::uint8_t> bytes) {
    Reader r{bytes.data(), bytes.data() + bytes.size()};
    Model m;
    bool has_graph = false, has_opset = false;
    std::uint32_t field;
    int wire;
    while (r.tag(field, wire)) {
        switch (field) {
        case 1: m.ir_version = std::int64_t(r.varint()); break;
        case 2: m.producer = r.str(); break;
        case 7:
            m.graph = parse_graph(r.sub());
            has_graph = true;
            break;
        case 8: {
            Reader o = r.sub();
            std::string domain;
            std::int64_t version = 0;
            std::uint32_t f2;
            int w2;
            while (o.tag(f2, w2)) {
                if (f2 == 1) domain = o.str();
                else if (f2 == 2) version = std::int64_t(o.varint());
                else o.skip(w2);
            }
            // Only the default domain (empty or "ai.onnx") sets the opset. If it appears more than
            // once, the last entry wins, and other domains are ignored.
            if (domain.empty() || domain == "ai.onnx") {
                m.opset = version;
                has_opset = true;
            }
            break;
        }
        default: r.skip(wire);
        }
    }
    if (!has_graph) fail("no graph in the model");
    if (m.ir_version < 3 || !has_opset) fail("no IR version or operator set");
    if (m.graph.outputs.empty()) fail("the graph has no outputs");
    return m;
}

}  // namespace platform::inference::onnx
