/*
 * Parses a multipart form body that arrives in pieces of any size. The Parser appends each piece
 * to one buffer and runs a state machine over it: find a boundary, read the part's headers, pass
 * its content to a Field, and look for the next boundary. A Field keeps its bytes in memory or,
 * for files when so configured, in a temporary file that lives as long as the Field. The content
 * type must be set before data is accepted. Errors are thrown inside; Begin() and Accept() turn
 * them into results.
 */
#include "web/multipartParser.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace MPFD {

namespace {

constexpr const char* kHeadersEnd = "\r\n\r\n";

} // namespace

// ---- Field ----

Field::~Field() {
    // A descriptor exists only once createTempFile() has succeeded, so only a file this field made
    // is removed.
    if (fd >= 0) {
        ::close(fd);
        ::unlink(GetTempFilename().c_str());
    }
}

void Field::SetType(int newType) {
    if (newType != TextType && newType != FileType)
        throw Exception("Trying to set type of field, but type is incorrect.");
    type = newType;
}

int Field::GetType() const {
    if (type == 0)
        throw Exception("Trying to get type of field, but no type was set.");
    return type;
}

void Field::createTempFile() {
    // The smallest free number, taken by exclusive creation: two parsers in
    // one folder never share a file, and nothing planted at the name
    // (a link included) is ever opened.
    for (unsigned n = 1; n <= 1000000; ++n) {
        // Only a name already taken leads to the next number; any other error, such as a missing
        // folder, would repeat and is thrown at once.
        const std::string name = "MPFD_Temp_" + std::to_string(n);
        const std::string path = tempDir + "/" + name;
        const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (created >= 0) {
            fd = created;
            tempFile = name;
            return;
        }
        if (errno != EEXIST)
            throw Exception("Cannot write to file " + path);
    }
    throw Exception("Cannot write to file " + tempDir + "/MPFD_Temp_");
}

void Field::AcceptSomeData(const char* data, uint64_t length) {
    if (type == 0)
        throw Exception("Trying to AcceptSomeData but no type was set.");
    // Written as a subtraction so that a huge length cannot wrap. storedLength never passes
    // maxLength: with 90 of 100 stored, 10 more bytes fit and 11 throw before anything is kept.
    if (length > static_cast<uint64_t>(maxLength) - storedLength)
        throw Exception("Maximum field length reached.");
    // Text stays in memory whatever the storage setting; only files can go to disk.
    if (type == TextType || whereToStoreUploadedFiles != 1) {
        content.append(data, length);
        contentLength += length;
        storedLength += length;
        return;
    }
    if (tempDir.empty())
        throw Exception("Trying to AcceptSomeData for a file but no TempDir is set.");
    if (fd < 0)
        createTempFile();
    // write() may take only part of the data, so the loop goes on from where it stopped, and an
    // interrupted call is repeated.
    for (uint64_t written = 0; written < length;) {
        const ssize_t n = ::write(fd, data + written, length - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A full disk must read as such to whoever uploads.
            const int error = n < 0 ? errno : ENOSPC;
            throw Exception("Cannot write to file " + GetTempFilename() + ": " + std::strerror(error));
        }
        written += static_cast<uint64_t>(n);
    }
    storedLength += length;
}

std::string Field::GetTextTypeContent() const {
    if (type == 0)
        throw Exception("Trying to get text content of the field, but no type was set.");
    if (type != TextType)
        throw Exception("Trying to get content of the field, but the type is not text.");
    return content;
}

const char* Field::GetFileContent() const {
    if (type == 0)
        throw Exception("Trying to get file content, but no type was set.");
    if (type != FileType)
        throw Exception("Trying to get file content, but the type is not file.");
    if (whereToStoreUploadedFiles == 1)
        throw Exception("Trying to get file content, but uploaded files are stored in filesystem.");
    // Points into the field's own string: more data or the field's end invalidates it. Uploaded
    // bytes may include zeros, so the length must come from GetFileContentSize().
    return content.data();
}

