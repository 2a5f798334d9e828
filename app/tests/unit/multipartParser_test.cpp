// The multipart parser on hand-made bodies: delimiters cut at every byte,
// the edge cases of the format, the bounds and the temporary files.
#include "testSupport/multipartFeed.h"
#include "testSupport/tempDir.h"
#include "web/multipartParser.h"

#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The boundary must stay the same as the one part() writes after its two dashes, or no hand-made
// body would be split.
const std::string kType = "multipart/form-data; boundary=XyZ";

// The last CR LF belongs to the delimiter that follows, not to the content. A body made of parts
// therefore needs another part or "--XyZ--" after it; textPart("t", "x\r\n") ends in two CR LF
// pairs and only the first is content.
std::string part(const std::string& headers, const std::string& content) {
    return "--XyZ\r\n" + headers + "\r\n\r\n" + content + "\r\n";
}

std::string textPart(const std::string& name, const std::string& content) {
    return part("Content-Disposition: form-data; name=\"" + name + "\"", content);
}

// The content type goes on a second header line and must equal the one file() expects.
std::string filePart(const std::string& name, const std::string& fileName, const std::string& content) {
    return part("Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + fileName +
                    "\"\r\nContent-Type: application/x-tar",
                content);
}

// Text fields are expected with empty file name and content type, in the member order type,
// content, file name, content type.
ParsedField text(const std::string& content) {
    return {MPFD::Field::TextType, content, "", ""};
}

ParsedField file(const std::string& content, const std::string& name) {
    return {MPFD::Field::FileType, content, name, "application/x-tar"};
}

