// The meeting store: one connection to "notes.db" (or ":memory:") used under the store's lock.
// Every operation returns its value or a StoreError.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/notes_output.h"
#include "store/pages.h"
#include "store/sqlite.h"
#include "store/store_error.h"
#include "store/text_rules.h"
#include "util/json.h"

namespace quill::util {
class Clock;
}

namespace quill::store {

// The latest schema version of "notes.db". A file of a higher version was made by a newer
// program: it is refused and left exactly as it is.
inline constexpr std::int64_t NOTES_SCHEMA_VERSION = 18;

// Why a file of schema version `version` (above NOTES_SCHEMA_VERSION) is left alone, naming it
// by its file name.
std::string newer_file_text(std::string_view file_name, std::int64_t version);
// The same said of the user's saved meetings, for the sentences the user reads: "Your saved
// meetings were made by a newer Quill (format N; this one reads up to M)".
std::string newer_meetings_text(std::int64_t version);

// Why no meeting can be recorded while the store is held in memory for the run.
inline constexpr std::string_view MEETINGS_REFUSED_UNREADABLE =
    "Quill couldn't open your saved meetings, so a new one wouldn't be kept.";
inline constexpr std::string_view MEETINGS_REFUSED_NEWER =
    "Your saved meetings were made by a newer Quill, so this one can't record meetings.";

// What recovery needs of a meeting's recorded audio (the capture side keeps the files, named for
// the meeting's id).
struct OrphanAudio {
  // The length in ms of the audio recorded for the meeting: 0 when it has none or no sound in
  // it yet; nothing when there is audio that can't be measured (a file that can't be read, or
  // doesn't read as audio), which is not the same as none.
  std::function<std::optional<std::int64_t>(std::int64_t note_id)> length_ms;
  // Removes that audio; called only when its length is 0.
  std::function<void(std::int64_t note_id)> remove;
};

// A meeting that has left recording without a known end (ended_at NULL: its audio couldn't be
// measured when it was closed) keeps in duration_s what is known of its length (its lines' end,
// or 0), and start-up recovery measures it again. Over the notes row aliased n, in SQL:
inline constexpr const char* LENGTH_PENDING_SQL =
    "(n.ended_at IS NULL AND n.status NOT IN ('recording', 'prepared'))";
// Its length is unknown while nothing gives one: no seconds and no line (a meeting kept for its
// audio alone). Readers show it as unknown, never as 0.
inline bool length_unknown(bool pending, std::int64_t duration_s, std::int64_t speakers) {
  return pending && duration_s == 0 && speakers == 0;
}

// One meeting of the list.
struct NoteSummary {
  std::int64_t id = 0;
  std::string title;
  std::optional<std::string> type;
  std::int64_t started_at = 0;
  std::int64_t duration_s = 0;
  std::string status;
  std::vector<std::string> summary;
  std::vector<ActionItem> action_items;
  std::int64_t speakers = 0;
  std::optional<std::int64_t> planned_at;
  bool length_pending = false;  // see LENGTH_PENDING_SQL

  // duration_s is null while the length is unknown (see length_unknown).
  Json to_json() const;
};

// Where a page of the meeting list starts: a meeting's start and id.
using NotesCursor = PageCursor<std::int64_t>;

// Which meetings a page of the list holds.
struct NotesFilter {
  // Kept when its title or one of its summary lines holds the text, trimmed and lower-cased
  // (Unicode's full lower-casing, on both sides); an empty text keeps every meeting.
  std::string search;
  // Only the meetings of this project.
  std::optional<std::int64_t> project;
  // Not this meeting (the one being recorded, which the list shows apart).
  std::optional<std::int64_t> leave_out;
};

// One transcript line as read.
struct Line {
  std::int64_t id = 0;
  std::string stream;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  std::optional<std::int64_t> speaker;
  std::optional<std::string> name;
  std::optional<std::string> suggestion;

  // The label used wherever a transcript is written out with speakers.
  std::string who() const;
  Json to_json() const;
};

struct Participant {
  std::string name;
  std::string origin;
  bool spoke = false;
  bool me = false;

  Json to_json() const;
};

// One whole meeting.
struct Note {
  NoteSummary summary;
  std::optional<std::string> cleanup_mode;
  std::optional<std::string> cleanup_blocked;
  std::vector<Line> segments;
  std::optional<NoteOutput> notes;
  std::optional<std::string> thoughts;
  std::vector<Participant> participants;
  // Not part of the JSON form.
  std::optional<std::string> engine;

