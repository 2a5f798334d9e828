// The multipart parser on any body, cut into chunks chosen by the input's
// first byte, with a small collected-data bound so that limits are reached.
#include "web/multipartParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const size_t chunk = data[0] % 17 + 1;
    const char* body = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    MPFD::Parser parser;
    parser.SetUploadedFilesStorage(MPFD::Parser::StoreUploadedFilesInMemory);
    parser.SetMaxCollectedDataLength(4096);
    parser.SetMaxHeadersLength(512);
    parser.SetMaxFieldCount(16);
    try {
        parser.SetContentType("multipart/form-data; boundary=b");
        for (size_t at = 0; at < length; at += chunk)
            parser.AcceptSomeData(body + at, static_cast<int64_t>(length - at < chunk ? length - at : chunk));
    } catch (const MPFD::Exception&) {
        return 0;
    }
    size_t total = 0;
    for (const auto& [name, field] : parser.GetFieldsMap()) {
        try {
            if (field->GetType() == MPFD::Field::TextType)
                total += field->GetTextTypeContent().size();
            else
                total += field->GetFileContentSize() + field->GetFileName().size();
        } catch (const MPFD::Exception&) {
        }
    }
    // Field content is part of the body.
    if (total > length)
        std::abort();
    return 0;
}
