// String resources: reading "qn_res_str.h" into an engine's table, the
// lookup that replaces the core's, where the file is looked for, what a bad
// or missing file does, and the shipped file itself.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "open_descriptors.h"
#include "qn_system_internal.h"
#include "qn_test_paths.h"
#include "system_engine.h"
#include "text_match.h"

// The child run in StartStageWithABadFile gets this process's whole environment, plus one variable
// that marks it as the child.
extern char** environ;

namespace qn::test {
namespace {

using ::testing::IsEmpty;

// The exact texts the loader and the lookup report. kNotFound is pushed for an unknown code or a
// missing table, kBadCode for a line whose code can't be read, and kLoadCaption is the caption of
// every load message box.
constexpr const char* kNotFound = "String code not found in core string resource request.";
constexpr const char* kBadCode = "Invalid constant sint in string resource file.";
constexpr const char* kLoadCaption = "String resource load error.";

// One table row as the tests compare it. The defaulted == compares code and text, so vectors of
// rows are equal only in the same order.
struct row {
    uint64_t code;
    std::string text;
    bool operator==(const row&) const = default;
};

// GoogleTest finds this PrintTo by argument lookup and uses it in failure messages, showing the
// code in hexadecimal.
void PrintTo(const row& r, std::ostream* os) { *os << "{0x" << std::hex << r.code << std::dec << ", \"" << r.text << "\"}"; }

// Reads the whole file in binary mode, so "\r\n" and byte-order marks come back as they are. A
// file that can't be opened reads as an empty string.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode keeps "\r\n" in test files as written. The temporary stream is flushed and closed at
// the end of the statement, before the file is loaded.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

fs::path shipped_file() { return program_folder() / "qn_res_str.h"; }

// The shipped file's texts, read apart from the loader.
std::map<uint64_t, std::string> shipped_texts()
{
    // Codes are parsed with base 0, so "0x" prefixes are read as hexadecimal. A code that appears
    // twice keeps its last text in the map.
    std::map<uint64_t, std::string> texts;
    std::istringstream in(read_file(shipped_file()));
    for (std::string line; std::getline(in, line);)
        if (auto m = match_whole(line, R"(^#define\s+\S+\s+(\S+)\s+//\s*(.*)$)"))
            texts[std::stoull((*m)[1], nullptr, 0)] = (*m)[2];
    return texts;
}

// A table made as the start stage makes it, with the system module's lookup
// installed.
class StringResources : public EngineCase {
protected:
    // Column 0 holds codes and column 1 holds texts, with the table owning the strings. rows(),
    // start_lookups and the checks at 703 rely on these column indices.
    void SetUp() override
    {
        EngineCase::SetUp();
        auto& t = e->list.table;
        table = t.create(engine(), "core_string_resource_table");
        t.column_add(engine(), table, qn_datum_with_type(0, QN_TYPE_UINT), "String Code");
        t.column_add(engine(), table, qn_datum_with_type(QN_DATUM_OWNS, QN_TYPE_STR), "String");
        sys::install_string_resource(engine());
    }
    // The lookup's table pointer is cleared before the table is destroyed, so it never points at
    // freed memory between tests.
    void TearDown() override
    {
        e->local.str_res_internal = nullptr;
        e->list.table.destroy(engine(), table);
        EngineCase::TearDown();
    }
    p_qn engine() const { return e.get(); }

    // Returns what read_string_resources returns: true when the whole text was read, false when a
    // bad line stopped it (the `complete` column of ReadingRules).
    bool read(const std::string& text)
    {
        std::istringstream in(text);
        return sys::read_string_resources(engine(), table, in);
    }
    // Rows come out in table order, which is file order until start_lookups sorts them.
    std::vector<row> rows() const
    {
        std::vector<row> out;
        auto& t = e->list.table;
        for (uint64_t i = 0; i < t.length(engine(), table); ++i) {
            int64_t r = static_cast<int64_t>(i);
            out.push_back({t.entry_retrieve(engine(), table, 0, r)->uint, t.entry_retrieve(engine(), table, 1, r)->str});
        }
        return out;
    }
    // Sorts by code, then hands the table to the lookup. The lookup sees no table until this runs,
    // and rows() afterwards shows the sorted order (see 753).
    void start_lookups()
    {
        e->list.table.sort(engine(), table, 0);
        e->local.str_res_internal = table;
    }

