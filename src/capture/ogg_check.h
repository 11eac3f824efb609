// Test-only: what libogg finds in an audio file, and the check that it holds whole pages only.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <ogg/ogg.h>

#include "support/audio_fixtures.h"
#include "support/xvfb.h"

namespace quill::audio_store::testing {

inline std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What libogg finds in a file: its pages in order, and the bytes that are no whole page.
struct OggCheck {
  std::size_t pages = 0;
  std::size_t stray_bytes = 0;
  bool in_sequence = true;
  bool ends_stream = false;
  std::int64_t last_granule = 0;
};

inline OggCheck check_ogg(const std::string& data) {
  OggCheck c;
  ogg_sync_state oy;
  ogg_sync_init(&oy);
  char* buffer = ogg_sync_buffer(&oy, static_cast<long>(data.size()));
  std::memcpy(buffer, data.data(), data.size());
  ogg_sync_wrote(&oy, static_cast<long>(data.size()));
  std::size_t whole = 0;
  ogg_page page;
  for (int r; (r = ogg_sync_pageout(&oy, &page)) != 0;) {
    if (r < 0) continue;  // bytes skipped: counted below
    if (ogg_page_pageno(&page) != static_cast<long>(c.pages)) c.in_sequence = false;
    ++c.pages;
    whole += static_cast<std::size_t>(page.header_len + page.body_len);
    c.ends_stream = ogg_page_eos(&page) != 0;
    c.last_granule = ogg_page_granulepos(&page);
  }
  ogg_sync_clear(&oy);
  c.stray_bytes = data.size() - whole;
  return c;
}

// The file is whole pages only, in sequence; complete when it ends the stream.
inline void expect_whole_pages(const std::filesystem::path& file, bool complete) {
  const auto c = check_ogg(contents(file));
  EXPECT_GE(c.pages, 2u);
  EXPECT_EQ(c.stray_bytes, 0u);
  EXPECT_TRUE(c.in_sequence);
  EXPECT_EQ(c.ends_stream, complete);
  if (complete) {
    EXPECT_EQ(test::run_program({"opusinfo", file.string()}), 0);
    std::string out = test::run_capture("opusinfo " + file.string() + " 2>&1").value_or("");
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  }
}

}  // namespace quill::audio_store::testing
