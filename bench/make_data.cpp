// Writes the benchmark data sets: deterministic, so every run measures the same bytes.
//
//   make_data ascii    OUT.csv [MiB]   10 columns, quoted commas, multi-line comments
//   make_data japanese OUT.csv [MiB]   kanji and kana names, romaji e-mails, addresses, full-width
//                                     letters
//   make_data japanese-quoted OUT.csv [MiB]
//                                     the Japanese records with every field quoted
//   make_data japanese-lines OUT.csv [MiB]
//                                     the Japanese records with each memo over two lines
//   make_data wide     OUT.csv [MiB]   50 short columns
//
// In every set each keyword of the set (the ..._KEY constants) is in the searched column of about
// 0.03-0.1% of the records, and in other columns of about 0.2-0.5% more, so that a column-blind
// search finds several times as many lines. Other words are common in one column only: the
// romaji of the Japanese e-mails, the word 契約更新 of its memos, and everything of "example" in
// the ASCII e-mails.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// main picks one record writer by the name of the data set and calls it until enough bytes are
// out; records collect in one string that is written in pieces of about 1 MiB. Random choices come
// from a single generator with a fixed seed, so the output depends on the exact sequence of draws:
// adding, removing or reordering one changes the data from there on. The writers place keywords at
// set odds in the searched column and in others, and quote fields that hold commas or line feeds.
// They append to the string and leave clearing it to main.
struct rng {
    std::uint64_t state;
    // A xorshift step: each shifted copy is folded into the state before the next shift reads it.
    // A state of 0 would stay 0 for ever, so the seed must be non-zero.
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Gives 0 to n - 1; n must not be 0, as it is the divisor.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    bool one_in(std::size_t n) { return below(n) == 0; }
};

template <std::size_t N>
std::string_view pick(rng& r, const std::string_view (&list)[N]) {
    // N is deduced from the array, so lists can grow without a count to keep in step, though a new
    // entry changes the data that follows.
    return list[r.below(N)];
}

void append_number(std::string& s, std::uint64_t n) {
    // The largest 64-bit value has 20 digits, so 24 bytes hold it with the terminating NUL, which
    // len does not count.
    char digits[24];
    const int len =
        std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
    s.append(digits, static_cast<std::size_t>(len));
}

// --------------------------------------------------------------------------------------------

constexpr std::string_view FIRST[] = {"James", "Mary",  "Robert", "Patricia", "John",  "Jennifer",
                                      "Linda", "David", "Emma",   "Oliver",   "Sofia", "Lucas",
                                      "Mia",   "Noah",  "Chloe",  "Ethan",    "Grace", "Henry",
                                      "Isla",  "Jack",  "Zoe",    "Leo",      "Ava",   "Max"};
constexpr std::string_view LAST[] = {"Smith",  "Johnson", "Williams", "Brown", "Jones",  "Garcia",
                                     "Miller", "Davis",   "Martinez", "Lopez", "Wilson", "Moore",
                                     "Taylor", "Thomas",  "Jackson",  "White", "Harris", "Martin",
                                     "Clark",  "Lewis",   "Walker",   "Young", "Allen",  "King"};
constexpr std::string_view CITY[] = {"Springfield", "Riverside",  "Franklin",  "Greenville",
                                     "Bristol",     "Clinton",    "Fairview",  "Salem",
                                     "Madison",     "Georgetown", "Arlington", "Ashland"};
constexpr std::string_view COMPANY[] = {
    "Acme Corp",      "Globex", "Initech",         "Umbrella Ltd",  "Stark Systems",
    "Wayne Holdings", "Hooli",  "Vandelay Import", "Soylent Foods", "Tyrell Partners"};
constexpr std::string_view STATUS[] = {"active", "inactive", "pending", "closed"};
constexpr std::string_view WORDS[] = {"order",  "delivered", "late",    "customer", "called",
                                      "refund", "invoice",   "sent",    "awaiting", "payment",
                                      "review", "priority",  "shipped", "back",     "office"};

