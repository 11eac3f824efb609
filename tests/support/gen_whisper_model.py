#!/usr/bin/python3
"""Writes a tiny multilingual Whisper model in whisper.cpp's ggml file format, for the tests and
the benchmark that run the real library.

Usage: gen_whisper_model.py <outdir>

<outdir>/ggml-test-multilingual.bin: the shapes of a real multilingual model (51865 tokens, 80
mel bands, 1500 audio positions, 448 text positions) with a 64-wide state, one encoder layer and
one decoder layer, f16 weights. The encoder's weights are random (fixed seed): it costs what an
encoder of this size costs, but its output is not used. The decoder's attention and
cross-attention write nothing (their output projections are zero), so every step depends only on
the last token, and its MLP turns that token into a confident guess at the next:

  <|startoftranscript|>  -> <|en|>        (what language detection finds)
  <|transcribe|>         -> <|0.00|>
  <|0.00|>               -> " hello"
  " hello"               -> " world"
  " world"               -> <|1.00|>
  <|1.00|>               -> <|endoftext|>

So each 30 s window of at least 1 s of audio decodes to the segment " hello world" from its
start to 1 s later, whatever it holds.
"""

import os
import struct
import sys

import numpy as np

N_VOCAB = 51865
N_AUDIO_CTX = 1500
N_STATE = 64
N_HEAD = 1
N_AUDIO_LAYER = 1
N_TEXT_CTX = 448
N_TEXT_LAYER = 1
N_MELS = 80
FTYPE_F16 = 1

# Token ids of a multilingual model: the file lists the 50257 text tokens (the last one empty),
# whisper.cpp adds the special ones after them.
N_TEXT_TOKENS = 50257
EOT = 50257
SOT = 50258
LANG_EN = 50259
TRANSLATE = 50358
TRANSCRIBE = 50359
TS_BEGIN = 50364  # <|0.00|>; each further timestamp is 0.02 s later
SPACE = 220
HELLO = 23748
WORLD = 995

NEXT = {
    SOT: LANG_EN,
    TRANSCRIBE: TS_BEGIN,
    TRANSLATE: TS_BEGIN,
    TS_BEGIN: HELLO,
    HELLO: WORLD,
    WORLD: TS_BEGIN + 50,
    TS_BEGIN + 50: EOT,
}

rng = np.random.default_rng(20240518)


def text_tokens():
    tokens = []
    for i in range(N_TEXT_TOKENS):
        if i < 94:
            tokens.append(chr(33 + i).encode())  # "!" .. "~"
        else:
            tokens.append(b"<%d>" % i)
    tokens[SPACE] = b" "
    tokens[HELLO] = b" hello"
    tokens[WORLD] = b" world"
    tokens[N_TEXT_TOKENS - 1] = b""
    return tokens


def mel_filters():
    # Triangular filters over the 201 frequency bins, evenly spaced (only their shape matters).
    n_fft = 201
    edges = np.linspace(0, n_fft - 1, N_MELS + 2)
    bins = np.arange(n_fft)
    f = np.zeros((N_MELS, n_fft), dtype=np.float32)
    for m in range(N_MELS):
        lo, mid, hi = edges[m], edges[m + 1], edges[m + 2]
        up = (bins - lo) / max(mid - lo, 1e-6)
        down = (hi - bins) / max(hi - mid, 1e-6)
        f[m] = np.clip(np.minimum(up, down), 0, None) * 0.01
    return f


def small(*shape):
    return (rng.standard_normal(shape) * 0.02).astype(np.float32)


def decoder_design():
    """The token embedding and the decoder MLP that realise NEXT (see the module's docstring).

    The state's first half tells the MLP which token came in (one dimension per token of NEXT),
    the second half is what the tied output projection reads: the MLP writes the next token's
    output vector there, the final layer norm keeps only that half.
    """
    half = N_STATE // 2
    emb = np.zeros((N_VOCAB, N_STATE), dtype=np.float32)
    emb[:, half:] = rng.standard_normal((N_VOCAB, half)) * 0.02
    targets = sorted(set(NEXT.values()))
    # Orthonormal, zero-mean output vectors for the tokens NEXT produces.
    basis = rng.standard_normal((half, len(targets)))
    basis -= basis.mean(axis=0)
    q, _ = np.linalg.qr(basis)
    out_scale = 4.0
    for k, t in enumerate(targets):
        emb[t, half:] = q[:, k] * out_scale
    in_scale = 8.0
    sources = sorted(NEXT)
    for k, s in enumerate(sources):
        emb[s, k] = in_scale

    hidden = 4 * N_STATE
    w0 = np.zeros((hidden, N_STATE), dtype=np.float32)
    b0 = np.zeros(hidden, dtype=np.float32)
    w2 = np.zeros((N_STATE, hidden), dtype=np.float32)
    gain = 4.0
    for k, s in enumerate(sources):
        w0[k, k] = 1.0
        b0[k] = -3.0
        # A matching token's normalised input is about 7, so the unit gives about 4.
        w2[half:, k] = emb[NEXT[s], half:] * (gain / 4.0)
    ln_w = np.zeros(N_STATE, dtype=np.float32)
    ln_w[half:] = 1.0
    return emb, w0, b0, w2, ln_w


