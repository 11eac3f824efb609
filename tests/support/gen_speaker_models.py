#!/usr/bin/python3
"""Writes tiny speaker-separation models whose outputs are known, for the engine tests.

Usage: gen_speaker_models.py <outdir>

Both networks have the real files' folder names, input and output names, element types and
ranks; what they compute is simple enough for a test to know the answer in advance.

* pyannote-segmentation-3/model.onnx: "input_values" (B, 1, 160000) float ->
  "logits" (B, 589, 7) float. Each 270-sample frame is tested for six tones with a whole number of
  cycles per frame (k = 6, 14 for local speaker 0; 9, 22 for speaker 1; 30, 40 for speaker 2):
  a speaker talks in a frame when the power of its two tones passes a threshold, and the scores
  favour the powerset class made of exactly the speakers that talk.
* wespeaker-resnet34/model.onnx: "feats" (B, T, 80) float -> "embs" (B, 256) float: the mean
  square over time of each (mean-normalised) mel bin, padded with zeros to 256 values. A talker
  that alternates between its two tones moves energy between their mel bins, so its embedding
  points at those bins.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]
FRAME = 270
FRAMES = 589
WINDOW = 160000
TONES = [6, 14, 9, 22, 30, 40]  # cycles per frame, two per local speaker
THRESHOLD = 100.0
EMBED_DIM = 256
N_MELS = 80

# Local speakers of each powerset class.
POWERSET = [(), (0,), (1,), (2,), (0, 1), (0, 2), (1, 2)]


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name=name)


def save(model, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def segmentation(path):
    n = np.arange(FRAME)
    basis = []
    for k in TONES:
        basis.append(np.sin(2 * np.pi * k * n / FRAME))
        basis.append(np.cos(2 * np.pi * k * n / FRAME))
    basis = np.stack(basis, axis=1).astype(np.float32)  # (270, 12)
    pairs = np.zeros((12, 3), np.float32)
    for i in range(12):
        pairs[i, i // 4] = 1.0  # sin and cos of both tones of one speaker
    signs = np.full((3, 7), -1.0, np.float32)
    for c, members in enumerate(POWERSET):
        for s in members:
            signs[s, c] = 1.0
    nodes = [
        helper.make_node("Slice", ["input_values", "starts", "ends", "axes"], ["used"]),
        helper.make_node("Reshape", ["used", "frame_shape"], ["frames"]),
        helper.make_node("MatMul", ["frames", "basis"], ["proj"]),
        helper.make_node("Mul", ["proj", "proj"], ["power"]),
        helper.make_node("MatMul", ["power", "pairs"], ["speaker_power"]),
        helper.make_node("Sub", ["speaker_power", "threshold"], ["margin"]),
        helper.make_node("MatMul", ["margin", "signs"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes,
        "segmentation",
        [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, ["batch", 1, WINDOW])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch", FRAMES, 7])],
        [
            const("starts", np.array([0], np.int64)),
            const("ends", np.array([FRAMES * FRAME], np.int64)),
            const("axes", np.array([2], np.int64)),
            const("frame_shape", np.array([-1, FRAMES, FRAME], np.int64)),
            const("basis", basis),
            const("pairs", pairs),
            const("threshold", np.array(THRESHOLD, np.float32)),
            const("signs", signs),
        ],
    )
    save(helper.make_model(graph, opset_imports=OPSET), path)


def embedding(path):
    project = np.zeros((N_MELS, EMBED_DIM), np.float32)
    project[:, :N_MELS] = np.eye(N_MELS, dtype=np.float32)
    nodes = [
        helper.make_node("Mul", ["feats", "feats"], ["squares"]),
        helper.make_node("ReduceMean", ["squares"], ["spread"], axes=[1], keepdims=0),
        helper.make_node("MatMul", ["spread", "project"], ["embs"]),
    ]
    graph = helper.make_graph(
        nodes,
        "embedding",
        [helper.make_tensor_value_info("feats", TensorProto.FLOAT, ["batch", "frames", N_MELS])],
        [helper.make_tensor_value_info("embs", TensorProto.FLOAT, ["batch", EMBED_DIM])],
        [const("project", project)],
    )
    save(helper.make_model(graph, opset_imports=OPSET), path)


def main():
    out = sys.argv[1]
    segmentation(os.path.join(out, "pyannote-segmentation-3", "model.onnx"))
    embedding(os.path.join(out, "wespeaker-resnet34", "model.onnx"))


if __name__ == "__main__":
    main()