// lstat looks at the name itself, so a link counts even when its target is gone, and so does any
// other kind of entry.
bool isFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Names that begin with a dot are skipped, which leaves out "." and "..". A folder that cannot be
// opened counts as 0, the same as an empty one.
size_t entries(const std::string& folder) {
    size_t count = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// Content that looks like delimiters and ends with CR LF of its own.
using namespace std::string_literals;
// The s suffix keeps the bytes after the embedded zero, where a plain C string would end. The near
// misses are a boundary cut before its Z, one with Q in place of Z, one without LF before the
// dashes and with a zero byte inside, a blank line like the end of headers, and a lone "--X".
const std::string kTricky = "a\r\n--Xy\r\n--XyQ\r--Xy\0Z\r\n\r\n--X\r\n"s;

TEST(MultipartParser, EveryTwoAndThreeChunkSplitGivesTheSameFields) {
    // The text before the first delimiter and after the closing one must not show up in any field.
    const std::string body = "preamble\r\n" + textPart("title", "hello") + filePart("clip", "c.tar", kTricky) +
                             part("Content-Disposition: form-data; name=\"empty\"", "") + "--XyZ--\r\nepilogue";
    const std::map<std::string, ParsedField> expected = {
        {"title", text("hello")}, {"clip", file(kTricky, "c.tar")}, {"empty", text("")}};
    TempDir dir("kestrova_mpfd");
    for (const std::string& folder : {std::string(), dir.path()}) {
        // Both ends are included, so the first or the last chunk is also tried empty.
        for (size_t cut = 0; cut <= body.size(); ++cut) {
            const ParsedForm form = parseInChunks(kType, body, {cut}, folder);
            ASSERT_EQ(form.error, "") << cut;
            ASSERT_EQ(form.fields, expected) << "cut at " << cut;
            ASSERT_TRUE(form.finished);
            // Starting at cut makes the middle chunk empty once. Steps of 7 keep the number of
            // pairs down, while the outer loop still puts the first cut at every byte.
            for (size_t second = cut; second <= body.size(); second += 7) {
                const ParsedForm three = parseInChunks(kType, body, {cut, second}, folder);
                ASSERT_EQ(three.fields, expected) << cut << " " << second;
            }
        }
        // Cuts at 1 up to size - 1 make every chunk a single byte, so each delimiter has to be
        // recognised across calls.
        std::vector<size_t> bytes;
        for (size_t i = 1; i < body.size(); ++i)
            bytes.push_back(i);
        EXPECT_EQ(parseInChunks(kType, body, bytes, folder).fields, expected);
        // No form of this round is alive any more, so an entry here is a file that was not cleaned
        // up.
        EXPECT_EQ(entries(dir.path()), 0u) << "temporary files left";
    }
}

TEST(MultipartParser, FormatEdgeCases) {
    struct Case {
        const char* what;
        std::string contentType;
        std::string body;
        std::map<std::string, ParsedField> fields;
        std::string error;
    };
    // An empty error means the parse must not fail, even when it yields no fields: with the quoted
    // boundary the quotes count as part of it, so "--XyZ" is plain data. A name ending in "[]"
    // gets a running number from 0 in place of the brackets, while "b[]x" stays as it is. The
    // header texts in the errors start with CR LF because the line end after the delimiter is kept
    // with them.
    const std::vector<Case> cases = {
        {"content ending in CR LF keeps it", kType, textPart("t", "x\r\n") + "--XyZ--", {{"t", text("x\r\n")}}, ""},
        {"empty part", kType, textPart("t", "") + "--XyZ--", {{"t", text("")}}, ""},
        {"no blank after the type",
         "multipart/form-data;boundary=x",
         "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--x--",
         {{"a", text("1")}},
         ""},
        {"other case of the type",
         "Multipart/Form-Data; boundary=XyZ",
         textPart("t", "x"),
         {},
         "Content type is not \"multipart/form-data\"\nIt is \"Multipart/Form-Data; boundary=XyZ\""},
        {"no boundary",
         "multipart/form-data; charset=x",
         "",
         {},
         "Cannot find boundary in Content-type: \"multipart/form-data; charset=x\""},
        {"quoted boundary never matches", "multipart/form-data; boundary=\"XyZ\"", textPart("t", "x"), {}, ""},
        {"array names count",
         kType,
         textPart("a[]", "0") + textPart("a[]", "1") + textPart("a[]", "2") + textPart("b[]x", "3") + "--XyZ--",
         {{"a0", text("0")}, {"a1", text("1")}, {"a2", text("2")}, {"b[]x", text("3")}},
         ""},
        {"same name twice: second wins",
         kType,
         textPart("n", "first") + textPart("n", "second") + "--XyZ--",
         {{"n", text("second")}},
         ""},
        {"part without headers",
         kType,
         "--XyZ\r\n\r\nx\r\n--XyZ--",
         {},
         "Accepted headers of field does not contain \"Content-Disposition: form-data;\"\nThe headers are: \"\""},
        {"no name",
         kType,
         part("Content-Disposition: form-data; x", "1"),
         {},
         "Accepted headers of field does not contain \"name=\".\nThe headers are: \"\r\nContent-Disposition: "
         "form-data; x\""},
        {"unclosed name",
         kType,
         part("Content-Disposition: form-data; name=\"a", "1"),
         {},
         "Cannot find closing quote of \"name=\" attribute.\nThe headers are: \"\r\nContent-Disposition: form-data; "
         "name=\"a\""},
        {"unclosed file name",
         kType,
         part("Content-Disposition: form-data; name=\"a\"; filename=\"x", "1"),
         {},
         "Cannot find closing quote of \"filename=\" attribute.\nThe headers are: \"\r\nContent-Disposition: "
         "form-data; name=\"a\"; filename=\"x\""},
        {"epilogue with more parts is ignored",
         kType,
         textPart("a", "1") + "--XyZ--\r\n" + textPart("b", "2") + "--XyZ--",
         {{"a", text("1")}},
         ""},
    };
    // The whole body goes in without cuts; fields and error are both compared, so a failing case
    // must also leave exactly the listed fields.
    for (const Case& c : cases) {
        const ParsedForm form = parseInChunks(c.contentType, c.body, {}, "");
        EXPECT_EQ(form.error, c.error) << c.what;
        EXPECT_EQ(form.fields, c.fields) << c.what;
    }
}

TEST(MultipartParser, BoundsEndTheParseWithAClearError) {
    struct Case {
        const char* what;
        std::string body;
        // Null means that neither limits nor a content type are set before the data arrives.
        std::function<void(MPFD::Parser&)> configure;
        std::string error;
    };
    // The limits are passed narrowly or by accumulation: 10000 bytes of file against 9999 is one
    // byte too many, and 5000 bytes without a boundary pass 4096 only with the fifth chunk of
    // 1000. The endless headers meet a limit that holds without being configured.
    const std::vector<Case> cases = {
        {"body without a boundary", std::string(5000, 'x'), [](MPFD::Parser& p) { p.SetMaxCollectedDataLength(4096); },
         "Maximum data collector length reached."},
        {"headers that never end", "--XyZ\r\n" + std::string(20000, 'h'), [](MPFD::Parser&) {},
         "Headers of field are too long."},
        {"too many fields", textPart("a", "1") + textPart("b", "2") + textPart("c", "3") + "--XyZ--",
         [](MPFD::Parser& p) { p.SetMaxFieldCount(2); }, "Too many fields."},
        {"text field past the collected maximum", textPart("t", std::string(10000, 't')) + "--XyZ--",
         [](MPFD::Parser& p) { p.SetMaxCollectedDataLength(4096); }, "Maximum field length reached."},
        {"file past its maximum", filePart("f", "f.tar", std::string(10000, 'f')) + "--XyZ--",
         [](MPFD::Parser& p) { p.SetMaxFileLength(9999); }, "Maximum field length reached."},
        {"data before the content type", "x", nullptr, "Accepting data, but content type was not set."},
    };
    TempDir dir("kestrova_mpfd");
    for (const Case& c : cases) {
        {
            // The inner block destroys the parser before the folder is counted, since a live
            // parser may still hold its temporary file.
            MPFD::Parser parser;
            parser.SetTempDirForFileUpload(dir.path());
            std::string error;
            // The first exception also leaves the feeding loop, so nothing is passed to a parser
            // that has already failed.
            try {
                if (c.configure) {
                    c.configure(parser);
                    parser.SetContentType(kType);
                }
                // In small chunks, as a network delivers a large body.
                for (size_t at = 0; at < c.body.size(); at += 1000)
                    parser.AcceptSomeData(c.body.data() + at,
                                          static_cast<int64_t>(std::min<size_t>(1000, c.body.size() - at)));
            } catch (const MPFD::Exception& e) {
                error = e.GetError();
            }
            EXPECT_EQ(error, c.error) << c.what;
        }
        EXPECT_EQ(entries(dir.path()), 0u) << c.what;
        // The road without exceptions fails with the same text.
        {
            MPFD::Parser parser;
            parser.SetTempDirForFileUpload(dir.path());
            // A default Result has to count as success: in the case without a content type, Begin
            // is skipped and the loop must still reach Accept to get its error.
            Result<void> result;
            if (c.configure) {
                c.configure(parser);
                result = parser.Begin(kType);
            }
            // Feeding stops at the first failure, so the error compared below is that of the call
            // that failed and not of a later one.
            for (size_t at = 0; result && at < c.body.size(); at += 1000)
                result = parser.Accept(c.body.data() + at,
                                       static_cast<int64_t>(std::min<size_t>(1000, c.body.size() - at)));
            EXPECT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), c.error) << c.what;
        }
        EXPECT_EQ(entries(dir.path()), 0u) << c.what;
    }
    MPFD::Parser parser;
    // A wrong type is refused by Begin itself, before any data, with the wording that the
    // exception road gives.
    const Result<void> begun = parser.Begin("text/plain");
    EXPECT_FALSE(begun);
    EXPECT_EQ(begun.error(), "Content type is not \"multipart/form-data\"\nIt is \"text/plain\"");
}