constexpr std::string_view ASCII_KEY = "Zanzibar";

void ascii_record(rng& r, std::uint64_t id, std::string& s) {
    // Both keyword draws are made up front and are independent: 0.1% of records get the keyword in
    // the name, 0.5% in the e-mail domain, and a record can have both.
    const bool key_in_name = r.one_in(1000);
    const bool key_elsewhere = r.one_in(200);
    append_number(s, id);
    s += ',';
    s += pick(r, FIRST);
    s += ' ';
    s += key_in_name ? ASCII_KEY : pick(r, LAST);
    s += ',';
    s += pick(r, FIRST);
    s += '.';
    s += pick(r, LAST);
    append_number(s, r.below(1000));
    // The domain spells the keyword in lower case, so a search finds it there only if it ignores
    // case.
    s += key_elsewhere ? "@zanzibar.example," : "@mail.example,";
    s += pick(r, CITY);
    s += ',';
    // Some companies carry a comma, so they are quoted.
    if (r.one_in(10)) {
        s += "\"";
        s += pick(r, COMPANY);
        s += ", Inc.\"";
    } else {
        s += pick(r, COMPANY);
    }
    s += ",+1-555-";
    // The offset keeps the number at four digits, 1000 to 9999, without padding.
    append_number(s, 1000 + r.below(9000));
    s += ",20";
    // Year 2010 to 2024, month 10 to 12 and day 10 to 19: the ranges start at 10 so that each part
    // has two digits and each date exists.
    append_number(s, 10 + r.below(15));
    s += '-';
    append_number(s, 10 + r.below(3));
    s += "-1";
    append_number(s, r.below(10));
    s += ',';
    append_number(s, r.below(100000));
    s += '.';
    append_number(s, 10 + r.below(90));
    s += ',';
    s += pick(r, STATUS);
    s += ",\"";
    // 4 to 11 words, so the fourth word, where a comma may go, is there in each comment.
    const std::size_t words = 4 + r.below(8);
    for (std::size_t i = 0; i < words; ++i) {
        // The draw for the comma is made at i == 3 alone, because && stops before it for other
        // words.
        if (i) s += (i == 3 && r.one_in(3)) ? ", " : " ";
        s += pick(r, WORDS);
    }
    // About 2% of the comments run over two or three lines.
    if (r.one_in(50)) {
        s += "\nsee also ";
        s += pick(r, WORDS);
        if (r.one_in(2)) s += "\nthird line";
    }
    // Closes the quote opened before the words. Company quotes come in pairs, so a multi-line
    // comment leaves its first line with an odd number of quotes, and that is what holds the
    // record open until this one.
    s += "\"\n";
}

// --------------------------------------------------------------------------------------------

constexpr std::string_view SEI[] = {"佐藤", "鈴木", "高橋", "田中", "伊藤", "渡辺",   "山本",
                                    "中村", "小林", "加藤", "吉田", "山田", "佐々木", "山口",
                                    "松本", "井上", "木村", "林",   "斎藤", "清水"};
constexpr std::string_view MEI[] = {"太郎", "花子", "健",     "美咲", "翔太", "陽菜", "大輔",
                                    "結衣", "拓也", "さくら", "蓮",   "葵",   "悠真", "凛"};
constexpr std::string_view KANA[] = {"サトウ",   "スズキ",   "タカハシ", "タナカ",   "イトウ",
                                     "ワタナベ", "ヤマモト", "ナカムラ", "コバヤシ", "カトウ"};
constexpr std::string_view PREF[] = {
    "東京都千代田区",     "大阪府大阪市北区",   "愛知県名古屋市中区", "福岡県福岡市博多区",
    "北海道札幌市中央区", "宮城県仙台市青葉区", "京都府京都市左京区", "広島県広島市中区"};
constexpr std::string_view TOWN[] = {"丸の内",   "梅田",   "栄",   "博多駅前",
                                     "北一条西", "一番町", "下鴨", "紙屋町"};
