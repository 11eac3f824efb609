// The readers of PDF and Word files, in a module of their own (libquill-documents.so, beside the
// desktop library) that links poppler, libzip and pugixml and is opened when the first such file
// is read, so a program that never imports a document maps none of them. The module only turns
// files into plain data: the pages' words with their boxes, the bytes of "word/document.xml" and
// the events of an XML text. How text is taken from them is extract.cpp's.
//
// The module is built with the program and only ever loaded by it, so C++ types cross between
// them.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::knowledge::documents {

inline constexpr const char* MODULE = "libquill-documents.so";
// The one function the module exports: it gives the table below.
inline constexpr const char* ENTRY = "quill_document_readers";

// One character's box on a PDF page, in the page's own coordinates (y grows upwards).
struct PdfBox {
  double x = 0, bottom = 0, width = 0;
};

// A word of a PDF page as the PDF reader lays it out: its text (UTF-8), its font size and the
// box of each character, the n-th character's at boxes[n]; characters past the last box have
// none (an empty box).
struct PdfWord {
  std::string text;
  double font_size = 0;
  std::vector<PdfBox> boxes;
};

struct PdfPage {
  double height = 0;  // of the media box
  std::vector<PdfWord> words;
};

// Why a PDF wasn't read: the PDF reader's reason when it refused the file (it can't be loaded,
// it stays locked), none when it broke down while reading a page.
struct PdfRefusal {
  std::optional<std::string> reason;
};

// An attribute of an XML element: its name and its value as written.
using XmlAttribute = std::pair<std::string_view, std::string_view>;

// The events of an XML text in document order. Names are the names as written (with any
// prefix); text is as written, references left undecoded.
class XmlSink {
 public:
  virtual ~XmlSink() = default;
  // An element; `empty` when it has no children at all, and then no end() follows.
  virtual void start(std::string_view name, std::span<const XmlAttribute> attributes,
                     bool empty) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view raw) = 0;
};

struct Readers {
  // Loads a PDF from its bytes (decrypting it with the empty password when it is encrypted) and
  // hands its pages, first to last, to `page`, up to the first that can't be read.
  std::expected<void, PdfRefusal> (*pdf_pages)(const std::string& bytes,
                                               const std::function<void(const PdfPage&)>& page);
  // The decompressed bytes of the entry "word/document.xml" of the ZIP archive at `path`, at
  // most `limit` + 1 of them; the ZIP reader's error text otherwise.
  std::expected<std::string, std::string> (*word_document_xml)(const std::filesystem::path& path,
                                                               std::size_t limit);
  // Reads an XML text without a document type and without expanding references, handing its
  // elements and text to `sink`; the XML reader's error text ("... at offset N") otherwise.
  std::expected<void, std::string> (*xml_events)(std::string_view xml, XmlSink& sink);
};

// The module's readers, opened on first use (once for the process). Fails with "PDF and Word
// reading isn't available: <the loader's reason>", which names the file that is missing (the
// module, or a library it needs).
const std::expected<const Readers*, std::string>& readers();

}  // namespace quill::knowledge::documents
