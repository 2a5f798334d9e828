/*
 * Feeds a multipart body to the parser in chosen pieces and copies the outcome into a plain form,
 * so a test can check that the cuts make no difference. An empty tempDir keeps uploads in memory;
 * otherwise they go through files there.
 */
#include "testSupport/multipartFeed.h"

#include "web/multipartParser.h"

#include <fstream>
#include <sstream>

ParsedForm parseInChunks(const std::string& contentType, const std::string& body, const std::vector<size_t>& cuts,
                         const std::string& tempDir) {
    ParsedForm form;
    MPFD::Parser parser;
    parser.SetUploadedFilesStorage(tempDir.empty() ? MPFD::Parser::StoreUploadedFilesInMemory
                                                   : MPFD::Parser::StoreUploadedFilesInFilesystem);
    parser.SetTempDirForFileUpload(tempDir);
    try {
        parser.SetContentType(contentType);
        size_t start = 0;
        // Cuts are ascending offsets within the body: {3, 7} on 10 bytes feeds 3, 4 and 3 bytes.
        for (size_t cut : cuts) {
            parser.AcceptSomeData(body.data() + start, static_cast<int64_t>(cut - start));
            start = cut;
        }
        parser.AcceptSomeData(body.data() + start, static_cast<int64_t>(body.size() - start));
        form.finished = parser.Finished();
        for (const auto& [name, field] : parser.GetFieldsMap()) {
            ParsedField parsed;
            parsed.type = field->GetType();
            if (parsed.type == MPFD::Field::TextType) {
                parsed.content = field->GetTextTypeContent();
            } else {
                parsed.fileName = field->GetFileName();
                parsed.mimeType = field->GetFileMimeType();
                if (tempDir.empty()) {
                    // The explicit size keeps NUL bytes in the content.
                    parsed.content.assign(field->GetFileContent(), field->GetFileContentSize());
                } else {
                    const std::string path = field->GetTempFilename();
                    // A path ending in a slash names no file, so nothing is read or listed and the
                    // content stays empty.
                    if (path.back() != '/') {
                        form.tempFiles.push_back(path);
                        std::ifstream file(path, std::ios::binary);
                        std::stringstream bytes;
                        bytes << file.rdbuf();
                        parsed.content = bytes.str();
                    }
                }
            }
            form.fields[name] = parsed;
        }
    } catch (const MPFD::Exception& e) {
        // An exception while feeding skips the copying, so the form then has an error but no
        // fields.
        form.error = e.GetError();
    }
    return form;
}
