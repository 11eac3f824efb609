/*
 * Feeds small hand-made inputs to the file reader and compares the blocks, page text or error text
 * that come back. Most checks flatten the block list with describe, so one string comparison
 * covers kind, page, text and order. PageText gets synthetic characters, the Word parser gets XML
 * strings, and whole files are built in a temporary directory and read through extract, which
 * picks the reader by extension. The damaged PDFs are made by editing an uncompressed copy as
 * text. The last test needs a process of its own, because it hides the shared library that reads
 * PDF and Word files.
 */
#include "knowledge/extract.h"

#include <cmath>

#include <gtest/gtest.h>

#include "knowledge/document_readers.h"
#include "knowledge/testing/fixtures.h"
#include "support/fresh_process.h"
#include "support/temp_dir.h"
#include "util/shared_library.h"

namespace quill::knowledge {
namespace {

using testing::make_docx;
using testing::make_pdf;
using testing::TextAt;

using testing::body;
using testing::heading;

// Writes one line per block: H or B for heading or body, the page or "-" when there is none, then
// the text. A heading on page 1 reads "H1:SUMMARY OF FINDINGS", a Markdown paragraph "B-:body".
std::string describe(const std::vector<TextBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks)
    out += (b.heading ? "H" : "B") + (b.page ? std::to_string(*b.page) : std::string("-")) + ":" +
           b.text + "\n";
  return out;
}

TEST(FileTypes, ByExtension) {
  struct Case {
    std::string name;
    std::optional<FileType> type;
  };
  // The edge cases follow std::filesystem: a name that only starts with a dot, like ".md", has no
  // extension, "trailing." has the bare extension ".", and a dot in a directory name doesn't
  // count.
  const std::vector<Case> cases = {
      {"Report.PDF", FileType::Pdf},
      {"a.docx", FileType::Word},
      {"notes.markdown", FileType::Markdown},
      {"x.Md", FileType::Markdown},
      {"plain.TEXT", FileType::Text},
      {"README", std::nullopt},
      {".md", std::nullopt},
      {"data.csv", std::nullopt},
      {"trailing.", std::nullopt},
      {"dir.pdf/inner.txt", FileType::Text},
  };
  for (const auto& c : cases) {
    auto got = FileType::of(c.name);
    EXPECT_EQ(got.has_value(), c.type.has_value()) << c.name;
    // EXPECT_EQ lets the test go on after a mismatch, so both optionals are checked before they
    // are dereferenced.
    if (got && c.type) {
      EXPECT_EQ(FileType::Code(*got), FileType::Code(*c.type)) << c.name;
    }
  }
}

TEST(Extract, UnsupportedTypesNameTheExtensionAsWritten) {
  test::TempDir dir;
  // README has no extension at all, yet its message still ends in a dot; the other two keep the
  // case of the file name.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"README", "unsupported file type: ."},
           {"data.CSV", "unsupported file type: .CSV"},
           {"notes.rtf", "unsupported file type: .rtf"}}) {
    test::write_text(dir / name, "hello");
    EXPECT_EQ(extract(dir / name).error(), text);
  }
}

TEST(Extract, TextAndMarkdownBlocks) {
  struct Case {
    std::string text;
    bool markdown;
    std::vector<TextBlock> expected;
  };
  // A "#" makes a heading only with white space after it, so "#tag line" stays in the paragraph. A
  // bare "##" gives no block but still parts "one" from "two". Closing "#" marks are kept as text,
  // and a heading ends at its line without needing an empty line after it.
  const std::vector<Case> cases = {
      {"a\n\nb\nc", false, {body("a"), body("b c")}},
      {"# Title\nIntro line\n#tag line", true, {heading("Title"), body("Intro line #tag line")}},
      {"# Title\nIntro line\n#tag line", false, {body("# Title Intro line #tag line")}},
      {"one\n##\ntwo", true, {body("one"), body("two")}},
      {"## Plan ##\r\n  spaced \t  out  \r\n", true, {heading("Plan ##"), body("spaced out")}},
      {"\n\n   \n", false, {}},
      {"x\u00A0y\u2003z", false, {body("x y z")}},  // Unicode white space splits words
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(text_blocks(c.text, c.markdown, std::nullopt)), describe(c.expected))
        << c.text;
}

