// The JSON reader: UTF-8 text holding exactly one object into a json::Object.
#pragma once

#include <string>

#include "foundation/json/Elements.h"

namespace json {

class Reader {
public:
    // Line and column count from 0; offset counts bytes from the start of the text.
    struct Location {
        int line = 0;
        int column = 0;
        int offset = 0;
    };

    enum TokenType {
        TOKEN_OBJECT_BEGIN = 0,  // {
        TOKEN_OBJECT_END,        // }
        TOKEN_ARRAY_BEGIN,       // [
        TOKEN_ARRAY_END,         // ]
        TOKEN_NEXT_ELEMENT,      // ,
        TOKEN_MEMBER_ASSIGN,     // :
        TOKEN_STRING,
        TOKEN_NUMBER,
        TOKEN_BOOLEAN,
        TOKEN_NULL,
    };

    struct Token {
        TokenType type = TOKEN_NULL;
        std::string text;
        Location begin;
        Location end;
    };

    // A lexical error: where scanning stopped.
    class ScanException : public Exception {
    public:
        ScanException(const std::string& message, const Location& where)
            : Exception(message), location(where) {}
        Location location;
    };

    // A grammatical error: the begin and end of the offending token (all zero at the end of the text).
    class ParseException : public Exception {
    public:
        ParseException(const std::string& message, const Location& tokenBegin, const Location& tokenEnd)
            : Exception(message), begin(tokenBegin), end(tokenEnd) {}
        Location begin;
        Location end;
    };

    // Arrays and objects nested deeper than this are refused, so that no input can exhaust the stack.
    static constexpr int kMaxDepth = 512;

    // Parses `text`, which must hold exactly one JSON object, into `object`. A lexical error anywhere in
    // the text is reported (as ScanException) before any grammatical one (ParseException). On failure
    // `object` is left partly filled.
    static void Read(Object& object, const std::string& text);

private:
    class Parser;
};

}  // namespace json
