#pragma once

// Texts as the back office and the operating files carry them, and the UTF-8 that the service
// serves for each: well-formed UTF-8 that holds a character of more than one byte as it is,
// every other text converted as the detector reads it (each byte the character of its code when
// the detector is not sure). One table for the conversion itself, for a field of a file and for
// a field of a back-office reply. Every text fits a field of 100 bytes and has no blank at
// either end.

#include <string>
#include <vector>

namespace texttest
{

struct TextCase
{
    const char* name;
    std::string bytes;
    std::string served;
};

inline const std::vector<TextCase>& textCases()
{
    // "서울역 승차권 발매기: 카드를 넣어 주십시오", 60 bytes of UTF-8.
    static const std::string longUtf8 =
        "\xEC\x84\x9C\xEC\x9A\xB8\xEC\x97\xAD \xEC\x8A\xB9\xEC\xB0\xA8\xEA\xB6\x8C "
        "\xEB\xB0\x9C\xEB\xA7\xA4\xEA\xB8\xB0: \xEC\xB9\xB4\xEB\x93\x9C\xEB\xA5\xBC "
        "\xEB\x84\xA3\xEC\x96\xB4 \xEC\xA3\xBC\xEC\x8B\xAD\xEC\x8B\x9C\xEC\x98\xA4";
    // "서울특별시 중구 세종대로 서울역 승차권 발매기 안내" in EUC-KR (49 bytes) and in UTF-8.
    static const std::string eucKr = "\xBC\xAD\xBF\xEF\xC6\xAF\xBA\xB0\xBD\xC3 \xC1\xDF\xB1\xB8 "
                                     "\xBC\xBC\xC1\xBE\xB4\xEB\xB7\xCE \xBC\xAD\xBF\xEF\xBF\xAA "
                                     "\xBD\xC2\xC2\xF7\xB1\xC7 \xB9\xDF\xB8\xC5\xB1\xE2 \xBE\xC8\xB3\xBB";
    static const std::string eucKrAsUtf8 =
        "\xEC\x84\x9C\xEC\x9A\xB8\xED\x8A\xB9\xEB\xB3\x84\xEC\x8B\x9C \xEC\xA4\x91\xEA\xB5\xAC "
        "\xEC\x84\xB8\xEC\xA2\x85\xEB\x8C\x80\xEB\xA1\x9C \xEC\x84\x9C\xEC\x9A\xB8\xEC\x97\xAD "
        "\xEC\x8A\xB9\xEC\xB0\xA8\xEA\xB6\x8C \xEB\xB0\x9C\xEB\xA7\xA4\xEA\xB8\xB0 \xEC\x95\x88\xEB\x82\xB4";
    static const std::vector<TextCase> cases = {
        {"Zurich with u-umlaut in UTF-8", "Z\xC3\xBCrich", "Z\xC3\xBCrich"},
        {"Seoul station in UTF-8", "\xEC\x84\x9C\xEC\x9A\xB8\xEC\x97\xAD",
         "\xEC\x84\x9C\xEC\x9A\xB8\xEC\x97\xAD"},
        {"a long UTF-8 text", longUtf8, longUtf8},
        {"the single byte 0xE9", "\xE9", "\xC3\xA9"},
        {"a Latin-1 text", "Z\xFCrich Hauptbahnhof, Gleis 3 \xE0 droite",
         "Z\xC3\xBCrich Hauptbahnhof, Gleis 3 \xC3\xA0 droite"},
        {"an EUC-KR text", eucKr, eucKrAsUtf8},
        // Not well-formed: each byte a character of its own, as the detector is not sure.
        {"UTF-8 with a stray Latin-1 byte", "Z\xC3\xBCrich \xE9", "Z\xC3\x83\xC2\xBCrich \xC3\xA9"},
        {"an overlong form of '/'", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
        {"a surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
    };
    return cases;
}

} // namespace texttest
