#!/usr/bin/python3
"""Writes the small ONNX graphs that the inference engine's tests load.
  /usr/bin/python3 inference_cases.py OUT_DIR

mixed.onnx    NCHW input; constructs the embedded models lack (dilated conv, depthwise
              multiplier 2, grouped conv, padded max and average pools, align_corners and
              half_pixel resizes, broadcast Sub and Mul constants, channel and spatial Pad,
              a standalone Relu) and three kinds of outputs: a 4-D NCHW tensor, a Gemm
              result, and an outer-axis Concat of heads reshaped channel-last. OpenCV DNN is
              the reference.
blocks.onnx   NHWC input; the convolutions the engine's own kernels run, with what may and
              may not be folded into them: a residual Add made before the convolution, one
              made after it (its maker moves), a PRelu after an Add, and Adds that stay
              apart (a broadcast constant, a convolution read twice, a convolution with an
              activation of its own). OpenCV DNN is the reference.
residual_only.onnx  a convolution read only as the residual of another, which is never
              computed into a depthwise one, whatever its size.
clip11.onnx   Clip with min/max inputs (opset 11), which OpenCV 4.6 cannot load.
gemm.onnx     Gemm with transB 0, alpha and beta on 2 rows, which OpenCV 4.6 cannot load.
constants.onnx  constants of every element type the reader takes, as raw data and in typed
              fields, each added to the input in an output of its own.
reject_*.onnx graphs that would need a real transpose, a concatenation inside the graph or
              a nearest resize: the engine must refuse them.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

rng = np.random.default_rng(7)


def w(*shape):
    return rng.standard_normal(shape).astype(np.float32) * 0.5


class G:
    def __init__(self):
        self.nodes, self.inits, self.n = [], [], 0

    def c(self, arr, dtype=None):
        self.n += 1
        name = "c%d" % self.n
        self.inits.append(numpy_helper.from_array(np.asarray(arr, dtype=dtype), name))
        return name

    def op(self, op, ins, out=None, **attrs):
        self.n += 1
        out = out or "t%d" % self.n
        self.nodes.append(helper.make_node(op, ins, [out], name="n%d" % self.n, **attrs))
        return out

    def save(self, path, inputs, outputs, opset):
        g = helper.make_graph(self.nodes, "g", inputs, outputs, initializer=self.inits)
        m = helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)])
        m.ir_version = 6
        onnx.checker.check_model(m)
        onnx.save(m, path)


def vi(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def mixed(path):
    g = G()
    x = "x"                                                     # [1,4,10,12] NCHW
    a = g.op("Conv", [x, g.c(w(6, 4, 3, 3)), g.c(w(6))], kernel_shape=[3, 3], strides=[2, 2],
             pads=[0, 1, 1, 0])                                 # asymmetric pads -> [1,6,5,6]
    a = g.op("Relu", [a])                                       # fused into the conv
    b = g.op("Conv", [a, g.c(w(12, 1, 3, 3)), g.c(w(12))], kernel_shape=[3, 3], group=6,
             dilations=[2, 2], pads=[2, 2, 2, 2])               # depthwise x2, dilated -> [1,12,5,6]
    b = g.op("Conv", [b, g.c(w(8, 6, 1, 1)), g.c(w(8))], kernel_shape=[1, 1], group=2)   # grouped
    b = g.op("PRelu", [b, g.c(w(8, 1, 1))])
    b = g.op("Relu", [b])                                       # after PRelu: a standalone clamp
    b = g.op("Sub", [b, g.c(w(8, 1, 1))])
    b = g.op("Mul", [b, g.c(np.float32(1.5))])
    p = g.op("Pad", [b, g.c(np.array([0, 1, 1, 0, 0, 1, 0, 1], np.int64))], mode="constant")  # [1,10,6,7]
    m = g.op("MaxPool", [p], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])           # [1,10,3,4]
    v = g.op("AveragePool", [p], kernel_shape=[2, 2], strides=[1, 1], pads=[0, 0, 1, 1],
             count_include_pad=0)                                                              # [1,10,6,7]
    r1 = g.op("Resize", [m, g.c(np.zeros(0, np.float32)), g.c(np.array([1, 1, 2, 2], np.float32))],
              mode="linear", coordinate_transformation_mode="align_corners")                    # [1,10,6,8]
    r2 = g.op("Resize", [v, g.c(np.zeros(0, np.float32)), g.c(np.array([1, 1, 2, 2], np.float32))],
              mode="linear", coordinate_transformation_mode="half_pixel")                       # [1,10,12,14]
    g.op("Add", [r1, g.c(w(10, 1, 1))], out="nchw_out")        # graph output kept 4-D NCHW
    gp = g.op("GlobalAveragePool", [r2])
    f = g.op("Flatten", [gp])
    gm = g.op("Gemm", [f, g.c(w(5, 10)), g.c(w(5))], transB=1)
    g.op("Sigmoid", [gm], out="gemm_out")
    # two SSD-like heads: NCHW -> NHWC transpose, reshape [1, anchors, 4], concat on axis 1
    heads = []
    for src, ch in ((m, 8), (r1, 12)):
        h = g.op("Conv", [src, g.c(w(ch, 10, 1, 1)), g.c(w(ch))], kernel_shape=[1, 1])
        h = g.op("Transpose", [h], perm=[0, 2, 3, 1])
        hh = 3 * 4 if ch == 8 else 6 * 8
        heads.append(g.op("Reshape", [h, g.c(np.array([1, hh * ch // 4, 4], np.int64))]))
    g.op("Concat", [heads[1], heads[0]], out="concat_out", axis=1)
    g.save(path, [vi("x", [1, 4, 10, 12])],
           [vi("nchw_out", [1, 10, 6, 8]), vi("gemm_out", [1, 5]), vi("concat_out", [1, 144 + 24, 4])], 11)


def blocks(path):
    g = G()

    def k(*shape):  # weights scaled to their fan-in, so that values stay near 1 layer after layer
        return w(*shape) / np.sqrt(np.prod(shape[1:]))

    x = g.op("Transpose", ["x"], perm=[0, 3, 1, 2])           # [1,24,9,11]
    c = g.op("Conv", [x, g.c(k(24, 24, 3, 3)), g.c(w(24))], kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    c = g.op("Relu", [c])                                       # folded into the conv by the translator
    d = g.op("Conv", [c, g.c(k(24, 1, 5, 5)), g.c(w(24))], kernel_shape=[5, 5], group=24, strides=[2, 2],
             pads=[1, 1, 2, 2])                                 # depthwise -> [1,24,4,5]
    p = g.op("Conv", [d, g.c(k(24, 24, 1, 1)), g.c(w(24))], kernel_shape=[1, 1])
    s = g.op("Add", [d, p])                                     # folded: d exists before p
    s = g.op("PRelu", [s, g.c(w(24, 1, 1))])                    # folded after the Add
    q = g.op("Conv", [s, g.c(k(16, 24, 1, 1)), g.c(w(16))], kernel_shape=[1, 1])
    q = g.op("Relu", [q])                                       # the conv's own activation
    m = g.op("MaxPool", [s], kernel_shape=[3, 3], strides=[1, 1], pads=[1, 1, 1, 1])
    m = g.op("Conv", [m, g.c(k(16, 24, 1, 1)), g.c(w(16))], kernel_shape=[1, 1])
    m = g.op("Relu", [m])
    a = g.op("Add", [q, m])                                     # apart: both have an activation
    b = g.op("Conv", [a, g.c(k(16, 16, 1, 1)), g.c(w(16))], kernel_shape=[1, 1])
    b = g.op("Add", [b, g.c(w(16, 1, 1))])                      # apart: a broadcast constant
    e = g.op("Conv", [b, g.c(k(16, 16, 1, 1)), g.c(w(16))], kernel_shape=[1, 1])
    f = g.op("Mul", [e, b])
    f = g.op("Add", [e, f])                                     # apart: e is read twice
    h = g.op("Conv", [f, g.c(k(16, 1, 3, 3)), g.c(w(16))], kernel_shape=[3, 3], group=16, pads=[1, 1, 1, 1])
    late = g.op("AveragePool", [f], kernel_shape=[1, 1])        # made after h in this order
    late = g.op("Mul", [late, g.c(np.float32(0.5))])
    g.op("Add", [h, late], out="y")                             # folded: the Mul moves before h
    g.save(path, [vi("x", [1, 9, 11, 24])], [vi("y", [1, 16, 4, 5])], 11)


def residual_only(path):
    """A convolution read only as the residual of another."""
    g = G()
    x = g.op("Transpose", ["x"], perm=[0, 3, 1, 2])           # [1,16,6,7]
    a = g.op("Conv", [x, g.c(w(16, 16, 1, 1)), g.c(w(16))], kernel_shape=[1, 1])
    b = g.op("Conv", [x, g.c(w(16, 16, 1, 1)), g.c(w(16))], kernel_shape=[1, 1])
    g.op("Add", [b, a], out="y")                               # folded into b, a is its residual
    g.save(path, [vi("x", [1, 6, 7, 16])], [vi("y", [1, 16, 6, 7])], 11)


def gemm(path):
    """transB=0 with alpha/beta: OpenCV 4.6 fails to import it, the test computes it from the initializers."""
    g = G()
    g.op("Gemm", ["x", g.c(w(10, 5)), g.c(w(5))], out="y", alpha=0.5, beta=2.0)
    g.save(path, [vi("x", [2, 10])], [vi("y", [2, 5])], 11)


def clip11(path):
    g = G()
    g.op("Clip", ["x", g.c(np.float32(-0.5)), g.c(np.float32(0.7))], out="y")
    g.save(path, [vi("x", [1, 3, 4, 5])], [vi("y", [1, 3, 4, 5])], 11)


# name -> (ONNX data type, numpy type, values); each is stored as raw_data and in its typed field
CONSTANTS = {
    "float": (TensorProto.FLOAT, np.float32, [1.5, -2.0, 3.25, 1e-3]),
    "float16": (TensorProto.FLOAT16, np.float16, [0.5, -0.25, 2.0, 1024.0]),
    "double": (TensorProto.DOUBLE, np.float64, [0.125, -8.0, 1e6, -3.5]),
    "int32": (TensorProto.INT32, np.int32, [-1, -2, 3, 70000]),
    "int64": (TensorProto.INT64, np.int64, [10, -20, 30, -40]),
}


def constants(path):
    """y_TYPE_raw and y_TYPE_typed = x + Cast(constant): every way a constant's values are stored."""
    g = G()
    outs = []
    for name, (dtype, nptype, values) in CONSTANTS.items():
        for raw in (True, False):
            c = "%s_%s" % (name, "raw" if raw else "typed")
            if raw:
                g.inits.append(numpy_helper.from_array(np.array(values, nptype), c))
            else:
                g.inits.append(helper.make_tensor(c, dtype, [4], values))
            f = g.op("Cast", [c], to=TensorProto.FLOAT)
            g.op("Add", ["x", f], out="y_" + c)
            outs.append(vi("y_" + c, [1, 4]))
    g.save(path, [vi("x", [1, 4])], outs, 13)


