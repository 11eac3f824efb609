// The document-reading module (libquill-documents.so): poppler, libzip and pugixml behind the
// table of knowledge/document_readers.h. It exports only quill_document_readers.
#include <algorithm>
#include <memory>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <pugixml.hpp>
#include <zip.h>

#include "knowledge/document_readers.h"

namespace quill::knowledge::documents {
namespace {

// The PDF reader's complaints, kept per thread so that a failed load can say what went wrong.
thread_local std::string t_pdf_error;

void keep_pdf_error(const std::string& message, void*) { t_pdf_error = message; }

// The words and boxes of one page; false when the page can't be had.
bool read_page(const poppler::document& doc, int index, PdfPage& out) {
  std::unique_ptr<poppler::page> page(doc.create_page(index));
  if (!page) return false;
  out.height = page->page_rect(poppler::media_box).height();
  out.words.clear();
  for (const auto& box : page->text_list(poppler::page::text_list_include_font)) {
    PdfWord word;
    const auto utf8 = box.text().to_utf8();
    word.text.assign(utf8.begin(), utf8.end());
    word.font_size = box.get_font_size();
    // A character takes at least one byte, so this covers every character; the reader gives an
    // empty box past its last.
    word.boxes.reserve(word.text.size());
    for (std::size_t glyph = 0; glyph < word.text.size(); ++glyph) {
      const auto r = box.char_bbox(glyph);
      word.boxes.push_back(PdfBox{r.x(), r.bottom(), r.width()});
    }
    out.words.push_back(std::move(word));
  }
  return true;
}

std::expected<void, PdfRefusal> pdf_pages(const std::string& bytes,
                                          const std::function<void(const PdfPage&)>& each) {
  static const bool hooked = [] {
    poppler::set_debug_error_function(keep_pdf_error, nullptr);
    return true;
  }();
  (void)hooked;
  t_pdf_error.clear();
  auto refused = [](std::string_view fallback) {
    return std::unexpected(PdfRefusal{t_pdf_error.empty() ? std::string(fallback) : t_pdf_error});
  };
  try {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
        bytes.data(), static_cast<int>(bytes.size()), std::string(), std::string()));
    if (!doc) return refused("the document could not be loaded");
    if (doc->is_locked()) {
      t_pdf_error.clear();
      (void)doc->unlock(std::string(), std::string());
      if (doc->is_locked()) return refused("the document needs a password");
    }
    PdfPage page;
    for (int index = 0; read_page(*doc, index, page); ++index) each(page);
  } catch (...) {
    return std::unexpected(PdfRefusal{});
  }
  return {};
}

std::expected<std::string, std::string> word_document_xml(const std::filesystem::path& path,
                                                          std::size_t limit) {
  int err = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!archive) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return std::unexpected(std::move(text));
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> owner(archive, zip_discard);
  zip_file_t* entry = zip_fopen(archive, "word/document.xml", 0);
  if (!entry) return std::unexpected(std::string(zip_error_strerror(zip_get_error(archive))));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry_owner(entry, zip_fclose);
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    const std::size_t room = limit + 1 - out.size();
    const zip_int64_t n = zip_fread(entry, buf, std::min(room, sizeof buf));
    if (n < 0) return std::unexpected(std::string(zip_error_strerror(zip_file_get_error(entry))));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Walks the tree in document order without recursion (the nesting depth is the file's).
void walk(const pugi::xml_node& root, XmlSink& sink) {
  struct Frame {
    pugi::xml_node node;
    bool entered;
  };
  std::vector<Frame> stack;
  std::vector<XmlAttribute> attributes;
  for (auto child = root.last_child(); child; child = child.previous_sibling())
    stack.push_back({child, false});
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    const auto& node = frame.node;
    if (node.type() == pugi::node_pcdata) {
      sink.text(node.value());
      continue;
    }
    if (node.type() != pugi::node_element) continue;
    if (frame.entered) {
      sink.end(node.name());
      continue;
    }
    attributes.clear();
    for (auto attr : node.attributes()) attributes.emplace_back(attr.name(), attr.value());
    const bool empty = !node.first_child();
    sink.start(node.name(), attributes, empty);
    if (empty) continue;
    stack.push_back({node, true});
    for (auto child = node.last_child(); child; child = child.previous_sibling())
      stack.push_back({child, false});
  }
}

std::expected<void, std::string> xml_events(std::string_view xml, XmlSink& sink) {
  pugi::xml_document doc;
  // No escape processing (references reach the sink as written, so no entity is ever expanded),
  // no document type declaration, white-space text kept, line ends normalised.
  const unsigned flags = pugi::parse_ws_pcdata | pugi::parse_eol;
  const auto result = doc.load_buffer(xml.data(), xml.size(), flags, pugi::encoding_utf8);
  if (!result)
    return std::unexpected(std::string(result.description()) + " at offset " +
                           std::to_string(result.offset));
  walk(doc, sink);
  return {};
}

const Readers READERS{pdf_pages, word_document_xml, xml_events};

}  // namespace
}  // namespace quill::knowledge::documents

extern "C" __attribute__((visibility("default"))) const quill::knowledge::documents::Readers*
quill_document_readers() {
  return &quill::knowledge::documents::READERS;
}
