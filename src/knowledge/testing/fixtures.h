// Test-only helpers of the knowledge base: PDFs drawn with cairo, encrypted copies made with
// qpdf, .docx files zipped with libzip, a scripted embedder and a model folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "knowledge/extract.h"
#include "knowledge/kb.h"
#include "knowledge/model.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quill::knowledge::testing {

// Text blocks as the extractors make them.
inline TextBlock body(std::string text, std::optional<std::uint32_t> page = std::nullopt) {
  return TextBlock{std::move(text), page, false};
}
inline TextBlock heading(std::string text, std::optional<std::uint32_t> page = std::nullopt) {
  return TextBlock{std::move(text), page, true};
}

// One run of text at a place on a page (points from the top-left corner; y is the baseline).
struct TextAt {
  double x = 72;
  double y = 72;
  double size = 12;
  std::string text;
};
using PdfPage = std::vector<TextAt>;

inline void make_pdf(const std::filesystem::path& path, const std::vector<PdfPage>& pages) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  for (const auto& page : pages) {
    for (const auto& t : page) {
      cairo_set_font_size(cr, t.size);
      cairo_move_to(cr, t.x, t.y);
      cairo_show_text(cr, t.text.c_str());
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
}

// Lines of body text, one per TextAt, 14 points apart.
inline PdfPage text_lines(const std::vector<std::string>& lines, double top = 100) {
  PdfPage page;
  for (std::size_t i = 0; i < lines.size(); ++i)
    page.push_back(TextAt{72, top + 14.0 * static_cast<double>(i), 10, lines[i]});
  return page;
}

inline int run_qpdf(const std::vector<std::string>& args) {
  std::string cmd = "'" QUILL_QPDF "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

// An AES-256 encrypted copy with the given user password (empty: opens without one).
inline void encrypt_pdf(const std::filesystem::path& in, const std::filesystem::path& out,
                        const std::string& user_password) {
  ASSERT_EQ(run_qpdf({"--encrypt", user_password, "owner-secret", "256", "--", in.string(),
                      out.string()}),
            0);
}

// A ZIP archive holding the given entries (name to bytes), deflated or stored as they are.
inline void make_zip(const std::filesystem::path& path,
                     const std::map<std::string, std::string>& entries, bool stored = false) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, bytes] : entries) {
    // libzip reads the buffer when the archive is closed; the map outlives that.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    ASSERT_NE(src, nullptr);
    const zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    if (stored) {
      ASSERT_EQ(zip_set_file_compression(z, index, ZIP_CM_STORE, 0), 0);
    }
  }
  ASSERT_EQ(zip_close(z), 0);
}

inline std::string word_xml(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
         "<w:body>" +
         body + "</w:body></w:document>";
}

inline void make_docx(const std::filesystem::path& path, const std::string& body) {
  make_zip(path, {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", word_xml(body)}});
}

// A unit vector made from a text: the same text always gives the same vector.
inline std::vector<float> text_vector(const std::string& text, std::size_t dim = 4) {
  std::vector<float> v(dim, 0.0f);
  for (std::size_t i = 0; i < text.size(); ++i)
    v[i % dim] += static_cast<float>(static_cast<unsigned char>(text[i]));
  float norm = 0;
  for (float x : v) norm += x * x;
  norm = std::sqrt(norm);
  for (float& x : v) x = norm > 0 ? x / norm : 0.5f;
  return v;
}

// An embedder whose answers a test chooses.
class ScriptedEmbedder : public Embedder {
 public:
  std::expected<Vectors, std::string> embed(std::span<const std::string> texts) override {
    ++calls;
    if (before_embed) before_embed();
    if (!fail_with.empty()) return std::unexpected(fail_with);
    Vectors out;
    for (const auto& t : texts) out.push_back(text_vector(t + salt));
    if (short_by > 0 && out.size() >= short_by) out.resize(out.size() - short_by);
    return out;
  }

  std::atomic<int> calls{0};
  std::string fail_with;
  std::size_t short_by = 0;
  std::string salt;  // tells two "models" apart
  std::function<void()> before_embed;
};

// A models folder whose "embed-small/model.onnx" is `bytes` long (its size names the model).
inline void write_model_file(const std::filesystem::path& models, std::size_t bytes) {
  std::filesystem::create_directories(models / "embed-small");
  test::write_text(models / "embed-small" / "model.onnx", std::string(bytes, 'm'));
}

inline Model::Loader scripted_loader(std::shared_ptr<ScriptedEmbedder> embedder,
                                     std::atomic<int>* loads = nullptr) {
  return
      [embedder, loads](
          const std::filesystem::path&) -> std::expected<std::shared_ptr<Embedder>, std::string> {
        if (loads) ++*loads;
        return std::static_pointer_cast<Embedder>(embedder);
      };
}

inline KbHandle open_kb(const std::filesystem::path& path) {
  auto kb = Kb::open(path.string());
  EXPECT_TRUE(kb.has_value()) << (kb ? "" : kb.error().text());
  return store::make_shared_store(std::move(*kb));
}

inline KbHandle memory_kb() { return open_kb(":memory:"); }

// Waits (real time, at most 10 s) until `done` holds.
using test::eventually;

inline std::int64_t count(const KbHandle& kb, const std::string& sql) {
  return kb->with(
      [&](Kb& k) { return k.connection().query_value<std::int64_t>(sql).value_or(-1); });
}

}  // namespace quill::knowledge::testing
