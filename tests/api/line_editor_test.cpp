// The line editor on its own: keys, screen output, history and completion.
#include "api/line_editor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

struct Screen {
    std::string out;
    std::vector<std::string> lines;
    std::vector<std::string> names;
    int entered = 0;
};

Screen *screen;

void
ed_print(MonCtx *, const char *format, ...)
{
    char buf[16384];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    screen->out += buf;
}

void
ed_flush(MonCtx *)
{
}

void
ed_entered(MonCtx *)
{
    screen->entered++;
}

void
ed_complete(MonCtx *, LineEditor *ed, const char *text)
{
    const std::string t = text;
    for (const auto &n : screen->names) {
        if (n.compare(0, t.size(), t) == 0)
            line_editor_add_candidate(ed, n.c_str() + t.size());
    }
}

void
on_line(void *opaque, const char *line)
{
    screen->lines.push_back(line);
    // Read the next line at once, as the console does.
    line_editor_start(static_cast<LineEditor *>(opaque), "> ", on_line, opaque);
}

class LineEditorTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        screen = &scr;
        ed = line_editor_new(nullptr, ed_print, ed_flush, ed_entered, ed_complete);
        ASSERT_NE(ed, nullptr);
        line_editor_start(ed, "> ", on_line, ed);
        scr.out.clear();
    }
    void TearDown() override
    {
        line_editor_free(ed);
    }
    void type(const std::string &keys)
    {
        for (unsigned char c : keys)
            line_editor_key(ed, c);
    }
    std::string line() const
    {
        return std::string(ed->buf, (size_t)ed->len);
    }
    Screen scr;
    LineEditor *ed = nullptr;
};

const std::string UP = "\033[A", DOWN = "\033[B", LEFT = "\033[D", RIGHT = "\033[C";

struct KeyCase {
    const char *name;
    std::string keys;
    std::string line;
    int cursor;
};

class LineEditorKeys : public LineEditorTest, public ::testing::WithParamInterface<KeyCase>
{
};

TEST_P(LineEditorKeys, Edits)
{
    type(GetParam().keys);
    EXPECT_EQ(line(), GetParam().line);
    EXPECT_EQ(ed->cursor, GetParam().cursor);
    // The screen copy follows the line.
    EXPECT_EQ(std::string(ed->shown, (size_t)ed->shown_len), GetParam().line);
    EXPECT_EQ(ed->shown_cursor, GetParam().cursor);
}

const KeyCase key_cases[] = {
        {"insert", "abc", "abc", 3},
        {"left_insert", "abc" + LEFT + LEFT + "X", "aXbc", 2},
        {"left_stops_at_start", "ab" + LEFT + LEFT + LEFT + "X", "Xab", 1},
        {"right_stops_at_end", "ab" + LEFT + RIGHT + RIGHT + "X", "abX", 3},
        {"ctrl_a", "abc\x01X", "Xabc", 1},
        {"ctrl_e", "abc\x01\x05X", "abcX", 4},
        {"home_end_letters", "abc\033[HX\033[FY", "XabcY", 5},
        {"home_end_tilde", "abc\033[1~X\033[4~Y", "XabcY", 5},
        {"ctrl_d_under_cursor", "abc" + LEFT + LEFT + "\x04", "ac", 1},
        {"ctrl_d_at_end", "abc\x04", "abc", 3},
        {"delete_key", "abc" + LEFT + LEFT + "\033[3~", "ac", 1},
        {"delete_key_csi8",
         "abc" + LEFT + LEFT +
                 "\x9b"
                 "3~",
         "ac", 1},
        {"backspace_127", "abc\x7f", "ab", 2},
        {"backspace_ctrl_h", "abc" + LEFT + "\x08", "ac", 1},
        {"backspace_at_start", "abc\x01\x7f", "abc", 0},
        {"ctrl_k", "abcdef" + LEFT + LEFT + LEFT + "\x0b", "abc", 3},
        {"ctrl_u", "abc def\x15", "", 0},
        {"ctrl_w", "log  phy.level   \x17", "log  ", 5},
        {"ctrl_w_mid", "one two three" + LEFT + LEFT + "\x17", "one two ee", 8},
        {"unknown_csi_ignored", "ab\033[5ZX", "abX", 3},
        {"esc_other_dropped", "ab\033xY", "abY", 3},
        {"control_bytes_ignored",
         "a\x02\x06\x07\x0c\x0e\x1f"
         "b",
         "ab", 2},
        {"high_bytes_inserted", "a\xc3\xa9", "a\xc3\xa9", 3},
        {"up_on_empty_history", UP + "x", "x", 1},
        {"down_not_browsing", "ab" + DOWN, "ab", 2},
};