  Json to_json() const;
};

// A transcript line to add.
struct NewLine {
  std::string stream;
  std::string raw_text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  float confidence = 0;
};

struct LineEdit {
  std::string previous_text;
  std::optional<std::string> engine;
  std::uint32_t word_total = 0;
};

struct Bookmark {
  std::int64_t at_ms = 0;
  std::optional<std::string> label;
  bool operator==(const Bookmark&) const = default;
};

struct StoredAnswer {
  std::int64_t asked_ms = 0;
  std::string speaker;
  std::string question;
  std::string answer;
  std::vector<Source> sources;
  std::string mode;

  Json to_json() const;
  bool operator==(const StoredAnswer&) const = default;
};

// A published share of a meeting.
struct Share {
  std::string share_id;
  std::string url;
  bool operator==(const Share&) const = default;
};

// The people of a call as the call application showed them.
struct CallPerson {
  std::string name;
  bool is_user = false;
};
struct SpeakingSpan {
  std::string name;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};
struct CallPeople {
  std::vector<CallPerson> people;
  std::vector<SpeakingSpan> spans;
};

// One to-do as listed.
struct TodoItem {
  std::int64_t id = 0;
  std::optional<std::int64_t> note_id;
  std::optional<std::string> note_title;
  std::optional<std::int64_t> note_started_at;
  std::optional<std::int64_t> source_index;
  std::string text;
  std::string owner;
  std::optional<std::string> due_date;
  std::optional<std::string> due_text;
  std::optional<std::int64_t> at_ms;
  std::string notes;
  std::string status;
  double position = 0;
  std::string origin;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at;
  std::vector<std::string> people;

  Json to_json() const;
  // A compact JSON array text.
  static std::string serialize(const std::vector<TodoItem>& items);
};

// Where a page of the to-do list starts: a to-do's position and id.
using TodosCursor = PageCursor<double>;

// Which to-dos a page of the list holds.
struct TodosFilter {
  // Kept when its text, its notes or its meeting's title holds the text, trimmed and lower-cased
  // as NotesFilter's search is; an empty text keeps every to-do.
  std::string search;
  // Only the to-dos of this meeting.
  std::optional<std::int64_t> note_id;
  // Only the user's own open to-dos (owner "me", any case, spaces around) due on or before this
  // day ("YYYY-MM-DD", compared as text): what the To-dos entry's badge counts.
  std::optional<std::string> due_by;
};

struct TodoEvent {
  std::int64_t at = 0;
  std::string actor;
  std::string kind;
  Json detail;  // null when the stored text isn't JSON

  Json to_json() const;
};

// One open suggestion about a to-do.
struct TodoSuggestion {
  std::int64_t id = 0;
  std::int64_t todo_id = 0;
  std::string kind;
  std::string reason;
  std::optional<std::int64_t> source_note_id;
  std::optional<std::string> source_note_title;
  std::optional<std::int64_t> source_note_started_at;
  std::optional<std::int64_t> at_ms;
  std::int64_t created_at = 0;
  std::optional<std::string> due_date;

  Json to_json() const;
};

// Suggestions as the notes service replies with them.
struct DoneReply {
  std::int64_t id = 0;
  std::string reason;
  std::optional<std::int64_t> at_ms;
};
struct DueReply {
  std::int64_t id = 0;
  std::string due;
  std::string reason;
  std::optional<std::int64_t> at_ms;
};
struct FocusPick {
  std::int64_t id = 0;
  std::string reason;
};

struct Project {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> brief;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> archived_at;
  std::int64_t meetings = 0;
  std::int64_t documents = 0;