uint64_t Field::GetFileContentSize() const {
    if (type == 0)
        throw Exception("Trying to get file content size, but no type was set.");
    if (type != FileType)
        throw Exception("Trying to get file content size, but the type is not file.");
    if (whereToStoreUploadedFiles == 1)
        throw Exception("Trying to get file content size, but uploaded files are stored in filesystem.");
    return contentLength;
}

std::string Field::GetFileName() const {
    if (type == 0)
        throw Exception("Trying to get file name, but no type was set.");
    if (type != FileType)
        throw Exception("Trying to get file name, but the type is not file.");
    return fileName;
}

std::string Field::GetFileMimeType() const {
    if (type == 0)
        throw Exception("Trying to get mime type of file, but no type was set.");
    if (type != FileType)
        throw Exception("Trying to get mime type of the field, but the type is not File.");
    return fileContentType;
}

std::string Field::GetTempFilename() const {
    if (type == 0)
        throw Exception("Trying to get file temp name, but no type was set.");
    if (type != FileType)
        throw Exception("Trying to get file temp name, but the type is not file.");
    if (whereToStoreUploadedFiles != 1)
        throw Exception("Trying to get file temp name, but uplaoded files are stored in memory.");
    // The same path createTempFile() opened, which the destructor relies on to unlink it.
    return tempDir + "/" + tempFile;
}

// ---- Parser ----

Parser::~Parser() {
    // The parser owns its fields, and deleting them also removes their temporary files. Whoever
    // wants to keep an upload must move or copy it before this.
    arrayCounters.clear();
    for (auto& [name, field] : fields)
        delete field;
}

// The field stays the parser's. The pointer dangles once a later part of the same name replaces
// the field.
Field* Parser::GetField(const std::string& name) const {
    auto found = fields.find(name);
    return found == fields.end() ? nullptr : found->second;
}

void Parser::SetContentType(const std::string& contentType) {
    static const std::string prefix = "multipart/form-data;";
    if (contentType.compare(0, prefix.size(), prefix) != 0)
        throw Exception("Content type is not \"multipart/form-data\"\nIt is \"" + contentType + "\"");
    const size_t at = contentType.find("boundary=");
    if (at == std::string::npos)
        throw Exception("Cannot find boundary in Content-type: \"" + contentType + "\"");
    // For "boundary=abc" the boundary is "--abc" and the delimiter "\r\n--abc". The first boundary
    // may open the body with no line break before it, while the break that ends a part's content
    // belongs to the delimiter and not to the content.
    boundary = "--" + contentType.substr(at + 9);
    delimiter = "\r\n" + boundary;
}

void Parser::AcceptSomeData(const char* data, int64_t length) {
    if (boundary.empty())
        throw Exception("Accepting data, but content type was not set.");
    // Whatever follows the closing delimiter is ignored.
    if (length <= 0 || state == StateFinished)
        return;
    buffer.append(data, static_cast<size_t>(length));
    // Checked before parsing, so the leftover and the new piece must fit together, even for a file
    // bound for disk: with a limit of 1000 and 40 bytes left over, a piece of 961 throws.
    if (static_cast<int64_t>(buffer.size()) > maxCollectedDataLength)
        throw Exception("Maximum data collector length reached.");
    ProcessData();
}

namespace {

// Runs a throwing step and returns its message as a failure. Exceptions of other kinds, such as
// std::bad_alloc, pass through to the caller.
template <typename Step>
Result<void> asResult(Step&& step) {
    try {
        step();
    } catch (const Exception& error) {
        return fail(error.GetError());
    } catch (const std::runtime_error& error) {
        return fail(error.what());
    }
    return {};
}

} // namespace

Result<void> Parser::Begin(const std::string& contentType) {
    return asResult([&] { SetContentType(contentType); });
}

Result<void> Parser::Accept(const char* data, int64_t length) {
    return asResult([&] { AcceptSomeData(data, length); });
}