constexpr std::string_view KAISHA[] = {
    "株式会社さくら商事",         "ＡＢＣ物流株式会社", "東洋システム",        "ｻｸﾗ電機",
    "株式会社ＴＡＫＡＨＡＳＨＩ", "みどり食品",         "Blue Ocean 株式会社", "日本ＸＹＺ工業"};
// The romaji of e-mail addresses: surnames and given names apart from the kanji name beside
// them, so that a romaji keyword fills the e-mail column and never the name column.
constexpr std::string_view SEI_ROMAJI[] = {"sato",   "suzuki", "takahashi", "tanaka",
                                           "yoshida", "yamada", "kobayashi", "watanabe"};
constexpr std::string_view MEI_ROMAJI[] = {"taro", "hanako", "ken", "misaki", "shota", "hina"};
constexpr std::string_view MEMO[] = {"定例会議は月曜",   "英語対応可",    "請求書送付済み",
                                     "折り返し連絡待ち", "担当変更あり",  "至急対応",
                                     "年末は休業",       "見積もり依頼中"};

constexpr std::string_view JAPANESE_KEY = "鷹司";
// A name whose characters are common on their own (東京, 北海道, 林) but rare together, and a
// name in full-width letters, in either case.
constexpr std::string_view KANJI_KEY = "東海林";
constexpr std::string_view FULL_WIDTH_KEY = "Ｓｍｉｔｈ";

std::string_view japanese_name(rng& r) {
    // One draw decides among the three keywords, so they exclude each other, each at 1 in 3000 or
    // about 0.03%. The default case draws a second time for an ordinary surname.
    switch (r.below(3000)) {
        case 0:
            return JAPANESE_KEY;
        case 1:
            return KANJI_KEY;
        case 2:
            return FULL_WIDTH_KEY;
        default:
            return pick(r, SEI);
    }
}

std::string_view japanese_memo(rng& r) {
    // Each keyword comes up here in 1 of 600 records, about 0.17%, five times as often as in the
    // name column. The full-width one is in capitals, unlike in the names.
    switch (r.below(600)) {
        case 0:
            return JAPANESE_KEY;
        case 1:
            return KANJI_KEY;
        case 2:
            return "ＳＭＩＴＨ様";
        default:
            return pick(r, MEMO);
    }
}

void japanese_record(rng& r, std::uint64_t id, std::string& s) {
    append_number(s, id);
    s += ',';
    s += japanese_name(r);
    s += ' ';
    s += pick(r, MEI);
    s += ',';
    s += pick(r, SEI_ROMAJI);
    s += '.';
    s += pick(r, MEI_ROMAJI);
    append_number(s, r.below(1000));
    s += "@example.jp,";
    s += pick(r, KANA);
    s += ' ';
    s += pick(r, KANA);
    s += ',';
    s += pick(r, PREF);
    s += pick(r, TOWN);
    append_number(s, 1 + r.below(9));
    s += "－";
    append_number(s, 1 + r.below(30));
    s += ',';
    s += pick(r, KAISHA);
    s += ",\"";
    // A memo word common in its column, and nowhere else.
    s += r.one_in(11) ? "契約更新" : pick(r, MEMO);
    // The ideographic comma is ordinary text to a CSV splitter, so the memo stays one field.
    s += "、";
    s += japanese_memo(r);
    if (r.one_in(50)) {
        s += "\n";
        // The second line draws from the plain memos, so keywords stay on the first line of a
        // record.
        s += pick(r, MEMO);
    }
    s += "\"\n";
}

// The same records with every field in quotes, as spreadsheets write them: a quote then
// stands before every keyword. The memo, the last field, is quoted already and is the first
// to open with a quote.
void quoted_japanese_record(rng& r, std::uint64_t id, std::string& s) {
    std::string record;
    japanese_record(r, id, record);
    const std::size_t memo = record.find(",\"");
    s += '"';
    for (std::size_t i = 0; i < memo; ++i) {
        if (record[i] == ',') {
            s += "\",\"";
        } else {
            s += record[i];
        }
    }
    s += '"';
    s.append(record, memo);
}

