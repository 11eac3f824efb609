// Reading a file chosen for the knowledge base into text blocks: paragraphs in reading order,
// each marked as a heading or not, numbered by page for PDF files. Four kinds of file are read:
// PDF, Word (.docx), Markdown and plain text. Every failure is a short text for the user.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::knowledge {

class FileType {
 public:
  enum Code : std::uint8_t { Pdf = 0, Word = 1, Markdown = 2, Text = 3 };
  constexpr FileType(Code code) : code_(code) {}  // NOLINT: implicit on purpose
  constexpr operator Code() const { return code_; }
  // From the file name's extension, without regard to case.
  static std::optional<FileType> of(const std::filesystem::path& path);
  // "pdf", "docx", "md" or "txt".
  std::string_view metric_name() const;

 private:
  Code code_;
};

struct TextBlock {
  std::string text;  // words separated by single spaces, never empty
  std::optional<std::uint32_t> page;
  bool heading = false;
  bool operator==(const TextBlock&) const = default;
};

// The largest "word/document.xml" that is read.
inline constexpr std::size_t WORD_XML_LIMIT = 67'108'864;

std::expected<std::vector<TextBlock>, std::string> extract(const std::filesystem::path& path);

// Cuts a text into blocks at empty lines (and, with `markdown`, at "#" headings).
std::vector<TextBlock> text_blocks(std::string_view text, bool markdown,
                                   std::optional<std::uint32_t> page);

// The capitals rule of PDF headings: at most 6 words, at least 3 upper-case letters and no
// lower-case letter.
bool is_pdf_heading(std::string_view text);

// The paragraphs of a Word document's "word/document.xml".
std::expected<std::vector<TextBlock>, std::string> word_blocks(std::string_view xml);

// Reads a PDF from memory; the pages rendered before the first page that fails.
std::expected<std::vector<TextBlock>, std::string> pdf_blocks(const std::string& bytes);

// Collects the text of one PDF page from the positions, widths and sizes of its characters.
class PageText {
 public:
  struct Matrix {
    double m11 = 1, m12 = 0, m21 = 0, m22 = 1, m31 = 0, m32 = 0;
  };

  // A page whose media box runs from `y_low` to `y_high`.
  void start_page(double y_low, double y_high);
  void start_word() { word_start_ = true; }
  // One character with its text rendering matrix, width (in text space) and font size.
  void output_character(const Matrix& t, double width, double font_size, std::string_view c);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  double last_end_ = 0.0;
  double last_y_ = 0.0;
  Matrix flip_;
  std::uint32_t zero_width_ = 0;
  bool word_start_ = false;
};

}  // namespace quill::knowledge
