// The speaker pass and its queue.
#include "capture/speaker_pass.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <spdlog/spdlog.h>

#include "capture/recording.h"
#include "engine/diarize.h"
#include "engine/knobs.h"
#include "util/perf.h"

namespace quill::notes {

namespace {

// The distance between two millisecond ranges. When they are apart, one of the two differences is
// the positive gap; when they overlap or touch, neither is positive and the result is 0. For
// 3,500-4,000 against 0-1,000 it takes the larger of -4,000 and 2,500, so 2,500.
std::int64_t gap_between(std::int64_t a_start, std::int64_t a_end, std::int64_t b_start,
                         std::int64_t b_end) {
  const std::int64_t gap = std::max(b_start - a_end, a_start - b_end);
  return gap < 1 ? 0 : gap;
}

// Matches by exact name against the participant list. With an empty list nobody counts as the
// user, so callers then exclude no name on that ground.
bool is_me(std::span<const call_names::Person> participants, std::string_view name) {
  return std::any_of(participants.begin(), participants.end(),
                     [&](const call_names::Person& p) { return p.me && p.name == name; });
}

}  // namespace

// Nothing is loaded when this is called: a bad model folder shows up as the error of the returned
// callable, when the speaker pass runs it.
Separate diarizer_separation(std::filesystem::path models) {
  return [models = std::move(models)](
             std::span<const float> samples) -> std::expected<Separation, std::string> {
    auto loaded = engine::Diarizer::load(models);
    if (!loaded) return std::unexpected(loaded.error());
    // The embedder below is a std::function, which needs a copyable callable. Through the shared
    // pointer its copies all use this one loaded diarizer, also after the callable has returned.
    auto diarizer = std::make_shared<engine::Diarizer>(std::move(*loaded));
    auto result = diarizer->diarize(samples);
    if (!result) return std::unexpected(result.error());
    Separation out;
    for (const auto& t : result->turns)
      out.turns.push_back(
          {static_cast<std::int64_t>(t.start_ms), static_cast<std::int64_t>(t.end_ms), t.speaker});
    // The turns' cluster numbers index this list later, in the voice check, so its order must stay
    // as the diarizer gave it.
    out.centroids = std::move(result->voices);
    out.voice = [diarizer](std::span<const float> clip)
        -> std::expected<std::optional<std::vector<float>>, std::string> {
      auto v = diarizer->voice(clip);
      if (!v) return std::unexpected(v.error());
      return std::optional<std::vector<float>>(std::move(*v));
    };
    return out;
  };
}

// Reads blocks of 64 KiB and turns byte pairs into samples. A block may end in the middle of a
// sample; its odd byte is carried to the front of the next one.
std::expected<std::vector<float>, std::string> read_keep_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<float> out;
  std::error_code ec;
  // The size merely reserves room, at two bytes a sample. If it can't be had, the vector grows as
  // it is filled.
  if (auto size = std::filesystem::file_size(path, ec); !ec) out.reserve(size / 2);
  // The extra byte makes room for one carried byte in front of a full read.
  std::vector<std::uint8_t> block(65536 + 1);
  std::size_t carried = 0;
  for (;;) {
    const std::size_t got = std::fread(block.data() + carried, 1, 65536, f);
    if (got == 0) {
      // A read of zero bytes means either the end or an error, and the stream has to be asked
      // before it is closed. A byte still carried at this point is dropped.
      const bool failed = std::ferror(f);
      std::fclose(f);
      if (failed) return std::unexpected(std::string("could not read the keep file"));
      return out;
    }
    const std::size_t have = carried + got;
    // Rounds down to full samples: 11 bytes give 10 to convert and 1 to carry.
    const std::size_t whole = have / 2 * 2;
    for (std::size_t i = 0; i < whole; i += 2) {
      // The bytes are joined as unsigned values and made signed last, so 0x00 0x80 becomes 0x8000,
      // then -32,768, then -1.0. The largest sample stays just under 1.0.
      const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(block[i]) |
                                               (static_cast<std::uint16_t>(block[i + 1]) << 8));
      out.push_back(static_cast<float>(v) / 32768.0f);
    }
    carried = have - whole;
    if (carried) block[0] = block[whole];
  }
}

