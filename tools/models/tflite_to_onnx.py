"""TFLite -> ONNX converter for the palm detection, hand landmark and short-range face
detection models.

  /usr/bin/python3 tflite_to_onnx.py IN.tflite OUT.onnx [--input-layout NHWC|NCHW]
        [--opset 13] [--ir 7]

  * Every rank-4 activation is NCHW inside the ONNX graph. With --input-layout NHWC
    (default) the graph input keeps the TFLite NHWC shape and one Transpose follows it;
    with NCHW the graph input itself is NCHW (the face detector's input).
  * Ops that need the NHWC element order (RESHAPE of a 4-D tensor, FULLY_CONNECTED on a
    4-D tensor) get a Transpose back to NHWC in front of them. An engine that keeps
    activations channel-last turns both Transposes into no-ops.
  * DEQUANTIZE of fp16 constants is folded at conversion time. Weights that are exact in
    fp16 (all of them in these models) are stored as FLOAT16 initializers followed by a
    Cast to float, which halves the files without changing a single value.
  * SAME padding becomes explicit, possibly asymmetric, ONNX pads.
  * Fused activations become Relu / Clip(0, 6) nodes (Clip bounds as inputs, opset >= 11).
"""
import argparse
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from tflite_reader import Model

NHWC_TO_NCHW = [0, 3, 1, 2]
NCHW_TO_NHWC = [0, 2, 3, 1]
AXIS_NHWC_TO_NCHW = {0: 0, 1: 2, 2: 3, 3: 1}


def same_pads(in_size, k, stride, dilation):
    """TensorFlow SAME padding: returns (before, after)."""
    eff_k = (k - 1) * dilation + 1
    out = (in_size + stride - 1) // stride
    total = max((out - 1) * stride + eff_k - in_size, 0)
    return total // 2, total - total // 2


