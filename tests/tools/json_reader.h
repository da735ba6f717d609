// A small JSON reader for the tests: objects, arrays, strings (with escapes), numbers,
// true, false and null. Throws std::runtime_error on anything malformed, trailing text
// included, so a test that parses output also checks that it is valid JSON.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::test {

// One parsed value. type says which field holds it: boolean, number, text, items or members; the
// others keep their defaults. Members are held sorted by key, so the order they had in the text is
// lost.
struct Json {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    bool has(const std::string& key) const { return type == Type::Object && members.count(key) != 0; }
    // Throws for a missing key or a value that is no object, instead of inserting an empty one as
    // std::map would. A chain such as j["input"]["pid"] therefore fails with the name of the key
    // that is absent.
    const Json& operator[](const std::string& key) const {
        const auto it = members.find(key);
        if (type != Type::Object || it == members.end()) throw std::runtime_error("no member '" + key + "'");
        return it->second;
    }
    bool is_null() const { return type == Type::Null; }
};

// A recursive descent reader: value() calls itself for nested arrays and objects. All methods
// share at_, the offset of the next unread character, and those that consume text leave it just
// past what they took.
class JsonReader {
public:
    static Json parse(const std::string& text) {
        JsonReader reader(text);
        Json value = reader.value();
        reader.space();
        // Only white space may follow the value: for "{} x" the reader stops at offset 3, not at
        // the size 4, and fails.
        if (reader.at_ != text.size()) reader.fail("text after the value");
        return value;
    }

private:
    explicit JsonReader(const std::string& text) : s_(text) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(at_) + " in: " + s_);
    }
    void space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
    }
    // Skips white space and returns the next character without consuming it. It throws at the end
    // of the text, so callers can compare the result without a bounds check.
    char peek() {
        space();
        if (at_ >= s_.size()) fail("unexpected end");
        return s_[at_];
    }
    void expect(char c) {
        if (peek() != c) fail(std::string("expected '") + c + "'");
        ++at_;
    }
    // Consumes w only if the text continues with it, and leaves at_ alone otherwise, so value()
    // can try one word after another. Near the end of the text compare sees a shorter piece, which
    // simply differs.
    bool word(const char* w) {
        const std::string t(w);
        if (s_.compare(at_, t.size(), t) != 0) return false;
        at_ += t.size();
        return true;
    }

    Json value() {
        Json v;
        const char c = peek();
        if (c == '{') {
            v.type = Json::Type::Object;
            ++at_;
            // The empty object is handled before the loop because the loop demands a key each time
            // round. That also refuses a trailing comma: {"a":1,} fails at the brace with
            // "expected a key".
            if (peek() == '}') {
                ++at_;
                return v;
            }
            for (;;) {
                if (peek() != '"') fail("expected a key");
                const std::string key = string();
                expect(':');
                // A repeated key is an error; otherwise the later value would silently replace the
                // earlier one.
                if (v.members.count(key)) fail("duplicate key " + key);
                v.members[key] = value();
                if (peek() == ',') {
                    ++at_;
                    continue;
                }
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.type = Json::Type::Array;
            ++at_;
            // As for objects: after a comma value() must find another element, so [1,] fails at
            // the bracket.
            if (peek() == ']') {
                ++at_;
                return v;
            }
            for (;;) {
                v.items.push_back(value());
                if (peek() == ',') {
                    ++at_;
                    continue;
                }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.type = Json::Type::String;
            v.text = string();
            return v;
        }
        if (word("true")) {
            v.type = Json::Type::Bool;
            v.boolean = true;
            return v;
        }
        if (word("false")) {
            v.type = Json::Type::Bool;
            return v;
        }
        // v still has its default type, Null.
        if (word("null")) return v;
        if (c == '-' || (c >= '0' && c <= '9')) {
            const char* begin = s_.c_str() + at_;
            char* end = nullptr;
            v.type = Json::Type::Number;
            // strtod finds where the number ends, and at_ moves by that length: two characters for
            // "-5,".
            v.number = std::strtod(begin, &end);
            at_ += static_cast<std::size_t>(end - begin);
            return v;
        }
        fail("unexpected character");
    }

    std::string string() {
        expect('"');
        std::string out;
        for (;;) {
            // Read directly, not through peek(), which would swallow the spaces inside the string.
            if (at_ >= s_.size()) fail("unterminated string");
            const char c = s_[at_++];
            if (c == '"') return out;
            // char may be signed; without the cast the bytes of non-ASCII UTF-8 text would be
            // negative and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size()) fail("unterminated escape");
            const char e = s_[at_++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                if (at_ + 4 > s_.size()) fail("short \\u escape");
                const unsigned long code = std::strtoul(s_.substr(at_, 4).c_str(), nullptr, 16);
                if (code >= 0x80) fail("only ASCII \\u escapes are expected here");
                out += static_cast<char>(code);
                at_ += 4;
                break;
            }
            default:
                fail("unknown escape");
            }
        }
    }

    // A reference, not a copy: the text must outlive the reader, which holds because parse() keeps
    // the reader within its own call.
    const std::string& s_;
    std::size_t at_ = 0;
};

}  // namespace kestrum::test