// The same records with the memo's two parts on two lines, as a notes column with line breaks
// exports them: every record spans lines.
void two_line_japanese_record(rng& r, std::uint64_t id, std::string& s) {
    std::string record;
    japanese_record(r, id, record);
    const std::size_t memo = record.find(",\"");
    const std::size_t comma = record.find("、", memo);
    s.append(record, 0, comma);
    s += '\n';
    s.append(record, comma + std::string_view("、").size());
}

// --------------------------------------------------------------------------------------------

constexpr std::string_view WIDE_KEY = "qzx";
constexpr std::size_t WIDE_COLUMNS = 50;
// Counted from 0, so this is the eighth column, headed c7.
constexpr std::size_t WIDE_SEARCHED = 7;

// The id goes unused, but the parameter must stay for the signature to fit main's function
// pointer.
void wide_record(rng& r, std::uint64_t, std::string& s) {
    static constexpr char ALNUM[] = "abcdefghijklmnoprstuvwy0123456789";
    for (std::size_t c = 0; c < WIDE_COLUMNS; ++c) {
        if (c) s += ',';
        // Each column costs exactly one draw here, whichever side applies. The searched column has
        // the keyword in 0.1% of records; the other 49 at 1 in 10000 each add up to about 0.49%.
        if ((c == WIDE_SEARCHED && r.one_in(1000)) || (c != WIDE_SEARCHED && r.one_in(10000))) {
            s += WIDE_KEY;
            continue;
        }
        const std::size_t len = 2 + r.below(5);
        // The - 1 leaves out the terminating NUL, which would otherwise be drawn as a character.
        for (std::size_t i = 0; i < len; ++i) s += ALNUM[r.below(sizeof ALNUM - 1)];
    }
    s += '\n';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(
            stderr,
            "usage: make_data ascii|japanese|japanese-quoted|japanese-lines|wide OUT.csv [MiB]\n");
        return 2;
    }
    const std::string_view kind = argv[1];
    const std::uint64_t mib = argc > 3          ? std::strtoull(argv[3], nullptr, 10)
                              : kind == "ascii" ? 1024
                                                : 256;
    void (*record)(rng&, std::uint64_t, std::string&) = nullptr;
    std::string header;
    if (kind == "ascii") {
        record = ascii_record;
        header = "id,name,email,city,company,phone,joined,amount,status,comment\n";
    } else if (kind == "japanese") {
        record = japanese_record;
        header = "番号,氏名,メール,フリガナ,住所,会社名,メモ\n";
    } else if (kind == "japanese-quoted") {
        record = quoted_japanese_record;
        header = "\"番号\",\"氏名\",\"メール\",\"フリガナ\",\"住所\",\"会社名\",\"メモ\"\n";
    } else if (kind == "japanese-lines") {
        record = two_line_japanese_record;
        header = "番号,氏名,メール,フリガナ,住所,会社名,メモ\n";
    } else if (kind == "wide") {
        record = wide_record;
        for (std::size_t c = 0; c < WIDE_COLUMNS; ++c) {
            if (c) header += ',';
            header += "c";
            append_number(header, c);
        }
        header += '\n';
    } else {
        std::fprintf(stderr, "make_data: unknown data set %s\n", argv[1]);
        return 2;
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out) {
        std::perror(argv[2]);
        return 1;
    }
    const std::uint64_t target = mib << 20;
    rng r{0x9E3779B97F4A7C15ULL};
    std::string chunk = header;
    std::uint64_t written = 0;
    std::uint64_t id = 1;
    while (written < target) {
        record(r, id++, chunk);
        if (chunk.size() >= (1u << 20)) {
            if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) break;
            written += chunk.size();
            chunk.clear();
        }
    }
    if (!chunk.empty()) std::fwrite(chunk.data(), 1, chunk.size(), out);
    if (std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