    void* table = nullptr;
    BoxRecorder boxes;
};

// ------------------------------------------------------------- reading ---

TEST_F(StringResources, ReadingRules)
{
    // A 100000-byte text shows that lines have no length limit. The 60 extra words show that only
    // the first token after the code becomes the text, even past the fiftieth token.
    const std::string long_text(100000, 'x');
    std::string many_tokens = "#define X 5";
    for (int i = 1; i <= 60; ++i) many_tokens += " w" + std::to_string(i);

    struct {
        const char* what;
        std::string file;
        std::vector<row> rows;  // in file order
        // True when read() reports that the whole file was read. False cases still keep the rows
        // read before the bad line.
        bool complete;
    } cases[] = {
        {"the four-line example", "#define A 5 // First text\n#define B 0x10 //Second\n// word\n\n",
         {{5, "First text"}, {16, "Second"}}, true},
        {"CRLF line ends", "#define A 5 // First text\r\n#define B 0x10 //Second\r\n// word\r\n\r\n",
         {{5, "First text"}, {16, "Second"}}, true},
        {"byte-order mark", "\xEF\xBB\xBF#define A 5 // First\n", {{5, "First"}}, true},
        {"a mark later on is part of the line", "#define A 1 // x\n\xEF\xBB\xBF#define B 2 // y\n", {{1, "x"}}, true},
        {"tabs", "#define\tA\t\t7\t//\tTabbed text\n", {{7, "Tabbed text"}}, true},
        {"leading blanks", "  \t#define A 7 // t\n", {{7, "t"}}, true},
        {"include guard", "#pragma once\n#ifndef QN_X\n#define QN_X\n#endif\n", {}, true},
        {"a define without a text", "#define X 5\n#define Y 6 // six\n", {{6, "six"}}, true},
        {"a code followed by blanks has an empty text", "#define X 5 \t\n", {{5, ""}}, true},
        {"slashes alone give an empty text", "#define X 5 //\n", {{5, ""}}, true},
        {"a plain token is the text", "#define X 5 word // comment\n", {{5, "word"}}, true},
        {"every leading slash goes", "#define X 5 /// three\n", {{5, "three"}}, true},
        {"the text keeps its inner and closing blanks", "#define X 5 //  a  b  \n", {{5, "a  b  "}}, true},
        {"negative and upper-case hexadecimal codes", "#define X -3 // minus\n#define Y 0x10100000A // hex\n",
         {{static_cast<uint64_t>(-3), "minus"}, {0x10100000A, "hex"}}, true},
        {"a code twice is kept twice", "#define A 5 // one\n#define B 5 // two\n", {{5, "one"}, {5, "two"}}, true},
        {"case matters", "#DEFINE X 5 // t\n#Define Y 6 // u\n", {}, true},
        {"UTF-8 text", "#define X 5 // Grüße, 5 €\n", {{5, "Grüße, 5 €"}}, true},
        {"bytes that are not UTF-8", "#define X 5 // a\xFF" "b\n", {{5, "a\xEF\xBF\xBD" "b"}}, true},
        {"tokens past the fiftieth", many_tokens, {{5, "w1"}}, true},
        {"a long line", "#define X 5 // " + long_text + "\n", {{5, long_text}}, true},
        {"no line end at the end", "#define X 5 // last", {{5, "last"}}, true},
        {"12x stops the reading", "#define A 1 // kept\n#define B 12x // bad\n#define C 3 // never\n", {{1, "kept"}},
         false},
        {"slashes glued to the code belong to it", "#define A 1 // kept\n#define B 0x10//Second\n#define C 3 // never\n",
         {{1, "kept"}}, false},
        {"a name and a comment: the comment is the code", "#define GUARD // guard\n#define C 3 // never\n", {}, false},
        {"0x alone", "#define A 0x\n#define C 3 // never\n", {}, false},
        {"a sign alone", "#define A - // t\n", {}, false},
        {"a code beyond 64 bits stops the reading",
         "#define A 1 // kept\n#define X 99999999999999999999999 // big\n#define C 3 // never\n", {{1, "kept"}}, false},
        {"2^64 in decimal", "#define X 18446744073709551616 // big\n", {}, false},
        {"2^64 in hexadecimal", "#define X 0x10000000000000000 // big\n", {}, false},
        {"below -2^63", "#define X -9223372036854775809 // big\n", {}, false},
        {"the widest codes that fit",
         "#define A 18446744073709551615 // a\n#define B 0xFFFFFFFFFFFFFFFF // b\n"
         "#define C -9223372036854775808 // c\n#define D 0x000000000000000000001 // d\n",
         {{UINT64_MAX, "a"}, {UINT64_MAX, "b"}, {uint64_t{1} << 63, "c"}, {1, "d"}}, true},
    };
    // The table is cleared after each case, so rows() shows only that case's rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read(c.file), c.complete);
        EXPECT_EQ(rows(), c.rows);
        e->list.table.entries_clear(engine(), table);
    }
    // Reading by itself pushes no error and shows no box. Reporting belongs to
    // load_string_resources.
    EXPECT_THAT(take_pushes(), IsEmpty()) << "reading alone reports nothing";
    EXPECT_THAT(boxes.boxes(), IsEmpty());
}

// ------------------------------------------------------------- lookups ---

TEST_F(StringResources, LookupOfKnownAndUnknownCodes)
{
    // This is the lookup that install_string_resource put in place of the core's.
    p_qn_str (*lookup)(p_qn, uint64_t) = e->local.string_resource;
    // No table yet: before start, and after stop.
    EXPECT_EQ(lookup(engine(), 5), nullptr);
    // With no table handed over, the lookup returns null and pushes QN_ERR_HANDLE with kNotFound,
    // just as it does for an unknown code.
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_ERR_HANDLE, 0, 0, kNotFound}}));

    // The codes come in file order 16, 5, 0x101000047. After sorting they are 5, 16, 0x101000047,
    // so row 1 at 703 holds code 16.
    ASSERT_TRUE(read("#define B 0x10 // sixteen\n#define A 5 // five\n#define C 0x101000047 // encode\n"));
    start_lookups();
    EXPECT_STREQ(lookup(engine(), 5), "five");
    EXPECT_STREQ(lookup(engine(), 0x101000047), "encode");
    // Two lookups give the same pointer, so callers receive the table's own string and must not
    // free it.
    EXPECT_EQ(lookup(engine(), 16), lookup(engine(), 16)) << "the table's own text, not a copy";
    EXPECT_EQ(lookup(engine(), 16), e->list.table.entry_retrieve(engine(), table, 1, 1)->str);
    EXPECT_THAT(take_pushes(), IsEmpty());

    // Each unknown code sits just off a known one (0 below 5, 6 above 5, 0x101000048 above the
    // largest) or at the top of the range.
    for (uint64_t unknown : std::vector<uint64_t>{0, 6, 0x101000048, UINT64_MAX}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(lookup(engine(), unknown), nullptr);
        EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_ERR_HANDLE, 0, 0, kNotFound}}));
    }
}

