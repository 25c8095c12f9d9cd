#!/usr/bin/python3
"""Writes a tiny BERT-shaped embedding model and its tokenizer files into a folder, laid out as the
model repository publishes them: tokenizer.json, config.json, special_tokens_map.json,
tokenizer_config.json and onnx/model_quantized.onnx; onnx/model_768.onnx, the same graph 768 wide, for a
model of that dimension; and expected.json, vectors the tests compare with.

The graph takes int64 input_ids, attention_mask and token_type_ids [batch, seq] and answers float
last_hidden_state [batch, seq, hidden]: token and type embeddings, masked, plus their sum over the sequence,
so the first position (what CLS pooling reads) depends on every token of the text.

Usage: /usr/bin/python3 tiny_model.py OUTDIR
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HIDDEN = 384

SPECIAL = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
WORDS = ["represent", "this", "sentence", "for", "searching", "relevant", "passages", "invoice", "meeting",
         "tomorrow", "report", "the", "quarterly", "board", "cafe", "hello", "world", "un", "##aff", "##able"]
PUNCT = list("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")
LETTERS = [chr(c) for c in range(ord("a"), ord("z") + 1)]
DIGITS = [str(d) for d in range(10)]
VOCAB = SPECIAL + WORDS + PUNCT + LETTERS + DIGITS + ["##" + c for c in LETTERS + DIGITS]


def tokenizer_json():
    vocab = {tok: i for i, tok in enumerate(VOCAB)}
    return {
        "version": "1.0",
        "truncation": {"direction": "Right", "max_length": 512, "strategy": "LongestFirst", "stride": 0},
        "padding": None,
        "added_tokens": [{"id": vocab[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True} for t in SPECIAL],
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
                           "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [vocab["[CLS]"]], "tokens": ["[CLS]"]},
                                              "[SEP]": {"id": "[SEP]", "ids": [vocab["[SEP]"]], "tokens": ["[SEP]"]}}},
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


def weights(hidden=HIDDEN):
    rng = np.random.default_rng(7)
    words = rng.standard_normal((len(VOCAB), hidden)).astype(np.float32)
    types = (0.01 * rng.standard_normal((2, hidden))).astype(np.float32)
    return words, types


def expected():
    """The unit vector of the first position for token sequences worked out by hand, computed apart from
    ONNX Runtime, so a test can check the whole path from text to vector."""
    words, types = weights()
    out = {}
    for text, tokens in {"Hello, World!": ["[CLS]", "hello", ",", "world", "!", "[SEP]"]}.items():
        x = words[[VOCAB.index(t) for t in tokens]] + types[0]
        v = (x[0] + x.sum(axis=0)).astype(np.float64)
        out[text] = (v / np.linalg.norm(v)).tolist()
    return out


def model(hidden=HIDDEN):
    words, types = weights(hidden)
    nodes = [
        helper.make_node("Gather", ["word_embeddings", "input_ids"], ["w"]),
        helper.make_node("Gather", ["type_embeddings", "token_type_ids"], ["t"]),
        helper.make_node("Add", ["w", "t"], ["x"]),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask"]),
        helper.make_node("Mul", ["x", "mask"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "seq_axis"], ["total"], keepdims=1),
        helper.make_node("Add", ["masked", "total"], ["last_hidden_state"]),
    ]
    ids = lambda name: helper.make_tensor_value_info(name, TensorProto.INT64, ["batch", "seq"])
    graph = helper.make_graph(
        nodes, "tiny_bert",
        [ids("input_ids"), ids("attention_mask"), ids("token_type_ids")],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", hidden])],
        initializer=[numpy_helper.from_array(words, "word_embeddings"),
                     numpy_helper.from_array(types, "type_embeddings"),
                     numpy_helper.from_array(np.array([-1], dtype=np.int64), "last_axis"),
                     numpy_helper.from_array(np.array([1], dtype=np.int64), "seq_axis")])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def main():
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "onnx"), exist_ok=True)
    files = {
        "tokenizer.json": tokenizer_json(),
        "config.json": {"architectures": ["BertModel"], "hidden_size": HIDDEN, "model_type": "bert",
                        "vocab_size": len(VOCAB), "max_position_embeddings": 512},
        "special_tokens_map.json": {"cls_token": "[CLS]", "mask_token": "[MASK]", "pad_token": "[PAD]",
                                    "sep_token": "[SEP]", "unk_token": "[UNK]"},
        "tokenizer_config.json": {"do_lower_case": True, "model_max_length": 512, "tokenizer_class": "BertTokenizer"},
    }
    for name, value in files.items():
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            json.dump(value, f, indent=1, ensure_ascii=False)
    onnx.save(model(), os.path.join(out, "onnx", "model_quantized.onnx"))
    onnx.save(model(768), os.path.join(out, "onnx", "model_768.onnx"))
    with open(os.path.join(out, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(expected(), f)


if __name__ == "__main__":
    main()