  Json to_json() const;
};

// Name and brief rules of projects: the trimmed text, or a refusal.
StoreResult<std::string> project_name(std::string_view name);
StoreResult<std::optional<std::string>> project_brief(std::string_view brief);

// Markdown helpers.
std::string format_clock(std::int64_t ms);
std::vector<std::string> transcript_paragraphs(const std::vector<Line>& lines);

// The closed set of id lookups over the link tables.
enum class IdQuery {
  DocumentsOfProject,  // doc_id by project_id
  ProjectsOfNote,      // project_id by note_id
  NotesOfProject,      // note_id by project_id
};

class NotesStore {
 public:
  // Opens or creates the file (or ":memory:"), backs it up before a migration from an old
  // version, and migrates it to the latest schema. A file a newer version made is refused (a
  // newer-file error) before anything is written.
  //
  // Both ways of opening guard the connection from its start (Connection::guard_version): once
  // a newer version has upgraded the file, even while the store is open, every write of every
  // operation is refused with the newer-file text and the file, write-ahead log included, is
  // left byte for byte as it was.
  static StoreResult<NotesStore> open(const std::filesystem::path& path,
                                      const util::Clock* clock = nullptr);
  // The AI-app server's connection: an existing file, read-write, never migrated, and never
  // written when a newer version made it; its transactions hold the write lock from their start.
  static StoreResult<NotesStore> open_existing(const std::filesystem::path& path,
                                               const util::Clock* clock = nullptr);

  static StoreError refused(std::string text) { return StoreError::refused(std::move(text)); }

  // Set on the in-memory stand-in of a file that could not be opened: starting a meeting is
  // refused with this sentence, since its lines would vanish at quit.
  void refuse_meetings(std::string why) { meetings_refused_ = std::move(why); }
  const std::optional<std::string>& meetings_refused() const { return meetings_refused_; }
  // The format version of the file once a newer Quill upgraded it while it was open (every
  // write is refused from then on); none before.
  std::optional<std::int64_t> newer_version() const {
    const auto v = newer_->load();
    return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
  }

  Connection& connection() { return conn_; }
  std::int64_t now_ms() const;

  // Reading. The list is kept from one call to the next while nothing in the file has changed
  // (through this connection or any other).
  StoreResult<std::vector<NoteSummary>> list_notes();
  // At most `limit` meetings of the list's order, those after `after` (from the top without
  // one) that `filter` keeps.
  StoreResult<Page<NoteSummary, std::int64_t>> list_notes_page(
      std::size_t limit, const std::optional<NotesCursor>& after, const NotesFilter& filter = {});
  // The meeting as the list shows it; nothing when there is no such meeting.
  StoreResult<std::optional<NoteSummary>> note_summary(std::int64_t id);
  StoreResult<std::optional<Note>> get_note(std::int64_t id);
  StoreResult<std::vector<std::int64_t>> ids(IdQuery query, std::int64_t param);
  // The meetings the knowledge base takes (knowledge::eligible says so of each): finished
  // ("ready"), cleaned in the cloud and not being converted, not quick voice notes; by id.
  StoreResult<std::vector<std::int64_t>> knowledge_notes();

  // Lifecycle.
  StoreResult<std::int64_t> create_note(std::string_view title, std::int64_t started_at);
  StoreResult<std::int64_t> prepare_note(std::string_view title, std::int64_t started_at,
                                         std::optional<std::int64_t> planned_at);
  StoreResult<bool> start_prepared(std::int64_t id, std::int64_t started_at);
  // Sets the end (none: not known yet, see LENGTH_PENDING_SQL), the length in whole seconds and
  // the status "ready".
  StoreResult<void> finish_note(std::int64_t id, std::optional<std::int64_t> ended_at,
                                std::int64_t duration_ms);
  StoreResult<void> set_status(std::int64_t id, std::string_view status);
  StoreResult<void> set_engine(std::int64_t id, std::string_view engine);
  StoreResult<void> set_type(std::int64_t id, std::string_view type);
  StoreResult<void> set_title(std::int64_t id, std::string_view title);
  StoreResult<void> set_thoughts(std::int64_t id, std::string_view text);
  StoreResult<void> set_planned_at(std::int64_t id, std::optional<std::int64_t> planned_at);
  StoreResult<void> set_cleanup_mode(std::int64_t id, std::string_view mode);
  StoreResult<void> set_cleanup_blocked(std::int64_t id, std::optional<std::string> reason);
  StoreResult<void> add_guard_dropped(std::int64_t id, std::int64_t count);
  StoreResult<std::int64_t> guard_dropped(std::int64_t id);
  StoreResult<bool> back_to_prepared(std::int64_t id);
  StoreResult<std::vector<std::int64_t>> queued_notes();
  StoreResult<std::vector<std::int64_t>> release_processing();
  // Closes meetings left "recording" by a program that is gone, but those in `keep`: one with
  // lines is finished at the later of its last line's end and its audio's length; one without
  // lines is kept when it has audio with sound in it (finished at the audio's length), kept as
  // "prepared" when the user titled it or wrote notes, else deleted together with its audio.
  // When its audio can't be measured (a file or the folder can't be read) a meeting is kept
  // either way, finished at its lines' end (0 without lines) with no known end, so that
  // measure_pending measures it later. Gives the ids of the meetings finished, whose notes must
  // be written; logs what it did to each.
  StoreResult<std::vector<std::int64_t>> close_orphans(const std::vector<std::int64_t>& keep,
                                                       const OrphanAudio& audio = {});
  // Measures again the meetings closed without a known end: where their audio can be measured
  // now, each ends at the latest of its length so far, its last line's end and its audio's
  // length. Gives the ids measured; the others stay as they are, for a later try.
  StoreResult<std::vector<std::int64_t>> measure_pending(const OrphanAudio& audio);