// ------------------------------------------------------------- loading ---

TEST_F(StringResources, AnythingButARegularFileIsNotFoundAndLeavesTheTableEmpty)
{
    // Each path is a missing file, a folder, an empty path, a FIFO, a link to a device, or a
    // dangling link. Each one gives exactly one "File not found" box naming that path, and no
    // rows.
    TempDir tmp;
    fs::create_directories(tmp / "a folder");
    // Opening a FIFO for reading blocks until a writer appears, so this case would hang if the
    // loader opened it.
    ASSERT_EQ(mkfifo((tmp / "a fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", tmp / "zeros");
    fs::create_symlink(tmp / "absent.h", tmp / "dangling");
    for (const fs::path& path :
         {tmp / "absent.h", tmp / "a folder", fs::path(), tmp / "a fifo", tmp / "zeros", tmp / "dangling"}) {
        SCOPED_TRACE(path);
        // The recorded boxes are cleared per path, so the count of 1 is that path's box alone.
        recorded_boxes().clear();
        sys::load_string_resources(engine(), table, path.string());
        ASSERT_EQ(boxes.boxes().size(), 1u);
        EXPECT_EQ(boxes.boxes()[0].caption, kLoadCaption);
        EXPECT_EQ(boxes.boxes()[0].text, "File not found: " + path.string());
        EXPECT_THAT(rows(), IsEmpty());
    }
    EXPECT_THAT(take_pushes(), IsEmpty());
}

TEST_F(StringResources, ABadCodeKeepsTheEarlierRowsClosesTheFileAndIsReported)
{
    TempDir tmp;
    const fs::path file = tmp / "qn_res_str.h";
    write_file(file, "#define B 0x20 // second\n#define A 0x10 // first\n#define C 12x // bad\n#define D 0x30 // never\n");
    // Taken before loading, so an equal count afterwards shows that the loader closed the file on
    // the bad line as well.
    const int descriptors = open_descriptors();

    sys::load_string_resources(engine(), table, file.string());
    EXPECT_EQ(open_descriptors(), descriptors) << "the file is closed";
    // Rows before the bad line stay in file order (0x20 then 0x10), and the line after it (0x30)
    // is never read.
    EXPECT_EQ(rows(), (std::vector<row>{{0x20, "second"}, {0x10, "first"}}));
    EXPECT_EQ(take_pushes(), (std::vector<pushed>{{QN_ERR_VALUE, 0, 0, kBadCode}}));
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].caption, kLoadCaption);
    EXPECT_EQ(boxes.boxes()[0].text, kBadCode);

    // What was read is usable once sorted.
    start_lookups();
    EXPECT_STREQ(e->local.string_resource(engine(), 0x10), "first");
    EXPECT_EQ(rows(), (std::vector<row>{{0x10, "first"}, {0x20, "second"}}));
}