class Converter:
    def __init__(self, model, input_layout="NHWC", input_name=None, opset=13):
        if opset < 11:
            raise ValueError("opset 11 or later: Clip, Pad and Resize take their parameters as inputs")
        self.m = model
        self.input_layout = input_layout
        self.input_name = input_name
        self.opset = opset
        self.nodes = []
        self.inits = []
        self.const = {}        # tflite tensor index -> np.ndarray (float32 after folding)
        self.name = {}         # tflite tensor index -> onnx tensor name
        self.layout = {}       # tflite tensor index -> "NCHW" | "plain"
        self._uid = 0
        self._init_cache = {}

    # ---------------------------------------------------------------- helpers
    def uid(self, prefix):
        self._uid += 1
        return "%s_%d" % (prefix, self._uid)

    def add_init(self, arr, prefix="c", allow_fp16=False):
        """Add an initializer; float weights exact in fp16 are stored as fp16 + Cast."""
        arr = np.ascontiguousarray(arr)
        if (allow_fp16 and arr.dtype == np.float32 and arr.size > 16
                and np.array_equal(arr.astype(np.float16).astype(np.float32), arr)):
            n16 = self.uid(prefix + "_f16")
            self.inits.append(numpy_helper.from_array(arr.astype(np.float16), n16))
            n = self.uid(prefix)
            self.nodes.append(helper.make_node("Cast", [n16], [n], to=TensorProto.FLOAT))
            return n
        n = self.uid(prefix)
        self.inits.append(numpy_helper.from_array(arr, n))
        return n

    def node(self, op, inputs, outputs=None, **attrs):
        if outputs is None:
            outputs = [self.uid(op.lower())]
        self.nodes.append(helper.make_node(op, inputs, outputs, name=self.uid("n_" + op), **attrs))
        return outputs[0]

    def t(self, idx):
        return self.m.tensors[idx]

    def get_const(self, idx):
        if idx in self.const:
            return self.const[idx]
        d = self.t(idx).data
        if d is None:
            return None
        return d

    def act_input(self, idx):
        """ONNX name + layout of an activation (or constant) input."""
        if idx in self.name:
            return self.name[idx], self.layout[idx]
        c = self.get_const(idx)
        if c is None:
            raise ValueError("tensor %d has no producer and no data" % idx)
        return self.add_init(c.astype(np.float32) if c.dtype == np.float16 else c), "plain"

    def as_nhwc(self, idx):
        """ONNX name of input idx with TFLite (NHWC) element order."""
        n, lay = self.act_input(idx)
        if lay == "NCHW":
            return self.node("Transpose", [n], perm=NCHW_TO_NHWC)
        return n

    def out_name(self, idx):
        """Output tensor name: the contract name for graph outputs."""
        if idx in self.m.outputs:
            return self.t(idx).name
        return "t%d" % idx

    def set_out(self, idx, onnx_name, layout):
        self.name[idx] = onnx_name
        self.layout[idx] = layout

    def activation(self, x, act, final_name=None):
        if act == "NONE":
            if final_name is not None and final_name != x:
                return self.node("Identity", [x], [final_name])
            return x
        if act == "RELU":
            return self.node("Relu", [x], [final_name] if final_name else None)
        if act in ("RELU6", "RELU_N1_TO_1"):
            lo, hi = (0.0, 6.0) if act == "RELU6" else (-1.0, 1.0)
            return self.node("Clip", [x, self.add_init(np.array(lo, np.float32), "lo"),
                                      self.add_init(np.array(hi, np.float32), "hi")],
                             [final_name] if final_name else None)
        if act == "TANH":
            return self.node("Tanh", [x], [final_name] if final_name else None)
        raise NotImplementedError("fused activation " + act)

    def const_for_nchw(self, c, other_rank):
        """Re-layout a constant operand that broadcasts against an NCHW tensor."""
        c = c.astype(np.float32) if c.dtype == np.float16 else c
        if other_rank != 4:
            return c
        if c.ndim == 4:
            return c.transpose(NHWC_TO_NCHW)
        if c.ndim in (1, 2, 3) and c.size > 1:
            # trailing NHWC dims broadcast: [.., C] -> [C,1,1]
            if c.size == c.shape[-1]:
                return c.reshape(-1, 1, 1)
            raise NotImplementedError("constant broadcast of shape %s" % (c.shape,))
        return c

    # ---------------------------------------------------------------- ops
    def conv(self, op, depthwise):
        o = op.options
        x, lay = self.act_input(op.inputs[0])
        assert lay == "NCHW", "conv input must be NCHW"
        w = self.get_const(op.inputs[1]).astype(np.float32)
        b = self.get_const(op.inputs[2]) if len(op.inputs) > 2 and op.inputs[2] >= 0 else None
        ih, iw = self.t(op.inputs[0]).shape[1:3]
        if depthwise:
            # TFLite depthwise weights [1, KH, KW, C*M] -> ONNX [C*M, 1, KH, KW], group=C
            kh, kw = w.shape[1:3]
            W = w.transpose(3, 0, 1, 2)
            group = self.t(op.inputs[0]).shape[3]
        else:
            # TFLite conv weights OHWI -> ONNX OIHW
            kh, kw = w.shape[1:3]
            W = w.transpose(0, 3, 1, 2)
            group = 1
        if o["padding"] == "SAME":
            pt, pb = same_pads(ih, kh, o["stride_h"], o["dilation_h"])
            pl, pr = same_pads(iw, kw, o["stride_w"], o["dilation_w"])
        else:
            pt = pb = pl = pr = 0
        fin = self.out_name(op.outputs[0]) if o["activation"] == "NONE" else None
        ins = [x, self.add_init(W, "w", allow_fp16=True)]
        if b is not None:
            ins.append(self.add_init(b.astype(np.float32), "b", allow_fp16=True))
        y = self.node("Conv", ins, [fin] if fin else None,
                      kernel_shape=[int(kh), int(kw)], strides=[o["stride_h"], o["stride_w"]],
                      dilations=[o["dilation_h"], o["dilation_w"]],
                      pads=[pt, pl, pb, pr], group=int(group))
        y = self.activation(y, o["activation"])
        self.set_out(op.outputs[0], y, "NCHW")

    def pool(self, op):
        o = op.options
        x, lay = self.act_input(op.inputs[0])
        assert lay == "NCHW"
        ih, iw = self.t(op.inputs[0]).shape[1:3]
        if o["padding"] == "SAME":
            pt, pb = same_pads(ih, o["filter_h"], o["stride_h"], 1)
            pl, pr = same_pads(iw, o["filter_w"], o["stride_w"], 1)
        else:
            pt = pb = pl = pr = 0
        kind = "MaxPool" if op.op == "MAX_POOL_2D" else "AveragePool"
        attrs = dict(kernel_shape=[o["filter_h"], o["filter_w"]],
                     strides=[o["stride_h"], o["stride_w"]], pads=[pt, pl, pb, pr])
        if kind == "AveragePool":
            attrs["count_include_pad"] = 0   # TFLite averages over valid pixels only
        y = self.node(kind, [x], **attrs)
        y = self.activation(y, o["activation"])
        self.set_out(op.outputs[0], y, "NCHW")

    def binary(self, op, onnx_op):
        a_idx, b_idx = op.inputs[:2]
        ranks = [len(self.t(i).shape) for i in (a_idx, b_idx)]
        names, lays = [], []
        for i in (a_idx, b_idx):
            c = self.get_const(i) if i not in self.name else None
            if c is not None:
                other = max(ranks)
                names.append(self.add_init(self.const_for_nchw(c, other), "k"))
                lays.append("NCHW" if other == 4 else "plain")
            else:
                n, l = self.act_input(i)
                names.append(n)
                lays.append(l)
        if len(set(lays)) != 1:
            raise NotImplementedError("mixed layouts in %s" % op.op)
        y = self.node(onnx_op, names)
        y = self.activation(y, op.options.get("activation", "NONE"))
        self.set_out(op.outputs[0], y, lays[0])

    def pad(self, op):
        p = self.get_const(op.inputs[1]).astype(np.int64)   # [rank, 2]
        x, lay = self.act_input(op.inputs[0])
        if lay == "NCHW":
            p = p[NHWC_TO_NCHW]
        pads = np.concatenate([p[:, 0], p[:, 1]]).astype(np.int64)
        y = self.node("Pad", [x, self.add_init(pads, "pads")], mode="constant")
        self.set_out(op.outputs[0], y, lay)

    def reshape(self, op):
        if len(op.inputs) > 1 and op.inputs[1] >= 0 and self.get_const(op.inputs[1]) is not None:
            shape = self.get_const(op.inputs[1]).astype(np.int64)
        else:
            shape = np.array(op.options["new_shape"], np.int64)
        # use the static output shape (no -1) to be explicit
        out_shape = self.t(op.outputs[0]).shape
        if out_shape and all(d > 0 for d in out_shape):
            shape = np.array(out_shape, np.int64)
        x = self.as_nhwc(op.inputs[0])
        fin = self.out_name(op.outputs[0]) if len(shape) != 4 else None
        y = self.node("Reshape", [x, self.add_init(shape, "shape")], [fin] if fin else None)
        if len(shape) == 4:
            y = self.node("Transpose", [y], perm=NHWC_TO_NCHW)
            self.set_out(op.outputs[0], y, "NCHW")
        else:
            self.set_out(op.outputs[0], y, "plain")

    def concat(self, op):
        axis = op.options["axis"]
        rank = len(self.t(op.outputs[0]).shape)
        if axis < 0:
            axis += rank
        ins = [self.act_input(i) for i in op.inputs]
        lays = {l for _, l in ins}
        if len(lays) != 1:
            raise NotImplementedError("mixed layouts in CONCATENATION")
        lay = lays.pop()
        if lay == "NCHW":
            axis = AXIS_NHWC_TO_NCHW[axis]
        fin = self.out_name(op.outputs[0]) if op.options["activation"] == "NONE" else None
        y = self.node("Concat", [n for n, _ in ins], [fin] if fin else None, axis=axis)
        y = self.activation(y, op.options["activation"])
        self.set_out(op.outputs[0], y, lay)

    def resize(self, op):
        x, lay = self.act_input(op.inputs[0])
        assert lay == "NCHW"
        ih, iw = self.t(op.inputs[0]).shape[1:3]
        oh, ow = [int(v) for v in self.get_const(op.inputs[1])]
        o = op.options
        if o["align_corners"]:
            mode = "align_corners"
        elif o["half_pixel_centers"]:
            mode = "half_pixel"
        else:
            mode = "asymmetric"
        roi = self.add_init(np.zeros(0, np.float32), "roi")
        scales = self.add_init(np.array([1, 1, oh / ih, ow / iw], np.float32), "scales")
        y = self.node("Resize", [x, roi, scales], mode="linear",
                      coordinate_transformation_mode=mode)
        self.set_out(op.outputs[0], y, "NCHW")

    def prelu(self, op):
        x, lay = self.act_input(op.inputs[0])
        alpha = self.get_const(op.inputs[1]).astype(np.float32)
        if lay == "NCHW":
            alpha = self.const_for_nchw(alpha, 4)
        y = self.node("PRelu", [x, self.add_init(alpha, "alpha", allow_fp16=True)])
        self.set_out(op.outputs[0], y, lay)

    def fully_connected(self, op):
        o = op.options
        if o.get("weights_format", 0) != 0:
            raise NotImplementedError("shuffled FC weights")
        x_idx = op.inputs[0]
        x = self.as_nhwc(x_idx)
        w = self.get_const(op.inputs[1]).astype(np.float32)   # [out, in]
        if len(self.t(x_idx).shape) != 2:
            x = self.node("Reshape", [x, self.add_init(np.array([-1, w.shape[1]], np.int64), "shape")])
        ins = [x, self.add_init(w, "fcw", allow_fp16=True)]
        if len(op.inputs) > 2 and op.inputs[2] >= 0:
            ins.append(self.add_init(self.get_const(op.inputs[2]).astype(np.float32), "fcb"))
        fin = self.out_name(op.outputs[0]) if o["activation"] == "NONE" else None
        y = self.node("Gemm", ins, [fin] if fin else None, transB=1)
        y = self.activation(y, o["activation"])
        self.set_out(op.outputs[0], y, "plain")

    def mean(self, op):
        axes = sorted(int(a) % 4 for a in self.get_const(op.inputs[1]).ravel())
        x, lay = self.act_input(op.inputs[0])
        if lay != "NCHW" or axes != [1, 2]:
            raise NotImplementedError("MEAN only over H,W of a 4-D tensor")
        y = self.node("GlobalAveragePool", [x])
        if op.options.get("keep_dims"):
            self.set_out(op.outputs[0], y, "NCHW")
        else:
            c = self.t(op.outputs[0]).shape[-1]
            y = self.node("Reshape", [y, self.add_init(np.array([1, c], np.int64), "shape")])
            self.set_out(op.outputs[0], y, "plain")

    def unary(self, op, onnx_op):
        x, lay = self.act_input(op.inputs[0])
        fin = self.out_name(op.outputs[0])
        y = self.node(onnx_op, [x], [fin] if op.outputs[0] in self.m.outputs else None)
        self.set_out(op.outputs[0], y, lay)

    def relu6(self, op):
        x, lay = self.act_input(op.inputs[0])
        self.set_out(op.outputs[0], self.activation(x, "RELU6"), lay)

    # ---------------------------------------------------------------- driver
    def convert(self):
        m = self.m
        if len(m.inputs) != 1:
            raise NotImplementedError("single-input models only")
        in_idx = m.inputs[0]
        tin = self.t(in_idx)
        in_name = self.input_name or tin.name
        if len(tin.shape) == 4 and self.input_layout == "NHWC":
            graph_in = helper.make_tensor_value_info(in_name, TensorProto.FLOAT, tin.shape)
            x = self.node("Transpose", [in_name], perm=NHWC_TO_NCHW)
        elif len(tin.shape) == 4:
            n, h, w, c = tin.shape
            graph_in = helper.make_tensor_value_info(in_name, TensorProto.FLOAT, [n, c, h, w])
            x = in_name
        else:
            raise NotImplementedError("non-image input")
        self.set_out(in_idx, x, "NCHW")

        for op in m.operators:
            k = op.op
            if k == "DEQUANTIZE":
                c = self.get_const(op.inputs[0])
                if c is None:
                    raise NotImplementedError("DEQUANTIZE of a non-constant")
                if c.dtype != np.float16:
                    raise NotImplementedError("DEQUANTIZE of %s (int8 quantized)" % c.dtype)
                self.const[op.outputs[0]] = c.astype(np.float32)
            elif k == "CONV_2D":
                self.conv(op, depthwise=False)
            elif k == "DEPTHWISE_CONV_2D":
                self.conv(op, depthwise=True)
            elif k in ("MAX_POOL_2D", "AVERAGE_POOL_2D"):
                self.pool(op)
            elif k == "ADD":
                self.binary(op, "Add")
            elif k == "MUL":
                self.binary(op, "Mul")
            elif k == "SUB":
                self.binary(op, "Sub")
            elif k == "PAD":
                self.pad(op)
            elif k == "RESHAPE":
                self.reshape(op)
            elif k == "CONCATENATION":
                self.concat(op)
            elif k == "RESIZE_BILINEAR":
                self.resize(op)
            elif k == "PRELU":
                self.prelu(op)
            elif k == "FULLY_CONNECTED":
                self.fully_connected(op)
            elif k == "MEAN":
                self.mean(op)
            elif k == "LOGISTIC":
                self.unary(op, "Sigmoid")
            elif k == "RELU":
                self.unary(op, "Relu")
            elif k == "TANH":
                self.unary(op, "Tanh")
            elif k == "RELU6":
                self.relu6(op)
            else:
                raise NotImplementedError("TFLite op %s" % k)

        outputs = []
        for idx in m.outputs:
            t = self.t(idx)
            n, lay = self.name[idx], self.layout[idx]
            if lay == "NCHW":      # never happens for these models, kept for safety
                n = self.node("Transpose", [n], perm=NCHW_TO_NHWC)
            if n != t.name:
                self.node("Identity", [n], [t.name])
            outputs.append(helper.make_tensor_value_info(t.name, TensorProto.FLOAT, t.shape))

        graph = helper.make_graph(self.nodes, m.name or "model", [graph_in], outputs,
                                  initializer=self.inits)
        return graph


def convert(src, input_layout="NHWC", input_name=None, opset=13, ir=7):
    """The ONNX ModelProto of the TFLite model `src` (a path or the file's bytes)."""
    m = Model(src)
    g = Converter(m, input_layout, input_name, opset).convert()
    model = helper.make_model(g, producer_name="kestrelvane-varnello tflite_to_onnx",
                              opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = ir
    onnx.checker.check_model(model)
    return model


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("src")
    ap.add_argument("dst")
    ap.add_argument("--input-layout", choices=["NHWC", "NCHW"], default="NHWC")
    ap.add_argument("--input-name", default=None)
    ap.add_argument("--opset", type=int, default=13)
    ap.add_argument("--ir", type=int, default=7)
    a = ap.parse_args(argv)
    model = convert(a.src, a.input_layout, a.input_name, a.opset, a.ir)
    with open(a.dst, "wb") as f:
        f.write(model.SerializeToString())
    hist = {}
    for n in model.graph.node:
        hist[n.op_type] = hist.get(n.op_type, 0) + 1
    print("%s: %d nodes %s" % (a.dst, len(model.graph.node), dict(sorted(hist.items()))))


if __name__ == "__main__":
    sys.exit(main())
