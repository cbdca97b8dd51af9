#!/usr/bin/python3
"""Writes the form of an embedded model that OpenCV 4.6 DNN loads, for the tests that
use OpenCV as an independent reference engine. Values are unchanged:

  * FLOAT16 initializers behind a Cast (OpenCV 4.6: "Unsupported data type: FLOAT16")
    become the same values as FLOAT initializers;
  * Clip with constant bound inputs becomes Clip with min/max attributes, the only form
    OpenCV 4.6 parses (the opset number is not checked there).

  /usr/bin/python3 opencv_variant.py IN.onnx OUT.onnx
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper


def variant(model):
    g = model.graph
    inits = {t.name: t for t in g.initializer}
    keep = []
    for n in g.node:
        if n.op_type == "Cast" and n.input[0] in inits:
            arr = numpy_helper.to_array(inits[n.input[0]]).astype(np.float32)
            g.initializer.append(numpy_helper.from_array(arr, n.output[0]))
            continue
        if n.op_type == "Clip" and len(n.input) > 1:
            bounds = [numpy_helper.to_array(inits[i]).item() if i else None for i in list(n.input[1:3])]
            attrs = {}
            if bounds and bounds[0] is not None:
                attrs["min"] = float(bounds[0])
            if len(bounds) > 1 and bounds[1] is not None:
                attrs["max"] = float(bounds[1])
            n = helper.make_node("Clip", [n.input[0]], list(n.output), name=n.name, **attrs)
        keep.append(n)
    del g.node[:]
    g.node.extend(keep)
    used = {i for n in g.node for i in n.input}
    live = [t for t in g.initializer if t.name in used]
    del g.initializer[:]
    g.initializer.extend(live)
    return model


if __name__ == "__main__":
    m = variant(onnx.load(sys.argv[1]))
    with open(sys.argv[2], "wb") as f:
        f.write(m.SerializeToString())