TEST(Extract, ReadsTextFilesAndReportsReadErrors) {
  test::TempDir dir;
  test::write_text(dir / "n.md", "# Head\nbody");
  EXPECT_EQ(describe(extract(dir / "n.md").value()), "H-:Head\nB-:body\n");
  // The bytes FF and FE can't occur in UTF-8, so the whole file is refused rather than read up to
  // them.
  test::write_text(dir / "bad.txt", "ok \xff\xfe not utf-8");
  EXPECT_FALSE(extract(dir / "bad.txt").has_value());
  EXPECT_EQ(extract(dir / "missing.txt").error(), "No such file or directory");
  EXPECT_EQ(extract(dir / "missing.pdf").error(), "No such file or directory");
  EXPECT_EQ(extract(dir / "missing.docx").error(), "No such file or directory");
}

TEST(Extract, PdfHeadingRule) {
  // Each refusal breaks one part of the rule: "Q3" has one capital, the seven number words are one
  // too many, "ABC d" has enough capitals but also a small letter, and the year range has no
  // letters. "A.B.C." passes as a single word with exactly three capitals, and the French line
  // shows that accented capitals aren't taken for small letters.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ANNUAL REPORT 2024", true},
      {"Annual Report", false},
      {"Q3", false},
      {"ONE TWO THREE FOUR FIVE SIX SEVEN", false},
      {"ONE TWO THREE FOUR FIVE SIX", true},
      {"ÉTÉ À PARIS", true},
      {"ABC d", false},
      {"A.B.C.", true},
      {"2024 – 2025", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_pdf_heading(text), expected) << text;
}

// ---------------------------------------------------------------------------------------------
// PageText with synthetic characters

PageText::Matrix at(double x, double y_from_bottom) {
  // The scale stays at 1 and only the position moves, so a character's advance is simply its width
  // times the font size.
  PageText::Matrix m;
  m.m31 = x;
  m.m32 = y_from_bottom;
  return m;
}

// Shows a word of one-point-wide characters starting at x on the given baseline.
void word(PageText& page, const std::string& text, double x, double y, double size = 10) {
  // The step of size * 0.5 equals the drawn width, so letters touch and gaps arise only between
  // words: "HEAD" at 100 with size 10 ends at 100 + 4 * 5 = 120. The text is cut byte by byte, so
  // it must be ASCII.
  page.start_word();
  for (std::size_t i = 0; i < text.size(); ++i)
    page.output_character(at(x + static_cast<double>(i) * size * 0.5, y), 0.5, size,
                          text.substr(i, 1));
}

TEST(PageText, SpacesLinesAndParagraphs) {
  PageText page;
  page.start_page(0, 800);
  word(page, "HEAD", 100, 700);   // the first character of a page starts with an empty line
  word(page, "ING", 130, 700);    // gap of 10 after HEAD ended at 120: a space
  word(page, "glued", 145, 700);  // ended at 145: no space
  word(page, "next", 100, 688);   // 12 lower, to the left: one line feed
  word(page, "para", 72, 660);    // 28 lower (> 15) and to the left: an empty line
  EXPECT_EQ(page.text(), "\n\nHEAD INGglued\nnext\n\npara");
}

TEST(PageText, ZeroWidthCharactersWidenTheSpaceGap) {
  PageText page;
  page.start_page(0, 800);
  page.start_word();
  // The letter ends at 100 + 0.5 * 10 = 105. The "b" at 111 leaves a gap of 6, too small after the
  // combining mark, and ends at 116; the "c" at 125 leaves 9 and gets its space.
  page.output_character(at(100, 700), 0.5, 10, "a");
  page.output_character(at(105, 700), 0.0, 10, "\u0301");  // a combining mark: no width
  // last_end is 105; after one zero-width character a space needs a gap over 7.
  word(page, "b", 111, 700);
  word(page, "c", 125, 700);  // the count starts again with each word
  EXPECT_EQ(page.text(), "\n\na\u0301b c");

  PageText spaces;
  spaces.start_page(0, 800);
  spaces.start_word();
  // A gap of only 2 (105 to 107) is enough here. The result has two spaces: the character itself
  // and the one added for the gap.
  spaces.output_character(at(100, 700), 0.5, 10, "a");
  spaces.output_character(at(105, 700), 0.0, 10, " ");  // a space of no width doesn't count
  word(spaces, "b", 107, 700);
  EXPECT_EQ(spaces.text(), "\n\na  b");
}

TEST(PageText, SizeThatIsNotANumberAddsNoBreaks) {
  PageText::Matrix odd = at(100, 700);
  // The root of a negative number is NaN, and every ordering comparison with NaN is false, so no
  // threshold counts as passed. The "y" is therefore glued to the "x" although it starts 200 to
  // its left.
  odd.m22 = -1;  // a negative product under the root
  PageText page;
  page.start_page(0, 800);
  page.start_word();
  page.output_character(at(300, 700), 0.5, 10, "x");
  page.start_word();
  page.output_character(odd, 0.5, 10, "y");
  EXPECT_EQ(page.text(), "\n\nxy");
}

