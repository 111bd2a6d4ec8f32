// Typed JSON reading with positioned errors.

#include "base/json_reader.h"

#include <algorithm>
#include <cassert>

#include <nlohmann/json.hpp>

#include "base/quote.h"

namespace launcher::json {

using detail::Token;
using detail::TokenKind;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// nlohmann hands integers beyond 64 bits over as floating point; their text
// still has neither fraction nor exponent.
bool is_integer_text(std::string_view raw) { return raw.find_first_of(".eE") == std::string_view::npos; }

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at]))
        ++at;
    return at;
}

// "{problem} at line L column C" for a fault found after reading `consumed`
// bytes: the position of the last byte read, counted as serde_json does.
std::string with_position(std::string_view text, std::string_view problem, std::size_t consumed) {
    consumed = std::min(consumed, text.size());
    std::string_view read = text.substr(0, consumed);
    std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    std::size_t line_start = read.rfind('\n');
    std::size_t column = line_start == std::string_view::npos ? consumed : consumed - line_start - 1;
    return fmt::format("{} at line {} column {}", problem, line, column);
}

// Receives nlohmann-json's SAX events and records them as tokens.
//
// The events carry no position, and counting the bytes nlohmann reads would
// be off by one after every number (its lexer reads one byte ahead). Instead
// each token's place is found in the text itself: between two events there
// is only white space and at most one ':' or ',', and the text up to the
// event has already been checked, so the token's extent follows from its
// first byte. After a syntax error the same walk tells what was expected at
// the point of failure, which nlohmann's messages do not say in serde's
// terms.
class Tokenizer {
public:
    using json = nlohmann::json;

    Tokenizer(std::string_view text, std::vector<Token>& tokens, std::string& strings)
        : m_text(text), m_tokens(tokens), m_strings(strings) {}

    // Tokenizes the first value of the text and then checks that only white
    // space follows. The last token is End or Error.
    void run() {
        bool parsed = false;
        try {
            // Not strict: the parser stops after the first value and the
            // rest is checked here, so trailing text gets serde's message.
            parsed = json::sax_parse(m_text.data(), m_text.data() + m_text.size(), this, json::input_format_t::json,
                                     /*strict=*/false);
        } catch (const json::exception& e) {
            // The SAX parser reports problems through parse_error; this is a
            // safety net for anything else the library might throw.
            fail(e.what(), m_end);
            return;
        }
        if (!parsed) {
            if (m_tokens.empty() || m_tokens.back().kind != TokenKind::Error)
                fail("expected value", m_end);
            return;
        }
        std::size_t rest = skip_space(m_text, m_end);
        if (rest < m_text.size())
            fail("trailing characters", rest + 1);
        else
            m_tokens.push_back(Token{TokenKind::End, m_text.size(), m_text.size()});
    }

    // The SAX interface.
    bool null() { return value(TokenKind::Null, 4, 0); }
    bool boolean(bool v) { return value(TokenKind::Bool, v ? 4 : 5, v ? 1 : 0); }
    bool number_integer(json::number_integer_t v) {
        return value(TokenKind::Signed, integer_length(), static_cast<std::uint64_t>(v));
    }
    bool number_unsigned(json::number_unsigned_t v) { return value(TokenKind::Unsigned, integer_length(), v); }
    bool number_float(json::number_float_t, const json::string_t& raw) {
        return value(TokenKind::Float, raw.size(), 0);
    }
    bool string(json::string_t& s) { return text_token(TokenKind::String, s); }
    bool binary(json::binary_t&) { return true; } // never sent for JSON text
    bool key(json::string_t& k) {
        bool ok = text_token(TokenKind::Key, k);
        m_state = State::AfterKey;
        return ok;
    }
    bool start_object(std::size_t) {
        push(TokenKind::BeginObject, 1, 0);
        m_open.push_back('{');
        m_state = State::AfterObjectOpen;
        return true;
    }
    bool start_array(std::size_t) {
        push(TokenKind::BeginArray, 1, 0);
        m_open.push_back('[');
        m_state = State::AfterArrayOpen;
        return true;
    }
    bool end_object() { return close(TokenKind::EndObject); }
    bool end_array() { return close(TokenKind::EndArray); }

    bool parse_error(std::size_t position, const std::string&, const json::exception& ex) {
        classify_error(position, ex);
        return false;
    }

private:
    // Where the parser stood after the last event.
    enum class State : std::uint8_t { Start, AfterObjectOpen, AfterKey, AfterArrayOpen, AfterValue };