// resource_file_path is given the program folder. It picks the regular file beside the program,
// else the one in the sibling "qn_core" folder. When neither exists, the box names the core folder
// path.
TEST_F(StringResources, TheFileBesideTheProgramElseInTheCoreFolder)
{
    sys::install_files(engine());
    TempDir root;
    fs::create_directories(root / "bin");
    fs::create_directories(root / "qn_core");
    // The trailing slash makes this the program's folder path, the form resource_file_path is
    // handed.
    const std::string program = (root / "bin").string() + "/";
    const fs::path beside = root / "bin" / "qn_res_str.h";
    const fs::path fallback = root / "qn_core" / "qn_res_str.h";

    // A link beside the program points here, so its text "linked" shows that the target file was
    // read.
    const fs::path elsewhere = root / "elsewhere.h";
    write_file(elsewhere, "#define A 1 // linked\n");

    enum class Beside { nothing, file, fifo, link_to_dev_zero, link_to_file };
    struct {
        const char* what;
        Beside beside;
        bool file_in_core;
        std::vector<row> rows;
    } cases[] = {
        {"beside wins", Beside::file, true, {{1, "beside"}}},
        {"beside only", Beside::file, false, {{1, "beside"}}},
        {"the core folder", Beside::nothing, true, {{1, "core folder"}}},
        {"neither", Beside::nothing, false, {}},
        {"a FIFO beside is no file", Beside::fifo, true, {{1, "core folder"}}},
        {"a link to /dev/zero beside is no file", Beside::link_to_dev_zero, true, {{1, "core folder"}}},
        {"a link to a file beside is that file", Beside::link_to_file, true, {{1, "linked"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both places are emptied before each case, so a file, FIFO or link from the previous case
        // can't be picked up. fs::remove deletes a link, not its target.
        fs::remove(beside);
        fs::remove(fallback);
        switch (c.beside) {
        case Beside::nothing: break;
        case Beside::file: write_file(beside, "#define A 1 // beside\n"); break;
        case Beside::fifo: ASSERT_EQ(mkfifo(beside.c_str(), 0600), 0); break;
        case Beside::link_to_dev_zero: fs::create_symlink("/dev/zero", beside); break;
        case Beside::link_to_file: fs::create_symlink(elsewhere, beside); break;
        }
        if (c.file_in_core) write_file(fallback, "#define A 1 // core folder\n");
        recorded_boxes().clear();
        sys::load_string_resources(engine(), table, sys::resource_file_path(engine(), program));
        EXPECT_EQ(rows(), c.rows);
        // Only "neither" has no rows. Its box names the fallback path, so a missing file beside
        // the program falls through to the core folder path.
        if (c.rows.empty()) {
            ASSERT_EQ(boxes.boxes().size(), 1u);
            EXPECT_EQ(boxes.boxes()[0].text, "File not found: " + fallback.string());
        } else {
            EXPECT_THAT(boxes.boxes(), IsEmpty());
        }
        e->list.table.entries_clear(engine(), table);
    }
    EXPECT_THAT(take_pushes(), IsEmpty());
}

// ------------------------------------------------------ the shipped file ---

TEST_F(StringResources, TheShippedFileHasOneTextForEveryCode)
{
    // The file in the output folder must equal the source tree's file, or the checks below would
    // test a stale copy.
    EXPECT_EQ(read_file(shipped_file()), read_file(QN_RES_STR_SOURCE)) << "the output folder holds the current file";
    sys::load_string_resources(engine(), table, shipped_file().string());
    EXPECT_THAT(boxes.boxes(), IsEmpty());
    EXPECT_THAT(take_pushes(), IsEmpty());

    std::map<uint64_t, std::vector<std::string>> texts;
    for (const row& r : rows()) texts[r.code].push_back(r.text);
    for (const qn_code_name& c : qn_resource_codes) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(texts[c.code].size(), 1u);
        EXPECT_FALSE(texts[c.code][0].empty());
    }
    // The number of distinct codes in the file must equal the number of known codes. Together with
    // the loop above, this rules out any unknown code.
    EXPECT_EQ(texts.size(), std::size(qn_resource_codes)) << "no code that the engine does not know";
}

// ------------------------------------------------- through the stages ---

class StartStage : public EngineCase {
protected:
    BoxRecorder boxes;
};

// blocks() counts the engine's allocated blocks. After system_init there must be more of them than
// codes, since each owned text is a block. After system_term the count must drop to 0.
TEST_F(StartStage, StopGivesBackEveryBlockOfTheTable)
{
    ASSERT_EQ(system_init(e.get()), QN_OK);
    ASSERT_NE(e->local.str_res_internal, nullptr);
    EXPECT_GT(blocks(), static_cast<int64_t>(std::size(qn_resource_codes))) << "a block for each text at least";
    // The text is compared with shipped_texts(), which parses the file apart from the loader.
    EXPECT_STREQ(e->local.string_resource(e.get(), QN_RES_TIME_ENCODE),
                 shipped_texts().at(QN_RES_TIME_ENCODE).c_str());
    EXPECT_EQ(system_term(e.get()), QN_OK);
    EXPECT_EQ(blocks(), 0);
    EXPECT_THAT(boxes.boxes(), IsEmpty());
    EXPECT_THAT(take_pushes(), IsEmpty());
}

// The start stage reads the file beside the running program, so this runs
// again as a copy of this program beside a file with a bad line.
constexpr const char* kChildMark = "QN_RES_STR_START_CHILD";

// Runs only in the spawned child, whose program folder holds the bad file. system_init still
// returns QN_OK, having kept and sorted the two rows before the bad line.
void bad_line_at_start()
{
    TestEngine e;
    e->str.init(e.get());
    BoxRecorder boxes;
    ASSERT_EQ(system_init(e.get()), QN_OK);
    auto* t = static_cast<s_qn_table*>(e->local.str_res_internal);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->sorted_column, 0) << "start sorted the table";
    ASSERT_EQ(t->length, 2);
    EXPECT_EQ(t->columns[0].values[0].uint, 0x10u);
    EXPECT_EQ(t->columns[0].values[1].uint, 0x20u);
    EXPECT_STREQ(e->local.string_resource(e.get(), 0x20), "second");
    // The bad code is queued as a QN_ERR_VALUE error with QN_NOTIFY_ERROR_ABORT, and it is also
    // shown as a message box.
    EXPECT_EQ(pop_errors(e.get()), (std::vector<popped_error>{{QN_ERR_VALUE, QN_NOTIFY_ERROR_ABORT, kBadCode}}));
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].caption, kLoadCaption);
    EXPECT_EQ(boxes.boxes()[0].text, kBadCode);
    EXPECT_EQ(system_term(e.get()), QN_OK);
}