  // Deleting.
  StoreResult<void> delete_note(std::int64_t id, bool keep_todos);
  StoreResult<void> delete_all();

  // Transcript lines.
  StoreResult<std::int64_t> add_segment(std::int64_t note_id, const NewLine& line);
  // Puts the lines added since the last batch into the search index (add_segment does so every
  // LINE_INDEX_BATCH lines, opening the store does it too). Search finds lines either way.
  StoreResult<void> index_new_lines();
  static constexpr std::int64_t LINE_INDEX_BATCH = 128;
  StoreResult<void> set_clean_text(std::int64_t line_id, std::string_view text);
  StoreResult<std::vector<std::int64_t>> uncleaned_ids(std::int64_t note_id);
  StoreResult<LineEdit> edit_line(std::int64_t line_id, std::string_view text);

  // Bookmarks, answers and the documents answers may use.
  StoreResult<std::int64_t> add_bookmark(std::int64_t note_id, std::int64_t at_ms,
                                         std::optional<std::string> label);
  StoreResult<std::vector<Bookmark>> bookmarks(std::int64_t note_id);
  StoreResult<void> add_answer(std::int64_t note_id, const StoredAnswer& answer);
  StoreResult<std::vector<StoredAnswer>> answers(std::int64_t note_id);
  StoreResult<void> delete_answer(std::int64_t note_id, const StoredAnswer& answer);
  StoreResult<std::vector<std::int64_t>> answer_docs(std::int64_t note_id);
  StoreResult<void> set_answer_docs(std::int64_t note_id, const std::vector<std::int64_t>& docs);
  StoreResult<void> forget_document(std::int64_t doc_id);

  // Written notes.
  StoreResult<void> save_notes(std::int64_t note_id, const NoteOutput& output,
                               std::string_view model, std::int64_t generated_at);
  StoreResult<void> update_notes(std::int64_t note_id, const NoteOutput& output);

  // Shares.
  StoreResult<std::optional<Share>> share(std::int64_t note_id);
  StoreResult<void> set_share(std::int64_t note_id, const Share& share);
  StoreResult<std::vector<std::string>> pending_revokes();
  // Forgets a meeting's share once it is gone at the cloud.
  StoreResult<void> forget_share(std::int64_t note_id);
  // Drops a queued id after the cloud revoked it.
  StoreResult<void> revoke_done(std::string_view share_id);

  // Speakers and participants.
  StoreResult<void> set_speakers(std::int64_t note_id,
                                 const std::vector<std::pair<std::int64_t, std::int64_t>>& lines);
  StoreResult<std::vector<std::string>> speaker_names();
  StoreResult<void> suggest_speakers(
      std::int64_t note_id, const std::vector<std::pair<std::int64_t, std::string>>& names);
  StoreResult<void> rename_speakers(std::int64_t note_id,
                                    const std::vector<std::pair<std::int64_t, std::string>>& names);
  StoreResult<std::vector<std::string>> participants(std::int64_t note_id);
  StoreResult<void> save_participants(std::int64_t note_id, const CallPeople& people);
  StoreResult<void> add_people(std::int64_t note_id, const std::vector<std::string>& names);
  StoreResult<std::vector<std::string>> known_people();