TEST(MultipartParser, TemporaryFilesAreExclusiveAndRemoved) {
    TempDir dir("kestrova_mpfd");
    // A link planted at the first name is never followed or removed.
    const std::string victim = dir.file("victim");
    dir.writeFile("victim", "untouched");
    // The link points to an existing file, so an open that followed it would overwrite the
    // victim's text, which is read again at the end.
    ASSERT_EQ(::symlink(victim.c_str(), dir.file("MPFD_Temp_1").c_str()), 0);

    const std::string body = filePart("f", "f.tar", "content") + "--XyZ--";
    std::vector<std::string> names;
    {
        MPFD::Parser first;
        MPFD::Parser second;
        // Both parsers stay alive together, so the second finds the first one's file in place and
        // must choose another name.
        for (MPFD::Parser* parser : {&first, &second}) {
            parser->SetTempDirForFileUpload(dir.path());
            parser->SetContentType(kType);
            parser->AcceptSomeData(body.data(), static_cast<int64_t>(body.size()));
            names.push_back(parser->GetField("f")->GetTempFilename());
        }
        // Name 1 is taken by the link, so the first parser gets 2; the second finds 1 and 2 taken
        // and gets 3.
        EXPECT_EQ(names[0], dir.file("MPFD_Temp_2"));
        EXPECT_EQ(names[1], dir.file("MPFD_Temp_3"));
        struct stat info {};
        ASSERT_EQ(::stat(names[0].c_str(), &info), 0);
        // The mask drops the file type bits; only the owner may read or write the upload.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(readWholeFile(names[1]), "content");
        // A replaced field takes its file with it.
        const std::string again = filePart("f", "g.tar", "other") + "--XyZ--";
        MPFD::Parser replacing;
        replacing.SetTempDirForFileUpload(dir.path());
        replacing.SetContentType(kType);
        // Two parts named "f" arrive in one body, and only the second is followed by the closing
        // delimiter.
        const std::string twice = filePart("f", "f.tar", "one") + again;
        replacing.AcceptSomeData(twice.data(), static_cast<int64_t>(twice.size()));
        EXPECT_EQ(readWholeFile(replacing.GetField("f")->GetTempFilename()), "other");
        // A file left over from the replaced "one" would make this 6.
        EXPECT_EQ(entries(dir.path()), 5u); // victim, link, three files
    }
    // The block has ended, so the parsers are destroyed and their files must have gone with them.
    EXPECT_FALSE(isFile(names[0]));
    EXPECT_FALSE(isFile(names[1]));
    EXPECT_EQ(readWholeFile(victim), "untouched");
    // The victim and the link remain; the link is counted as an entry of its own.
    EXPECT_EQ(entries(dir.path()), 2u);

    // A file field with no content has no file; a folder that cannot be written is an error.
    const std::string emptyFile = filePart("f", "f.tar", "") + "--XyZ--";
    // The file is created only when content arrives, so a part without any leaves nothing to
    // remove.
    EXPECT_EQ(parseInChunks(kType, emptyFile, {}, dir.path()).tempFiles.size(), 0u);
    // The folder was never made. The error names the first candidate, so a failure other than a
    // taken name ends the search instead of trying the next number.
    EXPECT_EQ(parseInChunks(kType, body, {}, dir.file("missing")).error,
              "Cannot write to file " + dir.file("missing") + "/MPFD_Temp_1");
}