def reject(path, kind):
    g = G()
    t = g.op("Transpose", ["x"], perm=[0, 3, 1, 2])           # NHWC input, NCHW inside
    a = g.op("Conv", [t, g.c(w(4, 3, 1, 1)), g.c(w(4))], kernel_shape=[1, 1])
    if kind == "flatten_nchw":     # NCHW flatten of a 4x4 map: element order differs from NHWC
        f = g.op("Reshape", [a, g.c(np.array([1, 64], np.int64))])
        g.op("Gemm", [f, g.c(w(2, 64)), g.c(w(2))], out="y", transB=1)
        outs = [vi("y", [1, 2])]
    elif kind == "concat_inner":   # channel concat feeding another conv
        c = g.op("Concat", [a, t], axis=1)
        g.op("Conv", [c, g.c(w(2, 7, 1, 1)), g.c(w(2))], out="y", kernel_shape=[1, 1])
        outs = [vi("y", [1, 2, 4, 4])]
    elif kind == "concat_consumed":  # a row-major concatenation that feeds another op
        f = g.op("Flatten", ["x"])
        a1 = g.op("Gemm", [f, g.c(w(2, 48)), g.c(w(2))], transB=1)
        a2 = g.op("Gemm", [f, g.c(w(3, 48)), g.c(w(3))], transB=1)
        c = g.op("Concat", [a1, a2], axis=1)
        g.op("Sigmoid", [c], out="y")
        outs = [vi("y", [1, 5])]
    elif kind == "resize_nearest":
        g.op("Resize", [a, g.c(np.zeros(0, np.float32)), g.c(np.array([1, 1, 2, 2], np.float32))],
             out="y", mode="nearest")
        outs = [vi("y", [1, 4, 8, 8])]
    g.save(path, [vi("x", [1, 4, 4, 3])], outs, 11)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    mixed(os.path.join(out, "mixed.onnx"))
    blocks(os.path.join(out, "blocks.onnx"))
    residual_only(os.path.join(out, "residual_only.onnx"))
    clip11(os.path.join(out, "clip11.onnx"))
    gemm(os.path.join(out, "gemm.onnx"))
    constants(os.path.join(out, "constants.onnx"))
    for k in ("flatten_nchw", "concat_inner", "concat_consumed", "resize_nearest"):
        reject(os.path.join(out, "reject_%s.onnx" % k), k)
    print("wrote cases to", out)


if __name__ == "__main__":
    main()
