#!/usr/bin/python3
"""Writes tiny Parakeet-shaped model folders whose outputs are known, for the engine tests.

Usage: gen_parakeet_models.py <outdir>

The networks have the real files' names, input and output names, element types and ranks, but
what they compute is simple enough that a test can tell in advance what greedy decoding gives:

* nemo128.onnx: "waveforms" (B, N) float, "waveforms_lens" (B) int64 ->
  "features" (B, 128, N // 160) float (the mean of each 160-sample hop, on every channel),
  "features_lens" (B) int64 (lens // 160).
* encoder-model.onnx: "audio_signal" (B, 128, T1), "length" (B) int64 ->
  "outputs" (B, 2, T1 // 8) float: row 0 the mean of 8 hops (one 80 ms frame), row 1 the frame
  index; "encoded_lengths" (B) int64 (length // 8).
* decoder_joint-model.onnx: "encoder_outputs" (1, 2, 1), "targets" (1, 1) int32,
  "target_length" (1) int32, "input_states_1" / "input_states_2" (2, B, 4) float ->
  "outputs" (1, 1, 1, V + 5) float scores, "prednet_lengths", "output_states_1/2".

A frame whose samples all equal code / 100 makes the joint emit token `code` once at that frame
(code 0 is silence: blank; code 99 repeats the token given as "targets"). The first state holds
one plus the frame of the last emission, so a second step at the same frame gives blank.

Folders written:
  parakeet/          int8 encoder and decoder-joint, vocab.txt with "<blk>" last
  never-blank/       a joint whose scores never favour blank; indices 5 and 9 tie, and a
                     duration score beats every token score
  long-encoded/      an encoder that claims one frame more than it returns
  short-scores/      a joint with fewer scores than the blank index
  bad-state/         a joint whose first state input has a dynamic last dimension
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]
HIDDEN = 4
DURATIONS = 5

VOCAB = [
    "<unk>",
    "\u2581Hello",
    ",",
    "\u2581world",
    ".",
    "\u2581Yes",
    "\u25813",
    ".5",
    "\u2581a",
    "\u2581b",
    "<blk>",
]
BLANK = len(VOCAB) - 1


def const(name, value, dtype):
    arr = np.array(value, dtype=dtype)
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(arr, name + "_v"))


def save(graph, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="quill-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def preprocessor(path):
    nodes = [
        const("hop", [160], np.int64),
        const("zero1", [0], np.int64),
        const("one1", [1], np.int64),
        const("axis1", [1], np.int64),
        const("hop_s", 160, np.int64),
        helper.make_node("Shape", ["waveforms"], ["wshape"]),
        helper.make_node("Gather", ["wshape", "zero1"], ["b"], axis=0),
        helper.make_node("Gather", ["wshape", "one1"], ["n"], axis=0),
        helper.make_node("Div", ["n", "hop"], ["t1"]),
        helper.make_node("Mul", ["t1", "hop"], ["used"]),
        helper.make_node("Slice", ["waveforms", "zero1", "used", "axis1"], ["trimmed"]),
        helper.make_node("Concat", ["b", "t1", "hop"], ["hops_shape"], axis=0),
        helper.make_node("Reshape", ["trimmed", "hops_shape"], ["hops"]),
        helper.make_node("ReduceMean", ["hops"], ["means"], axes=[2], keepdims=0),
        helper.make_node("Unsqueeze", ["means", "axis1"], ["means3"]),
        const("reps", [1, 128, 1], np.int64),
        helper.make_node("Tile", ["means3", "reps"], ["features"]),
        helper.make_node("Div", ["waveforms_lens", "hop_s"], ["features_lens"]),
    ]
    graph = helper.make_graph(
        nodes,
        "preprocessor",
        [
            helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, ["batch", "samples"]),
            helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, ["batch"]),
        ],
        [
            helper.make_tensor_value_info("features", TensorProto.FLOAT, ["batch", 128, "frames"]),
            helper.make_tensor_value_info("features_lens", TensorProto.INT64, ["batch"]),
        ],
    )
    save(graph, path)


def encoder(path, extra_length=0):
    nodes = [
        const("zero1", [0], np.int64),
        const("one1", [1], np.int64),
        const("two1", [2], np.int64),
        const("eight", [8], np.int64),
        const("eight_s", 8, np.int64),
        const("axis1", [1], np.int64),
        const("extra", extra_length, np.int64),
        helper.make_node("Shape", ["audio_signal"], ["ashape"]),
        helper.make_node("Gather", ["ashape", "zero1"], ["b"], axis=0),
        helper.make_node("Gather", ["ashape", "two1"], ["t1"], axis=0),
        helper.make_node("Div", ["t1", "eight"], ["t"]),
        helper.make_node("Mul", ["t", "eight"], ["used"]),
        # channel 0, the first t * 8 hops
        helper.make_node("Slice", ["audio_signal", "zero1", "one1", "axis1"], ["ch0"]),
        helper.make_node("Slice", ["ch0", "zero1", "used", "two1"], ["ch0t"]),
        helper.make_node("Concat", ["b", "t", "eight"], ["fshape"], axis=0),
        helper.make_node("Reshape", ["ch0t", "fshape"], ["frames"]),
        helper.make_node("ReduceMean", ["frames"], ["value"], axes=[2], keepdims=0),
        # the frame index, broadcast over the batch
        const("zero_s", 0, np.int64),
        const("one_s", 1, np.int64),
        helper.make_node("Squeeze", ["t", "zero1"], ["t_s"]),
        helper.make_node("Range", ["zero_s", "t_s", "one_s"], ["idx"]),
        helper.make_node("Cast", ["idx"], ["idxf"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["value", "zero_f"], ["zeros"]),
        const("zero_f", 0.0, np.float32),
        helper.make_node("Add", ["zeros", "idxf"], ["index"]),
        helper.make_node("Unsqueeze", ["value", "axis1"], ["value3"]),
        helper.make_node("Unsqueeze", ["index", "axis1"], ["index3"]),
        helper.make_node("Concat", ["value3", "index3"], ["outputs"], axis=1),
        helper.make_node("Div", ["length", "eight_s"], ["enc_len"]),
        helper.make_node("Add", ["enc_len", "extra"], ["encoded_lengths"]),
    ]
    # Constant nodes must come before their users.
    nodes.sort(key=lambda n: 0 if n.op_type == "Constant" else 1)
    graph = helper.make_graph(
        nodes,
        "encoder",
        [
            helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT,
                                          ["batch", 128, "frames"]),
            helper.make_tensor_value_info("length", TensorProto.INT64, ["batch"]),
        ],
        [
            helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["batch", 2, "enc_frames"]),
            helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["batch"]),
        ],
    )
    save(graph, path)


def joint_inputs(state_last_dim=HIDDEN):
    return [
        helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, 2, 1]),
        helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
        helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
        helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT,
                                      [2, "batch", state_last_dim]),
        helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [2, "batch", HIDDEN]),
    ]


def joint_outputs(n_scores):
    return [
        helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, n_scores]),
        helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, [1]),
        helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [2, 1, HIDDEN]),
        helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [2, 1, HIDDEN]),
    ]


def decoder_joint(path, n_vocab=len(VOCAB), state_last_dim=HIDDEN):
    n_scores = n_vocab + DURATIONS
    nodes = [
        const("flat", [-1], np.int64),
        const("zero1", [0], np.int64),
        const("one1", [1], np.int64),
        const("hundred", 100.0, np.float32),
        const("onef", 1.0, np.float32),
        const("code_sil", 0, np.int64),
        const("code_rep", 99, np.int64),
        const("blank", BLANK, np.int64),
        const("depth", [n_scores], np.int64),
        const("onehot_vals", [0.0, 10.0], np.float32),
        const("out_shape", [1, 1, 1, n_scores], np.int64),
        const("state_shape", [2, 1, HIDDEN], np.int64),
        helper.make_node("Reshape", ["encoder_outputs", "flat"], ["e"]),
        helper.make_node("Gather", ["e", "zero1"], ["code_f"], axis=0),
        helper.make_node("Gather", ["e", "one1"], ["t_f"], axis=0),
        helper.make_node("Mul", ["code_f", "hundred"], ["code_x"]),
        helper.make_node("Round", ["code_x"], ["code_r"]),
        helper.make_node("Cast", ["code_r"], ["code"], to=TensorProto.INT64),
        helper.make_node("Reshape", ["input_states_1", "flat"], ["s_flat"]),
        helper.make_node("Gather", ["s_flat", "zero1"], ["s0"], axis=0),
        helper.make_node("Add", ["t_f", "onef"], ["t_next"]),
        helper.make_node("Equal", ["s0", "t_next"], ["already"]),
        helper.make_node("Equal", ["code", "code_sil"], ["silent"]),
        helper.make_node("Or", ["already", "silent"], ["is_blank"]),
        helper.make_node("Reshape", ["targets", "flat"], ["prev32"]),
        helper.make_node("Cast", ["prev32"], ["prev"], to=TensorProto.INT64),
        helper.make_node("Equal", ["code", "code_rep"], ["repeat"]),
        helper.make_node("Where", ["repeat", "prev", "code"], ["emit"]),
        helper.make_node("Where", ["is_blank", "blank", "emit"], ["token"]),
        helper.make_node("OneHot", ["token", "depth", "onehot_vals"], ["scores"], axis=-1),
        helper.make_node("Reshape", ["scores", "out_shape"], ["outputs"]),
        helper.make_node("Expand", ["t_next", "state_shape"], ["output_states_1"]),
        helper.make_node("Add", ["input_states_2", "onef"], ["output_states_2"]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
    ]
    graph = helper.make_graph(nodes, "decoder_joint", joint_inputs(state_last_dim),
                              joint_outputs(n_scores))
    save(graph, path)


def never_blank_joint(path):
    n_scores = len(VOCAB) + DURATIONS
    scores = np.zeros(n_scores, dtype=np.float32)
    scores[5] = 10.0
    scores[9] = 10.0
    scores[len(VOCAB) + 2] = 20.0  # a duration score above every token score
    nodes = [
        const("scores", scores.reshape(1, 1, 1, n_scores), np.float32),
        helper.make_node("Identity", ["scores"], ["outputs"]),
        const("onef", 1.0, np.float32),
        helper.make_node("Add", ["input_states_1", "onef"], ["output_states_1"]),
        helper.make_node("Add", ["input_states_2", "onef"], ["output_states_2"]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        # keep every input in use so that the graph declares them all
        helper.make_node("ReduceSum", ["encoder_outputs"], ["unused_e"], keepdims=0),
        helper.make_node("Cast", ["targets"], ["unused_t"], to=TensorProto.FLOAT),
    ]
    graph = helper.make_graph(nodes, "decoder_joint", joint_inputs(), joint_outputs(n_scores))
    save(graph, path)


def write_vocab(path, entries):
    with open(path, "w", encoding="utf-8") as f:
        for i, tok in enumerate(entries):
            f.write(f"{tok} {i}\n")


def main():
    out = sys.argv[1]
    folders = {}
    for name in ["parakeet", "never-blank", "long-encoded", "short-scores", "bad-state"]:
        folders[name] = os.path.join(out, name)
        os.makedirs(folders[name], exist_ok=True)

    for name, folder in folders.items():
        preprocessor(os.path.join(folder, "nemo128.onnx"))
        write_vocab(os.path.join(folder, "vocab.txt"), VOCAB)
        encoder(os.path.join(folder, "encoder-model.int8.onnx"),
                extra_length=1 if name == "long-encoded" else 0)
        joint = os.path.join(folder, "decoder_joint-model.int8.onnx")
        if name == "never-blank":
            never_blank_joint(joint)
        elif name == "short-scores":
            # five scores in all while the blank index is ten
            decoder_joint(joint, n_vocab=0)
        elif name == "bad-state":
            decoder_joint(joint, state_last_dim="hidden")
        else:
            decoder_joint(joint)


if __name__ == "__main__":
    main()