// The result runs parallel to the lines, one entry at the same index. Turns and lines must be on
// the same timeline, so speaker_pass adds the resume offset to the turns first. A line at
// 1,000-3,000 overlaps a turn at 0-1,800 by 800 ms and one at 1,800-5,000 by 1,200 ms, and takes
// the second turn's cluster.
std::vector<std::optional<std::uint32_t>> clusters_by_turns(std::span<const SpeakerTurn> turns,
                                                            std::span<const store::Line> lines) {
  std::vector<std::optional<std::uint32_t>> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    std::vector<std::pair<std::uint32_t, std::int64_t>> sums;  // in order of appearance
    for (const auto& t : turns) {
      const std::int64_t overlap =
          std::min(line.end_ms, t.end_ms) - std::max(line.start_ms, t.start_ms);
      // A turn that merely touches the line adds nothing here. It still counts in the fallback
      // below, with a gap of 0.
      if (overlap <= 0) continue;
      auto it = std::find_if(sums.begin(), sums.end(),
                             [&](const auto& s) { return s.first == t.cluster; });
      if (it == sums.end())
        sums.emplace_back(t.cluster, overlap);
      else
        it->second += overlap;
    }
    std::optional<std::uint32_t> cluster;
    if (!sums.empty()) {
      auto best = sums.front();
      for (const auto& s : sums)
        if (s.second >= best.second) best = s;  // the later one wins a tie
      cluster = best.first;
    } else {
      std::optional<std::int64_t> best_gap;
      for (const auto& t : turns) {
        const auto gap = gap_between(line.start_ms, line.end_ms, t.start_ms, t.end_ms);
        // A gap of exactly 3,000 ms is still within reach.
        if (gap > TURN_REACH_MS) continue;
        // The strict comparison keeps the turn listed first when two are equally near.
        if (!best_gap || gap < *best_gap) {
          best_gap = gap;
          cluster = t.cluster;
        }
      }
    }
    out.push_back(cluster);
  }
  return out;
}

// Needs one entry in the clusters for each line. Unlike the turn search it has no limit on
// distance, so one known cluster is enough to fill the whole list; with none known, the list stays
// empty.
void fill_from_neighbours(std::vector<std::optional<std::uint32_t>>& clusters,
                          std::span<const store::Line> lines) {
  // Neighbours are looked up in this copy. Reading the list being filled would let a guessed
  // cluster spread from line to line in place of the nearest known one.
  const auto given = clusters;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (given[i]) continue;
    std::optional<std::int64_t> best_gap;
    for (std::size_t j = 0; j < lines.size(); ++j) {
      if (!given[j]) continue;
      const auto gap =
          gap_between(lines[i].start_ms, lines[i].end_ms, lines[j].start_ms, lines[j].end_ms);
      if (!best_gap || gap < *best_gap) {
        best_gap = gap;
        clusters[i] = given[j];
      }
    }
  }
}

// Moves a line to another cluster on clear evidence alone: the best cosine has to reach a minimum
// and also lead the line's present cluster by a margin. Both limits come from the engine's knobs.
std::uint32_t voice_check(std::uint32_t current, std::span<const float> voice,
                          std::span<const std::vector<float>> centroids) {
  const auto& k = engine::knobs::get();
  // Guards the indexing of the current centroid below, and covers an empty list as well.
  if (current >= centroids.size()) return current;
  std::optional<std::pair<std::uint32_t, float>> best;
  for (std::size_t c = 0; c < centroids.size(); ++c) {
    const float cos = engine::diarize::cosine(voice, centroids[c]);
    // Between equal cosines the later centroid is taken.
    if (!best || cos >= best->second) best = {static_cast<std::uint32_t>(c), cos};
  }
  const float own = engine::diarize::cosine(voice, centroids[current]);
  if (best && best->second >= k.reassign_min_cosine && best->second >= own + k.reassign_margin)
    return best->first;
  return current;
}

