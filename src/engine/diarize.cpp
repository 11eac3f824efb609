/*
 * Turns a mono recording into speaker turns and voice prints on one grid of 270-sample slots.
 * Diarizer::diarize() feeds each window to the segmentation model, passes the joined speech of
 * every local speaker to voice(), and keeps the results as WindowSpeaker records. cluster() and
 * then merge_small() give those records labels that hold across windows; the labels vote slot by
 * slot, and build_turns() makes turns of the winners. The steps rely on that order: weights need
 * the coverage counts, and voice prints need the former labels that build_turns() hands back.
 */
#include "engine/diarize.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/features/speaker_mel.h"
#include "engine/knobs.h"

namespace quill::engine {
namespace {

namespace fs = std::filesystem;
using diarize::FRAME_STEP;
using diarize::STEP;
using diarize::WINDOW;

constexpr std::size_t WINDOW_SLOTS = 592;  // WINDOW / FRAME_STEP, rounded down
constexpr std::size_t CENTRE_OFFSET = 495;
constexpr std::size_t MIN_FRAMES_TO_EMBED = 30;
// One slot in seconds: 270 samples / 16000 per second.
constexpr float FRAME_SECONDS = 0.016875f;
constexpr std::int64_t JOIN_GAP_MS = 499;
constexpr std::uint64_t SHORTEST_TURN_MS = 300;
// Keeps divisions by a norm finite when a vector is all zero.
constexpr float NORM_FLOOR = 1e-9f;

// Local speakers active in each powerset class of the segmentation model.
constexpr std::array<std::array<bool, 3>, 7> POWERSET = {{
    {false, false, false},
    {true, false, false},
    {false, true, false},
    {false, false, true},
    {true, true, false},
    {true, false, true},
    {false, true, true},
}};

// IEEE 754 total order: -NaN < -inf < ... < -0 < +0 < ... < inf < NaN.
std::uint32_t total_order_key(float v) {
  // Negative floats have larger bit patterns the further they are from zero, so flipping all their
  // bits reverses their order and puts them below 0x80000000. Setting the top bit of the others
  // puts them above: -0 becomes 0x7fffffff and +0 becomes 0x80000000.
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

float norm_of(std::span<const float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

// An all-zero vector is divided by the floor and so stays zero instead of becoming NaN.
void normalise(std::vector<float>& v) {
  const float n = std::max(norm_of(v), NORM_FLOOR);
  for (float& x : v) x /= n;
}

// One local speaker of one window. activity[j] belongs to global slot start_frame + j; weight and
// label are filled in only after every window has been processed.
struct WindowSpeaker {
  std::size_t start_frame = 0;
  std::vector<std::uint8_t> activity;
  std::vector<float> embedding;
  float weight = 0.0f;
  std::uint32_t label = 0;
};

// Window k >= 1 is taken only while the previous window ended before the end of the audio.
std::size_t window_count(std::size_t n) {
  // Starts at one, so even empty audio gets a window of zeros. 160000 samples need one window,
  // 160001 need two, since window 0 then ends one sample short.
  std::size_t k = 1;
  while (STEP * k + (WINDOW - STEP) < n) ++k;
  return k;
}

}  // namespace

namespace diarize {

float cosine(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float dot = 0.0f;
  for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i];
  float na = norm_of(a), nb = norm_of(b);
  // std::max(na, NORM_FLOOR) would return a NaN first argument unchanged, so NaN norms are
  // replaced beforehand.
  if (std::isnan(na)) na = NORM_FLOOR;
  if (std::isnan(nb)) nb = NORM_FLOOR;
  return dot / (std::max(na, NORM_FLOOR) * std::max(nb, NORM_FLOOR));
}

std::vector<std::uint32_t> cluster(std::span<const std::vector<float>> embeddings,
                                   float threshold) {
  const std::size_t m = embeddings.size();
  // Full m x m similarity table. A plain dot product serves as the cosine because voice() has
  // already scaled the embeddings.
  std::vector<float> s(m * m);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t len = std::min(embeddings[i].size(), embeddings[j].size());
      float dot = 0.0f;
      for (std::size_t d = 0; d < len; ++d) dot += embeddings[i][d] * embeddings[j][d];
      s[i * m + j] = dot;
    }
  }
  // Cluster c starts as item c alone. A merge empties the higher-numbered list instead of erasing
  // it, so the indices into s stay valid.
  std::vector<std::vector<std::size_t>> members(m);
  for (std::size_t i = 0; i < m; ++i) members[i] = {i};

