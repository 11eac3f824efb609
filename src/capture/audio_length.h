// How much sound a meeting's audio files hold, read back from the files themselves: what the
// start-up recovery of a meeting left recording goes by.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "store/notes_store.h"

namespace quill::audio_store {

// The length in ms of an Ogg Opus file: the granule position of its last whole page (pages are
// checked, so a torn end is skipped) less the pre-skip of its header. 0 for a file with headers
// and no sound yet, or an empty file; why not, when it can't be read or doesn't read as Ogg Opus.
std::expected<std::int64_t, std::string> opus_length_ms(const std::filesystem::path& file);

// Recovery's view of the recorded audio in `folder`: a meeting's files are those named for its
// id (see belongs_to), whenever they were written; files of older versions are named the same
// way. (The store never gives a new meeting the id of one it had before, so no other meeting's
// file carries the name.) The length is the sum of its files' lengths, and unknown when one of
// them can't be measured (each such file is logged); removal takes only files without sound.
// A folder that doesn't exist holds no audio; one that exists but can't be listed (a file or a
// dangling link in its place, as with a disk not mounted, or no right to read it) makes every
// length unknown, logged with the folder and why.
store::OrphanAudio orphan_audio(std::filesystem::path folder);

}  // namespace quill::audio_store