    std::size_t next_begin() const {
        std::size_t at = skip_space(m_text, m_end);
        if (at < m_text.size() && (m_text[at] == ':' || m_text[at] == ','))
            at = skip_space(m_text, at + 1);
        return at;
    }

    void push(TokenKind kind, std::size_t length, std::uint64_t v) {
        std::size_t begin = next_begin();
        m_end = begin + length;
        m_tokens.push_back(Token{kind, begin, m_end, v});
    }

    bool value(TokenKind kind, std::size_t length, std::uint64_t v) {
        push(kind, length, v);
        m_state = State::AfterValue;
        return true;
    }

    bool close(TokenKind kind) {
        push(kind, 1, 0);
        m_open.pop_back();
        m_state = State::AfterValue;
        return true;
    }

    // An integer the lexer accepted: -?(0|[1-9][0-9]*). The length must come
    // from the grammar, not from the run of digits: "01" is two tokens.
    std::size_t integer_length() const {
        std::size_t begin = next_begin();
        std::size_t at = begin;
        if (at < m_text.size() && m_text[at] == '-')
            ++at;
        if (at < m_text.size() && m_text[at] == '0')
            return at + 1 - begin;
        while (at < m_text.size() && is_digit(m_text[at]))
            ++at;
        return at - begin;
    }

    bool text_token(TokenKind kind, const std::string& decoded) {
        std::size_t begin = next_begin();
        std::size_t at = begin + 1;
        while (at < m_text.size() && m_text[at] != '"')
            at += m_text[at] == '\\' ? 2 : 1;
        m_end = std::min(at + 1, m_text.size());
        m_tokens.push_back(Token{kind, begin, m_end, m_strings.size(), decoded.size()});
        m_strings += decoded;
        m_state = State::AfterValue;
        return true;
    }

    void fail(std::string_view problem, std::size_t consumed) {
        std::string message = with_position(m_text, problem, consumed);
        consumed = std::min(consumed, m_text.size());
        m_tokens.push_back(Token{TokenKind::Error, consumed, consumed, m_strings.size(), message.size()});
        m_strings += message;
    }

    void eof_while(std::string_view what) { fail(fmt::format("EOF while parsing {}", what), m_text.size()); }

    // Names the syntax error serde's way. `position` is the number of bytes
    // nlohmann had read when it gave up: one past the end when it ran out of
    // text inside a token.
    void classify_error(std::size_t position, const json::exception& ex) {
        std::size_t at = skip_space(m_text, m_end);
        bool at_end = at == m_text.size();
        switch (m_state) {
        case State::Start:
            return bad_value(at, position, ex);
        case State::AfterArrayOpen:
            if (at_end)
                return eof_while("a list");
            return bad_value(at, position, ex);
        case State::AfterObjectOpen:
            if (at_end)
                return eof_while("an object");
            return bad_key(at, position, ex);
        case State::AfterKey:
            if (at_end)
                return eof_while("an object");
            if (m_text[at] != ':')
                return fail("expected `:`", at + 1);
            return bad_value(skip_space(m_text, at + 1), position, ex);
        case State::AfterValue: {
            bool in_object = !m_open.empty() && m_open.back() == '{';
            if (at_end)
                return eof_while(in_object ? "an object" : "a list");
            if (m_text[at] != ',')
                return fail(in_object ? "expected `,` or `}`" : "expected `,` or `]`", at + 1);
            std::size_t next = skip_space(m_text, at + 1);
            if (next == m_text.size())
                return eof_while("a value");
            if (m_text[next] == (in_object ? '}' : ']'))
                return fail("trailing comma", next + 1);
            return in_object ? bad_key(next, position, ex) : bad_value(next, position, ex);
        }
        }
    }

    // A value was expected at `at`.
    void bad_value(std::size_t at, std::size_t position, const json::exception& ex) {
        if (at == m_text.size())
            return eof_while("a value");
        char c = m_text[at];
        if (c == '"' || c == '-' || is_digit(c) || c == 't' || c == 'f' || c == 'n')
            return bad_token(at, position, ex);
        fail("expected value", at + 1);
    }

    // A key was expected at `at`.
    void bad_key(std::size_t at, std::size_t position, const json::exception& ex) {
        if (m_text[at] == '"')
            return bad_token(at, position, ex);
        fail("key must be a string", at + 1);
    }