  for (;;) {
    float best = std::numeric_limits<float>::lowest();
    bool found = false;
    std::size_t ba = 0, bb = 0;
    for (std::size_t a = 0; a < m; ++a) {
      if (members[a].empty()) continue;
      for (std::size_t b = a + 1; b < m; ++b) {
        if (members[b].empty()) continue;
        // The strict comparison lets the first pair win a tie and never picks a NaN similarity.
        if (s[a * m + b] > best) {
          best = s[a * m + b];
          ba = a;
          bb = b;
          found = true;
        }
      }
    }
    // found is false once a single cluster is left, or when there was nothing to cluster.
    if (!found || best < threshold) break;
    const float na = static_cast<float>(members[ba].size());
    const float nb = static_cast<float>(members[bb].size());
    for (std::size_t k = 0; k < m; ++k) {
      // The average is weighted by cluster size, which keeps it equal to the mean over all member
      // pairs. Two members at 0.6 and one at 0.3 from cluster k give (0.3 * 1 + 0.6 * 2) / 3 =
      // 0.5.
      const float merged = (s[bb * m + k] * nb + s[ba * m + k] * na) / (na + nb);
      s[ba * m + k] = merged;
      // The mirrored cell must be written too: a later merge reads whole rows, including the
      // columns left of the diagonal.
      s[k * m + ba] = merged;
    }
    members[ba].insert(members[ba].end(), members[bb].begin(), members[bb].end());
    members[bb].clear();
  }

  std::vector<std::size_t> cluster_of(m);
  for (std::size_t c = 0; c < m; ++c)
    for (std::size_t i : members[c]) cluster_of[i] = c;
  constexpr auto NONE = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> labels(m, NONE);
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < m; ++i) {
    if (labels[i] != NONE) continue;
    for (std::size_t j : members[cluster_of[i]]) labels[j] = next;
    ++next;
  }
  return labels;
}

std::vector<std::uint32_t> merge_small(std::span<const std::uint32_t> labels,
                                       std::span<const float> weights,
                                       std::span<const std::vector<float>> embeddings) {
  const auto& k = knobs::get();
  // Labels index the tables directly, so K is the highest label plus one, and 0 for no labels.
  std::size_t K = 0;
  for (auto l : labels) K = std::max<std::size_t>(K, l + 1);
  const std::size_t dim = embeddings.empty() ? 0 : embeddings.front().size();
  std::vector<float> totals(K, 0.0f);
  // Sums need no division by the member count, because cosine() ignores length.
  std::vector<std::vector<float>> sums(K, std::vector<float>(dim, 0.0f));
  const std::size_t count = std::min({labels.size(), weights.size(), embeddings.size()});
  for (std::size_t i = 0; i < count; ++i) {
    totals[labels[i]] += weights[i];
    const std::size_t len = std::min(dim, embeddings[i].size());
    for (std::size_t d = 0; d < len; ++d) sums[labels[i]][d] += embeddings[i][d];
  }
  float all = 0.0f;
  for (float t : totals) all += t;
  // The limit is the larger of a share of all speech and a fixed minimum in seconds; a NaN minimum
  // leaves the share alone. With a share of 0.02 and a minimum of 4, 100 s of speech give 4 s and
  // 300 s give 6 s.
  const float share = k.merge_small_share * all;
  const float limit =
      std::isnan(k.merge_small_min_s) ? share : std::max(share, k.merge_small_min_s);

  std::vector<std::uint32_t> large;
  for (std::uint32_t c = 0; c < K; ++c)
    if (totals[c] >= limit) large.push_back(c);
  // At least one label has to stay as a target for the others. On equal totals the highest label
  // is taken.
  if (large.empty() && K > 0) {
    std::uint32_t best = 0;
    for (std::uint32_t c = 0; c < K; ++c)
      if (totals[c] >= totals[best]) best = c;
    large.push_back(best);
  }

  std::vector<std::uint32_t> target(K);
  for (std::uint32_t c = 0; c < K; ++c) {
    if (std::find(large.begin(), large.end(), c) != large.end()) {
      target[c] = c;
    } else if (large.size() == 1) {
      target[c] = large.front();
    } else {
      std::uint32_t best = large.front();
      float best_cos = std::numeric_limits<float>::lowest();
      bool first = true;
      for (auto l : large) {
        // Compares the sums as they were before any folding, so the outcome does not depend on the
        // order in which small labels are handled. Equal cosines go to the later large label.
        const float cs = cosine(sums[c], sums[l]);
        if (first || cs >= best_cos) {
          best = l;
          best_cos = cs;
          first = false;
        }
      }
      target[c] = best;
    }
  }

  constexpr auto NONE = std::numeric_limits<std::uint32_t>::max();
  // Folding leaves holes in the numbering. Targets 1, 0, 1 in input order come out as 0, 1, 0.
  std::vector<std::uint32_t> renumber(K, NONE);
  std::uint32_t next = 0;
  std::vector<std::uint32_t> out;
  out.reserve(labels.size());
  for (auto l : labels) {
    const auto t = target[l];
    if (renumber[t] == NONE) renumber[t] = next++;
    out.push_back(renumber[t]);
  }
  return out;
}

