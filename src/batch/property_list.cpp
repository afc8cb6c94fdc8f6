/*
 * Turns XML property list text into a tree of PropertyListValue, or throws PropertyListError at
 * the first thing it does not accept. parsePropertyList makes a Reader, which drives expat and is
 * called back for opening tags, text and closing tags. An opening tag pushes a Frame on a stack,
 * text gathers in the top Frame, and a closing tag pops it, converts its text and hands the value
 * to the Frame below, until the plist Frame leaves its value in result_. Handlers signal failure
 * by throwing Refusal, which is caught before it can reach expat and becomes a PropertyListError
 * once XML_Parse returns.
 */
#include "batch/property_list.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace voltaro {

const PropertyListValue* PropertyListValue::find(std::string_view key) const {
    if (kind != Kind::dictionary) {
        return nullptr;
    }
    // Searching from the back makes the last of several equal keys win. The pointer returned leads
    // into this dictionary's vector, so adding entries may leave it dangling.
    for (auto it = dictionary.rbegin(); it != dictionary.rend(); ++it) {
        if (it->key == key) {
            return &it->value;
        }
    }
    return nullptr;
}

namespace {

// Counts open value elements, scalars included, but not plist or key. Values nest by containing
// each other, so destroying one recurses as deep as the document did; this limit bounds that
// recursion too.
constexpr int kMaxDepth = 256;
// Expat takes lengths as int: larger documents are fed in pieces.
constexpr std::size_t kChunkSize = 1U << 24;

bool isXMLSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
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

bool isBlank(std::string_view s) {
    return trimXMLSpace(s).empty();
}

// A failure found by one of our handlers; expat is stopped and the text thrown afterwards.
struct Refusal {
    std::string why;
};

struct ParserDeleter {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

// Serves one document: the stack, the result and the refusal are not reset after a read.
class Reader {
public:
    Reader() : parser_(XML_ParserCreate(nullptr)) {
        if (!parser_) {
            throw PropertyListError("Property list could not be read: out of memory.");
        }
        XML_Parser p = parser_.get();
        // Expat keeps this address and passes it to the handlers, so a Reader must stay where it
        // was built while it parses.
        XML_SetUserData(p, this);
        XML_SetElementHandler(p, &Reader::onStart, &Reader::onEnd);
        XML_SetCharacterDataHandler(p, &Reader::onText);
        // Entities are limited to the predefined five and character references: a document type
        // may name an outside definition but may not declare anything itself, and nothing outside
        // the document is ever loaded (no external-entity handler is installed).
        XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetStartDoctypeDeclHandler(p, &Reader::onDoctype);
        XML_SetEntityDeclHandler(p, &Reader::onEntityDecl);
        XML_SetSkippedEntityHandler(p, &Reader::onSkippedEntity);
    }

