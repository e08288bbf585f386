// Names of the text encodings Python 3.13.0 knows, normalised the way its codec lookup
// normalises them (lower case; runs of characters other than letters, digits and "." become
// one "_"). Generated once from the encodings package and its alias table.
#include "discovery/python_ast/encodings.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace velmora::discovery::python_ast {

namespace {

// The set against which a declared encoding counts as known, in normalised spelling.
// std::binary_search walks this array, so entries must stay in ascending byte order ('.' before
// digits, '_' before lower-case letters), or lookups silently miss.
constexpr std::array<std::string_view, 423> kTextEncodings{{
    "037",
    "1026",
    "1125",
    "1140",
    "1250",
    "1251",
    "1252",
    "1253",
    "1254",
    "1255",
    "1256",
    "1257",
    "1258",
    "273",
    "424",
    "437",
    "500",
    "646",
    "775",
    "850",
    "852",
    "855",
    "857",
    "858",
    "860",
    "861",
    "862",
    "863",
    "864",
    "865",
    "866",
    "869",
    "8859",
    "932",
    "936",
    "949",
    "950",
    "ansi_x3.4_1968",
    "ansi_x3.4_1986",
    "ansi_x3_4_1968",
    "arabic",
    "ascii",
    "asmo_708",
    "big5",
    "big5_hkscs",
    "big5_tw",
    "big5hkscs",
    "charmap",
    "chinese",
    "cp037",
    "cp1006",
    "cp1026",
    "cp1051",
    "cp1125",
    "cp1140",
    "cp1250",
    "cp1251",
    "cp1252",
    "cp1253",
    "cp1254",
    "cp1255",
    "cp1256",
    "cp1257",
    "cp1258",
    "cp1361",
    "cp154",
    "cp273",
    "cp367",
    "cp424",
    "cp437",
    "cp500",
    "cp65001",
    "cp720",
    "cp737",
    "cp775",
    "cp819",
    "cp850",
    "cp852",
    "cp855",
    "cp856",
    "cp857",
    "cp858",
    "cp860",
    "cp861",
    "cp862",
    "cp863",
    "cp864",
    "cp865",
    "cp866",
    "cp866u",
    "cp869",
    "cp874",
    "cp875",
    "cp932",
    "cp936",
    "cp949",
    "cp950",
    "cp_gr",
    "cp_is",
    "csascii",
    "csbig5",
    "csibm037",
    "csibm1026",
    "csibm273",
    "csibm424",
    "csibm500",
    "csibm855",
    "csibm857",
    "csibm858",
    "csibm860",
    "csibm861",
    "csibm863",
    "csibm864",
    "csibm865",
    "csibm866",
    "csibm869",
    "csiso2022jp",
    "csiso2022kr",
    "csiso58gb231280",
    "csisolatin1",
    "csisolatin2",
    "csisolatin3",
    "csisolatin4",
    "csisolatin5",
    "csisolatin6",
    "csisolatinarabic",
    "csisolatincyrillic",
    "csisolatingreek",
    "csisolatinhebrew",
    "cskoi8r",
    "cspc775baltic",
    "cspc850multilingual",
    "cspc862latinhebrew",
    "cspc8codepage437",
    "cspcp852",
    "csptcp154",
    "csshiftjis",
    "cyrillic",
    "cyrillic_asian",
    "ebcdic_cp_be",
    "ebcdic_cp_ca",
    "ebcdic_cp_ch",
    "ebcdic_cp_he",
    "ebcdic_cp_nl",
    "ebcdic_cp_us",
    "ebcdic_cp_wt",
    "ecma_114",
    "ecma_118",
    "elot_928",
    "euc_cn",
    "euc_jis2004",
    "euc_jis_2004",
    "euc_jisx0213",
    "euc_jp",
    "euc_kr",
    "euccn",
    "eucgb2312_cn",
    "eucjis2004",
    "eucjisx0213",
    "eucjp",
    "euckr",
    "gb18030",
    "gb18030_2000",
    "gb2312",
    "gb2312_1980",
    "gb2312_80",
    "gbk",
    "greek",
    "greek8",
    "hebrew",
    "hkscs",
    "hp_roman8",
    "hz",
    "hz_gb",
    "hz_gb_2312",
    "hzgb",
    "ibm037",
    "ibm039",
    "ibm1026",
    "ibm1051",
    "ibm1125",
    "ibm1140",
    "ibm273",
    "ibm367",
    "ibm424",
    "ibm437",
    "ibm500",
    "ibm775",
    "ibm819",
    "ibm850",
    "ibm852",
    "ibm855",
    "ibm857",
    "ibm858",
    "ibm860",
    "ibm861",
    "ibm862",
    "ibm863",
    "ibm864",
    "ibm865",
    "ibm866",
    "ibm869",
    "idna",
    "iso2022_jp",
    "iso2022_jp_1",
    "iso2022_jp_2",
    "iso2022_jp_2004",
    "iso2022_jp_3",
    "iso2022_jp_ext",
    "iso2022_kr",
    "iso2022jp",
    "iso2022jp_1",
    "iso2022jp_2",
    "iso2022jp_2004",
    "iso2022jp_3",
    "iso2022jp_ext",
    "iso2022kr",
    "iso646_us",
    "iso8859",
    "iso8859_1",
    "iso8859_10",
    "iso8859_11",
    "iso8859_13",
    "iso8859_14",
    "iso8859_15",
    "iso8859_16",
    "iso8859_2",
    "iso8859_3",
    "iso8859_4",
    "iso8859_5",
    "iso8859_6",
    "iso8859_7",
    "iso8859_8",
    "iso8859_9",
    "iso_2022_jp",
    "iso_2022_jp_1",
    "iso_2022_jp_2",
    "iso_2022_jp_2004",
    "iso_2022_jp_3",
    "iso_2022_jp_ext",
    "iso_2022_kr",
    "iso_646.irv_1991",
    "iso_8859_1",
    "iso_8859_10",
    "iso_8859_10_1992",
    "iso_8859_11",
    "iso_8859_11_2001",
    "iso_8859_13",
    "iso_8859_14",
    "iso_8859_14_1998",
    "iso_8859_15",
    "iso_8859_16",
    "iso_8859_16_2001",
    "iso_8859_1_1987",
    "iso_8859_2",
    "iso_8859_2_1987",
    "iso_8859_3",
    "iso_8859_3_1988",
    "iso_8859_4",
    "iso_8859_4_1988",
    "iso_8859_5",
    "iso_8859_5_1988",
    "iso_8859_6",
    "iso_8859_6_1987",
    "iso_8859_7",
    "iso_8859_7_1987",
    "iso_8859_8",
    "iso_8859_8_1988",
    "iso_8859_9",
    "iso_8859_9_1989",
    "iso_celtic",
    "iso_ir_100",
    "iso_ir_101",
    "iso_ir_109",
    "iso_ir_110",
    "iso_ir_126",
    "iso_ir_127",
    "iso_ir_138",
    "iso_ir_144",
    "iso_ir_148",
    "iso_ir_157",
    "iso_ir_166",
    "iso_ir_199",
    "iso_ir_226",
    "iso_ir_58",
    "iso_ir_6",
    "jisx0213",
    "johab",
    "koi8_r",
    "koi8_t",
    "koi8_u",
    "korean",
    "ks_c_5601",
    "ks_c_5601_1987",
    "ks_x_1001",
    "ksc5601",
    "ksx1001",
    "kz1048",
    "kz_1048",
    "l1",
    "l10",
    "l2",
    "l3",
    "l4",
    "l5",
    "l6",
    "l7",
    "l8",
    "l9",
    "latin",
    "latin1",
    "latin10",
    "latin2",
    "latin3",
    "latin4",
    "latin5",
    "latin6",
    "latin7",
    "latin8",
    "latin9",
    "latin_1",
    "mac_arabic",
    "mac_centeuro",
    "mac_croatian",
    "mac_cyrillic",
    "mac_farsi",
    "mac_greek",
    "mac_iceland",
    "mac_latin2",
    "mac_roman",
    "mac_romanian",
    "mac_turkish",
    "maccentraleurope",
    "maccyrillic",
    "macgreek",
    "maciceland",
    "macintosh",
    "maclatin2",
    "macroman",
    "macturkish",
    "ms1361",
    "ms932",
    "ms936",
    "ms949",
    "ms950",
    "ms_kanji",
    "mskanji",
    "palmos",
    "pt154",
    "ptcp154",
    "punycode",
    "r8",
    "raw_unicode_escape",
    "rk1048",
    "roman8",
    "ruscii",
    "s_jis",
    "s_jis_2004",
    "s_jisx0213",
    "shift_jis",
    "shift_jis_2004",
    "shift_jisx0213",
    "shiftjis",
    "shiftjis2004",
    "shiftjisx0213",
    "sjis",
    "sjis_2004",
    "sjisx0213",
    "strk1048_2002",
    "thai",
    "tis620",
    "tis_620",
    "tis_620_0",
    "tis_620_2529_0",
    "tis_620_2529_1",
    "u16",
    "u32",
    "u7",
    "u8",
    "u_jis",
    "uhc",
    "ujis",
    "undefined",
    "unicode_1_1_utf_7",
    "unicode_escape",
    "unicodebigunmarked",
    "unicodelittleunmarked",
    "us",
    "us_ascii",
    "utf",
    "utf16",
    "utf32",
    "utf7",
    "utf8",
    "utf8_ucs2",
    "utf8_ucs4",
    "utf_16",
    "utf_16_be",
    "utf_16_le",
    "utf_16be",
    "utf_16le",
    "utf_32",
    "utf_32_be",
    "utf_32_le",
    "utf_32be",
    "utf_32le",
    "utf_7",
    "utf_8",
    "utf_8_sig",
    "windows_1250",
    "windows_1251",
    "windows_1252",
    "windows_1253",
    "windows_1254",
    "windows_1255",
    "windows_1256",
    "windows_1257",
    "windows_1258",
    "windows_31j",
    "x_mac_japanese",
    "x_mac_korean",
    "x_mac_simp_chinese",
    "x_mac_trad_chinese",
}};

// Normalised names whose codec is plain ASCII; a file declared with one of them must hold no byte
// of 128 or more. Binary-searched like the table above, so it must stay sorted too.
constexpr std::array<std::string_view, 13> kAsciiEncodings{{"646", "ansi_x3.4_1968", "ansi_x3.4_1986", "ansi_x3_4_1968",
                                                            "ascii", "cp367", "csascii", "ibm367", "iso646_us",
                                                            "iso_646.irv_1991", "iso_ir_6", "us", "us_ascii"}};

// Text encodings under which ASCII source does not read as itself (EBCDIC code pages, UTF-16,
// UTF-32 and UTF-7 forms, punycode, "undefined"): CPython fails to decode such a file or reads
// something else. (Shift JIS X 0213 and HZ differ only on "\\" and "~"; they are let through.)
constexpr std::array<std::string_view, 58> kAsciiIncompatibleEncodings{{"037",
                                                                        "1026",
                                                                        "1140",
                                                                        "273",
                                                                        "424",
                                                                        "500",
                                                                        "864",
                                                                        "cp037",
                                                                        "cp1026",
                                                                        "cp1140",
                                                                        "cp273",
                                                                        "cp424",
                                                                        "cp500",
                                                                        "cp864",
                                                                        "cp875",
                                                                        "csibm037",
                                                                        "csibm1026",
                                                                        "csibm273",
                                                                        "csibm424",
                                                                        "csibm500",
                                                                        "csibm864",
                                                                        "ebcdic_cp_be",
                                                                        "ebcdic_cp_ca",
                                                                        "ebcdic_cp_ch",
                                                                        "ebcdic_cp_he",
                                                                        "ebcdic_cp_nl",
                                                                        "ebcdic_cp_us",
                                                                        "ebcdic_cp_wt",
                                                                        "ibm037",
                                                                        "ibm039",
                                                                        "ibm1026",
                                                                        "ibm1140",
                                                                        "ibm273",
                                                                        "ibm424",
                                                                        "ibm500",
                                                                        "ibm864",
                                                                        "punycode",
                                                                        "u16",
                                                                        "u32",
                                                                        "u7",
                                                                        "undefined",
                                                                        "unicode_1_1_utf_7",
                                                                        "unicodebigunmarked",
                                                                        "unicodelittleunmarked",
                                                                        "utf16",
                                                                        "utf32",
                                                                        "utf7",
                                                                        "utf_16",
                                                                        "utf_16_be",
                                                                        "utf_16_le",
                                                                        "utf_16be",
                                                                        "utf_16le",
                                                                        "utf_32",
                                                                        "utf_32_be",
                                                                        "utf_32_le",
                                                                        "utf_32be",
                                                                        "utf_32le",
                                                                        "utf_7"}};

}  // namespace