TEST(StartStageWithABadFile, KeepsTheEarlierRowsAndGoesOn)
{
    // In the child the mark is set, so this test only runs the checks and returns.
    if (std::getenv(kChildMark) != nullptr) return bad_line_at_start();

    // Beside the build's own output, so that the program can be linked there.
    std::string pattern = (program_folder().parent_path() / "qn_res_start_XXXXXX").string();
    // mkdtemp fills in the XXXXXX within the string's own buffer, so pattern then holds the
    // created folder's name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const fs::path copy = dir / "string_resources_test";
    // A hard link to the running program is tried first, with a full copy when linking fails (for
    // example across file systems).
    if (link(fs::read_symlink("/proc/self/exe").c_str(), copy.c_str()) != 0)
        fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
    write_file(dir / "qn_res_str.h",
               "#define B 0x20 // second\n#define A 0x10 // first\n#define C 12x // bad\n#define D 0x30 // never\n");

    // The mark goes first and the parent's variables follow. The strings in env must outlive envp,
    // which points into them.
    std::vector<std::string> env = {std::string(kChildMark) + "=1"};
    for (char** v = environ; *v != nullptr; ++v) env.emplace_back(*v);
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    // The filter makes the child run only this test, which takes the child branch at 875.
    std::string filter = "--gtest_filter=StartStageWithABadFile.KeepsTheEarlierRowsAndGoesOn";
    std::string program = copy.string();
    char* argv[] = {program.data(), filter.data(), nullptr};
    const fs::path output = dir / "output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to the file, and standard error is duplicated onto it, so the failure
    // message at 907 shows all of the child's output.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = 0;
    int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The child is waited for only if it was started. Otherwise status stays 0, and the check on
    // spawned reports the failure.
    if (spawned == 0) waitpid(child, &status, 0);

    EXPECT_EQ(spawned, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(output);
    // GoogleTest's summary line proves that the filter matched and the child's test actually ran
    // and passed.
    EXPECT_THAT(read_file(output), testing::HasSubstr("[  PASSED  ] 1 test")) << read_file(output);
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing.
    fs::remove_all(dir, ignored);
}

// After lib_init from the output folder the engine has its clock and the
// texts of the shipped file.
std::vector<s_qn_sess_collection*> g_collections;

// Records each collection passed to it and returns 1 for every one.
int64_t collect(p_qn, void* collection, int64_t, p_qn_str)
{
    g_collections.push_back(static_cast<s_qn_sess_collection*>(collection));
    return 1;
}

// Times here are counted in days (ms_day is 1/86400000), so this matches a value within the first
// day after zero.
bool placeholder(double t) { return t > 0.0 && t < 1.0; }

TEST(LibInitFromTheOutputFolder, ClockAndTextsAreInPlace)
{
    BoxRecorder boxes;
    p_qn core = nullptr;
    ASSERT_EQ(lib_init(&core), QN_OK);
    // One millisecond as a fraction of a day. The value from time_encode_time for 1 ms must equal
    // it exactly.
    EXPECT_EQ(core->sys.ms_day, 1.0 / 86400000.0);
    double one_ms = 0;
    ASSERT_EQ(core->sys.time_encode_time(core, 0, 0, 0, 1, &one_ms), QN_OK);
    EXPECT_EQ(core->sys.ms_day, one_ms);

    g_collections.clear();
    core->sess.collection_enum(core, collect);
    ASSERT_FALSE(g_collections.empty());
    for (s_qn_sess_collection* c : g_collections) {
        SCOPED_TRACE(c->name);
        EXPECT_FALSE(placeholder(c->created));
        EXPECT_GT(c->created, 40000.0);
        for (int64_t u = 0; u < c->uid_count; ++u) {
            SCOPED_TRACE(c->uids[u]->uid_name);
            EXPECT_FALSE(placeholder(c->uids[u]->opened_first));
            EXPECT_FALSE(placeholder(c->uids[u]->opened_last));
        }
    }

    // Clears errors queued so far, so the comparison at 959 sees only the timer error.
    pop_errors(core);
    std::vector<void*> timers;
    auto idle = [](p_qn, p_qn_datum, int64_t, void*) {};
    // Fifteen timers with an hour's interval are created, so none fires during the test. The
    // sixteenth returns null.
    for (int i = 0; i < 15; ++i) {
        timers.push_back(core->sys.timer_create(core, 3600000, idle, t_qn_datum{}));
        ASSERT_NE(timers.back(), nullptr);
    }
    EXPECT_EQ(core->sys.timer_create(core, 3600000, idle, t_qn_datum{}), nullptr);
    // The error text for the failed timer comes from the shipped file, which shows that lib_init
    // loaded it and the lookup is in use.
    const std::string text = shipped_texts().at(QN_RES_TIMER_NO_SLOT);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(pop_errors(core), (std::vector<popped_error>{{QN_RESOURCES, QN_NOTIFY_ERROR_ABORT, text}}));
    // Every timer is destroyed, so no timer outlives the engine used by this test.
    for (void* t : timers) EXPECT_EQ(core->sys.timer_destroy(core, t), QN_OK);
    EXPECT_THAT(boxes.boxes(), IsEmpty());
}

}  // namespace
}  // namespace qn::test
