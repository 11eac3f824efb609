/*
 * Runs download_file and ensure_model against the host of testing::World, which can be told to
 * cut, refuse, hold or ignore parts of a request. The Download fixture follows a single file and
 * its partial file; EnsureModel uses a model of three files to cover the cache, the path check,
 * the lock and the stop flag. Outcomes are read from the files on disk, the requests that reached
 * the host and the `hashed` counter. The threaded tests take their order from held requests, so a
 * step runs only after the state it depends on is reached.
 */
#include "engine/voice_model/download.h"

#include <thread>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/voice_model/test_world.h"

namespace quill::engine::voice_model {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::sha_hex;

// Blocks until `path` holds `size` bytes, woken by the folder's change events rather than by
// polling; false when that has not happened within `timeout`.
bool wait_for_size(const fs::path& path, std::uintmax_t size, std::chrono::milliseconds timeout) {
  // Non-blocking, so the loop that drains events ends when the queue is empty instead of hanging
  // in read.
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  bool ok = false;
  // Watching starts before the first size check, so a change between the two still queues an
  // event. The folder is watched because the file may not exist yet; the folder itself must, and
  // download_file creates it before sending its request.
  if (inotify_add_watch(fd, path.parent_path().c_str(), IN_CREATE | IN_MODIFY) >= 0) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::error_code ec;
      // The error code is tested as well because file_size returns the largest uintmax_t on
      // failure, which is a number like any other to the comparison.
      if (fs::file_size(path, ec) == size && !ec) {
        ok = true;
        break;
      }
      // Worked out again on each turn, so a run of unrelated events cannot stretch the wait past
      // `timeout`.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
        char events[4096];
        // What the events say does not matter, since the size is checked again anyway; they are
        // drained so that the next poll waits for a new one.
        while (read(fd, events, sizeof events) > 0) {
        }
      }
    }
  }
  close(fd);
  return ok;
}

// Members are initialised in the order they are declared, and `entry` needs `body` while `dest`
// needs `world`, so they cannot be reordered freely. The body runs through the alphabet, so a
// download resumed one byte off, at 39 instead of 40, would give a different digest.
class Download : public ::testing::Test {
 protected:
  testing::World world;
  HttpClient client = *HttpClient::make();
  std::string body = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
  }();
  FileEntry entry{"sub/model.onnx", sha_hex(body), 100};
  fs::path dest = world.dir() / "parakeet" / "sub" / "model.onnx";
  std::string name = "parakeet/sub/model.onnx";
  std::string url() const { return world.base() + "/models/" + name; }
  std::string range_of_last_request() const {
    auto reqs = world.cloud.requests_to("/models/" + name);
    return reqs.empty() ? "<none>" : reqs.back().header("Range");
  }
  void SetUp() override { world.host.put(name, body); }
};

// The 40 bytes on disk are correct, so the 60 that follow complete the body. The joined file is
// hashed once.
TEST_F(Download, ResumesAPartialFileWithARangeRequest) {
  test::write_text(part_path(dest), body.substr(0, 40));
  std::uint64_t hashed = 0;
  ASSERT_TRUE(download_file(client, url(), dest, entry, hashed));
  EXPECT_EQ(range_of_last_request(), "bytes=40-");
  EXPECT_EQ(test::read_text(dest), body);
  EXPECT_FALSE(fs::exists(part_path(dest)));
  EXPECT_EQ(hashed, 1u);
}

// The transfer fails after 30 bytes, before any hashing, so the counter stays at 0 and the second
// call has 30 bytes to continue from.
TEST_F(Download, AnInterruptedDownloadResumesWhereItStopped) {
  world.host.truncate_next(name, 30);
  std::uint64_t hashed = 0;
  auto first = download_file(client, url(), dest, entry, hashed);
  ASSERT_FALSE(first);
  EXPECT_EQ(fs::file_size(part_path(dest)), 30u);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(hashed, 0u);
  ASSERT_TRUE(download_file(client, url(), dest, entry, hashed));
  EXPECT_EQ(range_of_last_request(), "bytes=30-");
  EXPECT_EQ(test::read_text(dest), body);
}

// The 40 bytes on disk are wrong on purpose. Had the full reply been appended to them, the file
// would hold 140 bytes and fail its digest; a status other than 206 opens it for rewriting.
TEST_F(Download, AHostIgnoringTheRangeGetsTheWholeFileWrittenAfresh) {
  world.host.set_honour_range(false);
  test::write_text(part_path(dest), std::string(40, 'z'));
  std::uint64_t hashed = 0;
  ASSERT_TRUE(download_file(client, url(), dest, entry, hashed));
  EXPECT_EQ(range_of_last_request(), "bytes=40-");
  EXPECT_EQ(test::read_text(dest), body);
}

