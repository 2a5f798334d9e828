#pragma once

#include <map>
#include <string>
#include <vector>

// What a multipart parser made of a body: per field its type, content (the
// temporary file's bytes for a file stored in the file system), file name
// and content type; or the parser's error.
struct ParsedField {
    int type = 0;
    std::string content;
    std::string fileName;
    std::string mimeType;
    bool operator==(const ParsedField&) const = default;
};

struct ParsedForm {
    std::map<std::string, ParsedField> fields;
    std::string error;
    bool finished = false;
    // Temporary files the parser had made (all gone once it was deleted).
    std::vector<std::string> tempFiles;
};

// Feeds `body` to a fresh parser in the chunks that end at `cuts` (positions,
// ascending), with files in `tempDir` (memory when empty).
ParsedForm parseInChunks(const std::string& contentType, const std::string& body, const std::vector<size_t>& cuts,
                         const std::string& tempDir);
