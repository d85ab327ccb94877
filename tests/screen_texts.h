// The program's screen texts, byte for byte, for the tests that compare what it prints. Kept
// apart from the program's own copies, so that a changed text fails a test.
#pragma once

#include <string>

namespace rowpeek::texts {

inline const std::string USAGE =
    "引数としてファイル名が指定されていません。\n"
    "書式 rowpeek ファイル名\n";

inline const std::string HELP =
    "\nUTF8のcsvファイルをキーワードで検索して表示するプログラムです。\n"
    "SHIFT-JIS のファイルはエラーが出て表示できません。\n"
    "書式 rowpeek ファイル名\n"
    "取り扱える csv ファイルの仕様：\n"
    "　項目数（列数）の最大値は50です。\n"
    "　ファイルの文字コードは UTF8 のみです。\n"
    "更新日： 2021/03/31\n";

inline const std::string NOT_CSV =
    "\n引数として指定された変数名の拡張子が .csv ではありません。\n\n";
inline const std::string NOT_FOUND = " はこのフォルダーに存在しません。やり直してください。\n\n";

inline std::string not_found(const std::string& name) {
    return "\n" + name + NOT_FOUND;
}

inline const std::string TITLE_LIST_HEADING =
    "\n番号  タイトル名\n" + std::string(4, '-') + "  " + std::string(42, '-') + "\n";
// The end of the column prompt, where the program waits for an answer.
inline const std::string COLUMN_PROMPT_END = "（全データを対象とする場合は ENTER のみ） -> ";
inline const std::string COLUMN_PROMPT =
    "\n検索するタイトルの No. を入力してください。\n" + COLUMN_PROMPT_END;
inline const std::string OUT_OF_RANGE = "\n入力された値は表示番号以外の数値です。\n中止します。\n";

inline std::string chosen(const std::string& title) {
    return "\n選択したのは 「" + title + "」 です。\n\n";
}

inline const std::string KEYWORD_INTRO =
    "検索キーワードは2個入力できます。AND 検索と OR 検索は選択できます。\n";
inline const std::string KEYWORD1_PROMPT_END = "（ENTER のみは全数表示）-> ";
inline const std::string KEYWORD2_PROMPT_END = "（無ければ ENTER のみ） -> ";

inline std::string first_keyword_prompt(const std::string& title) {
    return "「" + title + "」 の１個目の検索キーワードを入力してください\n " + KEYWORD1_PROMPT_END;
}

inline std::string second_keyword_prompt(const std::string& title) {
    return "\n「" + title + "」 の2個目の検索キーワードを入力してください\n " + KEYWORD2_PROMPT_END;
}

inline std::string keyword_echo(const std::string& keyw1, const std::string& keyw2) {
    return "\nkeyw1 = " + keyw1 + "\n\nkeyw2 = " + keyw2 + "\n\n";
}

inline const std::string AND_PROMPT = "AND検索 (y/n) -> ";
inline const std::string RECORD_RULE = std::string(63, '-') + "\n";
// The end of the pager prompt, where the program waits for an answer.
inline const std::string PAGER_PROMPT_END = "中止する場合は c を押してください -> ";
inline const std::string PAGER_PROMPT =
    "\n次のデータ表示には何かキーを押してください！\n"
    "次の表示から対象データを一気に表示する場合のみ、キー r を押してください。\n" +
    PAGER_PROMPT_END;
inline const std::string END_MESSAGE = "\n検索が終了しました！！\n\n";

}  // namespace rowpeek::texts