// 120 bytes are not fewer than the 100 expected, so the offset stays 0 and the old bytes are
// overwritten.
TEST_F(Download, APartialFileAsLargeAsTheWholeStartsAgainWithoutARange) {
  test::write_text(part_path(dest), std::string(120, 'z'));
  std::uint64_t hashed = 0;
  ASSERT_TRUE(download_file(client, url(), dest, entry, hashed));
  EXPECT_EQ(range_of_last_request(), "");
  EXPECT_EQ(test::read_text(dest), body);
}

// The host's 100 bytes have the right length but the wrong content, so the digest alone refuses
// them. The old file survives because the rename comes after that check.
TEST_F(Download, ADigestMismatchDeletesThePartialFileAndKeepsTheOldOne) {
  test::write_text(dest, "old contents");
  world.host.put(name, std::string(100, 'x'));
  std::uint64_t hashed = 0;
  auto r = download_file(client, url(), dest, entry, hashed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sub/model.onnx failed its SHA-256 check");
  EXPECT_FALSE(fs::exists(part_path(dest)));
  EXPECT_EQ(test::read_text(dest), "old contents");
  EXPECT_EQ(hashed, 1u);
  // The next attempt starts from the first byte.
  world.host.put(name, body);
  ASSERT_TRUE(download_file(client, url(), dest, entry, hashed));
  EXPECT_EQ(range_of_last_request(), "");
  EXPECT_EQ(test::read_text(dest), body);
}

// The 503 becomes an error before on_status is called, so the partial file is not even opened.
TEST_F(Download, AnErrorStatusLeavesThePartialFileAlone) {
  test::write_text(part_path(dest), body.substr(0, 10));
  world.host.fail_next(name, 503);
  std::uint64_t hashed = 0;
  auto r = download_file(client, url(), dest, entry, hashed);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("503"), std::string::npos) << r.error();
  EXPECT_EQ(test::read_text(part_path(dest)), body.substr(0, 10));
}

// No chunk arrives for an empty body, so the partial file exists only because on_status opens it.
// The hash and the rename both need that file.
TEST_F(Download, AnEmptyFileIsRequestedWholeAndMovedIntoPlace) {
  world.host.put("parakeet/empty.bin", "");
  FileEntry empty{"empty.bin", sha_hex(""), 0};
  fs::path to = world.dir() / "parakeet" / "empty.bin";
  std::uint64_t hashed = 0;
  ASSERT_TRUE(
      download_file(client, world.base() + "/models/parakeet/empty.bin", to, empty, hashed));
  EXPECT_TRUE(fs::exists(to));
  EXPECT_EQ(fs::file_size(to), 0u);
  EXPECT_EQ(world.cloud.requests_to("/models/parakeet/empty.bin").back().header("Range"), "");
}

class EnsureModel : public ::testing::Test {
 protected:
  testing::World world;
  HttpClient client = *HttpClient::make();
  testing::ModelFiles models = {
      {"parakeet", {{"a.bin", "first file"}, {"b.bin", "second file"}, {"c.bin", "third file"}}}};
  // Built from the same table the tests publish, so the host and the manifest agree until a test
  // changes one of them.
  Manifest manifest = *parse_manifest(testing::manifest_json(models));
  Verified cache;
  std::uint64_t hashed = 0;
  std::expected<void, std::string> ensure(std::string_view id = "parakeet") {
    return ensure_model(client, world.base(), world.dir(), id, manifest, cache, hashed);
  }
  fs::path file(const std::string& p) { return world.dir() / "parakeet" / p; }
};

TEST_F(EnsureModel, HashesWhatTheCacheDoesNotVouchForAndDownloadsWhatIsWrong) {
  world.publish(models);
  test::write_text(file("a.bin"), "first file");  // right
  test::write_text(file("b.bin"), "tampered");    // wrong
  ASSERT_TRUE(ensure());
  EXPECT_EQ(world.requests_to("parakeet/a.bin"), 0u);
  EXPECT_EQ(world.requests_to("parakeet/b.bin"), 1u);
  EXPECT_EQ(world.requests_to("parakeet/c.bin"), 1u);
  EXPECT_EQ(test::read_text(file("b.bin")), "second file");
  // a: one hash; b: a hash and a download; c: a hash attempt and a download.
  EXPECT_EQ(hashed, 5u);
  for (const char* p : {"parakeet/a.bin", "parakeet/b.bin", "parakeet/c.bin"})
    EXPECT_TRUE(cache.files.contains(p)) << p;

  // Everything vouched for now: nothing read, nothing fetched.
  hashed = 0;
  // Cleared together with the counter, so the second pass is judged by its own requests alone.
  world.cloud.clear_requests();
  ASSERT_TRUE(ensure());
  EXPECT_EQ(hashed, 0u);
  EXPECT_TRUE(world.cloud.requests().empty());
}

// a.bin is fetched and recorded before b.bin fails, and that record stays. The loop returns at
// b.bin, so c.bin is not requested.
TEST_F(EnsureModel, StopsAtTheFirstFileThatFails) {
  world.publish(models);
  world.host.fail_next("parakeet/b.bin", 404);
  auto r = ensure();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
  EXPECT_TRUE(cache.files.contains("parakeet/a.bin"));
  EXPECT_FALSE(cache.files.contains("parakeet/b.bin"));
  EXPECT_EQ(world.requests_to("parakeet/c.bin"), 0u);
  EXPECT_FALSE(fs::exists(file("c.bin")));
}