std::vector<Turn> build_turns(std::span<const std::optional<std::uint32_t>> slots,
                              std::size_t n_samples, std::vector<std::uint32_t>* speaker_labels) {
  // Clamping to n_samples keeps a run that reaches the last slot from ending after the recording;
  // dividing by 16 turns 16 kHz samples into milliseconds.
  auto to_ms = [&](std::size_t slot) {
    return static_cast<std::uint64_t>(std::min(FRAME_STEP * slot + CENTRE_OFFSET, n_samples) / 16);
  };
  std::vector<Turn> turns;
  std::size_t g = 0;
  while (g < slots.size()) {
    if (!slots[g]) {
      ++g;
      continue;
    }
    const std::uint32_t label = *slots[g];
    std::size_t e = g + 1;
    while (e < slots.size() && slots[e] == label) ++e;
    // The end is the time of the first slot after the run. Slots 100 to 129 give 27495 / 16 = 1718
    // ms to 35595 / 16 = 2224 ms.
    const std::uint64_t start_ms = to_ms(g), end_ms = to_ms(e);
    // Only the turn just before is considered, so speech of another label in between prevents a
    // join.
    if (!turns.empty() && turns.back().speaker == label &&
        static_cast<std::int64_t>(start_ms) - static_cast<std::int64_t>(turns.back().end_ms) <=
            JOIN_GAP_MS) {
      turns.back().end_ms = end_ms;
    } else {
      turns.push_back(Turn{start_ms, end_ms, label});
    }
    g = e;
  }
  // Dropping comes after joining, so short pieces that together reach 300 ms survive. Two turns of
  // one speaker around a dropped turn stay separate.
  std::erase_if(turns, [](const Turn& t) { return t.end_ms - t.start_ms < SHORTEST_TURN_MS; });

  // former[new number] is the old label. It is filled after the drop, so a label whose turns were
  // all too short takes no number.
  std::vector<std::uint32_t> former;
  for (auto& t : turns) {
    auto it = std::find(former.begin(), former.end(), t.speaker);
    if (it == former.end()) {
      former.push_back(t.speaker);
      it = former.end() - 1;
    }
    t.speaker = static_cast<std::uint32_t>(it - former.begin());
  }
  if (speaker_labels) *speaker_labels = std::move(former);
  return turns;
}

}  // namespace diarize

// Only looks the files up, without opening them; any lookup error counts as absent.
bool Diarizer::models_present(const fs::path& models) {
  for (const char* id : {"pyannote-segmentation-3", "wespeaker-resnet34"}) {
    std::error_code ec;
    (void)fs::status(models / id / "model.onnx", ec);
    if (ec) return false;
  }
  return true;
}

std::expected<Diarizer, std::string> Diarizer::load(const fs::path& models) {
  accel::set_ort_accelerator(1);
  auto seg = onnx::session::create_session(models / "pyannote-segmentation-3" / "model.onnx");
  if (!seg) return std::unexpected(seg.error().message);
  auto emb = onnx::session::create_session(models / "wespeaker-resnet34" / "model.onnx");
  if (!emb) return std::unexpected(emb.error().message);
  return Diarizer(std::move(*seg), std::move(*emb));
}