// ---------------------------------------------------------------------------------------------
// PDF files

std::vector<testing::PdfPage> report_pages() {
  // The title meets the capitals rule with three words and 17 capitals. The paragraph below it is
  // drawn as two lines, which must come back joined by a space as one block.
  testing::PdfPage first = {TextAt{120, 80, 12, "SUMMARY OF FINDINGS"}};
  auto para =
      testing::text_lines({"The first finding is that the", "pilot went well overall."}, 120);
  first.insert(first.end(), para.begin(), para.end());
  return {first, testing::text_lines({"Page two has its own text."}),
          testing::text_lines({"And page three ends it."})};
}

TEST(PdfFiles, HeadingsBlocksAndPages) {
  test::TempDir dir;
  make_pdf(dir / "report.pdf", report_pages());
  auto blocks = extract(dir / "report.pdf");
  ASSERT_TRUE(blocks) << blocks.error();
  EXPECT_EQ(describe(*blocks),
            "H1:SUMMARY OF FINDINGS\n"
            "B1:The first finding is that the pilot went well overall.\n"
            "B2:Page two has its own text.\n"
            "B3:And page three ends it.\n");
}

TEST(PdfFiles, EncryptedWithEmptyPasswordIsReadAndWithARealOneIsRefused) {
  test::TempDir dir;
  make_pdf(dir / "plain.pdf", report_pages());
  testing::encrypt_pdf(dir / "plain.pdf", dir / "open.pdf", "");
  testing::encrypt_pdf(dir / "plain.pdf", dir / "locked.pdf", "user-secret");
  // Compared with the unencrypted file's result, so opening with the empty password must lose
  // neither text, headings nor page numbers.
  EXPECT_EQ(describe(extract(dir / "open.pdf").value()),
            describe(extract(dir / "plain.pdf").value()));
  auto locked = extract(dir / "locked.pdf");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().starts_with("not a readable PDF: ")) << locked.error();
}

TEST(PdfFiles, NotAPdf) {
  test::TempDir dir;
  test::write_text(dir / "fake.pdf", "this is no PDF at all");
  auto r = extract(dir / "fake.pdf");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("not a readable PDF: ")) << r.error();
}

// Replaces the page object numbered `object` of an uncompressed (QDF) file by a number, so the
// page tree names something that is no page.
void break_object(const std::filesystem::path& qdf, int object) {
  std::string text = test::read_text(qdf);
  // The leading line feed keeps object 3 from matching inside "13 0 obj". ASSERT_NE returns from
  // the function it stands in, which is why these helpers return void.
  const std::string head = "\n" + std::to_string(object) + " 0 obj\n";
  auto start = text.find(head);
  ASSERT_NE(start, std::string::npos);
  auto end = text.find("endobj", start);
  // Only what lies between the header line and "endobj" is swapped, so the object still exists
  // under its number. The file's table of byte offsets isn't updated for the new length.
  text.replace(start + head.size(), end - start - head.size(), "42\n");
  test::write_text(qdf, text);
}

// Empties the page tree's list of pages while its count still says 3: no page can be had.
void empty_kids(const std::filesystem::path& qdf) {
  std::string text = test::read_text(qdf);
  // Changes the first /Kids array in the file, from its name through the closing bracket.
  auto kids = text.find("/Kids [");
  ASSERT_NE(kids, std::string::npos);
  auto end = text.find(']', kids);
  text.replace(kids, end - kids + 1, "/Kids [ ]");
  test::write_text(qdf, text);
}

// The object numbers of the pages of a QDF file, in page order (qpdf writes "%% Page n" notes).
std::vector<int> page_objects(const std::filesystem::path& qdf) {
  const std::string text = test::read_text(qdf);
  std::vector<int> out;
  for (std::size_t at = text.find("%% Page "); at != std::string::npos;
       at = text.find("%% Page ", at + 1)) {
    // The object header is the first " 0 obj" after the note, and its number starts right after
    // the line feed before it. For "\n12 0 obj" the piece between the two positions is "12".
    auto obj = text.find(" 0 obj", at);
    auto line = text.rfind('\n', obj);
    out.push_back(std::stoi(text.substr(line + 1, obj - line - 1)));
  }
  return out;
}

