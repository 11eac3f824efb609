#!/usr/bin/python3
"""Writes a tiny multilingual Whisper model in whisper.cpp's ggml file format, for the tests and
the benchmark that run the real library.

Usage: gen_whisper_model.py <outdir>

<outdir>/ggml-test-multilingual.bin: the shapes of a real multilingual model (51865 tokens, 80
mel bands, 1500 audio positions, 448 text positions) with a 64-wide state, one encoder layer and
one decoder layer, f16 weights. The encoder's weights are random (fixed seed): it costs what an
encoder of this size costs, but its output is not used. The decoder's cross-attention writes
nothing (its output projection is zero), so what it says depends on the tokens alone: its
self-attention finds the language token of the prompt, and its MLP turns the last token (and at
<|0.00|> the language) into a confident guess at the next:

  <|startoftranscript|>  -> <|en|>        (what language detection finds)
  <|transcribe|>         -> <|0.00|>
  <|0.00|>               -> " hello", or the language's own word of WORDS (" hallo" after
                            <|de|>, " こんにちは" after <|ja|>)
  that word              -> " world"
  " world"               -> <|1.00|>
  <|1.00|>               -> <|endoftext|>

So each 30 s window of at least 1 s of audio decodes to the segment " hello world" (" hallo
world" in German, " こんにちは world" in Japanese) from its start to 1 s later, whatever it holds:
a language that doesn't reach whisper.cpp shows in the text.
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
# whisper.cpp adds the special ones after them: <|endoftext|>, <|startoftranscript|>, one token per
# language in Whisper's order, <|translate|>, <|transcribe|>, ..., <|startofprev|>, ..., and the
# timestamps.
N_TEXT_TOKENS = 50257
EOT = 50257
SOT = 50258
LANG_EN = 50259
LANGUAGES = [
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it",
    "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur",
    "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn",
    "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si",
    "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo",
    "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha",
    "ba", "jw", "su",
]
TRANSLATE = 50358
TRANSCRIBE = 50359
SOT_PREV = 50361
TS_BEGIN = 50364  # <|0.00|>; each further timestamp is 0.02 s later
SPACE = 220
HELLO = 23748
WORLD = 995

# The first word by the language token in the prompt; every other language says " hello".
WORDS = {
    "de": (49001, " hallo"),
    "ja": (49002, " こんにちは"),
}

# What follows each token whatever the language.
NEXT = {
    SOT: LANG_EN,
    TRANSCRIBE: TS_BEGIN,
    TRANSLATE: TS_BEGIN,
    TS_BEGIN: HELLO,
    HELLO: WORLD,
    WORLD: TS_BEGIN + 50,
    TS_BEGIN + 50: EOT,
}
for _word, _text in WORDS.values():
    NEXT[_word] = WORLD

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
    for token, text in WORDS.values():
        tokens[token] = text.encode()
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


def normed(x):
    """What a layer norm with unit weight and no bias makes of `x`."""
    return (x - x.mean()) / np.sqrt(x.var() + 1e-5)


def decoder_design():
    """The token embedding, the decoder's self-attention and its MLP, which realise NEXT and WORDS.

    The state's first half tells which token came in: one dimension per token of NEXT, and at a
    language token a marker and which of the word classes (WORDS' languages, and one class for
    every other language) it is. The second half is what the tied output projection reads. The
    self-attention looks from every position at the language token before it (the marker is its
    only key) and copies the class into a dimension of its own, so every position from there on
    knows the language. The MLP turns the incoming token (at <|0.00|>, together with the class)
    into the next token's output vector in the second half; the final layer norm keeps only that
    half.
    """
    half = N_STATE // 2
    sources = sorted(NEXT)
    classes = [None] + sorted(WORDS)  # None: every language WORDS doesn't name
    marker = len(sources)
    ident = {c: marker + 1 + i for i, c in enumerate(classes)}
    copied = {c: marker + 1 + len(classes) + i for i, c in enumerate(classes)}
    assert max(copied.values()) < half

    emb = np.zeros((N_VOCAB, N_STATE), dtype=np.float32)
    emb[:, half:] = rng.standard_normal((N_VOCAB, half)) * 0.02
    targets = sorted(set(NEXT.values()) | {token for token, _ in WORDS.values()})
    # Orthonormal, zero-mean output vectors for the tokens the decoder produces.
    basis = rng.standard_normal((half, len(targets)))
    basis -= basis.mean(axis=0)
    q, _ = np.linalg.qr(basis)
    out_scale = 4.0
    for k, t in enumerate(targets):
        emb[t, half:] = q[:, k] * out_scale
    in_scale = 8.0
    for k, s in enumerate(sources):
        emb[s, k] = in_scale
    for i, code in enumerate(LANGUAGES):
        emb[LANG_EN + i, marker] = in_scale
        emb[LANG_EN + i, ident[code if code in WORDS else None]] = in_scale

    # Self-attention: one query for all positions, a key only at the marker (the score of a
    # language token is about 20, every other one's 0), and the class copied as the value.
    s = N_STATE
    attn = {name: np.zeros(shape, dtype=np.float32)
            for name, shape in (("query.weight", (s, s)), ("query.bias", (s,)),
                                ("key.weight", (s, s)), ("value.weight", (s, s)),
                                ("value.bias", (s,)), ("out.weight", (s, s)), ("out.bias", (s,)))}
    attn["query.bias"][0] = 4.0
    attn["key.weight"][0, marker] = 7.0
    copy_scale = 1.5
    for i, c in enumerate(classes):
        attn["value.weight"][i, ident[c]] = 1.0
        attn["out.weight"][copied[c], i] = copy_scale

    def after_language(token, c):
        """The state of `token` at a position after the language token of class `c`."""
        lang = np.zeros(N_STATE, dtype=np.float32)
        lang[marker] = lang[ident[c]] = in_scale
        x = emb[token].copy()
        x[copied[c]] += copy_scale * normed(lang)[ident[c]]
        return normed(x)

    # The MLP: one unit per incoming token (per class at <|0.00|>), which gives about `lift`
    # for its token and writes the next token's output vector.
    hidden = 4 * N_STATE
    w0 = np.zeros((hidden, N_STATE), dtype=np.float32)
    b0 = np.zeros(hidden, dtype=np.float32)
    w2 = np.zeros((N_STATE, hidden), dtype=np.float32)
    lift = 4.0
    units = []
    for k, src in enumerate(sources):
        if src == TS_BEGIN:
            for c in classes:
                units.append(([k, copied[c]], after_language(src, c), WORDS[c][0] if c else HELLO))
        elif src == SOT:  # the first position: no language before it
            units.append(([k], normed(emb[src]), NEXT[src]))
        else:
            units.append(([k], after_language(src, None), NEXT[src]))
    assert len(units) <= hidden
    for u, (dims, state, nxt) in enumerate(units):
        w0[u, dims] = 1.0
        b0[u] = lift - sum(state[d] for d in dims)
        w2[half:, u] = emb[nxt, half:]
    ln_w = np.zeros(N_STATE, dtype=np.float32)
    ln_w[half:] = 1.0
    return emb, attn, w0, b0, w2, ln_w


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

    emb, attn, w0, b0, w2, ln_w = decoder_design()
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
            (p + "attn_ln.weight", np.ones(s, dtype=np.float32)),
            (p + "attn_ln.bias", zero(s)),
        ]
        t += [(p + "attn." + name, value) for name, value in attn.items()]
        t += [
            (p + "cross_attn_ln.weight", np.ones(s, dtype=np.float32)),
            (p + "cross_attn_ln.bias", zero(s)),
            (p + "cross_attn.query.weight", small(s, s)),
            (p + "cross_attn.query.bias", small(s)),
            (p + "cross_attn.key.weight", small(s, s)),
            (p + "cross_attn.value.weight", small(s, s)),
            (p + "cross_attn.value.bias", small(s)),
            (p + "cross_attn.out.weight", zero(s, s)),  # writes nothing
            (p + "cross_attn.out.bias", zero(s)),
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