// Cuts the line's stretch out of the samples and embeds it. Line times are on the note's timeline
// while the samples start at the resume offset, so the offset comes off before the step to 16
// samples per millisecond. With an offset of 60,000, a line at 60,500-61,000 covers samples 8,000
// to 16,000.
std::optional<std::vector<float>> line_voice(std::span<const float> samples,
                                             std::int64_t resume_offset, const VoiceEmbedder& voice,
                                             const store::Line& line) {
  if (!voice) return std::nullopt;
  const auto n = static_cast<std::int64_t>(samples.size());
  // Both ends are clamped to the samples at hand, as a line may begin before the kept audio or run
  // past it.
  const auto from = std::min(n, std::max<std::int64_t>(0, line.start_ms - resume_offset) * 16);
  const auto to = std::min(n, std::max<std::int64_t>(0, line.end_ms - resume_offset) * 16);
  // If the end falls before the start, the length becomes 0; a negative one would turn into a huge
  // unsigned count.
  auto clip = samples.subspan(std::size_t(from), std::size_t(std::max(from, to) - from));
  auto v = voice(clip);
  // A failed embedding costs one line its voice check, not the whole pass: the caller keeps the
  // cluster from the turns.
  if (!v) {
    nlog().warn("notes: no voice for line {}: {}", line.id, v.error());
    return std::nullopt;
  }
  // The embedder may also succeed without a voice, so the result can be empty here too.
  return std::move(*v);
}

