// How much sound a meeting's audio files hold, read back from the files themselves: what the
// start-up recovery of a meeting left recording goes by.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "store/notes_store.h"

namespace quill::audio_store {

// The length in ms of an Ogg Opus file: the granule position of its last whole page (pages are
// checked, so a torn end is skipped) less the pre-skip of its header. 0 for a file with headers
// and no sound yet, or an empty file; nothing when it can't be read as Ogg Opus.
std::optional<std::int64_t> opus_length_ms(const std::filesystem::path& file);

// Recovery's view of the recorded audio in `folder`: a meeting's files are those named for it
// (see belongs_to) and last written at or after its start, so a file left by another meeting is
// never counted or removed as its. The length is the sum of its files' lengths; removal takes
// only files without sound.
store::OrphanAudio orphan_audio(std::filesystem::path folder);

}  // namespace quill::audio_store
