// Tests of the JSON value model, reader, writer and member readers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/json/Elements.h"
#include "foundation/json/MemberReaders.h"
#include "foundation/json/Reader.h"
#include "foundation/json/Writer.h"

namespace {

using json::Reader;

// Tests the JSON code from the value model outwards: typed elements, the reader that fills an
// object from text, the writer that visits an element and appends text, and the helpers that fetch
// members by name and type. Read and Write wrap the reader and the writer, so a test can go from
// text to values and back in one expression. Read lets exceptions through, which the error tests
// rely on. Members keep their order through all of this, so whole texts and objects can be
// compared.
json::Object Read(const std::string& text) {
    json::Object object;
    Reader::Read(object, text);
    return object;
}

// Object, Array and the other types convert to an element on the way in, so tests can pass them
// directly. The writer appends to the string it was given, which must therefore outlive it.
std::string Write(const json::UnknownElement& element) {
    std::string out;
    json::Writer writer(out);
    element.Accept(writer);
    return out;
}

// ---- value model ----

TEST(JsonElements, TypedAccess) {
    json::UnknownElement element = json::Number(3);
    EXPECT_TRUE(element.Is<json::Number>());
    EXPECT_FALSE(element.Is<json::Object>());
    EXPECT_EQ(element.CastTo<json::Number>().Value(), 3.0);

    const json::UnknownElement& constElement = element;
    try {
        // CastTo throws on the wrong type and leaves the element alone, whereas ConvertTo below
        // replaces the value. If no exception came, FAIL would end the test here.
        constElement.CastTo<json::Object>();
        FAIL() << "expected Bad cast";
    } catch (const json::Exception& e) {
        EXPECT_STREQ(e.what(), "Bad cast");
    }
    // The non-const access replaces the number with an empty object.
    json::Object& object = element.ConvertTo<json::Object>();
    EXPECT_TRUE(object.empty());
    EXPECT_TRUE(element.Is<json::Object>());
    // Asking for the type already held keeps the value.
    object["x"] = json::String("y");
    // The member was added through the reference from the first conversion. Finding it here shows
    // that the reference points into the element and that this second conversion replaced nothing.
    EXPECT_EQ(element.ConvertTo<json::Object>().size(), 1u);

    // Each type's default when converted.
    json::UnknownElement e = json::String("s");
    // Every conversion in this run starts from another type, so each result is a fresh default.
    // The string comes back empty because its "s" was lost when the element became a number.
    EXPECT_EQ(e.ConvertTo<json::Number>().Value(), 0.0);
    EXPECT_EQ(e.ConvertTo<json::Boolean>().Value(), false);
    EXPECT_EQ(e.ConvertTo<json::String>().Value(), "");
    EXPECT_TRUE(e.ConvertTo<json::Array>().empty());
    e.ConvertTo<json::Null>();
    EXPECT_TRUE(e.Is<json::Null>());
    // A default element is Null.
    EXPECT_TRUE(json::UnknownElement().Is<json::Null>());
    EXPECT_NO_THROW(json::UnknownElement().CastTo<json::Null>());
}

TEST(JsonElements, CopiesAreDeep) {
    json::Object inner;
    inner["n"] = json::Number(1);
    json::Array array;
    array.push_back(inner);
    json::UnknownElement original = array;
    json::UnknownElement copy = original;
    // Every level already has the type asked for, so ConvertTo walks down without replacing
    // anything and only the number at the bottom changes. If copies shared their children, the
    // original would change with it.
    copy.ConvertTo<json::Array>()[0].ConvertTo<json::Object>()["n"] = json::Number(2);
    EXPECT_EQ(original.CastTo<json::Array>()[0].CastTo<json::Object>().Find("n")->element,
              json::UnknownElement(json::Number(1)));
    EXPECT_FALSE(original == copy);

    // Assigning an element its own child must not read freed memory.
    json::UnknownElement parent = array;
    // The source lives inside the array that this assignment destroys, so the child has to be
    // copied before the old value is released.
    parent = parent.CastTo<json::Array>()[0];
    EXPECT_TRUE(parent.Is<json::Object>());
}

TEST(JsonElements, Equality) {
    // Builds an object with its members in the order given, which the order check below depends
    // on.
    auto obj = [](std::vector<std::pair<std::string, double>> members) {
        json::Object o;
        for (auto& [name, v] : members) o[name] = json::Number(v);
        return json::UnknownElement(o);
    };
    EXPECT_EQ(json::UnknownElement(), json::UnknownElement(json::Null()));
    EXPECT_EQ(json::UnknownElement(json::String("a")), json::UnknownElement(json::String("a")));
    EXPECT_FALSE(json::UnknownElement(json::String("a")) == json::UnknownElement(json::String("A")));
    // Values of different types are unequal even where they look alike: 1 is not true, and null is
    // not false.
    EXPECT_FALSE(json::UnknownElement(json::Number(1)) == json::UnknownElement(json::Boolean(true)));
    EXPECT_FALSE(json::UnknownElement(json::Null()) == json::UnknownElement(json::Boolean(false)));
    EXPECT_EQ(obj({{"a", 1}, {"b", 2}}), obj({{"a", 1}, {"b", 2}}));
    EXPECT_FALSE(obj({{"a", 1}, {"b", 2}}) == obj({{"b", 2}}));
    // Member order counts.
    EXPECT_FALSE(obj({{"a", 1}, {"b", 2}}) == obj({{"b", 2}, {"a", 1}}));
    json::Array a1, a2;
    a1.push_back(json::Number(1));
    a2.push_back(json::Number(1));
    EXPECT_EQ(json::UnknownElement(a1), json::UnknownElement(a2));
    a2.push_back(json::Null());
    // A trailing Null is an element like any other, so it makes the arrays differ in length.
    EXPECT_FALSE(json::UnknownElement(a1) == json::UnknownElement(a2));
}

TEST(JsonObject, MembersInInsertionOrder) {
    json::Object object;
    EXPECT_EQ(object.Find("a"), object.end());
    EXPECT_TRUE(object.empty());  // Find adds nothing

    object["z"] = json::Number(1);
    // Unlike Find, the index operator adds a member that isn't there, so even reading through it
    // can change the object.
    EXPECT_TRUE(object["missing"].Is<json::Null>());  // appended as Null at the end
    // The position is the place to insert before, so begin() puts the member ahead of "z".
    object.Insert(json::Object::Member("first", json::String("f")), object.begin());
    std::vector<std::string> names;
    for (const auto& member : object) names.push_back(member.name);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "z", "missing"}));
    EXPECT_EQ(object.Find("Z"), object.end());  // case matters

    try {
        object.Insert(json::Object::Member("z", json::Number(9)));
        FAIL() << "expected a duplicate error";
    } catch (const json::Exception& e) {
        EXPECT_STREQ(e.what(), "Object member already exists: z");
    }
    // The rejected insert leaves the object as it was: three members, and "z" still holds 1 and
    // not 9.
    EXPECT_EQ(object.size(), 3u);
    EXPECT_EQ(object["z"].CastTo<json::Number>().Value(), 1.0);
}