INSTANTIATE_TEST_SUITE_P(Keys, LineEditorKeys, ::testing::ValuesIn(key_cases),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(LineEditorTest, ScreenOutputIsExact)
{
    type("ab");
    EXPECT_EQ(scr.out, "a\033[K\033[Dab\033[K");
    scr.out.clear();
    type(LEFT);
    EXPECT_EQ(scr.out, "\033[D");
    scr.out.clear();
    type("X");
    EXPECT_EQ(scr.out, "\033[D"
                       "aXb\033[K\033[D");
    scr.out.clear();
    type(RIGHT);
    EXPECT_EQ(scr.out, "\033[C");
    scr.out.clear();
    type("\r");
    EXPECT_EQ(scr.out, "\n> ");
    EXPECT_EQ(scr.lines, (std::vector<std::string>{"aXb"}));
}

TEST_F(LineEditorTest, LineIsLimitedTo4095Characters)
{
    type(std::string(4100, 'x'));
    EXPECT_EQ(ed->len, 4095);
    type("\r");
    ASSERT_EQ(scr.lines.size(), 1u);
    EXPECT_EQ(scr.lines[0], std::string(4095, 'x'));
}

TEST_F(LineEditorTest, HistoryBrowsing)
{
    type("one\rtwo\rthree\r");
    EXPECT_EQ(scr.entered, 3);
    type(UP);
    EXPECT_EQ(line(), "three");
    type(UP + UP);
    EXPECT_EQ(line(), "one");
    type(UP); // stays on the oldest
    EXPECT_EQ(line(), "one");
    type(DOWN);
    EXPECT_EQ(line(), "two");
    type("\033[E"); // "E" is a Down too
    EXPECT_EQ(line(), "three");
    type(DOWN); // past the newest: empty line, browsing ends
    EXPECT_EQ(line(), "");
    EXPECT_EQ(ed->hist_index, -1);
    // An empty line is not stored.
    type("\r");
    EXPECT_EQ(scr.entered, 3);
    EXPECT_EQ(line_editor_history_count(ed), 3);
}

TEST_F(LineEditorTest, RepeatedLineMovesToNewest)
{
    type("one\rtwo\rthree\r");
    type(UP + UP + "\r"); // "two" again, from the history
    type("one\r");        // typed again
    ASSERT_EQ(line_editor_history_count(ed), 3);
    EXPECT_STREQ(ed->history[0], "three");
    EXPECT_STREQ(ed->history[1], "two");
    EXPECT_STREQ(ed->history[2], "one");
    EXPECT_EQ(scr.lines, (std::vector<std::string>{"one", "two", "three", "two", "one"}));
}

TEST_F(LineEditorTest, HistoryKeepsTheLast64)
{
    for (int i = 0; i < 70; i++)
        type("cmd" + std::to_string(i) + "\r");
    ASSERT_EQ(line_editor_history_count(ed), 64);
    EXPECT_STREQ(ed->history[0], "cmd6");
    EXPECT_STREQ(ed->history[63], "cmd69");
}

TEST_F(LineEditorTest, CompletionOfOneCandidate)
{
    scr.names = {"help", "log", "dir/"};
    type("he\t");
    EXPECT_EQ(line(), "help ");
    type("\x15"
         "di\t");
    EXPECT_EQ(line(), "dir/");
    type("\x15"
         "log\t"); // the whole name: nothing to add
    EXPECT_EQ(line(), "log");
    type("\x15"
         "zz\t");
    EXPECT_EQ(line(), "zz");
}

TEST_F(LineEditorTest, CompletionOfSeveralCandidatesListsColumns)
{
    scr.names = {"stats", "status", "start_something_long", "stop"};
    type("st\t");
    EXPECT_EQ(line(), "st");
    scr.names = {"stats", "status", "statistics"};
    scr.out.clear();
    type("\t");
    EXPECT_EQ(line(), "stat");
    // Candidates are the rests after "st"; width max(10, min(80, 8 + 2)).
    char want[256];
    snprintf(want, sizeof(want), "\n%-10s%-10s%-10s\n> stat\033[K", "ats", "atus", "atistics");
    EXPECT_EQ(scr.out, want);
}

TEST_F(LineEditorTest, CompletionRowsOfWideCandidates)
{
    const std::string w(30, 'w');
    scr.names = {"a" + w + "1", "a" + w + "2", "a" + w + "3"};
    type("a");
    scr.out.clear();
    type("\t");
    // Width 33: two per row, a newline after the full row and after the last.
    char want[512];
    snprintf(want, sizeof(want), "\n%-33s%-33s\n%-33s\n> a%s\033[K", (w + "1").c_str(),
             (w + "2").c_str(), (w + "3").c_str(), w.c_str());
    EXPECT_EQ(scr.out, want);
    EXPECT_EQ(line(), "a" + w);
}

TEST_F(LineEditorTest, InactiveEditorIgnoresKeys)
{
    ed->active = 0;
    type("abc");
    EXPECT_EQ(ed->len, 0);
    EXPECT_EQ(scr.out, "");
}

/* ---- History file ---- */

class HistoryFileTest : public LineEditorTest
{
  protected:
    void SetUp() override
    {
        LineEditorTest::SetUp();
        char tmpl[] = "/tmp/hist_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/.prog_history";
    }
    void TearDown() override
    {
        LineEditorTest::TearDown();
        unlink(path.c_str());
        unlink((dir + "/target").c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path;
};

std::string
slurp(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

TEST_F(HistoryFileTest, RoundTripKeepsTheLast64)
{
    EXPECT_EQ(line_editor_history_save(ed, path.c_str()), 1); // nothing changed
    for (int i = 0; i < 70; i++)
        type("line " + std::to_string(i) + "\r");
    ASSERT_EQ(line_editor_history_save(ed, path.c_str()), 0);
    EXPECT_EQ(line_editor_history_save(ed, path.c_str()), 1);
    std::string want;
    for (int i = 6; i < 70; i++)
        want += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(slurp(path), want);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    LineEditor *other = line_editor_new(nullptr, ed_print, ed_flush, nullptr, nullptr);
    line_editor_history_load(other, path.c_str());
    ASSERT_EQ(line_editor_history_count(other), 64);
    EXPECT_STREQ(other->history[0], "line 6");
    EXPECT_STREQ(other->history[63], "line 69");
    EXPECT_EQ(other->hist_modified, 0);
    line_editor_free(other);
}

TEST_F(HistoryFileTest, LoadSkipsEmptyLinesAndKeepsTheEnd)
{
    std::string text;
    for (int i = 0; i < 80; i++) {
        text += 'c';
        text += std::to_string(i);
        if (i % 2)
            text.append("\n\n");
        else
            text.push_back('\0');
    }
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    line_editor_history_load(ed, path.c_str());
    ASSERT_EQ(line_editor_history_count(ed), 64);
    EXPECT_STREQ(ed->history[0], "c16");
    EXPECT_STREQ(ed->history[63], "c79");
    type(UP);
    EXPECT_EQ(line(), "c79");
}

TEST_F(HistoryFileTest, AbsentOrEmptyFileGivesEmptyHistory)
{
    line_editor_history_load(ed, path.c_str());
    EXPECT_EQ(line_editor_history_count(ed), 0);
    fclose(fopen(path.c_str(), "w"));
    line_editor_history_load(ed, path.c_str());
    EXPECT_EQ(line_editor_history_count(ed), 0);
}

TEST_F(HistoryFileTest, NeverThroughASymbolicLink)
{
    const std::string target = dir + "/target";
    FILE *f = fopen(target.c_str(), "w");
    fputs("secret\n", f);
    fclose(f);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    line_editor_history_load(ed, path.c_str());
    EXPECT_EQ(line_editor_history_count(ed), 0);
    type("x\r");
    EXPECT_EQ(line_editor_history_save(ed, path.c_str()), -1);
    EXPECT_EQ(slurp(target), "secret\n");
}

TEST_F(HistoryFileTest, ExistingFileBecomesPrivate)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "old line that is long\n", 22), 22);
    fchmod(fd, 0644);
    close(fd);
    type("new\r");
    ASSERT_EQ(line_editor_history_save(ed, path.c_str()), 0);
    EXPECT_EQ(slurp(path), "new\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