std::string Parser::FirstTempFilename() const {
    if (whereToStoreUploadedFiles != StoreUploadedFilesInFilesystem)
        return {};
    // Goes by the map's order, which need not be the order of arrival. GetType() does not throw
    // here, as a field gets its type right after it is inserted.
    for (const auto& [name, field] : fields) {
        if (field->GetType() == Field::FileType)
            return field->GetTempFilename();
    }
    return {};
}

// An absent field and a file both give nullopt; a text field sent empty gives an empty string.
std::optional<std::string> Parser::TextField(const std::string& name) const {
    const Field* field = GetField(name);
    if (!field || field->GetType() != Field::TextType)
        return std::nullopt;
    return field->GetTextTypeContent();
}

// Searches on from where the last miss left off, so that data arriving in small pieces is not
// rescanned. After a miss for 4 bytes in a buffer of 10, the next search starts at 7, since the
// last 3 bytes may begin a match.
size_t Parser::Find(const std::string& needle) {
    const size_t at = buffer.find(needle, searchFrom);
    if (at == std::string::npos)
        searchFrom = buffer.size() >= needle.size() ? buffer.size() - needle.size() + 1 : 0;
    return at;
}

void Parser::TruncateDataBuffer(size_t count) {
    buffer.erase(0, count);
    // The search position moves with the bytes, so it still marks the same place in the data.
    searchFrom = searchFrom > count ? searchFrom - count : 0;
}

// Repeats until a step lacks data or the body ends, so one piece can complete several parts.
void Parser::ProcessData() {
    for (;;) {
        bool done = false;
        switch (state) {
        case StateWaitingForBoundary:
            done = WaitForBoundary();
            if (done)
                state = StateWaitingForHeaders;
            break;
        case StateWaitingForHeaders:
            // The closing delimiter: the body is complete.
            if (buffer.size() >= 2 && buffer.compare(0, 2, "--") == 0) {
                state = StateFinished;
                buffer.clear();
                return;
            }
            // A lone "-" may be the first half of the closing "--", so the decision waits for the
            // next byte.
            if (buffer.size() < 2 && (buffer.empty() || buffer[0] == '-'))
                return;
            done = WaitForHeadersEndAndParseThem();
            if (done)
                state = StateReadingContent;
            break;
        case StateReadingContent:
            done = ProcessContentOfTheField();
            if (done)
                state = StateWaitingForBoundary;
            break;
        default:
            return;
        }
        if (!done)
            return;
        // The next state looks for another needle, which may lie in bytes already searched for
        // this one.
        searchFrom = 0;
    }
}

bool Parser::WaitForBoundary() {
    const size_t at = Find(boundary);
    // Nothing is discarded while no boundary is found, so a body without one ends at the
    // collected-data limit.
    if (at == std::string::npos)
        return false;
    TruncateDataBuffer(at + boundary.size());
    return true;
}

bool Parser::WaitForHeadersEndAndParseThem() {
    const size_t at = buffer.size() < 4 ? std::string::npos : Find(kHeadersEnd);
    if (at == std::string::npos) {
        // Stops headers that never end from growing the buffer further. The second check below
        // catches a block that arrived whole, with its end, in one piece.
        if (static_cast<int64_t>(buffer.size()) > maxHeadersLength)
            throw Exception("Headers of field are too long.");
        return false;
    }
    if (static_cast<int64_t>(at) > maxHeadersLength)
        throw Exception("Headers of field are too long.");
    std::string headers = buffer.substr(0, at);
    // Only the copy is cut at a zero byte; the buffer is still advanced past the whole block.
    if (const size_t zero = headers.find('\0'); zero != std::string::npos)
        headers.resize(zero);
    ParseFieldHeaders(headers);
    TruncateDataBuffer(at + 4);
    return true;
}