// Digests are computed in lower case and compared exactly. The mismatch deletes the partial file
// and puts nothing in place, so the second attempt meets the same state and gives the same error.
TEST_F(EnsureModel, AnUpperCaseDigestNeverMatches) {
  world.publish(models);
  auto& entry = manifest.models.at("parakeet").files.at(0);
  for (auto& ch : entry.sha256)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "a.bin failed its SHA-256 check");
  }
}

TEST_F(EnsureModel, AModelNotInTheManifestIsAnError) {
  auto r = ensure("embed-small");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "embed-small is not in the manifest");
}

TEST_F(EnsureModel, NothingOutsideTheModelsFolderIsWrittenWhateverTheManifestSays) {
  // A manifest that never went through verification, with paths that climb out.
  const std::pair<std::string, std::string> escapes[] = {{"..", "escape.bin"},
                                                         {"parakeet", "../escape.bin"},
                                                         {"parakeet", "../../escape.bin"},
                                                         {"parakeet", "/tmp/escape.bin"},
                                                         {"a/..", "escape.bin"}};
  // The ids ".." and "a/.." fail the single-part check on model ids. Two of the file paths contain
  // a ".." part, and "/tmp/escape.bin" begins with an empty part.
  for (const auto& [id, path] : escapes) {
    Manifest bad;
    bad.models[id].files.push_back({path, sha_hex("x"), 1});
    // The host offers content that matches the digest, so the path check is what has to prevent
    // the write.
    world.host.put(id + "/" + path, "x");
    auto r = ensure_model(client, world.base(), world.dir(), id, bad, cache, hashed);
    ASSERT_FALSE(r) << id << " " << path;
    EXPECT_EQ(r.error(), "manifest: " + id + " names a path outside the models folder");
  }
  EXPECT_TRUE(world.cloud.requests().empty());
  EXPECT_FALSE(fs::exists(world.temp / "escape.bin"));
  EXPECT_FALSE(fs::exists(world.temp.path().parent_path() / "escape.bin"));
}

TEST_F(EnsureModel, TwoPassesNeverWriteTheSameModelAtOnce) {
  world.publish(models);
  world.host.hold("parakeet/a.bin", 3);
  std::expected<void, std::string> first, second;
  // Each thread gets its own cache and counter because ensure_model locks the model, not the
  // objects passed to it.
  std::thread a([&] {
    Verified c;
    std::uint64_t h = 0;
    first = ensure_model(client, world.base(), world.dir(), "parakeet", manifest, c, h);
  });
  // A held request shows that the first pass already owns the lock, since ensure_model takes it
  // before it sends anything.
  ASSERT_TRUE(world.host.wait_held("parakeet/a.bin"));
  std::thread b([&] {
    Verified c;
    std::uint64_t h = 0;
    second = ensure_model(client, world.base(), world.dir(), "parakeet", manifest, c, h);
  });
  // The second pass waits for the model instead of opening the same partial file. Its waiting
  // shows no state of its own: it is given real time in which a second request would show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(world.host.served("parakeet/a.bin"), 1u);
  world.host.release("parakeet/a.bin");
  a.join();
  b.join();
  EXPECT_FALSE(first);  // its connection was cut while held
  EXPECT_TRUE(second) << second.error();
  // Once the first pass has failed and let go of the lock, the second completes the model,
  // including the file the first left partial.
  EXPECT_EQ(test::read_text(file("a.bin")), "first file");
  EXPECT_EQ(test::read_text(file("c.bin")), "third file");
}

TEST_F(EnsureModel, AStoppedClientEndsTheDownloadAndKeepsThePartialFile) {
  world.publish(models);
  world.host.hold("parakeet/a.bin", 4);
  // Only the copy made by with_stop watches this flag; `client` itself stays usable.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  HttpClient stoppable = client.with_stop(stop);
  std::expected<void, std::string> result;
  std::thread t([&] {
    result =
        ensure_model(stoppable, world.base(), world.dir(), "parakeet", manifest, cache, hashed);
  });
  ASSERT_TRUE(world.host.wait_held("parakeet/a.bin"));
  // The host has sent the first bytes, but they may still be on their way: stop only once they
  // are in the partial file, or the stop can end the transfer before they arrive.
  EXPECT_TRUE(wait_for_size(part_path(file("a.bin")), 4, 10s));
  stop->store(true);
  // Joined while the host still holds the request, so it is the stop flag and not the host's
  // release that ends the transfer.
  t.join();
  world.host.release("parakeet/a.bin");
  EXPECT_FALSE(result);
  // The four bytes sent before the hold, out of "first file", remain for a later pass to resume.
  EXPECT_EQ(test::read_text(part_path(file("a.bin"))), "firs");
}

}  // namespace
}  // namespace quill::engine::voice_model