std::expected<std::vector<float>, std::string> Diarizer::voice(
    std::span<const float> samples) const {
  auto computed = features::mel::compute_mel(samples);
  if (!computed) return std::unexpected(computed.error());
  auto& mel = *computed;
  if (mel.rows == 0) return std::unexpected("too little audio to fingerprint");
  // Subtracts each column's mean over the clip, so a constant offset in a column does not reach
  // the model: 2, 4, 6 becomes -2, 0, 2. A clip of a single row becomes all zeros.
  for (std::size_t c = 0; c < mel.cols; ++c) {
    float sum = 0.0f;
    for (std::size_t r = 0; r < mel.rows; ++r) sum += mel.data[r * mel.cols + c];
    const float mean = sum / static_cast<float>(mel.rows);
    for (std::size_t r = 0; r < mel.rows; ++r) mel.data[r * mel.cols + c] -= mean;
  }
  if (embedding_.inputs().empty() || embedding_.outputs().empty())
    return std::unexpected("embedding model has no input or output");
  auto feats = onnx::Value::tensor_f32(std::move(mel.data), {1, static_cast<std::int64_t>(mel.rows),
                                                             static_cast<std::int64_t>(mel.cols)});
  if (!feats) return std::unexpected(feats.error().message);
  auto out = embedding_.run({{embedding_.inputs()[0].name, &*feats}},
                            {std::string_view(embedding_.outputs()[0].name)});
  if (!out) return std::unexpected(out.error().message);
  auto values = (*out)[0].copy<float>();
  if (!values) return std::unexpected(values.error().message);
  // cluster() depends on this unit length, as it compares by dot product alone.
  normalise(*values);
  return std::move(*values);
}

