// The error behind a Warning, Error or Stopped event outlives the exception
// it was made from: a listener that keeps the metadata reads its text, file
// and line after the sender's exception is gone (the sanitizer build sees
// any read of the freed exception).
#include "communication/communicatorBase.h"
#include "utils/runtimeError.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Fails as the transports and clients do: throws, catches, and reports the
// caught exception to its listeners.
class FailingNode : public CommunicatorBase {
public:
    FailingNode() : CommunicatorBase(CommunicatorTypeNone) {}

    void fail(bool byPointer) {
        try {
            THROW_RUNTIME_ERROR("camera refused: " + std::string(200, 'x'));
        } catch (const RuntimeError& error) {
            notifyListeners(Stopped, "stopped",
                            byPointer ? std::make_shared<MetadataError>(&error, 503)
                                      : std::make_shared<MetadataError>(error, 503));
        }
    }
};

class KeepingListener : public EventListener {
public:
    void onEvent(const Id&, const unsigned&, const std::string&,
                 const std::shared_ptr<EventMetadata>& metadata) override {
        kept = std::dynamic_pointer_cast<MetadataError>(metadata);
    }
    std::shared_ptr<MetadataError> kept;
};

} // namespace

TEST(MetadataError, KeptPayloadOutlivesTheException) {
    for (const bool byPointer : {true, false}) {
        SCOPED_TRACE(byPointer ? "from a pointer" : "from a reference");
        auto node = std::make_shared<FailingNode>();
        auto listener = std::make_shared<KeepingListener>();
        node->addListener(listener);
        node->fail(byPointer);
        node.reset();
        ASSERT_TRUE(listener->kept);
        ASSERT_TRUE(listener->kept->error);
        EXPECT_EQ(listener->kept->error->what(), "camera refused: " + std::string(200, 'x'));
        EXPECT_EQ(listener->kept->error->fileName(), "metadataError_test.cpp");
        EXPECT_GT(listener->kept->error->line, 0);
        EXPECT_EQ(listener->kept->code, 503);
    }
}

TEST(MetadataError, WithoutAnError) {
    const MetadataError metadata(static_cast<const RuntimeError*>(nullptr));
    EXPECT_FALSE(metadata.error);
    EXPECT_EQ(metadata.code, 500);
}
