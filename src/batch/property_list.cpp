#include "batch/property_list.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace voltaro {

const PropertyListValue* PropertyListValue::find(std::string_view key) const {
    if (kind != Kind::dictionary) {
        return nullptr;
    }
    for (auto it = dictionary.rbegin(); it != dictionary.rend(); ++it) {
        if (it->key == key) {
            return &it->value;
        }
    }
    return nullptr;
}

namespace {

constexpr int kMaxDepth = 256;

bool isXMLSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':';
}

std::string_view trimXMLSpace(std::string_view s) {
    while (!s.empty() && isXMLSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isXMLSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// `cp` is a scalar value (checked by the caller).
void appendUTF8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

class Parser {
public:
    explicit Parser(std::string_view xml) : s_(xml) {}

    PropertyListValue document() {
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") {
            pos_ = 3;
        }
        skipMisc(true);
        const Tag root = readStartTag();
        if (root.name != "plist" || root.empty) {
            fail("the root element is not a plist element");
        }
        skipMisc(false);
        PropertyListValue value = readValue(1);
        skipMisc(false);
        expectEndTag("plist");
        skipMisc(false);
        if (pos_ != s_.size()) {
            fail("content after the plist element");
        }
        return value;
    }

private:
    struct Tag {
        std::string_view name;
        bool empty = false;
    };

    [[noreturn]] void fail(const std::string& why) const {
        throw PropertyListError("Property list is not valid XML at offset " + std::to_string(pos_) +
                                ": " + why + ".");
    }

    bool startsWith(std::string_view prefix) const {
        return s_.substr(pos_, prefix.size()) == prefix;
    }

    void skipSpace() {
        while (pos_ < s_.size() && isXMLSpace(s_[pos_])) {
            ++pos_;
        }
    }

    void skipPast(std::string_view terminator, const char* what) {
        const std::size_t end = s_.find(terminator, pos_);
        if (end == std::string_view::npos) {
            fail(std::string("unterminated ") + what);
        }
        pos_ = end + terminator.size();
    }

    // White space, comments and, in the prolog, the XML declaration and a document type without
    // an internal subset.
    void skipMisc(bool prolog) {
        while (true) {
            skipSpace();
            if (startsWith("<!--")) {
                pos_ += 4;
                skipPast("-->", "comment");
            } else if (prolog && startsWith("<?")) {
                pos_ += 2;
                skipPast("?>", "processing instruction");
            } else if (prolog && startsWith("<!DOCTYPE")) {
                const std::size_t end = s_.find('>', pos_);
                if (end == std::string_view::npos) {
                    fail("unterminated document type");
                }
                if (s_.substr(pos_, end - pos_).find('[') != std::string_view::npos) {
                    fail("document type declarations are not accepted");
                }
                pos_ = end + 1;
            } else {
                return;
            }
        }
    }

    std::string_view readName() {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && isNameChar(s_[pos_])) {
            ++pos_;
        }
        if (pos_ == start) {
            fail("expected an element name");
        }
        return s_.substr(start, pos_ - start);
    }

    Tag readStartTag() {
        if (pos_ >= s_.size() || s_[pos_] != '<') {
            fail("expected an element");
        }
        ++pos_;
        Tag tag;
        tag.name = readName();
        // Attributes are read past (only the plist root carries one, its version).
        while (true) {
            skipSpace();
            if (pos_ >= s_.size()) {
                fail("unterminated start tag");
            }
            const char c = s_[pos_];
            if (c == '>') {
                ++pos_;
                return tag;
            }
            if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '>') {
                pos_ += 2;
                tag.empty = true;
                return tag;
            }
            readName();
            skipSpace();
            if (pos_ >= s_.size() || s_[pos_] != '=') {
                fail("expected an attribute value");
            }
            ++pos_;
            skipSpace();
            if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) {
                fail("expected a quoted attribute value");
            }
            const char quote = s_[pos_++];
            const std::size_t end = s_.find(quote, pos_);
            if (end == std::string_view::npos ||
                s_.substr(pos_, end - pos_).find('<') != std::string_view::npos) {
                fail("bad attribute value");
            }
            pos_ = end + 1;
        }
    }

    void expectEndTag(std::string_view name) {
        if (!startsWith("</")) {
            fail("expected </" + std::string(name) + ">");
        }
        pos_ += 2;
        if (readName() != name) {
            fail("mismatched end tag, expected </" + std::string(name) + ">");
        }
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] != '>') {
            fail("unterminated end tag");
        }
        ++pos_;
    }

    // Character data up to the element's end tag, with references decoded. Comments inside are
    // dropped; any other markup is refused.
    std::string readText(std::string_view element) {
        std::string out;
        while (true) {
            if (pos_ >= s_.size()) {
                fail("unterminated <" + std::string(element) + ">");
            }
            const char c = s_[pos_];
            if (c == '<') {
                if (startsWith("<!--")) {
                    pos_ += 4;
                    skipPast("-->", "comment");
                    continue;
                }
                expectEndTag(element);
                return out;
            }
            if (c == '&') {
                readReference(out);
                continue;
            }
            out.push_back(c);
            ++pos_;
        }
    }

    void readReference(std::string& out) {
        const std::size_t end = s_.find(';', pos_);
        if (end == std::string_view::npos || end - pos_ > 12) {
            fail("bad entity reference");
        }
        const std::string_view name = s_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        if (name == "lt") {
            out.push_back('<');
        } else if (name == "gt") {
            out.push_back('>');
        } else if (name == "amp") {
            out.push_back('&');
        } else if (name == "quot") {
            out.push_back('"');
        } else if (name == "apos") {
            out.push_back('\'');
        } else if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            std::uint32_t cp = 0;
            const auto [ptr, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
                cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                fail("bad character reference");
            }
            appendUTF8(out, cp);
        } else {
            fail("unknown entity &" + std::string(name) + ";");
        }
    }

    PropertyListValue readValue(int depth) {
        if (depth > kMaxDepth) {
            fail("nesting too deep");
        }
        const Tag tag = readStartTag();
        PropertyListValue value;
        const std::string_view name = tag.name;
        if (name == "true" || name == "false") {
            value.kind = PropertyListValue::Kind::boolean;
            value.boolean = name == "true";
            if (!tag.empty) {
                skipSpace();
                expectEndTag(name);
            }
        } else if (name == "string") {
            value.kind = PropertyListValue::Kind::string;
            if (!tag.empty) {
                value.text = readText(name);
            }
        } else if (name == "integer") {
            value.kind = PropertyListValue::Kind::integer;
            readInteger(tag.empty ? std::string() : readText(name), value);
        } else if (name == "real") {
            value.kind = PropertyListValue::Kind::real;
            value.real = readReal(tag.empty ? std::string() : readText(name));
        } else if (name == "data") {
            value.kind = PropertyListValue::Kind::data;
            for (char c : tag.empty ? std::string() : readText(name)) {
                if (!isXMLSpace(c)) {
                    value.text.push_back(c);
                }
            }
        } else if (name == "date") {
            value.kind = PropertyListValue::Kind::date;
            value.text = tag.empty ? std::string() : std::string(trimXMLSpace(readText(name)));
        } else if (name == "array") {
            value.kind = PropertyListValue::Kind::array;
            if (!tag.empty) {
                while (true) {
                    skipMisc(false);
                    if (startsWith("</")) {
                        expectEndTag(name);
                        break;
                    }
                    value.array.push_back(readValue(depth + 1));
                }
            }
        } else if (name == "dict") {
            value.kind = PropertyListValue::Kind::dictionary;
            if (!tag.empty) {
                while (true) {
                    skipMisc(false);
                    if (startsWith("</")) {
                        expectEndTag(name);
                        break;
                    }
                    const Tag keyTag = readStartTag();
                    if (keyTag.name != "key") {
                        fail("expected <key> in <dict>");
                    }
                    std::string key = keyTag.empty ? std::string() : readText("key");
                    skipMisc(false);
                    value.dictionary.push_back({std::move(key), readValue(depth + 1)});
                }
            }
        } else {
            fail("unknown element <" + std::string(name) + ">");
        }
        return value;
    }

    void readInteger(const std::string& raw, PropertyListValue& value) {
        std::string_view text = trimXMLSpace(raw);
        bool negative = false;
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
            negative = text.front() == '-';
            text.remove_prefix(1);
        }
        int base = 10;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            text.remove_prefix(2);
        }
        std::uint64_t magnitude = 0;
        const auto [ptr, ec] =
            std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
        if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
            fail("bad <integer>");
        }
        constexpr auto maxPositive =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (negative && magnitude <= maxPositive + 1) {
            value.integer = magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                                         : -static_cast<std::int64_t>(magnitude);
        } else if (!negative && magnitude <= maxPositive) {
            value.integer = static_cast<std::int64_t>(magnitude);
        } else {
            // Beyond the signed range: kept as a real, which no integer reader accepts.
            value.kind = PropertyListValue::Kind::real;
            value.real =
                negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
        }
    }

    double readReal(const std::string& raw) {
        std::string_view text = trimXMLSpace(raw);
        if (!text.empty() && text.front() == '+') {
            text.remove_prefix(1);
        }
        double value = 0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
            fail("bad <real>");
        }
        return value;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

} // namespace

PropertyListValue parsePropertyList(std::string_view xml) {
    return Parser(xml).document();
}

} // namespace voltaro