TEST(PdfFiles, PagesUpToTheFirstBrokenOne) {
  test::TempDir dir;
  make_pdf(dir / "plain.pdf", report_pages());
  // The helpers search the file as plain text, so objects must not be packed into compressed
  // object streams, where their headers would not appear.
  ASSERT_EQ(testing::run_qpdf({"--qdf", "--object-streams=disable", (dir / "plain.pdf").string(),
                               (dir / "qdf.pdf").string()}),
            0);
  const auto pages = page_objects(dir / "qdf.pdf");
  ASSERT_EQ(pages.size(), 3u);

  // Each kind of damage starts from a fresh copy of the intact file.
  std::filesystem::copy_file(dir / "qdf.pdf", dir / "third.pdf");
  break_object(dir / "third.pdf", pages[2]);
  auto blocks = extract(dir / "third.pdf");
  ASSERT_TRUE(blocks) << blocks.error();
  // A broken third page is not an error: pages one and two are returned as a success.
  EXPECT_EQ(describe(*blocks),
            "H1:SUMMARY OF FINDINGS\n"
            "B1:The first finding is that the pilot went well overall.\n"
            "B2:Page two has its own text.\n");

  std::filesystem::copy_file(dir / "qdf.pdf", dir / "first.pdf");
  empty_kids(dir / "first.pdf");
  auto none = extract(dir / "first.pdf");
  // With no page to read, the result is an empty list and not an error, unlike a file that isn't a
  // PDF at all.
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty()) << describe(*none);
}

// ---------------------------------------------------------------------------------------------
// Word files

TEST(WordFiles, RunsBreaksStylesAndReferences) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<TextBlock> expected;
  };
  // Runs join with nothing between them, while a break or a tab becomes a space. Style names match
  // without regard to case, and elements are known by their local name whatever the prefix. Both
  // numeric references name the same character, as 8364 is hexadecimal 20AC. For nested paragraphs
  // the start of the inner one discards "outer", and its end leaves "inner" in place, so the outer
  // paragraph closes with "innerrest". An empty paragraph gives no block.
  const std::vector<Case> cases = {
      {"heading runs and a break",
       R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>Intro</w:t></w:r>)"
       R"(<w:r><w:t>duction</w:t><w:br/><w:t>Text</w:t></w:r></w:p>)",
       {heading("Introduction Text")}},
      {"title style, then a plain paragraph",
       R"(<w:p><w:pPr><w:pStyle w:val="TITLE"/></w:pPr><w:r><w:t>Plan</w:t></w:r></w:p>)"
       R"(<w:p><w:pPr><w:pStyle w:val="Normal"/></w:pPr><w:r><w:t>Body</w:t></w:r></w:p>)",
       {heading("Plan"), body("Body")}},
      {"spaces kept inside runs",
       R"(<w:p><w:r><w:t xml:space="preserve">Hello </w:t></w:r><w:r><w:t>world</w:t>)"
       R"(<w:tab/><w:t>again</w:t></w:r></w:p>)",
       {body("Hello world again")}},
      {"references",
       R"(<w:p><w:r><w:t>Fish &amp; chips &#8364;5 &#x20AC;6 &lt;&gt;&quot;&apos; &nbsp;x</w:t></w:r></w:p>)",
       {body("Fish & chips \u20AC5 \u20AC6 <>\"' x")}},
      {"only text of t elements",
       R"(<w:p><w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText>)"
       R"(<w:t>kept</w:t></w:r></w:p><w:p/>)",
       {body("kept")}},
      {"a paragraph inside another",
       R"(<w:p><w:r><w:t>outer</w:t></w:r><w:p><w:r><w:t>inner</w:t></w:r></w:p>)"
       R"(<w:r><w:t>rest</w:t></w:r></w:p>)",
       {body("inner"), body("innerrest")}},  // runs join with nothing between them
      {"other namespace prefixes",
       R"(<x:p xmlns:x="urn:x"><x:pPr><x:pStyle x:val="heading 2"/></x:pPr><x:t>Named</x:t></x:p>)",
       {heading("Named")}},
  };
  for (const auto& c : cases) {
    auto got = word_blocks(testing::word_xml(c.body));
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(describe(*got), describe(c.expected)) << c.name;
  }
}

