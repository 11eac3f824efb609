#!/usr/bin/python3
"""Writes a tiny text-embedding model folder whose outputs are known, for the engine tests.

Usage: gen_embed_models.py <outdir>

embed-small/model.onnx has the real inputs "input_ids", "attention_mask" and "token_type_ids"
(int64, [texts, tokens]) and one output "last_hidden_state" (float, [texts, tokens, 384]):

    out[i, t] = E[ids[i, t]] + TYPE[type_ids[i, t]] + mean of E[ids[i, u]] over the u with mask 1

where E has 128 rows with E[r, d] = ((r * 31 + d * 17) mod 97) / 97 - 0.5, and TYPE[0] = 0,
TYPE[1] = 10. A test can thus compute the vector at the first position of any text, and a wrong
mask, padding or token type shows in it.

embed-small/vocab.txt is a small WordPiece vocabulary with a duplicate line ("play" on lines 4
and 17) and an empty line (15).
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]
ROWS = 128
DIM = 384

VOCAB = [
    "[PAD]", "[UNK]", "[CLS]", "[SEP]", "play", "##ing", "!", "hello", "world", "don", "'", "t",
    ",", "the", "##re", "", "東京", "play", "##s", "a", "b", "word",
]


def table():
    r = np.arange(ROWS)[:, None]
    d = np.arange(DIM)[None, :]
    return (((r * 31 + d * 17) % 97) / 97.0 - 0.5).astype(np.float32)


def main():
    out = os.path.join(sys.argv[1], "embed-small")
    os.makedirs(out, exist_ok=True)
    types = np.zeros((2, DIM), np.float32)
    types[1, :] = 10.0
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["tok"]),
        helper.make_node("Gather", ["types", "token_type_ids"], ["typ"]),
        helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["maskf", "axis2"], ["mask3"]),
        helper.make_node("Mul", ["tok", "mask3"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "axis1"], ["total"], keepdims=1),
        helper.make_node("ReduceSum", ["mask3", "axis1"], ["count"], keepdims=1),
        helper.make_node("Div", ["total", "count"], ["mean"]),
        helper.make_node("Add", ["tok", "typ"], ["partial"]),
        helper.make_node("Add", ["partial", "mean"], ["last_hidden_state"]),
    ]
    ints = lambda name: helper.make_tensor_value_info(name, TensorProto.INT64, ["texts", "tokens"])
    graph = helper.make_graph(
        nodes,
        "embedder",
        [ints("input_ids"), ints("attention_mask"), ints("token_type_ids")],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                       ["texts", "tokens", DIM])],
        [
            numpy_helper.from_array(table(), name="table"),
            numpy_helper.from_array(types, name="types"),
            numpy_helper.from_array(np.array([2], np.int64), name="axis2"),
            numpy_helper.from_array(np.array([1], np.int64), name="axis1"),
        ],
    )
    model = helper.make_model(graph, opset_imports=OPSET)
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "model.onnx"))
    with open(os.path.join(out, "vocab.txt"), "w", encoding="utf-8", newline="") as f:
        f.write("\n".join(VOCAB) + "\n")


if __name__ == "__main__":
    main()
