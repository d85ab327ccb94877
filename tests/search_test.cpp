// The search stages driven in-process: the column answer, the search condition, the column
// choice and the keyword dialogue with scripted answers, and the header pass on small files.
#include "search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "csv_records.h"
#include "main.h"
#include "screen_texts.h"
#include "test_support.h"

namespace rowpeek {
namespace {

using testing::read_file;
using testing::TempDir;

// A console whose answers come from a file and whose output goes to another, so a stage's
// whole screen can be compared byte for byte.
class scripted_console {
  public:
    // Writes the answers to a file and opens it for reading, so a stage meets the end of input
    // once the scripted lines are used up. The checks are EXPECT because a gtest ASSERT returns
    // from its function, which a constructor does not allow.
    explicit scripted_console(std::string_view answers) {
        const std::string in_path = dir_.write("answers", answers);
        // The empty file has to exist before the open below, which passes no O_CREAT.
        out_path_ = dir_.write("screen", "");
        io.in.fd = ::open(in_path.c_str(), O_RDONLY);
        io.out.fd = ::open(out_path_.c_str(), O_WRONLY | O_TRUNC);
        EXPECT_GE(io.in.fd, 0);
        EXPECT_GE(io.out.fd, 0);
    }
    // The descriptors belong to this object. The body runs before the members are destroyed, so
    // both are closed before dir_ goes.
    ~scripted_console() {
        ::close(io.in.fd);
        ::close(io.out.fd);
    }
    // A copy would hold the same two descriptors and close them a second time. Deleting the copies
    // also leaves the class without a move.
    scripted_console(const scripted_console&) = delete;
    scripted_console& operator=(const scripted_console&) = delete;

    // What reached the output file; nothing may be left waiting in the buffer.
    std::string screen() const {
        // Text still in the buffer would be missing from the file, so a stage that returns without
        // flushing fails here under its own message and not just as a screen that is too short.
        EXPECT_EQ(io.out.pending, "") << "text left unflushed";
        return read_file(out_path_);
    }

    // Public, because the tests hand it straight to the stages. Stages that run one after the
    // other must share it, so that the second goes on with the answers the first left unread.
    console io;