  // To-dos.
  StoreResult<std::vector<TodoItem>> todos();
  // At most `limit` to-dos of the list's order (position, then id), those after `after` that
  // `filter` keeps.
  StoreResult<Page<TodoItem, double>> todos_page(std::size_t limit,
                                                 const std::optional<TodosCursor>& after,
                                                 const TodosFilter& filter = {});
  // How many to-dos the filter keeps (the badge's count, without reading them).
  StoreResult<std::int64_t> count_todos(const TodosFilter& filter);
  StoreResult<std::int64_t> add_todo(std::optional<std::int64_t> note_id, std::string_view text,
                                     std::optional<std::string> due_date,
                                     std::optional<std::int64_t> at_ms);
  StoreResult<void> edit_todo(std::int64_t id, std::string_view text);
  StoreResult<void> set_todo_owner(std::int64_t id, std::string_view owner);
  StoreResult<void> set_todos_status(
      const std::vector<std::pair<std::int64_t, std::string>>& changes);
  StoreResult<void> set_todos_due(
      const std::vector<std::pair<std::int64_t, std::optional<std::string>>>& changes);
  StoreResult<void> move_todo(std::int64_t id, double position);
  StoreResult<std::vector<TodoEvent>> todo_events(std::int64_t id);

  // To-do suggestions and focus.
  StoreResult<std::vector<TodoItem>> askable_todos();
  StoreResult<std::vector<TodoItem>> done_candidates(std::int64_t note_id);
  StoreResult<void> suggest_done(std::int64_t note_id, const std::vector<DoneReply>& items);
  StoreResult<void> suggest_due(std::int64_t note_id, const std::vector<DueReply>& items);
  StoreResult<std::vector<TodoSuggestion>> suggestions();
  StoreResult<void> accept_suggestion(std::int64_t id);
  StoreResult<void> dismiss_suggestion(std::int64_t id);
  StoreResult<void> set_focus(const std::vector<FocusPick>& picks);

  // Projects.
  StoreResult<std::int64_t> create_project(std::string_view name, std::string_view brief,
                                           std::int64_t created_at);
  StoreResult<void> rename_project(std::int64_t id, std::string_view name);
  StoreResult<void> set_project_brief(std::int64_t id, std::string_view brief);
  StoreResult<void> archive_project(std::int64_t id, std::int64_t at);
  StoreResult<void> restore_project(std::int64_t id);
  StoreResult<void> delete_project(std::int64_t id);
  StoreResult<void> set_note_projects(std::int64_t note_id, const std::vector<std::int64_t>& ids);
  StoreResult<std::vector<Project>> list_projects(bool include_archived);

  // The meeting as one Markdown text; nothing when there is no such meeting or no notes yet.
  StoreResult<std::optional<std::string>> note_markdown(std::int64_t note_id);

 private:
  NotesStore(Connection conn, const util::Clock* clock,
             std::shared_ptr<std::atomic<std::int64_t>> newer)
      : conn_(std::move(conn)), clock_(clock), newer_(std::move(newer)) {}
  Connection conn_;
  const util::Clock* clock_ = nullptr;
  std::optional<std::string> meetings_refused_;
  // The version the connection's guard last found above the program's (0: none).
  std::shared_ptr<std::atomic<std::int64_t>> newer_;

  // The meeting list as last read outside a transaction, with this connection's change count,
  // the file's data version and the latest list change it holds at that moment.
  struct ListCache {
    std::vector<NoteSummary> notes;
    std::int64_t changes = 0;
    std::int64_t data_version = 0;
    std::int64_t seq = 0;
  };
  StoreResult<bool> refresh_list(ListCache& cache);
  std::optional<ListCache> list_cache_;
  // The insert of add_segment(), prepared on first use.
  std::optional<Statement> add_line_;
};

// Shared routines of the store (usable inside an open transaction on `conn`).
std::int64_t now_ms(const util::Clock* clock = nullptr);
// The local calendar date of a meeting's start; "no rows" when the meeting doesn't exist.
StoreResult<Date> meeting_date(Connection& conn, std::int64_t note_id);
StoreResult<void> log_todo_event(Connection& conn, std::int64_t todo_id, std::string_view actor,
                                 std::string_view kind, const Json& detail, std::int64_t at);
// Brings a meeting's to-dos in line with its action items.
StoreResult<void> sync_action_items(Connection& conn, std::int64_t note_id,
                                    const std::vector<ActionItem>& items, std::int64_t now);
// The first column of every row as ids.
SqlResult<std::vector<std::int64_t>> column_ids(Statement& stmt);

}  // namespace quill::store
