"""Slow, direct NHWC numpy interpreter of the same TFLite op subset.

It shares nothing with the ONNX emitter except the flatbuffer reader, and
follows the TFLite kernel semantics literally (NHWC, OHWI / 1HWC weights,
TF SAME padding, TF half-pixel bilinear resize).  Used as the reference the
converted ONNX graphs are compared against.
"""
import numpy as np

from tflite_reader import Model


def _same(in_size, k, s, d=1):
    ek = (k - 1) * d + 1
    out = (in_size + s - 1) // s
    tot = max((out - 1) * s + ek - in_size, 0)
    return out, tot // 2


def _act(x, a):
    if a == "NONE":
        return x
    if a == "RELU":
        return np.maximum(x, 0)
    if a == "RELU6":
        return np.clip(x, 0, 6)
    if a == "RELU_N1_TO_1":
        return np.clip(x, -1, 1)
    if a == "TANH":
        return np.tanh(x)
    raise NotImplementedError(a)


def _patches(x, kh, kw, sh, sw, dh, dw, padding, pad_value=0.0):
    """x [N,H,W,C] -> patches [N,OH,OW,KH,KW,C]."""
    n, h, w, c = x.shape
    if padding == "SAME":
        oh, pt = _same(h, kh, sh, dh)
        ow, pl = _same(w, kw, sw, dw)
    else:
        oh = (h - ((kh - 1) * dh + 1)) // sh + 1
        ow = (w - ((kw - 1) * dw + 1)) // sw + 1
        pt = pl = 0
    hp = (oh - 1) * sh + (kh - 1) * dh + 1
    wp = (ow - 1) * sw + (kw - 1) * dw + 1
    xp = np.full((n, max(hp, h + pt), max(wp, w + pl), c), pad_value, x.dtype)
    xp[:, pt:pt + h, pl:pl + w, :] = x
    out = np.empty((n, oh, ow, kh, kw, c), x.dtype)
    for i in range(kh):
        for j in range(kw):
            out[:, :, :, i, j, :] = xp[:, i * dh:i * dh + (oh - 1) * sh + 1:sh,
                                          j * dw:j * dw + (ow - 1) * sw + 1:sw, :]
    return out


def _resize_bilinear(x, oh, ow, align_corners, half_pixel):
    n, h, w, c = x.shape

    def coords(o, i):
        d = np.arange(o, dtype=np.float64)
        if align_corners and o > 1:
            src = d * (i - 1) / (o - 1)
        elif half_pixel:
            src = (d + 0.5) * (i / o) - 0.5
        else:
            src = d * (i / o)
        lo = np.floor(src)
        frac = src - lo
        lo_i = np.clip(lo.astype(int), 0, i - 1)
        hi_i = np.clip(lo.astype(int) + 1, 0, i - 1)
        return lo_i, hi_i, frac

    y0, y1, fy = coords(oh, h)
    x0, x1, fx = coords(ow, w)
    top = x[:, y0] * (1 - fy)[None, :, None, None] + x[:, y1] * fy[None, :, None, None]
    return top[:, :, x0] * (1 - fx)[None, None, :, None] + top[:, :, x1] * fx[None, None, :, None]


def run(model, x, dtype=np.float64):
    """Run `model` (tflite_reader.Model or path) on the NHWC input x. Every value is
    computed in `dtype` (float64 by default, so that the reference is far more exact than
    any float32 engine compared with it); the outputs are float32."""
    if not isinstance(model, Model):
        model = Model(model)
    T = model.tensors
    v = {}

    def get(i):
        if i in v:
            return v[i]
        d = T[i].data
        return d.astype(dtype) if d is not None and d.dtype in (np.float16, np.float32) else d

    v[model.inputs[0]] = x.astype(dtype)
    for op in model.operators:
        k, o = op.op, op.options
        ins = op.inputs
        if k == "DEQUANTIZE":
            y = get(ins[0]).astype(dtype)
        elif k == "CONV_2D":
            xin, w = get(ins[0]), get(ins[1])
            p = _patches(xin, w.shape[1], w.shape[2], o["stride_h"], o["stride_w"],
                         o["dilation_h"], o["dilation_w"], o["padding"])
            y = np.tensordot(p, w, axes=([3, 4, 5], [1, 2, 3]))
            if len(ins) > 2 and ins[2] >= 0:
                y = y + get(ins[2])
            y = _act(y, o["activation"])
        elif k == "DEPTHWISE_CONV_2D":
            xin, w = get(ins[0]), get(ins[1])
            m = o["depth_multiplier"] or 1
            p = _patches(xin, w.shape[1], w.shape[2], o["stride_h"], o["stride_w"],
                         o["dilation_h"], o["dilation_w"], o["padding"])
            if m != 1:
                p = np.repeat(p, m, axis=-1)
            y = (p * w[0][None, None, None]).sum(axis=(3, 4))
            if len(ins) > 2 and ins[2] >= 0:
                y = y + get(ins[2])
            y = _act(y, o["activation"])
        elif k == "MAX_POOL_2D":
            p = _patches(get(ins[0]), o["filter_h"], o["filter_w"], o["stride_h"],
                         o["stride_w"], 1, 1, o["padding"], pad_value=-np.inf)
            y = _act(p.max(axis=(3, 4)), o["activation"])
        elif k == "ADD":
            y = _act(get(ins[0]) + get(ins[1]), o["activation"])
        elif k == "MUL":
            y = _act(get(ins[0]) * get(ins[1]), o["activation"])
        elif k == "PAD":
            y = np.pad(get(ins[0]), get(ins[1]).astype(int), mode="constant")
        elif k == "RESHAPE":
            shape = T[op.outputs[0]].shape
            y = get(ins[0]).reshape(shape)
        elif k == "CONCATENATION":
            y = _act(np.concatenate([get(i) for i in ins], axis=o["axis"]), o["activation"])
        elif k == "RESIZE_BILINEAR":
            oh, ow = [int(s) for s in get(ins[1])]
            y = _resize_bilinear(get(ins[0]), oh, ow, o["align_corners"], o["half_pixel_centers"])
        elif k == "PRELU":
            a = get(ins[1])
            xin = get(ins[0])
            y = np.where(xin >= 0, xin, xin * a)
        elif k == "FULLY_CONNECTED":
            xin = get(ins[0])
            w = get(ins[1])
            y = xin.reshape(-1, w.shape[1]) @ w.T
            if len(ins) > 2 and ins[2] >= 0:
                y = y + get(ins[2])
            y = _act(y, o["activation"])
        elif k == "MEAN":
            axes = tuple(int(a) for a in get(ins[1]).ravel())
            y = get(ins[0]).mean(axis=axes, keepdims=o.get("keep_dims", False))
        elif k == "LOGISTIC":
            y = 1.0 / (1.0 + np.exp(-get(ins[0])))
        elif k == "RELU":
            y = np.maximum(get(ins[0]), 0)
        elif k == "RELU6":
            y = np.clip(get(ins[0]), 0, 6)
        else:
            raise NotImplementedError(k)
        v[op.outputs[0]] = y.astype(dtype)
    return [v[i].astype(np.float32) for i in model.outputs]