// Lower-cases ASCII letters and turns each run of other characters, non-ASCII bytes included, into
// one '_', but only between kept characters: a leading run is dropped because out is still empty,
// and a trailing run because the pending flag is never flushed. Example: "  UTF-8 " gives "utf_8",
// "Latin--1" gives "latin_1", and since '.' is kept, "ansi_x3.4-1968" gives "ansi_x3.4_1968".
std::string normalize_encoding_name(std::string_view name) {
    std::string out;
    bool pending_underscore = false;
    for (char c : name) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
        if (!keep) {
            // A separator seen before any kept character leaves the flag false, which is why no
            // leading '_' appears.
            pending_underscore = !out.empty();
            continue;
        }
        if (pending_underscore) out.push_back('_');
        pending_underscore = false;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

bool is_ascii_encoding(std::string_view name) {
    std::string normalized = normalize_encoding_name(name);
    // Matching goes by the normalised spelling, so "US-ASCII" and "us ascii" both hit "us_ascii".
    return std::binary_search(kAsciiEncodings.begin(), kAsciiEncodings.end(), std::string_view(normalized));
}

bool is_known_text_encoding(std::string_view name) {
    std::string normalized = normalize_encoding_name(name);
    // Looks the name up with its dots first, since some entries keep a '.', then retries with each
    // '.' turned into '_'. Example: "ansi_x3.4-1968" hits on the first try; "utf.8" misses as
    // "utf.8" and hits as "utf_8".
    if (std::binary_search(kTextEncodings.begin(), kTextEncodings.end(), std::string_view(normalized))) return true;
    std::replace(normalized.begin(), normalized.end(), '.', '_');
    return std::binary_search(kTextEncodings.begin(), kTextEncodings.end(), std::string_view(normalized));
}

}  // namespace velmora::discovery::python_ast

