#include "communication/communicatorBase.h"
#include "communication/messageContainer.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

class Node : public CommunicatorBase {
public:
    explicit Node(int type = 0) : CommunicatorBase(type) {}
    std::function<void()> onInterleaved;
    std::function<void()> onData;
    int interleavedCount = 0;
    int dataCount = 0;
    int defaultCount = 0;

protected:
    void onMessage(const MessageContainer&, const std::shared_ptr<UserData>&) override {
        ++dataCount;
        if (onData)
            onData();
    }
    void onDefaultLinkMessage(const MessageContainer&, const std::shared_ptr<UserData>&) override { ++defaultCount; }
    void onInterleavedMessage(const InterleavedMessageContainer&, const std::shared_ptr<UserData>&) override {
        ++interleavedCount;
        if (onInterleaved)
            onInterleaved();
    }
};

class Listener : public EventListener {
public:
    std::function<void(unsigned)> onEventCallback;
    std::vector<unsigned> events;
    void onEvent(const Id&, const unsigned& type, const std::string&, const std::shared_ptr<EventMetadata>&) override {
        events.push_back(type);
        if (onEventCallback)
            onEventCallback(type);
    }
};

TEST(CommunicatorBase, IdsCountUpAndOrderByNumber) {
    Id a(12), b(3);
    EXPECT_EQ(b.number, a.number + 1);
    EXPECT_TRUE(a < b);
    EXPECT_EQ(a.type, 12);
}

TEST(CommunicatorBase, SameListenerTwiceIsOneEntry) {
    auto node = std::make_shared<Node>();
    auto listener = std::make_shared<Listener>();
    node->addListener(listener);
    node->addListener(listener);
    node->notifyListeners(StreamReady, "", nullptr);
    EXPECT_EQ(listener->events.size(), 1u);
}

TEST(CommunicatorBase, DeadListenerIsSkippedAndErased) {
    auto node = std::make_shared<Node>();
    auto alive = std::make_shared<Listener>();
    auto dead = std::make_shared<Listener>();
    node->addListener(alive);
    node->addListener(dead);
    dead.reset();
    EXPECT_EQ(node->liveListenerCount(), 1u);
    node->notifyListeners(Warning, "w", nullptr);
    EXPECT_EQ(alive->events.size(), 1u);
}

TEST(CommunicatorBase, RemovedLinkReceivesNothing) {
    auto source = std::make_shared<Node>();
    auto target = std::make_shared<Node>();
    source->addLink(target, nullptr, true, true);
    source->removeLink(target);
    source->sendMessage(MessageContainer("x"));
    EXPECT_EQ(target->dataCount, 0);
    EXPECT_FALSE(source->hasLinks());
}

TEST(CommunicatorBase, FlagsGateTheKindsOfMessage) {
    auto source = std::make_shared<Node>();
    auto target = std::make_shared<Node>();
    source->addLink(target, nullptr, false, true);
    source->sendMessage(MessageContainer("x"));
    source->sendInterleavedMessage(InterleavedMessageContainer());
    EXPECT_EQ(target->dataCount, 0);
    EXPECT_EQ(target->interleavedCount, 1);
}

TEST(CommunicatorBase, ExpiredDefaultLinkIsClearedThenReplaceable) {
    auto source = std::make_shared<Node>();
    auto target = std::make_shared<Node>();
    source->setDefaultLink(target, nullptr, true, true);
    target.reset();
    source->sendToDefaultLink(MessageContainer("x"));
    auto next = std::make_shared<Node>();
    source->setDefaultLink(next, nullptr, true, true);
    source->sendToDefaultLink(MessageContainer("y"));
    EXPECT_EQ(next->defaultCount, 1);
}

TEST(CommunicatorBase, ListenerReleasingTheSenderDoesNotDisturbDelivery) {
    auto node = std::make_shared<Node>();
    std::vector<std::shared_ptr<Listener>> listeners(3);
    for (auto& l : listeners) {
        l = std::make_shared<Listener>();
        l->onEventCallback = [&node](unsigned) { node.reset(); };
        node->addListener(l);
    }
    node->notifyListeners(Stopped, "", nullptr);
    for (auto& l : listeners)
        EXPECT_EQ(l->events.size(), 1u);
}

// Re-entrant walks: a callback removes entries (itself or others), releases
// targets, or makes the same sender walk again.
struct ReentrantCase {
    const char* name;
    std::function<void(std::shared_ptr<Node>&, std::vector<std::shared_ptr<Node>>&, int index)> action;
};

class ReentrantWalk : public ::testing::TestWithParam<ReentrantCase> {};

TEST_P(ReentrantWalk, OuterWalkStaysValid) {
    auto source = std::make_shared<Node>();
    std::vector<std::shared_ptr<Node>> targets(4);
    for (auto& t : targets)
        t = std::make_shared<Node>();
    for (size_t i = 0; i < targets.size(); ++i) {
        Node* raw = targets[i].get();
        int index = static_cast<int>(i);
        raw->onInterleaved = [&, index, raw] {
            if (raw->interleavedCount == 1)
                GetParam().action(source, targets, index);
        };
        source->addLink(targets[i], nullptr, true, true);
    }
    source->sendInterleavedMessage(InterleavedMessageContainer());
    if (source)
        source->sendInterleavedMessage(InterleavedMessageContainer());
    SUCCEED();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReentrantWalk,
    ::testing::Values(
        ReentrantCase{"RemoveSelf", [](auto& s, auto& t, int i) { s->removeLink(t[i]); }},
        ReentrantCase{"RemoveOthers",
                      [](auto& s, auto& t, int) {
                          for (auto& x : t)
                              if (x)
                                  s->removeLink(x);
                      }},
        ReentrantCase{"DestroyOtherTargetsThenWalkAgain",
                      [](auto& s, auto& t, int i) {
                          for (size_t k = 0; k < t.size(); ++k)
                              if (static_cast<int>(k) != i)
                                  t[k].reset();
                          s->sendInterleavedMessage(InterleavedMessageContainer());
                      }},
        ReentrantCase{"RemoveSelfThenWalkAgain",
                      [](auto& s, auto& t, int i) {
                          s->removeLink(t[i]);
                          s->sendInterleavedMessage(InterleavedMessageContainer());
                      }},
        ReentrantCase{"AddLinksDuringWalk",
                      [](auto& s, auto& t, int) {
                          for (int k = 0; k < 3; ++k) {
                              auto extra = std::make_shared<Node>();
                              t.push_back(extra);
                              s->addLink(extra, nullptr, true, true);
                          }
                      }},
        ReentrantCase{"ReleaseSender", [](auto& s, auto&, int) { s.reset(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageInfo, CopiesShareHandledFlag) {
    MessageInfo a;
    MessageInfo b = a;
    *b.handled = true;
    EXPECT_TRUE(*a.handled);
    MessageInfo c;
    EXPECT_FALSE(*c.handled);
}

TEST(InterleavedMessageContainer, CloneOfEmptyStaysEmptyAndSharesHandled) {
    InterleavedMessageContainer source;
    auto copy = InterleavedMessageContainer::clone(source);
    EXPECT_FALSE(copy.getMessage());
    EXPECT_EQ(copy.info.handled, source.info.handled);
    EXPECT_TRUE(copy.info.binary);
}

} // namespace
