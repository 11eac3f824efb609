#!/usr/bin/python3
"""Writes tiny voice-activity models with the Silero model's inputs and outputs, for the engine
tests of the detector's own logic (threshold, recurrent state, output checks).

Usage: gen_vad_models.py <outdir>

Each folder holds "silero_vad_v4.onnx" with the inputs "input" (1, 480) float, "sr" (1) int64,
"h" and "c" (2, 1, 64) float:

  probe/       "output" (1, 1) = input[0, 0] + h[0, 0, 0]; "hn" = h + 0.125; "cn" = c
  no-hn/       as probe, without "hn"
  short-cn/    as probe, but "cn" holds only 64 values (2, 1, 32)
  no-output/   as probe, without "output"
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]


def build(folder, outputs, short_cn=False):
    nodes = [
        helper.make_node("Slice", ["input", "zero2", "one2", "axes01"], ["first_sample"]),
        helper.make_node("Slice", ["h", "zero3", "one3", "axes012"], ["h_first"]),
        helper.make_node("Reshape", ["h_first", "shape11"], ["h_first2"]),
        helper.make_node("Add", ["first_sample", "h_first2"], ["output"]),
        helper.make_node("Add", ["h", "step"], ["hn"]),
    ]
    if short_cn:
        nodes.append(helper.make_node("Slice", ["c", "zero3", "half3", "axes012"], ["cn"]))
    else:
        nodes.append(helper.make_node("Identity", ["c"], ["cn"]))
    shapes = {"output": [1, 1], "hn": [2, 1, 64], "cn": [2, 1, 32] if short_cn else [2, 1, 64]}
    graph = helper.make_graph(
        nodes,
        "vad",
        [
            helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 480]),
            helper.make_tensor_value_info("sr", TensorProto.INT64, [1]),
            helper.make_tensor_value_info("h", TensorProto.FLOAT, [2, 1, 64]),
            helper.make_tensor_value_info("c", TensorProto.FLOAT, [2, 1, 64]),
        ],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, shapes[n]) for n in outputs],
        [
            numpy_helper.from_array(np.array([0, 0], np.int64), name="zero2"),
            numpy_helper.from_array(np.array([1, 1], np.int64), name="one2"),
            numpy_helper.from_array(np.array([0, 1], np.int64), name="axes01"),
            numpy_helper.from_array(np.array([0, 0, 0], np.int64), name="zero3"),
            numpy_helper.from_array(np.array([1, 1, 1], np.int64), name="one3"),
            numpy_helper.from_array(np.array([0, 1, 2], np.int64), name="axes012"),
            numpy_helper.from_array(np.array([1, 1], np.int64), name="shape11"),
            numpy_helper.from_array(np.array(0.125, np.float32), name="step"),
        ]
        + ([numpy_helper.from_array(np.array([2, 1, 32], np.int64), name="half3")] if short_cn else []),
    )
    model = helper.make_model(graph, opset_imports=OPSET)
    model.ir_version = 8
    onnx.checker.check_model(model)
    os.makedirs(folder, exist_ok=True)
    onnx.save(model, os.path.join(folder, "silero_vad_v4.onnx"))


def main():
    out = sys.argv[1]
    build(os.path.join(out, "probe"), ["output", "hn", "cn"])
    build(os.path.join(out, "no-hn"), ["output", "cn"])
    build(os.path.join(out, "short-cn"), ["output", "hn", "cn"], short_cn=True)
    build(os.path.join(out, "no-output"), ["hn", "cn"])


if __name__ == "__main__":
    main()