// ---- reader ----

TEST(JsonReader, ReadsValuesOfEveryType) {
    json::Object object = Read(
        " { \"s\" : \"a\\\"b\\/c\\\\d\\b\\f\\n\\r\\t\", \"n\": -12.5e1, \"t\": true, \"f\": false,"
        " \"z\": null, \"a\": [1, [], {}], \"o\": {\"k\": \"v\"}, \"raw\": \"x\ty\nz\", \"u\": "
        "\"\\u00e9\\ud83d\\ude00\" } ");
    std::vector<std::string> names;
    for (const auto& member : object) names.push_back(member.name);
    // The names come back in the order of the text, not sorted.
    EXPECT_EQ(names, (std::vector<std::string>{"s", "n", "t", "f", "z", "a", "o", "raw", "u"}));
    EXPECT_EQ(object["s"].CastTo<json::String>().Value(), "a\"b/c\\d\b\f\n\r\t");
    EXPECT_EQ(object["n"].CastTo<json::Number>().Value(), -125.0);
    EXPECT_TRUE(object["t"].CastTo<json::Boolean>().Value());
    EXPECT_FALSE(object["f"].CastTo<json::Boolean>().Value());
    EXPECT_TRUE(object["z"].Is<json::Null>());
    const json::Array& array = object["a"].CastTo<json::Array>();
    ASSERT_EQ(array.size(), 3u);
    EXPECT_EQ(array[0].CastTo<json::Number>().Value(), 1.0);
    EXPECT_TRUE(array[1].CastTo<json::Array>().empty());
    EXPECT_TRUE(array[2].CastTo<json::Object>().empty());
    EXPECT_EQ(object["o"].CastTo<json::Object>()["k"].CastTo<json::String>().Value(), "v");
    EXPECT_EQ(object["raw"].CastTo<json::String>().Value(), "x\ty\nz");  // raw controls kept
    // The first escape is U+00E9, two bytes in UTF-8. The other two form a surrogate pair: 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600, one character of four bytes.
    EXPECT_EQ(object["u"].CastTo<json::String>().Value(), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_TRUE(Read(" \t\r\n{ }\n ").empty());
}

TEST(JsonReader, NumbersFollowStrtod) {
    // Every text of the number alphabet converts as strtod would, or fails where it would not consume
    // the whole text.
    const char* cases[] = {"0",
                           "-0",
                           "01",
                           "1.",
                           "-.5",
                           "1.5e3",
                           "1E+2",
                           "2e-3",
                           "1e",
                           "-",
                           "1.5e",
                           "1e5.",
                           "1-2",
                           "--1",
                           "-+1",
                           "1e+-2",
                           "1e400",
                           "-1e400",
                           "1e-400",
                           "-1e-400",
                           "4.9e-324",
                           "1.7976931348623157e308",
                           "0.1e-310",
                           "123456789012345678901234567890",
                           "0.000000000000000000000001e330",
                           "0.0e999",
                           "00.0e-999",
                           "9.9999999e-325"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        char* end = nullptr;
        // The end pointer shows where strtod stopped, and a text is valid only if that is its end.
        // For "1e" it reads "1" and stops at the "e", so the reader must reject it. "01" is read
        // to its end and so accepted, although strict JSON forbids the leading zero, and "1e400"
        // is accepted as infinity.
        const double expected = std::strtod(text, &end);
        const bool valid = *end == '\0';
        const std::string doc = std::string("{\"n\":") + text + "}";
        if (valid) {
            const double got = Read(doc)["n"].CastTo<json::Number>().Value();
            // Zero and minus zero compare equal, so only the sign bit shows that "-0" and
            // "-1e-400" keep their minus.
            EXPECT_EQ(std::signbit(got), std::signbit(expected));
            EXPECT_EQ(got, expected);
        } else {
            try {
                Read(doc);
                FAIL() << "expected a NUMBER error";
            } catch (const Reader::ParseException& e) {
                // The message holds the whole run of number characters: "1-2" is reported as one
                // token and isn't split at the minus.
                EXPECT_EQ(e.what(), std::string("Unexpected character in NUMBER token: ") + text);
            }
        }
    }
}

// One bad text and the exact error it must give. Scan errors have a single place, so their end
// field isn't compared.
struct ErrorCase {
    const char* text;
    bool scan;  // ScanException, else ParseException
    const char* message;
    Reader::Location begin;  // ScanException: its location
    Reader::Location end;
};

TEST(JsonReader, RejectsBadInputWithClearErrors) {
    // Used where the input ran out and there is no token to point at, and for the unused end of
    // scan errors.
    const Reader::Location zero{0, 0, 0};
    const ErrorCase cases[] = {
        {"", false, "Unexpected End of token stream", zero, zero},
        {"  \n ", false, "Unexpected End of token stream", zero, zero},
        {"{", false, "Unexpected End of token stream", zero, zero},
        {"{\"a\"", false, "Unexpected End of token stream", zero, zero},
        {"{\"a\":", false, "Unexpected end of token stream", zero, zero},
        {"{\"a\":[", false, "Unexpected end of token stream", zero, zero},
        {"5", false, "Unexpected token: 5", {0, 0, 0}, {0, 1, 1}},
        {" [1]", false, "Unexpected token: [", {0, 1, 1}, {0, 2, 2}},
        {"{}{}", false, "Expected End of token stream; found {", {0, 2, 2}, {0, 3, 3}},
        {"{}\n 42", false, "Expected End of token stream; found 42", {1, 1, 4}, {1, 3, 6}},
        {"{\"a\":[1,]}", false, "Unexpected token: ]", {0, 8, 8}, {0, 9, 9}},
        {"{\"a\":1,}", false, "Unexpected token: }", {0, 7, 7}, {0, 8, 8}},
        {"{\"a\":1 \"b\":2}", false, "Unexpected token: b", {0, 7, 7}, {0, 10, 10}},
        {"{\"a\":1,\"a\":2}", false, "Duplicate object member token: a", {0, 7, 7}, {0, 10, 10}},
        {"{1:2}", false, "Unexpected token: 1", {0, 1, 1}, {0, 2, 2}},
        {"{\"a\":}", false, "Unexpected token: }", {0, 5, 5}, {0, 6, 6}},
        {"{\"a\" 1}", false, "Unexpected token: 1", {0, 5, 5}, {0, 6, 6}},
        {"{\"a\":1e}", false, "Unexpected character in NUMBER token: 1e", {0, 5, 5}, {0, 7, 7}},
        {"{\"a\":-}", false, "Unexpected character in NUMBER token: -", {0, 5, 5}, {0, 6, 6}},
        {"{\"a\":tru}", true, "Expected string: true", {0, 8, 8}, zero},
        {"{\"a\":nul", true, "Expected string: null", {0, 8, 8}, zero},
        {"{\"a\":fals", true, "Expected string: false", {0, 9, 9}, zero},
        {"+1", true, "Unexpected character in stream: +", {0, 0, 0}, zero},
        {"{\"a\":.5}", true, "Unexpected character in stream: .", {0, 5, 5}, zero},
        {"{\n\"a\":\n@}", true, "Unexpected character in stream: @", {2, 0, 7}, zero},
        {"{\"a\":\"x\\q\"}", true, "Unrecognized escape sequence found in string: \\q", {0, 9, 9}, zero},
        {"{\"a\":\"x\\u12G4\"}",
         true,
         "Unrecognized escape sequence found in string: \\u12G",
         {0, 12, 12},
         zero},
        {"{\"a\":\"x\\u12", true, "Unrecognized escape sequence found in string: \\u12", {0, 11, 11}, zero},
        {"{\"a\":\"\\udc00\"}", true, "Unpaired surrogate found in string: \\uDC00", {0, 12, 12}, zero},
        {"{\"a\":\"\\ud800x\"}", true, "Unpaired surrogate found in string: \\uD800", {0, 12, 12}, zero},
        {"{\"a\":\"\\ud800\\u0041\"}",
         true,
         "Unpaired surrogate found in string: \\uD800",
         {0, 18, 18},
         zero},
        {"{\"a\":\"abc", true, "Expected string: \"", {0, 9, 9}, zero},
        {"{\"a\":\"abc\\", true, "Expected string: \"", {0, 10, 10}, zero},
        {"{\"a\":\"a\\nbc", true, "Expected string: \"", {0, 11, 11}, zero},
        // A lexical error later in the text wins over an earlier grammatical one.
        {"{\"a\":1,} @", true, "Unexpected character in stream: @", {0, 9, 9}, zero},
        {"{\"a\":1,\"a\":2, \"b\":\"\\x\"}",
         true,
         "Unrecognized escape sequence found in string: \\x",
         {0, 21, 21},
         zero},
        {"{}} tru", true, "Expected string: true", {0, 7, 7}, zero},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        try {
            Read(c.text);
            // ADD_FAILURE doesn't leave the test, so one bad row doesn't hide the rows after it.
            ADD_FAILURE() << "no exception";
        } catch (const Reader::ScanException& e) {
            // Catches an error of the wrong kind even if its message happens to be right.
            EXPECT_TRUE(c.scan) << e.what();
            EXPECT_EQ(e.what(), std::string(c.message));
            EXPECT_EQ(e.location.line, c.begin.line);
            EXPECT_EQ(e.location.column, c.begin.column);
            EXPECT_EQ(e.location.offset, c.begin.offset);
        } catch (const Reader::ParseException& e) {
            EXPECT_FALSE(c.scan) << e.what();
            EXPECT_EQ(e.what(), std::string(c.message));
            EXPECT_EQ(e.begin.line, c.begin.line);
            EXPECT_EQ(e.begin.column, c.begin.column);
            EXPECT_EQ(e.begin.offset, c.begin.offset);
            EXPECT_EQ(e.end.line, c.end.line);
            EXPECT_EQ(e.end.column, c.end.column);
            EXPECT_EQ(e.end.offset, c.end.offset);
        }
    }
}

TEST(JsonReader, NewlineInStringAdvancesLine) {
    try {
        Read("{\"a\":\"x\ny\", \"b\": @}");
        FAIL();
    } catch (const Reader::ScanException& e) {
        EXPECT_EQ(e.location.line, 1);
        EXPECT_EQ(e.location.column, 9);
        EXPECT_EQ(e.location.offset, 17);
    }
}

TEST(JsonReader, DuplicateNamesFoundInLargeObjects) {
    std::string text = "{";
    // The text stays open after its last comma, so that both a new name and a repeated one can be
    // appended to it.
    for (int i = 0; i < 1000; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    std::string unique = text + "\"last\":0}";
    EXPECT_EQ(Read(unique).size(), 1001u);
    try {
        // The repeated name is from the middle of the object, so comparing with only the first or
        // the last member wouldn't find it.
        Read(text + "\"m500\":1}");
        FAIL();
    } catch (const Reader::ParseException& e) {
        EXPECT_STREQ(e.what(), "Duplicate object member token: m500");
    }
}

TEST(JsonReader, NestingIsLimited) {
    // A depth of 3 gives {"a":[[]]}: the object is one level and the arrays are the other two.
    auto nested = [](int depth) {
        // depth counts the top-level object: {"a":[[...]]}
        std::string text = "{\"a\":" + std::string(static_cast<size_t>(depth - 1), '[');
        text += std::string(static_cast<size_t>(depth - 1), ']') + "}";
        return text;
    };
    // The limit itself is still allowed; one level more is the first to fail.
    EXPECT_NO_THROW(Read(nested(Reader::kMaxDepth)));
    EXPECT_THROW(Read(nested(Reader::kMaxDepth + 1)), Reader::ParseException);
    // Far beyond the limit: an error, not a stack overflow.
    EXPECT_THROW(Read("{\"a\":" + std::string(1000000, '[')), Reader::ParseException);
    // The second brace stands where a name is due, so this text is wrong at any depth. Its sheer
    // length must still end in an exception.
    EXPECT_THROW(Read(std::string(1000000, '{')), Reader::ParseException);
}

TEST(JsonReader, ReplacesPreviousContent) {
    json::Object object;
    object["old"] = json::Number(1);
    Reader::Read(object, "{\"new\":2}");
    // The new text replaces the object's members and isn't merged into them.
    EXPECT_EQ(object.size(), 1u);
    EXPECT_NE(object.Find("new"), object.end());

    // The text may be a value of the object it replaces.
    object["text"] = json::String("{\"inner\":true}");
    // The source text belongs to a member that the read will remove, so the old members must last
    // until the text has been used.
    Reader::Read(object, object["text"].CastTo<json::String>().Value());
    EXPECT_EQ(object.size(), 1u);
    EXPECT_TRUE(object["inner"].CastTo<json::Boolean>().Value());
}

// ---- writer ----

TEST(JsonWriter, GoldenText) {
    json::Object one;
    one["a"] = json::Number(1);
    // One tab per level, a space on both sides of the colon, six decimals and no newline after the
    // last brace.
    EXPECT_EQ(Write(one), "{\n\t\"a\" : 1.000000\n}");

    json::Object doc;
    doc["s"] = json::String("x/y");
    doc["h"] = json::Number(0.5);
    doc["neg"] = json::Number(-3);
    doc["b"] = json::Boolean(false);
    doc["z"] = json::Null();
    json::Array array;
    array.push_back(json::Object());
    array.push_back(json::Array());
    array.push_back(json::Boolean(true));
    doc["a"] = array;
    doc["e"] = json::Object();
    // Containers with content put each entry on a line of its own, while empty ones stay on one
    // line as {} or []. Commas end a line and don't start the next.
    EXPECT_EQ(Write(doc),
              "{\n"
              "\t\"s\" : \"x/y\",\n"
              "\t\"h\" : 0.500000,\n"
              "\t\"neg\" : -3.000000,\n"
              "\t\"b\" : false,\n"
              "\t\"z\" : null,\n"
              "\t\"a\" : [\n"
              "\t\t{},\n"
              "\t\t[],\n"
              "\t\ttrue\n"
              "\t],\n"
              "\t\"e\" : {}\n"
              "}");
    EXPECT_EQ(Write(json::Object()), "{}");
    EXPECT_EQ(Write(json::Array()), "[]");
}

TEST(JsonWriter, EscapesStringsAndNames) {
    // The null is added as a single character, because a literal converted to a string would end
    // at it and lose the rest.
    const std::string nasty = std::string("q\"b\\s\b\t\n\f\r\x01\x1f/\xC3\xA9") + '\0' + "end";
    json::Object object;
    object[nasty] = json::String(nasty);
    const std::string escaped = "\"q\\\"b\\\\s\\b\\t\\n\\f\\r\\u0001\\u001f/\xC3\xA9\\u0000end\"";
    EXPECT_EQ(Write(object), "{\n\t" + escaped + " : " + escaped + "\n}");
    // And it reads back to the same bytes.
    json::Object back = Read(Write(object));
    ASSERT_EQ(back.size(), 1u);
    // These compare full lengths, so losing the part after the null would be noticed.
    EXPECT_EQ(back.begin()->name, nasty);
    EXPECT_EQ(back.begin()->element.CastTo<json::String>().Value(), nasty);
}

TEST(JsonWriter, NumbersInPrintfFixedForm) {
    // Ties in binary (1/128 = 0.0078125) and ordinary values must match printf "%f" exactly.
    std::vector<double> values = {0,     -0.0,    1,          0.5,  0.0078125, 0.0234375, 2.5e-7,
                                  -1e-7, 123.456, 1e15 + 0.3, 1e20, 0.1,       2.675,     9999999.9999995};
    // The fixed seed brings a failing value back on the next run.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> exponent(-10, 20);
    for (int i = 0; i < 2000; ++i) {
        // Drawing the exponent, not the value, spreads the samples evenly over sizes from 1e-10 to
        // 1e20. Drawn directly, nearly all would be huge. One random bit picks the sign.
        values.push_back(std::pow(10.0, exponent(rng)) * ((rng() & 1) ? 1 : -1));
    }
    for (double v : values) {
        // The longest text here is about 29 characters: a sign, 21 digits, the point and six
        // decimals.
        char expected[64];
        std::snprintf(expected, sizeof expected, "%f", v);
        EXPECT_EQ(Write(json::Number(v)), expected) << v;
    }
}

TEST(JsonWriter, NumbersBeyondPrintfFormStayValid) {
    // JSON has no way to write infinity or NaN, so null stands in and the text can still be read.
    // The value doesn't survive a round trip.
    EXPECT_EQ(Write(json::Number(std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(Write(json::Number(-std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(Write(json::Number(std::nan(""))), "null");
    // Too long for "%f" in 32 bytes: the shortest exact form, which reads back to the same double.
    for (double v : {1e24, -1e25, 1.7976931348623157e308, 123456789012345678901234567.0}) {
        json::Object object;
        object["n"] = json::Number(v);
        // The check is on the value and not on the text, since reading back the same double is
        // what matters here. With "%f", -1e25 would take 34 characters: a sign, 26 digits, the
        // point and six decimals.
        EXPECT_EQ(Read(Write(object))["n"].CastTo<json::Number>().Value(), v);
    }
}

TEST(JsonWriter, RoundTripIsStable) {
    const std::string text =
        "{\"a\":[1.25,-0.000001,1e30,{\"b\":\"c\\u0001\"},[],{}],\"t\":true,\"n\":null,\"s\":\"\\\\\"}";
    json::Object first = Read(text);
    std::string once = Write(first);
    json::Object second = Read(once);
    // Equality holds because the numbers here survive six decimals or take the exact form. A value
    // such as 2.5e-7 would be written as 0.000000 and come back as zero.
    EXPECT_EQ(first, second);
    EXPECT_EQ(Write(second), once);
}

// ---- member readers ----

TEST(JsonMemberReaders, ScalarMembers) {
    json::Object o = Read(
        "{\"s\":\"text\",\"b\":true,\"p\":2.9,\"m\":-2.9,\"big\":1e20,\"small\":-1e20,\"inf\":1e400,\"f\":"
        "1e300}");
    std::string s = "keep";
    EXPECT_TRUE(json::TryGetString(o, "s", s));
    EXPECT_EQ(s, "text");
    // A marker value: the failing calls below must leave it alone, so a caller can set a default
    // first and ignore the result.
    s = "keep";
    // A member of the wrong type is treated like an absent one, without conversion or exception.
    EXPECT_FALSE(json::TryGetString(o, "b", s));
    EXPECT_FALSE(json::TryGetString(o, "absent", s));
    EXPECT_EQ(s, "keep");

    bool b = false;
    EXPECT_TRUE(json::TryGetBool(o, "b", b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(json::TryGetBool(o, "s", b));

    struct IntCase {
        const char* name;
        bool ok;
        int value;
    };
    // Fractions are cut towards zero, so 2.9 gives 2 and -2.9 gives -2. Values outside the range
    // of int stop at its nearest limit, infinity included, since converting them directly is
    // undefined in C++. Where reading fails, the 77 set beforehand stays.
    for (const IntCase& c : {IntCase{"p", true, 2}, IntCase{"m", true, -2}, IntCase{"big", true, INT32_MAX},
                             IntCase{"small", true, INT32_MIN}, IntCase{"inf", true, INT32_MAX},
                             IntCase{"s", false, 77}, IntCase{"absent", false, 77}}) {
        int value = 77;
        EXPECT_EQ(json::TryGetInt(o, c.name, value), c.ok) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }

    double d = 0;
    EXPECT_TRUE(json::TryGetDouble(o, "p", d));
    EXPECT_EQ(d, 2.9);
    float f = 0;
    EXPECT_TRUE(json::TryGetFloat(o, "m", f));
    EXPECT_EQ(f, -2.9f);
    EXPECT_TRUE(json::TryGetFloat(o, "f", f));
    // 1e300 is far beyond the range of float. It becomes infinity and still counts as success,
    // where TryGetInt would stop at a limit.
    EXPECT_TRUE(std::isinf(f));
    f = 5;
    EXPECT_FALSE(json::TryGetFloat(o, "s", f));
    EXPECT_EQ(f, 5);
}

TEST(JsonMemberReaders, ArrayMembers) {
    json::Object o =
        Read("{\"mixed\":[1,\"x\",2],\"strings\":[\"x\"],\"empty\":[],\"bools\":[true,3,false],\"num\":4}");
    std::vector<float> floats = {9};
    EXPECT_TRUE(json::TryGetFloatArray(o, "mixed", floats));
    // The string between the numbers is skipped without failing the call, so positions in the
    // result needn't match those in the JSON array.
    EXPECT_EQ(floats, (std::vector<float>{1, 2}));
    // An array that has elements but none of the right type fails, and the target is emptied all
    // the same.
    EXPECT_FALSE(json::TryGetFloatArray(o, "strings", floats));
    EXPECT_TRUE(floats.empty());
    floats = {9};
    // An empty array is a success, which sets it apart from an array with nothing usable in it.
    EXPECT_TRUE(json::TryGetFloatArray(o, "empty", floats));
    EXPECT_TRUE(floats.empty());
    floats = {9};
    // When the member is no array or is absent, the target isn't touched. So false alone doesn't
    // tell whether the old content is still there.
    EXPECT_FALSE(json::TryGetFloatArray(o, "num", floats));
    EXPECT_FALSE(json::TryGetFloatArray(o, "absent", floats));
    EXPECT_EQ(floats, (std::vector<float>{9}));

    std::vector<bool> bools;
    EXPECT_TRUE(json::TryGetBoolArray(o, "bools", bools));
    EXPECT_EQ(bools, (std::vector<bool>{true, false}));
    // The same rule for booleans: the numbers and the string in this array aren't converted, so
    // nothing fits, and the two earlier values are cleared.
    EXPECT_FALSE(json::TryGetBoolArray(o, "mixed", bools));
    EXPECT_TRUE(bools.empty());
}

}  // namespace