namespace velmora::discovery::python_ast {

namespace {

// CPython's shortcut names: "utf-8" and "latin-1" spellings (and their "-suffixed" forms).
std::string normal_name(std::string_view spec) {
    // Only the first 12 characters are folded, lower-cased with '_' turned into '-'. That covers
    // the longest pattern, "iso-latin-1-", and longer specs still match by prefix: "UTF_8_unix"
    // gives buf "utf-8-unix" and so "utf-8".
    std::string buf;
    for (size_t i = 0; i < spec.size() && i < 12; i++) {
        char c = spec[i];
        buf.push_back(c == '_' ? '-' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c));
    }
    auto starts = [&](std::string_view p) { return std::string_view(buf).substr(0, p.size()) == p; };
    // Needs the dash: "utf8" falls through unchanged and is later found in the table as "utf8",
    // which then passes every check.
    if (buf == "utf-8" || starts("utf-8-")) return "utf-8";
    // Only these dashed Latin-1 spellings are folded here; "latin1" comes back as written.
    if (buf == "latin-1" || buf == "iso-8859-1" || buf == "iso-latin-1" || starts("latin-1-") ||
        starts("iso-8859-1-") || starts("iso-latin-1-")) {
        return "iso-8859-1";
    }
    // Any other spec is returned exactly as written, not lower-cased; later checks normalise it
    // themselves, and error messages quote it in this form.
    return std::string(spec);
}

// ASCII-only and independent of the locale, unlike std::isalnum.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The coding spec of one line: only in a line that holds nothing but a comment. Sets
// *code_line when the line holds anything else (no later line is examined then).
std::optional<std::string_view> coding_spec(std::string_view line, bool* code_line) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\f')) i++;
    // An empty or whitespace-only line gives no spec and leaves *code_line false, so the caller
    // goes on to the next line.
    if (i >= line.size() || line[i] == '\n' || line[i] == '\r') return std::nullopt;
    // Anything other than a comment marks the line as code; it yields no spec even if it mentions
    // coding, and the caller stops searching.
    if (line[i] != '#') {
        *code_line = true;
        return std::nullopt;
    }
    // Tries every "coding" after the '#', even inside a longer word: "# vim: set
    // fileencoding=utf-8 :" yields "utf-8". An occurrence not directly followed by ':' or '=' is
    // skipped and the search moves on.
    for (size_t at = line.find("coding", i); at != std::string_view::npos; at = line.find("coding", at + 1)) {
        size_t t = at + 6;
        if (t >= line.size() || (line[t] != ':' && line[t] != '=')) continue;
        // Steps past the ':' or '=' and then over any spaces and tabs before the name.
        do {
            t++;
        } while (t < line.size() && (line[t] == ' ' || line[t] == '\t'));
        size_t begin = t;
        while (t < line.size() && (is_alnum(line[t]) || line[t] == '-' || line[t] == '_' || line[t] == '.')) t++;
        // An empty name does not end the search; later occurrences in the same line are still
        // tried.
        if (t > begin) return line.substr(begin, t - begin);
    }
    // A comment with no usable declaration gives nothing, and the caller reads the next line.
    return std::nullopt;
}

}  // namespace