TEST(WordFiles, ReadsTheDocumentEntry) {
  test::TempDir dir;
  make_docx(dir / "a.DOCX", "<w:p><w:r><w:t>From the file</w:t></w:r></w:p>");
  EXPECT_EQ(describe(extract(dir / "a.DOCX").value()), "B-:From the file\n");

  // A valid archive without "word/document.xml" gets the same prefix as a file that is no archive.
  testing::make_zip(dir / "no-body.docx", {{"word/other.xml", "<x/>"}});
  auto missing = extract(dir / "no-body.docx");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("not a readable Word file: ")) << missing.error();

  test::write_text(dir / "not-zip.docx", "plain text");
  auto not_zip = extract(dir / "not-zip.docx");
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(not_zip.error().starts_with("not a readable Word file: ")) << not_zip.error();

  testing::make_zip(dir / "broken.docx", {{"word/document.xml", "<w:p><w:t>open"}});
  auto broken = extract(dir / "broken.docx");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("not a readable Word file: ")) << broken.error();

  // In UTF-8 the byte E9 opens a three-byte character, but "<" follows it, so the entry isn't
  // valid text.
  testing::make_zip(dir / "latin1.docx", {{"word/document.xml", "<w:t>caf\xe9</w:t>"}});
  EXPECT_TRUE(extract(dir / "latin1.docx").error().starts_with("not a readable Word file: "));
}

TEST(WordFiles, SizeCapOfTheDocumentEntry) {
  test::TempDir dir;
  const std::string head = testing::word_xml("<w:p><w:r><w:t>Fits</w:t></w:r></w:p>");
  // Padding goes between the root's closing tag and the end: white space after the document.
  std::string exact = head + std::string(WORD_XML_LIMIT - head.size(), ' ');
  // The limit is inclusive: an entry of exactly 67,108,864 bytes is read, and one more space makes
  // it too large. That message comes without the "not a readable Word file" prefix.
  ASSERT_EQ(exact.size(), WORD_XML_LIMIT);
  testing::make_zip(dir / "exact.docx", {{"word/document.xml", exact}}, true);
  EXPECT_EQ(describe(extract(dir / "exact.docx").value()), "B-:Fits\n");
  exact.push_back(' ');
  testing::make_zip(dir / "over.docx", {{"word/document.xml", exact}}, true);
  EXPECT_EQ(extract(dir / "over.docx").error(), "This Word file is too large to read");
}

TEST(WordFiles, EntitiesAreNeverExpanded) {
  std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY lol "lol">)";
  std::string prev = "lol";
  // Each level refers ten times to the one below, so nine levels would expand to a billion copies
  // of "lol", some 3 GB of text.
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&" + prev + ";";
    laughs += "\">";
    prev = "lol" + std::to_string(i);
  }
  laughs += R"(<!ENTITY secret SYSTEM "file:///etc/hostname">]>)";
  laughs += R"(<w:document xmlns:w="urn:w"><w:body><w:p><w:r><w:t>a&lol9;b&secret;c</w:t>)"
            R"(</w:r></w:p></w:body></w:document>)";
  auto got = word_blocks(laughs);
  ASSERT_TRUE(got) << got.error();
  // References to declared entities vanish, both the nested one and the one naming a file, and the
  // text around them closes up.
  EXPECT_EQ(describe(*got), "B-:abc\n");
}

// PDF and Word files are read by a module opened on the first such file; without it (or a
// library it needs) they fail with a text that says so, and the other kinds are still read.
TEST(Extract, WithoutTheDocumentModulePdfAndWordFilesSayWhy) {
  test::TempDir dir;
  make_pdf(dir / "report.pdf", report_pages());
  make_docx(dir / "notes.docx", "<w:p><w:r><w:t>From the file</w:t></w:r></w:p>");
  test::write_text(dir / "notes.md", "# Plan\nShip it.\n");
  // Tests run earlier in this process may have opened the module already, so hiding it must happen
  // in a process that has read no such file yet.
  test::in_fresh_process([&] {
    util::hide_shared_library_for_tests(documents::MODULE);
    const std::string missing =
        "PDF and Word reading isn't available: libquill-documents.so: cannot open shared object "
        "file: hidden by the test";
    auto pdf = extract(dir / "report.pdf");
    auto word = extract(dir / "notes.docx");
    auto markdown = extract(dir / "notes.md");
    // Calling error() on a result that holds a value is undefined, so successes are sorted out
    // before the messages are compared.
    if (pdf || word) return std::string("a PDF or Word file was read");
    if (!markdown) return "Markdown: " + markdown.error();
    return test::expect_text("PDF", pdf.error(), missing) +
           test::expect_text("Word", word.error(), missing) +
           test::expect_text("Markdown", describe(*markdown), "H-:Plan\nB-:Ship it.\n");
  });
}

}  // namespace
}  // namespace quill::knowledge
