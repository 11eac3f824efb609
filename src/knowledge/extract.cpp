/*
 * Turns a document into text blocks, choosing the way by the file's extension in extract(). Plain
 * text and Markdown go straight to text_blocks, which splits them at blank lines and headings. A
 * PDF takes a detour: PageText rebuilds each page's lines from character positions, and the result
 * goes through the same text_blocks page by page. Word XML arrives as events at WordWalk, which
 * makes one block for each paragraph that has text. Errors travel up as text meant to be shown.
 */
#include "knowledge/extract.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "knowledge/document_readers.h"
#include "knowledge/utf8.h"
#include "util/text.h"

namespace quill::knowledge {

namespace {

// The extension as written: the text after the last dot of the file name; none for a name whose
// only dot is its first character.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  // "archive.tar.gz" gives "gz" and ".txt" gives none, while "notes." gives an empty extension,
  // which is not the same as none.
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::expected<std::string, std::string> read_all(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    // A short read means either the end of the file or an error, and only ferror tells them apart.
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return std::unexpected(std::string(std::strerror(errno)));
      break;
    }
  }
  return out;
}

}  // namespace

// Judges by the name alone, ignoring case, so "A.PDF" is a PDF whatever it contains. An extension
// that isn't valid UTF-8 counts as unknown.
std::optional<FileType> FileType::of(const std::filesystem::path& path) {
  auto ext = extension_of(path);
  if (!ext || !valid_utf8(*ext)) return std::nullopt;
  const std::string lower = util::to_lower(*ext);
  if (lower == "pdf") return FileType::Pdf;
  if (lower == "docx") return FileType::Word;
  if (lower == "md" || lower == "markdown") return FileType::Markdown;
  if (lower == "txt" || lower == "text") return FileType::Text;
  return std::nullopt;
}

std::string_view FileType::metric_name() const {
  switch (code_) {
    case Pdf:
      return "pdf";
    case Word:
      return "docx";
    case Markdown:
      return "md";
    case Text:
      break;
  }
  return "txt";
}

// ---------------------------------------------------------------------------------------------
// Plain text and Markdown

std::vector<TextBlock> text_blocks(std::string_view text, bool markdown,
                                   std::optional<std::uint32_t> page) {
  std::vector<TextBlock> blocks;
  // Consecutive non-empty lines gather here, joined by spaces, until a blank line, a heading or
  // the end of the text closes the paragraph.
  std::string pending;
  // Text that comes out of join_words empty adds no block, so repeated blank lines leave no trace.
  auto close = [&](std::string_view lines, bool heading) {
    std::string joined = join_words(lines);
    if (!joined.empty()) blocks.push_back(TextBlock{std::move(joined), page, heading});
  };
  std::size_t from = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', from);
    const std::string line = util::trim(
        text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    // A heading needs a space or the end of the line after its hashes: "# Title" is one, "#tag"
    // stays paragraph text. The pending paragraph is closed first to keep the blocks in reading
    // order, so "Intro", "# A", "B" on three lines give three blocks.
    if (markdown && hashes > 0 && (hashes == line.size() || line[hashes] == ' ')) {
      close(pending, false);
      pending.clear();
      close(std::string_view(line).substr(hashes), true);
    } else if (line.empty()) {
      close(pending, false);
      pending.clear();
    } else {
      if (!pending.empty()) pending.push_back(' ');
      pending.append(line);
    }
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  close(pending, false);
  return blocks;
}

// A heading has at most six words, no lowercase letter and at least three uppercase ones. "PART
// II" passes with six capitals; "Q4 2024" fails with one, as does a line of digits.
bool is_pdf_heading(std::string_view text) {
  if (split_words(text).size() > 6) return false;
  std::size_t upper = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = decode_utf8(text, i);
    if (is_lowercase(c)) return false;
    if (is_uppercase(c)) ++upper;
    i += len;
  }
  return upper >= 3;
}

// ---------------------------------------------------------------------------------------------
// PDF

void PageText::start_page(double y_low, double y_high) {
  // An end position far to the right keeps the page's first character from getting a space in
  // front of it.
  last_end_ = 100000.0;
  flip_ = Matrix{1, 0, 0, -1, 0, y_high - y_low};
}

