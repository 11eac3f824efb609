/*
 * Answers posted screenshots with JSON lines derived from the images themselves, or with bytes a
 * test has scripted. The handler checks the authorisation, then the body's digest, and only then
 * describes each screenshot with the help of jpeg_size(). script() turns a Stream into timed
 * pieces and hands them to the fake cloud for the same path. The route refers to `ai`, which must
 * outlive it.
 */
#include "support/fake_cloud_screen.h"

#include <fmt/format.h>

#include "util/crypto.h"
#include "util/json.h"

namespace quill::test {
namespace {

using util::Json;

std::string describe(const std::string& base64) {
  auto bytes = util::base64_decode(base64);
  if (!bytes) return "not base64";
  const std::string jpeg(bytes->begin(), bytes->end());
  auto size = FakeScreenStream::jpeg_size(jpeg);
  if (!size) return "not a JPEG";
  return fmt::format("JPEG {}x{}", size->first, size->second);
}

}  // namespace

FakeScreenStream::FakeScreenStream(FakeCloud& cloud, FakeAi& ai) : cloud_(cloud) {
  cloud_.server().Post(PATH, [&ai](const httplib::Request& req, httplib::Response& res) {
    if (!ai.authorised(req, res)) return;
    if (req.get_header_value("x-amz-content-sha256") != util::hex(util::sha256(req.body))) {
      res.status = 400;
      res.set_content(R"({"message":"digest mismatch"})", "application/json");
      return;
    }
    const Json request = util::parse_or(req.body, Json());
    std::vector<std::string> seen;
    // Without a screenshots array `seen` stays empty, and the answer is just the done item.
    if (request.is_object() && request.contains("screenshots") && request["screenshots"].is_array())
      for (const auto& shot : request["screenshots"])
        seen.push_back(shot.is_string() ? describe(shot.get<std::string>()) : "not a text");
    std::string out;
    std::string joined;
    for (const auto& s : seen) {
      out += util::to_compact(Json{{"text", s + " "}}) + "\n";
      joined += (joined.empty() ? "" : ", ") + s;
    }
    out += util::to_compact(
               Json{{"done", Json{{"problem", joined}, {"formattedAnswer", "Seen: " + joined}}}}) +
           "\n";
    res.set_content(out, "application/x-ndjson");
  });
}

std::string FakeScreenStream::url() const { return cloud_.base_url() + PATH; }

void FakeScreenStream::script(const Stream& stream) {
  FakeCloud::Scripted reply;
  reply.status = stream.status;
  reply.content_type = "application/x-ndjson";
  std::size_t from = 0;
  for (std::size_t cut : stream.cuts) {
    // Cuts must rise and lie inside the bytes; others are skipped. For 10 bytes, cuts 3, 3, 12 and
    // 7 give pieces of 3, 4 and 3 bytes.
    if (cut <= from || cut >= stream.bytes.size()) continue;
    reply.pieces.push_back({from == 0 ? std::chrono::milliseconds(0) : stream.pause,
                            stream.bytes.substr(from, cut - from)});
    from = cut;
  }
  // The rest is always sent as a last piece; with no usable cut it is the whole body, without a
  // pause.
  reply.pieces.push_back(
      {from == 0 ? std::chrono::milliseconds(0) : stream.pause, stream.bytes.substr(from)});
  reply.cut_after = stream.cut_after;
  reply.never_end = stream.never_end;
  cloud_.script(PATH, std::move(reply));
}

std::optional<std::pair<int, int>> FakeScreenStream::jpeg_size(const std::string& jpeg) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  if (jpeg.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
  std::size_t i = 2;
  // Walks the segments up to the frame header. The bound keeps every byte read below, up to i + 8,
  // inside the string.
  while (i + 9 < jpeg.size()) {
    if (byte(i) != 0xFF) return std::nullopt;
    const unsigned marker = byte(i + 1);
    const std::size_t length = (byte(i + 2) << 8) | byte(i + 3);
    // C4, C8 and CC lie in the same range but don't start a frame.
    const bool sof =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // Height comes before width, high byte first: 01 E0 02 80 means 480 high and 640 wide.
      const int height = (byte(i + 5) << 8) | byte(i + 6);
      const int width = (byte(i + 7) << 8) | byte(i + 8);
      return std::pair{width, height};
    }
    // The length counts its own two bytes but not the two of the marker.
    i += 2 + length;
  }
  return std::nullopt;
}

}  // namespace quill::test