    PropertyListValue read(std::string_view xml) {
        // The body runs once even for empty input, so that expat itself reports the missing root
        // element. A document of 40,000,000 bytes goes in as 16,777,216, 16,777,216 and 6,445,568
        // bytes, and only the last call is marked final. Expat carries a tag or character split
        // between two pieces over to the next call.
        do {
            const std::size_t size = std::min(xml.size(), kChunkSize);
            const bool last = size == xml.size();
            if (XML_Parse(parser_.get(), xml.data(), static_cast<int>(size),
                          last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
                fail();
            }
            xml.remove_prefix(size);
        } while (!xml.empty());
        if (!result_) {
            throw PropertyListError("Property list is not valid XML: no plist element.");
        }
        return std::move(*result_);
    }

private:
    // The plist element, an element that yields a value, and a dictionary's key element. Keys have
    // their own role because their text goes to the parent's pendingKey and not into the tree.
    enum class Role { root, value, key };

    // One open element. Its value is built here and moved into the parent when the element closes.
    struct Frame {
        Role role = Role::value;
        PropertyListValue value;
        // Character data of a key or of a string, integer, real, data or date element.
        std::string text;
        // Decides whether text() stores characters or refuses them, and makes start() refuse child
        // elements.
        bool holdsText = false;
        std::string name;
        // Dictionaries: the key still waiting for its value. Root: whether it holds its value.
        std::optional<std::string> pendingKey;
        bool complete = false;
    };

    // Called after XML_Parse has failed, when no expat frame is left on the call stack and
    // throwing is allowed. A refusal of our own takes precedence, as expat would merely say that
    // parsing was aborted. The offset counts from the start of the document, not of the current
    // piece.
    [[noreturn]] void fail() {
        const auto offset = XML_GetCurrentByteIndex(parser_.get());
        const std::string why = refusal_
                                    ? refusal_->why
                                    : std::string(XML_ErrorString(XML_GetErrorCode(parser_.get())));
        throw PropertyListError("Property list is not valid XML at offset " +
                                std::to_string(offset) + ": " + why + ".");
    }

    // Keeps the first reason, the one that explains the failure. Stopping with XML_FALSE cannot be
    // resumed and makes the running XML_Parse return an error, which leads read() to fail().
    void refuse(std::string why) {
        if (!refusal_) {
            refusal_ = Refusal{std::move(why)};
        }
        XML_StopParser(parser_.get(), XML_FALSE);
    }

    // Runs a handler body; nothing may unwind through expat.
    template <typename F> static void guarded(void* data, F&& body) {
        auto* self = static_cast<Reader*>(data);
        // Expat may still deliver a few events after being stopped, such as the closing half of an
        // empty element. By then a refused element may be absent from the stack, so end() would
        // pop the wrong Frame.
        if (self->refusal_) {
            return;
        }
        try {
            body(*self);
        } catch (const Refusal& r) {
            self->refuse(r.why);
        } catch (const std::exception& e) {
            self->refuse(e.what());
        } catch (...) {
            self->refuse("unexpected failure");
        }
    }

    static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
        guarded(data, [name](Reader& self) { self.start(name); });
    }
    static void XMLCALL onEnd(void* data, const XML_Char* /*name*/) {
        guarded(data, [](Reader& self) { self.end(); });
    }
    static void XMLCALL onText(void* data, const XML_Char* s, int length) {
        guarded(data, [s, length](Reader& self) {
            self.text(std::string_view(s, static_cast<std::size_t>(length)));
        });
    }
    static void XMLCALL onDoctype(void* data, const XML_Char* /*name*/, const XML_Char* /*sysid*/,
                                  const XML_Char* /*pubid*/, int hasInternalSubset) {
        // A document type that merely names an outside definition passes; one with a bracketed
        // internal part is refused as soon as it opens.
        if (hasInternalSubset) {
            guarded(data,
                    [](Reader&) { throw Refusal{"document type declarations are not accepted"}; });
        }
    }
    static void XMLCALL onEntityDecl(void* data, const XML_Char* /*name*/, int /*parameter*/,
                                     const XML_Char* /*value*/, int /*length*/,
                                     const XML_Char* /*base*/, const XML_Char* /*systemId*/,
                                     const XML_Char* /*publicId*/, const XML_Char* /*notation*/) {
        guarded(data, [](Reader&) { throw Refusal{"entity declarations are not accepted"}; });
    }
    // When a document type names an outside definition that was not read, expat treats an
    // undeclared entity as skipped and not as an error. Without this handler its text would
    // silently vanish from the value.
    static void XMLCALL onSkippedEntity(void* data, const XML_Char* name, int /*parameter*/) {
        guarded(data,
                [name](Reader&) { throw Refusal{"unknown entity &" + std::string(name) + ";"}; });
    }

    int valueDepth() const {
        int depth = 0;
        for (const Frame& f : stack_) {
            depth += f.role == Role::value ? 1 : 0;
        }
        return depth;
    }

    // Checks that the element may stand at this place, then pushes its Frame. All checks come
    // before the push, and `parent` must not be used after it, since push_back may move the
    // stack's storage.
    void start(std::string_view name) {
        if (stack_.empty()) {
            if (name != "plist" || result_) {
                throw Refusal{"the root element is not a plist element"};
            }
            Frame root;
            root.role = Role::root;
            root.name = name;
            stack_.push_back(std::move(root));
            return;
        }
        Frame& parent = stack_.back();
        Frame frame;
        frame.name = name;
        if (parent.role == Role::root) {
            if (parent.complete) {
                throw Refusal{"more than one value in <plist>"};
            }
        } else if (parent.holdsText || parent.value.kind == PropertyListValue::Kind::boolean ||
                   parent.role == Role::key) {
            throw Refusal{"element <" + std::string(name) + "> inside <" + parent.name + ">"};
        } else if (parent.value.kind == PropertyListValue::Kind::dictionary) {
            if (name == "key") {
                // Two keys in a row would otherwise overwrite the first and lose it without
                // notice. finish() catches the same mistake when the dictionary ends.
                if (parent.pendingKey) {
                    throw Refusal{"<key> without a value in <dict>"};
                }
                frame.role = Role::key;
                frame.holdsText = true;
                stack_.push_back(std::move(frame));
                return;
            }
            if (!parent.pendingKey) {
                throw Refusal{"expected <key> in <dict>"};
            }
        }
        // The new element is not on the stack yet, hence the + 1. With 256 arrays open, even an
        // integer inside the innermost one is refused, because it would be value number 257.
        if (valueDepth() + 1 > kMaxDepth) {
            throw Refusal{"nesting too deep"};
        }
        frame.role = Role::value;
        using Kind = PropertyListValue::Kind;
        if (name == "true" || name == "false") {
            frame.value.kind = Kind::boolean;
            // A boolean is settled by its element name, so finish() has nothing left to do for it.
            frame.value.boolean = name == "true";
        } else if (name == "string") {
            frame.value.kind = Kind::string;
        } else if (name == "integer") {
            frame.value.kind = Kind::integer;
        } else if (name == "real") {
            frame.value.kind = Kind::real;
        } else if (name == "data") {
            frame.value.kind = Kind::data;
        } else if (name == "date") {
            frame.value.kind = Kind::date;
        } else if (name == "array") {
            frame.value.kind = Kind::array;
        } else if (name == "dict") {
            frame.value.kind = Kind::dictionary;
        } else {
            throw Refusal{"unknown element <" + std::string(name) + ">"};
        }
        // Worked out by exclusion: a Kind added later counts as text unless it is named here.
        frame.holdsText = frame.value.kind != Kind::boolean && frame.value.kind != Kind::array &&
                          frame.value.kind != Kind::dictionary;
        stack_.push_back(std::move(frame));
    }