// Appends one character, first working out from its position whether a line break or a space
// belongs before it. `width` is a fraction of the font size, which is why it is multiplied by
// `size` to get the right edge.
void PageText::output_character(const Matrix& t, double width, double font_size,
                                std::string_view c) {
  const double x = t.m31 * flip_.m11 + t.m32 * flip_.m21 + flip_.m31;
  const double y = t.m31 * flip_.m12 + t.m32 * flip_.m22 + flip_.m32;
  const double size = std::sqrt((t.m12 + t.m22) * font_size * (t.m11 + t.m21) * font_size);
  // Separators are considered only at the start of a word; later characters of the word are
  // appended directly, whatever the gaps between them.
  if (word_start_) {
    const double dy = std::fabs(y - last_y_);
    // Both line tests can fire, and two line breaks make the blank line that text_blocks splits
    // at. At size 10, a word back at the left and 12 away vertically passes only the second test
    // (12 > 5) and stays in the paragraph; at 20 away it passes both (20 > 15) and starts a new
    // block.
    if (dy > 1.5 * size) text_.push_back('\n');
    if (x < last_end_ && dy > 0.5 * size) text_.push_back('\n');
    // At size 10 a gap above 1 gives a space. Each zero-width character since the last word start
    // raises that by 6, because such characters don't advance last_end_.
    if (x > last_end_ + (0.6 * zero_width_ + 0.1) * size) text_.push_back(' ');
    zero_width_ = 0;
  }
  text_.append(c);
  if (width == 0.0 && c != " ") ++zero_width_;
  word_start_ = false;
  last_y_ = y;
  last_end_ = x + width * size;
}

namespace {

// The text of one page through PageText.
std::string page_text(const documents::PdfPage& page) {
  PageText out;
  out.start_page(0.0, page.height);
  const double h = page.height;
  for (const auto& word : page.words) {
    out.start_word();
    const double size = word.font_size;
    const std::string& text = word.text;
    std::size_t glyph = 0;
    for (std::size_t i = 0; i < text.size(); ++glyph) {
      auto [c, len] = decode_utf8(text, i);
      (void)c;
      // `glyph` counts characters while `i` counts bytes, so a multi-byte character still takes
      // just one box.
      const documents::PdfBox r =
          glyph < word.boxes.size() ? word.boxes[glyph] : documents::PdfBox{};
      PageText::Matrix t;
      t.m31 = r.x;
      // start_page's flip undoes this subtraction: with height 800 and bottom 700, m32 is 100 and
      // y becomes 700 again. Only distances between y values matter to PageText.
      t.m32 = h - r.bottom;
      // A font size of zero would divide by zero, so such characters count as having no width.
      const double width = size > 0 ? r.width / size : 0.0;
      out.output_character(t, width, size, std::string_view(text).substr(i, len));
      i += len;
    }
  }
  return out.text();
}

}  // namespace

// Gathers the text of the pages before building blocks, so an error on a later page discards the
// earlier ones too.
std::expected<std::vector<TextBlock>, std::string> pdf_blocks(const std::string& bytes) {
  const auto& readers = documents::readers();
  if (!readers) return std::unexpected(readers.error());
  std::vector<std::string> pages;
  auto read = (*readers)->pdf_pages(
      bytes, [&](const documents::PdfPage& page) { pages.push_back(page_text(page)); });
  if (!read) {
    if (!read.error().reason) return std::unexpected(std::string("not a readable PDF"));
    return std::unexpected("not a readable PDF: " + *read.error().reason);
  }
  std::vector<TextBlock> blocks;
  // Page numbers start at 1, and a page without text still takes its number. Splitting page by
  // page means no paragraph runs across a page break. Without Markdown text_blocks marks no
  // headings, so they are decided here.
  for (std::size_t p = 0; p < pages.size(); ++p)
    for (auto& block : text_blocks(pages[p], false, static_cast<std::uint32_t>(p + 1))) {
      block.heading = is_pdf_heading(block.text);
      blocks.push_back(std::move(block));
    }
  return blocks;
}

// ---------------------------------------------------------------------------------------------
// Word

namespace {

// Drops the namespace prefix, so "w:pStyle" is matched as "pStyle" whichever prefix the file
// declares.
std::string_view local_name(std::string_view name) {
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Appends text whose references were left as written: the five predefined ones and character
// references become their characters, any other reference nothing.
void append_decoded(std::string& out, std::string_view raw) {
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '&') {
      const std::size_t amp = raw.find('&', i);
      const std::size_t end = amp == std::string_view::npos ? raw.size() : amp;
      out.append(raw.substr(i, end - i));
      i = end;
      continue;
    }
    const std::size_t semi = raw.find(';', i);
    // With no semicolon left nothing more can be a reference, so the rest is kept as written,
    // ampersand included.
    if (semi == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    const std::string_view ref = raw.substr(i + 1, semi - i - 1);
    // Moving past the semicolon before decoding lets each `continue` below drop a bad reference
    // without looping on it.
    i = semi + 1;
    if (ref == "amp") {
      out.push_back('&');
    } else if (ref == "lt") {
      out.push_back('<');
    } else if (ref == "gt") {
      out.push_back('>');
    } else if (ref == "quot") {
      out.push_back('"');
    } else if (ref == "apos") {
      out.push_back('\'');
    } else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      // Eight digits at most fit in 32 bits even as hexadecimal (FFFFFFFF), so the sum below can't
      // overflow. For "x41" it runs 4, then 4 * 16 + 1 = 65, the letter A.
      if (digits.empty() || digits.size() > 8) continue;
      std::uint32_t value = 0;
      bool ok = true;
      for (char d : digits) {
        int v = -1;
        if (d >= '0' && d <= '9')
          v = d - '0';
        else if (hex && d >= 'a' && d <= 'f')
          v = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F')
          v = d - 'A' + 10;
        if (v < 0) {
          ok = false;
          break;
        }
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      }
      // Zero is dropped, and so are surrogates and values above 0x10FFFF, which have no valid
      // UTF-8 form.
      if (!ok || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) continue;
      append_utf8(out, static_cast<char32_t>(value));
    }
  }
}