  private:
    TempDir dir_;
    std::string out_path_;
};

// ---------------------------------------------------------------------------------------------
// parse_column_number

TEST(ParseColumnNumber, Table) {
    struct Case {
        std::string answer;
        bool ok;
        std::uint64_t number;
    };
    // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more must be refused and
    // not wrap round to 0. Leading zeros do not count towards the size, so the same value passes
    // with 21 characters. Spaces are refused here, which leaves the trimming of an answer to the
    // caller.
    const Case cases[] = {
        {"0", true, 0},
        {"1", true, 1},
        {"+2", true, 2},
        {"02", true, 2},
        {"+0002", true, 2},
        {"000", true, 0},
        {"49", true, 49},
        {"18446744073709551615", true, UINT64_MAX},
        {"018446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"99999999999999999999999", false, 0},
        {"-1", false, 0},
        {"-0", false, 0},
        {"+", false, 0},
        {"", false, 0},
        {"++1", false, 0},
        {"+-1", false, 0},
        {"1 2", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1a", false, 0},
        {"abc", false, 0},
        {"0x1", false, 0},
        {"1.0", false, 0},
        {"1e2", false, 0},
        {"\xEF\xBC\x91", false, 0},  // full-width one
        {"\xD9\xA1", false, 0},      // Arabic-Indic one
    };
    for (const Case& c : cases) {
        // 12345 is the number of no row, so a call that returns true without storing its result
        // fails the comparison below.
        std::uint64_t number = 12345;
        EXPECT_EQ(parse_column_number(c.answer, number), c.ok) << '"' << c.answer << '"';
        // The number is compared for accepted answers alone; the table leaves open what a refused
        // answer does to it.
        if (c.ok) {
            EXPECT_EQ(number, c.number) << '"' << c.answer << '"';
        }
    }
}

// ---------------------------------------------------------------------------------------------
// matches_condition

TEST(MatchesCondition, Table) {
    struct Case {
        // d_key shows every record whatever the keywords are. keyw2_yes brings the second keyword
        // in, and key_and then picks AND (true) or OR (false); rows without a second keyword hold
        // key_and at true, as the dialogue does.
        bool d_key, keyw2_yes, key_and;
        std::string keyw1, keyw2;  // as typed; upper-cased below
        std::string field;         // as in the file; upper-cased below
        bool matches;
        const char* why;
    };
    // Upper-casing can lengthen a text, which is why both sides go through it: sharp s becomes SS
    // and so is found in STRASSE, and SS is found in a field ending in sharp s. In the last row
    // the keywords become SS and S and the field SSS; AND asks for each on its own, so the two
    // finds may overlap.
    const Case cases[] = {
        {true, false, true, "", "", "anything", true, "every record shown"},
        {true, false, true, "", "", "", true, "every record shown, empty field"},
        {true, false, true, "zzz", "", "abc", true, "no test while every record is shown"},
        {false, false, true, "abc", "", "xABCx", true, "one keyword, other case"},
        {false, false, true, "abc", "", "xAB Cx", false, "one keyword absent"},
        {false, false, true, "a b", "", "xa bx", true, "a space belongs to the keyword"},
        {false, false, true, "\xC3\x9F", "", "STRASSE", true, "sharp s matches SS"},
        {false, false, true, "SS", "", "gro\xC3\x9F", true, "SS matches sharp s"},
        {false, false, true, "ss", "", "\xC3\x9F", true, "ss matches sharp s"},
        {false, false, true, "a", "", "\xEF\xBD\x81", false, "full-width differs"},
        {false, false, true, "\xE3\x81\x82", "", "\xE3\x82\xA2", false, "hiragana is not katakana"},
        {false, false, true, "\xE7\x94\xB0\xE4\xB8\xAD", "", "\xE5\xB1\xB1\xE7\x94\xB0\xE4\xB8\xAD",
         true, "kanji"},
        {false, false, true, "tanaka", "", "", false, "empty field"},
        {false, true, true, "ab", "cd", "xxABxxCDxx", true, "AND, both present"},
        {false, true, true, "ab", "cd", "xxABxx", false, "AND, only the first"},
        {false, true, true, "ab", "cd", "xxCDxx", false, "AND, only the second"},
        {false, true, true, "ab", "cd", "", false, "AND, empty field"},
        {false, true, false, "ab", "cd", "xxABxxCDxx", true, "OR, both present"},
        {false, true, false, "ab", "cd", "xxABxx", true, "OR, only the first"},
        {false, true, false, "ab", "cd", "xxCDxx", true, "OR, only the second"},
        {false, true, false, "ab", "cd", "xxEFxx", false, "OR, neither"},
        {false, true, true, "\xC3\x9F", "\xC5\xBF", "sss", true, "AND of sharp s and long s"},
    };
    for (const Case& c : cases) {
        run_state run;
        run.d_key = c.d_key;
        run.keyw2_yes = c.keyw2_yes;
        run.key_and = c.key_and;
        run.keyw1 = c.keyw1;
        run.keyw2 = c.keyw2;
        // With every record shown the upper-cased keywords stay unset, the state the dialogue
        // leaves behind when the first keyword is empty.
        if (!c.d_key) {
            run.keyw1_upper = to_upper(c.keyw1);
            run.keyw2_upper = to_upper(c.keyw2);
        }
        // The caller upper-cases the field. The keywords are upper-cased once per search, and
        // matches_condition is given text that is ready to compare.
        EXPECT_EQ(matches_condition(run, to_upper(c.field)), c.matches) << c.why;
    }
}

// ---------------------------------------------------------------------------------------------
// choose_column

using texts::chosen;
const std::string& kListHeading = texts::TITLE_LIST_HEADING;
const std::string& kColumnPrompt = texts::COLUMN_PROMPT;
const std::string& kOutOfRange = texts::OUT_OF_RANGE;

// Builds the state a finished header pass leaves for the column choice. The count is read from
// run.title because titles has been moved from by then; item_suu must equal the size of the list,
// as the header tests also check.
run_state with_titles(std::vector<std::string> titles) {
    run_state run;
    run.title = std::move(titles);
    run.item_suu = run.title.size();
    return run;
}

// Each number is set to three places and followed by three spaces. The heading comes from an
// inline variable in a header included above, so it is already built when this string is put
// together at start-up.
const std::string kIdNameCommentList = kListHeading + "  0   id\n  1   name\n  2   comment\n";

TEST(ChooseColumn, Answers) {
    // screen_after_list leaves out the title list, which is the same for all rows and is put in
    // front at the comparison.
    struct Case {
        std::string answers;
        column_choice result;
        std::uint64_t input_title_no;
        std::string screen_after_list;
        const char* why;
    };
    // Three titles make 0 to 2 valid, so 3 is the first number refused. The answer is trimmed
    // before it is parsed: "  1 " passes although parse_column_number itself refuses spaces, while
    // the inner space of "1 2" stays and is refused. An answer that is not UTF-8 counts as empty,
    // so "1" followed by a stray byte shows all records and is not out of range.
    const Case cases[] = {
        {"0\n", column_choice::chosen, 0, kColumnPrompt + chosen("id"), "the first column"},
        {"1\n", column_choice::chosen, 1, kColumnPrompt + chosen("name"), "the second column"},
        {"+2\n", column_choice::chosen, 2, kColumnPrompt + chosen("comment"), "plus sign"},
        {"02\n", column_choice::chosen, 2, kColumnPrompt + chosen("comment"), "leading zero"},
        {"  1 \r\n", column_choice::chosen, 1, kColumnPrompt + chosen("name"), "trimmed"},
        {"1\n2\n", column_choice::chosen, 1, kColumnPrompt + chosen("name"), "one line used"},
        {"\n", column_choice::all_records, 0, kColumnPrompt, "empty answer"},
        {"   \n", column_choice::all_records, 0, kColumnPrompt, "spaces only"},
        {"\xE3\x80\x80\n", column_choice::all_records, 0, kColumnPrompt, "ideographic space"},
        {"", column_choice::all_records, 0, kColumnPrompt, "end of input"},
        {"1\xFF\n", column_choice::all_records, 0, kColumnPrompt, "not UTF-8"},
        {"3\n", column_choice::out_of_range, 0, kColumnPrompt + kOutOfRange, "the count"},
        {"18446744073709551615\n", column_choice::out_of_range, 0, kColumnPrompt + kOutOfRange,
         "the largest number"},
        {"18446744073709551616\n", column_choice::out_of_range, 0, kColumnPrompt + kOutOfRange,
         "beyond 64 bits"},
        {"-1\n", column_choice::out_of_range, 0, kColumnPrompt + kOutOfRange, "minus"},
        {"abc\n", column_choice::out_of_range, 0, kColumnPrompt + kOutOfRange, "letters"},
        {"\xEF\xBC\x91\n", column_choice::out_of_range, 0, kColumnPrompt + kOutOfRange,
         "full-width digit"},
        {"1 2\n", column_choice::out_of_range, 0, kColumnPrompt + kOutOfRange, "inner space"},
    };
    // A new console and a new state for each row, so that neither unread answers nor flags carry
    // over.
    for (const Case& c : cases) {
        scripted_console s(c.answers);
        run_state run = with_titles({"id", "name", "comment"});
        EXPECT_EQ(choose_column(run, s.io), c.result) << c.why;
        EXPECT_EQ(s.screen(), kIdNameCommentList + c.screen_after_list) << c.why;
        // The number is 0 both for the first column and where no column was chosen, so the
        // returned choice is what tells them apart.
        EXPECT_EQ(run.input_title_no, c.input_title_no) << c.why;
        // An answer out of range must leave d_key false: it ends the search and does not turn into
        // a display of all records.
        EXPECT_EQ(run.d_key, c.result == column_choice::all_records) << c.why;
        // The title is looked up just for a chosen column; in the other rows title_kensaku has to
        // stay empty.
        EXPECT_EQ(run.title_kensaku,
                  c.result == column_choice::chosen ? run.title[c.input_title_no] : "")
            << c.why;
        EXPECT_FALSE(output_failed(s.io.out)) << c.why;
    }
}

TEST(ChooseColumn, NumbersAreRightAlignedToThreePlaces) {
    std::vector<std::string> titles;
    for (int i = 0; i < 12; ++i) titles.push_back(std::string("t").append(std::to_string(i)));
    // The thirteenth title, number 12, is not ASCII: the padding belongs to the number, and the
    // title follows it unchanged.
    titles.push_back("\xE5\x90\x8D\xE5\x89\x8D");
    scripted_console s("10\n");
    run_state run = with_titles(titles);
    EXPECT_EQ(choose_column(run, s.io), column_choice::chosen);
    // One digit takes two spaces in front and two digits take one, so the titles start in the same
    // place.
    EXPECT_EQ(s.screen(), kListHeading +
                              "  0   t0\n  1   t1\n  2   t2\n  3   t3\n  4   t4\n  5   t5\n"
                              "  6   t6\n  7   t7\n  8   t8\n  9   t9\n 10   t10\n 11   t11\n"
                              " 12   \xE5\x90\x8D\xE5\x89\x8D\n" +
                              kColumnPrompt + chosen("t10"));
    EXPECT_EQ(run.input_title_no, 10u);
    EXPECT_EQ(run.title_kensaku, "t10");
}

TEST(ChooseColumn, HundredAndMoreTitles) {
    // 101 titles are numbered 0 to 100, so the last number fills all three places and has no space
    // in front.
    std::vector<std::string> titles(101, "x");
    scripted_console s("100\n");
    run_state run = with_titles(titles);
    EXPECT_EQ(choose_column(run, s.io), column_choice::chosen);
    const std::string screen = s.screen();
    // The line feed at the start of the searched text ties the single space before 99 to the
    // beginning of a line.
    EXPECT_NE(screen.find("\n 99   x\n100   x\n"), std::string::npos);
}

// The title is printed with its line feed and the two spaces that the header pass puts after it,
// both in the list and in the echo of the choice.
TEST(ChooseColumn, TitleSpanningLinesShowsItsJoinText) {
    scripted_console s("1\n");
    run_state run = with_titles({"id", "long\n  name"});
    EXPECT_EQ(choose_column(run, s.io), column_choice::chosen);
    EXPECT_EQ(s.screen(), kListHeading + "  0   id\n  1   long\n  name\n" + kColumnPrompt +
                              chosen("long\n  name"));
    EXPECT_EQ(run.title_kensaku, "long\n  name");
}

// An empty file gives such a list. Without titles even 0 is out of range, since a number has to be
// below the count, but an empty answer still chooses all records.
TEST(ChooseColumn, EmptyTitleList) {
    for (const char* answer : {"0\n", "1\n"}) {
        scripted_console s(answer);
        run_state run = with_titles({});
        EXPECT_EQ(choose_column(run, s.io), column_choice::out_of_range) << answer;
        EXPECT_EQ(s.screen(), kListHeading + kColumnPrompt + kOutOfRange) << answer;
    }
    scripted_console s("\n");
    run_state run = with_titles({});
    EXPECT_EQ(choose_column(run, s.io), column_choice::all_records);
    EXPECT_EQ(s.screen(), kListHeading + kColumnPrompt);
    EXPECT_TRUE(run.d_key);
}

// Writes to /dev/full fail for lack of space, and reads from descriptor -1 fail too. The failed
// output must decide the result: an ended input alone would give all_records.
TEST(ChooseColumn, FailedOutputIsReported) {
    console io;
    io.in.fd = -1;
    io.out.fd = ::open("/dev/full", O_WRONLY);
    if (io.out.fd < 0) GTEST_SKIP() << "no /dev/full";
    run_state run = with_titles({"id"});
    EXPECT_EQ(choose_column(run, io), column_choice::output_failed);
    ::close(io.out.fd);
}

// ---------------------------------------------------------------------------------------------
// keyword_dialogue

const std::string& kIntro = texts::KEYWORD_INTRO;
const std::string& kAndPrompt = texts::AND_PROMPT;

std::string first_prompt(const std::string& title) {
    return texts::first_keyword_prompt(title);
}

std::string second_prompt(const std::string& title) {
    return texts::second_keyword_prompt(title);
}

std::string echo(const std::string& keyw1, const std::string& keyw2) {
    return texts::keyword_echo(keyw1, keyw2);
}

TEST(KeywordDialogue, Answers) {
    const std::string t = "name";
    // The expected screens grow stage by stage. An empty first keyword ends the dialogue here, so
    // neither the second prompt nor the echo may follow.
    const std::string up_to_first = kIntro + first_prompt(t);
    const std::string up_to_second = up_to_first + second_prompt(t);
    struct Case {
        std::string answers;
        std::string screen;
        bool d_key, keyw2_yes, key_and;
        std::string keyw1, keyw2, keyw1_upper, keyw2_upper;
        const char* why;
    };
    // Answers are trimmed at both ends but keep inner spaces: " ß x " is echoed as "ß x" and
    // searched as "SS X". At the last prompt just y or Y means AND; yes, a full-width y, an empty
    // answer and the end of input all give OR. With one keyword the AND prompt is not shown and
    // key_and stays true.
    const Case cases[] = {
        {"\n", up_to_first, true, false, true, "", "", "", "", "first keyword empty"},
        {"", up_to_first, true, false, true, "", "", "", "", "end of input"},
        {"   \nx\n", up_to_first, true, false, true, "", "", "", "", "spaces only"},
        {"\xE3\x80\x80 \xE3\x80\x80\n", up_to_first, true, false, true, "", "", "", "",
         "ideographic spaces only"},
        {"\xFF\n", up_to_first, true, false, true, "", "", "", "", "not UTF-8"},
        {"tanaka\n\n", up_to_second + echo("tanaka", ""), false, false, true, "tanaka", "",
         "TANAKA", "", "one keyword"},
        {"tanaka\n", up_to_second + echo("tanaka", ""), false, false, true, "tanaka", "", "TANAKA",
         "", "one keyword, then end of input"},
        {"tanaka\n \xE3\x80\x80 \n", up_to_second + echo("tanaka", ""), false, false, true,
         "tanaka", "", "TANAKA", "", "second keyword of spaces only"},
        {" \xC3\x9F x \n\n", up_to_second + echo("\xC3\x9F x", ""), false, false, true,
         "\xC3\x9F x", "", "SS X", "", "echo shows the keyword as typed, trimmed"},
        {"ab\ncd\ny\n", up_to_second + echo("ab", "cd") + kAndPrompt + "\n", false, true, true,
         "ab", "cd", "AB", "CD", "AND with y"},
        {"ab\ncd\nY\n", up_to_second + echo("ab", "cd") + kAndPrompt + "\n", false, true, true,
         "ab", "cd", "AB", "CD", "AND with Y"},
        {"ab\ncd\n y \n", up_to_second + echo("ab", "cd") + kAndPrompt + "\n", false, true, true,
         "ab", "cd", "AB", "CD", "AND with y and spaces"},
        {"ab\ncd\r\ny\r\n", up_to_second + echo("ab", "cd") + kAndPrompt + "\n", false, true, true,
         "ab", "cd", "AB", "CD", "AND with CR LF answers"},
        {"ab\ncd\nyes\n", up_to_second + echo("ab", "cd") + kAndPrompt + "\n", false, true, false,
         "ab", "cd", "AB", "CD", "OR with yes"},
        {"ab\ncd\nn\n", up_to_second + echo("ab", "cd") + kAndPrompt + "\n", false, true, false,
         "ab", "cd", "AB", "CD", "OR with n"},
        {"ab\ncd\nN\n", up_to_second + echo("ab", "cd") + kAndPrompt + "\n", false, true, false,
         "ab", "cd", "AB", "CD", "OR with N"},
        {"ab\ncd\n\n", up_to_second + echo("ab", "cd") + kAndPrompt + "\n", false, true, false,
         "ab", "cd", "AB", "CD", "OR with an empty answer"},
        {"ab\ncd\n", up_to_second + echo("ab", "cd") + kAndPrompt + "\n", false, true, false, "ab",
         "cd", "AB", "CD", "OR at the end of input"},
        {"ab\ncd\n\xEF\xBD\x99\n", up_to_second + echo("ab", "cd") + kAndPrompt + "\n", false, true,
         false, "ab", "cd", "AB", "CD", "OR with a full-width y"},
    };
    for (const Case& c : cases) {
        scripted_console s(c.answers);
        run_state run;
        // The title is what the prompts need from the column choice; the flags start from the
        // defaults of run_state.
        run.title_kensaku = t;
        // True means that the output went through. It is also the result when the first keyword is
        // empty or the input has ended, so the caller must look at d_key to learn what to show.
        EXPECT_TRUE(keyword_dialogue(run, s.io)) << c.why;
        EXPECT_EQ(s.screen(), c.screen) << c.why;
        EXPECT_EQ(run.d_key, c.d_key) << c.why;
        EXPECT_EQ(run.keyw2_yes, c.keyw2_yes) << c.why;
        EXPECT_EQ(run.key_and, c.key_and) << c.why;
        EXPECT_EQ(run.keyw1, c.keyw1) << c.why;
        EXPECT_EQ(run.keyw2, c.keyw2) << c.why;
        // These are the forms matches_condition compares. They stay empty when every record is
        // shown.
        EXPECT_EQ(run.keyw1_upper, c.keyw1_upper) << c.why;
        EXPECT_EQ(run.keyw2_upper, c.keyw2_upper) << c.why;
    }
}

// The flags every way through the column choice and the dialogue leaves behind.
TEST(KeywordDialogue, FlagsOfEachWayThrough) {
    struct Case {
        // Both stages read from this one script. In "0\nk\nl\ny\n" the 0 picks the column id, k
        // and l are the keywords and y joins them with AND.
        std::string answers;  // column answer first
        bool d_key, keyw2_yes, key_and;
        const char* why;
    };
    const Case cases[] = {
        {"\n", true, false, true, "no column chosen"},
        {"0\n\n", true, false, true, "first keyword empty"},
        {"0\nk\n\n", false, false, true, "one keyword"},
        {"0\nk\nl\ny\n", false, true, true, "two keywords, y"},
        {"0\nk\nl\nx\n", false, true, false, "two keywords, another answer"},
    };
    for (const Case& c : cases) {
        scripted_console s(c.answers);
        run_state run = with_titles({"id", "name"});
        const column_choice choice = choose_column(run, s.io);
        // The dialogue follows a chosen column only. After an empty column answer choose_column
        // has already set d_key, and no keyword is asked for.
        if (choice == column_choice::chosen) {
            EXPECT_TRUE(keyword_dialogue(run, s.io)) << c.why;
        }
        // The first two rows end with the same three flags, so the later stages need not know at
        // which prompt the user asked for all records.
        EXPECT_EQ(run.d_key, c.d_key) << c.why;
        EXPECT_EQ(run.keyw2_yes, c.keyw2_yes) << c.why;
        EXPECT_EQ(run.key_and, c.key_and) << c.why;
    }
}

TEST(KeywordDialogue, JapaneseTitleInThePrompts) {
    const std::string t = "\xE6\xB0\x8F\xE5\x90\x8D";  // 氏名
    scripted_console s("\xE7\x94\xB0\xE4\xB8\xAD\n\xE5\xA4\xAA\xE9\x83\x8E\nn\n");
    run_state run;
    run.title_kensaku = t;
    EXPECT_TRUE(keyword_dialogue(run, s.io));
    EXPECT_EQ(s.screen(), kIntro + first_prompt(t) + second_prompt(t) +
                              echo("\xE7\x94\xB0\xE4\xB8\xAD", "\xE5\xA4\xAA\xE9\x83\x8E") +
                              kAndPrompt + "\n");
    // Kanji have no upper case, so the keyword to search for is the one typed.
    EXPECT_EQ(run.keyw1_upper, "\xE7\x94\xB0\xE4\xB8\xAD");
}

TEST(KeywordDialogue, FailedOutputIsReported) {
    console io;
    io.in.fd = -1;
    io.out.fd = ::open("/dev/full", O_WRONLY);
    if (io.out.fd < 0) GTEST_SKIP() << "no /dev/full";
    run_state run;
    run.title_kensaku = "name";
    // An input that has ended returns true in the table above, so false here comes from the
    // output.
    EXPECT_FALSE(keyword_dialogue(run, io));
    ::close(io.out.fd);
}

// ---------------------------------------------------------------------------------------------
// header_pass

struct header_case {
    std::string file;
    std::vector<std::string> title;
    // Counted from 0: the line on which the header ends, with empty lines before it included. It
    // is 0 as well when no header was found.
    std::uint64_t title_org_end_gyou;
    const char* why;
    // A header left open at the end: the line where it began (from 0), and the lines it held.
    std::uint64_t open_from = 0;
    std::uint64_t open_lines = 0;
};

TEST(HeaderPass, Files) {
    const header_case cases[] = {
        {"id,name\n1,2\n", {"id", "name"}, 0, "a one-line header"},
        {"id,name", {"id", "name"}, 0, "a header without LF"},
        {"id,name\r\n1,2\r\n", {"id", "name"}, 0, "CR LF"},
        {"id,\"long\nname\",x\n1,2,3\n",
         {"id", "long\n  name", "x"},
         1,
         "a header spanning lines 0 and 1"},
        {"id,\"long\r\nname\",x\r\n", {"id", "long\n  name", "x"}, 1, "the same with CR LF"},
        {"id,\"a\n\nb\",x\n", {"id", "a\n  \n  b", "x"}, 2, "an empty line inside a title"},
        {"", {}, 0, "an empty file"},
        {"\n\n", {}, 0, "only empty lines"},
        {"a,\"b\nc\nd\n", {}, 0, "a header that never completes", 0, 3},
        {"\n\"id,name\n1,Tanaka\n\n2,Suzuki", {}, 0, "the same after an empty line", 1, 4},
        {"\nid,name\n", {"id", "name"}, 1, "an empty first line is passed over"},
        {"\xEF\xBB\xBF\"id\",name\n", {"\xEF\xBB\xBF\"id\"", "name"}, 0, "the BOM stays"},
        {"id,name\n\xFF\n", {"id", "name"}, 0, "nothing after the header is read"},
        {"   \n", {"   "}, 0, "a line of spaces"},
    };
    TempDir dir;
    int n = 0;
    for (const header_case& c : cases) {
        run_state run;
        // The counter gives each row a file of its own.
        run.filename = dir.write(std::to_string(n++).append(".csv"), c.file);
        const pass_result header = header_pass(run, detect_simd_level(), STDOUT_FILENO);
        // A header that never completes is no failure: it is reported through the two unfinished
        // values, with an empty title list.
        EXPECT_EQ(header.failure.kind, failure_kind::none) << c.why;
        EXPECT_EQ(run.title, c.title) << c.why;
        EXPECT_EQ(run.item_suu, c.title.size()) << c.why;
        EXPECT_EQ(run.title_org_end_gyou, c.title_org_end_gyou) << c.why;
        EXPECT_EQ(header.unfinished_first_line, c.open_from) << c.why;
        EXPECT_EQ(header.unfinished_lines, c.open_lines) << c.why;
    }
}

TEST(HeaderPass, Failures) {
    TempDir dir;
    run_state bad_line;
    bad_line.filename = dir.write("bad.csv", "a,\"b\nc\n\x82\xA0\nd\"\n");
    const run_failure bad = header_pass(bad_line, detect_simd_level(), STDOUT_FILENO).failure;
    EXPECT_EQ(bad.kind, failure_kind::bad_utf8);
    EXPECT_EQ(bad.line_index, 2u);
    // The part of the header read before the bad line must not be left behind as titles.
    EXPECT_TRUE(bad_line.title.empty());
    EXPECT_EQ(bad_line.item_suu, 0u);

    run_state missing;
    // The directory exists and the name with .gone added does not, so it is the open that fails.
    missing.filename = dir.write("here.csv", "") + ".gone";
    EXPECT_EQ(header_pass(missing, detect_simd_level(), STDOUT_FILENO).failure.kind,
              failure_kind::cannot_open);

    run_state directory;
    // A directory can be opened for reading, but reading from it fails, so the kind expected is
    // read_error and not cannot_open.
    directory.filename = std::filesystem::temp_directory_path().string();
    EXPECT_EQ(header_pass(directory, detect_simd_level(), STDOUT_FILENO).failure.kind,
              failure_kind::read_error);
}

// A file that the output goes into is never read: with every record shown it would grow
// without end. Another file, or the same bytes under another inode, is read as usual.
TEST(HeaderPass, RefusesTheFileTheOutputGoesInto) {
    TempDir dir;
    run_state run;
    run.filename = dir.write("self.csv", "a,b\n1,2\n");
    const std::string copy = dir.write("copy.csv", "a,b\n1,2\n");
    const std::string link = dir.path("link.csv");
    // A hard link is a second name for the same inode, so comparing paths would miss it. The
    // leading :: is needed because the string link hides the function of that name.
    ASSERT_EQ(::link(run.filename.c_str(), link.c_str()), 0);
    struct output_case {
        std::string path;
        failure_kind expected;
    };
    // The input stays self.csv in all three cases and just the output changes. The accepted case
    // comes last, so the refused ones run before any titles are stored in the shared run.
    const output_case cases[] = {{run.filename, failure_kind::input_is_output},
                                 {link, failure_kind::input_is_output},
                                 {copy, failure_kind::none}};
    for (const output_case& c : cases) {
        // Opened without O_TRUNC, which would empty the input before the pass could look at it.
        const int out = ::open(c.path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(out, 0);
        EXPECT_EQ(header_pass(run, detect_simd_level(), out).failure.kind, c.expected) << c.path;
        ::close(out);
    }
}

}  // namespace
}  // namespace rowpeek