// Cuts each turn into pieces at the edges of the name spans, adds up the time per cluster and
// name, then picks a name where its share is large enough. A cluster without a clear name still
// gets an entry, with the name left empty.
std::vector<NameVote> name_votes(std::span<const SpeakerTurn> turns,
                                 std::span<const call_names::Span> spans,
                                 std::span<const call_names::Person> participants) {
  struct Tally {
    std::uint32_t cluster = 0;
    std::int64_t counted = 0;
    std::vector<std::pair<std::string, std::int64_t>> names;  // order of first time
  };
  std::vector<Tally> tallies;
  for (const auto& t : turns) {
    auto it = std::find_if(tallies.begin(), tallies.end(),
                           [&](const Tally& x) { return x.cluster == t.cluster; });
    if (it == tallies.end()) {
      tallies.push_back({t.cluster, 0, {}});
      it = tallies.end() - 1;
    }
    std::vector<std::int64_t> points{t.start_ms, t.end_ms};
    for (const auto& s : spans) {
      // Clamping puts edges outside the turn onto its ends, where they add no piece. std::clamp
      // needs a lower bound no greater than the upper, hence the inner maximum.
      points.push_back(std::clamp(s.start_ms, t.start_ms, std::max(t.start_ms, t.end_ms)));
      points.push_back(std::clamp(s.end_ms, t.start_ms, std::max(t.start_ms, t.end_ms)));
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
      const std::int64_t a = points[i], b = points[i + 1], len = b - a;
      const call_names::Span* cover = nullptr;
      int covering = 0;
      for (const auto& s : spans)
        if (s.start_ms <= a && b <= s.end_ms) {
          cover = &s;
          ++covering;
        }
      // Where several spans cover a piece, nobody can say whose voice it is. The piece goes into
      // neither the names nor the counted time, so it doesn't lower anyone's share.
      if (covering >= 2) continue;
      // Time with no span, or under the user's own name, is counted without crediting a name. It
      // therefore weakens the other names' shares.
      it->counted += len;
      if (covering == 1 && !is_me(participants, cover->name)) {
        auto n = std::find_if(it->names.begin(), it->names.end(),
                              [&](const auto& x) { return x.first == cover->name; });
        if (n == it->names.end())
          it->names.emplace_back(cover->name, len);
        else
          n->second += len;
      }
    }
  }
  std::vector<NameVote> votes;
  for (auto& t : tallies) {
    NameVote v{t.cluster, std::nullopt, 0};
    std::stable_sort(t.names.begin(), t.names.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (!t.names.empty()) {
      const auto& first = t.names[0];
      // A name needs twice the runner-up's time and 60 % of the counted time. Of 10,000 ms, 6,000
      // against 3,000 wins; against 3,500 it fails the first test. Of 11,000 ms, 6,000 fails the
      // second, which asks for 6,600.
      const bool clear = t.names.size() < 2 || first.second >= 2 * t.names[1].second;
      if (clear && double(first.second) >= 0.6 * double(t.counted)) {
        v.name = first.first;
        v.name_ms = first.second;
      }
    }
    votes.push_back(std::move(v));
  }
  // A name won by two clusters stays only with the one whose time is strictly the longest.
  const auto won = votes;
  // The comparison uses the copy made before any name was cleared. Between equal times both
  // entries therefore lose the name; reading the live list would let the later one keep it.
  for (std::size_t i = 0; i < votes.size(); ++i) {
    if (!votes[i].name) continue;
    for (std::size_t j = 0; j < won.size(); ++j)
      if (j != i && won[j].name == won[i].name && won[j].name_ms >= won[i].name_ms) {
        votes[i].name.reset();
        votes[i].name_ms = 0;
        break;
      }
  }
  return votes;
}

// Reading, separating and choosing clusters come before the store's mutex is taken; naming and
// writing follow under it. An error up to that point leaves the note as it was, while one after
// set_speakers comes when the numbers are already written.
std::expected<void, std::string> speaker_pass(const SpeakerPassInput& in, Separate separate) {
  const auto& k = engine::knobs::get();
  auto samples = read_keep_file(in.keep_file);
  if (!samples) return std::unexpected(samples.error());
  auto sep = separate(*samples);
  if (!sep) return std::unexpected(sep.error());
  // From here the turns share the timeline of the lines and name spans. The samples don't move,
  // which is why line_voice takes the offset off again.
  for (auto& t : sep->turns) {
    t.start_ms += in.resume_offset;
    t.end_ms += in.resume_offset;
  }
  auto read = in.store->with([&](store::NotesStore& s) { return s.get_note(in.note_id); });
  if (!read) return std::unexpected(read.error().text());
  if (!*read) return std::unexpected(std::string("the note is gone"));
  // Read before this pass writes anything, so the segments below still show the speakers and names
  // from earlier.
  const store::Note& note = **read;

  // The highest number used before the resume offset, or 0 without any. New speakers count on from
  // it: after 1 and 2, the first new one is 3.
  std::int64_t previous_max = 0;
  for (const auto& l : note.segments)
    if (l.speaker && l.start_ms < in.resume_offset)
      previous_max = std::max(previous_max, *l.speaker);

  std::vector<store::Line> lines;
  for (const auto& l : note.segments)
    if (l.stream == "system" && l.start_ms >= in.resume_offset) lines.push_back(l);
  auto clusters = clusters_by_turns(sep->turns, lines);
  const auto min_ms = static_cast<std::int64_t>(k.reassign_min_line_s * 1000.0f);
  // With fewer than two centroids there is no other cluster to move a line to, so the embedder
  // isn't called.
  if (sep->centroids.size() >= 2) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Lines with no cluster yet, or one without a centroid, can't be compared.
      if (!clusters[i] || *clusters[i] >= sep->centroids.size()) continue;
      if (lines[i].end_ms - lines[i].start_ms < min_ms) continue;
      auto voice = line_voice(*samples, in.resume_offset, sep->voice, lines[i]);
      if (voice) clusters[i] = voice_check(*clusters[i], *voice, sep->centroids);
    }
  }
  // Runs after the voice check so that lines out of reach copy the corrected clusters.
  fill_from_neighbours(clusters, lines);

  // Clusters in the order the lines first use them. The position here, not the cluster's own
  // index, makes the speaker number: lines in clusters 1, 0, 0 become speakers 1, 2, 2 in a new
  // note.
  std::vector<std::uint32_t> order;
  std::map<std::int64_t, std::int64_t> number_of_line;  // line id -> new speaker number
  std::vector<std::pair<std::int64_t, std::int64_t>> assigned;
  std::map<std::uint32_t, std::int64_t> number_of_cluster;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!clusters[i]) continue;
    auto pos = std::find(order.begin(), order.end(), *clusters[i]);
    if (pos == order.end()) {
      order.push_back(*clusters[i]);
      pos = order.end() - 1;
    }
    const std::int64_t number = previous_max + 1 + (pos - order.begin());
    number_of_cluster[*clusters[i]] = number;
    number_of_line[lines[i].id] = number;
    assigned.emplace_back(lines[i].id, number);
  }

  // Held to the end of the function, so the numbers, the lookup of known names, the suggestions
  // and the renames run under one hold of the mutex.
  std::lock_guard lock(in.store->mutex());
  auto& store = in.store->locked();
  if (auto r = store.set_speakers(in.note_id, assigned); !r)
    return std::unexpected(r.error().text());

  std::map<std::int64_t, std::string> winners;  // speaker number -> voted name
  // A cluster may have turns but no line. It then has no speaker number, and its vote is dropped.
  if (!sep->turns.empty())
    for (const auto& v : name_votes(sep->turns, in.spans, in.participants))
      if (v.name)
        if (auto it = number_of_cluster.find(v.cluster); it != number_of_cluster.end())
          winners[it->second] = *v.name;

  // Names the note's lines already carry. They are kept out of the suggestions and of the
  // last-name step, but a voted name isn't checked against them.
  std::vector<std::string> on_lines;
  for (const auto& l : note.segments)
    if (l.name && std::find(on_lines.begin(), on_lines.end(), *l.name) == on_lines.end())
      on_lines.push_back(*l.name);
  auto listed = [](const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };

  std::vector<std::string> candidates;
  if (!in.participants.empty()) {
    for (const auto& p : in.participants) candidates.push_back(p.name);
  } else {
    auto names = store.speaker_names();
    if (!names) return std::unexpected(names.error().text());
    candidates = std::move(*names);
  }
  std::erase_if(candidates, [&](const std::string& name) {
    return listed(on_lines, name) || is_me(in.participants, name);
  });

  // Pairs of speaker number and name, from neighbouring segments: the first one's text mentions a
  // name and the second one is the reply. The second must have been numbered in this pass, so
  // microphone lines and lines before the resume offset are not taken as replies.
  std::vector<std::pair<std::int64_t, std::string>> hits;
  if (note.segments.size() >= 2 && !candidates.empty()) {
    for (std::size_t i = 0; i + 1 < note.segments.size(); ++i) {
      const auto& first = note.segments[i];
      const auto& second = note.segments[i + 1];
      auto s = number_of_line.find(second.id);
      if (s == number_of_line.end()) continue;
      // The segments hold the numbers from before this pass, so a new number replaces the stored
      // one if there is one.
      std::optional<std::int64_t> first_number = first.speaker;
      if (auto f = number_of_line.find(first.id); f != number_of_line.end())
        first_number = f->second;
      // The same speaker going on in the same stream is not answering anybody.
      if (first.stream == second.stream && first_number == s->second) continue;
      // A plain, case-sensitive text search. A line that mentions several candidates gives a hit
      // for each, in candidate order.
      for (const auto& name : candidates)
        if (first.text.find(name) != std::string::npos) hits.emplace_back(s->second, name);
    }
  }

  std::vector<std::string> unclaimed;
  for (const auto& span : in.spans)
    if (!listed(unclaimed, span.name) && !listed(on_lines, span.name) &&
        !is_me(in.participants, span.name))
      unclaimed.push_back(span.name);

  std::vector<std::int64_t> numbers;
  for (const auto& [cluster, number] : number_of_cluster) numbers.push_back(number);
  // The map is ordered by cluster, so the numbers have to be sorted to settle names from the
  // lowest speaker up.
  std::sort(numbers.begin(), numbers.end());
  std::map<std::int64_t, std::string> named, suggested;
  std::vector<std::string> used;
  for (auto n : numbers)
    if (auto w = winners.find(n); w != winners.end() && !listed(used, w->second)) {
      named[n] = w->second;
      used.push_back(w->second);
    }
  {
    std::vector<std::int64_t> unnamed;
    for (auto n : numbers)
      if (!named.contains(n)) unnamed.push_back(n);
    std::vector<std::string> free;
    for (const auto& name : unclaimed)
      if (!listed(used, name)) free.push_back(name);
    // Inference by elimination, made when exactly one speaker and one shown name are left. With
    // two of either, the match would be a guess.
    if (unnamed.size() == 1 && free.size() == 1) {
      named[unnamed[0]] = free[0];
      used.push_back(free[0]);
    }
  }
  // Votes and elimination go before suggestions. Among the hits the earliest wins: a speaker gets
  // one suggestion and a name goes to one speaker.
  for (const auto& [n, name] : hits) {
    if (named.contains(n) || suggested.contains(n) || listed(used, name)) continue;
    suggested[n] = name;
    used.push_back(name);
  }

  std::vector<std::pair<std::int64_t, std::string>> suggested_pairs(suggested.begin(),
                                                                    suggested.end());
  // Called even with an empty list, unlike the rename below.
  if (auto r = store.suggest_speakers(in.note_id, suggested_pairs); !r)
    return std::unexpected(r.error().text());
  if (!named.empty()) {
    std::vector<std::pair<std::int64_t, std::string>> pairs(named.begin(), named.end());
    if (auto r = store.rename_speakers(in.note_id, pairs); !r)
      return std::unexpected(r.error().text());
  }
  return {};
}