TEST(MultipartParser, AccessorsCheckTypeAndStorage) {
    MPFD::Field field;
    // Gives the message of the exception, or an empty string when the call throws nothing.
    auto error = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const MPFD::Exception& e) {
            return e.GetError();
        }
        return std::string();
    };
    EXPECT_EQ(error([&] { field.GetType(); }), "Trying to get type of field, but no type was set.");
    // The refused value must leave the field without a type, which the next two checks rely on.
    EXPECT_EQ(error([&] { field.SetType(3); }), "Trying to set type of field, but type is incorrect.");
    EXPECT_EQ(error([&] { field.AcceptSomeData("x", 1); }), "Trying to AcceptSomeData but no type was set.");
    EXPECT_EQ(error([&] { field.GetTextTypeContent(); }),
              "Trying to get text content of the field, but no type was set.");
    field.SetType(MPFD::Field::FileType);
    EXPECT_EQ(error([&] { field.GetTextTypeContent(); }),
              "Trying to get content of the field, but the type is not text.");
    // No storage has been chosen yet, so this also fixes the file system as the default.
    EXPECT_EQ(error([&] { field.GetFileContent(); }),
              "Trying to get file content, but uploaded files are stored in filesystem.");
    EXPECT_EQ(error([&] { field.AcceptSomeData("x", 1); }),
              "Trying to AcceptSomeData for a file but no TempDir is set.");
    // The empty result means no exception: a file field may be asked for its content type before
    // one is set.
    EXPECT_EQ(error([&] { field.GetFileMimeType(); }), "");
    // Switching the storage turns the rule round: now the temporary name is refused instead of the
    // content in memory.
    field.SetUploadedFilesStorage(MPFD::Parser::StoreUploadedFilesInMemory);
    EXPECT_EQ(error([&] { field.GetTempFilename(); }),
              "Trying to get file temp name, but uplaoded files are stored in memory.");
    // A fresh field is used because the first one is already a file field, and these checks need a
    // text type.
    MPFD::Field textField;
    textField.SetType(MPFD::Field::TextType);
    EXPECT_EQ(error([&] { textField.GetFileName(); }), "Trying to get file name, but the type is not file.");
    EXPECT_EQ(error([&] { textField.GetFileMimeType(); }),
              "Trying to get mime type of the field, but the type is not File.");
}

} // namespace
