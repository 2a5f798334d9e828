// Which URL the requests on a whole RTSP session name, from the request URL,
// the DESCRIBE reply's base headers and the session-level control.
#include "rtsp/rtspControlUrl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ControlUrlCase {
    const char* name;
    const char* contentBase;
    const char* contentLocation;
    const char* sessionControl;
    const char* expected;
};

const char* const kRequest = "rtsp://127.0.0.1/axis-media/media.amp?resolution=320x240&audio=1";

class AggregateControlUrlTest : public ::testing::TestWithParam<ControlUrlCase> {};

TEST_P(AggregateControlUrlTest, NamesTheSession) {
    const ControlUrlCase& c = GetParam();
    EXPECT_EQ(aggregateControlUrl(kRequest, c.contentBase, c.contentLocation, c.sessionControl), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, AggregateControlUrlTest,
    ::testing::Values(
        ControlUrlCase{"NothingKeepsTheRequestUrl", "", "", "", kRequest},
        ControlUrlCase{"StarWithoutBaseKeepsTheRequestUrl", "", "", "*", kRequest},
        ControlUrlCase{"BaseWithSlash", "rtsp://10.0.0.5:8554/axis-media/media.amp/", "", "*",
                      "rtsp://10.0.0.5:8554/axis-media/media.amp/"},
        ControlUrlCase{"BaseWithoutSlash", "rtsp://10.0.0.5/axis-media/media.amp", "", "",
                      "rtsp://10.0.0.5/axis-media/media.amp"},
        ControlUrlCase{"BaseWithQuery", "rtsp://10.0.0.5/media.amp?resolution=320x240/", "", "*",
                      "rtsp://10.0.0.5/media.amp?resolution=320x240/"},
        ControlUrlCase{"LocationWithoutBase", "", "rtsp://10.0.0.5/loc/", "*", "rtsp://10.0.0.5/loc/"},
        ControlUrlCase{"BaseBeforeLocation", "rtsp://10.0.0.5/base/", "rtsp://10.0.0.5/loc/", "",
                      "rtsp://10.0.0.5/base/"},
        ControlUrlCase{"AbsoluteSessionControl", "rtsp://10.0.0.5/base/", "", "rtsp://10.0.0.6:554/session?x=1",
                      "rtsp://10.0.0.6:554/session?x=1"},
        ControlUrlCase{"RelativeSessionControlMeansTheBase", "rtsp://10.0.0.5/base/", "", "stream", "rtsp://10.0.0.5/base/"},
        ControlUrlCase{"RelativeBaseIsIgnored", "/base/", "", "*", kRequest},
        ControlUrlCase{"OtherSchemeIsIgnored", "http://10.0.0.5/base/", "", "", kRequest},
        ControlUrlCase{"BlankInsideIsIgnored", "rtsp://10.0.0.5/a b/", "", "", kRequest},
        ControlUrlCase{"SchemeOnlyIsIgnored", "rtsp://", "", "", kRequest},
        ControlUrlCase{"UpperCaseScheme", "RTSP://10.0.0.5/base/", "", "", "RTSP://10.0.0.5/base/"},
        ControlUrlCase{"CredentialsOfTheBaseDropped", "rtsp://user:secret@10.0.0.5/base/", "", "",
                      "rtsp://10.0.0.5/base/"},
        ControlUrlCase{"CredentialsWithSlashDropped", "rtsp://user:se/cr@t@10.0.0.5/base/", "", "",
                      "rtsp://10.0.0.5/base/"},
        ControlUrlCase{"CredentialsOfTheControlDropped", "", "", "rtsp://u:p@10.0.0.6/s", "rtsp://10.0.0.6/s"},
        ControlUrlCase{"FragmentDropped", "rtsp://10.0.0.5/base/#x", "", "", "rtsp://10.0.0.5/base/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AggregateControlUrl, RequestUrlLosesCredentials) {
    EXPECT_EQ(aggregateControlUrl("rtsp://u:p@127.0.0.1/cam?x=1", "", "", ""), "rtsp://127.0.0.1/cam?x=1");
}

} // namespace