    // The token starting at `at` begins well but is malformed.
    void bad_token(std::size_t at, std::size_t position, const json::exception& ex) {
        bool is_string = m_text[at] == '"';
        if (position > m_text.size())
            return eof_while(is_string ? "a string" : "a value");
        if (ex.id == 406) // a number too large even for a double
            return fail("number out of range", position);
        if (!is_string)
            return fail(m_text[at] == '-' || is_digit(m_text[at]) ? "invalid number" : "expected value", position);
        std::string_view what = ex.what();
        if (what.find("control character") != std::string_view::npos)
            return fail("control character (\\u0000-\\u001F) found while parsing a string", position);
        if (what.find("UTF-8") != std::string_view::npos || what.find("surrogate") != std::string_view::npos)
            return fail("invalid unicode code point", position);
        if (what.find("backslash") != std::string_view::npos || what.find("hex digits") != std::string_view::npos)
            return fail("invalid escape", position);
        fail("invalid string", position);
    }

    std::string_view m_text;
    std::vector<Token>& m_tokens;
    std::string& m_strings;
    std::size_t m_end = 0; // end of the last token
    State m_state = State::Start;
    std::vector<char> m_open; // '{' or '[' for each open container
};

constexpr std::string_view BOM = "\xEF\xBB\xBF";

} // namespace

Reader::Reader(std::string_view text) : m_text(text) {
    if (text.starts_with(BOM)) {
        // nlohmann skips a byte-order mark silently; a document must not
        // start with one.
        std::string message = with_position(text, "expected value", 1);
        m_tokens.push_back(Token{TokenKind::Error, 0, 1, 0, message.size()});
        m_strings = std::move(message);
        return;
    }
    Tokenizer(text, m_tokens, m_strings).run();
}

const Token& Reader::take() {
    const Token& token = m_tokens[m_at];
    // End and Error are last and stay current, so a reader that goes wrong
    // keeps seeing them.
    if (token.kind != TokenKind::End && token.kind != TokenKind::Error)
        ++m_at;
    return token;
}

std::string_view Reader::text_of(const Token& token) const {
    return std::string_view(m_strings).substr(token.value, token.length);
}

std::string Reader::describe(const Token& token) const {
    std::string_view raw = m_text.substr(token.begin, token.end - token.begin);
    switch (token.kind) {
    case TokenKind::Null: return "null";
    case TokenKind::Bool: return fmt::format("boolean `{}`", raw);
    case TokenKind::Unsigned:
    case TokenKind::Signed: return fmt::format("integer `{}`", raw);
    case TokenKind::Float:
        if (is_integer_text(raw))
            return fmt::format("integer `{}`", raw);
        return fmt::format("floating point `{}`", raw);
    case TokenKind::String:
    case TokenKind::Key: return fmt::format("string {}", debug_quoted(text_of(token)));
    case TokenKind::BeginObject: return "map";
    case TokenKind::BeginArray: return "sequence";
    case TokenKind::EndObject:
    case TokenKind::EndArray:
    case TokenKind::End:
    case TokenKind::Error: break;
    }
    return "end of value";
}

Error Reader::error_at(std::string_view problem, std::size_t consumed) const {
    return Error::msg(with_position(m_text, problem, consumed));
}

Error Reader::error_of(const Token& token) const {
    if (token.kind == TokenKind::Error)
        return Error::msg(std::string(text_of(token)));
    // Only a caller that reads past the value it was given gets here.
    return error_at("EOF while parsing a value", m_text.size());
}

Error Reader::invalid_type(const Token& token, std::string_view expected) const {
    if (token.kind == TokenKind::Error || token.kind == TokenKind::End)
        return error_of(token);
    return error_at(fmt::format("invalid type: {}, expected {}", describe(token), expected), token.end);
}

Error Reader::invalid_value(const Token& token, std::string_view expected) const {
    return error_at(fmt::format("invalid value: {}, expected {}", describe(token), expected), token.end);
}

Result<Record> Reader::begin_record(std::string_view name, std::span<const Field> fields) {
    const Token& token = take();
    if (token.kind != TokenKind::BeginObject && token.kind != TokenKind::BeginArray)
        return invalid_type(token, fmt::format("struct {}", name));
    Record record;
    record.m_name = name;
    record.m_fields = fields;
    record.m_positional = token.kind == TokenKind::BeginArray;
    if (!record.m_positional)
        record.m_given.assign(fields.size(), false);
    return record;
}

