#pragma once

// Typed reading of JSON documents, with exact errors that carry a position.
//
// `json::Reader` turns a whole text into tokens with nlohmann-json's SAX
// parser, then hands them to a hand-written recursive-descent reader that
// knows what it expects: records (an object with named fields, or an array
// of the field values in order), lists, strings, optional strings and
// unsigned 64-bit integers; any other value can be skipped. Errors read like
// serde_json's, e.g. "invalid type: integer `5`, expected struct Manifest at
// line 1 column 9": the problem, then " at line L column C", where L counts
// from 1 and C is the number of bytes of line L up to and including the one
// at fault (0 when nothing of the line was read, as in an empty text).
//
// Rules for the whole text: exactly one JSON value; white space is space,
// tab, carriage return and line feed only; a leading UTF-8 byte-order mark is
// an error; anything but white space after the value is "trailing
// characters"; strings must be valid UTF-8. A syntax error is reported only
// when reading reaches it, so the first problem in document order wins, as
// with a streaming reader. There is no limit on the size or nesting of the
// text; the tokens take memory in proportion to it.
//
// The reader leaves the meaning of fields to its callers (manifest, config):
// they name the record and its fields, ask which field comes next and read
// its value. A reader belongs to one thread and points into the text it was
// given, which must outlive it.
//
//     constexpr json::Field FIELDS[] = {{"install_dir", json::Presence::Optional},
//                                       {"game_exe", json::Presence::Optional}};
//     json::Reader in(text);
//     auto read = in.read_record("Config", FIELDS, [&](std::size_t field) {
//         return field == 0 ? in.read(install_dir) : in.read(game_exe);
//     });
//     if (!read)
//         return std::move(read).error();
//     if (auto end = in.finish(); !end)
//         return std::move(end).error();
//
// read_record, read_list and read_map are loops over the steps below them
// (begin_record / next_field, begin_list / next_element, begin_map /
// next_key).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace launcher::json {

// Whether a record field must be written. An optional field left out keeps
// the value the caller gave it beforehand.
enum class Presence : std::uint8_t { Required, Optional };

struct Field {
    std::string_view name; // matched exactly, letter case included
    Presence presence = Presence::Required;
};

// One record being read: made by Reader::begin_record, advanced by
// Reader::next_field. Its name and fields must outlive it (they are usually
// constants).
class Record {
public:
    // Whether the record was written as an array of its values.
    bool positional() const { return m_positional; }

private:
    friend class Reader;

    std::string_view m_name;
    std::span<const Field> m_fields;
    bool m_positional = false;
    bool m_closed = false;
    std::size_t m_next = 0;    // array form: index of the next element
    std::vector<bool> m_given; // object form: the fields met so far
};

namespace detail {

enum class TokenKind : std::uint8_t {
    Null,
    Bool,
    Unsigned, // 0 .. 2^64-1
    Signed,   // a negative integer that fits 64 bits (or -0)
    Float,    // a fraction, an exponent, or an integer too large for 64 bits
    String,
    Key,
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
    End,   // the text ended after the value
    Error, // a syntax error or trailing text; always the last token
};

struct Token {
    TokenKind kind;
    std::size_t begin; // byte offsets of the token in the text
    std::size_t end;
    // Unsigned, Bool: the value; Signed: the value's bits; String, Key,
    // Error: offset of the decoded text (the message for Error) in the
    // reader's string store.
    std::uint64_t value = 0;
    std::size_t length = 0; // String, Key, Error: length of that text
};

} // namespace detail

class Reader {
public:
    // Tokenizes the whole text. Never fails itself: a syntax error becomes the
    // last token and is reported by whichever read reaches it.
    explicit Reader(std::string_view text);

    // Starts a record called `name` (messages say "struct {name}"), written
    // either as an object or as an array of its field values in order. Any
    // other value fails with a type error.
    Result<Record> begin_record(std::string_view name, std::span<const Field> fields);