def tensors():
    t = []
    s = N_STATE
    t.append(("encoder.positional_embedding", small(N_AUDIO_CTX, s)))
    t.append(("encoder.conv1.weight", small(s, N_MELS, 3)))
    t.append(("encoder.conv1.bias", small(s, 1)))
    t.append(("encoder.conv2.weight", small(s, s, 3)))
    t.append(("encoder.conv2.bias", small(s, 1)))
    t.append(("encoder.ln_post.weight", np.ones(s, dtype=np.float32)))
    t.append(("encoder.ln_post.bias", np.zeros(s, dtype=np.float32)))
    for i in range(N_AUDIO_LAYER):
        p = "encoder.blocks.%d." % i
        t += [
            (p + "mlp_ln.weight", np.ones(s, dtype=np.float32)),
            (p + "mlp_ln.bias", np.zeros(s, dtype=np.float32)),
            (p + "mlp.0.weight", small(4 * s, s)),
            (p + "mlp.0.bias", small(4 * s)),
            (p + "mlp.2.weight", small(s, 4 * s)),
            (p + "mlp.2.bias", small(s)),
            (p + "attn_ln.weight", np.ones(s, dtype=np.float32)),
            (p + "attn_ln.bias", np.zeros(s, dtype=np.float32)),
            (p + "attn.query.weight", small(s, s)),
            (p + "attn.query.bias", small(s)),
            (p + "attn.key.weight", small(s, s)),
            (p + "attn.value.weight", small(s, s)),
            (p + "attn.value.bias", small(s)),
            (p + "attn.out.weight", small(s, s)),
            (p + "attn.out.bias", small(s)),
        ]

    emb, w0, b0, w2, ln_w = decoder_design()
    t.append(("decoder.positional_embedding", np.zeros((N_TEXT_CTX, s), dtype=np.float32)))
    t.append(("decoder.token_embedding.weight", emb))
    t.append(("decoder.ln.weight", ln_w))
    t.append(("decoder.ln.bias", np.zeros(s, dtype=np.float32)))
    zero = lambda *shape: np.zeros(shape, dtype=np.float32)
    for i in range(N_TEXT_LAYER):
        p = "decoder.blocks.%d." % i
        t += [
            (p + "mlp_ln.weight", np.ones(s, dtype=np.float32)),
            (p + "mlp_ln.bias", zero(s)),
            (p + "mlp.0.weight", w0),
            (p + "mlp.0.bias", b0),
            (p + "mlp.2.weight", w2),
            (p + "mlp.2.bias", zero(s)),
        ]
        for a in ("attn", "cross_attn"):
            t += [
                (p + a + "_ln.weight", np.ones(s, dtype=np.float32)),
                (p + a + "_ln.bias", zero(s)),
                (p + a + ".query.weight", small(s, s)),
                (p + a + ".query.bias", small(s)),
                (p + a + ".key.weight", small(s, s)),
                (p + a + ".value.weight", small(s, s)),
                (p + a + ".value.bias", small(s)),
                (p + a + ".out.weight", zero(s, s)),  # writes nothing
                (p + a + ".out.bias", zero(s)),
            ]
    return t


def write(path):
    with open(path, "wb") as f:
        f.write(struct.pack("<I", 0x67676D6C))
        f.write(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, N_STATE, N_HEAD, N_AUDIO_LAYER,
                            N_TEXT_CTX, N_STATE, N_HEAD, N_TEXT_LAYER, N_MELS, FTYPE_F16))
        filters = mel_filters()
        f.write(struct.pack("<2i", *filters.shape))
        f.write(filters.astype("<f4").tobytes())
        tokens = text_tokens()
        f.write(struct.pack("<i", len(tokens)))
        for tok in tokens:
            f.write(struct.pack("<I", len(tok)))
            f.write(tok)
        for name, data in tensors():
            # Matrices in f16, the rest (biases, norms, positions) in f32, as the converter does;
            # the convolutions' kernels are f16 too.
            half = data.ndim == 2 and not name.endswith(("bias", "positional_embedding"))
            half = half or name.endswith("conv1.weight") or name.endswith("conv2.weight")
            arr = data.astype("<f2" if half else "<f4")
            raw = name.encode()
            f.write(struct.pack("<3i", data.ndim, len(raw), 1 if half else 0))
            for d in reversed(data.shape):  # ggml lists the fastest-moving dimension first
                f.write(struct.pack("<i", d))
            f.write(raw)
            f.write(arr.tobytes())


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "ggml-test-multilingual.bin"))


if __name__ == "__main__":
    main()