std::optional<SyntaxError> check_coding_declaration(std::string_view source) {
    // A UTF-8 byte order mark is skipped before the search but remembered, because with it no
    // declared encoding other than UTF-8 is accepted.
    bool bom = source.substr(0, 3) == "\xEF\xBB\xBF";
    std::string_view rest = bom ? source.substr(3) : source;
    std::optional<std::string_view> spec;
    // At most the first two lines are read; the loop also ends on the first spec found or when the
    // input runs out.
    for (int line = 0; line < 2 && !rest.empty() && !spec; line++) {
        size_t end = rest.find_first_of("\r\n");
        // next is the start of the following line: one past a \n or a lone \r, two past \r\n.
        // Example: "a\r\nb" gives end 1 and next 3. Without a line break the whole rest is one
        // line.
        size_t next = end == std::string_view::npos ? rest.size() : end + 1;
        if (end != std::string_view::npos && rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n')
            next++;
        // Reset for each line; coding_spec sets it only when the line's first non-blank character
        // is not '#'.
        bool code_line = false;
        spec = coding_spec(rest.substr(0, next), &code_line);
        // A code line ends the search, so a declaration on the second line counts only when the
        // first line is blank or a comment.
        if (code_line) break;
        rest = rest.substr(next);
    }
    if (!spec) return std::nullopt;
    // Folded first, so "UTF_8" and "utf-8-unix" pass straight away and "Latin-1" becomes
    // "iso-8859-1" for the checks below.
    std::string name = normal_name(*spec);
    if (name == "utf-8") return std::nullopt;
    // With a BOM, any name that did not fold to "utf-8" is an error. The second SyntaxError value
    // is 0 for these errors and the offending byte's index in the ASCII check below.
    if (bom) return SyntaxError{"encoding problem: " + name + " with BOM", 0};
    // Unknown names are refused before any compatibility check; the message quotes the name as
    // normal_name returned it.
    if (!is_known_text_encoding(name)) return SyntaxError{"unknown encoding: " + name, 0};
    // Normalised separately because normal_name leaves most names as written, while the table
    // holds normalised spellings.
    std::string normalized = normalize_encoding_name(name);
    // A hit means the declared encoding does not read ASCII text as itself, so the file is refused
    // without decoding it.
    if (std::binary_search(kAsciiIncompatibleEncodings.begin(), kAsciiIncompatibleEncodings.end(),
                           std::string_view(normalized))) {
        return SyntaxError{"source does not decode as " + name, 0};
    }
    if (is_ascii_encoding(name)) {
        // The whole source is scanned, not only what follows the declaration, and the first byte
        // of 128 or more is reported. Example: "# coding: ascii\nx = 'é'" fails at index 21, the
        // first byte of é.
        for (size_t i = 0; i < source.size(); i++) {
            if (static_cast<unsigned char>(source[i]) >= 128) {
                return SyntaxError{"'ascii' codec can't decode the source", static_cast<uint32_t>(i)};
            }
        }
    }
    // Any other known, ASCII-compatible encoding passes without the bytes being examined.
    return std::nullopt;
}

}  // namespace velmora::discovery::python_ast