Result<std::optional<std::size_t>> Reader::next_field(Record& record) {
    assert(!record.m_closed);
    const auto& fields = record.m_fields;

    if (record.m_positional) {
        const Token& token = peek();
        if (token.kind == TokenKind::Error)
            return error_of(token);
        if (token.kind == TokenKind::EndArray) {
            take();
            record.m_closed = true;
            for (std::size_t i = record.m_next; i < fields.size(); ++i)
                if (fields[i].presence == Presence::Required)
                    return error_at(fmt::format("invalid length {}, expected struct {} with {} element{}", i,
                                                record.m_name, fields.size(), fields.size() == 1 ? "" : "s"),
                                    token.end);
            return std::optional<std::size_t>();
        }
        if (record.m_next == fields.size())
            return error_at("trailing characters", token.begin + 1);
        return std::optional<std::size_t>(record.m_next++);
    }

    while (true) {
        const Token& token = take();
        if (token.kind == TokenKind::EndObject) {
            record.m_closed = true;
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (fields[i].presence == Presence::Required && !record.m_given[i])
                    return error_at(fmt::format("missing field `{}`", fields[i].name), token.end);
            return std::optional<std::size_t>();
        }
        if (token.kind != TokenKind::Key)
            return error_of(token);
        std::string_view key = text_of(token);
        auto found = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == key; });
        if (found == fields.end()) {
            if (auto skipped = skip(); !skipped)
                return std::move(skipped).error();
            continue;
        }
        std::size_t index = static_cast<std::size_t>(found - fields.begin());
        if (record.m_given[index])
            return error_at(fmt::format("duplicate field `{}`", key), token.end);
        record.m_given[index] = true;
        return std::optional<std::size_t>(index);
    }
}

Result<void> Reader::begin_list() {
    const Token& token = take();
    if (token.kind != TokenKind::BeginArray)
        return invalid_type(token, "a sequence");
    return {};
}

Result<bool> Reader::next_element() {
    const Token& token = peek();
    if (token.kind == TokenKind::Error)
        return error_of(token);
    if (token.kind == TokenKind::EndArray) {
        take();
        return false;
    }
    return true;
}

Result<void> Reader::begin_map() {
    const Token& token = take();
    if (token.kind != TokenKind::BeginObject)
        return invalid_type(token, "a map");
    return {};
}

Result<std::optional<std::string>> Reader::next_key(std::vector<std::string>& seen) {
    const Token& token = take();
    if (token.kind == TokenKind::EndObject)
        return std::optional<std::string>();
    if (token.kind != TokenKind::Key)
        return error_of(token);
    std::string key(text_of(token));
    if (std::find(seen.begin(), seen.end(), key) != seen.end())
        return error_at(fmt::format("duplicate field `{}`", key), token.end);
    seen.push_back(key);
    return std::optional<std::string>(std::move(key));
}

Result<void> Reader::read(std::string& out) {
    const Token& token = take();
    if (token.kind != TokenKind::String)
        return invalid_type(token, "a string");
    out = text_of(token);
    return {};
}

Result<void> Reader::read(std::optional<std::string>& out) {
    if (peek().kind == TokenKind::Null) {
        take();
        out.reset();
        return {};
    }
    std::string text;
    if (auto read_text = read(text); !read_text)
        return read_text;
    out = std::move(text);
    return {};
}

Result<void> Reader::read(std::uint64_t& out) {
    const Token& token = take();
    switch (token.kind) {
    case TokenKind::Unsigned:
        out = token.value;
        return {};
    case TokenKind::Signed:
        if (static_cast<std::int64_t>(token.value) == 0) { // written as -0
            out = 0;
            return {};
        }
        return invalid_value(token, "u64");
    case TokenKind::Float:
        // An integer outside 64 bits is out of range; a fraction or an
        // exponent is the wrong type, whatever its value.
        if (is_integer_text(m_text.substr(token.begin, token.end - token.begin)))
            return invalid_value(token, "u64");
        return invalid_type(token, "u64");
    default:
        return invalid_type(token, "u64");
    }
}

Result<void> Reader::skip() {
    std::size_t depth = 0;
    do {
        const Token& token = take();
        switch (token.kind) {
        case TokenKind::BeginObject:
        case TokenKind::BeginArray: ++depth; break;
        case TokenKind::EndObject:
        case TokenKind::EndArray:
            assert(depth > 0);
            --depth;
            break;
        case TokenKind::End:
        case TokenKind::Error: return error_of(token);
        default: break;
        }
    } while (depth > 0);
    return {};
}

Result<void> Reader::finish() {
    const Token& token = peek();
    if (token.kind == TokenKind::End)
        return {};
    if (token.kind == TokenKind::Error)
        return error_of(token);
    // The caller stopped inside the value.
    return error_at("trailing characters", token.begin + 1);
}

} // namespace launcher::json