std::expected<Diarization, std::string> Diarizer::diarize(std::span<const float> samples) const {
  const std::size_t n = samples.size();
  const std::size_t windows = window_count(n);
  if (segmentation_.inputs().empty() || segmentation_.outputs().empty())
    return std::unexpected("segmentation model has no input or output");
  const std::string_view seg_in = segmentation_.inputs()[0].name;
  const std::string_view seg_out = segmentation_.outputs()[0].name;

  // 1. Windows and their local speakers.
  std::vector<WindowSpeaker> speakers;
  std::vector<float> window(WINDOW);
  for (std::size_t k = 0; k < windows; ++k) {
    const std::size_t start = STEP * k;
    const std::size_t from = std::min(start, n), to = std::min(start + WINDOW, n);
    // Clears what the previous window left behind, so a short last window is padded with zeros.
    // With 200000 samples, window 1 holds 120080 samples and then 39920 zeros.
    std::fill(window.begin(), window.end(), 0.0f);
    std::copy(samples.begin() + from, samples.begin() + to, window.begin());
    // The buffer is not moved from, because the speakers' clips are cut from it further down.
    auto input = onnx::Value::tensor_f32(window, {1, 1, static_cast<std::int64_t>(WINDOW)});
    if (!input) return std::unexpected(input.error().message);
    auto out = segmentation_.run({{seg_in, &*input}}, {seg_out});
    if (!out) return std::unexpected(out.error().message);
    auto shape = (*out)[0].shape();
    if (!shape) return std::unexpected(shape.error().message);
    auto scores = (*out)[0].view<float>();
    if (!scores) return std::unexpected(scores.error().message);
    // The class index selects a row of POWERSET, hence at most 7 classes; a negative frame count
    // would turn into a huge size below.
    if (shape->size() != 3 || (*shape)[0] < 1 || (*shape)[1] < 0 || (*shape)[2] < 1 ||
        (*shape)[2] > 7) {
      return std::unexpected(fmt::format(
          "segmentation output has shape [{}]; expected [batch, frames, up to 7 classes]",
          fmt::join(*shape, ", ")));
    }
    const auto frames = static_cast<std::size_t>((*shape)[1]);
    const auto classes = static_cast<std::size_t>((*shape)[2]);

    std::array<std::vector<std::uint8_t>, 3> activity;
    for (auto& a : activity) a.assign(frames, 0);
    // The best class decides who is active in the frame, ties going to the later class. Class 4
    // marks local speakers 0 and 1 together.
    for (std::size_t f = 0; f < frames; ++f) {
      const float* row = scores->data() + f * classes;
      std::size_t best = 0;
      for (std::size_t c = 1; c < classes; ++c)
        if (total_order_key(row[c]) >= total_order_key(row[best])) best = c;
      for (std::size_t s = 0; s < 3; ++s)
        if (POWERSET[best][s]) activity[s][f] = 1;
    }
    for (std::size_t s = 0; s < 3; ++s) {
      std::size_t active = 0;
      for (auto a : activity[s]) active += a;
      // 30 frames are about half a second. A speaker below that gets no record, and therefore no
      // weight and no votes from this window.
      if (active < MIN_FRAMES_TO_EMBED) continue;
      std::vector<float> clip;
      clip.reserve(active * FRAME_STEP);
      for (std::size_t f = 0; f < frames; ++f) {
        if (!activity[s][f]) continue;
        // Active frames are joined without the pauses between them. The clamp to WINDOW matters
        // from frame 592 on, which has only 160 samples left.
        const std::size_t b = std::min(FRAME_STEP * f, WINDOW);
        const std::size_t e = std::min(FRAME_STEP * f + FRAME_STEP, WINDOW);
        clip.insert(clip.end(), window.begin() + b, window.begin() + e);
      }
      auto emb = voice(clip);
      if (!emb) return std::unexpected(emb.error());
      // The division is exact, as STEP is 296 slots; this is what lets local frame j map to slot
      // start_frame + j.
      speakers.push_back(
          WindowSpeaker{start / FRAME_STEP, std::move(activity[s]), std::move(*emb)});
    }
  }

  // 2. How many windows cover each global frame slot.
  const std::size_t T = n / FRAME_STEP;
  // Window 0 covers slots 0 to 591 and window 1 slots 296 to 887, so slots 296 to 591 count 2.
  std::vector<std::uint32_t> coverage(T + 1, 0);
  for (std::size_t k = 0; k < windows; ++k) {
    const std::size_t first = STEP * k / FRAME_STEP;
    if (first > T) continue;
    for (std::size_t g = first; g < first + WINDOW_SLOTS && g <= T; ++g) ++coverage[g];
  }

  // 3. Speech time of each window speaker, each frame shared among the windows covering it.
  for (auto& ws : speakers) {
    float w = 0.0f;
    for (std::size_t j = 0; j < ws.activity.size(); ++j) {
      if (!ws.activity[j]) continue;
      const std::size_t g = ws.start_frame + j;
      // Slots past the table or without coverage count as covered once, which avoids a bad index
      // and a division by zero.
      const std::uint32_t c = (g <= T && coverage[g] != 0) ? coverage[g] : 1;
      // Speech heard by two windows adds half a frame in each, so the cluster's total is not
      // doubled.
      w += FRAME_SECONDS / static_cast<float>(c);
    }
    ws.weight = w;
  }

  // 4 and 5. Clusters across windows, then small speakers folded into large ones.
  std::vector<std::vector<float>> embeddings;
  std::vector<float> weights;
  for (const auto& ws : speakers) {
    embeddings.push_back(ws.embedding);
    weights.push_back(ws.weight);
  }
  const auto clustered = diarize::cluster(embeddings, knobs::get().speaker_cluster_threshold);
  const auto labels = diarize::merge_small(clustered, weights, embeddings);
  // Both steps keep the input order and return one label per embedding, so labels[i] belongs to
  // speakers[i].
  for (std::size_t i = 0; i < speakers.size(); ++i) speakers[i].label = labels[i];

  // 6. Per-slot votes.
  std::size_t K = 0;
  for (auto l : labels) K = std::max<std::size_t>(K, l + 1);
  // One row of K counters per slot. Two local speakers of one window may share a label and then
  // both vote for it.
  std::vector<std::uint32_t> votes((T + 1) * K, 0);
  for (const auto& ws : speakers) {
    for (std::size_t j = 0; j < ws.activity.size(); ++j) {
      const std::size_t g = ws.start_frame + j;
      if (ws.activity[j] && g <= T) ++votes[g * K + ws.label];
    }
  }
  std::vector<std::optional<std::uint32_t>> slots(T + 1);
  for (std::size_t g = 0; g <= T && K > 0; ++g) {
    std::uint32_t best = 0;
    for (std::uint32_t l = 0; l < K; ++l)
      if (votes[g * K + l] >= votes[g * K + best]) best = l;
    const std::uint32_t v = votes[g * K + best];
    // The winner needs votes from at least half the coverage, so one vote is enough where two
    // windows overlap. Each slot gets a single label even when people talk at once; ties go to the
    // higher label.
    if (v != 0 && coverage[g] <= 2u * v) slots[g] = best;
  }

  // 7 and 8. Turns.
  Diarization result;
  std::vector<std::uint32_t> former;
  result.turns = diarize::build_turns(slots, n, &former);

  // 9. One voice print per speaker.
  const std::size_t dim = speakers.empty() ? 0 : speakers.front().embedding.size();
  // Following former keeps voices[k] in line with speaker k of the turns. Labels are those after
  // folding, so a small speaker's embeddings count towards the one it was folded into.
  for (auto label : former) {
    std::vector<float> sum(dim, 0.0f);
    for (const auto& ws : speakers) {
      if (ws.label != label) continue;
      const std::size_t len = std::min(dim, ws.embedding.size());
      for (std::size_t d = 0; d < len; ++d) sum[d] += ws.embedding[d];
    }
    normalise(sum);
    result.voices.push_back(std::move(sum));
  }
  return result;
}

}  // namespace quill::engine
