#pragma once

#include "runtime/result.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

// Push parser of "multipart/form-data" bodies: chunks of any size go in,
// named fields come out. Text fields stay in memory; file fields go to
// temporary files (or memory). Every byte that can no longer belong to a
// delimiter is passed on at once, so a large upload never sits whole in
// memory. Everything outside input can grow is bounded: the collected
// buffer, the headers of a part, the number of fields and each field's size.
namespace MPFD {

class Exception {
public:
    explicit Exception(std::string message) : error(std::move(message)) {}
    virtual ~Exception() = default;
    std::string GetError() const { return error; }

private:
    std::string error;
};

class Field {
public:
    static constexpr int TextType = 1;
    static constexpr int FileType = 2;

    Field() = default;
    virtual ~Field();
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;

    void SetType(int type);
    int GetType() const;
    void SetUploadedFilesStorage(int mode) { whereToStoreUploadedFiles = mode; }
    void SetTempDir(std::string folder) { tempDir = std::move(folder); }
    void SetFileName(std::string name) { fileName = std::move(name); }
    void SetFileMimeType(std::string type) { fileContentType = std::move(type); }
    // Content of a file field kept in memory or in its temporary file is
    // bounded by this many bytes in total (text and in-memory content are
    // bounded by the parser's collected-data maximum).
    void SetMaxLength(int64_t bytes) { maxLength = bytes; }

    void AcceptSomeData(const char* data, uint64_t length);

    std::string GetTextTypeContent() const;
    const char* GetFileContent() const;
    uint64_t GetFileContentSize() const;
    std::string GetFileName() const;
    std::string GetFileMimeType() const;
    std::string GetTempFilename() const;

private:
    void createTempFile();

    uint64_t contentLength = 0;
    int whereToStoreUploadedFiles = 1;
    std::string tempDir;
    std::string tempFile;
    std::string fileContentType;
    std::string fileName;
    int type = 0;
    std::string content;
    // The temporary file, made exclusively on the first data; -1 until then.
    int fd = -1;
    uint64_t storedLength = 0;
    int64_t maxLength = INT64_MAX;
};

class Parser {
public:
    static constexpr int StoreUploadedFilesInFilesystem = 1;
    static constexpr int StoreUploadedFilesInMemory = 2;

    Parser() = default;
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    void SetUploadedFilesStorage(int mode) { whereToStoreUploadedFiles = mode; }
    void SetTempDirForFileUpload(std::string folder) { tempDir = std::move(folder); }
    void SetMaxCollectedDataLength(int64_t bytes) { maxCollectedDataLength = bytes; }
    // Bounds on what a body can make the parser keep.
    void SetMaxFileLength(int64_t bytes) { maxFileLength = bytes; }
    void SetMaxFieldCount(int count) { maxFieldCount = count; }
    void SetMaxHeadersLength(int64_t bytes) { maxHeadersLength = bytes; }

    void SetContentType(const std::string& contentType);
    void AcceptSomeData(const char* data, int64_t length);
    // The same two without exceptions: what the parser (or its file
    // handling) threw becomes the failure's text.
    Result<void> Begin(const std::string& contentType);
    Result<void> Accept(const char* data, int64_t length);

    std::map<std::string, Field*> GetFieldsMap() const { return fields; }
    Field* GetField(const std::string& name) const;
    // Also without exceptions: the temporary file of the first file field
    // stored in the file system ("" when there is none), and the content of
    // a text field (none when the field is missing or holds a file).
    std::string FirstTempFilename() const;
    std::optional<std::string> TextField(const std::string& name) const;
    // True once the closing delimiter came; what follows it is ignored.
    bool Finished() const { return state == StateFinished; }

private:
    enum State { StateWaitingForBoundary = 1, StateWaitingForHeaders = 2, StateReadingContent = 3, StateFinished = 4 };

    void ProcessData();
    bool WaitForBoundary();
    bool WaitForHeadersEndAndParseThem();
    void ParseFieldHeaders(const std::string& headers);
    bool ProcessContentOfTheField();
    // Position of `needle` in the unparsed bytes from `searchFrom` on (where
    // the last failed search stopped); npos when absent.
    size_t Find(const std::string& needle);
    void TruncateDataBuffer(size_t count);

    int whereToStoreUploadedFiles = StoreUploadedFilesInFilesystem;
    std::map<std::string, Field*> fields;
    std::map<std::string, int> arrayCounters;
    std::string tempDir;
    int state = StateWaitingForBoundary;
    std::string boundary;
    // "\r\n" + boundary: how a delimiter ends a part's content.
    std::string delimiter;
    std::string currentFieldName;
    std::string buffer;
    size_t searchFrom = 0;
    int64_t maxCollectedDataLength = 16 * 1024 * 1024;
    int64_t maxFileLength = INT64_MAX;
    int64_t maxHeadersLength = 16 * 1024;
    int maxFieldCount = 1000;
    int partCount = 0;
};

} // namespace MPFD