// Turns every outcome of the pass into a log line at most. Removing the file, the timing and the
// event follow whether the pass worked or not.
void speaker_pass_job(SpeakerPassJob job) {
  auto& clock = *job.clock;
  const auto start = clock.now();
  // The keep file holds the other side's voices: it goes however the pass ends.
  struct RemoveKeep {
    std::filesystem::path path;
    ~RemoveKeep() {
      // The error_code form reports a failed removal without throwing, which a destructor must not
      // do.
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } remove_keep{job.input.keep_file};
  std::expected<void, std::string> r;
  // An exception from the separation becomes an ordinary error here, so the steps below still run.
  try {
    r = speaker_pass(job.input, std::move(job.separate));
  } catch (const std::exception& e) {
    r = std::unexpected(std::string(e.what()));
  } catch (...) {
    r = std::unexpected(std::string("unknown failure"));
  }
  if (!r) nlog().warn("notes: speaker separation failed, lines stay Them: {}", r.error());
  {
    // Removes the file before the timing and the event go out. The guard above then finds nothing,
    // which is no error, and remains for an exit by exception.
    std::error_code ec;
    std::filesystem::remove(job.input.keep_file, ec);
  }
  const auto now = clock.now();
  perf::emit("notes_speaker_pass", {{"queue_wait_ms", perf::Duration(start - job.queued)},
                                    {"pass_ms", perf::Duration(now - start)}});
  // The context may be null, and then nobody is told. Otherwise the emitter is called under the
  // live mutex, after a failed pass too.
  if (job.ctx) {
    std::lock_guard lock(job.ctx->live_mutex);
    job.ctx->live.emitter(
        TranscriptEvent{TranscriptEvent::Kind::NoteUpdated, 0, job.input.note_id, {}, 0, 0, {}, 0});
  }
}

}  // namespace quill::notes