    // Moves to the next field of `record` and gives its index in the field
    // list; the caller must then read exactly one value (read, skip,
    // begin_record, begin_list). Gives nothing once the record is closed.
    //   Object form: keys not in the list are skipped with their values;
    //   a field given twice fails with "duplicate field `{}`"; a required
    //   field absent at the closing brace fails with "missing field `{}`".
    //   Array form: an array that ends before a required field fails with
    //   "invalid length {index}, expected struct {name} with {n} elements";
    //   an element beyond the last field fails with "trailing characters".
    Result<std::optional<std::size_t>> next_field(Record& record);

    // Starts a list; then next_element before each element gives true when
    // one follows (read it) and false when the list has closed.
    Result<void> begin_list();
    Result<bool> next_element();

    // Starts a map: an object whose keys the caller does not know in
    // advance. Any other value fails with a type error ("expected a map").
    // Then next_key before each entry gives its key (read its value) or
    // nothing once the map has closed; a key already in `seen` fails with
    // "duplicate field `{}`", and each key given is added to it.
    Result<void> begin_map();
    Result<std::optional<std::string>> next_key(std::vector<std::string>& seen);

    // A whole record: `read_field(index)` is called for each field met and
    // must read exactly one value; its error ends the record.
    template <typename ReadField>
    Result<void> read_record(std::string_view name, std::span<const Field> fields, ReadField&& read_field) {
        auto record = begin_record(name, fields);
        if (!record)
            return std::move(record).error();
        for (;;) {
            auto field = next_field(*record);
            if (!field)
                return std::move(field).error();
            if (!*field)
                return {};
            if (Result<void> read = read_field(**field); !read)
                return read;
        }
    }

    // A whole list: `read_element()` is called for each element and must
    // read exactly one value; its error ends the list.
    template <typename ReadElement>
    Result<void> read_list(ReadElement&& read_element) {
        if (auto list = begin_list(); !list)
            return list;
        for (;;) {
            auto more = next_element();
            if (!more)
                return std::move(more).error();
            if (!*more)
                return {};
            if (Result<void> read = read_element(); !read)
                return read;
        }
    }

    // A whole map: `read_entry(key)` is called for each entry in document
    // order and must read exactly one value; its error ends the map.
    template <typename ReadEntry>
    Result<void> read_map(ReadEntry&& read_entry) {
        if (auto map = begin_map(); !map)
            return map;
        std::vector<std::string> seen;
        for (;;) {
            auto key = next_key(seen);
            if (!key)
                return std::move(key).error();
            if (!*key)
                return {};
            if (Result<void> read = read_entry(std::move(**key)); !read)
                return read;
        }
    }

    // A string.
    Result<void> read(std::string& out);
    // A string, or null for none.
    Result<void> read(std::optional<std::string>& out);
    // An integer from 0 to 18446744073709551615, written without fraction or
    // exponent.
    Result<void> read(std::uint64_t& out);
    // Any one value, however deeply nested.
    Result<void> skip();
    // Whether the next value is null (left for skip or read).
    bool next_is_null() const { return peek().kind == detail::TokenKind::Null; }
    // Whether the next value is an array (a record in array form).
    bool next_is_array() const { return peek().kind == detail::TokenKind::BeginArray; }
    // Whether the next value is an integer read(std::uint64_t&) takes.
    bool next_is_unsigned() const { return peek().kind == detail::TokenKind::Unsigned; }
    // The next value as messages name it: "string \"20M\"", "integer `-5`",
    // "floating point `1.5`", "null", "map", "sequence".
    std::string describe_next() const { return describe(peek()); }

    // Checks that the value read was the whole text: only white space may
    // follow it.
    Result<void> finish();

private:
    const detail::Token& peek() const { return m_tokens[m_at]; }
    const detail::Token& take();

    std::string_view text_of(const detail::Token& token) const;
    std::string describe(const detail::Token& token) const;

    Error error_at(std::string_view problem, std::size_t consumed) const;
    Error error_of(const detail::Token& token) const;
    Error invalid_type(const detail::Token& token, std::string_view expected) const;
    Error invalid_value(const detail::Token& token, std::string_view expected) const;

    std::string_view m_text;
    std::vector<detail::Token> m_tokens;
    std::string m_strings; // decoded strings and error messages, back to back
    std::size_t m_at = 0;
};

} // namespace launcher::json