// The paragraphs of the document from the XML reader's events.
struct WordWalk : documents::XmlSink {
  std::vector<TextBlock> blocks;
  std::string paragraph;
  // Reset at each paragraph's start, set by the style element inside it and read at its end.
  bool heading = false;
  bool in_text = false;

  void element_rule(std::string_view name, std::span<const documents::XmlAttribute> attributes) {
    if (name == "p") {
      paragraph.clear();
      heading = false;
    } else if (name == "br" || name == "cr" || name == "tab") {
      // A break or tab becomes a space, so that the words on either side don't run together.
      paragraph.push_back(' ');
    } else if (name == "pStyle") {
      heading = false;
      for (const auto& [attr, value] : attributes) {
        if (local_name(attr) != "val") continue;
        const std::string lower = util::to_lower(value);
        // "Heading1" and "Title" mark a heading, "Subtitle" doesn't. Only the first "val"
        // attribute is looked at.
        heading = lower.starts_with("heading") || lower == "title";
        break;
      }
    }
  }

  void start(std::string_view element, std::span<const documents::XmlAttribute> attributes,
             bool empty) override {
    const std::string_view name = local_name(element);
    // An empty element leaves the in-text flag alone.
    if (!empty) in_text = name == "t";
    element_rule(name, attributes);
  }

  // A paragraph element without children sends no end event and so never makes a block.
  void end(std::string_view element) override {
    const std::string_view name = local_name(element);
    if (name == "p") {
      std::string text = join_words(paragraph);
      if (!text.empty()) blocks.push_back(TextBlock{std::move(text), std::nullopt, heading});
    } else if (name == "t") {
      in_text = false;
    }
  }

  void text(std::string_view raw) override {
    // Text outside a "t" element, such as white space between tags, is dropped.
    if (in_text) append_decoded(paragraph, raw);
  }
};

}  // namespace

std::expected<std::vector<TextBlock>, std::string> word_blocks(std::string_view xml) {
  const auto& readers = documents::readers();
  if (!readers) return std::unexpected(readers.error());
  WordWalk walk;
  if (auto read = (*readers)->xml_events(xml, walk); !read)
    return std::unexpected("not a readable Word file: " + read.error());
  // A member isn't moved implicitly on return; without std::move the blocks would be copied.
  return std::move(walk.blocks);
}

namespace {

std::expected<std::string, std::string> read_word_xml(const std::filesystem::path& path) {
  const auto& readers = documents::readers();
  if (!readers) return std::unexpected(readers.error());
  auto out = (*readers)->word_document_xml(path, WORD_XML_LIMIT);
  if (!out) return std::unexpected("not a readable Word file: " + out.error());
  // The reader delivers up to one byte more than the limit, which is how a file over it is told
  // from one that fits exactly.
  if (out->size() > WORD_XML_LIMIT)
    return std::unexpected(std::string("This Word file is too large to read"));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::expected<std::vector<TextBlock>, std::string> extract(const std::filesystem::path& path) {
  auto type = FileType::of(path);
  if (!type) {
    // "a.xyz" is reported as ".xyz"; a missing extension or one that isn't UTF-8 leaves just the
    // dot.
    auto ext = extension_of(path);
    return std::unexpected("unsupported file type: ." +
                           (ext && valid_utf8(*ext) ? *ext : std::string()));
  }
  switch (*type) {
    case FileType::Markdown:
    case FileType::Text: {
      auto text = read_all(path);
      if (!text) return std::unexpected(text.error());
      if (!valid_utf8(*text))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
      return text_blocks(*text, *type == FileType::Markdown, std::nullopt);
    }
    case FileType::Pdf: {
      auto bytes = read_all(path);
      if (!bytes) return std::unexpected(bytes.error());
      return pdf_blocks(*bytes);
    }
    case FileType::Word: {
      // Opened first, so that a missing or unreadable file reports the system's own text.
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"),
                                                        std::fclose);
      // Only whether the file opens matters here; read_word_xml opens the path again itself.
      if (!f) return std::unexpected(std::string(std::strerror(errno)));
      auto xml = read_word_xml(path);
      if (!xml) return std::unexpected(xml.error());
      if (!valid_utf8(*xml))
        return std::unexpected(
            std::string("not a readable Word file: invalid UTF-8 in word/document.xml"));
      return word_blocks(*xml);
    }
  }
  // Each case above returns, so this is reached only for a type without a case.
  return std::unexpected(std::string("unsupported file type: ."));
}

}  // namespace quill::knowledge
