/*
 * Pushes the bytes of an XML document through Expat in pieces and lets a ParserDelegate collect
 * releases from the callbacks. The callbacks are plain functions, so they reach the delegate
 * through a ParseContext registered as user data. Rejected XML is reported once the feeding loop
 * has stopped. A release without a version surfaces only at the end, when the delegate builds the
 * feed from a document Expat has accepted in full.
 */
#include "update/appcast_parser.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <memory>

#include <fmt/format.h>

#include "update/parser_delegate.h"

namespace voltaro {

AppcastParserError::AppcastParserError(Kind kind, std::string description, const std::string& what)
    : std::runtime_error(what), kind_(kind), description_(std::move(description)) {}

AppcastParserError AppcastParserError::invalidXML(std::string description) {
    // Copied before the description is moved: argument evaluation order is unspecified, so copying
    // inside the call could read a moved-from string.
    const std::string what = description;
    return AppcastParserError(Kind::invalidXML, std::move(description), what);
}

AppcastParserError AppcastParserError::missingVersionString() {
    return AppcastParserError(Kind::missingVersionString, {},
                              "The update feed has a release without a version.");
}

namespace {

// State shared by the callbacks of one parse. It lives on the stack of parse() and only borrows
// the parser; the handle there owns it.
struct ParseContext {
    XML_Parser parser = nullptr;
    ParserDelegate delegate;
    std::optional<std::string> refusal;
};

void XMLCALL onStart(void* userData, const XML_Char* name, const XML_Char** attributes) {
    auto* context = static_cast<ParseContext*>(userData);
    XmlAttributes list;
    // Expat passes names and values alternately in one null-terminated array: {"url", "a",
    // "length", "5", null} becomes two pairs.
    for (std::size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
        list.emplace_back(attributes[i], attributes[i + 1]);
    }
    context->delegate.elementStarted(name, list);
}

void XMLCALL onEnd(void* userData, const XML_Char* name) {
    static_cast<ParseContext*>(userData)->delegate.elementEnded(name);
}

// The text is not null-terminated, and Expat may split one run of text over several calls.
void XMLCALL onCharacters(void* userData, const XML_Char* text, int length) {
    if (length > 0) {
        static_cast<ParseContext*>(userData)->delegate.characters(
            std::string_view(text, static_cast<std::size_t>(length)));
    }
}

// A feed has no use for entities; refusing every declaration keeps out external entities and
// expansion bombs alike.
void XMLCALL onEntityDeclaration(void* userData, const XML_Char* entityName, int, const XML_Char*,
                                 int, const XML_Char*, const XML_Char*, const XML_Char*,
                                 const XML_Char*) {
    auto* context = static_cast<ParseContext*>(userData);
    // Stopping does not rule out further callbacks, so only the first refused entity is kept for
    // the message.
    if (!context->refusal) {
        context->refusal =
            fmt::format("Entity declarations are not allowed (entity \"{}\", line {})",
                        entityName ? entityName : "", XML_GetCurrentLineNumber(context->parser));
    }
    // XML_FALSE makes the stop final: XML_Parse returns an error and the loop in parse() ends.
    XML_StopParser(context->parser, XML_FALSE);
}

using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)>;

} // namespace

AppcastFeed AppcastParser::parse(std::string_view data, const std::optional<Url>& baseURL) const {
    // No namespace processing: names arrive exactly as written, prefix included.
    ParserHandle handle(XML_ParserCreate(nullptr), &XML_ParserFree);
    if (!handle) {
        throw AppcastParserError::invalidXML("Unknown XML parse error");
    }
    ParseContext context{handle.get(), ParserDelegate(baseURL), std::nullopt};
    XML_Parser parser = handle.get();
    XML_SetUserData(parser, &context);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onCharacters);
    XML_SetEntityDeclHandler(parser, onEntityDeclaration);
    // No external entity handler: external entities and the external DTD are never fetched.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

    // XML_Parse takes an int length, so pieces of 1 MiB keep the cast in range. An input of 2.5
    // MiB goes in as 1, 1 and 0.5 MiB, with only the last marked final.
    constexpr std::size_t kChunk = 1 << 20;
    std::size_t offset = 0;
    XML_Status status = XML_STATUS_OK;
    // The body runs once even for empty input, so Expat gets a final call and reports the missing
    // root element.
    do {
        const std::size_t length = std::min(kChunk, data.size() - offset);
        const bool isFinal = offset + length == data.size();
        status = XML_Parse(parser, data.data() + offset, static_cast<int>(length),
                           isFinal ? XML_TRUE : XML_FALSE);
        offset += length;
    } while (status == XML_STATUS_OK && offset < data.size());

    if (status != XML_STATUS_OK) {
        // Tested first because Expat's own code would say only that parsing was aborted.
        if (context.refusal) {
            throw AppcastParserError::invalidXML(*context.refusal);
        }
        const XML_Error code = XML_GetErrorCode(parser);
        const XML_LChar* message = XML_ErrorString(code);
        if (code == XML_ERROR_NONE || message == nullptr) {
            throw AppcastParserError::invalidXML("Unknown XML parse error");
        }
        // Expat counts lines from 1 but columns from 0, hence the added 1.
        throw AppcastParserError::invalidXML(fmt::format("{} (line {}, column {})", message,
                                                         XML_GetCurrentLineNumber(parser),
                                                         XML_GetCurrentColumnNumber(parser) + 1));
    }
    return context.delegate.makeFeed();
}

} // namespace voltaro