    // Expat may deliver one run of text in several calls, for example around a character
    // reference, so the pieces are appended and converted when the element closes. White space
    // between the elements of a container is dropped.
    void text(std::string_view s) {
        if (stack_.empty()) {
            return;
        }
        Frame& top = stack_.back();
        if (top.holdsText) {
            top.text.append(s);
        } else if (!isBlank(s)) {
            throw Refusal{"unexpected text inside <" + top.name + ">"};
        }
    }

    // Expat has already matched the closing tag with its opening one, so the top Frame is the
    // element being closed. It is popped first, which makes stack_.back() its parent.
    void end() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (frame.role == Role::root) {
            if (!frame.complete) {
                throw Refusal{"<plist> holds no value"};
            }
            result_ = std::move(frame.value);
            return;
        }
        if (frame.role == Role::key) {
            // An empty key element still fills the optional, with an empty string, and therefore
            // counts as a key waiting for its value.
            stack_.back().pendingKey = std::move(frame.text);
            return;
        }
        finish(frame);
        Frame& parent = stack_.back();
        if (parent.role == Role::root) {
            parent.value = std::move(frame.value);
            parent.complete = true;
        } else if (parent.value.kind == PropertyListValue::Kind::array) {
            parent.value.array.push_back(std::move(frame.value));
        } else {
            // start() let this value in only because pendingKey was set, so it can be dereferenced
            // here. The reset makes the next element in the dictionary have to be a key again.
            // Duplicate keys are both stored.
            parent.value.dictionary.push_back(
                {std::move(*parent.pendingKey), std::move(frame.value)});
            parent.pendingKey.reset();
        }
    }

    // Converts the gathered text once it is complete. It runs before the value is attached to the
    // parent, so a value that fails conversion does not enter the tree.
    static void finish(Frame& frame) {
        using Kind = PropertyListValue::Kind;
        PropertyListValue& value = frame.value;
        switch (value.kind) {
        case Kind::string:
            // White space is part of a string and is kept, unlike in the numeric, data and date
            // cases.
            value.text = std::move(frame.text);
            break;
        case Kind::integer:
            readInteger(frame.text, value);
            break;
        case Kind::real:
            value.real = readReal(frame.text);
            break;
        case Kind::data:
            // Only white space is removed; whether the rest is valid base64 is not checked here.
            // Dates likewise stay unchecked text.
            for (char c : frame.text) {
                if (!isXMLSpace(c)) {
                    value.text.push_back(c);
                }
            }
            break;
        case Kind::date:
            value.text = std::string(trimXMLSpace(frame.text));
            break;
        case Kind::dictionary:
            if (frame.pendingKey) {
                throw Refusal{"<key> without a value in <dict>"};
            }
            break;
        case Kind::boolean:
        case Kind::array:
            break;
        }
    }

    // Reads an optional sign, then decimal or 0x digits, as an unsigned magnitude, and applies the
    // sign afterwards. So -0x10 gives magnitude 16 and the value -16.
    static void readInteger(std::string_view text, PropertyListValue& value) {
        text = trimXMLSpace(text);
        bool negative = false;
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
            negative = text.front() == '-';
            text.remove_prefix(1);
        }
        int base = 10;
        // The size must exceed 2 so that a bare 0x is not taken as a prefix without digits; it is
        // read as decimal, stops at the x and is refused.
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            text.remove_prefix(2);
        }
        std::uint64_t magnitude = 0;
        // from_chars takes no sign for an unsigned type, so a second sign is refused. Comparing
        // ptr with the end rejects trailing characters, and a magnitude above 64 bits sets ec and
        // is refused too.
        const auto [ptr, ec] =
            std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
        if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
            throw Refusal{"bad <integer>"};
        }
        constexpr auto maxPositive =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // The negative side reaches one further: -9223372036854775808 is stored as the minimum. It
        // has its own branch because that magnitude does not fit std::int64_t before negation. The
        // same digits without the minus go to the last branch and become a real.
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

    // from_chars does not accept a leading plus, so it is removed first. Trailing characters and
    // numbers out of double's range are refused.
    static double readReal(std::string_view text) {
        text = trimXMLSpace(text);
        if (!text.empty() && text.front() == '+') {
            text.remove_prefix(1);
        }
        double value = 0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
            throw Refusal{"bad <real>"};
        }
        return value;
    }

    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser_;
    std::vector<Frame> stack_;
    std::optional<PropertyListValue> result_;
    std::optional<Refusal> refusal_;
};

} // namespace

PropertyListValue parsePropertyList(std::string_view xml) {
    return Reader().read(xml);
}

} // namespace voltaro