void Parser::ParseFieldHeaders(const std::string& headers) {
    if (headers.find("Content-Disposition: form-data;") == std::string::npos)
        throw Exception(
            "Accepted headers of field does not contain \"Content-Disposition: form-data;\"\nThe headers are: \"" +
            headers + "\"");
    size_t at = headers.find("name=\"");
    if (at == std::string::npos)
        throw Exception("Accepted headers of field does not contain \"name=\".\nThe headers are: \"" + headers + "\"");
    at += 6;
    const size_t end = headers.find('"', at);
    if (end == std::string::npos)
        throw Exception("Cannot find closing quote of \"name=\" attribute.\nThe headers are: \"" + headers + "\"");
    // Counts parts rather than distinct names, so repeating one name does not get round the limit.
    if (++partCount > maxFieldCount)
        throw Exception("Too many fields.");
    currentFieldName = headers.substr(at, end - at);

    const size_t array = currentFieldName.find("[]");
    // Only a name ending in its first "[]" is numbered: two parts named "a[]" become "a0" and
    // "a1", while "a[]b" stays as it is.
    if (array != std::string::npos && array + 2 == currentFieldName.size()) {
        auto [counter, first] = arrayCounters.try_emplace(currentFieldName, 0);
        if (!first)
            ++counter->second;
        currentFieldName = currentFieldName.substr(0, array) + std::to_string(counter->second);
    }

    auto* field = new Field();
    // The field goes into the map before the remaining headers are checked, so the parser's
    // destructor frees it if one of them throws. With a repeated name the last part wins, and
    // deleting the earlier field removes its temporary file.
    auto [slot, inserted] = fields.try_emplace(currentFieldName, field);
    if (!inserted) {
        delete slot->second;
        slot->second = field;
    }

    const size_t fileAt = headers.find("filename=\"");
    if (fileAt == std::string::npos) {
        field->SetType(Field::TextType);
        field->SetMaxLength(maxCollectedDataLength);
        return;
    }
    field->SetType(Field::FileType);
    field->SetTempDir(tempDir);
    field->SetUploadedFilesStorage(whereToStoreUploadedFiles);
    // A file on disk has a limit of its own; one kept in memory shares the limit of the collected
    // data.
    field->SetMaxLength(whereToStoreUploadedFiles == StoreUploadedFilesInFilesystem ? maxFileLength
                                                                                    : maxCollectedDataLength);
    const size_t nameStart = fileAt + 10;
    const size_t nameEnd = headers.find('"', nameStart);
    if (nameEnd == std::string::npos)
        throw Exception("Cannot find closing quote of \"filename=\" attribute.\nThe headers are: \"" + headers + "\"");
    field->SetFileName(headers.substr(nameStart, nameEnd - nameStart));
    if (const size_t typeAt = headers.find("Content-Type: "); typeAt != std::string::npos) {
        const size_t start = typeAt + 14;
        // The block was cut before its final line break, so a type on the last line has no stop
        // character and runs to the end.
        const size_t stop = headers.find_first_of(" \r\n", start);
        field->SetFileMimeType(headers.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
    }
}

// Hands content on as it arrives instead of waiting for the whole part, and returns true once the
// delimiter is reached.
bool Parser::ProcessContentOfTheField() {
    Field* field = fields.at(currentFieldName);
    const size_t at = Find(delimiter);
    if (at == std::string::npos) {
        if (buffer.size() <= delimiter.size())
            return false;
        // The last bytes may be the start of a delimiter, so a delimiter's length is held back.
        // With 100 bytes and a delimiter of 20, 80 are passed on and 20 wait for more data.
        const size_t n = buffer.size() - delimiter.size();
        field->AcceptSomeData(buffer.data(), n);
        TruncateDataBuffer(n);
        return false;
    }
    // An empty part stores nothing, so an empty file creates no temporary file.
    if (at > 0)
        field->AcceptSomeData(buffer.data(), at);
    // The delimiter itself stays in the buffer, because WaitForBoundary() looks for the boundary
    // within it next.
    TruncateDataBuffer(at);
    return true;
}

} // namespace MPFD
