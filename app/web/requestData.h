#pragma once

#include "web/multipartParser.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// One HTTP request of the web API as its connection thread collects it.
// Argument and header names are stored lower-cased; a later value wins.
class RequestData {
public:
    const std::string& getMethod() const { return method; }
    void setMethod(const std::string& text) { method = text; }
    const std::string& getBody() const { return body; }
    void appendBody(const char* data, size_t size) { body.append(data, size); }
    const std::map<std::string, std::string>& getArgs() const { return args; }
    const std::map<std::string, std::string>& getHeaders() const { return headers; }
    MPFD::Parser* getParser() const { return parser.get(); }
    void setParser(std::unique_ptr<MPFD::Parser> newParser) { parser = std::move(newParser); }

    void addArgument(std::string name, const std::string& value);
    void addHeader(std::string name, const std::string& value);

    // Set once the body passed the server's limit; the rest is not kept.
    bool bodyTooLarge = false;
    // The query of the request line as the client wrote it (no "?"), for
    // passing it on unchanged.
    std::string rawQuery;
    // Clip upload: the archive's size limit, and the error that refused the
    // body (the rest of it is then dropped and the error is the reply).
    uint64_t maxUploadBytes = 0;
    std::string uploadError;
    // Counted among the server's uploads in flight until the request ends.
    bool countedUpload = false;

private:
    std::string method;
    std::string body;
    std::unique_ptr<MPFD::Parser> parser;
    std::map<std::string, std::string> args;
    std::map<std::string, std::string> headers;
};
